// The halo item fed, like the demo, with the sensor's outputs of a replayed synthetic press and
// drawn on the EGL test host.
#include <gtest/gtest.h>

#include <cmath>

#include "../support/egl_host_view.h"
#include "../support/gl_host.h"
#include "../support/halo_replay.h"
#include "../support/test_support.h"
#include "halo_strip_model.h"
#include "rova/items/Buffer.h"
#include "rova/items/camera.h"
#include "rova/items/render.h"
#include "rova/items/sensor.h"

namespace {

class HaloGL : public tavex::testing::GLTest {};

TEST_F(HaloGL, ReplayedPressDrawsWithTheArrowsOnTheGel) {
    tavex::testing::TempDir dir;
    auto sensor = tavex::testing::open_halo_replay(dir.path() / "press.h5");
    tavex::testing::HaloFrame frame;
    for (int i = 0; i < 25; ++i) frame = tavex::testing::next_halo_frame(*sensor);  // deepest press

    auto light = rova::PointLight::create({.pos = {0, 0, 10}});
    auto item = tavex::HaloSensorItem::create({light});
    tavex::testing::show_halo_frame(*item, frame);

    // The force field's nodes (mm, divided by 10) lie on the drawn gel: the sheet's arc of radius
    // 2.865 about x = 1.09, z = 2.865, between y = -1 and 1.
    const cv::Mat nodes = tavex::testing::xyz_rows(frame.mesh_init, 0.1);
    ASSERT_EQ(nodes.rows, 700);
    for (int i = 0; i < nodes.rows; ++i) {
        const float* p = nodes.ptr<float>(i);
        EXPECT_NEAR(std::hypot(p[0] - 1.09, p[2] - 2.865), 2.865, 0.01) << i;
        EXPECT_LE(std::abs(p[1]), 1.0 + 1e-4) << i;
    }
    // The marker arrows start on those nodes (inner ones) and the press moved the gel.
    const tavex::NdArray shafts = item->arrow_plot->shaft_item->poses().data();
    ASSERT_EQ(shafts.shape()[0], 33 * 18);
    const float* first = nodes.ptr<float>(1 * 20 + 1);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(shafts.at_flat(12 + k), first[k], 1e-5);
    const cv::Mat drawn = item->_gel_mesh->_vertexes->data().to_mat().reshape(1, 16200);
    EXPECT_GT(cv::norm(drawn, item->_init_vertices, cv::NORM_INF), 0.01);

    // Seen from outside the gel, looking at its middle: the gel covers the centre.
    auto camera =
        rova::Camera::create({.eye = {1.09, 0, -3}, .center = {1.09, 0, 0}, .aspect = 1.0});
    rova::RenderGroup group{item};
    auto& fbo = target(64, 64);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    group.render(*camera);
    fbo.bind();
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    const auto centre = fbo.pixel(32, 32);
    EXPECT_GT(centre[0] + centre[1] + centre[2], 0.1f);
}

// The parameter-space pass drawn through a depth camera whose view matrix is the identity, on a
// halo item whose gel is a flat strip: a vertex at profile parameter t, moved d along the strip's
// normal and at y across it, lands at clip (-y, 1 - 2 t) with window depth (d + 0.7) / 1.4.
TEST_F(HaloGL, ParameterSpacePassThroughADepthCamera) {
    tavex::testing::TempDir dir;
    auto item = tavex::HaloSensorItem::create(
        {rova::PointLight::create({.pos = {0, 0, 10}})},
        {.grid_size = {20, 40}, .model = tavex::testing::write_strip_model(dir.path())});
    // Only the gel is drawn; the item itself still loads the pass's uniforms.
    item->sensor_base->setVisible(false);
    item->marker->setVisible(false);
    item->arrow_plot->setVisible(false, true);
    item->toggle_ft_plot_visible(false);
    // The depth map's top-left quadrant pressed by 2.1: that part of the gel moves 0.35 along
    // -n (d = -0.35, window depth 0.25); the rest stays on the strip (d = 0, window depth 0.5).
    cv::Mat depth(40, 20, CV_32F, cv::Scalar(0));
    depth(cv::Rect(0, 0, 10, 20)).setTo(2.1);
    item->set_depth(depth);

    tavex::testing::EglHostView view(context());
    view.addItem(item);
    auto camera = rova::DepthCamera::create(
        &view, {.img_size = {32, 32}, .eye = {0, 0, 0}, .center = {0, 0, -1}, .up = {0, 1, 0}});
    // The pass's objects come with the first draw; a pass with another program goes through the
    // item without an error.
    EXPECT_EQ(item->_shader, nullptr);
    ::testing::internal::CaptureStdout();
    camera->render();
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.find("Error"), std::string::npos) << printed;
    ASSERT_NE(item->_shader, nullptr);

    const tavex::NdArray picture = camera->render(item->_shader.get());
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    ASSERT_EQ(picture.shape(), (std::vector<int64_t>{32, 32}));
    const cv::Mat seen = picture.to_mat();
    // Top rows: t < 0.5; left columns: y > 0, the profile side, where the map's first columns lie.
    struct Probe {
        int row, col;
        float window, offset;
    };
    const tavex::NdArray offsets = item->convert_depth(picture);
    const cv::Mat off = offsets.to_mat();
    for (const Probe& p : {Probe{8, 8, 0.25f, -0.35f}, Probe{8, 24, 0.5f, 0}, Probe{24, 8, 0.5f, 0},
                           Probe{24, 24, 0.5f, 0}}) {
        EXPECT_NEAR(seen.at<float>(p.row, p.col), p.window, 0.01) << p.row << "," << p.col;
        EXPECT_NEAR(off.at<float>(p.row, p.col), p.offset, 0.015) << p.row << "," << p.col;
    }
    // The strip's edges y = 1 and -1 land on clip x = -1 and 1: it spans the picture's width.
    // (Its ends in t are blurred with the fill of the empty cells, so they fall short.)
    EXPECT_NEAR(seen.at<float>(12, 0), 0.25f, 0.01);
    EXPECT_NEAR(seen.at<float>(12, 31), 0.5f, 0.01);
    EXPECT_NEAR(seen.at<float>(20, 0), 0.5f, 0.01);
    EXPECT_NEAR(seen.at<float>(20, 31), 0.5f, 0.01);
}

}  // namespace
