/*
 * Keeps the callback list under one mutex, each call appending and each notification taking one
 * element under the lock and calling it after release.
 */
#include "utils/callback_manager.h"

namespace tavex {

void CallbackManager::register_callback(Callback callback) {
    std::lock_guard lock(mutex_);
    callbacks_.push_back(std::move(callback));
}

void CallbackManager::_notify_callbacks() {
    // Steps by index, not iterator: a deque's push_back invalidates its iterators, while
    // references to elements stay valid.
    for (std::size_t i = 0;; ++i) {
        const Callback* callback = nullptr;
        {
            std::lock_guard lock(mutex_);
            if (i >= callbacks_.size()) return;
            callback = &callbacks_[i];
        }
        // Never under the lock: a callback may register another one.
        (*callback)();
    }
}

std::size_t CallbackManager::size() const {
    std::lock_guard lock(mutex_);
    return callbacks_.size();
}

}  // namespace tavex
