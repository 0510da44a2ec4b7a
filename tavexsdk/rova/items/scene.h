// Scene: a 3-D scene in a GLFW window of its own, without Qt, driven by the application's loop.
//
//   rova::Scene scene({.win_width = 800, .win_height = 600, .title = "arm"});
//   scene.addItem(mesh);                    // drawable trees; their lights join light_group
//   scene.addKeyBinding(rova::Key::SPACE, [&] { paused = !paused; });
//   while (!scene.windowShouldClose()) scene.update();   // events, then one frame
//   scene.terminate();
//
// A hidden scene (visible false) has a 1 x 1 window whose context serves off-screen cameras
// (addCamera, renderCamera). A scene made with a parent draws into the parent's window and
// context and registers no input handlers.
//
// Input (handled inside update(), during event polling): a left drag orbits the view camera, a
// middle drag pans, the wheel dollies (Alt: field of view), Control gives finer steps, Shift locks
// the drag to its dominant axis, Alt turns a left drag into a roll; Escape asks every scene window
// to close; bound keys run their callables once per press. An exception thrown by a handler or a
// binding never crosses GLFW's C code: it is kept and rethrown by update() after polling.
//
// After terminate() (of any scene) every window is gone: the operations of scenes made before it
// throw RuntimeError instead of touching freed windows; a new scene starts GLFW again.
#pragma once

#include <array>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rova/HostView.h"
#include "rova/items/view_control.h"
#include "utils/value/ndarray.h"

namespace rova {

class Camera;
class OffscreenCamera;

struct SceneOptions {
    int win_width = 800;
    int win_height = 600;
    bool visible = true;  // false: a hidden 1 x 1 window
    class Scene* parent = nullptr;
    std::string title = "";
};

// GLFW key codes by name (the digits of the main row are NUM_0..NUM_9). Other keys can be bound
// by their GLFW code.
struct Key {
    static constexpr int LEFT_SHIFT = 340, LEFT_CONTROL = 341, LEFT_ALT = 342, RIGHT_SHIFT = 344,
                         RIGHT_CONTROL = 345, RIGHT_ALT = 346;
    static constexpr int SPACE = 32, ESCAPE = 256, ENTER = 257, TAB = 258, BACKSPACE = 259,
                         DELETE = 261, UP = 265, DOWN = 264, LEFT = 263, RIGHT = 262;
    static constexpr int A = 65, B = 66, C = 67, D = 68, E = 69, F = 70, G = 71, H = 72, I = 73,
                         J = 74, K = 75, L = 76, M = 77, N = 78, O = 79, P = 80, Q = 81, R = 82,
                         S = 83, T = 84, U = 85, V = 86, W = 87, X = 88, Y = 89, Z = 90;
    static constexpr int F1 = 290, F2 = 291, F3 = 292, F4 = 293, F5 = 294, F6 = 295, F7 = 296,
                         F8 = 297, F9 = 298;
    static constexpr int NUM_0 = 48, NUM_1 = 49, NUM_2 = 50, NUM_3 = 51, NUM_4 = 52, NUM_5 = 53,
                         NUM_6 = 54, NUM_7 = 55, NUM_8 = 56, NUM_9 = 57;
    // The 61 names with their codes, in the table's order.
    static const std::vector<std::pair<const char*, int>>& names();
};

class Scene : public HostView {
public:
    // Starts GLFW (RuntimeError "GLFW can't be initialized") and, without a parent, opens the
    // window: an OpenGL 3.3 compatibility context with 4 samples, its aspect ratio locked (a
    // failed window: GLFW is terminated, RuntimeError "GLFW Pbuffer can't be created"). No context
    // is current afterwards.
    explicit Scene(SceneOptions options = {});
    ~Scene() override;

    bool visible() const { return _visible; }
    void setVisible(bool val);
    // Stored as given (no 0..255 scaling); the next update clears with it.
    void setBackgroundColor(const std::array<double, 4>& color);
    void cameraLookAt(const Vec3d& eye, const Vec3d& center, const Vec3d& up);
    bool windowShouldClose();
    // Polls events (handlers run; a stored handler exception is rethrown here), then with the
    // context current: clear, shadow maps, lights, items, buffer swap.
    void update();
    // Terminates GLFW: every window of every scene is destroyed.
    void terminate();

    // Adds item trees (their lights join light_group). An off-screen camera is registered with
    // addCamera instead.
    void addItem(const ItemPtr& item) override;
    // Registers an off-screen camera once and attaches it to this scene.
    void addCamera(const std::shared_ptr<OffscreenCamera>& camera);
    // The picture of the registered camera at `idx` (negative counts from the end; IndexError
    // outside the list), rendered with its defaults.
    tavex::NdArray renderCamera(int idx = 0);
    const std::vector<std::shared_ptr<OffscreenCamera>>& renderCameras() const {
        return _render_cameras;
    }
    // Makes `camera` the view camera from the next frame on; it joins item_group (the former one
    // stays there).
    void setViewCamera(const std::shared_ptr<Camera>& camera);
    Camera& viewCamera() override { return *_camera; }

    void makeCurrent() override;
    void doneCurrent() override;

    // --- input handlers (GLFW's callback arguments; `window` is the GLFW window) ---
    virtual void mousePressEvent(void* window, int button, int action, int mods);
    virtual void mouseMoveEvent(void* window, double xpos, double ypos);
    virtual void wheelEvent(void* window, double xoffset, double yoffset);
    virtual void keyPressEvent(void* window, int key, int scancode, int action, int mods);
    virtual void closeEvent();
    // Sets the viewport (in the scene's context); the camera's aspect stays.
    virtual void resizeEvent(void* window, int width, int height);
    // Runs `callback` at each press of `key` (a second binding of a key replaces the first).
    void addKeyBinding(int key, std::function<void()> callback);

    std::map<int, std::function<void()>> key_bindings;
    DragState drag;  // press_pos, last_pos, cam_pressed_matrix

    // The windows scenes have created since GLFW last started, in creation order.
    static std::vector<void*> windows();
    void* window() const { return _window; }

protected:
    // GLFW's input state, overridable so that handlers can be driven without real X events.
    virtual bool keyHeld(int key) const;
    virtual bool buttonHeld(int button) const;
    virtual std::array<double, 2> cursorPos() const;
    std::function<void()> saveCurrent() override;
    const void* contextId() const override;

private:
    friend struct SceneCallbacks;
    void requireAlive() const;

    bool _visible;
    void* _window = nullptr;
    bool owns_window_ = false;
    uint64_t generation_ = 0;
    std::vector<std::shared_ptr<OffscreenCamera>> _render_cameras;
    std::shared_ptr<Camera> _camera;
    std::exception_ptr pending_;
};

}  // namespace rova
