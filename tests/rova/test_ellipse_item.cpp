// The ellipsoid gel item without a GL context: rest geometry laid over (azimuth, polar angle),
// deformation along the rest normals with one smoothing pass, geometry changes, and the CPU side of
// the parameter-space pass (section map, lookup table, depth conversion).
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cmath>
#include <vector>

#include "rova/experimental/GLEllipseItem.h"
#include "rova/items/Buffer.h"
#include "utils/errors.h"

namespace {

using rova::experimental::GLEllipseItem;

cv::Mat block_rows(const rova::GLDataBlock& block) {
    const tavex::NdArray d = block.data();
    return d.to_mat().reshape(1, static_cast<int>(d.shape()[0])).clone();
}

cv::Vec3d row3(const cv::Mat& m, int i) {
    const float* p = m.ptr<float>(i);
    return {p[0], p[1], p[2]};
}

// The outward unit normal of the ellipsoid x^2/b^2 + y^2/a^2 + z^2/b^2 = 1 at (phi, theta), with
// x = -b sin(theta) cos(phi), y = a cos(theta), z = b sin(theta) sin(phi).
cv::Vec3d ellipsoid_normal(double phi, double theta, double a, double b) {
    const cv::Vec3d n(-std::sin(theta) * std::cos(phi) / b, std::cos(theta) / a,
                      std::sin(theta) * std::sin(phi) / b);
    return n / cv::norm(n);
}

TEST(EllipseItem, DefaultGridAndRanges) {
    auto gel = GLEllipseItem::create();  // no GL context here
    EXPECT_EQ(gel->_init_vertices.size(), cv::Size(3, 400 * 300));
    EXPECT_EQ(gel->_init_normals.size(), cv::Size(3, 400 * 300));
    EXPECT_EQ(gel->_indices.rows, 2 * 399 * 299);
    EXPECT_EQ(gel->_neighbors.size(), cv::Size(6, 400 * 300));
    EXPECT_EQ(gel->_init_zmap.size(), cv::Size(300, 400));
    EXPECT_EQ(gel->_b, 2.0);
    EXPECT_EQ(gel->_a, 3.0);
    EXPECT_EQ(gel->_t_range, (std::array<double, 2>{-2.0, 2.0}));
    EXPECT_EQ(gel->_y_range, (std::array<double, 2>{-5.0, 5.0}));
    EXPECT_EQ(gel->_r_range, (std::array<double, 2>{0.0, 4.0}));
    EXPECT_EQ(gel->_texture, nullptr);
    ASSERT_EQ(gel->childItems().size(), 1u);
    EXPECT_EQ(gel->childItems()[0], gel->_mesh_item);
    EXPECT_TRUE(gel->_mesh_item->lights.empty());
    // Right after construction the mesh holds the rest shape unsmoothed.
    EXPECT_EQ(
        cv::norm(block_rows(*gel->_mesh_item->_mesh->_vertexes), gel->_init_vertices, cv::NORM_INF),
        0);
}

TEST(EllipseItem, RowsStepThePolarAngleAndColumnsTheAzimuth) {
    const double b = 1.1, a = 1.8;
    const int cols = 7, rows = 5;
    auto gel = GLEllipseItem::create({.ellipse_size = {b, a},
                                      .phi_range = {0.2, 2.8},
                                      .theta_range = {0.3, CV_PI / 2},
                                      .grid_size = {cols, rows}});
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const double phi = 0.2 + 2.6 * c / (cols - 1);
            const double theta = 0.3 + (CV_PI / 2 - 0.3) * r / (rows - 1);
            const cv::Vec3d want(-b * std::sin(theta) * std::cos(phi), a * std::cos(theta),
                                 b * std::sin(theta) * std::sin(phi));
            const int k = r * cols + c;
            EXPECT_LT(cv::norm(row3(gel->_init_vertices, k) - want), 1e-5) << r << "," << c;
            // Rest normals point out of the ellipsoid (border vertices see fewer triangles).
            if (r > 0 && r < rows - 1 && c > 0 && c < cols - 1) {
                EXPECT_GT(row3(gel->_init_normals, k).dot(ellipsoid_normal(phi, theta, a, b)),
                          0.99);
            }
        }
}

TEST(EllipseItem, SetDataStartsFromTheRestShapeAndSmoothsOnce) {
    const int cols = 9, rows = 7;
    auto gel = GLEllipseItem::create(
        {.ellipse_size = {1.1, 1.8}, .theta_range = {0.2, CV_PI / 2}, .grid_size = {cols, rows}});
    auto drawn = [&] { return block_rows(*gel->_mesh_item->_mesh->_vertexes); };

    gel->setData();
    const cv::Mat rest = drawn();
    gel->setData();
    EXPECT_EQ(cv::norm(drawn(), rest, cv::NORM_INF), 0);  // no accumulation
    EXPECT_GT(cv::norm(rest, gel->_init_vertices, cv::NORM_INF), 1e-4);
    // An interior vertex is the mean of its six grid neighbours; a border vertex stays.
    const int k = 3 * cols + 4;
    cv::Vec3d mean(0, 0, 0);
    for (int n : {k - 1, k + 1, k - cols, k + cols, k - cols + 1, k + cols - 1})
        mean += row3(gel->_init_vertices, n) / 6.0;
    EXPECT_LT(cv::norm(row3(rest, k) - mean), 1e-6);
    EXPECT_EQ(row3(rest, 0), row3(gel->_init_vertices, 0));

    // Zero maps of any size are no map; a constant map is the same at any size.
    gel->setData(cv::Mat::zeros(rows, cols, CV_32F));
    EXPECT_EQ(cv::norm(drawn(), rest, cv::NORM_INF), 0);
    gel->setData(cv::Mat(3, 2, CV_64F, cv::Scalar(-0.2)));
    const cv::Mat small = drawn();
    gel->setData(cv::Mat(rows, cols, CV_32F, cv::Scalar(-0.2)));
    EXPECT_LT(cv::norm(drawn(), small, cv::NORM_INF), 1e-6);

    // One pressed pixel: that vertex moves by -0.6 along its rest normal before smoothing, so
    // each of its six neighbours shows a sixth of the move.
    cv::Mat press = cv::Mat::zeros(rows, cols, CV_32F);
    press.at<float>(3, 4) = -0.6f;
    const cv::Mat press_before = press.clone();
    gel->setData(press);
    EXPECT_EQ(cv::norm(press, press_before, cv::NORM_INF), 0);  // the caller's map stays
    const cv::Vec3d move = -0.6 * row3(gel->_init_normals, k) / 6.0;
    for (int n : {k - 1, k + 1, k - cols, k + cols, k - cols + 1, k + cols - 1})
        EXPECT_LT(cv::norm(row3(drawn(), n) - row3(rest, n) - move), 1e-6) << n;
    EXPECT_LT(cv::norm(row3(drawn(), k) - row3(rest, k)), 1e-6);

    // A map with more than one value per vertex changes nothing.
    EXPECT_THROW(gel->setData(cv::Mat(rows, cols, CV_32FC3, cv::Scalar::all(1))),
                 tavex::ValueError);
    EXPECT_LT(cv::norm(row3(drawn(), k + 1) - row3(rest, k + 1) - move), 1e-6);
}

TEST(EllipseItem, SetGeometryRebuildsTheRestShapeNotTheDrawnMesh) {
    auto gel = GLEllipseItem::create({.grid_size = {8, 6}});
    const cv::Mat shown = block_rows(*gel->_mesh_item->_mesh->_vertexes);
    gel->setGeometry(std::array<double, 2>{1.1, 1.8});
    EXPECT_EQ(gel->_t_range, (std::array<double, 2>{-1.1, 1.1}));
    EXPECT_EQ(gel->_r_range, (std::array<double, 2>{0.0, 1.1 + 1.1}));
    EXPECT_EQ(gel->_y_range, (std::array<double, 2>{-1.8 - 1.1, 1.8 + 1.1}));
    EXPECT_EQ(gel->_texture, nullptr);                            // no table before the first paint
    EXPECT_NEAR(gel->_init_vertices.at<float>(0, 1), 1.8, 1e-6);  // the pole at theta = 0
    EXPECT_EQ(cv::norm(block_rows(*gel->_mesh_item->_mesh->_vertexes), shown, cv::NORM_INF), 0);

    // A rest map of another size is resampled to the grid: a constant offset of 0.1 puts the
    // equator row (theta = pi, the last row) at radius b + 0.1.
    const cv::Mat zmap(3, 5, CV_32F, cv::Scalar(0.1));
    gel->setGeometry(std::nullopt, std::nullopt, std::nullopt, zmap);
    EXPECT_EQ(gel->_init_zmap.size(), cv::Size(5, 3));
    for (int c = 1; c < 7; ++c) {
        const cv::Vec3d p = row3(gel->_init_vertices, 5 * 8 + c);  // theta = pi: the -y pole
        EXPECT_NEAR(p[1], -1.9, 1e-5);
    }
    const cv::Vec3d mid = row3(gel->_init_vertices, 8 * 2 + 3);  // between the poles
    EXPECT_GT(std::hypot(mid[0], mid[2]), 1.1);

    EXPECT_THROW(GLEllipseItem::create({.grid_size = {1, 5}}), tavex::RuntimeError);
    EXPECT_THROW(
        gel->setGeometry(std::nullopt, std::nullopt, std::nullopt, cv::Mat(3, 3, CV_32FC2)),
        tavex::ValueError);
    EXPECT_EQ(gel->_init_zmap.size(), cv::Size(5, 3));
}

TEST(EllipseItem, SectionMap) {
    const double a = 3, b = 2;
    struct Case {
        double t, theta, r, y;
    };
    for (const Case& c : std::vector<Case>{
             {0.5, CV_PI / 2, b + 0.5, 0}, {-0.3, 0, 0, a - 0.3}, {0.2, CV_PI, 0, -a - 0.2}}) {
        const auto ry = GLEllipseItem::param_func_2d(c.t, c.theta, a, b);
        EXPECT_NEAR(ry[0], c.r, 1e-12) << c.t << " " << c.theta;
        EXPECT_NEAR(ry[1], c.y, 1e-12) << c.t << " " << c.theta;
    }
    // Element-wise over arrays, float32 kept.
    const cv::Mat t = (cv::Mat_<float>(1, 2) << 0.5f, -0.3f);
    const cv::Mat th = (cv::Mat_<float>(1, 2) << static_cast<float>(CV_PI / 2), 0.0f);
    const auto ry = GLEllipseItem::param_func_2d(t, th, a, b);
    ASSERT_EQ(ry[0].type(), CV_32F);
    EXPECT_NEAR(ry[0].at<float>(0), 2.5, 1e-6);
    EXPECT_NEAR(ry[1].at<float>(1), 2.7, 1e-6);
}

TEST(EllipseItem, LookupTableInvertsTheSectionMap) {
    auto gel = GLEllipseItem::create({.ellipse_size = {1.1, 1.8}, .grid_size = {4, 3}});
    const cv::Mat table = gel->get_texture();
    ASSERT_EQ(table.size(), cv::Size(400, 200));
    ASSERT_EQ(table.type(), CV_32FC2);
    // Bins with samples all around invert the map to within a couple of bins (the blur keeps
    // linear trends): (t, theta) -> (r, y) -> bin -> (theta, t).
    for (const auto& [t, theta] : std::vector<std::pair<double, double>>{
             {0.0, CV_PI / 2}, {-0.4, 1.0}, {0.3, 2.0}, {0.5, 0.6}}) {
        const auto [r, y] = GLEllipseItem::param_func_2d(t, theta, 1.8, 1.1);
        const int i = static_cast<int>(std::lround(r / 2.2 * 199));
        const int j = static_cast<int>(std::lround((y + 2.9) / 5.8 * 399));
        const cv::Vec2f got = table.at<cv::Vec2f>(i, j);
        EXPECT_NEAR(got[0], theta, 0.03) << t << " " << theta;
        EXPECT_NEAR(got[1], t, 0.03) << t << " " << theta;
    }
    // The table does not depend on the grid.
    auto other = GLEllipseItem::create({.ellipse_size = {1.1, 1.8}, .grid_size = {9, 11}});
    EXPECT_EQ(cv::norm(other->get_texture(), table, cv::NORM_INF), 0);
}

TEST(EllipseItem, ConvertDepthToRelativeHeight) {
    auto gel = GLEllipseItem::create({.grid_size = {6, 4}});  // t range (-2, 2), zero rest map
    const cv::Mat depth = (cv::Mat_<float>(1, 4) << 0.0f, 0.25f, 0.5f, 1.0f);
    const cv::Mat depth_before = depth.clone();
    const cv::Mat h = gel->convert_depth(depth);
    const std::vector<float> want{-2, -1, 0, 0};
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(h.at<float>(i), want[i]) << i;
    EXPECT_EQ(cv::norm(depth, depth_before, cv::NORM_INF), 0);
    ASSERT_TRUE(gel->_init_zmap_resized);
    EXPECT_EQ(gel->_init_zmap_resized->size(), cv::Size(4, 1));

    // A new rest map reaches the conversion at once, also for pictures of the cached size.
    gel->setGeometry(std::nullopt, std::nullopt, std::nullopt,
                     cv::Mat(4, 6, CV_32F, cv::Scalar(0.1)));
    EXPECT_NEAR(gel->convert_depth(depth).at<float>(2), -0.1, 1e-6);
    // A picture of another size rebuilds the resized map; the same size reuses it.
    const cv::Mat square(8, 8, CV_32F, cv::Scalar(0.5));
    EXPECT_NEAR(gel->convert_depth(square).at<float>(3, 3), -0.1, 1e-6);
    const float* cached = gel->_init_zmap_resized->ptr<float>();
    gel->convert_depth(square);
    EXPECT_EQ(gel->_init_zmap_resized->ptr<float>(), cached);
}

}  // namespace
