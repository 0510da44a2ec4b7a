// An ordered list of no-argument callbacks that an event owner (a camera, a remote data node) calls
// on its own thread when the event happens.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace tavex {

class CallbackManager {
public:
    // Any callable taking no arguments; its result is ignored.
    using Callback = std::function<void()>;

    CallbackManager() = default;
    CallbackManager(const CallbackManager&) = delete;
    CallbackManager& operator=(const CallbackManager&) = delete;

    // Appends `callback`; duplicates are kept and called once per registration. An empty function
    // is accepted and fails (std::bad_function_call) when its turn comes in a notification.
    void register_callback(Callback callback);

    // The owner's operation: calls every callback in registration order on the calling thread. The
    // length is read again before each step, so a callback registered during the pass (also by a
    // callback) is called later in the same pass. A callback that throws ends the pass and the
    // error reaches the caller unchanged.
    void _notify_callbacks();

    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    // A deque keeps references to its elements valid across push_back, so a callback can run
    // outside the lock while another thread registers.
    std::deque<Callback> callbacks_;
};

}  // namespace tavex
