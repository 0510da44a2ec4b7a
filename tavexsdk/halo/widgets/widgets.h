// Ready-made 3-D views of the kit's sensors.
//
// ExampleView, the demo viewer: a live sensor shown as its 3-D model (halo, keel or thimble,
// chosen by the sensor's type), fed every 10 ms by a callback of the application, with an
// optional panel of 2-D outputs beside it.
//
//   auto view = std::make_unique<tavex::ExampleView>(sensor);
//   auto& panel = view->create2d({OutputType::Depth});         // optional, before run()
//   view->setCallback([&] {
//       auto v = sensor->selectSensorInfo({OutputType::Depth, OutputType::Marker3D});
//       view->setDepth(value_mat(v[0]));
//       view->setMarker(NdArray::from_mat(value_mat(v[1])));
//       panel.setData(OutputType::Depth, value_mat(v[0]));
//   });
//   view->run();                                                // blocks in the event loop
//
// GLHaloWidget and GLThimbleTipWidget: a fixed scene around the halo or thimble model, for any Qt
// layout; the application drives the model through the widget's `sensor` item.
//
// Notes for users:
// - The views take the running QApplication, or make one when there is none (a second one would
//   crash Qt). The demo viewer's blocking show is `run()`: QWidget::show is not virtual, so a
//   blocking `show` would not block when called through a QWidget pointer. `show()` is Qt's own.
// - A timer tick or callback that throws prints "Type: message" to stderr; that tick asks for no
//   repaint and the viewer goes on with the next one. A tick without a callback does nothing.
// - create2d moves the viewer into the panel's tool window. Destroying the viewer takes it out
//   of that window; destroy it before the application object.
#pragma once

#include <epoxy/gl.h>  // before any Qt GL header

#include <QPointer>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "halo/widgets/dataSetters.h"
#include "rova/views/GLViewWidget.h"
#include "tavexInterface/sensorEnum.h"

class QApplication;

namespace rova {
class GLAxisItem;
class GLGridItem;
class GLTextItem;
class PointLight;
namespace toolbox {
class ImageViewItem;
}
}  // namespace rova

namespace tavex {

class GLThimbleTipItem;
class HaloSensorItem;
class SensorAccess;

// The running machine's processor architecture as the platform names it ("x86_64", "aarch64").
const std::string& MACHINE();

// The options a ready-made view hands on to its GLViewWidget.
struct ViewWidgetOptions {
    std::array<double, 4> bg_color{0.7, 0.7, 0.7, 1.0};
};

class ExampleView : public rova::GLViewWidget {
public:
    // The 2-D output panel: one image view per requested output type, left to right, then the
    // 3-D view, in the tool window "tb" (1100 x 600).
    class View2d {
    public:
        // Every type must be an OutputType member (AssertionError "All arguments must be of type
        // {Sensor.OutputType}" otherwise); `parent` is the 3-D view to place (ValueError when
        // null). A type given twice gets two views; the second one receives the data.
        View2d(const std::vector<OutputType>& types, QWidget* parent);

        // Depth maps are shown through the jet colour map (values clipped to 0..1); any other
        // type as the BGR (h x w x 3) or grey (h x w) image it is. KeyError for a type that was
        // not requested; RuntimeError when its view was destroyed.
        void setData(OutputType name, const cv::Mat& img);

        std::map<OutputType, QPointer<rova::toolbox::ImageViewItem>> winlist;
    };

    // Builds the scene around the model of the sensor's type and starts the 10 ms timer (it
    // ticks once an event loop runs). The types Halo, Pellix (keel model) and HaloB are
    // recognised by name, any type whose name contains "Thimble" gets the thimble model; another
    // type is a RuntimeError "No sensor type SensorType.<name>!" (or "... None!" without a
    // type). Only the sensor's type is read, now. `machine`: where "aarch64", the title, the floor
    // grid and the axis are left out of the scene.
    explicit ExampleView(std::shared_ptr<SensorAccess> sensor,
                         const std::string& machine = MACHINE());
    ~ExampleView() override;

    // Replaces the function every tick runs before it asks for a repaint.
    void setCallback(std::function<void()> function);
    // One tick: the callback (nothing without one), then a repaint request. An error of the
    // callback leaves at once, with no repaint.
    void onTimeout();
    // Shows the view (in the panel's window when create2d made one) and runs the application's
    // event loop; returns when the loop ends.
    void run();
    // The output panel of `types`, kept in _view2d (a later call makes a new one).
    View2d& create2d(const std::vector<OutputType>& types = {});

    // Data setters (see dataSetters.h for the units and conversions).
    void setDepth(const cv::Mat& depth);
    void setMarker(const NdArray& marker3d);
    void setMarkerFlow(const NdArray& marker_init, const NdArray& marker3d);
    void setMarkerUnorder(const NdArray& marker_unordered);
    void setForceFlow(const NdArray& force, const NdArray& res_force, const NdArray& mesh_init);

    QApplication* app = nullptr;
    std::shared_ptr<SensorAccess> sensor;
    std::shared_ptr<rova::GLAxisItem> axis;
    std::shared_ptr<rova::GLTextItem> text;
    std::shared_ptr<rova::PointLight> light;
    std::shared_ptr<rova::GLGridItem> griditem;
    std::unique_ptr<SensorItemPort> halo_sensor;
    std::function<void()> _callback_func;
    std::unique_ptr<View2d> _view2d;

private:
    void initUI(const std::string& machine);
};

// The halo model on a floor grid with the kit's title, a corner axis and one directional light.
// The background is always (237, 237, 237), whatever bg_color says.
class GLHaloWidget : public rova::GLViewWidget {
public:
    explicit GLHaloWidget(QWidget* parent = nullptr, const ViewWidgetOptions& options = {});

    std::shared_ptr<rova::GLAxisItem> axis;
    std::shared_ptr<rova::PointLight> light;
    std::shared_ptr<rova::GLGridItem> grid;
    std::shared_ptr<rova::GLTextItem> text;
    std::shared_ptr<HaloSensorItem> sensor;
};

// The thimble model on a lit floor grid, with an axis at the origin and a corner axis. The
// background is bg_color.
class GLThimbleTipWidget : public rova::GLViewWidget {
public:
    explicit GLThimbleTipWidget(QWidget* parent = nullptr, const ViewWidgetOptions& options = {});

    std::shared_ptr<rova::GLAxisItem> axis;
    std::shared_ptr<rova::GLAxisItem> ax_fixed;
    std::shared_ptr<rova::PointLight> light;
    std::shared_ptr<rova::GLGridItem> grid;
    std::shared_ptr<GLThimbleTipItem> sensor;
};

// Makes the sensor item of the demo viewer for a type (see ExampleView), lit by `light`, with
// its placement in the scene.
std::unique_ptr<SensorItemPort> make_sensor_item(const std::optional<SensorType>& type,
                                                 const std::shared_ptr<rova::PointLight>& light);

}  // namespace tavex
