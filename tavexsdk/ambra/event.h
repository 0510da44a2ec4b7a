// Thread helpers of the middleware: a flag that threads can wait on with a time-out, and a
// worker thread that can be waited for with a bound.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace ambra {

// A wait of `seconds` in the steady clock's ticks: none for zero, less or NaN, and at most a day
// (as good as never here), so that the conversion to integer ticks never overflows.
inline std::chrono::steady_clock::duration wait_duration(double seconds) {
    constexpr double kLongest = 86400.0;
    if (!(seconds > 0)) return {};
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds < kLongest ? seconds : kLongest));
}

class Event {
public:
    void set() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            flag_ = true;
        }
        cv_.notify_all();
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        flag_ = false;
    }
    bool is_set() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return flag_;
    }
    // Waits at most `seconds` (none when zero or less); returns whether the flag is set.
    bool wait(double seconds) const {
        std::unique_lock<std::mutex> lock(mutex_);
        if (seconds > 0) cv_.wait_for(lock, wait_duration(seconds), [&] { return flag_; });
        return flag_;
    }
    void wait() const {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return flag_; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool flag_ = false;
};

// One worker thread at a time. The body must keep whatever it touches alive by itself (shared
// state), since a worker that outlives a bounded wait is left to finish on its own.
class WorkerThread {
public:
    WorkerThread() = default;
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;
    ~WorkerThread() { finish(0); }

    // Starts `body` on a new thread; a previous worker must have ended (or is let go).
    template <class F>
    void start(F&& body) {
        release();
        auto done = std::make_shared<Event>();
        done_ = done;
        thread_ = std::thread([done, body = std::forward<F>(body)]() mutable {
            body();
            done->set();
        });
    }

    bool alive() const { return done_ && !done_->is_set(); }
    bool is_current() const { return thread_.get_id() == std::this_thread::get_id(); }

    // Waits at most `seconds` for the worker to end. Returns false only when it is still running
    // afterwards; a call from the worker itself does not wait (and returns true).
    bool finish(double seconds) {
        if (!thread_.joinable()) return true;
        if (is_current()) {
            thread_.detach();
            return true;
        }
        const bool ended = done_->wait(seconds);
        if (ended) {
            thread_.join();
        } else {
            thread_.detach();
        }
        return ended;
    }

private:
    void release() {
        if (!thread_.joinable()) return;
        if (!is_current() && done_->is_set()) {
            thread_.join();
        } else {
            thread_.detach();
        }
    }

    std::thread thread_;
    std::shared_ptr<Event> done_;
};

}  // namespace ambra
