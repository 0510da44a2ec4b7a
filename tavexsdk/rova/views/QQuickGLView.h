// QQuickGLView: a 3-D scene as an item of a Qt Quick scene (a framebuffer-object item whose
// renderer draws the scene), the twin of GLViewWidget with the same scene API. Qt Quick draws on
// its own render thread: the renderer works from a copy of the background colour and the camera
// taken in synchronize(), while the GUI thread is blocked, and holds the read side of rw_lock for
// the frame. Its scoped use does nothing (Qt Quick owns the context).
//
// Loading the kit's Qt Quick views chooses OpenGL as Qt Quick's graphics API; it must happen
// before the first QQuickWindow exists (QQuickGLView::useOpenGL() does it explicitly).
//
// A view class written once for both hosts is a template over its base (the run-time class
// adapter of scripting languages has no C++ counterpart):
//   template <class Base> class MyView : public Base { ... };     // Base: GLViewWidget or
//   rova::asQQuickGLView<MyView> quick;                            // QQuickGLView
#pragma once

#include <epoxy/gl.h>  // before any Qt GL header

#include <QQuickFramebufferObject>

#include <atomic>
#include <memory>

#include "rova/views/QtHostView.h"

namespace rova {

class QQuickGLView;

class QQuickGLViewRenderer : public QQuickFramebufferObject::Renderer {
public:
    explicit QQuickGLViewRenderer(QQuickGLView* widget);
    ~QQuickGLViewRenderer() override;

    QQuickGLView* widget() const { return widget_; }
    QOpenGLFramebufferObject* fbo() const { return fbo_; }

protected:
    // Copies what the frame reads of the view (runs with the GUI thread blocked).
    void synchronize(QQuickFramebufferObject* item) override;
    void render() override;
    // Depth attachment, 4 samples.
    QOpenGLFramebufferObject* createFramebufferObject(const QSize& size) override;

private:
    friend class QQuickGLView;
    QQuickGLView* widget_;
    std::shared_ptr<std::atomic<QQuickGLView*>> view_alive_;
    QOpenGLFramebufferObject* fbo_ = nullptr;
    std::shared_ptr<Camera> camera_;  // the frame's copy of the view camera
    std::array<float, 4> bg_color_{};
};

class QQuickGLView : public QQuickFramebufferObject, public QtHostView {
    Q_OBJECT
public:
    explicit QQuickGLView(const std::array<double, 4>& bg_color = {0.7, 0.7, 0.7, 1.0},
                          QQuickItem* parent = nullptr);
    ~QQuickGLView() override;

    // Sets Qt Quick's graphics API to OpenGL (also done when the library loads).
    static void useOpenGL();

    Renderer* createRenderer() const override;
    QQuickGLViewRenderer* renderer_instance() const { return renderer_instance_.load(); }

    // The window's device pixel ratio, 1.0 outside a window.
    double devicePixelRatioF() const;
    int deviceWidth() const override;
    int deviceHeight() const override;
    double deviceRatio() const override;
    // Accepted for the widget view's sake; does nothing.
    void resize(int width, int height) {
        (void)width;
        (void)height;
    }

    // Scoped use does nothing here.
    void makeCurrent() override {}
    void doneCurrent() override {}

signals:
    void render_finished();

protected:
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
    void mousePressEvent(QMouseEvent* ev) override;
    void mouseMoveEvent(QMouseEvent* ev) override;
    void wheelEvent(QWheelEvent* ev) override;
    std::function<void()> saveCurrent() override {
        return [] {};
    }

private:
    friend class QQuickGLViewRenderer;
    mutable std::atomic<QQuickGLViewRenderer*> renderer_instance_{nullptr};
    // Cleared when the view goes: Qt Quick may destroy a renderer after its item.
    std::shared_ptr<std::atomic<QQuickGLView*>> alive_;
};

template <template <class> class View>
using asQQuickGLView = View<QQuickGLView>;

}  // namespace rova
