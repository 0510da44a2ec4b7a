#include "utils/errors.h"

#include <iostream>
#include <mutex>
#include <utility>

#include "utils/processWide.h"

namespace tavex {
namespace {

// The sink, copied under its lock for each warning and called outside it. A sink's copy may
// allocate and take long (a lambda that captures a string): a child forked meanwhile would find
// the lock held by a thread it does not have, so the lock is held across fork().
struct Sink {
    ForkHeldMutex mutex;
    WarnSink sink;

    void lockForFork() { mutex.lockForFork(); }
    void unlockAfterFork() { mutex.unlockAfterFork(); }
};
const ProcessWide<Sink> sink_made_at_load;

}  // namespace

void warn(std::string_view category, std::string_view text) {
    Sink& current = ProcessWide<Sink>::get();
    // Copied, not assigned: nothing is let go under the lock.
    std::unique_lock lock(current.mutex);
    const WarnSink sink = current.sink;
    lock.unlock();
    if (sink) {
        sink(category, text);
        return;
    }
    std::cerr << category << ": " << text << std::endl;
}

WarnSink set_warn_sink(WarnSink sink) {
    Sink& current = ProcessWide<Sink>::get();
    std::lock_guard lock(current.mutex);
    // The previous sink is the caller's to let go, after the lock.
    return std::exchange(current.sink, std::move(sink));
}

}  // namespace tavex
