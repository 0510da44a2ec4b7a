// The viewer widgets on Xvfb: their scenes, the data each setData hands to its items, pixels of
// the drawn view at positions projected by hand, and the visualiser's 3-D tabs built through the
// registered factory.
#include <epoxy/gl.h>

#include <gtest/gtest.h>
#include <QApplication>
#include <QTabWidget>

#include <opencv2/core.hpp>

#include <cstdlib>

#include "rova/GLWidgets.h"
#include "rova/items/Buffer.h"
#include "rova/items/GLArrowPlotItem.h"
#include "rova/items/GLAxisItem.h"
#include "rova/items/GLColorSurfaceItem.h"
#include "rova/items/GLGelSlimItem.h"
#include "rova/items/GLGridItem.h"
#include "rova/items/GLInstancedMeshItem.h"
#include "rova/items/GLScatterPlotItem.h"
#include "rova/items/GLSurfacePlotItem.h"
#include "rova/items/camera.h"
#include "rova/utils/QtTools.h"
#include "rova/utils/qtApp.h"
#include "utils/errors.h"
#include "utils/media/colormap.h"

namespace {

using tavex::Value;

class Viewers : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr)
            GTEST_SKIP() << "needs an X server: scripts/run-tests.sh runs the x11 tests on Xvfb";
        rova::ensure_application();
    }
};

rova::Vec3d world_of(const rova::GLGraphicsItem& item, rova::Vec3d p) {
    return item.transform(false) * p;
}

void expect_near3(const rova::Vec3d& got, const rova::Vec3d& want, double tol = 1e-3) {
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], want[k], tol) << "component " << k;
}

// Draws the view and returns the frame (blue-green-red) with the pixel under world point p.
struct Frame {
    cv::Mat img;
    rova::Matrix4x4 proj_view;
    cv::Vec3b at(rova::Vec3d p) const {
        const rova::Vec3d ndc = proj_view * p;
        const int x = int((ndc[0] + 1) / 2 * img.cols);
        const int y = int((1 - ndc[1]) / 2 * img.rows);
        return img.at<cv::Vec3b>(y, x);
    }
};

Frame draw(rova::GLViewWidget& view) {
    Frame f;
    f.img = view.readImage().to_mat().clone();
    f.proj_view = view.camera().get_proj_view_matrix();
    return f;
}

// An RGB row of a 0..1 table as the 8-bit blue-green-red pixel it draws.
cv::Vec3b bgr_of(const cv::Mat& table, int row) {
    auto c = [&](int k) { return uchar(std::lround(table.at<float>(row, k) * 255)); };
    return {c(2), c(1), c(0)};
}

void expect_pixel(const cv::Vec3b& got, const cv::Vec3b& want, int tol = 3) {
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], want[k], tol) << got << " vs " << want;
}

float height_at(const rova::GLColorSurfaceItem& s, int index) {
    return float(s.vertexes().data().at_flat(std::size_t(index) * 3 + 2));
}

TEST_F(Viewers, TheDefaultSceneAndItsGrids) {
    rova::DefaultViewWidget view;
    EXPECT_NEAR(view.camera().get_distance(), 1000, 1e-3);
    EXPECT_EQ(view.camera().perspective_far, 600);
    EXPECT_EQ(view.focusPolicy(), Qt::StrongFocus);
    expect_near3(world_of(*view.axis, {0, 0, 0}), {-240, -320, 0});
    EXPECT_TRUE(view.axis_fixed->corner_pos()[0] == 0.75);
    EXPECT_TRUE(view.grid1->visible());
    EXPECT_FALSE(view.grid2->visible());
    // The grid's own quarter turn and a second one lay it flat (upside down) over the data area.
    expect_near3(world_of(*view.grid1, {240, 320, 0}), {240, -320, -5});
    EXPECT_NEAR(world_of(*view.grid2, {0, 0, 0})[2], 255, 1e-4);

    view.set_grid(true, false, 10, 0);
    view.set_grid(true, false, 10, 0);  // absolute, not added up
    expect_near3(world_of(*view.grid1, {240, 320, 0}), {240, 320, 10});
    view.set_grid(Value::dict({{"grid1", 0}, {"grid2", 1}, {"grid1_z", 0}, {"grid2_z", -100}}));
    EXPECT_FALSE(view.grid1->visible());
    EXPECT_TRUE(view.grid2->visible());
    expect_near3(world_of(*view.grid2, {-240, 320, 0}), {-240, 320, -100});
    EXPECT_THROW(view.set_grid(Value::dict({{"grid1", 1}, {"grid2", 1}, {"grid1_z", 3}})),
                 tavex::TypeError);
    EXPECT_FALSE(view.grid1->visible());  // nothing changed
}

TEST_F(Viewers, SurfaceHeightsColoursAndPixels) {
    rova::QSurfaceWidget view;
    cv::Mat map(480, 640, CV_32F, cv::Scalar(0.5f));
    map.at<float>(0, 1) = 8.0f;
    view.setData(map);
    const auto& s = *view.surface;
    EXPECT_EQ(s.shape(), (std::array<int64_t, 2>{480, 640}));
    EXPECT_NEAR(s.scale_ratio(), 400.0 / 640, 1e-9);  // 400 across the columns, heights too
    EXPECT_NEAR(s.xy_size()[0], 400, 1e-6);
    EXPECT_NEAR(s.xy_size()[1], 300, 1e-6);
    EXPECT_NEAR(height_at(s, 1), 8 * 0.625, 1e-3);
    // Colour rule: 0.5 is row 63; 8 clips to the last row.
    const cv::Mat coolwarm = tavex::coolwarm_data();
    const tavex::NdArray colours = s.colors().data();
    EXPECT_NEAR(colours.at_flat(4 + 0), coolwarm.at<float>(127, 0), 1e-3);
    EXPECT_NEAR(colours.at_flat(0), coolwarm.at<float>(63, 0), 1e-3);

    // Scale 2, bias 0.5: 0 takes row 63, -1 the first row, 1 the last.
    cv::Mat three(4, 5, CV_32FC3, cv::Scalar(9, 9, 0));
    three.at<cv::Vec3f>(0, 1)[2] = -1;
    three.at<cv::Vec3f>(0, 2)[2] = 1;
    view.setData(three, 2, "coolwarm", 2.0, 0.5);
    EXPECT_EQ(s.shape(), (std::array<int64_t, 2>{4, 5}));
    EXPECT_NEAR(height_at(s, 2), 1 * 400.0 / 5, 1e-3);  // the third plane gives the heights
    const tavex::NdArray c2 = s.colors().data();
    const int stride = int(c2.shape()[1]);
    EXPECT_NEAR(c2.at_flat(0), coolwarm.at<float>(63, 0), 1e-3);
    EXPECT_NEAR(c2.at_flat(std::size_t(stride)), coolwarm.at<float>(0, 0), 1e-3);
    EXPECT_NEAR(c2.at_flat(std::size_t(2 * stride)), coolwarm.at<float>(127, 0), 1e-3);

    // A bad colour-map name or channel changes nothing.
    EXPECT_THROW(view.setData(map, 0, "hot"), tavex::AttributeError);
    EXPECT_THROW(view.setData(three, 3), tavex::IndexError);
    EXPECT_THROW(view.setData(map, Value::dict({{"colormap", 3}})), tavex::TypeError);
    EXPECT_THROW(view.setData(map, Value::dict({{"size", 3}})), tavex::TypeError);
    EXPECT_EQ(s.shape(), (std::array<int64_t, 2>{4, 5}));

    // Drawn: a flat map of 0.9 in jet, grids hidden, seen at the data area's middle.
    view.resize(400, 300);
    view.show();
    view.set_grid(false, false, 0, 0);
    view.setData(cv::Mat(480, 640, CV_32F, cv::Scalar(0.9f)),
                 Value::dict({{"colormap", "jet"}, {"cm_scale", 1}}));
    const Frame f = draw(view);
    const cv::Vec3b jet_09 = bgr_of(tavex::jet_data(), int(0.9 * 127));
    expect_pixel(f.at({0, 0, 0.9 * 0.625}), jet_09);
    expect_pixel(f.at({100, -150, 0.9 * 0.625}), jet_09);
    const cv::Vec3b bg(179, 179, 179);
    expect_pixel(f.at({0, 215, 0}), bg);  // beyond the surface's 200 half-width
}

TEST_F(Viewers, PointCloudSamplesPlacesAndColours) {
    rova::QPointCloudWidget view;
    EXPECT_EQ(view.xy_cnt, 40);
    EXPECT_EQ(view.pc->size(), 50);
    EXPECT_TRUE(view.pc->auto_size());
    cv::Mat map(480, 640, CV_32F);
    for (int r = 0; r < 480; ++r)
        for (int c = 0; c < 640; ++c) map.at<float>(r, c) = float(r + c);
    view.setData(map, 0, "coolwarm", 2.0, 0.5);
    ASSERT_EQ(view.pc->positions().data().shape()[0], 1600);
    auto point = [&](int k) {
        const tavex::NdArray pos = view.pc->positions().data();
        return rova::Vec3d{pos.at_flat(std::size_t(k) * 3), pos.at_flat(std::size_t(k) * 3 + 1),
                           pos.at_flat(std::size_t(k) * 3 + 2)};
    };
    expect_near3(world_of(*view.pc, point(0)), {-240, -320, 0});
    expect_near3(world_of(*view.pc, point(1599)), {239, 319, 479 + 639});
    expect_near3(world_of(*view.pc, point(13)), {-240, 212 - 320, 212});  // grid column 13
    // Value 0 at scale 2, bias 0.5: row 63.
    EXPECT_NEAR(view.pc->colors().data().at_flat(0), tavex::coolwarm_data().at<float>(63, 0), 1e-3);

    // Half the width: scale 2, the same extent.
    view.setData(cv::Mat(240, 320, CV_8U, cv::Scalar(3)));
    expect_near3(world_of(*view.pc, point(1599)), {238, 318, 3});
    // x_size 320: half the extent, the offset kept.
    view.x_size = 320;
    view.setData(map);
    expect_near3(world_of(*view.pc, point(0)), {-240, -320, 0});
    const tavex::NdArray half = view.pc->positions().data();
    EXPECT_NEAR(half.at_flat(1599 * 3), 319.5, 1e-3);  // column 639 * 0.5

    view.xy_cnt = 1;
    view.setData(map);
    EXPECT_EQ(view.pc->positions().data().shape()[0], 1);
    EXPECT_THROW(view.setData(cv::Mat(5, 0, CV_32F)), tavex::ZeroDivisionError);

    // Drawn: a flat cloud of 0.9 in viridis; a sample's projected centre shows its colour.
    rova::QPointCloudWidget shown;
    shown.resize(400, 300);
    shown.show();
    shown.set_grid(false, false, 0, 0);
    shown.setData(cv::Mat(480, 640, CV_32F, cv::Scalar(0.9f)), 0, "viridis");
    const Frame f = draw(shown);
    const cv::Vec3b viridis_09 = bgr_of(tavex::viridis_data(), int(0.9 * 127));
    const int r = rova::sample_indices(480, 40)[20], c = rova::sample_indices(640, 40)[20];
    expect_pixel(f.at({r - 240.0, c - 320.0, 0.9}), viridis_09, 6);
}

TEST_F(Viewers, QuiverArrowsFromStartsWithSpheresThere) {
    rova::QQuiverWidget view;
    view.resize(400, 300);
    view.show();
    view.set_grid(false, false, 0, 0);
    // One arrow from the image centre 100 pixels down the rows: world (0, 0) to (100, 0).
    const cv::Mat start = (cv::Mat_<float>(2, 3) << 320, 240, 0, 0, 0, 0);
    const cv::Mat end = (cv::Mat_<float>(2, 3) << 320, 340, 0, 0, 0, 0);
    view.setData(start, end);
    EXPECT_EQ(view.quiver->rows()[0], 2);
    EXPECT_EQ(view.sphere->poses().data().shape()[0], 2);
    const tavex::NdArray poses = view.sphere->poses().data();
    // The spheres sit at the starts: (320, 240, 0) at the origin, (0, 0, 0) at (-240, -320, 0).
    expect_near3(world_of(*view.sphere, {poses.at_flat(12), poses.at_flat(13), poses.at_flat(14)}),
                 {0, 0, 0});
    expect_near3(world_of(*view.sphere, {poses.at_flat(28), poses.at_flat(29), poses.at_flat(30)}),
                 {-240, -320, 0});

    const Frame f = draw(view);
    expect_pixel(f.at({50, 0, 0}), bgr_of(tavex::autumn_data(), 0));  // length 100: row 0
    expect_pixel(f.at({-50, 0, 0}), cv::Vec3b(179, 179, 179));
    const cv::Vec3b ball = f.at({0, 0, 0});  // the dark sphere, drawn on top
    EXPECT_LT(ball[0] + ball[1] + ball[2], 3 * 60) << ball;

    EXPECT_THROW(view.setData(start, end.rowRange(0, 1)), tavex::ValueError);
}

TEST_F(Viewers, SurfaceQuiverArrowsRunOnFromTheCurrentPositions) {
    rova::QSurfaceQuiverWidget view;
    view.resize(400, 300);
    view.show();
    view.set_grid(false, false, 0, 0);
    // The marker moved 100 rows to the image centre; its arrow runs on from world (0, 0) to (100,
    // 0).
    const cv::Mat start = (cv::Mat_<double>(1, 3) << 320, 140, 0);
    const cv::Mat end = (cv::Mat_<double>(1, 3) << 320, 240, 0);
    const cv::Mat floor(480, 640, CV_32F, cv::Scalar(-8));
    view.setData(floor, start, end, Value::dict({{"colormap", "viridis"}, {"unknown", 1}}));
    const tavex::NdArray poses = view.sphere->poses().data();
    expect_near3(world_of(*view.sphere, {poses.at_flat(12), poses.at_flat(13), poses.at_flat(14)}),
                 {0, 0, 0});
    const Frame f = draw(view);
    expect_pixel(f.at({50, 0, 0}), bgr_of(tavex::autumn_data(), 0));
    const cv::Vec3b floor_colour = bgr_of(tavex::viridis_data(), 0);
    expect_pixel(f.at({-50, 0, -8}), floor_colour);  // behind the marker: the surface only

    // x_size 400 centres a 400 x 300 image: (200, 150, 0) at the origin.
    rova::QSurfaceQuiverWidget small(nullptr, 400);
    expect_near3(world_of(*small.quiver, {200, 150, 0}), {0, 0, 0});
    EXPECT_NEAR(small.surface->_x_size, 400, 1e-9);

    EXPECT_THROW(view.setData(floor, start, end, Value::dict({{"colormap", 1}})), tavex::TypeError);
}

TEST_F(Viewers, GelSlimDepthMarkersAndTheCallersArrays) {
    rova::QGelSlimWidget view;
    auto& gel = *view.model->gelslim_gel;
    cv::Mat depth(480, 640, CV_32F, cv::Scalar(2));
    depth.at<float>(0, 0) = 5;
    const cv::Mat start = (cv::Mat_<double>(2, 3) << 320, 240, 4, 10, 20, 0);
    cv::Mat end = (cv::Mat_<double>(2, 3) << 320, 240, 6, 12, 20, 0);
    const cv::Mat start_before = start.clone(), end_before = end.clone();

    view.setData(depth, start, end, Value::dict({{"ignored", 1}}));
    EXPECT_EQ(gel.shape(), (std::array<int64_t, 2>{362, 482}));  // reduced, then a rim added
    const tavex::NdArray v = gel.vertexes().data();
    auto z = [&](int r, int c) { return v.at_flat(std::size_t(r * 482 + c) * 3 + 2); };
    EXPECT_EQ(z(0, 0), 0.0);  // the rim is flat whatever the map's edge
    EXPECT_EQ(z(361, 100), 0.0);
    EXPECT_NEAR(z(1, 1), -5 * gel.scale_ratio(), 1e-5);  // pushed in
    EXPECT_NEAR(z(100, 100), -2 * gel.scale_ratio(), 1e-5);
    EXPECT_EQ(cv::norm(start, start_before, cv::NORM_INF), 0.0);  // not negated in place
    EXPECT_EQ(cv::norm(end, end_before, cv::NORM_INF), 0.0);

    // Markers at the end points, scaled by 1.35 / 640 (the width before reducing), depth negated;
    // pixel (w/2, 3w/8) lands on the origin.
    const double s = 1.35 / 640;
    EXPECT_TRUE(view.pointcloud->visible());
    const tavex::NdArray poses = view.pointcloud->poses().data();
    const rova::Vec3d marker{poses.at_flat(12), poses.at_flat(13), poses.at_flat(14)};
    expect_near3(marker, {320 * s, 240 * s, -6 * s}, 1e-6);
    expect_near3(world_of(*view.pointcloud, {320 * s, 240 * s, 0}), {0, 0, 0}, 1e-6);
    EXPECT_EQ(view.arrow->rows()[0], 2);

    // 400 rows keep their size; without points the markers hide and the points are untouched.
    view.setData(cv::Mat(400, 500, CV_16U, cv::Scalar(1)), std::nullopt, end);
    EXPECT_EQ(gel.shape(), (std::array<int64_t, 2>{402, 502}));
    EXPECT_FALSE(view.pointcloud->visible());
    EXPECT_FALSE(view.arrow->visible());
    EXPECT_EQ(cv::norm(end, end_before, cv::NORM_INF), 0.0);
    view.setData(cv::Mat(401, 500, CV_32F, cv::Scalar(1)), start, end);
    EXPECT_EQ(gel.shape(), (std::array<int64_t, 2>{362, 482}));
    EXPECT_TRUE(view.arrow->visible());

    // An image changes nothing.
    view.setData(cv::Mat(10, 10, CV_32FC3), std::nullopt, std::nullopt);
    EXPECT_EQ(gel.shape(), (std::array<int64_t, 2>{362, 482}));
    EXPECT_TRUE(view.pointcloud->visible());

    // Drawn: the model stands in the middle of the view, over the grey background.
    view.resize(320, 240);
    view.show();
    const Frame f = draw(view);
    const cv::Vec3b mid = f.img.at<cv::Vec3b>(120, 160);
    EXPECT_NE(mid, cv::Vec3b(179, 179, 179));
}

TEST_F(Viewers, TheVisualisersTabsAreTheViewers) {
    rova::qttools::VisualizeWidget widget(nullptr);
    auto* surface = dynamic_cast<rova::QSurfaceWidget*>(widget.surface_view);
    ASSERT_NE(surface, nullptr);
    EXPECT_NE(dynamic_cast<rova::QPointCloudWidget*>(widget.pc_view), nullptr);
    EXPECT_NE(dynamic_cast<rova::QQuiverWidget*>(widget.quiver_view), nullptr);
    EXPECT_NE(dynamic_cast<rova::QSurfaceQuiverWidget*>(widget.surface_quiver_view), nullptr);
    auto* gelslim = dynamic_cast<rova::QGelSlimWidget*>(widget.tab_widget->widget(5));
    ASSERT_NE(gelslim, nullptr);

    // The colour-map panel's values (scale 130, bias 0.2) reach the surface.
    widget.color_map_panel->set_value("colormap", "jet");
    widget.set_data(cv::Mat(6, 8, CV_32F, cv::Scalar(13)), std::nullopt, std::nullopt,
                    rova::qttools::VisualizeType::Surface);
    EXPECT_EQ(surface->surface->shape(), (std::array<int64_t, 2>{6, 8}));
    const int row = int((13.0 / 130 + 0.2) * 127);  // 0.3 -> row 38
    EXPECT_NEAR(surface->surface->colors().data().at_flat(0), tavex::jet_data().at<float>(row, 0),
                1e-3);
    // The grid panel moves the current view's grids.
    widget.grid_move_panel->set_value("grid1_z", 10);
    expect_near3(world_of(*surface->grid1, {0, 0, 0}), {0, 0, 10});

    const cv::Mat pts = (cv::Mat_<float>(1, 3) << 10, 10, 0);
    widget.set_data(cv::Mat(6, 8, CV_32F), pts, pts, rova::qttools::VisualizeType::gelslim);
    EXPECT_EQ(gelslim->model->gelslim_gel->shape(), (std::array<int64_t, 2>{8, 10}));
    EXPECT_THROW(widget.set_data(std::nullopt, pts, pts), tavex::ValueError);
}

}  // namespace
