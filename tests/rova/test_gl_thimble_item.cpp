// On the EGL test host: the ellipsoid gel's parameter-space pass rendered through a depth camera
// whose pose is the gel's frame, checked against positions worked out from the section map; and
// the thimble item fed, like the demo, with a replayed sensor's outputs and drawn.
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cmath>

#include "../support/egl_host_view.h"
#include "../support/halo_replay.h"
#include "../support/test_support.h"
#include "gl_item_fixture.h"
#include "halo/GLThimbleTipItem.h"
#include "rova/experimental/GLEllipseItem.h"
#include "rova/items/Buffer.h"
#include "rova/items/GLMeshItem.h"
#include "rova/items/MeshData.h"
#include "rova/items/sensor.h"

namespace {

using rova::experimental::GLEllipseItem;

std::shared_ptr<rova::GLMeshItem> ball(double radius, cv::Vec3d at) {
    const rova::MeshArrays s = rova::sphere(radius, 24, 24);
    auto item = rova::GLMeshItem::create({.vertexes = s.verts, .indices = s.faces});
    item->translate(at[0], at[1], at[2]);
    return item;
}

// A point of the ellipsoid (b across, a along y) moved t along its normal, in the gel's frame.
cv::Vec3d gel_point(double phi, double theta, double t, double a, double b) {
    const auto [r, y] = GLEllipseItem::param_func_2d(t, theta, a, b);
    return {-r * std::cos(phi), y, r * std::sin(phi)};
}

class ParameterPass : public tavex::testing::GLTest {
protected:
    ParameterPass() : host(context()) {}
    tavex::testing::EglHostView host;
};

// The gel (b 2, a 3, both angle ranges (0, pi)) with a ball of radius 0.3 centred on its surface
// at phi = 3 pi / 4, theta = pi / 3. In the 64 x 48 picture longitude runs from pi at the left
// edge to 0 at the right, polar angle from 0 at the top to pi at the bottom, so the ball's deepest
// point (t = -0.3) lands at column 64 (pi - 3 pi / 4) / pi = 16, row 48 (pi / 3) / pi = 16. The
// undeformed gel itself is at t = 0: raw depth (0 + 2) / 4 = 0.5, height 0.
TEST_F(ParameterPass, DepthPictureInTheGelsParameters) {
    const double a = 3, b = 2;
    auto gel = GLEllipseItem::create({.ellipse_size = {b, a}, .grid_size = {90, 120}});
    host.addItem(gel);
    host.addItem(ball(0.3, gel_point(3 * CV_PI / 4, CV_PI / 3, 0, a, b)));
    auto camera = rova::DepthCamera::create(
        &host, {.img_size = {64, 48}, .eye = {0, 0, 0}, .center = {0, 0, -1}, .up = {0, 1, 0}});

    camera->render();  // the first visit makes the gel's program and table
    ASSERT_NE(gel->ellipse_shader, nullptr);
    ASSERT_NE(gel->_texture, nullptr);
    const tavex::NdArray raw = camera->render(gel->ellipse_shader.get());
    ASSERT_EQ(raw.shape(), (std::vector<int64_t>{48, 64}));
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    const cv::Mat depth = raw.to_mat().clone();
    const cv::Mat height = gel->convert_depth(depth);

    double lowest = 0;
    cv::Point at;
    cv::minMaxLoc(height, &lowest, nullptr, &at);
    EXPECT_NEAR(lowest, -0.3, 0.03);
    EXPECT_LE(std::abs(at.x - 15.5), 2) << at;
    EXPECT_LE(std::abs(at.y - 15.5), 2) << at;
    // Away from the ball: the rest surface (phi = pi / 4, theta = 2 pi / 3; column 48, row 32).
    EXPECT_NEAR(depth.at<float>(32, 48), 0.5, 0.01);
    EXPECT_NEAR(height.at<float>(32, 48), 0, 0.02);
    EXPECT_LE(height.at<float>(32, 48), 0);
    cv::Mat far_side = height.clone();
    far_side(cv::Rect(8, 8, 16, 16)).setTo(0);  // around the ball
    EXPECT_LT(cv::norm(far_side, cv::NORM_INF), 0.05);

    // A ball behind the gel's half (z < 0) lies beyond the longitude range: nothing changes.
    camera->render_group.addItem(ball(0.3, {0.5, 0.5, -1.5}));
    const cv::Mat again = camera->render(gel->ellipse_shader.get()).to_mat();
    EXPECT_EQ(cv::norm(again, depth, cv::NORM_INF), 0);

    // A new geometry reaches the pass: with b 2.5 the rest surface lies at t = 0 again, while the
    // same ball's centre now lies about 0.4 inside it.
    gel->setGeometry(std::array<double, 2>{2.5, a});
    gel->setData();
    const cv::Mat bigger = gel->convert_depth(camera->render(gel->ellipse_shader.get()).to_mat());
    cv::minMaxLoc(bigger, &lowest, nullptr, &at);
    EXPECT_LT(lowest, -0.5);
    EXPECT_NEAR(bigger.at<float>(32, 48), 0, 0.03);
    camera->delete_();
    gel->delete_();
}

class ThimbleGL : public ItemGL {
protected:
    // Looking down -z at the gel's outer side: world (0, 1) at the picture's centre.
    ThimbleGL() : ItemGL({-2, 2, -1, 3, -20, 20}) {}
};

TEST_F(ThimbleGL, ReplayedPressDrawsOnTheGel) {
    tavex::testing::TempDir dir;
    auto sensor = tavex::testing::open_halo_replay(dir.path() / "press.h5");
    tavex::testing::HaloFrame frame;
    for (int i = 0; i < 25; ++i) frame = tavex::testing::next_halo_frame(*sensor);  // deepest press

    auto light = rova::PointLight::create({.pos = {0, 0, 10}});
    auto item = tavex::GLThimbleTipItem::create({light}, {.grid_size = {30, 40}});
    const cv::Mat rest = item->gel->_init_vertices.clone();
    item->set_depth(frame.depth);
    cv::Mat image(frame.depth.size(), CV_8UC3, cv::Scalar(200, 180, 160));
    item->set_image(image);
    item->set_3d_marker(tavex::NdArray::from_mat(tavex::testing::xyz_rows(frame.marker3d, 0.1)));
    const cv::Mat r = tavex::testing::xyz_rows(frame.resultant);
    item->set_force(cv::Vec3d(r.at<float>(0, 0), r.at<float>(0, 1), r.at<float>(0, 2)),
                    {r.at<float>(1, 0), r.at<float>(1, 1), r.at<float>(1, 2)});
    const cv::Mat start = tavex::testing::xyz_rows(frame.mesh_init, 0.1);
    const cv::Mat end = start + tavex::testing::xyz_rows(item->process_force_for_show(
                                    tavex::testing::xyz_rows(frame.force)));
    item->set_3d_arrow(tavex::NdArray::from_mat(start), tavex::NdArray::from_mat(end));

    // The press sinks part of the gel; the pole, above the warp's grid, stays at rest.
    const cv::Mat drawn = item->gel_mesh_data->_vertexes->data().to_mat().reshape(1, 1200);
    double deepest = 0;
    for (int k = 0; k < 1200; ++k) {
        const cv::Vec3f d = drawn.at<cv::Vec3f>(k) - rest.at<cv::Vec3f>(k);
        const cv::Vec3f n = item->gel->_init_normals.at<cv::Vec3f>(k);
        deepest = std::min(deepest, static_cast<double>(d.dot(n)));
    }
    EXPECT_LT(deepest, -0.01);

    auto& fbo = draw(item);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    const auto centre = fbo.pixel(32, 32);
    EXPECT_GT(centre[0] + centre[1] + centre[2], 0.1f);

    // The gel texture took its image and a four-component grey border.
    ASSERT_TRUE(item->_gel_texture->id());
    glBindTexture(GL_TEXTURE_2D, *item->_gel_texture->id());
    GLfloat border[4] = {0, 0, 0, 0};
    glGetTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, border);
    EXPECT_EQ(std::vector<float>(border, border + 4), (std::vector<float>{0.4f, 0.4f, 0.4f, 1.0f}));
    GLint width = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
    EXPECT_EQ(width, 200);
    for (const auto& node : item->treeItems()) node->delete_();
}

}  // namespace
