// Containers and locks shared between threads (ring buffer, reader-writer lock, number pool, loop
// range, sorted set): part of the general functions of the 3-D package (utils/functions.h).
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "utils/errors.h"
#include "utils/value/text.h"
#include "utils/value/value.h"

namespace tavex {

// ---------------------------------------------------------------------------------------------
// Ring buffer

// Keeps the newest `size` items a producer puts and hands the newest one to readers without taking
// it out. Construction and clear() leave one empty item, which later puts push out like any other.
// Every operation is one indivisible step, so a producer thread and reader threads need no lock of
// their own. Items are shared, not copied (a cv::Mat or shared_ptr shares its data): treat what
// get() returns as read-only.
template <class T>
class CircularBuffer {
public:
    // A negative size throws ValueError; a size of 0 keeps nothing and every get() throws
    // IndexError.
    explicit CircularBuffer(std::ptrdiff_t size) : size_(size) {
        if (size < 0) throw ValueError("maxlen must be non-negative");
        slots_.resize(static_cast<std::size_t>(size));
        std::lock_guard lock(mutex_);
        reset_locked();
    }

    // Appends at the newest end, dropping the oldest item when full. Never blocks for room.
    void put(std::optional<T> item) {
        std::optional<T> dropped;  // released outside the lock
        {
            std::lock_guard lock(mutex_);
            if (slots_.empty()) {
                dropped = std::move(item);
                return;
            }
            std::size_t slot = (head_ + count_) % slots_.size();
            if (count_ == slots_.size()) {
                head_ = (head_ + 1) % slots_.size();
            } else {
                ++count_;
            }
            dropped = std::exchange(slots_[slot], std::move(item));
        }
    }

    // The newest item (the empty value right after construction or clear()).
    std::optional<T> get() const {
        std::lock_guard lock(mutex_);
        if (count_ == 0) throw IndexError("deque index out of range");
        return slots_[(head_ + count_ - 1) % slots_.size()];
    }

    // Removes every item, then keeps one empty item.
    void clear() {
        std::vector<std::optional<T>> dropped;
        {
            std::lock_guard lock(mutex_);
            dropped.reserve(count_);
            for (auto& slot : slots_) {
                if (slot) dropped.push_back(std::move(slot));
                slot.reset();
            }
            reset_locked();
        }
    }

    std::ptrdiff_t size() const { return size_; }

    // The kept items, oldest first.
    std::vector<std::optional<T>> buffer() const {
        std::lock_guard lock(mutex_);
        std::vector<std::optional<T>> items;
        for (std::size_t i = 0; i < count_; ++i)
            items.push_back(slots_[(head_ + i) % slots_.size()]);
        return items;
    }

private:
    void reset_locked() {
        head_ = 0;
        count_ = slots_.empty() ? 0 : 1;  // the one empty item
    }

    const std::ptrdiff_t size_;
    mutable std::mutex mutex_;
    std::vector<std::optional<T>> slots_;
    std::size_t head_ = 0;  // slot of the oldest item
    std::size_t count_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Reader-writer lock

// Many readers or one writer, readers preferred: while any read hold is taken, new readers enter at
// once and a writer waits (a steady stream of readers can starve it). The readers as a group hold
// the write side: the first reader takes it and the last releases it, possibly on another thread.
// Not re-entrant for writers. Misuse cannot break the exclusion: release_read() without a read hold
// and release_write() when no writer holds the lock throw RuntimeError and change nothing.
class ReadWriteLock {
public:
    void acquire_read();
    void release_read();
    void acquire_write();
    void release_write();

    // Scoped holds that release also when the guarded work throws.
    class [[nodiscard]] ReadGuard {
    public:
        explicit ReadGuard(ReadWriteLock& lock) : lock_(&lock) { lock.acquire_read(); }
        ~ReadGuard() { lock_->release_read(); }
        ReadGuard(const ReadGuard&) = delete;
        ReadGuard& operator=(const ReadGuard&) = delete;

    private:
        ReadWriteLock* lock_;
    };
    class [[nodiscard]] WriteGuard {
    public:
        explicit WriteGuard(ReadWriteLock& lock) : lock_(&lock) { lock.acquire_write(); }
        ~WriteGuard() { lock_->release_write(); }
        WriteGuard(const WriteGuard&) = delete;
        WriteGuard& operator=(const WriteGuard&) = delete;

    private:
        ReadWriteLock* lock_;
    };

private:
    enum class Holder { None, Writer, Readers };
    void take_write_side(Holder who);

    std::mutex read_lock_;  // guards num_readers_; held by the first reader while it waits
    std::mutex write_mutex_;
    std::condition_variable write_released_;
    Holder write_holder_ = Holder::None;  // the write side: a binary lock any thread may release
    int num_readers_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Number pool and loop range

// Hands out the smallest free number of 0..cnt (cnt + 1 numbers) and takes numbers back; safe from
// any thread. A number freed twice is handed out twice, and numbers outside the range are accepted.
class NumberPool {
public:
    explicit NumberPool(int64_t cnt);
    // Throws RuntimeError "No more numbers available" when none is free.
    int64_t gen_num();
    void free_num(int64_t num);
    // Every number of 0..cnt is free again, also those still held.
    void free_all();

private:
    std::mutex pool_lock_;
    std::vector<int64_t> pool_;  // min-heap
    std::vector<int64_t> pool_copy_;
};

// An endless iterator over start, start + step, ... below end, then start again. A step below 1 is
// taken as 1; with start >= end every call returns start. Threads sharing one serialise next().
class LoopRange {
public:
    LoopRange(int64_t start, int64_t end, int64_t step = 1);
    int64_t next();

    int64_t start() const { return start_; }
    int64_t end() const { return end_; }
    int64_t step() const { return step_; }
    int64_t current() const { return current_; }

private:
    int64_t start_, end_, step_, current_;
};

// ---------------------------------------------------------------------------------------------
// Sorted set

namespace detail {
template <class T>
concept Hashable = requires(const T& t) {
    std::hash<T>{}(t);
};

template <class T>
std::string item_text(const T& item) {
    if constexpr (std::is_same_v<T, bool>) {
        return item ? "True" : "False";
    } else if constexpr (std::is_same_v<T, float>) {
        return float32_repr(item);
    } else if constexpr (std::is_floating_point_v<T>) {
        return py_float_repr(static_cast<double>(item));
    } else {
        std::ostringstream out;
        out << item;
        return out.str();
    }
}
}  // namespace detail

// Distinct items (by ==) in ascending order of key_func(item), compared with <. The order is
// settled when items enter: add() sorts every member again by its current key; a key that changes
// later moves nothing until then. Sorts are stable; after a rebuild members with equal keys keep
// the order in which they were given. Derived classes that want copy() and the operators to return
// their own type pass themselves as `Self` and have a constructor (items, key_func).
template <class T, class K = T, class Self = void>
class SortedSet {
public:
    using KeyFunc = std::function<K(const T&)>;
    using Result = std::conditional_t<std::is_void_v<Self>, SortedSet, Self>;

    SortedSet() : SortedSet(std::vector<T>{}) {}
    template <class Range = std::vector<T>>
    explicit SortedSet(const Range& items, KeyFunc key_func = {}) : key_func_(std::move(key_func)) {
        if (!key_func_) {
            if constexpr (std::is_convertible_v<const T&, K>) {
                key_func_ = [](const T& item) -> K { return item; };
            } else {
                throw TypeError("SortedSet needs a key function for items that are not keys");
            }
        }
        rebuild(std::vector<T>(std::begin(items), std::end(items)));
    }
    SortedSet(std::initializer_list<T> items, KeyFunc key_func = {})
        : SortedSet(std::vector<T>(items), std::move(key_func)) {}
    virtual ~SortedSet() = default;

    void add(const T& item) {
        if (contains(item)) return;
        items_.push_back(item);
        sort();
    }
    // Removes the first equal member, if any; not an error otherwise.
    void remove(const T& item) {
        auto it = std::find(items_.begin(), items_.end(), item);
        if (it != items_.end()) items_.erase(it);
    }
    void clear() { items_.clear(); }
    // Replaces the members by `items`, rebuilt.
    template <class... Items>
    void update(const Items&... items) {
        rebuild(std::vector<T>{T(items)...});
    }
    Result copy() const { return Result(items_, key_func_); }

    bool contains(const T& item) const {
        return std::find(items_.begin(), items_.end(), item) != items_.end();
    }
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }
    // The live sequence; writing to it bypasses de-duplication and ordering.
    const std::vector<T>& items() const { return items_; }
    std::vector<T>& items() { return items_; }
    const KeyFunc& key_func() const { return key_func_; }

    // Union takes a set or a list only; intersection and the in-place forms take any sequence.
    Result operator|(const SortedSet& other) const { return unite(other.items_); }
    Result operator|(const std::vector<T>& other) const { return unite(other); }
    template <class Range>
    Result operator&(const Range& other) const {
        return Result(intersect(other), key_func_);
    }
    template <class Range>
    Result& operator|=(const Range& other) {
        std::vector<T> all = items_;
        for (const T& item : sequence_of(other)) all.push_back(item);
        rebuild(std::move(all));
        return static_cast<Result&>(*this);
    }
    template <class Range>
    Result& operator&=(const Range& other) {
        rebuild(intersect(other));
        return static_cast<Result&>(*this);
    }

    // "SortedSet([1, 2, 3])"
    virtual std::string repr() const {
        std::string text = "SortedSet([";
        for (std::size_t i = 0; i < items_.size(); ++i) {
            if (i > 0) text += ", ";
            text += detail::item_text(items_[i]);
        }
        return text + "])";
    }

private:
    template <class Range>
    static const auto& sequence_of(const Range& range) {
        if constexpr (std::is_base_of_v<SortedSet, Range>) {
            return range.items();
        } else {
            return range;
        }
    }

    Result unite(const std::vector<T>& other) const {
        std::vector<T> all = items_;
        all.insert(all.end(), other.begin(), other.end());
        return Result(all, key_func_);
    }

    template <class Range>
    std::vector<T> intersect(const Range& other) const {
        std::vector<T> common;
        const auto& seq = sequence_of(other);
        for (const T& item : items_) {
            if (std::find(std::begin(seq), std::end(seq), item) != std::end(seq)) {
                common.push_back(item);
            }
        }
        return common;
    }

    void rebuild(std::vector<T> candidates) {
        std::vector<T> unique;
        unique.reserve(candidates.size());
        if constexpr (detail::Hashable<T>) {
            std::unordered_set<T> seen;
            for (T& item : candidates) {
                if (seen.insert(item).second) unique.push_back(std::move(item));
            }
        } else {
            for (T& item : candidates) {
                if (std::find(unique.begin(), unique.end(), item) == unique.end()) {
                    unique.push_back(std::move(item));
                }
            }
        }
        items_ = std::move(unique);
        sort();
    }

    void sort() {
        std::stable_sort(items_.begin(), items_.end(),
                         [this](const T& a, const T& b) { return key_func_(a) < key_func_(b); });
    }

    KeyFunc key_func_;
    std::vector<T> items_;
};

}  // namespace tavex
