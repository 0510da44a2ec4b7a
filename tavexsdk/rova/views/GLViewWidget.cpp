/*
 * Hosts a scene in a QOpenGLWidget. The constructor asks for a multisampled compatibility context,
 * Qt's event handlers pass mouse, wheel and key input to the shared QtHostView handlers and
 * camera, and paintGL draws the scene under a PaintGuard. The context exists only once the widget
 * is first shown, so makeCurrent refuses before then. A connection to the context's
 * aboutToBeDestroyed signal, renewed in each initializeGL, frees the items' GPU objects before a
 * context goes. readImage turns the grabbed frame into a height x width x 3 array in
 * blue-green-red order.
 */
#include "rova/views/GLViewWidget.h"

#include <fmt/format.h>
#include <QIcon>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QOpenGLContext>
#include <QSurfaceFormat>
#include <QWheelEvent>

#include <cmath>
#include <iostream>

#include "rova/items/camera.h"
#include "utils/errors.h"
#include "utils/functions.h"

namespace rova {

namespace {

// Matches the pressed set exactly: left alone or middle alone starts a drag, while any other set,
// such as left plus middle or right alone, gives None.
DragButton dragButton(Qt::MouseButtons buttons) {
    if (buttons == Qt::LeftButton) return DragButton::Left;
    if (buttons == Qt::MiddleButton) return DragButton::Middle;
    return DragButton::None;
}

}  // namespace

GLViewWidget::GLViewWidget(const std::array<double, 4>& bg, QWidget* parent)
    : QOpenGLWidget(parent), QtHostView(bg) {
    // Click focus lets keyPressEvent receive keys once the view has been clicked.
    setFocusPolicy(Qt::ClickFocus);
    QSurfaceFormat format;
    // The format must be set before the widget is first shown, because Qt creates the context from
    // it then.
    format.setSamples(4);
    // The kit's shaders are GLSL 3.30 and some items draw quads and wide lines: a compatibility
    // context (without DeprecatedFunctions Qt would ask GLX for a core one).
    format.setVersion(3, 3);
    format.setProfile(QSurfaceFormat::CompatibilityProfile);
    format.setOption(QSurfaceFormat::DeprecatedFunctions);
    setFormat(format);
    const auto icon = tavex::get_path() / "resources" / "textures" / "triangle.png";
    setWindowIcon(QIcon(QString::fromStdString(icon.string())));
}

GLViewWidget::~GLViewWidget() {
    // The context goes with the QOpenGLWidget base, after this class's parts: release now.
    QObject::disconnect(context_watch_);
    if (context() != nullptr) releaseItems();
}

void GLViewWidget::releaseItems() {
    // The base makeCurrent is used because the overridden one throws without a context; errors are
    // only reported, so neither the destructor nor the signal handler throws, and doneCurrent runs
    // in every case.
    QOpenGLWidget::makeCurrent();
    try {
        releaseItemsOfCurrentContext();
    } catch (const std::exception& e) {
        std::cerr << "Error while releasing the items of a view: " << e.what() << std::endl;
    }
    QOpenGLWidget::doneCurrent();
}

// e.g. 400 logical pixels at a ratio of 1.5 give 600.
int GLViewWidget::deviceWidth() const { return static_cast<int>(width() * devicePixelRatioF()); }

int GLViewWidget::deviceHeight() const { return static_cast<int>(height() * devicePixelRatioF()); }

double GLViewWidget::deviceRatio() const {
    if (width() == 0) throw tavex::ZeroDivisionError("division by zero");
    // Logical sizes are used, so a device pixel ratio of 2 gives the same result as 1.
    return static_cast<double>(height()) / width();
}

void GLViewWidget::reset() {
    _camera->set_view_matrix(Matrix4x4::lookAt({0, 0, 10}, {0, 0, 0}, {0, 1, 0}));
    _camera->set_proj_matrix({.fov = 45.0});
}

void GLViewWidget::resizeEvent(QResizeEvent* ev) {
    // The + 1 keeps a zero height from dividing by zero; e.g. 800 x 600 gives 800 / 601, about
    // 1.331.
    _camera->set_proj_matrix({.aspect = static_cast<double>(width()) / (height() + 1)});
    QOpenGLWidget::resizeEvent(ev);
}

void GLViewWidget::initializeGL() {
    // initializeGL runs again for each new context, so the old connection is dropped to keep
    // exactly one.
    QObject::disconnect(context_watch_);
    context_watch_ = QObject::connect(context(), &QOpenGLContext::aboutToBeDestroyed, this,
                                      [this] { releaseItems(); });
}

void GLViewWidget::paintGL() {
    // The guard marks the paint as in progress for its whole length, which is what makes item
    // changes from inside it throw.
    const PaintGuard hold(*this);
    paintScene(*_camera);
}

QImage GLViewWidget::readQImage() { return grabFramebuffer(); }

tavex::NdArray GLViewWidget::readImage() {
    // Converting first makes every row a run of 32-bit words, whatever format the framebuffer was
    // grabbed in.
    const QImage image = grabFramebuffer().convertToFormat(QImage::Format_RGB32);
    const int h = image.height(), w = image.width();
    tavex::NdArray out(tavex::DType::U8, {h, w, 3});
    uint8_t* dst = out.ptr<uint8_t>();
    for (int y = 0; y < h; ++y) {
        // Format_RGB32 keeps 0xffRRGGBB words: blue, green, red, 0xff in memory on little-endian.
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < w; ++x) {
            // The index is computed in size_t so large frames don't overflow int; e.g. at width
            // 640, pixel (5, 2) starts at (2 * 640 + 5) * 3 = 3855.
            uint8_t* p = dst + (static_cast<std::size_t>(y) * w + x) * 3;
            p[0] = static_cast<uint8_t>(qBlue(row[x]));
            p[1] = static_cast<uint8_t>(qGreen(row[x]));
            p[2] = static_cast<uint8_t>(qRed(row[x]));
        }
    }
    return out;
}

bool GLViewWidget::isCurrent() const {
    return context() != nullptr && QOpenGLContext::currentContext() == context();
}

void GLViewWidget::makeCurrent() {
    // Qt makes the context when the widget is first shown; before that makeCurrent() would leave
    // whatever context is current in place, and GL work would land there (or abort with none).
    if (context() == nullptr)
        throw tavex::RuntimeError("this view has no GL context until it is first shown");
    QOpenGLWidget::makeCurrent();
}

void GLViewWidget::doneCurrent() { QOpenGLWidget::doneCurrent(); }

std::function<void()> GLViewWidget::saveCurrent() {
    // The restorer makes current again the context and surface current now, or releases this
    // widget's context when none was current.
    QOpenGLContext* before = QOpenGLContext::currentContext();
    if (before == nullptr) return [this] { doneCurrent(); };
    QSurface* surface = before->surface();
    return [before, surface] { before->makeCurrent(surface); };
}

void GLViewWidget::mousePressEvent(QMouseEvent* ev) {
    onPress(ev->position().x(), ev->position().y());
}

void GLViewWidget::mouseMoveEvent(QMouseEvent* ev) {
    const auto mods = ev->modifiers();
    onMove(ev->position().x(), ev->position().y(), dragButton(ev->buttons()),
           mods.testFlag(Qt::ControlModifier), mods.testFlag(Qt::ShiftModifier),
           mods.testFlag(Qt::AltModifier));
}

void GLViewWidget::wheelEvent(QWheelEvent* ev) {
    const QPoint angle = ev->angleDelta();
    // A non-zero horizontal delta takes precedence over the vertical one.
    const int delta = angle.x() != 0 ? angle.x() : angle.y();
    onWheel(delta, ev->modifiers().testFlag(Qt::ControlModifier));
}

void GLViewWidget::keyPressEvent(QKeyEvent* ev) {
    const QString text = ev->text();
    if (text == "1") {
        const auto v = _camera->get_vector6d();
        // + 0.0 turns a negative zero into a positive one ("0.000", never "-0.000").
        std::cout << fmt::format("camera:  [{:.3f}, {:.3f}, {:.3f}, {:.3f}, {:.3f}, {:.3f}]",
                                 v[0] + 0.0, v[1] + 0.0, v[2] + 0.0, v[3] + 0.0, v[4] + 0.0,
                                 v[5] + 0.0)
                  << std::endl;
    } else if (text == "2") {
        // Sets the camera from a fixed six-value vector; the projection is left as it is.
        _camera->set_vector6d({0, 0, -10, 0, 0, 0});
    }
}

}  // namespace rova
