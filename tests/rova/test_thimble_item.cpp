// The thimble sensor item without a GL context, on the package's generated shell model and rest
// gel depth map (zeros): children and lights, texture coordinates, depth and image input through
// the grid warp, and the force, torque and marker display.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cmath>
#include <vector>

#include "halo/GLThimbleTipItem.h"
#include "halo/transforms.h"
#include "rova/items/Buffer.h"
#include "utils/errors.h"
#include "utils/media/colormap.h"

namespace {

using tavex::GLThimbleTipItem;
using tavex::NdArray;

std::shared_ptr<GLThimbleTipItem> make_item(tavex::GLThimbleTipItemOptions options = {
                                                .grid_size = {30, 40}}) {
    return GLThimbleTipItem::create({rova::PointLight::create({.pos = {0, 0, 10}})}, options);
}

cv::Mat block_rows(const rova::GLDataBlock& block) {
    const NdArray d = block.data();
    return d.to_mat().reshape(1, static_cast<int>(d.shape()[0])).clone();
}

cv::Vec3d row3(const cv::Mat& m, int i) {
    const float* p = m.ptr<float>(i);
    return {p[0], p[1], p[2]};
}

// The outward unit normal of the gel's ellipsoid (b = 1.1 across, a = 1.8 along y) at (phi,
// theta), in the gel's parametrisation x = -b sin(theta) cos(phi), y = a cos(theta),
// z = b sin(theta) sin(phi).
cv::Vec3d gel_normal(double phi, double theta) {
    const double b = 1.1, a = 1.8;
    const cv::Vec3d n(-std::sin(theta) * std::cos(phi) / b, std::cos(theta) / a,
                      std::sin(theta) * std::sin(phi) / b);
    return n / cv::norm(n);
}

TEST(ThimbleItem, ConstructionChildrenLightsAndTextureCoordinates) {
    auto light = rova::PointLight::create({.pos = {0, 0, 10}});
    auto item = GLThimbleTipItem::create({light});
    EXPECT_EQ(item->grid_size, (std::array<int, 2>{120, 160}));
    EXPECT_EQ(item->init_gel.size(), cv::Size(120, 160));
    EXPECT_EQ(item->init_gel.type(), CV_32F);
    const cv::Mat uv = block_rows(*item->gel_mesh_data->_texcoords);
    ASSERT_EQ(uv.rows, 160 * 120);
    EXPECT_EQ(uv.at<float>(0, 0), 0);
    EXPECT_EQ(uv.at<float>(0, 1), 0);
    EXPECT_EQ(uv.at<float>(uv.rows - 1, 0), 1);
    EXPECT_EQ(uv.at<float>(uv.rows - 1, 1), 1);

    const std::vector<std::shared_ptr<rova::GLGraphicsItem>> order{
        item->base, item->arrow_plot, item->torque_plot, item->force_plot, item->gel, item->marker};
    EXPECT_EQ(item->childItems(), order);
    std::vector<int> depths;
    for (const auto& child : item->childItems()) depths.push_back(child->depthValue());
    EXPECT_EQ(depths, (std::vector<int>{0, 0, 0, 0, 1, 2}));

    // The caller's light on the shell and markers; the gel has it and a fill light of its own;
    // the arrows only light1.
    EXPECT_EQ(item->base->lights, (std::vector<std::shared_ptr<rova::PointLight>>{light}));
    EXPECT_EQ(item->marker->lights, item->base->lights);
    const auto& gel_lights = item->gel->_mesh_item->lights;
    ASSERT_EQ(gel_lights.size(), 2u);
    EXPECT_EQ(gel_lights[0], light);
    EXPECT_EQ(item->arrow_plot->cone_item->lights,
              (std::vector<std::shared_ptr<rova::PointLight>>{item->light1}));
    EXPECT_EQ(item->gel_mesh_data->getMaterial(), item->_gel_material);
    EXPECT_TRUE(item->_gel_material->textures.empty());
    EXPECT_DOUBLE_EQ(item->base->getMaterial(0)->opacity, 0.6);

    // The gel: the ellipsoid (1.1, 1.8) from the +y pole (row 0) to the equator (last row).
    EXPECT_NEAR(item->gel->_init_vertices.at<float>(0, 1), 1.8, 1e-6);
    EXPECT_NEAR(row3(item->gel->_init_vertices, 159 * 120 + 60)[1], 0, 1e-6);
}

TEST(ThimbleItem, UvRangeShiftsTheTexture) {
    auto item = make_item({.grid_size = {30, 40}, .uv_range = {{{0.5, 1}, {0, 1}}}});
    const cv::Mat uv = block_rows(*item->gel_mesh_data->_texcoords);
    ASSERT_EQ(uv.rows, 40 * 30);
    for (int r : {0, 20, 39})
        for (int c = 0; c < 30; ++c) {
            const float s = uv.at<float>(r * 30 + c, 0);
            EXPECT_NEAR(s, (c / 29.0 - 0.5) / 0.5, 1e-6);
            EXPECT_EQ(s < 0, c < 15) << c;  // the first half falls on the border colour
            EXPECT_NEAR(uv.at<float>(r * 30 + c, 1), r / 39.0, 1e-6);
        }
    EXPECT_THROW(item->set_uv_range({{{0.3, 0.3}, {0, 1}}}), tavex::ValueError);
    EXPECT_EQ(cv::norm(block_rows(*item->gel_mesh_data->_texcoords), uv, cv::NORM_INF), 0);
}

TEST(ThimbleItem, DepthIsWarpedIntoTheGelLayout) {
    auto item = make_item();
    auto drawn = [&] { return block_rows(*item->gel_mesh_data->_vertexes); };
    item->set_depth();
    const cv::Mat rest = drawn();
    item->set_depth(cv::Mat::zeros(350, 200, CV_32F));
    EXPECT_LT(cv::norm(drawn(), rest, cv::NORM_INF), 1e-7);

    // 4 everywhere in the rectified sensor layout (any size): a quarter of it against the rest
    // normal where the warp's grid covers the gel layout, nothing above the grid's top row.
    const cv::Mat depth(400, 700, CV_32F, cv::Scalar(4));
    const cv::Mat before = depth.clone();
    item->set_depth(depth);
    EXPECT_EQ(cv::norm(depth, before, cv::NORM_INF), 0);
    const cv::Mat pressed = drawn();
    const int mid = 20 * 30 + 15, pole = 1 * 30 + 15;  // rows 20 (y 175 of 350) and 1 (y 9)
    const cv::Vec3d sunk = row3(pressed, mid) - row3(rest, mid);
    EXPECT_NEAR(sunk.dot(row3(item->gel->_init_normals, mid)), -1.0, 0.02);
    EXPECT_LT(cv::norm(row3(pressed, pole) - row3(rest, pole)), 1e-6);

    // The map the gel is handed: -1 inside the covered region, 0 outside.
    const cv::Mat handed =
        (*item->rectify)(cv::Mat(350, 200, CV_32F, cv::Scalar(-1)), cv::Scalar::all(0));
    EXPECT_EQ(handed.at<float>(0, 100), 0);     // above the grid
    EXPECT_EQ(handed.at<float>(200, 100), -1);  // inside it
    EXPECT_EQ(handed.at<float>(200, 5), 0);     // beside it
}

TEST(ThimbleItem, ImagesAttachOneTextureAndShowGreyOutsideTheGrid) {
    auto item = make_item();
    const cv::Mat img(400, 700, CV_8UC3, cv::Scalar(10, 20, 30));
    item->set_image(std::nullopt);
    EXPECT_TRUE(item->_gel_material->textures.empty());
    item->set_image(img);
    item->set_image(img);
    ASSERT_EQ(item->_gel_material->textures.size(), 1u);
    EXPECT_EQ(item->_gel_material->textures[0], item->_gel_texture);

    const NdArray warped = *item->_gel_texture->img();
    ASSERT_EQ(warped.shape(), (std::vector<int64_t>{350, 200, 3}));
    const cv::Mat w = warped.to_mat();
    EXPECT_EQ(w.at<cv::Vec3b>(0, 0), cv::Vec3b(110, 110, 110));
    EXPECT_EQ(w.at<cv::Vec3b>(200, 100), cv::Vec3b(10, 20, 30));

    // Unrectified: the image as it is.
    item->set_image(img, false);
    EXPECT_EQ(item->_gel_texture->img()->shape(), (std::vector<int64_t>{400, 700, 3}));
    EXPECT_EQ(cv::norm(item->_gel_texture->img()->to_mat(), img, cv::NORM_INF), 0);
    item->set_image(std::nullopt);
    EXPECT_TRUE(item->_gel_material->textures.empty());
}

// The force nodes' axes: the gel's rest normals carried through the warp's forward direction,
// reduced to 35 x 20 and mirrored. Computed here without the rectifier's maps: node (i, j) stands
// at pixel (10 j' + 4.5, 10 i + 4.5) of the 200 x 350 layout (j' = 19 - j); that pixel lies in a
// cell of the regular grid, whose corners name source positions; the source position is a point
// of the 30 x 40 gel grid and so an azimuth and a polar angle, where the ellipsoid's normal is
// known in closed form.
TEST(ThimbleItem, ForceAxesAreTheWarpedGelNormals) {
    auto item = make_item();
    const cv::Mat& axes = item->_force_norm_axis;
    ASSERT_EQ(axes.size(), cv::Size(20, 35));
    ASSERT_EQ(axes.type(), CV_32FC3);
    const cv::Mat src = GLThimbleTipItem::rectify_src_grid();  // 5 x 4, (x, y)
    const double dx = 199.0 / 3, dy = 349.0 / 4;               // the regular grid's spacing

    for (int i = 1; i < 34; ++i)
        for (int j = 1; j < 19; ++j) {
            const double px = 10 * (19 - j) + 4.5, py = 10 * i + 4.5;
            const int gc = std::min(static_cast<int>(px / dx), 2);
            const int gr = std::min(static_cast<int>(py / dy), 3);
            const double fx = px / dx - gc, fy = py / dy - gr;
            const cv::Vec2d s = (1 - fx) * (1 - fy) * src.at<cv::Vec2d>(gr, gc) +
                                fx * (1 - fy) * src.at<cv::Vec2d>(gr, gc + 1) +
                                (1 - fx) * fy * src.at<cv::Vec2d>(gr + 1, gc) +
                                fx * fy * src.at<cv::Vec2d>(gr + 1, gc + 1);
            // Source pixel -> gel grid column and row (bilinear resize of 30 x 40 to 200 x 350).
            const double c = (s[0] + 0.5) * 30 / 200 - 0.5, r = (s[1] + 0.5) * 40 / 350 - 0.5;
            const double phi = CV_PI * std::clamp(c, 0.0, 29.0) / 29;
            const double theta = CV_PI / 2 * std::clamp(r, 0.0, 39.0) / 39;
            const cv::Vec3f got = axes.at<cv::Vec3f>(i, j);
            const cv::Vec3d want = gel_normal(phi, theta);
            const double err = cv::norm(cv::Vec3d(got[0], got[1], got[2]) - want);
            EXPECT_LT(err, 0.01) << i << "," << j;
        }
    // The border value of the warp never reaches the inner nodes: they are close to unit length.
    for (int i = 1; i < 34; ++i)
        for (int j = 1; j < 19; ++j)
            EXPECT_NEAR(cv::norm(axes.at<cv::Vec3f>(i, j)), 1.0, 0.03) << i << "," << j;
}

TEST(ThimbleItem, ForceFieldKeepsTangentialAndTurnsNormalParts) {
    auto item = make_item();
    const cv::Mat& axes = item->_force_norm_axis;
    cv::Mat along(35, 20, CV_32FC3), across(35, 20, CV_32FC3);
    for (int i = 0; i < 35; ++i)
        for (int j = 0; j < 20; ++j) {
            const cv::Vec3f n = axes.at<cv::Vec3f>(i, j);
            along.at<cv::Vec3f>(i, j) = 0.7f * n / static_cast<float>(cv::norm(n));
            across.at<cv::Vec3f>(i, j) = n.cross(cv::Vec3f(0, 0, 1));  // perpendicular to n
        }
    const cv::Mat across_before = across.clone();
    EXPECT_LT(cv::norm(item->process_force_for_show(across), across, cv::NORM_INF), 1e-5);
    EXPECT_EQ(cv::norm(across, across_before, cv::NORM_INF), 0);
    const cv::Mat shown = item->process_force_for_show(along);
    ASSERT_EQ(shown.size(), cv::Size(20, 35));
    ASSERT_EQ(shown.type(), CV_32FC3);
    for (int i = 1; i < 34; ++i)
        for (int j = 1; j < 19; ++j) {
            const cv::Vec3f want = -2.0f * along.at<cv::Vec3f>(i, j);
            EXPECT_LT(cv::norm(shown.at<cv::Vec3f>(i, j) - want), 0.07) << i << "," << j;
        }
    // Any layout of the 2100 values; anything else is refused.
    EXPECT_EQ(cv::norm(item->process_force_for_show(along.reshape(1, 700)), shown, cv::NORM_INF),
              0);
    EXPECT_THROW(item->process_force_for_show(cv::Mat::zeros(35, 20, CV_32F)), tavex::ValueError);
}

// The arrow tip's pose holds the end point in its translation column.
cv::Vec3d force_end(const GLThimbleTipItem& item) {
    const NdArray tip = item.force_plot->cone_item->poses().data();
    const rova::Vec3d end = item.force_plot->transform() *
                            rova::Vec3d{tip.at_flat(12), tip.at_flat(13), tip.at_flat(14)};
    return {end[0], end[1], end[2]};
}

cv::Vec3d cone_colour(const GLThimbleTipItem& item) {
    const NdArray c = item.force_plot->cone_item->colors().data();
    return {c.at_flat(0), c.at_flat(1), c.at_flat(2)};
}

TEST(ThimbleItem, ResultantForceAndTorque) {
    auto item = make_item();
    const cv::Vec3d yellow(1, 1, 0), red(1, 0, 0);
    item->set_force({0, 0, 0}, {0, 0, 0});
    EXPECT_LT(cv::norm(force_end(*item) - cv::Vec3d(0, 1, 1.8)), 1e-6);
    EXPECT_LT(cv::norm(cone_colour(*item) - yellow), 1e-3);
    EXPECT_EQ(item->torque_plot->length(), 0);
    const rova::Mat44d t0 = item->torque_plot->transform().matrix44();
    EXPECT_NEAR(t0[0][2], -1, 1e-6);  // -90 degrees about y: the arc's z axis onto -x
    EXPECT_NEAR(t0[1][3], 1, 1e-6);
    EXPECT_NEAR(t0[2][3], 1.8, 1e-6);

    item->set_force({0, 0, 1.5}, {-50, 0, 0});
    EXPECT_LT(cv::norm(force_end(*item) - cv::Vec3d(0, 1, 1.9)), 1e-6);
    EXPECT_DOUBLE_EQ(item->torque_plot->length(), 1.0);
    EXPECT_NEAR(item->torque_plot->transform().matrix44()[0][2], 1, 1e-6);  // +90 degrees
    const cv::Vec3d at_01 = tavex::cm::yellow_red(0.1);
    EXPECT_LT(cv::norm(cone_colour(*item) - at_01), 1e-3);

    item->set_force({9, 12, 0}, {50, 0, 0});  // norm 15
    EXPECT_LT(cv::norm(cone_colour(*item) - red), 1e-3);
    EXPECT_LT(cv::norm(force_end(*item) - cv::Vec3d(0.6, 1.8, 1.8)), 1e-6);
    EXPECT_THROW(item->set_force({0, 0, 0}, {1}), tavex::ValueError);
}

TEST(ThimbleItem, MarkersAndMarkerArrows) {
    auto item = make_item();
    item->set_3d_marker(NdArray(tavex::DType::F32, {35, 20, 3}));
    EXPECT_EQ(item->marker->poses().data().shape()[0], 700);
    item->set_3d_marker(NdArray(tavex::DType::F32, {10, 3}));
    EXPECT_EQ(item->marker->poses().data().shape()[0], 10);
    EXPECT_THROW(item->set_3d_marker(NdArray(tavex::DType::F32, {4})), tavex::ValueError);

    const NdArray start = NdArray::from_vector<float>({2, 3}, {0, 0, 0, 1, 1, 1});
    const NdArray end = NdArray::from_vector<float>({2, 3}, {0, 0, 1, 1, 1, 2});
    item->set_3d_arrow(start, end);
    item->set_3d_arrow();
    EXPECT_EQ(item->arrow_plot->shaft_item->poses().data().shape()[0], 2);
}

}  // namespace
