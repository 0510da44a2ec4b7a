// The halo item fed, like the demo, with the sensor's outputs of a replayed synthetic press and
// drawn on the EGL test host.
#include <gtest/gtest.h>

#include <cmath>

#include "../support/egl_host_view.h"
#include "../support/gl_host.h"
#include "../support/halo_pad.h"
#include "../support/halo_replay.h"
#include "../support/test_support.h"
#include "halo_strip_model.h"
#include "rova/items/Buffer.h"
#include "rova/items/camera.h"
#include "rova/items/render.h"
#include "rova/items/sensor.h"

namespace {

namespace pad = tavex::testing::halo_pad;

class HaloGL : public tavex::testing::GLTest {};

TEST_F(HaloGL, ReplayedPressDrawsWithTheArrowsOnTheGel) {
    tavex::testing::TempDir dir;
    auto sensor = tavex::testing::open_halo_replay(dir.path() / "press.h5");
    tavex::testing::HaloFrame frame;
    for (int i = 0; i < 25; ++i) frame = tavex::testing::next_halo_frame(*sensor);  // deepest press

    auto light = rova::PointLight::create({.pos = {0, 0, 10}});
    auto item = tavex::HaloSensorItem::create({light});
    tavex::testing::show_halo_frame(*item, frame);

    // The force field's nodes (mm, divided by 10) lie on the drawn gel: the sheet's arc (in cm)
    // between y = -1 and 1.
    const cv::Mat nodes = tavex::testing::xyz_rows(frame.mesh_init, 0.1);
    ASSERT_EQ(nodes.rows, 700);
    for (int i = 0; i < nodes.rows; ++i) {
        const float* p = nodes.ptr<float>(i);
        EXPECT_NEAR(pad::axis_distance(cv::Vec3d(p[0], p[1], p[2]) * 10), pad::kRadius, 1e-3) << i;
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
    const cv::Vec3d middle = pad::point(0.5) / 10, eye = middle + 3 * pad::normal(0.5);
    auto camera = rova::Camera::create({.eye = {eye[0], eye[1], eye[2]},
                                        .center = {middle[0], middle[1], middle[2]},
                                        .aspect = 1.0});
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

// Index of the row of `rows` (n x 3, float32) nearest to p.
int nearest_row(const cv::Mat& rows, const cv::Vec3f& p) {
    int best = 0;
    double best_d = 1e30;
    for (int i = 0; i < rows.rows; ++i) {
        const double d = cv::norm(cv::Vec3f(rows.ptr<float>(i)) - p);
        if (d < best_d) best_d = d, best = i;
    }
    return best;
}

// At the contact of a replayed press, the drawn gel, the sensor's own 3-D markers and its force
// field all move the same way: into the gel. A gel drawn inside out shows a bump instead.
TEST_F(HaloGL, APressIsDrawnAsADentWhereTheMarkersAndTheForceGo) {
    tavex::testing::TempDir dir;
    auto sensor = tavex::testing::open_halo_replay(dir.path() / "press.h5");
    const tavex::testing::HaloFrame rest = tavex::testing::next_halo_frame(*sensor);
    tavex::testing::HaloFrame frame;
    for (int i = 1; i < 25; ++i) frame = tavex::testing::next_halo_frame(*sensor);  // deepest press

    auto item = tavex::HaloSensorItem::create({rova::PointLight::create({.pos = {0, 0, 10}})});
    tavex::testing::show_halo_frame(*item, frame);

    // The node of the largest force, away from the border.
    const cv::Mat force = tavex::testing::xyz_rows(frame.force);
    const cv::Mat nodes = tavex::testing::xyz_rows(frame.mesh_init, 0.1);
    int contact = 0;
    for (int r = 1; r < 34; ++r)
        for (int c = 1; c < 19; ++c)
            if (cv::norm(force.row(r * 20 + c)) > cv::norm(force.row(contact)))
                contact = r * 20 + c;
    const cv::Vec3f node(nodes.ptr<float>(contact));
    const cv::Vec3d f(cv::Vec3f(force.ptr<float>(contact)));
    ASSERT_GT(cv::norm(f), 0.1);

    // The marker nearest to it, in scene units.
    const cv::Mat markers_rest = tavex::testing::xyz_rows(rest.marker3d, 0.1);
    const cv::Mat markers = tavex::testing::xyz_rows(frame.marker3d, 0.1);
    const int m = nearest_row(markers_rest, node);
    const cv::Vec3d marker_moved(cv::Vec3f(markers.ptr<float>(m)) -
                                 cv::Vec3f(markers_rest.ptr<float>(m)));
    ASSERT_GT(cv::norm(marker_moved), 0.02);

    // The drawn gel vertex nearest to it.
    const cv::Mat drawn = item->_gel_mesh->_vertexes->data().to_mat().reshape(1, 16200);
    const int v = nearest_row(item->_init_vertices, node);
    EXPECT_LT(cv::norm(cv::Vec3f(item->_init_vertices.ptr<float>(v)) - node), 0.02);
    const cv::Vec3d gel_moved(cv::Vec3f(drawn.ptr<float>(v)) -
                              cv::Vec3f(item->_init_vertices.ptr<float>(v)));
    ASSERT_GT(cv::norm(gel_moved), 0.05);

    auto cosine = [](const cv::Vec3d& a, const cv::Vec3d& b) {
        return a.dot(b) / (cv::norm(a) * cv::norm(b));
    };
    EXPECT_GT(cosine(gel_moved, marker_moved), 0.5) << gel_moved << " " << marker_moved;
    EXPECT_GT(cosine(gel_moved, f), 0.5) << gel_moved << " " << f;
    // Into the gel: against the rest normal there.
    const cv::Vec3d n(cv::Vec3f(item->_init_normals.ptr<float>(v)));
    EXPECT_LT(cosine(gel_moved, n), -0.9);
    EXPECT_LT(cosine(marker_moved, n), -0.5);
    EXPECT_LT(cosine(f, n), -0.5);
}

// A halo item with only its gel shown; the item itself still loads the pass's uniforms.
std::shared_ptr<tavex::HaloSensorItem> gel_only_item(tavex::HaloSensorItemOptions options = {}) {
    auto item = tavex::HaloSensorItem::create({rova::PointLight::create({.pos = {0, 0, 10}})},
                                              std::move(options));
    item->sensor_base->setVisible(false);
    item->marker->setVisible(false);
    item->arrow_plot->setVisible(false, true);
    item->toggle_ft_plot_visible(false);
    return item;
}

// Presses the gel by 2.1 over `block` of a depth map of `size`, zero elsewhere: that part of the
// gel moves 2.1 / 6 = 0.35 in along its normals (d = -0.35, window depth 0.25).
void press_block(tavex::HaloSensorItem& item, cv::Size size, cv::Rect block) {
    cv::Mat depth(size, CV_32F, cv::Scalar(0));
    depth(block).setTo(2.1);
    item.set_depth(depth);
}

// A depth camera of `view` whose view matrix is the identity, `size` pixels square.
std::shared_ptr<rova::DepthCamera> identity_depth_camera(tavex::testing::EglHostView& view,
                                                         int size) {
    return rova::DepthCamera::create(
        &view, {.img_size = {size, size}, .eye = {0, 0, 0}, .center = {0, 0, -1}, .up = {0, 1, 0}});
}

// A pixel of the pass's picture: its window depth, and the offset convert_depth makes of it.
struct Probe {
    int row, col;
    float window, offset;
};

void expect_probes(const tavex::HaloSensorItem& item, const cv::Mat& seen,
                   std::initializer_list<Probe> probes) {
    const cv::Mat offsets = item.convert_depth(tavex::NdArray::from_mat(seen)).to_mat();
    for (const Probe& p : probes) {
        EXPECT_NEAR(seen.at<float>(p.row, p.col), p.window, 0.01) << p.row << "," << p.col;
        EXPECT_NEAR(offsets.at<float>(p.row, p.col), p.offset, 0.015) << p.row << "," << p.col;
    }
}

// The parameter-space pass on the shipped model: with only the gel drawn, the picture is the gel
// laid out in its own parameters (across it horizontally, along its profile downwards), at the
// window depth of offset 0, except where a press moved it in along its normals.
TEST_F(HaloGL, ParameterSpacePassOnTheShippedModelRendersTheGel) {
    auto item = gel_only_item();
    // A grid-sized depth map pressed over rows 60 to 119 and columns 20 to 49. The map lands on
    // the picture without a flip: pixel (row, col) of 64 x 64 shows map row 180 row / 64, column
    // 90 col / 64.
    press_block(*item, {90, 180}, {20, 60, 30, 60});

    tavex::testing::EglHostView view(context());
    view.addItem(item);
    auto camera = identity_depth_camera(view, 64);
    camera->render();  // the first draw makes the pass's objects
    ASSERT_NE(item->_shader, nullptr);
    const cv::Mat seen = camera->render(item->_shader.get()).to_mat();
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    ASSERT_EQ(seen.size(), cv::Size(64, 64));
    EXPECT_GT(cv::countNonZero(seen < 0.999f), 64 * 62);

    expect_probes(*item, seen,
                  {{32, 25, 0.25f, -0.35f},
                   {28, 30, 0.25f, -0.35f},
                   {8, 8, 0.5f, 0},
                   {8, 56, 0.5f, 0},
                   {56, 8, 0.5f, 0},
                   {56, 56, 0.5f, 0},
                   {32, 50, 0.5f, 0}});
}

// The parameter-space pass drawn through a depth camera whose view matrix is the identity, on a
// halo item whose gel is a flat strip: a vertex at profile parameter t, moved d along the strip's
// normal and at y across it, lands at clip (-y, 1 - 2 t) with window depth (d + 0.7) / 1.4.
TEST_F(HaloGL, ParameterSpacePassThroughADepthCamera) {
    tavex::testing::TempDir dir;
    auto item = gel_only_item(
        {.grid_size = {20, 40}, .model = tavex::testing::write_strip_model(dir.path())});
    // The depth map's top-left quadrant pressed; the rest stays on the strip (d = 0, window
    // depth 0.5).
    press_block(*item, {20, 40}, {0, 0, 10, 20});

    tavex::testing::EglHostView view(context());
    view.addItem(item);
    auto camera = identity_depth_camera(view, 32);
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
    expect_probes(*item, seen,
                  {{8, 8, 0.25f, -0.35f}, {8, 24, 0.5f, 0}, {24, 8, 0.5f, 0}, {24, 24, 0.5f, 0}});
    // The strip's edges y = 1 and -1 land on clip x = -1 and 1: it spans the picture's width.
    // (Its ends in t are blurred with the fill of the empty cells, so they fall short.)
    EXPECT_NEAR(seen.at<float>(12, 0), 0.25f, 0.01);
    EXPECT_NEAR(seen.at<float>(12, 31), 0.5f, 0.01);
    EXPECT_NEAR(seen.at<float>(20, 0), 0.5f, 0.01);
    EXPECT_NEAR(seen.at<float>(20, 31), 0.5f, 0.01);
}

}  // namespace
