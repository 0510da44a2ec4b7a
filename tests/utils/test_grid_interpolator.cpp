/*
 * Tests GridInterpolator, which takes increasing column coordinates gx, row coordinates gy and
 * target points. It works out four node indices and weights per point, read through dst_relate_idx
 * and dst_weights, then interp applies them to node values of any channel count. node_values
 * samples functions on a fixed 4 × 3 grid, and points builds an N × 2 float list. A function of
 * the form a + bx + cy + dxy must come out exactly inside the grid and, by extrapolation, outside
 * it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/functions.h"

namespace tavex {
namespace {

// Four columns and three rows, so the flat node index is row × 4 + column.
const std::vector<double> kGx{0, 1, 3, 6};  // uneven columns
const std::vector<double> kGy{0, 2, 5};

// Node values of f(x, y) on the grid, rows follow y and columns x; one channel per function.
cv::Mat node_values(const std::vector<double (*)(double, double)>& functions, int depth = CV_64F) {
    const int m = static_cast<int>(functions.size());
    cv::Mat values(static_cast<int>(kGy.size()), static_cast<int>(kGx.size()), CV_64FC(m));
    for (int r = 0; r < values.rows; ++r) {
        for (int c = 0; c < values.cols; ++c) {
            for (int j = 0; j < m; ++j) {
                // Channel j of node (r, c) is element c × m + j of row r; the values are converted
                // to the requested depth afterwards.
                values.ptr<double>(r)[c * m + j] = functions[j](kGx[c], kGy[r]);
            }
        }
    }
    values.convertTo(values, depth);
    return values;
}

// Bilinear in x and y, so bilinear interpolation must reproduce it exactly; expected values are
// just the formula.
double bilinear(double x, double y) { return 1.5 - 2.0 * x + 0.75 * y + 0.25 * x * y; }
double constant(double, double) { return 4.25; }

cv::Mat points(std::initializer_list<cv::Vec2f> list) {
    cv::Mat mat(static_cast<int>(list.size()), 2, CV_32F);
    int i = 0;
    for (const cv::Vec2f& p : list) {
        mat.at<float>(i, 0) = p[0];
        mat.at<float>(i++, 1) = p[1];
    }
    return mat;
}

TEST(GridInterpolator, NodesEdgesAndMidpoints) {
    // On an interior node, on the last column, and halfway between two nodes of one row.
    GridInterpolator interp(kGx, kGy, points({{3, 2}, {6, 2}, {2, 0}}));
    const std::vector<float>& w = interp.dst_weights();
    const std::vector<int32_t>& idx = interp.dst_relate_idx();
    EXPECT_EQ(std::vector<float>(w.begin(), w.begin() + 4), (std::vector<float>{1, 0, 0, 0}));
    // 6, 7, 10, 11 are nodes (1, 2), (1, 3), (2, 2), (2, 3): corners listed top-left, top-right,
    // bottom-left, bottom-right.
    EXPECT_EQ(std::vector<int32_t>(idx.begin(), idx.begin() + 4),
              (std::vector<int32_t>{6, 7, 10, 11}));
    EXPECT_EQ(std::vector<int32_t>(idx.begin() + 4, idx.begin() + 8),
              (std::vector<int32_t>{6, 7, 10, 11}));  // the last cell
    // x = 6 lies on the last column, so it uses the last cell, with all its weight on the right
    // corner 7.
    EXPECT_EQ(std::vector<float>(w.begin() + 4, w.begin() + 8), (std::vector<float>{0, 1, 0, 0}));

    cv::Mat values = node_values({&bilinear});
    cv::Mat out = interp.interp(values);
    ASSERT_EQ(out.type(), CV_64FC1);
    ASSERT_EQ(out.size(), cv::Size(1, 3));  // N x m
    EXPECT_EQ(out.at<double>(0, 0), values.at<double>(1, 2));
    EXPECT_EQ(out.at<double>(1, 0), values.at<double>(1, 3));
    // x = 2 lies halfway between columns 1 and 3, so the result is the mean of those two nodes.
    EXPECT_DOUBLE_EQ(out.at<double>(2, 0), (values.at<double>(0, 1) + values.at<double>(0, 2)) / 2);
}

TEST(GridInterpolator, ReproducesBilinearFunctionsInsideAndOutside) {
    const std::vector<cv::Vec2f> targets{{0.5f, 0.5f}, {2.25f, 3.5f}, {5.9f, 4.9f},
                                         {-1, 1},      {8, -2},       {7, 9}};
    cv::Mat pos(2, 3, CV_32FC2);
    // A 2 × 3 two-channel target array gives output with that shape and m channels.
    for (int i = 0; i < 6; ++i) pos.at<cv::Vec2f>(i / 3, i % 3) = targets[i];
    GridInterpolator interp(kGx, kGy, pos);

    cv::Mat out = interp.interp(node_values({&bilinear, &constant}));
    ASSERT_EQ(out.type(), CV_64FC2);
    ASSERT_EQ(out.size(), cv::Size(3, 2));  // (rows, cols, m)
    for (int i = 0; i < 6; ++i) {
        cv::Vec2d got = out.at<cv::Vec2d>(i / 3, i % 3);
        EXPECT_NEAR(got[0], bilinear(targets[i][0], targets[i][1]), 1e-4) << i;
        EXPECT_NEAR(got[1], 4.25, 1e-5) << i;
    }

    // Left of the first column: cell column 0, negative weights on its right-hand corners.
    const std::vector<float>& w = interp.dst_weights();
    const std::vector<int32_t>& idx = interp.dst_relate_idx();
    // Slots 12–15 belong to point 3, since each point has four; with tx = −1 and ty = 0.5 the
    // corner weights come out as 1, −0.5, 1, −0.5.
    EXPECT_EQ(idx[12], 0);  // (-1, 1) lies beside cell (row 0, column 0)
    EXPECT_LT(w[13], 0.0f);
    EXPECT_LT(w[15], 0.0f);
    float sum = w[12] + w[13] + w[14] + w[15];
    EXPECT_NEAR(sum, 1.0f, 1e-6f);
}

TEST(GridInterpolator, ElementTypeAndDataLayouts) {
    GridInterpolator interp(kGx, kGy, points({{1.5f, 1}}));
    cv::Mat single = node_values({&bilinear}, CV_32F);
    EXPECT_EQ(interp.interp(single).type(), CV_32FC1);

    // (n_row, n_col, m) as a three-dimensional one-channel array.
    cv::Mat two = node_values({&bilinear, &constant});
    int sizes[] = {3, 4, 2};
    // A three-dimensional header over two's buffer without copying it; its dimensions are (rows,
    // columns, m).
    cv::Mat cube(3, sizes, CV_64F, two.data);
    cv::Mat out = interp.interp(cube);
    ASSERT_EQ(out.size(), cv::Size(2, 1));
    EXPECT_NEAR(out.at<double>(0, 0), bilinear(1.5, 1), 1e-5);
    EXPECT_NEAR(out.at<double>(0, 1), 4.25, 1e-6);
    EXPECT_EQ(interp.dst_shape(), (std::vector<int>{1, 2}));
}

TEST(GridInterpolator, RefusesBadShapesAndGrids) {
    try {
        // Four points with three coordinates each.
        GridInterpolator(kGx, kGy, cv::Mat(4, 3, CV_32F));
        FAIL() << "three coordinates per point must be refused";
    } catch (const AssertionError& e) {
        EXPECT_STREQ(e.what(), "The last dimension of dst_pos must be 2");
    }

    std::vector<double> gx(12), gy(7);
    for (int i = 0; i < 12; ++i) gx[i] = i;
    for (int i = 0; i < 7; ++i) gy[i] = i;
    GridInterpolator interp(gx, gy, points({{1, 1}}));
    try {
        // Data of 10 × 12 does not match a grid of 7 rows by 12 columns.
        interp.interp(cv::Mat(10, 12, CV_32FC2));
        FAIL() << "a wrong grid size must be refused";
    } catch (const AssertionError& e) {
        EXPECT_STREQ(e.what(),
                     "The shape of src_data (10, 12, 2) must be equal to src_grid (7, 12)");
    }

    struct Case {
        std::vector<double> gx, gy;
    };
    for (const Case& c : {
             Case{{0}, {0, 1}},           // one column coordinate
             Case{{0, 1}, {}},            // no row coordinate
             Case{{0, 1, 1, 2}, {0, 1}},  // repeated coordinate
             Case{{0, 1}, {2, 1, 3}},     // not increasing
         }) {
        // Fewer than two coordinates on an axis, or coordinates that are not strictly increasing,
        // are refused with ValueError.
        EXPECT_THROW(GridInterpolator(c.gx, c.gy, points({{0, 0}})), ValueError);
    }
}

}  // namespace
}  // namespace tavex
