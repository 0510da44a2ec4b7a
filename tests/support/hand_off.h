// What the threads of a test hand each other: a bounded queue that producers push to (waiting
// while it is full) and consumers take from (waiting for an item) until every producer is done.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace tavex::testing {

template <class T>
class HandOff {
public:
    HandOff(std::size_t most, int producers) : most_(most), producers_(producers) {}

    void push(T item) {
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return items_.size() < most_; });
            items_.push_back(std::move(item));
        }
        changed_.notify_all();
    }
    // The next item; none once every producer is done and every item taken.
    std::optional<T> take() {
        std::optional<T> item;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return !items_.empty() || producers_ == 0; });
            if (items_.empty()) return item;
            item.emplace(std::move(items_.front()));
            items_.pop_front();
        }
        changed_.notify_all();
        return item;
    }
    // A producer has pushed its last item.
    void done() {
        {
            const std::lock_guard lock(mutex_);
            --producers_;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<T> items_;
    const std::size_t most_;
    int producers_;
};

}  // namespace tavex::testing
