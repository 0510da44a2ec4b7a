// GLViewWidget: the Qt widget that shows a 3-D scene (QOpenGLWidget on a compatibility context
// with 4x multisampling). It owns the camera, the item and light groups, the clear colour and the
// reader-writer lock; each paint clears, renders the lights' shadow maps, then draws the lights
// and the items with its camera.
//
//   auto* view = new rova::GLViewWidget({0.2, 0.2, 0.2, 1}, parent);   // owned by its parent
//   view->addItem(rova::GLMeshItem::create({...}));
//   view->update();                          // changes ask for no repaint by themselves
//
// Mouse: a left drag orbits, a middle drag pans, the wheel moves along the line of sight (Ctrl:
// field of view); Ctrl finer, Shift axis lock, Alt roll. Keys: "1" prints the camera pose, "2"
// puts it back to the start pose. Items and off-screen cameras use the view through HostView.
#pragma once

#include <epoxy/gl.h>  // before any Qt GL header

#include <QOpenGLWidget>

#include "rova/views/QtHostView.h"
#include "utils/value/ndarray.h"

class QImage;

namespace rova {

class GLViewWidget : public QOpenGLWidget, public QtHostView {
public:
    explicit GLViewWidget(const std::array<double, 4>& bg_color = {0.7, 0.7, 0.7, 1.0},
                          QWidget* parent = nullptr);
    ~GLViewWidget() override;

    // Widget size times the device pixel ratio, truncated; height over width (logical sizes,
    // ZeroDivisionError at width 0).
    int deviceWidth() const override;
    int deviceHeight() const override;
    double deviceRatio() const override;

    // The camera back to eye (0, 0, 10) looking at the origin, field of view 45; aspect kept.
    void reset();

    // A frame as Qt renders it (grabFramebuffer).
    QImage readQImage();
    // That frame as uint8 (height, width, 3) in blue-green-red order, at the framebuffer's own
    // size (device pixels) whatever the row padding.
    tavex::NdArray readImage();
    // Whether the widget's context is current in the calling thread.
    bool isCurrent() const;

    // RuntimeError before the widget was first shown (Qt makes its context then).
    void makeCurrent() override;
    void doneCurrent() override;

protected:
    void resizeEvent(QResizeEvent* ev) override;
    // Arranges that a context Qt replaces (the widget moved to another window) takes the items'
    // GPU objects with it, so that they are made again in the new one.
    void initializeGL() override;
    void paintGL() override;
    void mousePressEvent(QMouseEvent* ev) override;
    void mouseMoveEvent(QMouseEvent* ev) override;
    void wheelEvent(QWheelEvent* ev) override;
    void keyPressEvent(QKeyEvent* ev) override;
    std::function<void()> saveCurrent() override;

private:
    void releaseItems();
    QMetaObject::Connection context_watch_;
};

}  // namespace rova
