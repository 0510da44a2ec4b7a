// The image view and the multi-view visualiser.
#include <QBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPixmap>
#include <QTabWidget>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <utility>

#include "rova/utils/QtTools.h"
#include "utils/errors.h"

namespace rova::qttools {

namespace {

// Python's // for ints: rounds toward minus infinity.
int floor_div(int a, int b) {
    // C++ division truncates toward zero, so the quotient is lowered by one when there is a
    // remainder and the signs differ. For example, floor_div(-3, 2): q = -1, the remainder is -1
    // and the signs differ, so -2.
    int q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

void check_channels(int channels) {
    // The check allows grey, three-channel and four-channel images; mat_to_qimage has a format for
    // each of these.
    if (channels != 1 && channels != 3 && channels != 4)
        throw tavex::ValueError("QImageViewWidget: an image needs 1, 3 or 4 channels, not " +
                                std::to_string(channels));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// QImageViewWidget

QImageViewWidget::QImageViewWidget(QWidget* parent, bool auto_scale_, bool show_text_)
    : QLabel(parent), auto_scale(auto_scale_), show_text(show_text_) {
    ensure_kit_setup();
    // Ignored lets the label take any size instead of growing to fit its pixmap, so the scaled
    // pixmap follows the widget.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    // With tracking on, moves without a pressed button also reach mouseMoveEvent, which keeps the
    // position readout current.
    setMouseTracking(true);
    setAlignment(Qt::AlignCenter);
    text_view = new QLabel(this);
    text_view->setStyleSheet("color: white; background-color: transparent;");
    text_view->move(10, 10);
    text_view->setFixedWidth(180);
    text_view->setFixedHeight(40);
    text_view->setVisible(show_text);
    // The overlay passes mouse events through, so presses and moves over it still reach the image
    // view.
    text_view->setAttribute(Qt::WA_TransparentForMouseEvents);
}

void QImageViewWidget::setData(const cv::Mat& img) {
    if (img.dims > 2) throw tavex::ValueError("QImageViewWidget: the image must be 2-D");
    check_channels(img.channels());
    // An image with no pixels is kept as an 8-bit image of the same shape and channel count, so
    // channels() and the size stay usable.
    if (img.empty()) {
        _img_np = cv::Mat(img.rows, img.cols, CV_8UC(img.channels()));
    } else if (img.depth() == CV_8U) {
        // clone copies the pixels, so the caller may change or reuse its Mat afterwards.
        _img_np = img.clone();
    } else {
        // Other depths become 8-bit through NdArray's U8 conversion before they are stored.
        _img_np = tavex::NdArray::from_mat(img).astype(tavex::DType::U8).to_mat();
    }
    // Any image with more than one channel reads out as a bracketed list of channel values; a
    // single channel reads out as one number.
    _three_dims = img.channels() > 1;
    _has_img = true;
    _update_image();
}

void QImageViewWidget::setData(const tavex::NdArray& img) {
    if (img.ndim() != 2 && img.ndim() != 3)
        throw tavex::ValueError("QImageViewWidget: the image must be h x w or h x w x c");
    // A 2-D array is one channel. A 3-D array takes its channel count from the last dimension.
    if (img.ndim() == 3) check_channels(static_cast<int>(img.shape()[2]));
    const tavex::NdArray u8 = img.astype(tavex::DType::U8);
    if (u8.size() == 0) {
        // An array with no elements becomes an 8-bit Mat of the same height, width and channels,
        // as in the cv::Mat overload.
        _img_np = cv::Mat(static_cast<int>(img.shape()[0]), static_cast<int>(img.shape()[1]),
                          CV_8UC(img.ndim() == 3 ? static_cast<int>(img.shape()[2]) : 1));
    } else {
        _img_np = u8.to_mat();
    }
    _three_dims = img.ndim() == 3;
    _has_img = true;
    _update_image();
}

std::optional<cv::Mat> QImageViewWidget::get_img() const {
    if (!_has_img) return std::nullopt;
    // The copy is a cv::Mat header that shares the stored pixels.
    return _img_np;
}

std::pair<int, int> QImageViewWidget::img_size() const {
    // Before any data arrives, the size is (width 640, height 480). After that it is (cols, rows)
    // of the stored image.
    if (!_has_img) return {640, 480};
    return {_img_np.cols, _img_np.rows};
}

QImage mat_to_qimage(const cv::Mat& img, QImage::Format three_channel_format) {
    if (img.depth() != CV_8U)
        throw tavex::TypeError("numpy_to_qimage: the image must hold 8-bit elements");
    if (img.dims > 2) throw tavex::ValueError("numpy_to_qimage: the image must be 2-D");
    check_channels(img.channels());
    // An empty image gives a null QImage, which _update_image turns into a cleared pixmap.
    if (img.empty()) return QImage();
    // Four channels use ARGB32, whose bytes in memory on little-endian machines run blue, green,
    // red, alpha, matching OpenCV's BGRA order.
    const QImage::Format format = img.channels() == 1   ? QImage::Format_Grayscale8
                                  : img.channels() == 3 ? three_channel_format
                                                        : QImage::Format_ARGB32;
    // The QImage wraps img's buffer without copying, so img must stay alive while the QImage is
    // used. step[0] passes the row stride, so padded rows are read correctly.
    return QImage(img.data, img.cols, img.rows, static_cast<qsizetype>(img.step[0]), format);
}

QImage QImageViewWidget::numpy_to_qimage(const cv::Mat& img_np) { return mat_to_qimage(img_np); }

void QImageViewWidget::_update_image() {
    const QImage image = numpy_to_qimage(_img_np);
    if (image.isNull()) {
        setPixmap(QPixmap());
        return;
    }
    // fromImage copies the pixels into the pixmap, which is then fitted into the label's current
    // size keeping the aspect ratio.
    setPixmap(
        QPixmap::fromImage(image).scaled(size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

std::pair<int, int> map_cursor_to_image(int label_w, int label_h, int pix_w, int pix_h, int rows,
                                        int cols, int x_mouse, int y_mouse) {
    // The pixmap is centred in the label, so its top-left corner is half the spare room in.
    // floor_div keeps the Python rounding when the pixmap is wider than the label.
    const int top_left_x = floor_div(label_w - pix_w, 2);
    const int top_left_y = floor_div(label_h - pix_h, 2);
    // The scale comes from heights alone, which matches the width scale because the pixmap keeps
    // the aspect ratio. The floor of 0.0001 avoids dividing by zero for an empty pixmap.
    const double scale_ratio = std::max(static_cast<double>(pix_h) / rows, 0.0001);
    const double x = std::clamp((x_mouse - top_left_x) / scale_ratio, 0.0, cols - 1.0);
    const double y = std::clamp((y_mouse - top_left_y) / scale_ratio, 0.0, rows - 1.0);
    // Example: a 640x480 image shown as an 800x600 pixmap in an 800x600 label gives offset (0, 0)
    // and scale 1.25, so the mouse at (400, 300) maps to pixel (320, 240). Points outside the
    // picture clamp to its edge.
    return {static_cast<int>(std::floor(x)), static_cast<int>(std::floor(y))};
}

void QImageViewWidget::_update_text() {
    // An image without pixels has nothing under the cursor.
    if (_img_np.rows == 0 || _img_np.cols == 0) return;
    const QPixmap shown = pixmap();
    // x_img and y_img are updated even when the text is hidden, because the press, release and
    // move signals report them.
    std::tie(x_img, y_img) = map_cursor_to_image(width(), height(), shown.width(), shown.height(),
                                                 _img_np.rows, _img_np.cols, x_mouse, y_mouse);
    if (!show_text) return;
    const int channels = _img_np.channels();
    // The pointer is to the pixel's first channel: row y_img, moved x_img pixels in, each pixel
    // taking channels bytes.
    const uint8_t* px = _img_np.ptr<uint8_t>(y_img) + static_cast<std::size_t>(x_img) * channels;
    std::string value;
    if (!_three_dims) {
        value = std::to_string(px[0]);
    } else {
        // A blue-green-red pixel reads red, green, blue; each number padded to the widest one.
        std::vector<int> rgb(px, px + channels);
        // Only three-channel pixels are reversed. Four-channel pixels are listed in stored order.
        if (channels == 3) std::reverse(rgb.begin(), rgb.end());
        std::size_t wide = 0;
        for (int v : rgb) wide = std::max(wide, std::to_string(v).size());
        value = "[";
        for (std::size_t i = 0; i < rgb.size(); ++i)
            value += fmt::format("{}{:>{}}", i ? " " : "", rgb[i], wide);
        value += "]";
    }
    text_view->setText(
        QString::fromStdString(fmt::format("Pos: [{:>3} {:>3}]\nRGB: {}", x_img, y_img, value)));
}

void QImageViewWidget::resizeEvent(QResizeEvent* event) {
    // Without auto_scale, the pixmap keeps the size it had at the last setData.
    if (_has_img && auto_scale) guarded_call([this] { _update_image(); });
    QLabel::resizeEvent(event);
}

void QImageViewWidget::keyPressEvent(QKeyEvent* event) {
    // The signal carries Qt's event pointer, which is valid only while the connected slots run.
    guarded_call([&] { emit sigKeyPressed(event); });
}

void QImageViewWidget::mouseMoveEvent(QMouseEvent* event) {
    // The position is in widget coordinates. It is stored first so _update_text maps the newest
    // point.
    const QPoint pos = event->position().toPoint();
    x_mouse = pos.x();
    y_mouse = pos.y();
    guarded_call([this] {
        if (_has_img) _update_text();
        // A drag reports the image pixel under the cursor after the text update has mapped it.
        if (mouse_pressed) emit sigMousePressedMove(x_img, y_img);
    });
}

void QImageViewWidget::mouseDoubleClickEvent(QMouseEvent* event) {
    show_text = !show_text;
    text_view->setVisible(show_text);
    // The base handler is still called, so the double click also behaves as a further press.
    QLabel::mouseDoubleClickEvent(event);  // Qt's default handles it as one more press
}

void QImageViewWidget::mousePressEvent(QMouseEvent* event) {
    // The press reports the pixel mapped at the last mouse move, since presses do not remap the
    // position.
    mouse_pressed = true;
    guarded_call([this] { emit sigMousePressed(x_img, y_img); });
    QLabel::mousePressEvent(event);
}

void QImageViewWidget::mouseReleaseEvent(QMouseEvent* event) {
    mouse_pressed = false;
    guarded_call([this] { emit sigMouseReleased(x_img, y_img); });
    QLabel::mouseReleaseEvent(event);
}

// ---------------------------------------------------------------------------------------------
// VisualizeWidget

namespace {

VisualizeViewFactory& registered_factory() {
    // A function-local static is built on first use, so registering a factory from another file's
    // static initialiser finds it ready.
    static VisualizeViewFactory factory;
    return factory;
}

// make_view indexes this array by the VisualizeType value, and set_data compares tab indexes with
// those values. The order of the entries must therefore match the order in which tabs are added.
const char* const kTabTitles[] = {"image",  "surface",       "pointcloud",
                                  "quiver", "surfacequiver", "sensor"};

// Stands in for a 3-D tab when no 3-D viewer library registered its views. Its first data call
// says so; later ones are dropped, since a program feeding the tab every frame would otherwise
// repeat the same error every frame.
class MissingView : public QLabel, public VisualizeView {
public:
    MissingView(std::string title, QWidget* parent)
        : QLabel("The 3-D views are not available.", parent), title_(std::move(title)) {
        setAlignment(Qt::AlignCenter);
    }
    void visualize_data(const VisualizeData&) override {
        // exchange returns the old flag. The first call sets it and throws; every later call
        // returns quietly.
        if (std::exchange(reported_, true)) return;
        throw tavex::NotImplementedError(
            "VisualizeWidget: the '" + title_ +
            "' tab needs the 3-D viewer widgets, and none are registered "
            "(set_visualize_view_factory): link the viewer library tavex_viewers and call "
            "rova::ensure_visualize_views() (see rova/utils/QtTools.h)");
    }

private:
    std::string title_;
    bool reported_ = false;
};

}  // namespace

VisualizeViewFactory set_visualize_view_factory(VisualizeViewFactory factory) {
    // The previous factory is returned so a caller can restore it. Only VisualizeWidgets built
    // afterwards use the new one.
    return std::exchange(registered_factory(), std::move(factory));
}

cv::Mat reduce_rows(const cv::Mat& img, int max_rows) {
    cv::Mat out = img;
    // Each pyrDown blurs the image and halves it, rounding up. For example, 1000 rows with
    // max_rows 256 become 500 and then 250. An image already small enough is returned sharing its
    // pixels.
    while (out.rows > max_rows) {
        cv::Mat smaller;
        cv::pyrDown(out, smaller);
        out = smaller;
    }
    return out;
}

VisualizeWidget::VisualizeWidget(QWidget* parent, VisualizeViewFactory factory) : QFrame(parent) {
    ensure_kit_setup();
    // An empty factory argument falls back to the registered one, which may itself be empty;
    // make_view then uses MissingView for every 3-D tab.
    init_ui(factory ? factory : registered_factory());
}

void VisualizeWidget::init_ui(const VisualizeViewFactory& factory) {
    vbox = new QVBoxLayout(this);
    vbox->setContentsMargins(0, 0, 0, 0);
    vbox->setSpacing(0);
    tab_widget = new QTabWidget(this);
    vbox->addWidget(tab_widget);
    // The panels are released from their unique_ptrs because adding them to the layout reparents
    // them to this widget, which then owns them.
    color_map_panel = QColormapPanel().release();
    color_map_panel->hide();
    vbox->addWidget(color_map_panel);
    grid_move_panel = QGridMovepanel().release();
    grid_move_panel->hide();
    vbox->addWidget(grid_move_panel);

    auto make_view = [&](int type) -> QWidget* {
        // A null result from the factory, or no factory at all, leaves a MissingView in that tab.
        QWidget* view = factory ? factory(type, this) : nullptr;
        if (view == nullptr) view = new MissingView(kTabTitles[type], this);
        // set_data and on_grid_changed call the tab's widget through VisualizeView, so a view of
        // any other type is refused here.
        if (dynamic_cast<VisualizeView*>(view) == nullptr)
            throw tavex::TypeError(std::string("VisualizeWidget: the view made for the '") +
                                   kTabTitles[type] + "' tab is not a VisualizeView");
        return view;
    };
    image_view = new QImageViewWidget(this, true);
    surface_view = make_view(VisualizeType::Surface);
    pc_view = make_view(VisualizeType::PointCloud);
    quiver_view = make_view(VisualizeType::Quiver);
    surface_quiver_view = make_view(VisualizeType::SurfaceQuiver);
    tab_widget->addTab(image_view, kTabTitles[0]);
    tab_widget->addTab(surface_view, kTabTitles[1]);
    tab_widget->addTab(pc_view, kTabTitles[2]);
    tab_widget->addTab(quiver_view, kTabTitles[3]);
    tab_widget->addTab(surface_quiver_view, kTabTitles[4]);
    // The sensor view is kept in no member; it is reached through current_view when its tab is
    // current.
    tab_widget->addTab(make_view(VisualizeType::gelslim), kTabTitles[5]);

    connect(tab_widget, &QTabWidget::currentChanged, this, &VisualizeWidget::on_tab_changed);
    connect(grid_move_panel, &QTablePanel::sigTableChanged, this,
            &VisualizeWidget::on_grid_changed);
}

VisualizeView* VisualizeWidget::current_view() const {
    return dynamic_cast<VisualizeView*>(tab_widget->currentWidget());
}

void VisualizeWidget::set_data(const std::optional<cv::Mat>& img,
                               const std::optional<cv::Mat>& start_pts,
                               const std::optional<cv::Mat>& stop_pts,
                               std::optional<int> tab_index) {
    if (tab_index) {
        if (*tab_index < 0 || *tab_index >= tab_widget->count())
            throw tavex::IndexError("VisualizeWidget: no tab " + std::to_string(*tab_index));
        // Changing the tab runs on_tab_changed through currentChanged before the data is
        // dispatched.
        tab_widget->setCurrentIndex(*tab_index);
    }
    const int index = tab_widget->currentIndex();
    VisualizeView* view = current_view();
    // The data goes only to the current tab's view. Inputs that tab does not need are ignored, and
    // a tab missing one of its inputs gets nothing, except the sensor tab, which always receives
    // all three, possibly empty.
    if (index == VisualizeType::Image) {
        if (img) image_view->setData(*img);
    } else if (index == VisualizeType::Surface || index == VisualizeType::PointCloud) {
        if (img)
            view->visualize_data(
                {reduce_rows(*img), std::nullopt, std::nullopt, color_map_panel->to_dict()});
    } else if (index == VisualizeType::Quiver) {
        if (start_pts && stop_pts)
            view->visualize_data({std::nullopt, start_pts, stop_pts, tavex::Value::dict()});
    } else if (index == VisualizeType::SurfaceQuiver) {
        if (img && start_pts && stop_pts)
            view->visualize_data({img, start_pts, stop_pts, color_map_panel->to_dict()});
    } else if (index == VisualizeType::gelslim) {
        view->visualize_data({img, start_pts, stop_pts, tavex::Value::dict()});
    }
}

void VisualizeWidget::on_tab_changed() {
    const int index = tab_widget->currentIndex();
    // The grid panel shows on tabs Surface through SurfaceQuiver. The colour-map panel shows only
    // on those that take an image, so Quiver is left out.
    grid_move_panel->setVisible(index >= VisualizeType::Surface &&
                                index <= VisualizeType::SurfaceQuiver);
    color_map_panel->setVisible(index == VisualizeType::Surface ||
                                index == VisualizeType::PointCloud ||
                                index == VisualizeType::SurfaceQuiver);
}

void VisualizeWidget::on_grid_changed() {
    guarded_call([this] {
        VisualizeView* view = current_view();
        // Grid changes go only to the current view, and only when it reports has_grid.
        if (view != nullptr && view->has_grid()) view->visualize_grid(grid_move_panel->to_dict());
    });
}

std::string VisualizeWidget::type() const {
    // The type is the current tab's title, such as "image" or "pointcloud".
    return tab_widget->tabText(tab_widget->currentIndex()).toStdString();
}

QRect VisualizeWidget::qrect() const {
    QWidget* view = tab_widget->currentWidget();
    if (auto* image = qobject_cast<QImageViewWidget*>(view)) {
        // For the image tab, the rect is the stored image's pixel size at (0, 0), not the widget's
        // place on screen. Other tabs give the view's rect in screen coordinates.
        const auto [w, h] = image->img_size();
        return QRect(0, 0, w, h);
    }
    return QRect(view->mapToGlobal(QPoint(0, 0)), view->size());
}

std::optional<cv::Mat> VisualizeWidget::grab_frame() const {
    // The image tab returns the stored image, sharing its pixels, or nothing before the first
    // setData.
    if (tab_widget->currentIndex() == VisualizeType::Image) return image_view->get_img();
    QWidget* view = tab_widget->currentWidget();
    const QSize logical = view->size();
    // A view with zero width or height yields an empty three-channel Mat of that size instead of a
    // grab.
    if (logical.isEmpty()) return cv::Mat(logical.height(), logical.width(), CV_8UC3);
    // The view renders itself; at a device-pixel ratio above 1 the grab has more pixels than the
    // view has logical ones, so it is brought back to the view's size.
    QImage image = view->grab().toImage();
    if (image.size() != logical)
        image = image.scaled(logical, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    image = image.convertToFormat(QImage::Format_RGB32);
    // RGB32 stores each pixel as 0xffRRGGBB, which on little-endian machines is blue, green, red,
    // 255 in memory. The Mat wraps the QImage's bytes with its row stride and copies nothing.
    const cv::Mat bgra(image.height(), image.width(), CV_8UC4, image.bits(),
                       static_cast<std::size_t>(image.bytesPerLine()));
    cv::Mat bgr;
    // cvtColor writes a new Mat, so the returned frame no longer depends on the local QImage.
    cv::cvtColor(bgra, bgr, cv::COLOR_BGRA2BGR);
    return bgr;
}

}  // namespace rova::qttools
