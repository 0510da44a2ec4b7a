// The general functions of the 3-D package: containers and locks shared between threads, number
// sources, exception reports, console and path helpers, instance wrappers, the grid interpolator
// and a table-to-image debugging aid.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "utils/errors.h"
#include "utils/text.h"
#include "utils/value.h"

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

// ---------------------------------------------------------------------------------------------
// Exception reports

// The report of `exc` (nullptr for none) with the current call stack spliced in: the report's first
// chunk, the stack entries outermost first without the innermost skip + 1 (this function's own and
// `skip` callers'), the marker chunk "  --- exception caught here ---\n", then the rest of the
// report (the exception's type and message). Every chunk ends with a line break. C++ keeps no
// record of the frames between the throw and the catch, so the report holds none.
std::vector<std::string> formatException(std::exception_ptr exc, int skip = 0);
// "Type: message" of an exception (just "Type" when the message is empty): a kit error shows its
// Python category, another exception its C++ type. What loops print when a callback fails.
std::string exception_summary(std::exception_ptr exc);
// The report of the exception being handled (inside a catch block) as one text: every line behind
// `indent` blanks (none when negative) and `prefix`; no line break at the end. The default skip
// leaves out getExc's own stack entry.
std::string getExc(int indent = 4, const std::string& prefix = "", int skip = 1);
// Prints `indent` blanks, `prefix`, 30 "=" and ">>" on standard output, warns in the
// "RuntimeWarning" category with `msg`, a line break and the report, then prints the closing rule
// ending in "<<". Meant to be called inside a catch block.
void printExc(const std::string& msg = "", int indent = 2, const std::string& prefix = "");

// ---------------------------------------------------------------------------------------------
// Console, clipping and application helpers

namespace detail {
std::string colorstr_parts(const std::vector<std::string>& input);

template <class T>
std::string to_text(const T& value) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return std::string(std::string_view(value));
    } else {
        return item_text(value);
    }
}
}  // namespace detail

// ANSI-coloured text: colorstr("red", "bold", "x") is the codes of "red" and "bold", "x" and the
// reset code; with the text alone the names are "blue" and "bold". The last argument may be any
// printable value. Names: black, red, green, yellow, blue, magenta, cyan, white, their bright_
// forms, end, bold, underline; any other name throws KeyError.
template <class... Args>
std::string colorstr(const Args&... input) {
    return detail::colorstr_parts({detail::to_text(input)...});
}

// vmin when val < vmin, else vmax when val > vmax, else val (a NaN comes back unchanged).
template <class T>
T clip_scalar(T val, T vmin, T vmax) {
    if (val < vmin) return vmin;
    if (val > vmax) return vmax;
    return val;
}

// Limits every element to [vmin, vmax] (min(max(a, vmin), vmax), so vmin > vmax gives vmax); with
// one bound absent only the other applies, with both absent it throws ValueError. The result keeps
// the array's element type (integers saturate). With `out` the result is written there and
// returned.
cv::Mat clip_array(const cv::Mat& arr, std::optional<double> vmin, std::optional<double> vmax,
                   cv::Mat* out = nullptr);

// Exponential smoothing: data = (1 - alpha) * data + alpha * sample; the first sample passes
// through unchanged. T is a number or a cv::Mat (smoothed in float32 when the samples are float32,
// in float64 otherwise). data() is 0 until the first sample (a 1 x 1 zero for cv::Mat).
template <class T>
class Filter {
public:
    explicit Filter(std::optional<T> data = std::nullopt, double alpha = 0.2)
        : data_(std::move(data)), alpha_(alpha) {}

    void update(const T& new_data) {
        if constexpr (std::is_same_v<T, cv::Mat>) {
            const cv::Mat& old = data_ ? *data_ : new_data;
            int depth = new_data.depth() == CV_32F ? CV_32F : CV_64F;
            cv::Mat blended;
            cv::addWeighted(old, 1.0 - alpha_, new_data, alpha_, 0.0, blended, depth);
            data_ = blended;
        } else {
            const T old = data_ ? *data_ : new_data;
            data_ = (1 - alpha_) * old + alpha_ * new_data;
        }
    }

    T data() const {
        if (data_) return *data_;
        if constexpr (std::is_same_v<T, cv::Mat>) {
            return cv::Mat(1, 1, CV_64F, cv::Scalar(0));
        } else {
            return T(0);
        }
    }
    double alpha() const { return alpha_; }

private:
    std::optional<T> data_;
    double alpha_;
};

// The first free name stem + "_" + four-digit number + suffix (0000 to 9998) beside `path`, whose
// folder is created first. The path itself is never returned. Throws FileExistsError when every
// numbered name is taken. The name is only checked, not reserved.
std::string increment_path(const std::filesystem::path& path);

// The local date and time in strftime notation.
std::string now(const std::string& fmt = "%y_%m_%d_%H_%M_%S");

// The folder of the 3-D package (the package directory's "rova", with links resolved), under which
// its "resources" lie. Found once: TAVEX_PACKAGE_DIR when set, else the build tree's package
// folder.
std::filesystem::path get_path();

// ---------------------------------------------------------------------------------------------
// Path and text helpers

// True when the UTF-8 text holds a code point from U+4E00 to U+9FFF (malformed bytes never match).
bool has_chinese(std::string_view s);

// A copy of a file or folder in a fresh temporary directory, removed with everything in it when the
// guard ends. The copy is named "dst_path" whatever the source is called.
class [[nodiscard]] TempPathCopy {
public:
    TempPathCopy(TempPathCopy&& other) noexcept;
    TempPathCopy& operator=(TempPathCopy&& other) noexcept;
    ~TempPathCopy();

    // The copy: the temporary directory joined with "dst_path".
    const std::filesystem::path& path() const { return path_; }
    // Removes the temporary directory now; later calls do nothing.
    void release() noexcept;

private:
    friend TempPathCopy copy_to_temp_path(const std::filesystem::path& src_path);
    TempPathCopy(std::filesystem::path dir, std::filesystem::path path)
        : dir_(std::move(dir)), path_(std::move(path)) {}

    std::filesystem::path dir_;
    std::filesystem::path path_;
};

// Copies `src_path` (made absolute against the working directory, links resolved): a file with its
// permission bits, or a folder tree with permission bits and times. Inside a tree, links are
// followed only to places inside the tree, and a link back to a folder being copied is not entered
// again; links that lead out of the tree are skipped. A source that is missing or neither file nor
// folder throws ValueError "路径无效或不存在: <absolute path>". On any error the temporary
// directory is removed before the error reaches the caller.
TempPathCopy copy_to_temp_path(const std::filesystem::path& src_path);

// ---------------------------------------------------------------------------------------------
// Instance and call wrappers (namespace functions: the general utilities have another `singleton`)

namespace functions {

// A factory that builds one C from the arguments of its first successful call and returns that
// instance on every later call, ignoring their arguments. Copies of a factory share the instance.
template <class C>
class SingletonFactory {
public:
    template <class... Args>
    std::shared_ptr<C> operator()(Args&&... args) {
        if (!*instance_) *instance_ = std::make_shared<C>(std::forward<Args>(args)...);
        return *instance_;
    }

private:
    std::shared_ptr<std::shared_ptr<C>> instance_ = std::make_shared<std::shared_ptr<C>>();
};

template <class C>
SingletonFactory<C> singleton() {
    return {};
}

// A factory that builds a new C on each of its first `max_instances` calls and then always returns
// the first one. With max_instances <= 0 every call throws IndexError.
template <class C>
class MultitonFactory {
public:
    explicit MultitonFactory(int max_instances) : max_instances_(max_instances) {}

    template <class... Args>
    std::shared_ptr<C> operator()(Args&&... args) {
        if (static_cast<int>(instances_->size()) < max_instances_) {
            instances_->push_back(std::make_shared<C>(std::forward<Args>(args)...));
            return instances_->back();
        }
        if (instances_->empty()) throw IndexError("list index out of range");
        return instances_->front();
    }

private:
    int max_instances_;
    std::shared_ptr<std::vector<std::shared_ptr<C>>> instances_ =
        std::make_shared<std::vector<std::shared_ptr<C>>>();
};

template <class C>
MultitonFactory<C> multiton(int max_instances) {
    return MultitonFactory<C>(max_instances);
}

// The record an object keeps of the call_once methods that completed on it (its `_called_once`).
class CalledOnce {
public:
    bool contains(const void* method) const {
        return std::find(done_.begin(), done_.end(), method) != done_.end();
    }
    void add(const void* method) { done_.push_back(method); }

private:
    std::vector<const void*> done_;
};

namespace detail {
template <auto Method>
inline constexpr char method_tag = 0;
}

// Runs `Method` on `self` at most once with success: the first successful call returns its result,
// later calls return nothing (std::nullopt). A call that throws is not recorded. `self` keeps the
// record in a member `_called_once` of type CalledOnce; methods and objects are counted apart.
template <auto Method, class Self, class... Args>
auto call_once(Self& self, Args&&... args) {
    using R = std::invoke_result_t<decltype(Method), Self&, Args...>;
    const void* key = &detail::method_tag<Method>;
    if constexpr (std::is_void_v<R>) {
        if (self._called_once.contains(key)) return;
        std::invoke(Method, self, std::forward<Args>(args)...);
        self._called_once.add(key);
    } else {
        if (self._called_once.contains(key)) return std::optional<R>{};
        std::optional<R> result(std::invoke(Method, self, std::forward<Args>(args)...));
        self._called_once.add(key);
        return result;
    }
}

}  // namespace functions

// ---------------------------------------------------------------------------------------------
// Grid interpolator

// Bilinear interpolation from the nodes of a rectilinear grid to a fixed set of target points. The
// cell and the four corner weights of every point are found once, at construction; interp() only
// gathers and weighs. Points outside the grid use the nearest border cell (linear extrapolation).
//
// src_grid_x / src_grid_y: the column and row coordinates (any numeric vector or Mat), at least two
// each and strictly increasing (ValueError otherwise). dst_pos: the target (x, y) points, either a
// two-channel Mat of any shape, or a one-channel Mat whose last dimension is 2 (an N x 2 Mat holds
// N points); anything else fails the assertion "The last dimension of dst_pos must be 2". All three
// are read as float32.
class GridInterpolator {
public:
    GridInterpolator(cv::InputArray src_grid_x, cv::InputArray src_grid_y, cv::InputArray dst_pos);

    // src_data holds m values per node: an n_row x n_col Mat with m channels, or a
    // three-dimensional one-channel Mat (n_row, n_col, m). The result holds m values per target
    // point: for points given as one list, an N x m one-channel Mat; otherwise a Mat of the points'
    // shape with m channels. float64 and int32 data give a float64 result, other types float32. A
    // grid size that does not match fails the assertion "The shape of src_data (...) must be equal
    // to src_grid (r, c)".
    cv::Mat interp(const cv::Mat& src_data) const;

    int n_row_src() const { return n_row_src_; }
    int n_col_src() const { return n_col_src_; }
    // Shape of dst_pos as an array, last axis (2) included.
    const std::vector<int>& dst_shape() const { return dst_shape_; }
    // Per target point: the flat indices r * n_col + c of the cell corners (x1, y1), (x2, y1),
    // (x1, y2), (x2, y2), and their weights, four per point.
    const std::vector<int32_t>& dst_relate_idx() const { return dst_relate_idx_; }
    const std::vector<float>& dst_weights() const { return dst_weights_; }

private:
    int n_row_src_ = 0;
    int n_col_src_ = 0;
    std::vector<int> dst_shape_;
    std::vector<int> point_shape_;  // dst_shape_ without its last axis
    std::vector<int32_t> dst_relate_idx_;
    std::vector<float> dst_weights_;
};

// ---------------------------------------------------------------------------------------------
// Array-to-image table

struct DrawArrayOptions {
    int cell_width = 50;
    double font_scale = 0.5;
    int thickness = 1;
};

// Draws a 2-D table, one white cell per element with a black line along its top and left edges and
// the element's text in the Hershey simplex font, as a one-channel 8-bit image of
// rows * (text height + 10) by cols * cell_width pixels. Numbers are written in their plain form.
// A Mat with more than one channel or more than two dimensions throws ValueError.
cv::Mat draw_array_on_image(const cv::Mat& array, const DrawArrayOptions& options = {});
// The same for a table of texts; rows of different lengths throw ValueError.
cv::Mat draw_array_on_image(const std::vector<std::vector<std::string>>& array,
                            const DrawArrayOptions& options = {});

}  // namespace tavex
