#include "utils/timer.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

namespace tavex {

struct Timer::State {
    std::mutex mutex;
    std::condition_variable wake;  // the stop signal and the end of a run
    bool stop_requested = false;
    bool running = false;
    std::thread::id thread_id;  // of the current run, set by that thread itself
    double interval_s = 0;
    double delay_s = 0;
    // Swapped whole by set_callback, so a tick holds its callback without copying the function.
    std::shared_ptr<const Callback> callback;

    // Waits up to `seconds` for the stop signal; true when it is set.
    bool wait_for_stop(std::unique_lock<std::mutex>& lock, double seconds) {
        if (seconds > 0) {
            auto deadline = std::chrono::steady_clock::now() +
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(seconds));
            wake.wait_until(lock, deadline, [&] { return stop_requested; });
        }
        return stop_requested;
    }
};

namespace {

void print_callback_error(const std::string& message) {
    // One write per line, so lines of several timers do not interleave.
    std::ostringstream line;
    line << "Timer callback error: " << message << '\n';
    std::cout << line.str() << std::flush;
}

}  // namespace

void Timer::run(const std::shared_ptr<State>& state) {
    using Clock = std::chrono::steady_clock;
    std::unique_lock lock(state->mutex);
    state->thread_id = std::this_thread::get_id();
    bool stopped = state->wait_for_stop(lock, state->delay_s);
    while (!stopped) {
        std::shared_ptr<const Callback> callback = state->callback;
        lock.unlock();
        auto begin = Clock::now();
        try {
            (*callback)();
        } catch (const std::exception& e) {
            print_callback_error(e.what());
        } catch (...) {
            print_callback_error("unknown exception");
        }
        double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
        lock.lock();
        double sleep = state->interval_s - elapsed;
        stopped = state->wait_for_stop(lock, sleep > 0 ? sleep : 0);
    }
    state->running = false;
    state->wake.notify_all();
}

Timer::Timer(double interval_ms, Callback callback, bool start, double delay_ms)
    : state_(std::make_shared<State>()) {
    state_->interval_s = interval_ms / 1000.0;
    state_->delay_s = delay_ms / 1000.0;
    state_->callback = std::make_shared<const Callback>(std::move(callback));
    if (start) this->start();
}

Timer::~Timer() {
    bool own_thread = false;
    {
        std::lock_guard lock(state_->mutex);
        state_->stop_requested = true;
        own_thread = state_->running && state_->thread_id == std::this_thread::get_id();
    }
    state_->wake.notify_all();
    if (!thread_.joinable()) return;
    if (own_thread) {
        thread_.detach();  // destroyed from its own callback: the thread holds the state and ends
    } else {
        thread_.join();
    }
}

void Timer::start() {
    // The thread handle is written under the state lock, which the thread takes before its first
    // tick; so a destructor run by the thread itself reads the handle safely.
    std::lock_guard lock(state_->mutex);
    state_->stop_requested = false;
    if (state_->running) return;
    // The previous run has ended: its thread released the lock as its last step, so this join
    // returns at once. It cannot be the current thread, which would be running.
    if (thread_.joinable()) thread_.join();
    thread_ = std::thread(run, state_);
    state_->running = true;
}

void Timer::stop() {
    std::unique_lock lock(state_->mutex);
    state_->stop_requested = true;
    state_->wake.notify_all();
    if (!state_->running || state_->thread_id == std::this_thread::get_id()) return;
    state_->wake.wait_for(lock, std::chrono::seconds(1), [&] { return !state_->running; });
}

void Timer::detach() {
    std::lock_guard lock(state_->mutex);
    state_->stop_requested = true;
    state_->wake.notify_all();
    if (!thread_.joinable()) return;
    // A run that has ended released the lock as its last step, so the join returns at once.
    if (state_->running) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

bool Timer::alive() const {
    std::lock_guard lock(state_->mutex);
    return state_->running;
}

double Timer::interval() const {
    std::lock_guard lock(state_->mutex);
    return state_->interval_s;
}

void Timer::set_interval(double seconds) {
    std::lock_guard lock(state_->mutex);
    state_->interval_s = seconds;
}

Timer::Callback Timer::callback() const {
    std::lock_guard lock(state_->mutex);
    return *state_->callback;
}

void Timer::set_callback(Callback callback) {
    auto fresh = std::make_shared<const Callback>(std::move(callback));
    std::lock_guard lock(state_->mutex);
    state_->callback = std::move(fresh);
}

}  // namespace tavex
