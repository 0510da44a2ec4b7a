/*
 * Builds the 3-D scenes for the sensor kit. ExampleView is the demo viewer: it creates a sensor
 * item chosen by make_sensor_item and wraps it in an ItemPort, its set* methods pass data through
 * the demo setters to that port, and a timer runs the caller's callback and then redraws. View2d
 * is the viewer's panel of 2-D image views, one for each requested output type. GLHaloWidget and
 * GLThimbleTipWidget are fixed scenes with their own camera, light, grid and sensor item.
 */
#include "halo/widgets/widgets.h"

#include <QApplication>

#include <opencv2/imgproc.hpp>

#include "halo/GLHaloItem.h"
#include "halo/GLKeelSensorItem.h"
#include "halo/GLThimbleTipItem.h"
#include "rova/items/GLArrowPlotItem.h"
#include "rova/items/GLAxisItem.h"
#include "rova/items/GLGridItem.h"
#include "rova/items/GLTextItem.h"
#include "rova/items/camera.h"
#include "rova/items/light.h"
#include "rova/utils/qtApp.h"
#include "rova/utils/toolbox.h"
#include "tavexInterface/sensorAccess.h"
#include "utils/errors.h"
#include "utils/media/colormap.h"

namespace tavex {

const std::string& MACHINE() {
    // A function-local static, so the machine name is looked up once, on the first call.
    static const std::string machine = rova::machine_name();
    return machine;
}

namespace {

using rova::toolbox::ImageViewItem;

NdArray rgba(std::vector<double> values) {
    const auto n = static_cast<int64_t>(values.size());
    // A one-dimensional float64 array with one element per value, which can be three or four
    // colour components.
    return NdArray::from_vector<double>({n}, values);
}

// The kit's title lying in the scene, shared by the demo viewer and the halo widget.
std::shared_ptr<rova::GLTextItem> title_text() {
    auto text = rova::GLTextItem::create({.text = "Sorvik TAVEX",
                                          .pos = {0, 0, 0},
                                          .color = rgba({0.4, 0.4, 0.4, 1}),
                                          .fontsize = 300,
                                          .mode = "world",
                                          .glOptions = std::string("translucent")});
    // The transforms are applied in the order written: scale, then translate, then rotate.
    text->scale(0.12, 0.12, 0.12).translate(2.2, -5.06, 0.05).rotate(90, 0, 0, 1, true);
    return text;
}

std::shared_ptr<rova::GLGridItem> floor_grid(double line_width, std::vector<double> color,
                                             std::vector<double> line_color) {
    auto grid = rova::GLGridItem::create({.size = {20, 20},
                                          .spacing = {2, 2},
                                          .color = rgba(std::move(color)),
                                          .lineColor = rgba(std::move(line_color)),
                                          .lineWidth = line_width});
    // Turned 90 degrees about the x axis.
    grid->rotate(90, 1, 0, 0);
    return grid;
}

// The viewer's face of a sensor item. The keel item has no force preparation and the thimble
// item no marker mapping: asking for them is an AttributeError, as asking the item would be.
template <class Item, SensorItemPort::Kind K>
class ItemPort : public SensorItemPort {
public:
    explicit ItemPort(std::shared_ptr<Item> item) : item_(std::move(item)) {}
    Kind kind() const override { return K; }
    std::shared_ptr<rova::GLGraphicsItem> item() const override { return item_; }
    void set_depth(const cv::Mat& depth) override { item_->set_depth(depth); }
    void set_3d_marker(const NdArray& marker) override { item_->set_3d_marker(marker); }
    void set_3d_arrow(const NdArray& start_pos, const NdArray& end_pos,
                      const std::optional<NdArray>& color) override {
        item_->set_3d_arrow(start_pos, end_pos, color);
    }
    void set_force(const cv::Vec3d& force, const cv::Vec3d& torque) override {
        item_->set_force(force, {torque[0], torque[1], torque[2]});
    }
    NdArray get_3d_marker(const NdArray& grid) const override {
        // if constexpr removes the branch that calls the item for this kind, so an item type
        // without get_3d_marker still compiles into a port.
        if constexpr (K == Kind::Thimble) {
            (void)grid;
            throw AttributeError("'GLThimbleTipItem' object has no attribute 'get_3d_marker'");
        } else {
            return item_->get_3d_marker(grid);
        }
    }
    NdArray process_force_for_show(const NdArray& force) const override {
        if constexpr (K == Kind::Keel) {
            (void)force;
            throw AttributeError(
                "'GLKeelSensorItem' object has no attribute 'process_force_for_show'");
        } else {
            const NdArray f = force.astype(DType::F32);
            // The matrix views f's float32 buffer without copying. f lives until the end of this
            // call, and const_cast is needed only because cv::Mat takes a non-const pointer.
            const cv::Mat rows(static_cast<int>(f.size() / 3), 3, CV_32F,
                               const_cast<void*>(f.data()));
            const cv::Mat shown = item_->process_force_for_show(rows);
            // Cloning gives the result its own memory apart from whatever the item returned. The
            // reshape fixes the shape at 35 x 20 x 3 = 2100 values.
            return NdArray::from_mat(shown.clone()).reshape({35, 20, 3});
        }
    }

private:
    std::shared_ptr<Item> item_;
};

using HaloPort = ItemPort<HaloSensorItem, SensorItemPort::Kind::Halo>;
using KeelPort = ItemPort<GLKeelSensorItem, SensorItemPort::Kind::Keel>;
using ThimblePort = ItemPort<GLThimbleTipItem, SensorItemPort::Kind::Thimble>;

}  // namespace

std::unique_ptr<SensorItemPort> make_sensor_item(const std::optional<SensorType>& type,
                                                 const std::shared_ptr<rova::PointLight>& light) {
    // Computed first so that the error below can name the type, or "None" when no type is given.
    const std::string type_text = type ? type->to_string() : "None";
    // Types are tried in order. "Pellix" gets the keel item, "HaloB" gets a halo item with default
    // options and no transform, and any type whose name contains the thimble type's name gets a
    // thimble item.
    if (type && *type == SensorType::from_name("Halo")) {
        auto item = HaloSensorItem::create({light}, {.has1DTexture = false});
        item->rotate(22, 0, 1, 0).translate(0, 0, 1.3);
        return std::make_unique<HaloPort>(std::move(item));
    }
    if (type && *type == SensorType::from_name("Pellix")) {
        auto item = GLKeelSensorItem::create({light});
        item->rotate(90, 1, 0, 0).rotate(90, 0, 0, 1).translate(1, 0, 2);
        return std::make_unique<KeelPort>(std::move(item));
    }
    if (type && *type == SensorType::from_name("HaloB")) {
        return std::make_unique<HaloPort>(HaloSensorItem::create({light}));
    }
    if (type && type->name().find(SensorType::from_name("Thimble").name()) != std::string::npos) {
        auto item = GLThimbleTipItem::create({light});
        item->scale(1.5, 1.5, 1.5).rotate(90, 0, 0, 1).rotate(90, 0, 1, 0).translate(0, 0, 1.6);
        return std::make_unique<ThimblePort>(std::move(item));
    }
    // Reached for any other type and for an absent type, which gives "No sensor type None!".
    throw RuntimeError("No sensor type " + type_text + "!");
}

// ---------------------------------------------------------------------------------------------
// Demo viewer

ExampleView::ExampleView(std::shared_ptr<SensorAccess> sensor_, const std::string& machine)
    // The application object must exist before the widget is made.
    : rova::GLViewWidget((rova::ensure_application(), std::array<double, 4>{0.7, 0.7, 0.7, 1.0}),
                         nullptr),
      app(rova::ensure_application()),
      sensor(std::move(sensor_)) {
    // The timer starts only after initUI, so its first callback finds the scene already built.
    initUI(machine);
    rova::toolbox::ToolBox::add_timer(
        "timer", 10, [this] { onTimeout(); }, this);
}

ExampleView::~ExampleView() = default;

void ExampleView::initUI(const std::string& machine) {
    setBackgroundColor(std::vector<double>{237, 237, 237});
    camera().set_vector6d({-0.17, -2.948, -10.364, -82.569, -63.994, -5.507});
    axis = rova::GLAxisItem::create({.size = rova::Vector3(3, 3, 3)});
    axis->setVisible(false);
    text = title_text();
    light = rova::PointLight::create({.pos = {5, 10, 10},
                                      .ambient = {0.8, 0.8, 0.8},
                                      .diffuse = {0.5, 0.5, 0.5},
                                      .specular = {0.2, 0.2, 0.2},
                                      .visible = false,
                                      .directional = true,
                                      .render_shadow = false});
    griditem = floor_grid(4, {0.89, 0.89, 0.9}, {0.97, 0.97, 0.97});
    // A viewer with no sensor passes nullopt, so make_sensor_item throws and no ExampleView is
    // made. After this line halo_sensor is therefore never null.
    halo_sensor = make_sensor_item(sensor ? sensor->sensor_type() : std::nullopt, light);
    // On "aarch64" the title, grid and axis are created but not added, so only the sensor item is
    // shown.
    if (machine != "aarch64") {
        addItem(text);
        addItem(griditem);
        addItem(axis);
    }
    // Added last, after the optional scenery.
    addItem(halo_sensor->item());
}

void ExampleView::setCallback(std::function<void()> function) {
    _callback_func = std::move(function);
}

void ExampleView::onTimeout() {
    // Without a callback there is no redraw either.
    if (!_callback_func) return;
    _callback_func();
    update();
}

void ExampleView::run() {
    QWidget::show();
    // exec blocks until the application quits.
    app->exec();
}

ExampleView::View2d& ExampleView::create2d(const std::vector<OutputType>& types) {
    // Replaces any earlier panel, which is destroyed.
    _view2d = std::make_unique<View2d>(types, this);
    return *_view2d;
}

// These setters share halo_sensor, so each one drives whichever item kind make_sensor_item chose.
void ExampleView::setDepth(const cv::Mat& depth) { demo::set_depth(*halo_sensor, depth); }

void ExampleView::setMarker(const NdArray& marker3d) { demo::set_marker(*halo_sensor, marker3d); }

void ExampleView::setMarkerFlow(const NdArray& marker_init, const NdArray& marker3d) {
    demo::set_marker_flow(*halo_sensor, marker_init, marker3d);
}

void ExampleView::setMarkerUnorder(const NdArray& marker_unordered) {
    demo::set_marker_unorder(*halo_sensor, marker_unordered);
}

void ExampleView::setForceFlow(const NdArray& force, const NdArray& res_force,
                               const NdArray& mesh_init) {
    demo::set_force_flow(*halo_sensor, force, res_force, mesh_init);
}

// ---------------------------------------------------------------------------------------------
// Output panel

ExampleView::View2d::View2d(const std::vector<OutputType>& types, QWidget* parent) {
    using rova::toolbox::ToolBox;
    for (const OutputType t : types) {
        // Each type must have a name. A value outside the enum fails this assertion.
        TAVEX_ASSERT(!enum_name(t).empty(), "All arguments must be of type {Sensor.OutputType}");
    }
    if (parent == nullptr) throw ValueError("View2d needs the 3-D view to place as `parent`");
    auto window = ToolBox::window({.label = "tb", .size = std::pair{1100, 600}});
    auto row = ToolBox::group("view", {.horizontal = true, .show = false});
    for (const OutputType t : types) {
        // One image view per type. A type listed twice keeps only the last view made for it.
        winlist[t] = ToolBox::add_image_view(std::string(enum_name(t)), {},
                                             {.img_size = {300, 500}, .img_format = "bgr"});
    }
    // Places the 3-D view next to the image views.
    ToolBox::add_widget("3d_view", parent);
}

void ExampleView::View2d::setData(OutputType name, const cv::Mat& img) {
    const auto it = winlist.find(name);
    if (it == winlist.end()) throw KeyError(to_string(name));
    // The stored view handle becomes null once its widget has been destroyed, and setting data on
    // it is refused.
    if (it->second.isNull())
        throw RuntimeError("the image view of " + to_string(name) + " is gone");
    if (name != OutputType::Depth) {
        it->second->setData(img);
        return;
    }
    cv::Mat bgr;
    // Depth is coloured with the jet map, swapped from RGB to BGR, and multiplied by 255. Every
    // other type is passed on unchanged.
    cv::cvtColor(cm::jet(img), bgr, cv::COLOR_RGB2BGR);
    it->second->setData(cv::Mat(bgr * 255));
}

// ---------------------------------------------------------------------------------------------
// Halo widget

GLHaloWidget::GLHaloWidget(QWidget* parent, const ViewWidgetOptions& options)
    : rova::GLViewWidget(options.bg_color, parent) {
    // The camera, axis, light, grid, title and halo item are fixed here. The four items are added
    // in the order written.
    setBackgroundColor(std::vector<double>{237, 237, 237});
    camera().set_vector6d({0.3, -1.4, -11, 30, -67, -121});
    axis = rova::GLAxisItem::create(
        {.size = rova::Vector3(0.5, 0.5, 0.5), .tip_size = 0.4, .fix_to_corner = true});
    light = rova::PointLight::create({.pos = {5, 10, 10},
                                      .ambient = {0.6, 0.6, 0.6},
                                      .diffuse = {0.6, 0.6, 0.6},
                                      .visible = false,
                                      .directional = true,
                                      .render_shadow = false});
    light->setShadow({-3, 3, -3, 3, -3, 3, 0.05});
    grid = floor_grid(3, {0.9, 0.9, 0.9}, {1, 1, 1});
    text = title_text();
    sensor = HaloSensorItem::create({light});
    addItem(text);
    addItem(grid);
    addItem(axis);
    addItem(sensor);
}

}  // namespace tavex

namespace tavex {

// ---------------------------------------------------------------------------------------------
// Thimble widget

GLThimbleTipWidget::GLThimbleTipWidget(QWidget* parent, const ViewWidgetOptions& options)
    : rova::GLViewWidget(options.bg_color, parent) {
    // Unlike the halo widget, the background colour is not set here.
    camera().set_vector6d({0.18, -0.725, -4.76, 11.8, -14.6, -3.5});
    axis = rova::GLAxisItem::create({.size = rova::Vector3(3, 3, 3)});
    ax_fixed = rova::GLAxisItem::create({.fix_to_corner = true});
    light = rova::PointLight::create({.pos = {2, 3, 2},
                                      .ambient = {0.5, 0.5, 0.5},
                                      .diffuse = {0.6, 0.6, 0.6},
                                      .specular = {0.14, 0.14, 0.14},
                                      .visible = false,
                                      .directional = true,
                                      .render_shadow = false});
    light->setShadow({-3, 3, -3, 3, -3, 3, 0.05});
    // Components above 1 stay as they are: the grid rescales only values above 10.
    grid = rova::GLGridItem::create({.size = {11, 11},
                                     .spacing = {0.5, 0.5},
                                     .color = rgba({0.78 * 2.0, 0.71 * 2.0, 0.6 * 2.0}),
                                     .lineColor = rgba({0.4, 0.3, 0.2}),
                                     .lineWidth = 1,
                                     .lights = {light}});
    grid->translate(0, -0.5, 0);
    sensor = GLThimbleTipItem::create({light}, {.grid_size = {30, 40}});
    // The thimble item, both axes and the grid are added together.
    addItems({sensor, axis, ax_fixed, grid});
}

}  // namespace tavex
