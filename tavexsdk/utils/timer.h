// A periodic timer: calls a callback on a background thread of its own at a fixed interval, after
// an optional initial delay, until stopped. The interval runs from the start of one call to the
// start of the next on a monotonic clock; the thread sleeps on the stop signal, so a stop cuts any
// wait.
#pragma once

#include <functional>
#include <memory>
#include <thread>

namespace tavex {

class Timer {
public:
    // Any callable taking no arguments; its result is ignored.
    using Callback = std::function<void()>;

    // Both times are in milliseconds and may be fractions (1000.0 / 30). With `start` true the
    // timer starts as the last step of construction.
    Timer(double interval_ms, Callback callback, bool start = true, double delay_ms = 0);
    // Stops the timer and joins its thread (detaches it instead when run on that thread).
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Clears the stop signal. A thread of this timer that is still running (also one whose stop
    // has been requested but that has not ended yet) goes on ticking; otherwise a new thread
    // starts, which first waits the initial delay.
    void start();
    // Sets the stop signal, then waits at most 1.0 s for a running thread to end. A tick already
    // running finishes; no new tick begins. Called from the timer's own thread it does not wait.
    void stop();
    // True while the timer's thread runs.
    bool alive() const;
    // Sets the stop signal and lets a thread still inside a call finish it on its own, without
    // waiting; the destructor then waits for nothing. For owners whose waits must stay bounded.
    void detach();

    // The period in seconds and the callback, read afresh by the thread on every tick.
    double interval() const;
    void set_interval(double seconds);
    Callback callback() const;
    void set_callback(Callback callback);

private:
    struct State;
    static void run(const std::shared_ptr<State>& state);

    // Shared with the thread, which may outlive a timer destroyed from inside its own callback.
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace tavex
