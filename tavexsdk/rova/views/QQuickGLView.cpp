/*
 * Puts a scene into Qt Quick. The item QQuickGLView handles input and size on the GUI thread, and
 * the QQuickGLViewRenderer it creates draws on the render thread into a 4-sample framebuffer
 * object. Each frame, synchronize copies the camera settings and background colour while the GUI
 * thread waits, and render paints from that copy under a PaintGuard. The two share a heap-held
 * atomic pointer that the item clears when it is destroyed, so a renderer that outlives its item
 * leaves the item alone in its destructor. renderer_instance_ records the newest renderer.
 */
#include "rova/views/QQuickGLView.h"

#include <QMouseEvent>
#include <QOpenGLFramebufferObject>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QWheelEvent>

#include "rova/items/camera.h"
#include "utils/errors.h"

namespace rova {

namespace {

// Qt Quick defaults to another graphics API under Qt 6: choose OpenGL when the library loads, so
// that it precedes the application's first Qt Quick window.
const bool opengl_chosen = [] {
    // Runs during static initialisation of this library, before any window the application builds.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    return true;
}();

DragButton dragButton(Qt::MouseButtons buttons) {
    if (buttons == Qt::LeftButton) return DragButton::Left;
    if (buttons == Qt::MiddleButton) return DragButton::Middle;
    return DragButton::None;
}

}  // namespace

// --- renderer ---

QQuickGLViewRenderer::QQuickGLViewRenderer(QQuickGLView* widget)
    : widget_(widget), view_alive_(widget->alive_) {}

QQuickGLViewRenderer::~QQuickGLViewRenderer() {
    // Qt Quick destroys a renderer with its context current when the scene graph goes: the items
    // drawn there must make their GPU objects again in the next one.
    QQuickGLView* view = view_alive_->load();
    // The item may already be gone, since Qt Quick can destroy the renderer after it.
    if (view == nullptr) return;
    QQuickGLViewRenderer* self = this;
    // Clears renderer_instance_ only when it still names this renderer, so a newer renderer's
    // record is kept.
    view->renderer_instance_.compare_exchange_strong(self, nullptr);
    try {
        view->releaseItemsOfCurrentContext();
    } catch (...) {
        // A destructor must not throw; objects left behind go with their context.
    }
}

void QQuickGLViewRenderer::synchronize(QQuickFramebufferObject*) {
    const Camera& view = widget_->camera();
    // The copy is made once, with the view's near/far setting; later frames only update its
    // matrices, projection and far distance.
    if (!camera_) camera_ = Camera::create({.near_far_wrt_distance = view.near_far_wrt_distance()});
    camera_->set_view_matrix(view.get_view_matrix());
    camera_->set_proj_matrix({.aspect = view.aspect(),
                              .fov = view.fov(),
                              .ortho_space = view.ortho_space(),
                              .proj_type = view.is_perspective() ? "perspective" : "ortho"});
    camera_->perspective_far = view.perspective_far;
    bg_color_ = widget_->bg_color;
}

void QQuickGLViewRenderer::render() {
    // A render that comes before any synchronize still gets a camera.
    if (!camera_) synchronize(widget_);
    QQuickGLView& view = *widget_;
    const QtHostView::PaintGuard hold(view);
    view.paintScene(*camera_, bg_color_);
}

QOpenGLFramebufferObject* QQuickGLViewRenderer::createFramebufferObject(const QSize& size) {
    QOpenGLFramebufferObjectFormat format;
    format.setAttachment(QOpenGLFramebufferObject::Depth);
    format.setSamples(4);
    // fbo_ always points at the most recently created framebuffer object.
    fbo_ = new QOpenGLFramebufferObject(size, format);
    return fbo_;
}

// --- view ---

QQuickGLView::QQuickGLView(const std::array<double, 4>& bg, QQuickItem* parent)
    : QQuickFramebufferObject(parent),
      QtHostView(bg),
      alive_(std::make_shared<std::atomic<QQuickGLView*>>(this)) {
    (void)opengl_chosen;
    // A QQuickItem receives no mouse presses unless it accepts the buttons.
    setAcceptedMouseButtons(Qt::AllButtons);
    // Flips the image so OpenGL's bottom-left origin matches Qt Quick's top-left one.
    setMirrorVertically(true);
}

// A renderer destroyed after this point reads null and skips the item.
QQuickGLView::~QQuickGLView() { alive_->store(nullptr); }

void QQuickGLView::useOpenGL() { QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL); }

QQuickFramebufferObject::Renderer* QQuickGLView::createRenderer() const {
    // Qt's signature is const, but the renderer needs a mutable view.
    auto* renderer = new QQuickGLViewRenderer(const_cast<QQuickGLView*>(this));
    renderer_instance_.store(renderer);
    return renderer;
}

double QQuickGLView::devicePixelRatioF() const {
    return window() != nullptr ? window()->devicePixelRatio() : 1.0;
}

int QQuickGLView::deviceWidth() const { return static_cast<int>(width() * devicePixelRatioF()); }

int QQuickGLView::deviceHeight() const { return static_cast<int>(height() * devicePixelRatioF()); }

double QQuickGLView::deviceRatio() const {
    if (width() == 0) throw tavex::ZeroDivisionError("float division by zero");
    // width() and height() are qreal here, so this is floating-point division.
    return height() / width();
}

void QQuickGLView::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
    // The + 1.0 keeps a zero height from dividing by zero; e.g. 800 x 600 gives 800 / 601.
    _camera->set_proj_matrix({.aspect = width() / (height() + 1.0)});
    QQuickFramebufferObject::geometryChange(newGeometry, oldGeometry);
}

void QQuickGLView::mousePressEvent(QMouseEvent* ev) {
    onPress(ev->position().x(), ev->position().y());
}

void QQuickGLView::mouseMoveEvent(QMouseEvent* ev) {
    const auto mods = ev->modifiers();
    onMove(ev->position().x(), ev->position().y(), dragButton(ev->buttons()),
           mods.testFlag(Qt::ControlModifier), mods.testFlag(Qt::ShiftModifier),
           mods.testFlag(Qt::AltModifier));
}

void QQuickGLView::wheelEvent(QWheelEvent* ev) {
    // Only the vertical wheel delta is used.
    onWheel(ev->angleDelta().y(), ev->modifiers().testFlag(Qt::ControlModifier));
}

}  // namespace rova
