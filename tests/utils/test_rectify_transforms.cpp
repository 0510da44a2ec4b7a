/*
 * Tests the point-turning helpers. rotate_matrix_around_point builds a 3x3 homogeneous matrix.
 * rotate_around_point and scale_around_point apply a turn or a scale about a centre to point sets
 * of width 2 or 3, and return doubles. rot_trans_grid turns a 2-channel lattice about its middle
 * and returns floats. Where the formula yields exact doubles, the expected values are compared
 * with EXPECT_EQ, so any change in the arithmetic shows.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "utils/errors.h"
#include "utils/rectifyTransforms.h"

namespace tavex {
namespace {

TEST(PointTransforms, RotationMatrixMatchesItsFormulaExactly) {
    cv::Matx33d m = rotate_matrix_around_point(0, 0, 90);
    // cos(90°) in double is 6.123233995736766e-17, not zero; the check holds the formula to that
    // value.
    EXPECT_EQ(m(0, 0), 6.123233995736766e-17);
    EXPECT_EQ(m(0, 1), -1.0);
    EXPECT_EQ(m(0, 2), 0.0);
    EXPECT_EQ(m(1, 0), 1.0);
    EXPECT_EQ(m(1, 1), 6.123233995736766e-17);
    EXPECT_EQ(m(2, 2), 1.0);
    cv::Matx33d shifted = rotate_matrix_around_point(200, 350, 90);
    // These values match centre − R·centre. x = 200 + 350 − 200·6.1e-17 rounds to 550. y = 350 −
    // 200 − 350·6.1e-17 lands one step below 150.
    EXPECT_EQ(shifted(0, 2), 550.0);
    EXPECT_EQ(shifted(1, 2), 149.99999999999997);
}

TEST(PointTransforms, TurnAndScaleAboutACentre) {
    // A point right of the centre moves below it on the image.
    cv::Mat p = (cv::Mat_<double>(1, 2) << 300, 350);
    // (300, 350) is 100 to the right of (200, 350); a 90° turn gives (200, 450), which is below
    // the centre because image y grows downward.
    cv::Mat turned = rotate_around_point(p, 200, 350, 90);
    EXPECT_NEAR(turned.at<double>(0, 0), 200, 1e-9);
    EXPECT_NEAR(turned.at<double>(0, 1), 450, 1e-9);

    // Angle 0 and scale 1 return the points bit for bit; scale 0 collapses them on the centre.
    cv::Mat lattice(3, 4, CV_32FC2);
    cv::randu(lattice, -500, 500);
    cv::Mat wide;
    lattice.convertTo(wide, CV_64F);
    for (const cv::Mat& same :
         {rotate_around_point(lattice, 12.5, -3, 0), scale_around_point(lattice, 12.5, -3, 1)}) {
        ASSERT_EQ(same.type(), CV_64FC2);
        ASSERT_EQ(same.size(), lattice.size());
        // memcmp compares bit patterns, so even a one-ulp drift or a −0.0 fails; the float input
        // was widened to CV_64F to match the output.
        EXPECT_EQ(std::memcmp(same.data, wide.data, wide.total() * wide.elemSize()), 0);
    }
    cv::Mat collapsed = scale_around_point(lattice, 7, 9, 0);
    EXPECT_EQ(cv::norm(collapsed - cv::Scalar(7, 9), cv::NORM_INF), 0.0);
    // The int input comes back as doubles: (3, 5) scaled by 2 about (1, 1) is (1 + 2·2, 1 + 2·4) =
    // (5, 9).
    cv::Mat doubled = scale_around_point((cv::Mat_<int>(1, 2) << 3, 5), 1, 1, 2);
    EXPECT_EQ(doubled.at<double>(0, 0), 5.0);
    EXPECT_EQ(doubled.at<double>(0, 1), 9.0);
}

TEST(PointTransforms, HomogeneousPointsAndShapes) {
    cv::Mat xy = (cv::Mat_<double>(5, 2) << 1, 2, 3, 4, -5, 6, 7, -8, 0, 0);
    cv::Mat xyw, xy0;
    cv::hconcat(xy, cv::Mat::ones(5, 1, CV_64F), xyw);
    cv::hconcat(xy, cv::Mat::zeros(5, 1, CV_64F), xy0);
    // Rows with w = 1 must give the same x and y as plain rows, and must keep w at exactly 1.
    cv::Mat plain = rotate_around_point(xy, 10, 20, 33);
    cv::Mat homogeneous = rotate_around_point(xyw, 10, 20, 33);
    EXPECT_LT(cv::norm(homogeneous.colRange(0, 2) - plain, cv::NORM_INF), 1e-9);
    EXPECT_EQ(cv::norm(homogeneous.col(2) - 1.0, cv::NORM_INF), 0.0);
    // w = 0: turned about the origin, without the translation.
    cv::Mat direction = rotate_around_point(xy0, 10, 20, 33);
    cv::Mat origin_turn = rotate_around_point(xy, 0, 0, 33);
    EXPECT_LT(cv::norm(direction.colRange(0, 2) - origin_turn, cv::NORM_INF), 1e-9);

    // The shapes are one column, four columns, and a 4-channel 2x2 matrix; each must raise
    // ValueError with this exact message.
    for (cv::Mat bad : {cv::Mat(4, 1, CV_64F), cv::Mat(4, 4, CV_64F), cv::Mat(2, 2, CV_64FC4)}) {
        try {
            rotate_around_point(bad, 0, 0, 10);
            FAIL() << "a point set of the wrong width must be refused";
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), "Invalid shape of points, should be (..., 3) or (..., 2)");
        }
    }
}

TEST(PointTransforms, RotTransGridTurnsAboutTheMiddleOfTheLattice) {
    cv::Mat grid(7, 12, CV_32SC2);
    for (int i = 0; i < 7; ++i) {
        for (int j = 0; j < 12; ++j) grid.at<cv::Vec2i>(i, j) = cv::Vec2i(30 + 25 * j, 40 + 27 * i);
    }
    // At angle 0 the test expects the input unchanged, only converted to float, even though the
    // last two arguments are nonzero.
    cv::Mat same = rot_trans_grid(grid, 0, 5, -7);
    ASSERT_EQ(same.type(), CV_32FC2);
    cv::Mat as_float;
    grid.convertTo(as_float, CV_32F);
    EXPECT_EQ(cv::norm(same - as_float, cv::NORM_INF), 0.0);

    // 180 degrees reflects every point through the midpoint of (3, 5) and (3, 6).
    cv::Mat flipped = rot_trans_grid(grid, 180, 0, 0);
    // The middle of 12 columns lies between j = 5 and j = 6, so x = 30 + 25·5.5 = 167.5. Row 3 is
    // the middle of 7 rows, so y = 40 + 81 = 121.
    const cv::Vec2f centre(30 + 25 * 5.5f, 40 + 27 * 3);
    for (int i = 0; i < 7; ++i) {
        for (int j = 0; j < 12; ++j) {
            cv::Vec2f expected = 2 * centre - cv::Vec2f(as_float.at<cv::Vec2f>(i, j));
            EXPECT_NEAR(flipped.at<cv::Vec2f>(i, j)[0], expected[0], 1e-3);
            EXPECT_NEAR(flipped.at<cv::Vec2f>(i, j)[1], expected[1], 1e-3);
        }
    }
    // Both a lattice with fewer rows (3 x 12) and one with fewer columns (7 x 6) are expected to
    // raise IndexError.
    EXPECT_THROW(rot_trans_grid(cv::Mat(3, 12, CV_32FC2), 10, 0, 0), IndexError);
    EXPECT_THROW(rot_trans_grid(cv::Mat(7, 6, CV_32FC2), 10, 0, 0), IndexError);
}

}  // namespace
}  // namespace tavex
