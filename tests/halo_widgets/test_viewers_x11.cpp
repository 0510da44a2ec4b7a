// The demo viewer and the halo widget on Xvfb: the model chosen by the sensor's type and placed as
// the viewer expects, the scene per machine, the timer with its callback (and an error in it), and
// the viewer fed by a replayed synthetic press, its 3-D view probed and its 2-D panel compared
// with the sensor's outputs.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QTimer>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>

#include "../support/halo_replay.h"
#include "../support/test_support.h"
#include "demoViewerFeed.h"
#include "halo/GLHaloItem.h"
#include "halo/GLKeelSensorItem.h"
#include "halo/GLThimbleTipItem.h"
#include "halo/widgets/widgets.h"
#include "rova/items/GLArrowPlotItem.h"
#include "rova/items/GLAxisItem.h"
#include "rova/items/GLGridItem.h"
#include "rova/items/GLTextItem.h"
#include "rova/items/camera.h"
#include "rova/utils/qtApp.h"
#include "rova/utils/toolbox.h"
#include "tavexInterface/sensorAccess.h"
#include "utils/errors.h"

namespace {

using tavex::ExampleView;
using tavex::OutputType;
using tavex::SensorType;

// A sensor that has nothing but a type.
class TypeOnly : public tavex::SensorAccess {
public:
    explicit TypeOnly(std::optional<SensorType> type) : type_(type) {}
    tavex::ConfigManager* _config_manager() override { return nullptr; }
    tavex::Camera* _real_camera() override { return nullptr; }
    tavex::InferBase* _infer_engine() override { return nullptr; }
    tavex::FlowTracker* _flow_tracker() override { return nullptr; }
    tavex::fem::FemModel* _fem() override { return nullptr; }
    cv::Size infer_size() const override { return {}; }
    cv::Size rectify_size() const override { return {}; }
    cv::Size grid_coord_size() const override { return {}; }
    bool has_marker() const override { return false; }
    std::optional<SensorType> sensor_type() const override { return type_; }
    bool config_ready() const override { return true; }
    std::vector<tavex::SensorValue> selectSensorInfo(const std::vector<OutputType>&) override {
        return {};
    }
    void resetReferenceImage() override {}

private:
    std::optional<SensorType> type_;
};

std::shared_ptr<TypeOnly> of_type(const std::string& name) {
    return std::make_shared<TypeOnly>(SensorType::from_name(name));
}

class SensorViewers : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr)
            GTEST_SKIP() << "needs an X server: scripts/run-tests.sh runs the x11 tests on Xvfb";
        rova::ensure_application();  // only when a test runs, never while listing
    }
};

std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// A point of the item's frame in its parent's.
rova::Vec3d placed(const rova::GLGraphicsItem& item, rova::Vec3d p) { return item.transform() * p; }

void expect_near(const rova::Vec3d& got, const rova::Vec3d& want) {
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], want[k], 1e-6) << k;
}

TEST_F(SensorViewers, TheSensorTypeChoosesAndPlacesTheModel) {
    // Halo: no 1-D texture, turned 22 degrees about y, then lifted by 1.3.
    ExampleView halo(of_type("Halo"), "x86_64");
    auto item = std::dynamic_pointer_cast<tavex::HaloSensorItem>(halo.halo_sensor->item());
    ASSERT_TRUE(item);
    EXPECT_FALSE(item->_has1DTexture);
    const double a = 22 * std::numbers::pi / 180;
    const rova::Vec3d x = placed(*item, {1, 0, 0});
    EXPECT_NEAR(x[0], std::cos(a), 1e-6);
    EXPECT_NEAR(x[2], 1.3 - std::sin(a), 1e-6);

    // HaloB: the item's defaults and its own placement.
    ExampleView halob(of_type("HaloB"), "x86_64");
    auto itemb = std::dynamic_pointer_cast<tavex::HaloSensorItem>(halob.halo_sensor->item());
    ASSERT_TRUE(itemb);
    EXPECT_TRUE(itemb->_has1DTexture);
    EXPECT_EQ(placed(*itemb, {1, 2, 3}), (rova::Vec3d{1, 2, 3}));

    // Pellix: the keel model turned 90 degrees about x, then about z, then moved by (1, 0, 2).
    ExampleView keel(of_type("Pellix"), "x86_64");
    auto keel_item = std::dynamic_pointer_cast<tavex::GLKeelSensorItem>(keel.halo_sensor->item());
    ASSERT_TRUE(keel_item);
    expect_near(placed(*keel_item, {1, 0, 0}), {1, 1, 2});
    expect_near(placed(*keel_item, {0, 1, 0}), {1, 0, 3});

    // Thimble: scaled by 1.5 in its own frame, turned 90 degrees about z, then y, lifted by 1.6.
    ExampleView tip(of_type("Thimble"), "x86_64");
    auto tip_item = std::dynamic_pointer_cast<tavex::GLThimbleTipItem>(tip.halo_sensor->item());
    ASSERT_TRUE(tip_item);
    expect_near(placed(*tip_item, {1, 0, 0}), {0, 1.5, 1.6});
    expect_near(placed(*tip_item, {0, 0, 1}), {1.5, 0, 1.6});
    // The thimble item maps no 2-D markers: the call fails and draws nothing.
    EXPECT_THROW(tip.setMarkerUnorder(tavex::NdArray(tavex::DType::F32, {4, 2})),
                 tavex::AttributeError);

    // Types of another folder: only the thimble test goes by name.
    tavex::testing::TempDir dir;
    for (const char* name : {"Gizmo", "MyThimble2", "Halo"}) std::ofstream(dir / name) << "";
    tavex::SensorTypeRegistry other(dir.path());
    struct Case {
        std::optional<SensorType> type;
        std::string message;
    };
    for (const Case& c : {Case{other.at("Gizmo"), "No sensor type SensorType.Gizmo!"},
                          Case{other.at("Halo"), "No sensor type SensorType.Halo!"},
                          Case{std::nullopt, "No sensor type None!"}}) {
        EXPECT_EQ(error_of([&] { ExampleView v(std::make_shared<TypeOnly>(c.type)); }), c.message);
    }
    ExampleView named(std::make_shared<TypeOnly>(other.at("MyThimble2")));
    EXPECT_TRUE(std::dynamic_pointer_cast<tavex::GLThimbleTipItem>(named.halo_sensor->item()));
}

// The view's items (drawing order goes by depth value, so compared as a set) and lights.
bool holds(const rova::RenderGroup& group, const std::shared_ptr<rova::GLGraphicsItem>& item) {
    const auto& items = group.items();
    return std::find(items.begin(), items.end(), item) != items.end();
}

TEST_F(SensorViewers, TheSceneHoldsTitleGridAndAxisExceptOnArm) {
    ExampleView pc(of_type("Halo"), "x86_64");
    EXPECT_EQ(pc.item_group.items().size(), 4u);
    for (const std::shared_ptr<rova::GLGraphicsItem>& item :
         {std::shared_ptr<rova::GLGraphicsItem>(pc.text),
          std::shared_ptr<rova::GLGraphicsItem>(pc.griditem),
          std::shared_ptr<rova::GLGraphicsItem>(pc.axis), pc.halo_sensor->item()}) {
        EXPECT_TRUE(holds(pc.item_group, item));
    }
    EXPECT_FALSE(pc.axis->visible());
    // The one light reaches the view through the sensor item only: the grid is unlit.
    EXPECT_TRUE(pc.griditem->lights.empty());
    EXPECT_TRUE(holds(pc.light_group, pc.light));

    ExampleView arm(of_type("Halo"), "aarch64");
    ASSERT_EQ(arm.item_group.items().size(), 1u);
    EXPECT_EQ(arm.item_group.items()[0], arm.halo_sensor->item());
    EXPECT_TRUE(holds(arm.light_group, arm.light));
}

TEST_F(SensorViewers, TicksRunTheLatestCallbackAndAnErrorSkipsOnlyItsTick) {
    QApplication* app = rova::ensure_application();
    ExampleView view(of_type("HaloB"));
    EXPECT_EQ(view.app, app);  // the running application is reused
    view.onTimeout();          // no callback yet: nothing happens

    int first = 0, second = 0;
    bool shown = false;
    view.setCallback([&] { ++first; });
    view.setCallback([&] {
        if (++second == 3) throw tavex::RuntimeError("boom");
        if (second == 8) {
            shown = view.isVisible();
            app->quit();
        }
    });
    tavex::testing::CoutCapture err(std::cerr);
    // A guard, should the ticks stop: it only ends a loop that would otherwise hang, long after
    // the first ticks of a busy machine under a sanitizer.
    QTimer::singleShot(4 * tavex::testing::kPatienceMs, &view, [app] { app->quit(); });
    view.run();  // returns when the loop ends
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 8);  // the ticks went on after the error
    EXPECT_NE(err.text().find("RuntimeError: boom"), std::string::npos);
    EXPECT_TRUE(shown);
}

// Pixels that differ between two frames of the same size, as a mask.
cv::Mat changed(const tavex::NdArray& a, const tavex::NdArray& b) {
    cv::Mat diff;
    cv::absdiff(a.to_mat(), b.to_mat(), diff);
    cv::Mat grey;
    cv::cvtColor(diff, grey, cv::COLOR_BGR2GRAY);
    return grey > 8;
}

TEST_F(SensorViewers, AReplayedPressShowsTheGelTheForceArrowsAndTheSensorsImages) {
    QApplication* app = rova::ensure_application();
    tavex::testing::TempDir dir;
    auto sensor = tavex::testing::open_halo_replay(dir.path() / "press.h5");
    ExampleView view(sensor);
    auto& panel = view.create2d({OutputType::Depth, OutputType::Rectify});
    // The panel's window holds the two image views left to right, then the 3-D view.
    QWidget* window = rova::toolbox::ToolBox::get_window("tb");
    EXPECT_EQ(view.window(), window);

    std::vector<tavex::SensorValue> last;
    int ticks = 0;
    view.setCallback([&] {
        last = tavex::demo::feed_viewer(*sensor, view);
        if (++ticks == 25) app->quit();  // the deepest press of the replay
    });
    // A guard for a loop that would hang: 25 ticks of the whole sensor take a while on a busy
    // machine (half a minute or more under the sanitizers), so it waits four minutes.
    QTimer::singleShot(4 * tavex::testing::kPatienceMs, &view, [app] { app->quit(); });
    view.run();
    ASSERT_EQ(ticks, 25);
    // The window is 1100 wide; it is as tall as the pictures need.
    EXPECT_EQ(window->width(), 1100);
    EXPECT_GT(window->height(), 300);
    const QPoint depth_pos = panel.winlist.at(OutputType::Depth)->mapTo(window, QPoint(0, 0));
    const QPoint rect_pos = panel.winlist.at(OutputType::Rectify)->mapTo(window, QPoint(0, 0));
    EXPECT_LT(depth_pos.x(), rect_pos.x());
    EXPECT_LT(rect_pos.x(), view.mapTo(window, QPoint(0, 0)).x());

    // 2-D panel: the rectified image as it is; the depth map through jet, in BGR, x 255,
    // worked out here pixel by pixel.
    const cv::Mat rectify = tavex::value_mat(last[0]);
    const cv::Mat depth = tavex::value_mat(last[1]);
    const tavex::Value shown_rect = panel.winlist.at(OutputType::Rectify)->value();
    EXPECT_TRUE(shown_rect.as_array().equals(tavex::NdArray::from_mat(rectify)));
    const cv::Mat shown_depth = panel.winlist.at(OutputType::Depth)->value().as_array().to_mat();
    ASSERT_EQ(shown_depth.size(), depth.size());
    int mismatches = 0;
    for (int y = 0; y < depth.rows; y += 7) {
        for (int x = 0; x < depth.cols; x += 7) {
            const cv::Vec3f rgb = tavex::cm::jet(depth.at<float>(y, x));
            const cv::Vec3b px = shown_depth.at<cv::Vec3b>(y, x);
            for (int k = 0; k < 3; ++k) {
                if (px[k] != static_cast<uint8_t>(rgb[2 - k] * 255)) ++mismatches;
            }
        }
    }
    EXPECT_EQ(mismatches, 0);

    // 3-D view: hiding the gel, then the arrows, changes the picture where they lie.
    auto item = std::dynamic_pointer_cast<tavex::HaloSensorItem>(view.halo_sensor->item());
    ASSERT_TRUE(item);
    const tavex::NdArray full = view.readImage();
    const int w = static_cast<int>(full.shape()[1]), h = static_cast<int>(full.shape()[0]);
    // The background (237, 237, 237) in a top corner.
    EXPECT_EQ(full.to_mat().at<cv::Vec3b>(2, 2), cv::Vec3b(237, 237, 237));

    auto pixel_of = [&](const rova::Vec3d& p) {
        const rova::Vec3d ndc = view.camera().get_proj_view_matrix() * placed(*item, p);
        return cv::Point2d((ndc[0] + 1) / 2 * w, (1 - ndc[1]) / 2 * h);
    };
    const tavex::NdArray force = tavex::demo::as_array(last[3]);
    const tavex::NdArray mesh = tavex::demo::as_array(last[5]);
    auto node = [&](int n) {  // a node's rest position, in scene units
        return rova::Vec3d{mesh.at_flat(3 * n) / 10, mesh.at_flat(3 * n + 1) / 10,
                           mesh.at_flat(3 * n + 2) / 10};
    };
    item->sensor_gel->setVisible(false);
    const cv::Mat gel = changed(full, view.readImage());
    item->sensor_gel->setVisible(true);
    ASSERT_GT(cv::countNonZero(gel), 500);
    // The middle node of the force grid lies on the gel.
    const cv::Point2d gel_mid = pixel_of(node(17 * 20 + 10));
    const cv::Rect gel_box = cv::boundingRect(gel);
    EXPECT_TRUE(gel_box.contains(cv::Point(gel_mid))) << gel_box << " " << gel_mid;

    // Where the force is: the inner node of the largest force.
    int best = 0;
    double best_len = 0;
    for (int r = 1; r < 34; ++r) {
        for (int c = 1; c < 19; ++c) {
            const int n = r * 20 + c;
            const double len = std::hypot(force.at_flat(3 * n), force.at_flat(3 * n + 1),
                                          force.at_flat(3 * n + 2));
            if (len > best_len) best_len = len, best = n;
        }
    }
    ASSERT_GT(4 * best_len, 0.05);  // the press gives arrows to draw
    item->arrow_plot->setVisible(false, true);
    const cv::Mat arrows = changed(full, view.readImage());
    item->arrow_plot->setVisible(true, true);
    ASSERT_GT(cv::countNonZero(arrows), 20);
    const cv::Point2d foot = pixel_of(node(best));
    const cv::Rect near(cv::Point(foot) - cv::Point(12, 12), cv::Size(25, 25));
    EXPECT_GT(cv::countNonZero(arrows(near & cv::Rect(0, 0, w, h))), 0) << foot;
}

TEST_F(SensorViewers, TheHaloWidgetKeepsItsOwnBackgroundAndHoldsItsItems) {
    tavex::GLHaloWidget widget(nullptr, {.bg_color = {1, 1, 1, 1}});
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(widget.bg_color[k], 237 / 255.0, 1e-3);
    EXPECT_EQ(widget.item_group.items().size(), 4u);
    for (const std::shared_ptr<rova::GLGraphicsItem>& item :
         {std::shared_ptr<rova::GLGraphicsItem>(widget.text),
          std::shared_ptr<rova::GLGraphicsItem>(widget.grid),
          std::shared_ptr<rova::GLGraphicsItem>(widget.axis),
          std::shared_ptr<rova::GLGraphicsItem>(widget.sensor)}) {
        EXPECT_TRUE(holds(widget.item_group, item));
    }
    EXPECT_TRUE(widget.grid->lights.empty());
    EXPECT_TRUE(holds(widget.light_group, widget.light));

    widget.resize(400, 300);
    widget.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&widget, tavex::testing::kPatienceMs));
    const cv::Mat frame = widget.readImage().to_mat();
    EXPECT_EQ(frame.at<cv::Vec3b>(2, 2), cv::Vec3b(237, 237, 237));
}

TEST_F(SensorViewers, TheThimbleWidgetKeepsTheGivenBackgroundAndSharesItsLight) {
    tavex::GLThimbleTipWidget white(nullptr, {.bg_color = {1, 1, 1, 1}});
    for (int k = 0; k < 4; ++k) EXPECT_EQ(white.bg_color[k], 1.0f);
    tavex::GLThimbleTipWidget plain;
    EXPECT_NEAR(plain.bg_color[0], 0.7, 1e-3);

    EXPECT_EQ(plain.item_group.items().size(), 4u);
    ASSERT_EQ(plain.grid->lights.size(), 1u);
    EXPECT_EQ(plain.grid->lights[0], plain.light);  // the grid and the gel share the light
    EXPECT_TRUE(holds(plain.light_group, plain.light));
    // The grid lies 0.5 lower along y.
    expect_near(placed(*plain.grid, {0, 0, 0}), {0, -0.5, 0});

    white.resize(300, 300);
    white.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&white, tavex::testing::kPatienceMs));
    EXPECT_EQ(white.readImage().to_mat().at<cv::Vec3b>(2, 2), cv::Vec3b(255, 255, 255));
}

}  // namespace
