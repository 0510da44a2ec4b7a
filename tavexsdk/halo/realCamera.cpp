/*
 * Drives a physical camera through a CameraBackend, with a background fetch thread that fills a
 * small frame ring; HaloCamera adds rectification and optional differencing on top. RealCamera
 * owns the thread handle, but the thread holds only a shared_ptr to Core, which keeps the mutex,
 * the back end, the ring, status flags and callbacks, and every back-end call runs under that
 * mutex. Construction opens the device through init, which must read a frame within three tries
 * before the thread starts. The thread then reads at its own pace, prints and notifies callbacks
 * on each change of connection state, and readers pull frames from the ring at a throttled rate.
 */
#include "halo/realCamera.h"

#include <chrono>
#include <exception>
#include <iostream>
#include <limits>
#include <mutex>

#ifdef _WIN32
#include <windows.h>
#endif

#include "halo/cameraBackend.h"
#include "utils/callback_manager.h"
#include "utils/errors.h"
#include "utils/functions.h"
#include "utils/value/pytext.h"

namespace tavex {

namespace {

using Clock = std::chrono::steady_clock;

// Steady-clock nanoseconds, used only for differences, so the epoch does not matter.
std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// The integer value of a camera index given as a number or as its decimal text.
int cam_index(const CameraTarget& cam_id) {
    if (const int* index = std::get_if<int>(&cam_id)) return *index;
    const std::int64_t value = parse_py_int(std::get<std::string>(cam_id));
    // The parsed value is held as 64 bits, so text beyond the int range throws OverflowError
    // instead of being narrowed.
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
        throw OverflowError("camera index out of range: " + std::get<std::string>(cam_id));
    }
    return static_cast<int>(value);
}

std::string target_text(const CameraTarget& cam_id) {
    if (const int* index = std::get_if<int>(&cam_id)) return std::to_string(*index);
    return std::get<std::string>(cam_id);
}

// Builds the whole line before a single stream write so that prints from the fetch thread and from
// callers are less likely to split mid-line.
void print_line(const std::string& line) { std::cout << line + "\n" << std::flush; }

}  // namespace

void accurate_sleep(double seconds) {
    // The negated test returns at once for zero, negative and NaN durations.
    if (!(seconds > 0)) return;
#ifdef _WIN32
    constexpr DWORD kCreateWaitableTimerHighResolution = 0x00000002;
    HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, kCreateWaitableTimerHighResolution,
                                          TIMER_ALL_ACCESS);
    if (!timer) {  // older systems: no high-resolution timer
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        return;
    }
    LARGE_INTEGER due;
    due.QuadPart = waitable_timer_due_time(seconds);
    // A negative due time is relative; the timer is one-shot (period 0) with no completion
    // routine.
    SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE);
    WaitForSingleObject(timer, INFINITE);
    CancelWaitableTimer(timer);
    CloseHandle(timer);
#else
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
#endif
}

std::int64_t waitable_timer_due_time(double seconds) {
    // Waitable-timer due times count 100-nanosecond units and a negative value means relative to
    // now, so 0.002 s becomes -20000.
    return static_cast<std::int64_t>(seconds * -10'000'000.0);
}

// ---- shared state of a camera and its fetch thread -------------------------------------------

struct RealCamera::Core {
    // Held across every call on the back end (reads, release, properties), so a read and a release
    // never overlap; frames are also put into the ring under it, so none from a closed back end
    // lands after release emptied the ring.
    std::mutex backend_mutex;
    // Null once released; pass, the property calls and init check it under backend_mutex before
    // use.
    std::unique_ptr<CameraBackend> cam;
    // Frames put by the fetch thread and init, taken by get_raw_frame, and cleared by release; it
    // is built with size 5.
    CircularBuffer<cv::Mat> img_buff{5};

    std::atomic<int> cam_id{0};
    // streaming asks the loop to continue; running reports whether run is still executing and is
    // cleared as its last step.
    std::atomic<bool> streaming{false};
    // Connection state as last seen by pass; it changes only when a pass's read outcome differs
    // from it.
    std::atomic<bool> connected{false};
    std::atomic<bool> running{false};
    CallbackManager callbacks;
    std::string last_read_error;  // fetch thread only

    void notify() { callbacks._notify_callbacks(); }
    void run();
    void pass();
};

void RealCamera::Core::run() {
    // Checked once per pass, so a stop request takes effect after the current pass and its pacing
    // sleep.
    while (streaming.load()) {
        const auto t0 = Clock::now();
        try {
            pass();
        } catch (const std::exception& e) {
            print_line(std::string("In SDK: camera fetch error: ") + e.what());
        } catch (...) {
            print_line("In SDK: camera fetch error");
        }
        // A pass shorter than kFetchPeriod sleeps out the rest, so passes start at most once per
        // period; slower passes loop again at once.
        const double spent = std::chrono::duration<double>(Clock::now() - t0).count();
        if (spent < kFetchPeriod) accurate_sleep(kFetchPeriod - spent);
    }
    running.store(false);
}

void RealCamera::Core::pass() {
    bool ret = false;
    {
        std::lock_guard lock(backend_mutex);
        if (!cam) return;  // released: the thread only keeps its pace
        try {
            auto [ok, frame] = cam->read();
            ret = ok && frame && !frame->empty();
            if (ret) img_buff.put(std::move(*frame));
            // Cleared after any read that did not throw, so an error that comes back after such a
            // read is printed again.
            last_read_error.clear();
        } catch (const std::exception& e) {
            // A throwing read is a failed read; the same error is printed once per run.
            if (last_read_error != e.what()) {
                last_read_error = e.what();
                print_line("In SDK: camera " + std::to_string(cam_id.load()) +
                           " read error: " + last_read_error);
            }
        }
    }
    // The state change is judged after the lock is dropped, so callbacks run without backend_mutex
    // held.
    const bool was = connected.load();
    if (ret == was) return;
    connected.store(ret);
    print_line("In SDK: [Network] Camera " + std::to_string(cam_id.load()) +
               (ret ? " connected" : " disconnected"));
    // A throwing callback is printed and swallowed so that the fetch loop keeps running.
    try {
        notify();
    } catch (const std::exception& e) {
        print_line(std::string("In SDK: camera callback error: ") + e.what());
    }
}

// ---- RealCamera ------------------------------------------------------------------------------

RealCamera::RealCamera(const CameraTarget& cam_id, const CameraOptions& options)
    : size_(options.size.value_or(cv::Size(640, 480))),
      api_(options.api.value_or(DEFAULT_API)),
      sensor_type_(options.sensor_type ? *options.sensor_type : SensorType::from_name("Halo")),
      disable_auto_wb_(options.disable_auto_wb),
      data_loop_time_ns_(now_ns()),
      core_(std::make_shared<Core>()) {
    // A destructor does not run for a half-built object, so on a failed open release closes any
    // back end selectBackend created and the thread is stopped in case it started, before the
    // error is rethrown.
    try {
        init(cam_id, size_, api_);
    } catch (...) {
        try {
            release();
        } catch (...) {
            // the opening error is the one to report
        }
        stop_fetch_thread();
        throw;
    }
}

RealCamera::~RealCamera() {
    try {
        release();
    } catch (...) {
        // a failing device close must not stop the thread from being stopped
    }
    stop_fetch_thread();
}

void RealCamera::init(const CameraTarget& cam_id, std::optional<cv::Size> size,
                      std::optional<CameraSource> api) {
    // The index is stored before release and selectBackend so that the factory and the log lines
    // see the new id.
    const int index = cam_index(cam_id);
    core_->cam_id.store(index);
    if (api) api_ = *api;
    if (size) size_ = *size;
    // Closes any previous back end and empties the ring before a new one is created.
    release();
    selectBackend();

    bool ok = false;
    {
        std::lock_guard lock(core_->backend_mutex);
        // Up to three reads to get a first frame; the loop also stops if no back end is present.
        for (int attempt = 0; attempt < 3 && !ok && core_->cam; ++attempt) {
            auto [ret, frame] = core_->cam->read();
            if (ret && frame && !frame->empty()) {
                core_->img_buff.put(std::move(*frame));
                ok = true;
            }
        }
    }
    if (!ok) throw RuntimeError("[ERROR] Cannot open camera " + target_text(cam_id));
    // Re-init on a camera whose thread is running keeps that thread, which uses the new back end
    // from its next pass.
    if (!fetching()) start_fetch_thread();
}

void RealCamera::selectBackend() {
    // Created before the lock is taken; any previous back end is swapped out under the lock and
    // closed after it is dropped.
    auto backend = CameraBackendFactory::create(api_, core_->cam_id.load(), size_, sensor_type_);
    std::unique_ptr<CameraBackend> old;
    {
        std::lock_guard lock(core_->backend_mutex);
        old = std::exchange(core_->cam, std::move(backend));
    }
    if (old) old->release();
}

FrameResult RealCamera::get_raw_frame() {
    // Sleeps until kReadPeriod has passed since the previous call's timestamp; the timestamp is
    // taken after the sleep, so successive calls are spaced at least kReadPeriod apart, the first
    // one counted from construction.
    const std::int64_t period = static_cast<std::int64_t>(kReadPeriod * 1e9);
    const std::int64_t elapsed = now_ns() - data_loop_time_ns_.load();
    if (elapsed < period) std::this_thread::sleep_for(std::chrono::nanoseconds(period - elapsed));
    data_loop_time_ns_.store(now_ns());
    // An empty result from the ring becomes ok = false; the call does not wait for a frame.
    std::optional<cv::Mat> frame = core_->img_buff.get();
    const bool ok = frame.has_value();
    return {ok, std::move(frame)};
}

int RealCamera::id() const { return core_->cam_id.load(); }

double RealCamera::get_property(const PropertyKey& name) {
    std::lock_guard lock(core_->backend_mutex);
    // Throws after release instead of calling through a null back end.
    if (!core_->cam) throw RuntimeError("camera " + std::to_string(id()) + " is not open");
    return core_->cam->getProperty(name);
}

void RealCamera::set_property(const std::string& name, const Value& value) {
    std::lock_guard lock(core_->backend_mutex);
    if (!core_->cam) throw RuntimeError("camera " + std::to_string(id()) + " is not open");
    core_->cam->setProperty(name, value);
}

void RealCamera::set_properties(const std::vector<std::pair<std::string, Value>>& properties) {
    // Applied one by one, each under its own lock; a failure stops at that key and leaves the
    // earlier ones applied.
    for (const auto& [name, value] : properties) set_property(name, value);
}

std::vector<std::pair<std::string, double>> RealCamera::get_properties() {
    std::vector<std::pair<std::string, double>> values;
    // Reads every name in the back end's property table with one lock per read, so it throws if
    // the camera is not open.
    for (const auto& [name, id] : CameraBackend::_property_dict()) {
        values.emplace_back(std::string(name), get_property(std::string(name)));
    }
    return values;
}

void RealCamera::release() {
    std::lock_guard lock(core_->backend_mutex);
    if (!core_->cam) return;
    // Moving the back end out first makes a second release a no-op, and clearing the ring under
    // the same lock keeps the fetch thread from adding a frame from the closed device.
    std::unique_ptr<CameraBackend> cam = std::move(core_->cam);
    core_->img_buff.clear();
    cam->release();
}

void RealCamera::destroyFetchThread() {
    core_->streaming.store(false);
    if (!fetch_img_thread_.joinable()) return;
    // Joining from the fetch thread itself would deadlock, so it is refused with an error.
    if (fetch_img_thread_.get_id() == std::this_thread::get_id()) {
        throw RuntimeError("cannot join current thread");
    }
    fetch_img_thread_.join();
}

void RealCamera::informUINetworkStatus() { core_->notify(); }

CallbackManager& RealCamera::_callback_manager() { return core_->callbacks; }

bool RealCamera::_connected() const { return core_->connected.load(); }

bool RealCamera::fetching() const { return core_->running.load(); }

void RealCamera::start_fetch_thread() {
    // Assigning over a joinable std::thread terminates the program, so a thread that already left
    // run is joined first.
    if (fetch_img_thread_.joinable()) fetch_img_thread_.join();  // ended on its own
    core_->streaming.store(true);
    // running is set before the thread starts so that fetching() reports true at once and init
    // does not start a second thread.
    core_->running.store(true);
    // The lambda holds its own shared_ptr to Core, so the state it uses outlives this object if
    // the thread is detached.
    fetch_img_thread_ = std::thread([core = core_] { core->run(); });
}

void RealCamera::stop_fetch_thread() {
    core_->streaming.store(false);
    if (!fetch_img_thread_.joinable()) return;
    if (fetch_img_thread_.get_id() == std::this_thread::get_id()) {
        // The last owner let go inside a callback: the thread ends after this pass on its own,
        // keeping the state it uses alive.
        fetch_img_thread_.detach();
    } else {
        fetch_img_thread_.join();
    }
}

// ---- HaloCamera ------------------------------------------------------------------------------

cv::Mat HaloCamera::builtin_grid() {
    // Row r, column c: the raw-image source of destination grid node (r, c). Rows run down the
    // 700-pixel height, columns across the 400-pixel width; the raw image's right edge becomes the
    // top of the rectified image.
    static const float kGrid[12][7][2] = {
        {{617.078f, 23.406f},
         {628.714f, 86.371f},
         {632.74f, 157.826f},
         {632.705f, 229.999f},
         {632.6f, 303.17f},
         {625.374f, 377.848f},
         {609.587f, 445.913f}},
        {{539.708f, 26.015f},
         {545.498f, 86.567f},
         {549.523f, 158.021f},
         {546.635f, 227.99f},
         {544.536f, 301.022f},
         {540.581f, 371.919f},
         {532.914f, 438.546f}},
        {{465.979f, 33.891f},
         {464.646f, 95.95f},
         {466.167f, 160.212f},
         {465.623f, 225.333f},
         {464.87f, 293.446f},
         {462.122f, 361.42f},
         {454.386f, 429.045f}},
        {{394.824f, 47.962f},
         {396.184f, 100.184f},
         {397.914f, 161.454f},
         {395.724f, 221.447f},
         {395.25f, 285.571f},
         {393.848f, 348.626f},
         {389.523f, 410.475f}},
        {{341.695f, 62.291f},
         {340.342f, 110.313f},
         {339.498f, 165.389f},
         {339.582f, 221.531f},
         {338.528f, 279.599f},
         {337.545f, 336.67f},
         {330.576f, 393.322f}},
        {{298.751f, 74.325f},
         {297.677f, 118.357f},
         {296.184f, 168.375f},
         {295.549f, 220.457f},
         {293.987f, 271.473f},
         {292.285f, 324.483f},
         {289.794f, 374.431f}},
        {{263.787f, 86.916f},
         {263.99f, 127.028f},
         {262.776f, 173.056f},
         {259.428f, 220.939f},
         {259.142f, 268.033f},
         {256.791f, 315.986f},
         {253.512f, 362.872f}},
        {{238.29f, 93.153f},
         {235.639f, 131.06f},
         {235.493f, 176.16f},
         {232.424f, 220.053f},
         {232.277f, 265.152f},
         {230.345f, 307.12f},
         {227.206f, 352.01f}},
        {{210.798f, 99.25f},
         {209.284f, 135.232f},
         {207.282f, 178.197f},
         {206.347f, 220.234f},
         {205.204f, 265.264f},
         {205.406f, 305.376f},
         {202.616f, 345.279f}},
        {{183.236f, 106.345f},
         {179.936f, 139.195f},
         {179.141f, 179.237f},
         {177.348f, 219.209f},
         {176.623f, 258.253f},
         {176.756f, 299.363f},
         {175.96f, 339.405f}},
        {{152.262f, 119.215f},
         {150.17f, 149.142f},
         {147.728f, 184.057f},
         {148.21f, 220.179f},
         {146.766f, 255.163f},
         {148.454f, 288.362f},
         {146.94f, 324.344f}},
        {{126.298f, 146.471f},
         {125.691f, 169.484f},
         {124.017f, 193.426f},
         {122.134f, 220.36f},
         {122.454f, 244.441f},
         {121.848f, 267.455f},
         {120.174f, 291.396f}},
    };
    // Copies the table into a 12 x 7 two-channel float matrix, the grid shape handed to the
    // rectifier.
    cv::Mat grid(12, 7, CV_32FC2);
    for (int r = 0; r < 12; ++r) {
        for (int c = 0; c < 7; ++c) grid.at<cv::Vec2f>(r, c) = {kGrid[r][c][0], kGrid[r][c][1]};
    }
    return grid;
}

// Function-try-block: any other error during construction is rethrown wrapped in a RuntimeError
// naming the camera target.
HaloCamera::HaloCamera(const CameraTarget& cam_id, const CameraOptions& options) try
    : RealCamera(cam_id, options),
      rectify_(12, 7, cv::Size(400, 700), RectifyOptions{.src_grid = builtin_grid()}),
      diff_(std::nullopt, 1.5) {
} catch (...) {
    // The bases and members built so far are gone by now: back end closed, thread joined.
    std::throw_with_nested(RuntimeError("init camera " + target_text(cam_id) + " fail"));
}

// A missing frame returns failure before rectification; otherwise rectification always runs and
// differencing only when enabled.
FrameResult HaloCamera::get_frame() {
    auto [ok, frame] = get_raw_frame();
    if (!ok) return {false, std::nullopt};
    cv::Mat image = rectify_(*frame);
    if (diff_enabled_.load()) image = diff_(image);
    return {true, image};
}

void HaloCamera::set_diff_enabled(bool enabled) {
    // Captures a reference frame when enabling without one; if no frame is available, update_diff
    // returns without one and differencing is still switched on.
    if (enabled && !diff_.ref_img()) update_diff();
    diff_enabled_.store(enabled);
}

void HaloCamera::update_diff() {
    auto [ok, frame] = get_raw_frame();
    if (!ok) return;
    // The reference is the rectified frame, so it matches the images that diff_ is applied to; the
    // current scale is kept.
    diff_.set(rectify_(*frame), diff_.scale());
}

}  // namespace tavex
