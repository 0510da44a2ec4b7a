/*
 * Scene puts a GLFW window, with an OpenGL 3.3 compatibility context, under a HostView, or shares
 * the window of a parent scene. GLFW's state is held process-wide: a started flag, a start counter
 * and the windows made since the last start, so a scene from an earlier start refuses work through
 * requireAlive(). The window's C callbacks reach the scene through SceneCallbacks, which keeps any
 * exception. update() polls events, rethrows what a callback kept, then paints through the view
 * camera and swaps buffers. Mouse, wheel and key events steer the view camera, and Escape flags
 * every window to close.
 */
#include <epoxy/gl.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "rova/items/scene.h"

#include <algorithm>
#include <cmath>

#include "rova/items/camera.h"
#include "rova/items/sensor.h"
#include "utils/errors.h"

namespace rova {

namespace {

// GLFW's library state as the scenes see it: whether it is initialised, a counter of its starts
// (windows of an earlier start are gone), and the windows made since the last start.
bool g_initialized = false;
// Raised at each glfwInit; a scene stores the value it was made under, so one made at start 1 is
// refused by requireAlive once GLFW has been restarted at start 2.
uint64_t g_generation = 0;
// Holds only windows a scene created itself, not parents' windows shared by children; emptied by
// terminate() and by a failed window creation.
std::vector<GLFWwindow*> g_windows;

// The scene holds its window as void*; this casts it back for GLFW calls.
GLFWwindow* win(void* w) { return static_cast<GLFWwindow*>(w); }

}  // namespace

// Built on the first call and kept for the process: each key's name paired with its code, in the
// order written.
const std::vector<std::pair<const char*, int>>& Key::names() {
    static const std::vector<std::pair<const char*, int>> table = {{"LEFT_SHIFT", LEFT_SHIFT},
                                                                   {"LEFT_CONTROL", LEFT_CONTROL},
                                                                   {"LEFT_ALT", LEFT_ALT},
                                                                   {"RIGHT_SHIFT", RIGHT_SHIFT},
                                                                   {"RIGHT_CONTROL", RIGHT_CONTROL},
                                                                   {"RIGHT_ALT", RIGHT_ALT},
                                                                   {"SPACE", SPACE},
                                                                   {"ESCAPE", ESCAPE},
                                                                   {"ENTER", ENTER},
                                                                   {"TAB", TAB},
                                                                   {"BACKSPACE", BACKSPACE},
                                                                   {"DELETE", DELETE},
                                                                   {"UP", UP},
                                                                   {"DOWN", DOWN},
                                                                   {"LEFT", LEFT},
                                                                   {"RIGHT", RIGHT},
                                                                   {"A", A},
                                                                   {"B", B},
                                                                   {"C", C},
                                                                   {"D", D},
                                                                   {"E", E},
                                                                   {"F", F},
                                                                   {"G", G},
                                                                   {"H", H},
                                                                   {"I", I},
                                                                   {"J", J},
                                                                   {"K", K},
                                                                   {"L", L},
                                                                   {"M", M},
                                                                   {"N", N},
                                                                   {"O", O},
                                                                   {"P", P},
                                                                   {"Q", Q},
                                                                   {"R", R},
                                                                   {"S", S},
                                                                   {"T", T},
                                                                   {"U", U},
                                                                   {"V", V},
                                                                   {"W", W},
                                                                   {"X", X},
                                                                   {"Y", Y},
                                                                   {"Z", Z},
                                                                   {"F1", F1},
                                                                   {"F2", F2},
                                                                   {"F3", F3},
                                                                   {"F4", F4},
                                                                   {"F5", F5},
                                                                   {"F6", F6},
                                                                   {"F7", F7},
                                                                   {"F8", F8},
                                                                   {"F9", F9},
                                                                   {"NUM_0", NUM_0},
                                                                   {"NUM_1", NUM_1},
                                                                   {"NUM_2", NUM_2},
                                                                   {"NUM_3", NUM_3},
                                                                   {"NUM_4", NUM_4},
                                                                   {"NUM_5", NUM_5},
                                                                   {"NUM_6", NUM_6},
                                                                   {"NUM_7", NUM_7},
                                                                   {"NUM_8", NUM_8},
                                                                   {"NUM_9", NUM_9}};
    return table;
}

// The C callbacks: each finds its scene and keeps any exception for update() to rethrow, so that
// none unwinds through GLFW.
struct SceneCallbacks {
    // The scene is found through the window's user pointer; a null pointer, as the scene's
    // destructor leaves it, means the event is dropped.
    template <class F>
    static void guarded(GLFWwindow* window, F&& body) {
        auto* scene = static_cast<Scene*>(glfwGetWindowUserPointer(window));
        if (scene == nullptr) return;
        try {
            body(*scene);
        } catch (...) {
            // Only the first exception is kept until update() takes it; later ones raised before
            // then are lost.
            if (!scene->pending_) scene->pending_ = std::current_exception();
        }
    }
    // Each callback forwards GLFW's arguments unchanged to the scene's event method of the same
    // kind.
    static void button(GLFWwindow* w, int b, int a, int m) {
        guarded(w, [&](Scene& s) { s.mousePressEvent(w, b, a, m); });
    }
    static void cursor(GLFWwindow* w, double x, double y) {
        guarded(w, [&](Scene& s) { s.mouseMoveEvent(w, x, y); });
    }
    static void scroll(GLFWwindow* w, double x, double y) {
        guarded(w, [&](Scene& s) { s.wheelEvent(w, x, y); });
    }
    static void key(GLFWwindow* w, int k, int sc, int a, int m) {
        guarded(w, [&](Scene& s) { s.keyPressEvent(w, k, sc, a, m); });
    }
    static void close(GLFWwindow* w) {
        guarded(w, [&](Scene& s) { s.closeEvent(); });
    }
    static void size(GLFWwindow* w, int width, int height) {
        guarded(w, [&](Scene& s) { s.resizeEvent(w, width, height); });
    }
};

Scene::Scene(SceneOptions o) : _visible(o.visible) {
    // GLFW is started at most once per start: after terminate() the next scene calls glfwInit
    // again and raises the counter, which turns older scenes stale.
    if (!g_initialized) {
        if (glfwInit() != GLFW_TRUE) throw tavex::RuntimeError("GLFW can't be initialized");
        g_initialized = true;
        ++g_generation;
    }
    generation_ = g_generation;
    // A hidden scene's window is 1x1, whatever size was asked.
    if (!o.visible) o.win_width = o.win_height = 1;
    glfwWindowHint(GLFW_VISIBLE, o.visible ? GLFW_TRUE : GLFW_FALSE);
    // These hints apply to the next glfwCreateWindow: native context API, OpenGL 3.3 compatibility
    // profile, 4 samples.
    glfwWindowHint(GLFW_CONTEXT_CREATION_API, GLFW_NATIVE_CONTEXT_API);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_COMPAT_PROFILE);
    glfwWindowHint(GLFW_SAMPLES, 4);
    // Without a parent the scene creates and owns its window and hooks the callbacks to itself;
    // with one it shares the parent's window and owns nothing, and the window's events keep going
    // to the parent.
    if (o.parent == nullptr) {
        GLFWwindow* w =
            glfwCreateWindow(o.win_width, o.win_height, o.title.c_str(), nullptr, nullptr);
        if (w == nullptr) {
            // A failed window ends GLFW altogether: the flag is cleared and the list emptied, so
            // every existing scene then fails requireAlive and the next scene starts GLFW over.
            glfwTerminate();
            g_initialized = false;
            g_windows.clear();
            throw tavex::RuntimeError("GLFW Pbuffer can't be created");
        }
        _window = w;
        owns_window_ = true;
        g_windows.push_back(w);
        // Resizing keeps the starting width:height, e.g. 800x600 stays 4:3.
        glfwSetWindowAspectRatio(w, o.win_width, o.win_height);
        glfwSetWindowUserPointer(w, this);
        glfwSetMouseButtonCallback(w, &SceneCallbacks::button);
        glfwSetCursorPosCallback(w, &SceneCallbacks::cursor);
        glfwSetScrollCallback(w, &SceneCallbacks::scroll);
        glfwSetKeyCallback(w, &SceneCallbacks::key);
        glfwSetWindowCloseCallback(w, &SceneCallbacks::close);
        glfwSetWindowSizeCallback(w, &SceneCallbacks::size);
    } else {
        // A parent from before the last terminate() has no window left to share.
        o.parent->requireAlive();
        _window = o.parent->_window;
    }
    // The default view camera sits 5 units out on +z, looks at the origin with y up and a 45
    // degree field of view; setViewCamera also adds it as an item.
    setViewCamera(
        Camera::create({.eye = {0, 0, 5}, .center = {0, 0, 0}, .up = {0, 1, 0}, .fov = 45}));
    bg_color = {0.7f, 0.7f, 0.7f, 1.0f};
}

Scene::~Scene() {
    // The window stays until GLFW is terminated; it only stops calling this scene.
    if (owns_window_ && g_initialized && generation_ == g_generation)
        glfwSetWindowUserPointer(win(_window), nullptr);
}

// Fails both after terminate() and after GLFW was started again since this scene was made.
void Scene::requireAlive() const {
    if (!g_initialized || generation_ != g_generation)
        throw tavex::RuntimeError("GLFW was terminated: the window of this scene no longer exists");
}

// Only the windows scenes created since the last start, as void*.
std::vector<void*> Scene::windows() { return {g_windows.begin(), g_windows.end()}; }

void Scene::setVisible(bool val) {
    requireAlive();
    _visible = val;
    if (val)
        glfwShowWindow(win(_window));
    else
        glfwHideWindow(win(_window));
}

// Each component is narrowed to float as given, without a range check.
void Scene::setBackgroundColor(const std::array<double, 4>& c) {
    bg_color = {static_cast<float>(c[0]), static_cast<float>(c[1]), static_cast<float>(c[2]),
                static_cast<float>(c[3])};
}

void Scene::cameraLookAt(const Vec3d& eye, const Vec3d& center, const Vec3d& up) {
    _camera->set_view_matrix(Matrix4x4::lookAt(eye, center, up));
}

bool Scene::windowShouldClose() {
    requireAlive();
    return glfwWindowShouldClose(win(_window)) == GLFW_TRUE;
}

// Polling runs the callbacks first, so an exception one of them kept is rethrown here before
// anything is drawn; the slot is emptied before the rethrow so the next update starts clean.
void Scene::update() {
    requireAlive();
    glfwPollEvents();
    if (pending_) {
        std::exception_ptr error = pending_;
        pending_ = nullptr;
        std::rethrow_exception(error);
    }
    with([&] {
        paintScene(*_camera);
        glfwSwapBuffers(win(_window));
    });
}

// glfwTerminate destroys every window, so all existing scenes go stale; a second call finds the
// flag cleared and does nothing.
void Scene::terminate() {
    if (!g_initialized) return;
    glfwTerminate();
    g_initialized = false;
    g_windows.clear();
}

// An offscreen camera becomes a render camera of this scene instead of a drawn item.
void Scene::addItem(const ItemPtr& item) {
    if (auto camera = std::dynamic_pointer_cast<OffscreenCamera>(item)) {
        addCamera(camera);
        return;
    }
    HostView::addItem(item);
}

// A null camera or one already listed is ignored; a new one is told this scene is its view.
void Scene::addCamera(const std::shared_ptr<OffscreenCamera>& camera) {
    if (!camera) return;
    if (std::find(_render_cameras.begin(), _render_cameras.end(), camera) != _render_cameras.end())
        return;
    _render_cameras.push_back(camera);
    camera->setView(this);
}

tavex::NdArray Scene::renderCamera(int idx) {
    const auto n = static_cast<int>(_render_cameras.size());
    // Negative indices count from the end: with 3 cameras, -1 is camera 2 and -4 raises
    // IndexError.
    const int at = idx < 0 ? idx + n : idx;
    if (at < 0 || at >= n) throw tavex::IndexError("list index out of range");
    OffscreenCamera* camera = _render_cameras[static_cast<std::size_t>(at)].get();
    if (auto* rgb = dynamic_cast<RGBCamera*>(camera)) return rgb->render();
    // Any camera that is not an RGBCamera is taken for a DepthCamera; the cast to a reference
    // throws std::bad_cast if it is neither.
    return dynamic_cast<DepthCamera&>(*camera).render();
}

// A null camera keeps the current one; the previous camera is not removed from the items here.
void Scene::setViewCamera(const std::shared_ptr<Camera>& camera) {
    if (!camera) return;
    _camera = camera;
    HostView::addItem(camera);
}

void Scene::makeCurrent() {
    requireAlive();
    glfwMakeContextCurrent(win(_window));
}

void Scene::doneCurrent() {
    if (g_initialized) glfwMakeContextCurrent(nullptr);
}

// The returned function restores whatever context was current, even none; after terminate()
// neither the save nor the restore calls GLFW.
std::function<void()> Scene::saveCurrent() {
    if (!g_initialized) return [] {};
    GLFWwindow* before = glfwGetCurrentContext();
    return [before] {
        if (g_initialized) glfwMakeContextCurrent(before);
    };
}

const void* Scene::contextId() const { return nullptr; }

bool Scene::keyHeld(int key) const { return glfwGetKey(win(_window), key) == GLFW_PRESS; }

bool Scene::buttonHeld(int button) const {
    return glfwGetMouseButton(win(_window), button) == GLFW_PRESS;
}

std::array<double, 2> Scene::cursorPos() const {
    std::array<double, 2> p{};
    glfwGetCursorPos(win(_window), &p[0], &p[1]);
    return p;
}

// --- input ---

void Scene::wheelEvent(void*, double, double yoffset) {
    // Left Control makes a step ten times finer; with Left Alt one notch scales the field of view
    // by 0.999, so 45 becomes 44.955, else the step goes to pan.
    const double step = keyHeld(GLFW_KEY_LEFT_CONTROL) ? yoffset * 0.1 : yoffset;
    if (keyHeld(GLFW_KEY_LEFT_ALT))
        _camera->set_fov(_camera->fov() * std::pow(0.999, step));
    else
        _camera->pan(0.0, 0.0, step, 0.1);
}

// Only a press of the left or middle button starts a drag, from the cursor position at that
// moment; releases and other buttons are ignored.
void Scene::mousePressEvent(void*, int button, int action, int) {
    if (action != GLFW_PRESS) return;
    if (button != GLFW_MOUSE_BUTTON_LEFT && button != GLFW_MOUSE_BUTTON_MIDDLE) return;
    const auto p = cursorPos();
    pressCamera(drag, *_camera, p[0], p[1]);
}

// A drag moves only while left or middle is held; with both held it counts as left, and the three
// left-hand modifiers go along.
void Scene::mouseMoveEvent(void*, double xpos, double ypos) {
    const bool left = buttonHeld(GLFW_MOUSE_BUTTON_LEFT);
    const bool middle = buttonHeld(GLFW_MOUSE_BUTTON_MIDDLE);
    if (!left && !middle) return;
    const bool ctrl = keyHeld(GLFW_KEY_LEFT_CONTROL), shift = keyHeld(GLFW_KEY_LEFT_SHIFT),
               alt = keyHeld(GLFW_KEY_LEFT_ALT);
    dragCamera(drag, *_camera, xpos, ypos, left ? DragButton::Left : DragButton::Middle, ctrl,
               shift, alt);
}

// Escape flags every window of this start to close, not only this one, and still runs a binding
// for it; a binding with an empty function is skipped.
void Scene::keyPressEvent(void*, int key, int, int action, int) {
    if (action != GLFW_PRESS) return;
    if (key == GLFW_KEY_ESCAPE) {
        requireAlive();
        for (GLFWwindow* w : g_windows) glfwSetWindowShouldClose(w, GLFW_TRUE);
    }
    if (auto it = key_bindings.find(key); it != key_bindings.end() && it->second) it->second();
}

// Only sets the close flag for windowShouldClose() to report; the window stays until GLFW ends.
void Scene::closeEvent() {
    requireAlive();
    glfwSetWindowShouldClose(win(_window), GLFW_TRUE);
}

// The viewport is set to the size GLFW reports, inside the same with() wrapper that update()
// paints in.
void Scene::resizeEvent(void*, int width, int height) {
    with([&] { glViewport(0, 0, width, height); });
}

// A later binding for the same key replaces the earlier one; an empty callback stays stored but
// keyPressEvent skips it.
void Scene::addKeyBinding(int key, std::function<void()> callback) {
    key_bindings[key] = std::move(callback);
}

}  // namespace rova
