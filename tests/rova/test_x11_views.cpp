// The Qt hosts of a scene on Xvfb (xcb): the widget view's defaults, item and light bookkeeping,
// sizes, read-back in blue-green-red order, writes from inside a paint, mouse, wheel and keys
// (synthesised Qt events), scoped use, an off-screen camera in a real view (also one that outlives
// its view, and ones whose view has no context current); and the Qt Quick view drawing its scene
// into a window.
#include <epoxy/gl.h>

#include <gtest/gtest.h>
#include <QApplication>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QOpenGLContext>
#include <QQuickWindow>
#include <QThread>
#include <QWheelEvent>

#include <cmath>
#include <cstdlib>
#include <numbers>

#include "../support/test_support.h"
#include "rova/items/GLMeshItem.h"
#include "rova/items/MeshData.h"
#include "rova/items/camera.h"
#include "rova/items/light.h"
#include "rova/items/sensor.h"
#include "rova/utils/qtApp.h"
#include "rova/views/GLViewWidget.h"
#include "rova/views/QQuickGLView.h"
#include "utils/errors.h"

using rova::GLViewWidget;

namespace {

class QtViews : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr)
            GTEST_SKIP() << "needs an X server: scripts/run-tests.sh runs the x11 tests on Xvfb";
        rova::ensure_application();  // only when a test runs, never while listing
    }
};

// Shows the window and waits until it is exposed. processEvents returns at once when nothing is
// queued, so wait on the clock: up to a minute on a busy machine.
bool showExposed(QWindow& window) {
    window.show();
    QElapsedTimer waited;
    waited.start();
    while (!window.isExposed() && waited.elapsed() < 60000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    return window.isExposed();
}

std::shared_ptr<rova::GLMeshItem> square(double side, std::vector<double> diffuse) {
    auto p = rova::plane(side, side);
    return rova::GLMeshItem::create(
        {.vertexes = p.verts,
         .normals = p.normals,
         .material = std::make_shared<rova::Material>(rova::MaterialOptions{.diffuse = diffuse})});
}

// An item whose paint tries to change its view's items.
class Meddler : public rova::GLGraphicsItem {
public:
    static std::shared_ptr<Meddler> create() {
        return adopt(std::shared_ptr<Meddler>(new Meddler()));
    }
    void paint(rova::Camera&) override {
        tries++;
        static_cast<rova::HostView*>(view())->addItem(rova::GLGraphicsItem::create());
    }
    int tries = 0;
};

std::array<int, 3> bgrAt(const tavex::NdArray& img, int row, int col) {
    const auto w = img.shape()[1];
    const auto at = static_cast<std::size_t>((row * w + col) * 3);
    return {int(img.at_flat(at)), int(img.at_flat(at + 1)), int(img.at_flat(at + 2))};
}

void send(QWidget& w, QEvent::Type type, QPointF pos, Qt::MouseButtons buttons,
          Qt::KeyboardModifiers mods = Qt::NoModifier) {
    const Qt::MouseButton button =
        type == QEvent::MouseButtonPress ? Qt::MouseButton(int(buttons)) : Qt::NoButton;
    QMouseEvent ev(type, pos, w.mapToGlobal(pos), button, buttons, mods);
    QApplication::sendEvent(&w, &ev);
}

}  // namespace

TEST_F(QtViews, WidgetViewItemsAndLights) {
    GLViewWidget view;
    EXPECT_TRUE(view.item_group.items().empty());
    EXPECT_EQ(view.bg_color, (std::array<float, 4>{0.7f, 0.7f, 0.7f, 1.0f}));
    EXPECT_EQ(view.focusPolicy(), Qt::ClickFocus);
    EXPECT_EQ(view.format().samples(), 4);
    EXPECT_FALSE(view.windowIcon().isNull());  // the generated icon in the package's resources
    const auto eye = view.camera().get_eye();
    EXPECT_NEAR(eye[2], 10.0, 1e-6);
    EXPECT_EQ(view.camera().fov(), 45.0);

    auto light = rova::PointLight::create();
    auto parent = rova::GLGraphicsItem::create();
    auto lit = rova::GLMeshItem::create({.lights = {light}});
    auto plain = rova::GLGraphicsItem::create();
    parent->addChildItem(lit);
    parent->addChildItem(plain);
    view.addItem(parent);
    view.addItem(parent);  // again: no change
    EXPECT_EQ(view.item_group.items(), std::vector<rova::ItemPtr>{parent});
    EXPECT_EQ(view.light_group.items(), std::vector<rova::ItemPtr>{light});
    for (auto* item : {parent.get(), static_cast<rova::GLGraphicsItem*>(lit.get()), plain.get()})
        EXPECT_EQ(item->view(), &view);

    view.removeItem(parent);
    EXPECT_TRUE(view.item_group.items().empty());
    EXPECT_EQ(view.light_group.items(), std::vector<rova::ItemPtr>{light});  // lights stay
    EXPECT_EQ(lit->view(), nullptr);
    EXPECT_TRUE(lit->lights.empty());  // it left its lights

    view.addItem(plain);
    view.clear();
    EXPECT_TRUE(view.item_group.items().empty());
    EXPECT_EQ(plain->view(), nullptr);

    view.setBackgroundColor(std::vector<double>{255, 0, 0});
    EXPECT_EQ(view.bg_color, (std::array<float, 4>{1, 0, 0, 1}));
    EXPECT_THROW(view.setBackgroundColor(std::vector<double>{}), tavex::ValueError);
    EXPECT_EQ(view.bg_color, (std::array<float, 4>{1, 0, 0, 1}));
}

TEST_F(QtViews, WidgetViewDrawsReadsBackAndRefusesWritesFromItsPaint) {
    GLViewWidget view;
    view.resize(80, 60);
    view.show();
    EXPECT_NEAR(view.camera().aspect(), 80.0 / 61.0, 1e-12);
    EXPECT_EQ(view.deviceWidth(), 80);
    EXPECT_NEAR(view.deviceRatio(), 0.75, 1e-12);
    // The origin 10 in front, fov 45, 60 device pixels high.
    EXPECT_NEAR(view.pixelSize(), 2 * 10 * std::tan(22.5 * std::numbers::pi / 180) / 60, 1e-6);
    EXPECT_EQ(view.pixelSize({0, 0, 20}), 0.0);  // behind the eye

    view.setBackgroundColor(std::vector<double>{0.2, 0.4, 0.6});
    view.addItem(square(2, {1, 0, 0}));
    auto meddler = Meddler::create();
    view.addItem(meddler);
    tavex::testing::CoutCapture out;
    const tavex::NdArray img = view.readImage();
    ASSERT_EQ(img.shape(), (std::vector<int64_t>{60, 80, 3}));
    const auto bg = bgrAt(img, 2, 2);
    EXPECT_NEAR(bg[0], 153, 1);  // blue first
    EXPECT_NEAR(bg[1], 102, 1);
    EXPECT_NEAR(bg[2], 51, 1);
    EXPECT_EQ(bgrAt(img, 30, 40), (std::array<int, 3>{0, 0, 255}));  // the red square
    // The meddling paint failed at once (reported by the draw loop) instead of deadlocking.
    EXPECT_GE(meddler->tries, 1);
    EXPECT_NE(out.text().find("Error while drawing item"), std::string::npos);
    EXPECT_EQ(view.item_group.items().size(), 2u);

    // An off-screen camera attached to the view pictures its items.
    auto camera = rova::RGBCamera::create(&view, {.img_size = {16, 12}});
    view.doneCurrent();
    const tavex::NdArray picture = camera->render();
    EXPECT_EQ(picture.at_flat((6 * 16 + 8) * 3), 1.0);
    EXPECT_FALSE(view.isCurrent());
    view.with([&] { camera->delete_(); });
}

TEST_F(QtViews, WidgetViewMouseWheelAndKeys) {
    GLViewWidget view;
    view.resize(80, 60);
    const double s10 = 10 * std::sin(10 * std::numbers::pi / 180);
    send(view, QEvent::MouseButtonPress, {20, 20}, Qt::LeftButton);
    send(view, QEvent::MouseMove, {30, 20}, Qt::LeftButton);
    EXPECT_NEAR(view.camera().get_eye()[0], -s10, 1e-4);  // 10 degrees about y
    send(view, QEvent::MouseMove, {40, 20}, Qt::LeftButton | Qt::RightButton);  // two buttons
    EXPECT_NEAR(view.camera().get_eye()[0], -s10, 1e-4);

    view.reset();
    send(view, QEvent::MouseButtonPress, {20, 20}, Qt::LeftButton);
    send(view, QEvent::MouseMove, {40, 30}, Qt::LeftButton, Qt::ShiftModifier);  // locked to x
    EXPECT_NEAR(view.camera().get_eye()[1], 0.0, 1e-4);
    EXPECT_NEAR(view.camera().get_eye()[0], -10 * std::sin(20 * std::numbers::pi / 180), 1e-4);

    view.reset();
    QWheelEvent wheel({10, 10}, view.mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(0, 120),
                      Qt::NoButton, Qt::ControlModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(&view, &wheel);
    EXPECT_NEAR(view.camera().fov(), 45 * std::pow(0.999, 120), 1e-9);

    tavex::testing::CoutCapture out;
    QKeyEvent one(QEvent::KeyPress, Qt::Key_1, Qt::NoModifier, "1");
    QApplication::sendEvent(&view, &one);
    EXPECT_EQ(out.text(), "camera:  [0.000, 0.000, -10.000, 0.000, 0.000, 0.000]\n");
    send(view, QEvent::MouseButtonPress, {20, 20}, Qt::LeftButton);
    send(view, QEvent::MouseMove, {30, 20}, Qt::LeftButton);
    QKeyEvent two(QEvent::KeyPress, Qt::Key_2, Qt::NoModifier, "2");
    QApplication::sendEvent(&view, &two);
    EXPECT_NEAR(view.camera().get_eye()[0], 0.0, 1e-5);
    EXPECT_NEAR(view.camera().get_eye()[2], 10.0, 1e-5);
}

TEST_F(QtViews, WidgetViewScopedUse) {
    GLViewWidget view;
    view.show();
    view.readImage();  // the context exists now
    QOpenGLContext::currentContext() == nullptr ? void() : view.doneCurrent();
    view.with([&] { EXPECT_TRUE(view.isCurrent()); });
    EXPECT_EQ(QOpenGLContext::currentContext(), nullptr);
    tavex::testing::CoutCapture out;
    EXPECT_THROW(view.with([] { throw tavex::ValueError("bad"); }), tavex::ValueError);
    EXPECT_NE(out.text().find("An exception occurred: ValueError: bad"), std::string::npos);
    EXPECT_EQ(QOpenGLContext::currentContext(), nullptr);
}

// Qt deletes a view with its parent widget while the program still holds a camera and items:
// they must not reach into the freed widget.
TEST_F(QtViews, ACameraOutlivesAViewDeletedWithItsParent) {
    auto* parent = new QWidget;
    auto* view = new GLViewWidget({0, 0, 0, 1}, parent);
    view->resize(32, 32);
    auto red = square(2, {1, 0, 0});
    view->addItem(red);
    parent->resize(32, 32);
    parent->show();
    view->readImage();  // the context exists now
    auto camera = rova::RGBCamera::create(view, {.img_size = {8, 8}});
    EXPECT_EQ(camera->render().at_flat((4 * 8 + 4) * 3), 1.0);
    view->with([&] { camera->delete_(); });

    delete parent;
    EXPECT_EQ(red->view(), nullptr);
    EXPECT_EQ(camera->view(), nullptr);
    try {
        camera->render();
        ADD_FAILURE() << "rendered through a deleted view";
    } catch (const tavex::RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("its view was destroyed"), std::string::npos)
            << e.what();
    }
}

// Without a context of the view current, GL work would abort the process inside the GL loader:
// a widget never shown has none yet, and a Qt Quick view's scoped use makes none current.
TEST_F(QtViews, OffscreenRendersWithoutTheViewsContextFailClearly) {
    if (auto* current = QOpenGLContext::currentContext()) current->doneCurrent();
    GLViewWidget hidden;
    hidden.addItem(square(2, {1, 0, 0}));
    auto camera = rova::RGBCamera::create(&hidden, {.img_size = {8, 8}});
    try {
        camera->render();
        ADD_FAILURE() << "rendered without a context";
    } catch (const tavex::RuntimeError& e) {
        EXPECT_STREQ(e.what(), "this view has no GL context until it is first shown");
    }

    rova::QQuickGLView::useOpenGL();
    QQuickWindow window;
    window.resize(32, 32);
    auto* quick = new rova::QQuickGLView({0, 0, 0, 1}, window.contentItem());
    quick->setSize({32, 32});
    quick->addItem(square(2, {1, 0, 0}));
    ASSERT_TRUE(showExposed(window));
    if (auto* current = QOpenGLContext::currentContext()) current->doneCurrent();
    auto depth = rova::DepthCamera::create(quick, {.img_size = {8, 8}});
    try {
        depth->render();
        ADD_FAILURE() << "rendered without a context";
    } catch (const tavex::RuntimeError& e) {
        EXPECT_STREQ(e.what(),
                     "the view's scoped use needs a current GL context, and none is "
                     "current in this thread");
    }
}

TEST_F(QtViews, QuickViewDrawsItsScene) {
    rova::QQuickGLView::useOpenGL();
    QQuickWindow window;
    window.resize(64, 48);
    auto* view = new rova::QQuickGLView({0.2, 0.4, 0.6, 1}, window.contentItem());
    EXPECT_EQ(view->devicePixelRatioF(), 1.0);
    view->setSize({64, 48});
    EXPECT_NEAR(view->camera().aspect(), 64.0 / 49.0, 1e-12);
    EXPECT_NEAR(view->deviceRatio(), 0.75, 1e-12);
    view->addItem(square(2, {1, 0, 0}));
    ASSERT_TRUE(showExposed(window));
    const QImage frame = window.grabWindow();
    ASSERT_FALSE(frame.isNull());
    const QColor bg = frame.pixelColor(2, 2), middle = frame.pixelColor(32, 24);
    EXPECT_NEAR(bg.red(), 51, 1);
    EXPECT_NEAR(bg.blue(), 153, 1);
    EXPECT_EQ(middle.red(), 255);
    EXPECT_EQ(middle.green(), 0);
    EXPECT_NE(view->renderer_instance(), nullptr);
    EXPECT_EQ(view->renderer_instance()->widget(), view);

    // The renderer draws from the copy taken at synchronisation: the camera moved up by 1.5 and
    // a green background show at the next frame (5.8 pixels per unit at distance 10: world
    // y = 1.5 is row 15).
    const double k = 2 * 10 * std::tan(22.5 * std::numbers::pi / 180) * 0.01;
    view->camera().pan(0, 1.5 / k, 0, 0.01);
    view->setBackgroundColor(std::vector<double>{0, 255, 0});
    view->update();
    const QImage moved = window.grabWindow();
    EXPECT_EQ(moved.pixelColor(32, 24), QColor(0, 255, 0));
    EXPECT_EQ(moved.pixelColor(32, 15), QColor(255, 0, 0));
}

TEST_F(QtViews, QuickViewItemsSurviveANewSceneGraph) {
    // Grabbing a window that is not shown renders in a scene graph of its own, destroyed after
    // the grab: the items must be made again in the next one.
    rova::QQuickGLView::useOpenGL();
    QQuickWindow window;
    window.resize(32, 32);
    auto* view = new rova::QQuickGLView({0, 0, 0, 1}, window.contentItem());
    view->setSize({32, 32});
    view->addItem(square(4, {0, 0, 1}));
    for (int i = 0; i < 2; ++i) {
        const QImage frame = window.grabWindow();
        EXPECT_EQ(frame.pixelColor(16, 16), QColor(0, 0, 255)) << "grab " << i;
    }
}

namespace {
// One view class for both hosts, written as a template over its base.
template <class Base>
class CountingView : public Base {
public:
    using Base::Base;
    int wheels = 0;

protected:
    void wheelEvent(QWheelEvent* ev) override {
        ++wheels;
        Base::wheelEvent(ev);
    }
};
}  // namespace

TEST_F(QtViews, OneViewClassServesBothHosts) {
    static_assert(std::is_base_of_v<rova::QQuickGLView, rova::asQQuickGLView<CountingView>>);
    static_assert(!std::is_base_of_v<GLViewWidget, rova::asQQuickGLView<CountingView>>);
    CountingView<GLViewWidget> widget;
    rova::asQQuickGLView<CountingView> quick;
    for (QObject* view : {static_cast<QObject*>(&widget), static_cast<QObject*>(&quick)}) {
        QWheelEvent wheel({1, 1}, {1, 1}, QPoint(), QPoint(0, 120), Qt::NoButton,
                          Qt::ControlModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(view, &wheel);
    }
    EXPECT_EQ(widget.wheels, 1);
    EXPECT_EQ(quick.wheels, 1);
    // Both went on to the host's own handling: the field of view narrowed alike.
    EXPECT_NEAR(widget.camera().fov(), 45 * std::pow(0.999, 120), 1e-9);
    EXPECT_NEAR(quick.camera().fov(), 45 * std::pow(0.999, 120), 1e-9);
}
