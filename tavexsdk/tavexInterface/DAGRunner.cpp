/*
 * Answers sensor requests by resolving each OutputType through a runner's node table, where an
 * entry names the node method that fills cache entries and the types it needs first. Requests lock
 * a recursive mutex, mark the cache and resolve depth first, skipping anything already cached. On
 * exact SplitDAGRunner and SolverDAGRunner objects, two independent missing requirements may run
 * at once: one goes to a RequestHelper thread working on a cache copy. The outermost Resolution
 * then waits for that work before answering. The remote runner fetches most types from its camera
 * and computes only force-model nodes locally.
 */
#include "tavexInterface/DAGRunner.h"

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <typeinfo>

#include "halo/camera.h"
#include "halo/fem/fem.h"
#include "tavexInfer/inference.h"
#include "tavexInfer/markerTracker.h"
#include "tavexInterface/configManager.h"
#include "tavexInterface/dataProcessor.h"
#include "utils/decorator.h"
#include "utils/errors.h"
#include "utils/media/bufferPool.h"
#include "utils/plat.h"

namespace tavex {

using OT = OutputType;

// ---------------------------------------------------------------------------------------------
// Node table

NodeTable::NodeTable(std::initializer_list<Item> items) : items_(items) {
    // -1 marks a type with no entry. When a type is listed twice, the later item's index
    // overwrites the earlier one, and indices must fit int8_t, so a table holds at most 127 items.
    slots_.fill(-1);
    for (std::size_t k = 0; k < items_.size(); ++k) {
        slots_[output_index(items_[k].first)] = static_cast<int8_t>(k);
    }
}

const NodeEntry* NodeTable::find(OutputType type) const {
    // A negative output_index and an unset slot both give nullptr; at() turns that into KeyError
    // with the type's name.
    const int i = output_index(type);
    if (i < 0 || slots_[i] < 0) return nullptr;
    return &items_[slots_[i]].second;
}

const NodeEntry& NodeTable::at(OutputType type) const {
    if (const NodeEntry* e = find(type)) return *e;
    throw KeyError(to_string(type));
}

// ---------------------------------------------------------------------------------------------
// Request bound

int64_t read_otvalue() {
    // TAVEX_OTVALUE bounds which types check_requestable accepts. The text may have surrounding
    // whitespace and one sign, then decimal digits only; anything else raises ValueError worded
    // like Python's int().
    const char* env = std::getenv("TAVEX_OTVALUE");
    if (env == nullptr) return 100;
    const std::string text(env);
    auto invalid = [&] {
        return ValueError("invalid literal for int() with base 10: '" + text + "'");
    };
    auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    std::size_t b = 0, e = text.size();
    while (b < e && space(text[b])) ++b;
    while (e > b && space(text[e - 1])) --e;
    bool negative = false;
    // A sign with nothing after it, such as " + ", is left empty after trimming and fails at b ==
    // e.
    if (b < e && (text[b] == '+' || text[b] == '-')) negative = text[b++] == '-';
    if (b == e) throw invalid();
    // Accumulated negatively so that the most negative value fits; far-out values saturate.
    int64_t value = 0;
    constexpr int64_t lowest = std::numeric_limits<int64_t>::min();
    // value stays at or below zero: each step computes value*10 - digit and pins at int64 min once
    // that would pass it. For "123" the steps are 0, -1, -12, -123, and the result is negated to
    // 123.
    for (std::size_t i = b; i < e; ++i) {
        if (text[i] < '0' || text[i] > '9') throw invalid();
        const int digit = text[i] - '0';
        value = (value < (lowest + digit) / 10) ? lowest : value * 10 - digit;
    }
    if (negative) return value;
    // A positive text whose magnitude reached the floor, 9223372036854775808 or more, saturates to
    // int64 max instead of overflowing on negation.
    return value == lowest ? std::numeric_limits<int64_t>::max() : -value;
}

// ---------------------------------------------------------------------------------------------
// Helpers of the nodes

namespace {

// Each accessor turns a missing sensor part into AttributeError, so nodes can work with
// references.
Camera& camera_of(SensorAccess& s) {
    if (Camera* c = s._real_camera()) return *c;
    throw AttributeError("the sensor has no camera");
}

InferBase& engine_of(SensorAccess& s) {
    if (InferBase* e = s._infer_engine()) return *e;
    throw AttributeError("the sensor has no inference engine");
}

FlowTracker& tracker_of(SensorAccess& s) {
    if (FlowTracker* t = s._flow_tracker()) return *t;
    throw AttributeError("the sensor has no marker tracker");
}

fem::FemModel& fem_of(SensorAccess& s) {
    if (fem::FemModel* f = s._fem()) return *f;
    throw AttributeError("the sensor has no force model");
}

ConfigManager& config_of(SensorAccess& s) {
    if (ConfigManager* c = s._config_manager()) return *c;
    throw AttributeError("the sensor has no configuration manager");
}

// A processing option of the configuration manager; KeyError when missing.
double option(SensorAccess& s, const char* name) { return config_of(s).kwargs.at(name).as_float(); }

// Wall-clock seconds since the epoch as a double; these fill TimeStamp results.
double now_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(since).count();
}

// Rows and columns k .. n-k-1, all channels; shares the field's storage.
cv::Mat trim(const cv::Mat& field, int k) {
    // Both sides must keep at least one cell: a 10 x 10 field trimmed by 4 gives 2 x 2, while an 8
    // x 8 field throws.
    if (field.rows <= 2 * k || field.cols <= 2 * k) {
        throw ValueError("the flow field of " + std::to_string(field.rows) + " x " +
                         std::to_string(field.cols) + " cells is too small to trim by " +
                         std::to_string(k));
    }
    return field(cv::Range(k, field.rows - k), cv::Range(k, field.cols - k));
}

// Channels 0 and 1 of a field of at least two channels.
cv::Mat first_two_channels(const cv::Mat& field) {
    // A two-channel field is returned as is, sharing its data. Wider fields get channels 0 and 1
    // copied into a new matrix.
    if (field.channels() == 2) return field;
    if (field.channels() < 2) throw ValueError("the flow field needs two channels");
    cv::Mat out(field.size(), CV_MAKETYPE(field.depth(), 2));
    const int from_to[] = {0, 0, 1, 1};
    cv::mixChannels(&field, 1, &out, 1, from_to, 2);
    return out;
}

// Returns a single-channel copy of channel k, and raises ValueError when the field has k or fewer
// channels.
cv::Mat channel(const cv::Mat& field, int k) {
    if (field.channels() <= k)
        throw ValueError("the flow field has no channel " + std::to_string(k));
    cv::Mat out;
    cv::extractChannel(field, out, k);
    return out;
}

// n floats clamped to 0..255 (the clamp only keeps the cast defined) and truncated toward zero.
void truncate_to_uint8(const float* p, uint8_t* o, int n) {
    int i = 0;
#if CV_SIMD
    // Each pass clamps and truncates four vectors of floats and packs them, first to int16 and
    // then with unsigned saturation to uint8, storing 4*lanes bytes. With 4 float lanes, n = 35
    // takes two passes of 16, and the scalar loop handles the last 3.
    const cv::v_float32 low = cv::vx_setzero_f32(), high = cv::vx_setall_f32(255.0f);
    const int lanes = cv::v_float32::nlanes;
    auto load = [&](int k) {
        return cv::v_trunc(cv::v_min(cv::v_max(cv::vx_load(p + k), low), high));
    };
    for (; i + 4 * lanes <= n; i += 4 * lanes) {
        const cv::v_int16 a = cv::v_pack(load(i), load(i + lanes));
        const cv::v_int16 b = cv::v_pack(load(i + 2 * lanes), load(i + 3 * lanes));
        cv::v_store(o + i, cv::v_pack_u(a, b));
    }
#endif
    // This scalar loop covers the tail, or the whole row without SIMD; the cast truncates, so
    // 254.9 becomes 254.
    for (; i < n; ++i) o[i] = static_cast<uint8_t>(std::clamp(p[i], 0.0f, 255.0f));
}

// An image scaled to 0..255, truncated toward zero into uint8 `out` (made when empty).
void to_uint8_truncated(const cv::Mat& scaled_image, cv::Mat& out) {
    // Non-float input is converted first. Each row is then read as cols*channels consecutive
    // floats, so a supplied `out` must already have f's rows, columns and channel count.
    cv::Mat f = scaled_image;
    if (f.depth() != CV_32F) scaled_image.convertTo(f, CV_32F);
    if (out.empty()) out = pooled_mat(f.size(), CV_MAKETYPE(CV_8U, f.channels()));
    const int n = f.cols * f.channels();
    for (int r = 0; r < f.rows; ++r) truncate_to_uint8(f.ptr<float>(r), out.ptr<uint8_t>(r), n);
}

cv::Mat scaled(const cv::Mat& m, double factor) {
    cv::Mat out = pooled_output();
    // Multiplies every element of m by factor while keeping m's depth.
    m.convertTo(out, m.depth(), factor);
    return out;
}

// The difference image at `size` into `out` (made when empty): the object-enhanced image times
// 255, resized, truncated.
void difference_image(const cv::Mat& enhanced, cv::Size size, cv::Mat& out) {
    // An enhanced value of 0.5 becomes 127.5 and then 127. The resize is skipped when the size
    // already matches.
    const cv::Mat levels = scaled(enhanced, 255.0);
    to_uint8_truncated(size == levels.size() ? levels : convertOriginSize(levels, size), out);
}

// f * fine + (1 - f) * coarse, elementwise (f is not clipped).
cv::Mat blend_depth(const cv::Mat& fine, const cv::Mat& coarse, double f) {
    cv::Mat out = pooled_output();
    // The output takes the wider of the two input depths. With f = 0.75 a cell is 0.75*fine +
    // 0.25*coarse, and f = 1.5 extrapolates to 1.5*fine - 0.5*coarse.
    cv::addWeighted(fine, f, coarse, 1.0 - f, 0.0, out, std::max(fine.depth(), coarse.depth()));
    return out;
}

// The depth map in the force model's orientation and sign: negated, columns reversed.
cv::Mat depth_for_fem(const cv::Mat& depth) {
    cv::Mat flipped = pooled_output();
    // Flip code 1 reverses the columns; the convertTo below keeps the depth and multiplies by -1.
    cv::flip(depth, flipped, 1);
    cv::Mat out = pooled_output();
    flipped.convertTo(out, flipped.depth(), -1.0);
    return out;
}

cv::Mat add_promoted(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat out;
    // The output takes the wider input depth, so adding a float32 matrix and a float64 matrix
    // gives float64.
    cv::add(a, b, out, cv::noArray(), std::max(a.depth(), b.depth()));
    return out;
}

std::array<double, 3> force_scale(SensorAccess& s) {
    const auto& param = config_of(s).sensor_config.force_calibrate_param;
    // An unset list, or one with fewer than three values, raises ValueError; values beyond the
    // third are ignored.
    if (!param || param->size() < 3) {
        throw ValueError("force_calibrate_param needs three calibration factors");
    }
    return {(*param)[0], (*param)[1], (*param)[2]};
}

// A float32 copy of the tracker's current lattice.
cv::Mat current_lattice(SensorAccess& s) {
    cv::Mat m;
    tracker_of(s).grid_curr().convertTo(m, CV_32F);
    return m;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The helper thread

// One worker thread that runs parts of a request beside the requesting thread, in the order they
// were posted. The request waits for all of them (settle) before it answers.
class RequestHelper {
public:
    RequestHelper() : thread_([this] { run(); }) {}
    // Sets stop_ and joins the thread. run() still drains every queued job first, because it
    // returns only once the queue is empty.
    ~RequestHelper() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    RequestHelper(const RequestHelper&) = delete;
    RequestHelper& operator=(const RequestHelper&) = delete;

    // A job calling settle() would wait on its own busy_ flag forever, so helper-thread code
    // checks this before posting or settling.
    bool on_helper_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

    void post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        wake_.notify_all();
    }

    // Waits until every posted job has run; rethrows the first failure since the last settle.
    void settle() {
        std::unique_lock lock(mutex_);
        // busy_ covers a job that has been popped but not yet finished, so an empty queue alone
        // does not end the wait.
        done_.wait(lock, [&] { return jobs_.empty() && !busy_; });
        // Failures after the first are dropped, and the stored one is cleared so the next settle
        // starts fresh.
        if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
            if (jobs_.empty()) return;  // stopping, nothing left
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            busy_ = true;
            // The job runs unlocked so that post() and settle() on other threads are not held up
            // while it works.
            lock.unlock();
            std::exception_ptr error;
            try {
                job();
            } catch (...) {
                error = std::current_exception();
            }
            lock.lock();
            if (error && !error_) error_ = error;
            busy_ = false;
            // done_ is signalled only when the queue drains, the one state settle() waits for.
            if (jobs_.empty()) done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::deque<std::function<void()>> jobs_;
    bool busy_ = false;
    bool stop_ = false;
    std::exception_ptr error_;
    // Declared last so that the mutex, condition variables and flags are constructed before run()
    // starts on the new thread.
    std::thread thread_;
};

namespace {

// Nodes that may run beside another part of the request: they read only their cache entries, the
// references and the sensor's settings, write only their own entries (the marker node also the
// tracker, which nothing else moves), and call the engine, whose networks take concurrent runs.
bool runs_beside_others(NodeEntry::Function f) {
    // Matched by node function, so every type a listed node fills qualifies, e.g. CoarseDepth,
    // Flow and Marker2D through _cal_marker_2d.
    static const NodeEntry::Function nodes[] = {
        &DAGBase::_cal_fine_depth, &DAGBase::_cal_marker_enhance, &DAGBase::_cal_marker_2d,
        &DAGBase::_cal_marker_unorder, &DAGBase::_cal_nonfix_marker_unorder};
    return std::find(std::begin(nodes), std::end(nodes), f) != std::end(nodes);
}

// Counts the requesting thread's resolutions; the outermost one settles the helper's work when it
// ends, quietly when it ends by an exception (which then wins).
class Resolution {
public:
    // exceptions_ records the uncaught-exception count at construction, so the destructor can tell
    // whether it runs during unwinding that began in this scope.
    Resolution(std::atomic<int>& depth, std::function<void()> settle)
        : depth_(depth), settle_(std::move(settle)), exceptions_(std::uncaught_exceptions()) {
        ++depth_;
    }
    ~Resolution() noexcept(false) {
        // Only the outermost instance settles. Nested ones, such as the one in _getOutputType
        // inside a request, only decrement the count.
        if (--depth_ != 0) return;
        // A second throw during unwinding would terminate the program, so settle's own failure is
        // swallowed and the original exception continues.
        if (std::uncaught_exceptions() > exceptions_) {
            try {
                settle_();
            } catch (...) {
            }
            return;
        }
        // On a normal exit settle may throw a helper failure, which the noexcept(false) destructor
        // lets reach the caller.
        settle_();
    }
    Resolution(const Resolution&) = delete;
    Resolution& operator=(const Resolution&) = delete;

private:
    std::atomic<int>& depth_;
    std::function<void()> settle_;
    int exceptions_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Core

DAGBase::DAGBase(SensorAccess& sensor) : sensor_(sensor), otvalue_(read_otvalue()) {}

DAGBase::~DAGBase() = default;

// The mutex is recursive so a locked method can call another locking one, e.g.
// RemoteDAGRunner::selectSensorInfo into DAGBase::selectSensorInfo, or resetReferenceImage into
// store_reference_pair.
std::unique_lock<std::recursive_mutex> DAGBase::lock_requests() const {
    return std::unique_lock<std::recursive_mutex>(mutex_);
}

// Returns a copy taken under the request lock; cv::Mat copies share pixel data.
std::optional<cv::Mat> DAGBase::reference_image() const {
    auto lock = lock_requests();
    return _reference_image;
}

std::optional<cv::Mat> DAGBase::reference_image_binary() const {
    auto lock = lock_requests();
    return _reference_image_binary;
}

const NodeTable& DAGBase::_dict_of_find() const {
    // Until a table is set, as after a CoreOnly setup before set_table, the lookup fails with an
    // AttributeError worded like Python's.
    if (table_ == nullptr) {
        throw AttributeError("'" + std::string(class_name()) +
                             "' object has no attribute '_dict_of_find'");
    }
    return *table_;
}

void DAGBase::set_up(RunnerSetup setup, const NodeTable& table) {
    // CoreOnly leaves both the reference and the table to the caller, as RemoteDAGRunner does.
    if (setup == RunnerSetup::CoreOnly) return;
    // The core's reset: a constructor cannot reach a derived class's, and the solver runners,
    // whose reset does nothing, ask for none.
    if (setup == RunnerSetup::TakeReference) DAGBase::resetReferenceImage();
    // Every setup except CoreOnly installs the table. Only TakeReference also grabs a frame, which
    // needs the camera, the engine and the configuration manager.
    set_table(table);
}

void DAGBase::store_reference_pair(cv::Mat reference, cv::Mat reference_binary) {
    auto lock = lock_requests();
    _reference_image = std::move(reference);
    _reference_image_binary = std::move(reference_binary);
}

void DAGBase::check_requestable(OutputType type) const {
    // A type needs a slot and a numeric value below the bound read at construction; with the
    // default of 100, a type whose value is 100 or more is refused.
    if (output_index(type) < 0 || static_cast<int64_t>(type) >= otvalue_) {
        throw RuntimeError("Bad OutputType: " + to_string(type));
    }
}

std::vector<SensorValue> DAGBase::resolve_all(const std::vector<OutputType>& types,
                                              SensorCache& cache) {
    // _getOutputType checks this mark. resolve_all leaves it set, and fetch_remote_data treats a
    // marked cache as one that has already served a request.
    cache.mark();
    std::vector<SensorValue> results;
    results.reserve(types.size());
    {
        // The scope ends before timestamps are filled, so all helper work, including a posted
        // Difference image, has finished and any helper failure has been thrown.
        const Resolution resolution(resolving_, [this] { settle(); });
        for (const OutputType type : types) {
            check_requestable(type);
            _getOutputType(type, cache);
            // The copy shares matrix data with the cache entry, so a Difference buffer the helper
            // is still filling holds its final pixels once this scope settles.
            results.push_back(cache.at(type));
        }
    }
    for (SensorValue& value : results) {
        // _get_timestamp stores the OutputType itself as a placeholder. Each placeholder becomes
        // its own wall-clock reading taken after settling.
        if (std::holds_alternative<OutputType>(value)) value = now_seconds();
    }
    return results;
}

std::vector<SensorValue> DAGBase::selectSensorInfo(const std::vector<OutputType>& types,
                                                   std::shared_ptr<SensorCache> cache) {
    auto lock = lock_requests();
    // Without a caller cache, a local one serves only this call.
    if (cache) return resolve_all(types, *cache);
    SensorCache local;
    return resolve_all(types, local);
}

std::shared_ptr<SensorCache> DAGBase::selectSensorInfoDict(const std::vector<OutputType>& types,
                                                           std::shared_ptr<SensorCache> cache) {
    auto lock = lock_requests();
    if (!cache) cache = std::make_shared<SensorCache>();
    cache->mark();
    {
        const Resolution resolution(resolving_, [this] { settle(); });
        for (const OutputType type : types) {
            check_requestable(type);
            _getOutputType(type, *cache);
        }
    }
    // Unlike selectSensorInfo, the cache is unmarked before it is returned, and its TimeStamp
    // entries keep the placeholder.
    cache->unmark();
    return cache;
}

void DAGBase::_getOutputType(OutputType data_type, SensorCache& cache) {
    // An unmarked cache is refused, so nodes run only inside a request. The local Resolution makes
    // a direct call settle too when it is the outermost.
    if (!cache.marked()) throw RuntimeError("Private function cannot be called");
    const Resolution resolution(resolving_, [this] { settle(); });
    resolve(data_type, cache);
}

void DAGBase::resolve(OutputType data_type, SensorCache& cache) {
    // Cached types return at once, including those a node filled as a side effect. In the
    // all-in-one table ImgMarkerEnhance has no entry, yet it is found once _cal_infer has run in
    // the same request.
    if (cache.contains(data_type)) return;
    const NodeEntry& entry = _dict_of_find().at(data_type);
    std::vector<OutputType> missing;
    for (const OutputType required : entry.require) {
        if (!cache.contains(required)) missing.push_back(required);
    }
    // Exactly two missing requirements may run side by side, e.g. Split's Depth with both
    // FineDepth and CoarseDepth absent. When resolve_beside declines, the loop below resolves them
    // in table order.
    if (missing.size() == 2) resolve_beside(missing[0], missing[1], cache);
    // Each requirement is checked again because an earlier requirement's node, or resolve_beside,
    // may already have filled it.
    for (const OutputType required : entry.require) {
        if (!cache.contains(required)) resolve(required, cache);
    }
    (this->*entry.function)(cache);
}

RequestHelper* DAGBase::helper() {
    // Created on first need and kept for the runner's lifetime.
    if (!helper_) {
        // The kit's own split runners only: a class derived from them may override nodes with
        // code that expects one thread, and keeps the plain order.
        const std::type_info& type = typeid(*this);
        if (type != typeid(SplitDAGRunner) && type != typeid(SolverDAGRunner)) return nullptr;
        // With fewer than two usable processors no thread is made; helper_ stays null, so this
        // check repeats on every call.
        if (usable_processors() < 2) return nullptr;
        helper_ = std::make_unique<RequestHelper>();
    }
    return helper_.get();
}

void DAGBase::settle() {
    // The force-model depth cached by fem_depth lives for one request only, so it is dropped here
    // before waiting on the helper.
    fem_depth_.release();
    fem_depth_source_.release();
    if (helper_) helper_->settle();
}

bool DAGBase::resolve_beside(OutputType first, OutputType second, SensorCache& cache) {
    RequestHelper* h = helper();
    // With no helper, or when already on it, the caller resolves both requirements in order on
    // this thread.
    if (h == nullptr || h->on_helper_thread()) return false;
    // The types still to compute for a type, in the order one thread would finish them (depth
    // first, requirements in table order); false for a type without entry (resolving it the
    // usual way reports that).
    using Function = NodeEntry::Function;
    std::vector<OutputType> order;
    std::function<bool(OutputType)> walk = [&](OutputType t) {
        // Cached and already-listed types count as done, so a shared requirement appears once per
        // walk.
        if (cache.contains(t) || std::find(order.begin(), order.end(), t) != order.end()) {
            return true;
        }
        const NodeEntry* e = _dict_of_find().find(t);
        if (e == nullptr) return false;
        for (const OutputType r : e->require) {
            if (!walk(r)) return false;
        }
        // Post-order: a type is listed after all of its requirements.
        if (std::find(order.begin(), order.end(), t) == order.end()) order.push_back(t);
        return true;
    };
    auto nodes_of = [&](const std::vector<OutputType>& types) {
        std::vector<Function> nodes;
        for (const OutputType t : types) nodes.push_back(_dict_of_find().at(t).function);
        return nodes;
    };
    if (!walk(first)) return false;
    // For Split's Depth on an empty cache, first_order is Rectify, Difference, FineDepth, and the
    // second walk gives Rectify, Difference, ImgMarkerEnhance, CoarseDepth.
    const std::vector<OutputType> first_order = order;
    order.clear();
    if (!walk(second)) return false;
    const std::vector<Function> second_nodes = nodes_of(order);
    // Sharing is judged by node function, not by type, because one node can fill several types,
    // e.g. _cal_rectify fills Raw and Rectify.
    auto shared = [&](OutputType t) {
        const Function f = _dict_of_find().at(t).function;
        return std::find(second_nodes.begin(), second_nodes.end(), f) != second_nodes.end();
    };
    // What both need comes first when one thread resolves the first: compute it here, and the
    // rest of each side by side. When it does not come first, leave the order alone.
    const auto own = std::find_if_not(first_order.begin(), first_order.end(), shared);
    // A shared node after a first-only one means a single thread would interleave them, so the
    // plain order is kept.
    if (std::any_of(own, first_order.end(), shared)) return false;
    const std::vector<OutputType> first_own(own, first_order.end());
    std::vector<OutputType> second_own;
    // second_own drops the common prefix, leaving ImgMarkerEnhance and CoarseDepth in the example.
    for (const OutputType t : order) {
        if (std::find(first_order.begin(), own, t) == own) second_own.push_back(t);
    }
    // There is nothing to overlap when either side is fully covered by the common part.
    if (first_own.empty() || second_own.empty()) return false;
    const std::vector<Function> first_nodes = nodes_of(first_own),
                                second_own_nodes = nodes_of(second_own);
    // Every node on both sides must be in the concurrent list; otherwise the plain order is kept.
    if (!std::all_of(first_nodes.begin(), first_nodes.end(), runs_beside_others) ||
        !std::all_of(second_own_nodes.begin(), second_own_nodes.end(), runs_beside_others)) {
        return false;
    }
    // The common prefix, Rectify and Difference in the example, runs on the requesting thread
    // before the split.
    for (auto it = first_order.begin(); it != own; ++it) resolve(*it, cache);

    // The first on the helper, in a copy of the cache, the second here; then the entries of both,
    // the first's before the second's as one thread would have made them.
    SensorCache side = cache;
    // side starts as a full copy, so its entries past `before` are exactly what the helper's
    // resolution adds.
    const std::size_t before = cache.size();
    // side is a local captured by reference, which is why h->settle() below runs before anything
    // can leave this scope.
    h->post([this, &side, first] { resolve(first, side); });
    std::exception_ptr error;
    try {
        // A failure here is held until the helper has finished, because the job still uses side.
        resolve(second, cache);
    } catch (...) {
        error = std::current_exception();
    }
    try {
        h->settle();
    } catch (...) {
        error = std::current_exception();  // the first's failure would have come first
    }
    if (error) std::rethrow_exception(error);
    const std::vector<SensorCache::Entry> mine(cache.entries().begin() + before,
                                               cache.entries().end());
    // When both sides set the same type, the requesting thread's value is set last and wins.
    for (const auto& entry : mine) cache.erase(entry.first);
    for (std::size_t k = before; k < side.size(); ++k) {
        cache.set(side.entries()[k].first, side.entries()[k].second);
    }
    for (const auto& entry : mine) cache.set(entry.first, entry.second);
    return true;
}

void DAGBase::resetReferenceImage(std::optional<cv::Mat> image_float,
                                  std::optional<cv::Mat> image_ref) {
    auto lock = lock_requests();
    SensorAccess& s = sensor_;
    if (!image_float) {
        auto frame = camera_of(s).get_frame().second;
        // An empty frame raises here instead of failing later inside the conversion.
        if (!frame || frame->empty()) {
            throw RuntimeError("Cannot take a reference image: the camera returned no frame");
        }
        image_float = convertUint8ToInfer(*frame, s.infer_size());
    }
    // Without a marker-free reference, the engine derives one from image_float.
    if (!image_ref) image_ref = convertMarkerFree(engine_of(s), *image_float);

    // Both images are computed before either is stored, so a failure leaves the old pair whole.
    cv::Mat binary;
    // In all-in-one mode the binary comes from the all-in-one network, given image_float, the
    // marker-free reference and image_float's channel 0. Otherwise it is thresholded with
    // binary_threshold.
    if (config_of(s).infer_config.dag_type == DAGType::AllInOne) {
        const cv::Mat first_channel = channel(*image_float, 0);
        auto result = engine_of(s).inferAllInOne(*image_float, *image_ref, first_channel);
        if (!result) throw TypeError("the inference engine has no all-in-one network");
        binary = result->img_marker_enhance;  // H x W, one channel
    } else {
        binary = convertMarkerEnhance(*image_float, *image_ref, option(s, "binary_threshold"));
    }
    store_reference_pair(*image_ref, binary);
}

// ---------------------------------------------------------------------------------------------
// Image and inference nodes

void DAGBase::_cal_rectify(SensorCache& cache) {
    Camera& camera = camera_of(sensor_);
    auto frame = camera.get_raw_frame().second;
    // An absent frame would only fail later, deep in the rectifier or a network.
    if (!frame || frame->empty()) {
        throw RuntimeError("Cannot compute OutputType.Rectify: the camera returned no frame");
    }
    // Raw and Rectify both come from this one call, which is why the tables map both types to this
    // node; Raw holds the unrectified frame.
    cache.set(OT::Rectify, camera.rectify()(*frame));
    cache.set(OT::Raw, *frame);
}

void DAGBase::_cal_diff(SensorCache& cache) {
    SensorAccess& s = sensor_;
    const cv::Mat img_float = convertUint8ToInfer(cache.mat(OT::Rectify), s.infer_size());
    cache.set(OT::ImgFloat, img_float);
    const cv::Mat marker_free = convertMarkerFree(engine_of(s), img_float);
    cache.set(OT::ImgMarkerFree, marker_free);
    // With no reference yet, the first marker-free frame becomes the reference, so that frame's
    // object enhancement is computed against itself.
    if (!_reference_image) _reference_image = marker_free;
    const cv::Mat enhanced = convertObjectEnhance(marker_free, *_reference_image);
    cache.set(OT::ImgObjEnhance, enhanced);
    // No node reads the difference image: within a request the helper makes it while the rest
    // goes on (the request waits for it before it answers).
    const cv::Size size = s.rectify_size();
    // resolving_ > 0 means a request is in flight, so a later settle waits for the posted job.
    // Outside a request, or on the helper thread, the image is made inline.
    RequestHelper* h = resolving_ > 0 ? helper() : nullptr;
    if (h != nullptr && !h->on_helper_thread()) {
        // The buffer is allocated and cached before the job runs. The job's captured `out` shares
        // it, and because it is not empty, to_uint8_truncated writes into it rather than
        // allocating.
        cv::Mat out = pooled_mat(size, CV_MAKETYPE(CV_8U, enhanced.channels()));
        cache.set(OT::Difference, out);
        h->post([enhanced, size, out]() mutable { difference_image(enhanced, size, out); });
    } else {
        cv::Mat out;
        difference_image(enhanced, size, out);
        cache.set(OT::Difference, out);
    }
}

void DAGBase::_cal_marker_enhance(SensorCache& cache) {
    // binary_threshold is read on every call, so a changed option applies from the next frame.
    const double threshold = option(sensor_, "binary_threshold");
    cache.set(OT::ImgMarkerEnhance, convertMarkerEnhance(cache.mat(OT::ImgFloat),
                                                         cache.mat(OT::ImgMarkerFree), threshold));
}

void DAGBase::_cal_fine_depth(SensorCache& cache) {
    // Resized to the rectified size, the same size _cal_marker_2d gives CoarseDepth, as
    // blend_depth needs.
    const cv::Mat depth = convertDepth(engine_of(sensor_), cache.mat(OT::ImgObjEnhance));
    cache.set(OT::FineDepth, convertOriginSize(depth, sensor_.rectify_size()));
}

void DAGBase::_cal_marker_2d(SensorCache& cache) {
    SensorAccess& s = sensor_;
    // A binary reference from resetReferenceImage is required; unlike _cal_diff, there is no
    // fallback to the current frame.
    if (!_reference_image_binary) {
        throw RuntimeError("No reference binary marker image: reset the reference image first");
    }
    const cv::Mat flow =
        predictMarker(engine_of(s), cache.mat(OT::ImgMarkerEnhance), *_reference_image_binary);
    // Flow and the tracker get the field trimmed by 4, while CoarseDepth takes channel 2 of the
    // field trimmed by 3. For a 40 x 40 field that is 32 x 32 against 34 x 34 before resizing.
    const cv::Mat inner = trim(flow, 4);
    // The tracker is moved before the lattice is read, so Marker2D reflects this frame's flow.
    tracker_of(s).update(first_two_channels(inner));
    cache.set(OT::CoarseDepth, convertOriginSize(channel(trim(flow, 3), 2), s.rectify_size()));
    cache.set(OT::Flow, inner);
    const cv::Mat lattice = current_lattice(s);
    cache.set(OT::Marker2D, lattice);
    cache.set(OT::Marker2DFlip, convertMarkerToFem(lattice, s.grid_coord_size()));
}

void DAGBase::_cal_depth(SensorCache& cache) {
    // fineness is read before the branch, so it must be set even for a sensor without markers.
    const double f = option(sensor_, "fineness");
    const cv::Mat& fine = cache.mat(OT::FineDepth);
    if (sensor_.has_marker()) {
        cache.set(OT::Depth, blend_depth(fine, cache.mat(OT::CoarseDepth), f));
    } else {
        cache.set(OT::Depth, fine);
    }
}

void DAGBase::_cal_infer(SensorCache& cache) {
    SensorAccess& s = sensor_;
    const cv::Mat img_float = convertUint8ToInfer(cache.mat(OT::Rectify), s.infer_size());
    cache.set(OT::ImgFloat, img_float);
    // Both references come from the TakeReference setup or from resetReferenceImage.
    if (!_reference_image || !_reference_image_binary) {
        throw RuntimeError("No reference images: reset or set the reference images first");
    }
    auto result =
        engine_of(s).inferAllInOne(img_float, *_reference_image, *_reference_image_binary);
    if (!result) throw TypeError("the inference engine has no all-in-one network");
    cache.set(OT::ImgMarkerFree, result->img_marker_free);
    cache.set(OT::ImgMarkerEnhance, result->img_marker_enhance);
    // Trimmed and cut to two channels here, since _cal_marker_allinone passes Flow straight to the
    // tracker.
    cache.set(OT::Flow, first_two_channels(trim(result->flow, 4)));
    cv::Mat difference;
    // Unlike in _cal_diff, the difference image is made inline and at the network output's own
    // size, not at the rectified size.
    difference_image(result->img_obj_enhance, result->img_obj_enhance.size(), difference);
    cache.set(OT::Difference, difference);
    const cv::Mat& fine = result->img_depth;
    cache.set(OT::FineDepth, fine);
    const double f = option(s, "fineness");
    if (s.has_marker()) {
        // Channel 2 of the field trimmed by 3, resized to the fine depth's size so the two can be
        // blended.
        const cv::Mat coarse = convertOriginSize(channel(trim(result->flow, 3), 2), fine.size());
        cache.set(OT::CoarseDepth, coarse);
        cache.set(OT::Depth, blend_depth(fine, coarse, f));
    } else {
        cache.set(OT::Depth, fine);
    }
}

void DAGBase::_cal_marker_allinone(SensorCache& cache) {
    SensorAccess& s = sensor_;
    // Flow is present because the all-in-one table makes this node require Difference, and
    // _cal_infer fills Flow along with it.
    tracker_of(s).update(first_two_channels(cache.mat(OT::Flow)));
    const cv::Mat lattice = current_lattice(s);
    cache.set(OT::Marker2D, lattice);
    cache.set(OT::Marker2DFlip, convertMarkerToFem(lattice, s.grid_coord_size()));
}

// A placeholder that resolve_all replaces with the wall-clock time once the request has settled.
void DAGBase::_get_timestamp(SensorCache& cache) { cache.set(OT::TimeStamp, OT::TimeStamp); }

// ---------------------------------------------------------------------------------------------
// Marker, mesh and force nodes

void DAGBase::_cal_marker_3d(SensorCache& cache) {
    fem::FemModel& model = fem_of(sensor_);
    // fem_depth reuses one flipped, negated depth across all force-model nodes of a request.
    const cv::Mat flow =
        model.get_marker_flow(cache.mat(OT::Marker2DFlip), fem_depth(cache.mat(OT::Depth)));
    cache.set(OT::Marker3DFlow, flow);
    // Marker positions are the initial 3-D markers plus this flow.
    cache.set(OT::Marker3D, add_promoted(model.marker_xyz_init(), flow));
}

void DAGBase::_cal_marker_unorder(SensorCache& cache) {
    cache.set(OT::MarkerUnorder,
              detectMarker(cache.mat(OT::ImgMarkerEnhance), 80, sensor_.grid_coord_size()));
}

void DAGBase::_cal_nonfix_marker_unorder(SensorCache& cache) {
    // The area comes from marker_config, whereas _cal_marker_unorder passes a fixed value.
    const double min_area = config_of(sensor_).marker_config.min_area;
    cache.set(OT::MarkerUnorderNonFix,
              detectMarker(cache.mat(OT::ImgMarkerEnhance), min_area, sensor_.grid_coord_size()));
}

void DAGBase::_cal_force_approx(SensorCache& cache) {
    // force_scale throws before the model runs when fewer than three calibration factors are
    // configured.
    auto [force, normal] = fem_of(sensor_).get_approx_force(
        cache.mat(OT::Marker2DFlip), fem_depth(cache.mat(OT::Depth)), force_scale(sensor_));
    cache.set(OT::Force, std::move(force));
    cache.set(OT::ForceNorm, std::move(normal));
}

void DAGBase::_cal_force_resultant(SensorCache& cache) {
    const auto resultant = fem_of(sensor_).get_force_resultant(cache.mat(OT::Force));
    cache.set(OT::ForceResultant, std::vector<double>(resultant.begin(), resultant.end()));
}

void DAGBase::_cal_mesh_flow(SensorCache& cache) {
    fem::FemModel& model = fem_of(sensor_);
    auto [flow, normal] =
        model.get_mesh_flow(cache.mat(OT::Marker2DFlip), fem_depth(cache.mat(OT::Depth)));
    cache.set(OT::Mesh3DFlow, flow);
    cache.set(OT::Mesh3DNorm, std::move(normal));
    // Mesh positions are the top surface's coordinates plus this flow.
    cache.set(OT::Mesh3D, add_promoted(flow, model.top_xyz()));
}

const cv::Mat& DAGBase::fem_depth(const cv::Mat& depth) {
    // Kept until the request ends (settle): the Depth array, held here, cannot have been
    // replaced by another array at the same address, so the same data means the same depth.
    const bool same = fem_depth_source_.data == depth.data &&
                      fem_depth_source_.size == depth.size &&
                      fem_depth_source_.type() == depth.type();
    // Recomputed when the source differs or after settle cleared it; Force and Mesh3D in one
    // request share a single flip and negation.
    if (!same || fem_depth_.empty()) {
        fem_depth_ = depth_for_fem(depth);
        fem_depth_source_ = depth;
    }
    // The reference stays valid until the next fem_depth call with other data, or until the next
    // settle.
    return fem_depth_;
}

void DAGBase::_get_marker_2d_init(SensorCache& cache) {
    cache.set(OT::Marker2DInit, tracker_of(sensor_).grid_init());
}

void DAGBase::_get_marker_3d_init(SensorCache& cache) {
    cache.set(OT::Marker3DInit, fem_of(sensor_).marker_xyz_init());
}

void DAGBase::_get_mesh_3d_init(SensorCache& cache) {
    cache.set(OT::Mesh3DInit, fem_of(sensor_).top_xyz());
}

void DAGBase::_cal_force(SensorCache& cache) {
    // Built once on first use; every call goes through the deprecated() wrapper before computing
    // Force from the mesh flow.
    static const auto node = deprecated("Use _cal_force_approx instead")(
        "_cal_force", [](DAGBase& self, SensorCache& c) {
            c.set(OT::Force, fem_of(self.sensor_).get_mesh_force(c.mat(OT::Mesh3DFlow)));
        });
    node(*this, cache);
}

void DAGBase::_cal_force_norm(SensorCache& cache) {
    // Built once, like _cal_force's wrapper; computes ForceNorm from Mesh3DNorm.
    static const auto node = deprecated("Use _cal_force_approx instead")(
        "_cal_force_norm", [](DAGBase& self, SensorCache& c) {
            c.set(OT::ForceNorm, fem_of(self.sensor_).get_mesh_force(c.mat(OT::Mesh3DNorm)));
        });
    node(*this, cache);
}

// ---------------------------------------------------------------------------------------------
// Split and all-in-one runners

// A table's function member: the node and its name.
#define TAVEX_NODE(fn) &DAGBase::fn, #fn

// Several types share one node with the same requirements, e.g. CoarseDepth, Marker2D,
// Marker2DFlip and Flow under _cal_marker_2d, so one call fills all of them. Depth needs FineDepth
// and CoarseDepth, the pair resolve_beside can split.
const NodeTable& SplitDAGRunner::table() {
    static const NodeTable t{
        {OT::Raw, {TAVEX_NODE(_cal_rectify), {}}},
        {OT::Rectify, {TAVEX_NODE(_cal_rectify), {}}},
        {OT::Difference, {TAVEX_NODE(_cal_diff), {OT::Rectify}}},
        {OT::Depth, {TAVEX_NODE(_cal_depth), {OT::FineDepth, OT::CoarseDepth}}},
        {OT::FineDepth, {TAVEX_NODE(_cal_fine_depth), {OT::Difference}}},
        {OT::CoarseDepth, {TAVEX_NODE(_cal_marker_2d), {OT::ImgMarkerEnhance}}},
        {OT::Marker2D, {TAVEX_NODE(_cal_marker_2d), {OT::ImgMarkerEnhance}}},
        {OT::Marker2DFlip, {TAVEX_NODE(_cal_marker_2d), {OT::ImgMarkerEnhance}}},
        {OT::Marker2DInit, {TAVEX_NODE(_get_marker_2d_init), {}}},
        {OT::Marker3D, {TAVEX_NODE(_cal_marker_3d), {OT::Depth, OT::Marker2D}}},
        {OT::Marker3DFlow, {TAVEX_NODE(_cal_marker_3d), {OT::Depth, OT::Marker2D}}},
        {OT::Marker3DInit, {TAVEX_NODE(_get_marker_3d_init), {}}},
        {OT::MarkerUnorder, {TAVEX_NODE(_cal_marker_unorder), {OT::ImgMarkerEnhance}}},
        {OT::MarkerUnorderNonFix, {TAVEX_NODE(_cal_nonfix_marker_unorder), {OT::ImgMarkerEnhance}}},
        {OT::Force, {TAVEX_NODE(_cal_force_approx), {OT::Depth, OT::Marker2D}}},
        {OT::ForceNorm, {TAVEX_NODE(_cal_force_approx), {OT::Depth, OT::Marker2D}}},
        {OT::ForceResultant, {TAVEX_NODE(_cal_force_resultant), {OT::Force}}},
        {OT::Mesh3D, {TAVEX_NODE(_cal_mesh_flow), {OT::Depth, OT::Marker2D}}},
        {OT::Mesh3DFlow, {TAVEX_NODE(_cal_mesh_flow), {OT::Depth, OT::Marker2D}}},
        {OT::Mesh3DInit, {TAVEX_NODE(_get_mesh_3d_init), {}}},
        {OT::ImgMarkerEnhance, {TAVEX_NODE(_cal_marker_enhance), {OT::Difference}}},
        {OT::Flow, {TAVEX_NODE(_cal_marker_2d), {OT::ImgMarkerEnhance}}},
        {OT::TimeStamp, {TAVEX_NODE(_get_timestamp), {}}},
    };
    return t;
}

// _cal_infer fills the image, depth and flow types from one network run. Types without an entry
// here, such as ImgMarkerEnhance or Flow, are found only when that node has already cached them in
// the same request.
const NodeTable& AllInOneDAGRunner::table() {
    static const NodeTable t{
        {OT::Raw, {TAVEX_NODE(_cal_rectify), {}}},
        {OT::Rectify, {TAVEX_NODE(_cal_rectify), {}}},
        {OT::Difference, {TAVEX_NODE(_cal_infer), {OT::Rectify}}},
        {OT::Depth, {TAVEX_NODE(_cal_infer), {OT::Rectify}}},
        {OT::FineDepth, {TAVEX_NODE(_cal_infer), {OT::Rectify}}},
        {OT::Marker2D, {TAVEX_NODE(_cal_marker_allinone), {OT::Difference}}},
        {OT::Marker2DFlip, {TAVEX_NODE(_cal_marker_allinone), {OT::Difference}}},
        {OT::Marker2DInit, {TAVEX_NODE(_get_marker_2d_init), {}}},
        {OT::Marker3D, {TAVEX_NODE(_cal_marker_3d), {OT::Depth, OT::Marker2D}}},
        {OT::Marker3DFlow, {TAVEX_NODE(_cal_marker_3d), {OT::Depth, OT::Marker2D}}},
        {OT::Marker3DInit, {TAVEX_NODE(_get_marker_3d_init), {}}},
        {OT::MarkerUnorder, {TAVEX_NODE(_cal_marker_unorder), {OT::Difference}}},
        {OT::Force, {TAVEX_NODE(_cal_force_approx), {OT::Depth, OT::Marker2D}}},
        {OT::ForceNorm, {TAVEX_NODE(_cal_force_approx), {OT::Depth, OT::Marker2D}}},
        {OT::ForceResultant, {TAVEX_NODE(_cal_force_resultant), {OT::Force}}},
        {OT::Mesh3D, {TAVEX_NODE(_cal_mesh_flow), {OT::Depth, OT::Marker2D}}},
        {OT::Mesh3DFlow, {TAVEX_NODE(_cal_mesh_flow), {OT::Depth, OT::Marker2D}}},
        {OT::Mesh3DInit, {TAVEX_NODE(_get_mesh_3d_init), {}}},
        {OT::TimeStamp, {TAVEX_NODE(_get_timestamp), {}}},
    };
    return t;
}

const NodeTable& RemoteDAGRunner::table() {
    // Only force-model nodes and TimeStamp are local. Their inputs Depth and Marker2DFlip are
    // remote types, which fetch_remote_data finds through these requirements.
    static const NodeTable t{
        {OT::Marker2DInit, {TAVEX_NODE(_get_marker_2d_init), {}}},
        {OT::Marker3D, {TAVEX_NODE(_cal_marker_3d), {OT::Depth, OT::Marker2DFlip}}},
        {OT::Marker3DFlow, {TAVEX_NODE(_cal_marker_3d), {OT::Depth, OT::Marker2DFlip}}},
        {OT::Marker3DInit, {TAVEX_NODE(_get_marker_3d_init), {}}},
        {OT::Force, {TAVEX_NODE(_cal_force_approx), {OT::Depth, OT::Marker2DFlip}}},
        {OT::ForceNorm, {TAVEX_NODE(_cal_force_approx), {OT::Depth, OT::Marker2DFlip}}},
        {OT::ForceResultant, {TAVEX_NODE(_cal_force_resultant), {OT::Force}}},
        {OT::Mesh3D, {TAVEX_NODE(_cal_mesh_flow), {OT::Depth, OT::Marker2DFlip}}},
        {OT::Mesh3DFlow, {TAVEX_NODE(_cal_mesh_flow), {OT::Depth, OT::Marker2DFlip}}},
        {OT::Mesh3DInit, {TAVEX_NODE(_get_mesh_3d_init), {}}},
        {OT::TimeStamp, {TAVEX_NODE(_get_timestamp), {}}},
    };
    return t;
}

#undef TAVEX_NODE

// One-argument constructors take a reference image during construction, which needs a working
// camera and inference engine.
SplitDAGRunner::SplitDAGRunner(SensorAccess& sensor)
    : SplitDAGRunner(sensor, RunnerSetup::TakeReference) {}

SplitDAGRunner::SplitDAGRunner(SensorAccess& sensor, RunnerSetup setup) : DAGBase(sensor) {
    set_up(setup, table());
}

AllInOneDAGRunner::AllInOneDAGRunner(SensorAccess& sensor)
    : AllInOneDAGRunner(sensor, RunnerSetup::TakeReference) {}

AllInOneDAGRunner::AllInOneDAGRunner(SensorAccess& sensor, RunnerSetup setup) : DAGBase(sensor) {
    set_up(setup, table());
}

// ---------------------------------------------------------------------------------------------
// Remote runner

RemoteDAGRunner::RemoteDAGRunner(SensorAccess& sensor)
    : SplitDAGRunner(sensor, RunnerSetup::CoreOnly) {
    // The CoreOnly setup above skipped both the reference and the split table, so the remote table
    // is installed here instead.
    set_table(table());
}

const std::vector<OutputType>& RemoteDAGRunner::_remote_types() {
    // These are the types the remote source delivers; fetch_remote_data stops its search at them.
    static const std::vector<OutputType> types{
        OT::Raw,          OT::Rectify,       OT::Difference, OT::Depth,           OT::Marker2D,
        OT::Marker2DFlip, OT::MarkerUnorder, OT::FineDepth,  OT::ImgMarkerEnhance};
    return types;
}

std::vector<SensorValue> RemoteDAGRunner::selectSensorInfo(const std::vector<OutputType>& types,
                                                           std::shared_ptr<SensorCache> cache) {
    // The cache always comes from the remote source, so a caller's cache is refused.
    if (cache) {
        throw TypeError("selectSensorInfo() of a remote sensor takes no cache");
    }
    auto lock = lock_requests();
    // The request runs against the fetched cache, and the base method's own lock succeeds because
    // the mutex is recursive.
    return DAGBase::selectSensorInfo(types, fetch_remote_data(types));
}

void RemoteDAGRunner::resetReferenceImage(std::optional<cv::Mat> image_float,
                                          std::optional<cv::Mat> image_ref) {
    // The reference lives on the remote side, so no images can be supplied here.
    if (image_float || image_ref) {
        throw TypeError("resetReferenceImage() of a remote sensor takes no images");
    }
    camera_of(sensor()).reset_reference();
}

std::shared_ptr<SensorCache> RemoteDAGRunner::fetch_remote_data(
    const std::vector<OutputType>& args) {
    const auto& remote = _remote_types();
    auto is_remote = [&](OutputType t) {
        return std::find(remote.begin(), remote.end(), t) != remote.end();
    };

    // The remote types below the requested ones, without searching beneath a remote type.
    std::vector<OutputType> types_from_remote;
    // Requested types are marked visited up front, so a requirement that is also requested is
    // never pushed twice.
    std::vector<OutputType> visited(args.begin(), args.end());
    std::vector<OutputType> stack(args.begin(), args.end());
    while (!stack.empty()) {
        const OutputType data_type = stack.back();
        stack.pop_back();
        // A request for Force alone visits Force, pushes Depth and Marker2DFlip, and collects both
        // as remote, Marker2DFlip first because the stack pops the last push.
        if (is_remote(data_type)) {
            types_from_remote.push_back(data_type);
            continue;
        }
        // A non-remote type without a table entry throws KeyError here, before any fetch.
        for (const OutputType required : _dict_of_find().at(data_type).require) {
            if (std::find(visited.begin(), visited.end(), required) == visited.end()) {
                visited.push_back(required);
                stack.push_back(required);
            }
        }
    }

    // Retries while the fetched cache lacks a type or is still marked. A request needing no remote
    // type gets an empty, unmarked cache on the first try.
    for (int attempt = 0; attempt < 50; ++attempt) {
        std::shared_ptr<SensorCache> cache;
        if (!types_from_remote.empty()) {
            // The camera itself must be a RemoteDataSource; any other camera raises
            // AttributeError.
            auto* source = dynamic_cast<RemoteDataSource*>(&camera_of(sensor()));
            if (source == nullptr) {
                throw AttributeError("the sensor's camera delivers no remote data");
            }
            cache = source->get_data(types_from_remote);
            if (!cache) throw RuntimeError("Remote data fetch failed");
            if (const SensorValue* lattice = cache->find(OT::Marker2D)) {
                // The tracker's lattice is set from the remote Marker2D, so local code reading the
                // tracker sees the fetched data.
                tracker_of(sensor()).set_grid_curr(value_mat(*lattice));
            }
        } else {
            cache = std::make_shared<SensorCache>();
        }
        // A marked mapping has served a request already: wait for a newer one.
        const bool complete = std::all_of(types_from_remote.begin(), types_from_remote.end(),
                                          [&](OutputType t) { return cache->contains(t); });
        // complete means every remote type is present. A marked cache was already used by
        // resolve_all, which leaves the mark set.
        if (complete && !cache->marked()) return cache;
    }
    // Reached only after every attempt returned partial or already-served data.
    throw RuntimeError("Remote data fetch failed, check connection");
}

// ---------------------------------------------------------------------------------------------
// Runner choice

std::shared_ptr<DAGBase> DAGManager::create(SensorAccess& sensor) {
    const ConfigManager& config = config_of(sensor);
    const auto connection = config.sensor_config.connection_type;
    // Any dag_type other than Split selects an all-in-one runner.
    const bool split = config.infer_config.dag_type == DAGType::Split;
    // Remote takes precedence over dag_type, and Solver picks its split or all-in-one runner;
    // every other connection gets the plain runners.
    if (connection == ConnectionType::Remote) return std::make_shared<RemoteDAGRunner>(sensor);
    if (connection == ConnectionType::Solver) {
        if (split) return std::make_shared<SolverDAGRunner>(sensor);
        return std::make_shared<SolverAllInOneDAGRunner>(sensor);
    }
    if (split) return std::make_shared<SplitDAGRunner>(sensor);
    return std::make_shared<AllInOneDAGRunner>(sensor);
}

}  // namespace tavex
