// The halo item fed, like the demo, with the sensor's outputs of a replayed synthetic press and
// drawn on the EGL test host.
#include <gtest/gtest.h>

#include <cmath>

#include "../support/gl_host.h"
#include "../support/halo_replay.h"
#include "../support/test_support.h"
#include "rova/items/Buffer.h"
#include "rova/items/camera.h"
#include "rova/items/render.h"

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

}  // namespace
