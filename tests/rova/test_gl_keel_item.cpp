// The keel item fed, like the demo, with the outputs of a replayed synthetic press on a keel
// sensor, drawn on the EGL test host, and its depth camera's metric picture of the gel.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cmath>
#include <fstream>

#include "../support/egl_host_view.h"
#include "../support/gl_host.h"
#include "../support/halo_replay.h"
#include "../support/test_support.h"
#include "halo/GLKeelSensorItem.h"
#include "halo/rectifyConfig.h"
#include "rova/items/Buffer.h"
#include "tavexInfer/markerConfig.h"
#include "utils/formats/yaml.h"
#include "utils/value/valueConvert.h"

namespace {

namespace fs = std::filesystem;
using tavex::NdArray;
using tavex::testing::xyz_rows;

class KeelGL : public tavex::testing::GLTest {};

// The synthetic recording replayed as a keel ("Pellix") sensor: its force model is the
// generated keel pad.
std::shared_ptr<tavex::Sensor> open_keel_replay(const fs::path& dir) {
    tavex::samplegen::write_sample_recording(dir / "press.h5", {.frames = 40, .rest_frames = 10});
    tavex::RectifyConfig rectify;
    tavex::Value rect = rectify.to_dict();
    rect.set("base_grid", tavex::array_to_list(rectify.base_grid));
    const tavex::Value doc = tavex::Value::dict(
        {{"SensorType", "Pellix"},
         {"MarkerConfig",
          tavex::MarkerConfig{.x0 = 20, .y0 = 60, .dx = 45, .dy = 37, .ncol = 9, .nrow = 18}
              .to_dict()},
         {"RectifyConfig", rect}});
    std::ofstream(dir / "pellix.yaml") << tavex::yaml_dump(doc);
    return tavex::Sensor::create({.cam_id = std::nullopt,
                                  .config_path = dir / "pellix.yaml",
                                  .use_gpu = false,
                                  .video_path = (dir / "press.h5").string()});
}

cv::Mat gel_vertices(const tavex::GLKeelSensorItem& keel) {
    const NdArray d = keel._gel->mesh_item->_mesh->_vertexes->data();
    return d.to_mat().reshape(1, static_cast<int>(d.shape()[0])).clone();
}

// An orthographic camera on the gel's middle, at z = eye_z looking at the gel, +y up; near 1 and
// far 20 from the eye.
std::shared_ptr<rova::Camera> gel_camera(double eye_z) {
    return rova::Camera::create({.eye = {0, 1.557, eye_z},
                                 .center = {0, 1.557, 0},
                                 .ortho_space = {-1, 1, -1.6, 1.6, 1, 20},
                                 .proj_type = "ortho",
                                 .near_far_wrt_distance = false});
}

TEST_F(KeelGL, ReplayedPressSinksTheGelWhereTheDepthCameraSeesIt) {
    tavex::testing::TempDir dir;
    auto sensor = open_keel_replay(dir.path());
    ASSERT_EQ(sensor->sensor_type()->name(), "Pellix");
    tavex::testing::HaloFrame frame;
    for (int i = 0; i < 25; ++i) frame = tavex::testing::next_halo_frame(*sensor);  // deep press

    auto keel = tavex::GLKeelSensorItem::create({rova::PointLight::create({.pos = {0, 0, 10}})});
    tavex::testing::EglHostView view(context());
    view.addItem(keel);

    // What the demo does with a keel sensor's frame.
    keel->set_depth(frame.depth);
    keel->set_3d_marker(NdArray::from_mat(xyz_rows(frame.marker3d, 0.1)));
    const cv::Mat r = xyz_rows(frame.resultant);
    keel->set_force(cv::Vec3d(r.at<float>(0, 0), r.at<float>(0, 1), r.at<float>(0, 2)),
                    {r.at<float>(1, 0), r.at<float>(1, 1), r.at<float>(1, 2)});
    const cv::Mat start = xyz_rows(frame.mesh_init, 0.1);
    cv::Mat field = xyz_rows(frame.force);
    field.col(2) *= -2;
    keel->set_3d_arrow(tavex::testing::inner_nodes(start),
                       tavex::testing::inner_nodes(start + field));

    // The force model's nodes (mm / 10) lie on the drawn gel.
    ASSERT_EQ(start.rows, 700);
    for (int i = 0; i < start.rows; ++i) {
        const float* p = start.ptr<float>(i);
        EXPECT_LE(std::abs(p[0]), 0.865f + 1e-5f) << i;
        EXPECT_GE(p[1], 0.1f - 1e-5f) << i;
        EXPECT_LE(p[1], 3.014f + 1e-5f) << i;
        EXPECT_NEAR(p[2], 0, 1e-6) << i;
    }
    EXPECT_EQ(keel->marker->poses().data().shape()[0],
              frame.marker3d.total() * frame.marker3d.channels() / 3);
    EXPECT_EQ(keel->arrow_plot->shaft_item->poses().data().shape()[0], 33 * 18);

    // The gel sinks deepest under the depth map's deepest point, mirrored in x.
    double dmax = 0;
    cv::Point at;
    cv::minMaxLoc(frame.depth, nullptr, &dmax, nullptr, &at);
    ASSERT_GT(dmax, 0.05);
    const cv::Mat v = gel_vertices(*keel);
    int deepest = 0;
    for (int i = 1; i < v.rows; ++i)
        if (v.at<float>(i, 2) < v.at<float>(deepest, 2)) deepest = i;
    const double want_x = 0.865 - 1.73 * (at.x + 0.5) / frame.depth.cols;
    const double want_y = 3.014 - 2.914 * (at.y + 0.5) / frame.depth.rows;
    EXPECT_NEAR(v.at<float>(deepest, 0), want_x, 0.05);
    EXPECT_NEAR(v.at<float>(deepest, 1), want_y, 0.05);
    EXPECT_LT(v.at<float>(deepest, 2), -dmax / 6 * 0.8);

    // Drawn from above: the frame draws without GL errors and the lit gel covers the centre.
    auto camera = gel_camera(10);
    auto& fbo = target(64, 64);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    view.item_group.render(*camera);
    fbo.bind();
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    const auto centre = fbo.pixel(32, 32);
    EXPECT_GT(centre[0] + centre[1] + centre[2], 0.1f);

    // The depth camera on the gel: a child of the gel, not of the view; with the markers and
    // arrows hidden its metric picture is the gel's height, laid out like the depth map.
    auto depth_cam = keel->create_depth_cam(&view);
    EXPECT_EQ(depth_cam->parentItem(), keel->_gel.get());
    for (const auto& item : view.item_group) EXPECT_NE(item, depth_cam);
    const std::array<double, 6> box{-0.865, 0.865, -1.457, 1.457, -1, 1};
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(depth_cam->ortho_space()[k], box[k], 1e-12);
    keel->marker->setVisible(false);
    keel->arrow_plot->setVisible(false, true);
    keel->toggle_ft_plot_visible(false);
    const NdArray picture = depth_cam->render();
    ASSERT_EQ(picture.shape(), (std::vector<int64_t>{336, 192}));
    const cv::Mat seen = picture.to_mat();
    const int pr = static_cast<int>((at.y + 0.5) * 336 / frame.depth.rows);
    const int pc = static_cast<int>((at.x + 0.5) * 192 / frame.depth.cols);
    EXPECT_NEAR(seen.at<float>(pr, pc), v.at<float>(deepest, 2), 0.02);
    // Far from the press the gel is flat at z = 0.
    const int far_r = pr < 168 ? 320 : 15, far_c = pc < 96 ? 180 : 10;
    EXPECT_NEAR(seen.at<float>(far_r, far_c), 0.0, 1e-3);
}

TEST_F(KeelGL, ImageLiesOnTheGelAsTheDepthMapDoes) {
    auto keel = tavex::GLKeelSensorItem::create({rova::PointLight::create({.pos = {0, 0, 10}})});
    // Top-left quadrant red, the rest dark; and a depth map pressed in its top-left quadrant.
    NdArray img(tavex::DType::U8, {16, 16, 3});
    cv::Mat m = img.to_mat();
    m(cv::Rect(0, 0, 8, 8)).setTo(cv::Scalar(255, 0, 0));
    keel->set_image(img);
    cv::Mat depth(16, 16, CV_32F, cv::Scalar(0));
    depth(cv::Rect(0, 0, 8, 8)).setTo(3);
    keel->set_depth(depth);
    keel->sensor_base->setVisible(false);

    // Seen from below (looking along +z with +y up, like the depth camera) the quadrant is at
    // the top left, and so is the dip.
    auto camera = gel_camera(-10);
    auto& fbo = target(64, 64);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    rova::RenderGroup{keel}.render(*camera);
    fbo.bind();
    // (x, y) from the bottom left: gel x = 0.43 -> left, y = 2.3 -> upper part.
    const auto red = fbo.pixel(18, 55), other = fbo.pixel(46, 55);
    EXPECT_GT(red[0], 0.2f);
    EXPECT_LT(red[1] + red[2], 0.2f * red[0]);
    EXPECT_LT(other[0], 0.2f * red[0]);
    // Window depth: the camera at z = -10 with near 1 and far 20; the dip at z = -0.5 is nearer.
    EXPECT_NEAR(fbo.depth(18, 55), (9.5 - 1) / 19, 2e-3);
    EXPECT_NEAR(fbo.depth(46, 55), (10.0 - 1) / 19, 2e-3);
}

}  // namespace
