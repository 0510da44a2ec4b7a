// The GLFW window scene on the Xvfb that the test command starts: windows and their bookkeeping,
// frames cleared to the background colour (seen through an off-screen camera), the mouse, wheel
// and key handlers (driven through an input-state seam, since GLFW's key and button state cannot
// be faked without real X events), exceptions from handlers reaching update(), scoped use, and
// the end of GLFW.
#include <epoxy/gl.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <set>

#include "../support/test_support.h"
#include "rova/items/GLMeshItem.h"
#include "rova/items/MeshData.h"
#include "rova/items/camera.h"
#include "rova/items/light.h"
#include "rova/items/scene.h"
#include "rova/items/sensor.h"
#include "utils/errors.h"

using rova::Key;
using rova::Scene;

namespace {

// A scene whose key, button and cursor state the test sets.
class DrivenScene : public Scene {
public:
    using Scene::Scene;
    std::set<int> keys, buttons;
    std::array<double, 2> cursor{0, 0};
    bool throw_on_resize = false;
    int resizes = 0;

    void resizeEvent(void* window, int width, int height) override {
        ++resizes;
        if (throw_on_resize) throw tavex::RuntimeError("resize handler failed");
        Scene::resizeEvent(window, width, height);
    }

protected:
    bool keyHeld(int key) const override { return keys.count(key) > 0; }
    bool buttonHeld(int button) const override { return buttons.count(button) > 0; }
    std::array<double, 2> cursorPos() const override { return cursor; }
};

class SceneTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr)
            GTEST_SKIP() << "needs an X server: scripts/run-tests.sh runs the x11 tests on Xvfb";
    }
    void TearDown() override {
        // Each test starts GLFW afresh.
        if (std::getenv("DISPLAY") != nullptr) Scene({.visible = false}).terminate();
    }
};

rova::Vec3d eyeOf(Scene& scene) { return scene.viewCamera().get_eye(); }

}  // namespace

TEST_F(SceneTest, WindowsGroupsAndParents) {
    Scene hidden({.visible = false});
    int w = 0, h = 0;
    glfwGetWindowSize(static_cast<GLFWwindow*>(hidden.window()), &w, &h);
    EXPECT_EQ(w, 1);
    EXPECT_EQ(h, 1);
    EXPECT_FALSE(hidden.visible());
    EXPECT_EQ(glfwGetCurrentContext(), nullptr);      // the constructor leaves none current
    ASSERT_EQ(hidden.item_group.items().size(), 1u);  // its view camera
    EXPECT_EQ(hidden.item_group.items()[0].get(), &hidden.viewCamera());
    EXPECT_TRUE(hidden.light_group.items().empty());
    EXPECT_TRUE(hidden.key_bindings.empty());

    Scene second({.win_width = 64, .win_height = 48, .visible = false});
    Scene child({.parent = &second});
    EXPECT_EQ(child.window(), second.window());
    EXPECT_EQ(Scene::windows(), (std::vector<void*>{hidden.window(), second.window()}));

    // Lights come with the items that carry them, each once.
    auto light = rova::PointLight::create();
    auto parent = rova::GLGraphicsItem::create();
    auto lit = rova::GLMeshItem::create({.lights = {light}});
    parent->addChildItem(lit);
    hidden.addItem(parent);
    hidden.addItem(rova::GLMeshItem::create({.lights = {light}}));
    EXPECT_EQ(hidden.light_group.items(), std::vector<rova::ItemPtr>{light});
    EXPECT_EQ(lit->view(), &hidden);

    EXPECT_THROW(hidden.renderCamera(), tavex::IndexError);
}

TEST_F(SceneTest, FramesClearToTheBackgroundAndCamerasSeeTheItems) {
    Scene scene({.visible = false});
    scene.setBackgroundColor({0.25, 0.5, 0.75, 1});
    auto p = rova::plane(2, 2);
    scene.addItem(rova::GLMeshItem::create({.vertexes = p.verts,
                                            .normals = p.normals,
                                            .material = std::make_shared<rova::Material>(
                                                rova::MaterialOptions{.diffuse = {1, 0, 0}})}));
    auto camera = rova::RGBCamera::create(nullptr, {.img_size = {8, 6}});
    scene.addCamera(camera);
    scene.addCamera(camera);  // once only
    EXPECT_EQ(scene.renderCameras().size(), 1u);
    scene.update();  // sets the clear colour the camera then clears with
    const tavex::NdArray picture = scene.renderCamera(-1);
    ASSERT_EQ(picture.shape(), (std::vector<int64_t>{6, 8, 3}));
    EXPECT_EQ(picture.at_flat((3 * 8 + 4) * 3), 1.0);  // the red square in the middle
    EXPECT_EQ(picture.at_flat(0), 0.25);               // the corner: background
    EXPECT_EQ(picture.at_flat(2), 0.75);
    EXPECT_EQ(glfwGetCurrentContext(), nullptr);
    scene.with([&] { camera->delete_(); });
}

TEST_F(SceneTest, WheelAndDragSteps) {
    DrivenScene scene({.visible = false});
    const double k = 2 * 5 * std::tan(22.5 * std::numbers::pi / 180) * 0.1;  // 0.4142
    scene.wheelEvent(nullptr, 0, 1);
    EXPECT_NEAR(eyeOf(scene)[2], 5 - k, 1e-6);
    scene.cameraLookAt({0, 0, 5}, {0, 0, 0}, {0, 1, 0});
    scene.keys = {Key::LEFT_CONTROL};
    scene.wheelEvent(nullptr, 0, 1);
    EXPECT_NEAR(eyeOf(scene)[2], 5 - k * 0.1, 1e-6);
    scene.keys = {Key::LEFT_ALT};
    scene.wheelEvent(nullptr, 0, 1);
    EXPECT_NEAR(scene.viewCamera().fov(), 45 * 0.999, 1e-9);
    scene.keys = {Key::RIGHT_ALT};  // right-hand modifiers do not count
    scene.wheelEvent(nullptr, 0, 0);
    EXPECT_NEAR(scene.viewCamera().fov(), 45 * 0.999, 1e-9);
    scene.viewCamera().set_fov(45);

    struct Case {
        const char* name;
        int button;
        std::set<int> keys;
        double dx, dy;
        rova::Vec3d eye;  // worked out from the start eye (0, 0, 5)
    };
    const double s10 = 5 * std::sin(10 * std::numbers::pi / 180),
                 c10 = 5 * std::cos(10 * std::numbers::pi / 180);
    const double pan = 100 * 2 * 5 * std::tan(22.5 * std::numbers::pi / 180) * 0.001;
    const std::vector<Case> cases = {
        {"left 10 px right: 10 degrees about y", GLFW_MOUSE_BUTTON_LEFT, {}, 10, 0, {-s10, 0, c10}},
        {"Shift, a tie: the vertical part only",
         GLFW_MOUSE_BUTTON_LEFT,
         {Key::LEFT_SHIFT},
         10,
         -10,
         {0, -s10, c10}},
        {"Alt: a roll keeps the eye", GLFW_MOUSE_BUTTON_LEFT, {Key::LEFT_ALT}, 10, 0, {0, 0, 5}},
        {"middle 100 px right: the scene follows",
         GLFW_MOUSE_BUTTON_MIDDLE,
         {},
         100,
         0,
         {-pan, 0, 5}},
        {"no button held: nothing", -1, {}, 10, 0, {0, 0, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scene.cameraLookAt({0, 0, 5}, {0, 0, 0}, {0, 1, 0});
        scene.keys = c.keys;
        scene.buttons = c.button < 0 ? std::set<int>{} : std::set<int>{c.button};
        scene.cursor = {100, 100};
        scene.mousePressEvent(nullptr, GLFW_MOUSE_BUTTON_LEFT, GLFW_PRESS, 0);
        scene.mouseMoveEvent(nullptr, 100 + c.dx, 100 + c.dy);
        const auto eye = eyeOf(scene);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(eye[i], c.eye[i], 1e-4) << "axis " << i;
    }
    // The roll: 0.2 degrees per pixel turns the up vector by 2 degrees.
    scene.cameraLookAt({0, 0, 5}, {0, 0, 0}, {0, 1, 0});
    scene.keys = {Key::LEFT_ALT};
    scene.buttons = {GLFW_MOUSE_BUTTON_LEFT};
    scene.mousePressEvent(nullptr, GLFW_MOUSE_BUTTON_LEFT, GLFW_PRESS, 0);
    scene.mouseMoveEvent(nullptr, 110, 100);
    const auto v6 = scene.viewCamera().get_vector6d();
    EXPECT_NEAR(std::abs(v6[5]), 2.0, 1e-4);
}

TEST_F(SceneTest, KeysEscapeAndHandlerErrors) {
    DrivenScene a({.win_width = 32, .win_height = 32});
    Scene b({.visible = false});
    int escapes = 0, ones = 0;
    a.addKeyBinding(Key::ESCAPE, [&] { ++escapes; });
    a.addKeyBinding(Key::NUM_1, [&] { ones = -100; });
    a.addKeyBinding(Key::NUM_1, [&] { ++ones; });  // replaces the first
    a.keyPressEvent(nullptr, Key::ESCAPE, 0, GLFW_PRESS, 0);
    EXPECT_TRUE(a.windowShouldClose() && b.windowShouldClose());
    EXPECT_EQ(escapes, 1);
    a.keyPressEvent(nullptr, 49, 0, GLFW_PRESS, 0);
    a.keyPressEvent(nullptr, 49, 0, GLFW_REPEAT, 0);
    a.keyPressEvent(nullptr, GLFW_KEY_KP_1, 0, GLFW_PRESS, 0);
    EXPECT_EQ(ones, 1);
    EXPECT_EQ(Key::names().size(), 61u);
    EXPECT_NO_THROW(a.update());  // a close request still draws a frame

    // An exception of a handler called by GLFW waits for update().
    a.throw_on_resize = true;
    const int resizes = a.resizes;
    glfwSetWindowSize(static_cast<GLFWwindow*>(a.window()), 48, 48);
    // The size event comes through GLFW once the server has done it, however long that takes.
    ASSERT_TRUE(tavex::testing::wait_until([&] {
        glfwWaitEventsTimeout(0.1);
        return a.resizes > resizes;
    }));
    try {
        a.update();
        ADD_FAILURE() << "the handler's exception was lost";
    } catch (const tavex::RuntimeError& e) {
        EXPECT_STREQ(e.what(), "resize handler failed");
    }
    a.throw_on_resize = false;
    EXPECT_NO_THROW(a.update());
}

TEST_F(SceneTest, ScopedUseAndTermination) {
    Scene outer({.visible = false}), inner({.visible = false});
    outer.with([&] {
        inner.with([] {});
        EXPECT_EQ(glfwGetCurrentContext(), outer.window());  // the outer context is back
    });
    EXPECT_EQ(glfwGetCurrentContext(), nullptr);
    tavex::testing::CoutCapture out;
    EXPECT_THROW(outer.with([] { throw tavex::ValueError("bad"); }), tavex::ValueError);
    EXPECT_NE(out.text().find("An exception occurred: ValueError: bad"), std::string::npos);
    EXPECT_EQ(glfwGetCurrentContext(), nullptr);

    outer.terminate();
    EXPECT_TRUE(Scene::windows().empty());
    EXPECT_THROW(inner.update(), tavex::RuntimeError);  // its window is gone
    EXPECT_THROW(inner.keyPressEvent(nullptr, Key::ESCAPE, 0, GLFW_PRESS, 0), tavex::RuntimeError);
    Scene fresh({.visible = false});  // GLFW starts again
    EXPECT_NO_THROW(fresh.update());
    EXPECT_EQ(Scene::windows().size(), 1u);
}
