/*
 * Connects the kit to a sensor that publishes its outputs over ambra, and checks everything the
 * sensor sends. read_remote_message checks a published mapping entry by entry against each output
 * type's expected dtype, shape and bounds; remote_data_value packs a cache back into a mapping. A
 * DataNode owns one ambra node, with a service client for actions and a subscriber whose handler
 * feeds a shared Inbox (a two-slot ring plus an event). RemoteCamera swaps DataNodes under a mutex
 * in init and release, keeps reads at least 10 ms apart, and re-sends the full set of wanted
 * output types whenever a read asks for a type not requested before.
 */
#include "halo/remoteCamera.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "ambra/node.h"
#include "tavexInfer/markerTracker.h"
#include "tavexInterface/DAGRunner.h"
#include "tavexInterface/configManager.h"
#include "tavexInterface/runtimeCodec.h"
#include "utils/callback_manager.h"
#include "utils/errors.h"
#include "utils/functions.h"

namespace tavex {

using OT = OutputType;

// ---- data maps ----------------------------------------------------------------------------------

namespace {

// Bounds on what a sensor node may send, far above any sensor image.
constexpr int64_t kMaxSide = 8192;
// Both bounds apply together. For example, an 8192 x 8192 image passes the side bound but fails
// this one, since 67,108,864 is more than 16,777,216.
constexpr int64_t kMaxPixels = int64_t{4096} * 4096;
constexpr int64_t kMaxMarkers = 100000;
constexpr double kMaxCoordinate = 1e6;

constexpr int kLatticeRows = FlowTracker::kRows;
constexpr int kLatticeCols = FlowTracker::kCols;

bool is_float(DType t) { return t == DType::F32 || t == DType::F64; }
// The dtypes the numeric checks accept. 64-bit integers and bool are not among them and are
// refused.
bool is_real(DType t) {
    return is_float(t) || t == DType::I32 || t == DType::I16 || t == DType::U16 || t == DType::U8;
}

std::string shape_text(const NdArray& a) {
    return shape_repr(a) + " " + std::string(dtype_name(a.dtype()));
}

// Refusal of one entry: the type and what it holds.
[[noreturn]] void refuse(OT type, const std::string& what) {
    throw ValueError(to_string(type) + " " + what);
}

// Assumes at least two axes; every caller checks ndim first. When a rectified size is given the
// image must match it exactly, e.g. a (700, 400) array for a 400 x 700 size.
void check_image_side(OT type, const NdArray& a, const std::optional<cv::Size>& size) {
    const int64_t h = a.shape()[0], w = a.shape()[1];
    if (h < 1 || w < 1 || h > kMaxSide || w > kMaxSide || h * w > kMaxPixels) {
        refuse(type, "is too large or empty: " + shape_text(a));
    }
    if (size && (h != size->height || w != size->width)) {
        refuse(type, "is " + shape_text(a) + ", not of the rectified size " +
                         std::to_string(size->width) + " x " + std::to_string(size->height));
    }
}

cv::Mat colour_image(OT type, const NdArray& a, const std::optional<cv::Size>& size) {
    if (a.dtype() != DType::U8 || a.ndim() != 3 || a.shape()[2] != 3) {
        refuse(type, "must be a uint8 (h, w, 3) image, got " + shape_text(a));
    }
    check_image_side(type, a, size);
    return a.to_mat();
}

// An (h, w, 1) map is reshaped to (h, w), and float64 maps are converted, so every depth map comes
// back as CV_32F.
cv::Mat depth_map(OT type, const NdArray& a, const std::optional<cv::Size>& size) {
    const bool plane = a.ndim() == 2 || (a.ndim() == 3 && a.shape()[2] == 1);
    if (!is_float(a.dtype()) || !plane) {
        refuse(type, "must be a float (h, w) map, got " + shape_text(a));
    }
    check_image_side(type, a, size);
    cv::Mat m = a.reshape({a.shape()[0], a.shape()[1]}).to_mat();
    if (m.depth() != CV_32F) m.convertTo(m, CV_32F);
    return m;
}

// Finite coordinates within bounds, as float32 pairs of `rows` x `cols` (two channels).
cv::Mat coordinates(OT type, const NdArray& a, int rows, int cols) {
    // The data is viewed as rows x (cols * 2) numbers and checked through a float64 copy, so
    // integer and float dtypes are checked alike. The matrix returned keeps the original depth.
    cv::Mat m = a.reshape({rows, cols * 2}).to_mat();
    cv::Mat f;
    m.convertTo(f, CV_64F);
    for (int r = 0; r < f.rows; ++r) {
        const double* p = f.ptr<double>(r);
        for (int c = 0; c < f.cols; ++c) {
            if (!std::isfinite(p[c]) || std::abs(p[c]) > kMaxCoordinate) {
                refuse(type, "holds a coordinate that is not finite or out of range");
            }
        }
    }
    return m;
}

cv::Mat lattice(OT type, const NdArray& a) {
    const bool shaped = a.ndim() == 3 && a.shape()[0] == kLatticeRows &&
                        a.shape()[1] == kLatticeCols && a.shape()[2] == 2;
    if (!shaped || !is_real(a.dtype())) {
        refuse(type, "must be a (26, 14, 2) lattice of numbers, got " + shape_text(a));
    }
    cv::Mat m = coordinates(type, a, kLatticeRows, kLatticeCols);
    if (m.depth() != CV_32F) m.convertTo(m, CV_32F);
    // Turns the rows x (cols * 2) single-channel matrix into rows x cols two-channel (x, y)
    // points.
    return m.reshape(2, kLatticeRows);
}

cv::Mat marker_centres(OT type, const NdArray& a) {
    const bool pairs = (a.ndim() == 2 && a.shape()[1] == 2) ||
                       (a.ndim() == 3 && a.shape()[1] == 1 && a.shape()[2] == 2);
    if (!pairs || !is_real(a.dtype()) || a.shape()[0] > kMaxMarkers) {
        refuse(type, "must be n (x, y) pairs of numbers, got " + shape_text(a));
    }
    // The count is already bounded by kMaxMarkers, so narrowing it to int cannot overflow. An
    // empty set skips the coordinate check.
    const int n = static_cast<int>(a.shape()[0]);
    if (n == 0) return a.to_mat();
    // Only the range check matters here: the checked matrix is discarded and the original array is
    // returned.
    coordinates(type, a, n, 1);
    return a.to_mat();
}

// Every output type not named in checked_entry lands here. It has no fixed size: only the side and
// pixel bounds, 2-D or 1 to 4 channels.
cv::Mat feature_map(OT type, const NdArray& a) {
    const bool shaped = a.ndim() == 2 || (a.ndim() == 3 && a.shape()[2] >= 1 && a.shape()[2] <= 4);
    if (!shaped || !is_real(a.dtype())) {
        refuse(type, "must be an (h, w) or (h, w, c) map, got " + shape_text(a));
    }
    check_image_side(type, a, std::nullopt);
    return a.to_mat();
}

cv::Mat checked_entry(OT type, const Value& value, const std::optional<cv::Size>& size) {
    if (!value.is_array()) refuse(type, "must be an array, got " + value.type_name());
    const NdArray& a = value.as_array();
    switch (type) {
        // Raw frames are never compared with the rectified size. Rectified, difference and depth
        // outputs must match that size when one was set.
        case OT::Raw:
            return colour_image(type, a, std::nullopt);
        case OT::Rectify:
        case OT::Difference:
            return colour_image(type, a, size);
        case OT::Depth:
        case OT::FineDepth:
            return depth_map(type, a, size);
        case OT::Marker2D:
        case OT::Marker2DFlip:
            return lattice(type, a);
        case OT::MarkerUnorder:
            return marker_centres(type, a);
        default:
            return feature_map(type, a);
    }
}

bool is_base_type(OT type) {
    // read_remote_message uses this to drop types outside the remote runner's set without refusing
    // the mapping.
    const auto& base = RemoteDAGRunner::_remote_types();
    return std::find(base.begin(), base.end(), type) != base.end();
}

}  // namespace

RemoteMessage read_remote_message(const Value& payload,
                                  const std::optional<cv::Size>& rectify_size) {
    RemoteMessage message;
    if (!payload.is_dict()) {
        message.reason = "the payload is a " + payload.type_name() + ", not a mapping";
        return message;
    }
    // An ERROR key takes precedence over any data in the same mapping: no entry is read.
    if (payload.contains(Value("ERROR"))) {
        message.kind = RemoteMessage::Kind::Error;
        return message;
    }
    // Entries go into a fresh cache that is handed over only when every entry passes. One bad
    // entry refuses the whole mapping, so the buffer never receives part of one.
    auto cache = std::make_shared<SensorCache>();
    try {
        for (const auto& [key, value] : payload.as_dict().items) {
            // Text keys carry no data. "Private" marks the cache, and every other text key is
            // skipped.
            if (key.is_str()) {
                if (key.as_str() == "Private") cache->mark();
                continue;
            }
            const std::optional<OT> type = output_type_from_value(key);
            if (!type) throw ValueError("a key is neither an output type nor a text");
            if (!is_base_type(*type)) continue;  // computed here, never taken from a peer
            cache->set(*type, checked_entry(*type, value, rectify_size));
        }
    } catch (const std::exception& e) {
        message.reason = e.what();
        return message;
    }
    message.kind = RemoteMessage::Kind::Data;
    message.data = std::move(cache);
    return message;
}

// Only the listed types that the cache holds as matrices are packed. Absent or non-matrix values
// are left out, so the mapping can be smaller than `types`.
Value remote_data_value(const SensorCache& cache, const std::vector<OutputType>& types) {
    Value data = Value::dict();
    for (OT type : types) {
        const SensorValue* value = cache.find(type);
        if (!value) continue;
        if (const auto* mat = std::get_if<cv::Mat>(value)) {
            data.set(output_type_to_value(type), NdArray::from_mat(*mat));
        }
    }
    return data;
}

// ---- the camera's node --------------------------------------------------------------------------

namespace {

constexpr double kClientWait = 4.0;    // for the sensor node's service
constexpr double kReplyTimeout = 5.0;  // for each action's reply
constexpr double kNewTypesWait = 4.0;  // for the first mapping after new types were asked for
constexpr double kReadSpacing = 0.01;

double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

Value type_set(const std::set<OutputType>& types) {
    Value set = Value::set();
    for (OT t : types) set.items().push_back(output_type_to_value(t));
    return set;
}

// What the subscription's thread shares with the node; it may outlive the node by a little.
struct Inbox {
    explicit Inbox(std::shared_ptr<CallbackManager> callbacks, std::optional<cv::Size> size)
        : callbacks(std::move(callbacks)), rectify_size(size) {}

    // Holds the two newest accepted caches: the handler puts into it and get_data takes from it.
    CircularBuffer<std::shared_ptr<SensorCache>> buffer{2};
    ambra::Event new_data_event;
    std::shared_ptr<CallbackManager> callbacks;
    std::optional<cv::Size> rectify_size;
    std::mutex refusal_mutex;
    std::string last_refusal;
};

}  // namespace

class RemoteCamera::DataNode {
public:
    DataNode(const std::string& serial_number, std::shared_ptr<CallbackManager> callbacks,
             std::optional<cv::Size> rectify_size)
        : node_(std::make_unique<ambra::Node>(serial_number + "x", 0, "WARNING")),
          logger_(node_->logger()),
          inbox_(std::make_shared<Inbox>(std::move(callbacks), rectify_size)) {
        allow_runtime_classes();  // output types and records decode as kit members
        try {
            // The destructor does not run when a constructor throws, so the half-built node is
            // shut down here before the error leaves.
            connect_to_sensor_node(serial_number);
        } catch (...) {
            node_->shutdown();
            throw;
        }
    }
    ~DataNode() { shutdown(); }

    void connect_to_sensor_node(const std::string& serial_number) {
        client_ = node_->create_client(serial_number,
                                       {.timeout = kClientWait, .interval = 0.1, .quiet = true});
        // A service that cannot be reached within kClientWait leaves no client, and that becomes
        // RuntimeError.
        if (!client_) {
            throw RuntimeError("Sensor service " + serial_number + " is not available");
        }
        // Everything the handler touches is its own, so a late message after shutdown is safe.
        node_->create_subscriber<ambra::BytesMessage>(
            serial_number,
            [inbox = inbox_, logger = node_->logger(), serial = serial_number](
                const ambra::BytesMessage& msg) { on_fetch_data(*inbox, logger, serial, msg); },
            {.qos_depth = 1});
    }

    static void on_fetch_data(Inbox& inbox, const ambra::Logger& logger, const std::string& serial,
                              const ambra::BytesMessage& msg) {
        RemoteMessage m = read_remote_message(msg.get_data(), inbox.rectify_size);
        switch (m.kind) {
            // The event wakes a waiting reader even though no new cache was put. The callbacks run
            // on the subscription thread; RemoteCamera's own callback clears its connected flag.
            case RemoteMessage::Kind::Error:
                inbox.new_data_event.set();
                inbox.callbacks->_notify_callbacks();
                return;
            case RemoteMessage::Kind::Data:
                inbox.buffer.put(std::move(m.data));
                inbox.new_data_event.set();
                return;
            case RemoteMessage::Kind::Refused: {
                // Said once per kind of fault, not at the publishing rate.
                std::lock_guard lock(inbox.refusal_mutex);
                // Only the last reason is remembered, so two faults that alternate are each logged
                // every time.
                if (m.reason != inbox.last_refusal) {
                    logger.warn("Refused data from sensor " + serial + ": " + m.reason);
                    inbox.last_refusal = m.reason;
                }
                return;
            }
        }
    }

    // The reply, or None when none came in time, the call failed or the reply did not decode.
    Value call(const std::string& action, std::vector<Value> args = {}) {
        try {
            return client_->call(action, std::move(args), {}, {.timeout_sec = kReplyTimeout});
        } catch (const std::exception& e) {
            // Failures are logged and swallowed, so a caller that needs the result must check for
            // None, as export_runtime does.
            logger_.warn("Refused the reply of " + action + ": " + e.what());
            return Value();
        }
    }

    void reset_fetch_types(const std::set<OutputType>& types) {
        call("reset_fetch_types", {type_set(types)});
        // Cleared only after the request, so caches published for the old set are not taken as the
        // answer. A cache that arrives between the call and the clear is dropped as well.
        inbox_->buffer.clear();
        inbox_->new_data_event.clear();
    }

    std::shared_ptr<SensorCache> get_data(double timeout) {
        // Returns null when the event is not set within `timeout`. The event is not cleared here,
        // so later calls do not wait on it again until reset_fetch_types clears it.
        if (!inbox_->new_data_event.wait(timeout)) return nullptr;
        std::optional<std::shared_ptr<SensorCache>> newest = inbox_->buffer.get();
        return newest ? *newest : nullptr;
    }

    void shutdown() { node_->shutdown(); }
    const std::string& name() const { return node_->name(); }

private:
    std::unique_ptr<ambra::Node> node_;
    ambra::Logger logger_;
    std::shared_ptr<Inbox> inbox_;
    std::shared_ptr<ambra::ServiceClient> client_;
};

// ---- the camera ---------------------------------------------------------------------------------

struct RemoteCamera::Shared {
    // Starts true and is set false only by the callback registered in the constructor; nothing in
    // this file sets it back.
    std::atomic<bool> connected{true};
    mutable std::mutex mutex;  // types and the read clock; never held while waiting
    std::set<OutputType> types_from_remote;
    double data_loop_time = 0;
    std::mutex node_mutex;  // the node pointer, swapped by init and release
};

RemoteCamera::RemoteCamera(const std::optional<std::string>& camera_serial,
                           const std::optional<std::string>& ip_address,
                           const CameraOptions& options)
    : master_ip_(ip_address.value_or("")),
      rectify_size_(options.rectify_size),
      shared_(std::make_shared<Shared>()),
      callbacks_(std::make_shared<CallbackManager>()) {
    // The read clock starts at construction, so a get_data within 10 ms of it sleeps for the rest
    // of that time.
    shared_->data_loop_time = monotonic_seconds();
    // Checked before check_remote_serial_number and init, so a missing serial never opens a node.
    if (!camera_serial) throw TypeError("Camera serial number must be a string");
    check_remote_serial_number(*camera_serial);
    init(*camera_serial);
    // The camera's own callback holds the flag, not the camera, so a late report is harmless.
    callbacks_->register_callback([shared = shared_] { shared->connected = false; });
    // A 640 x 480 virtual rectifier stands in until the sensor is reset to the rectified size. If
    // that reset or the calibration fails, the node is released before the error leaves.
    rectify_ = std::make_unique<VirtualRectify>(2, 2, cv::Size(640, 480));
    try {
        if (rectify_size_) {
            // The reset_sensor arguments are width, then height.
            data_node_->call("reset_sensor", {rectify_size_->width, rectify_size_->height});
            rectify_ = std::make_unique<VirtualRectify>(2, 2, *rectify_size_);
        }
        reset_reference();
    } catch (...) {
        release();
        throw;
    }
}

RemoteCamera::~RemoteCamera() {
    try {
        release();
    } catch (...) {
        // Nothing may leave a destructor.
    }
}

std::shared_ptr<RemoteCamera::DataNode> RemoteCamera::node() const {
    std::lock_guard lock(shared_->node_mutex);
    return data_node_;
}

std::shared_ptr<RemoteCamera::DataNode> RemoteCamera::required_node(std::string_view what) const {
    std::shared_ptr<DataNode> n = node();
    // Raised as a missing attribute on None, naming the action, when the camera has no node.
    if (!n) throw AttributeError("'NoneType' object has no attribute '" + std::string(what) + "'");
    return n;
}

void RemoteCamera::init(const CameraTarget& serial_number, std::optional<cv::Size>,
                        std::optional<CameraSource>) {
    const std::string* serial = std::get_if<std::string>(&serial_number);
    if (!serial) throw TypeError("Camera serial number must be a string");
    // The old node is shut down first, so if the DataNode constructor fails the camera is left
    // with no node at all.
    release();
    serial_number_ = *serial;
    auto n = std::make_shared<DataNode>(serial_number_, callbacks_, rectify_size_);
    // A new node starts with nothing asked of it: ask for every type asked for so far, or known
    // types would be read from a node that never publishes them.
    const std::set<OutputType> known = types_from_remote();
    if (!known.empty()) n->reset_fetch_types(known);
    std::lock_guard lock(shared_->node_mutex);
    data_node_ = std::move(n);
}

void RemoteCamera::release() {
    std::shared_ptr<DataNode> n;
    {
        std::lock_guard lock(shared_->node_mutex);
        // Taken under the lock but shut down outside it, so a slow shutdown does not hold up
        // callers of node().
        n = std::move(data_node_);
        data_node_.reset();
    }
    if (n) n->shutdown();
}

bool RemoteCamera::_connected() const { return shared_->connected; }

void RemoteCamera::reset_reference() {
    if (std::shared_ptr<DataNode> n = node()) n->call("calibrate");
}

std::set<OutputType> RemoteCamera::types_from_remote() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->types_from_remote;
}

std::string RemoteCamera::node_name() const {
    std::shared_ptr<DataNode> n = node();
    return n ? n->name() : std::string();
}

std::shared_ptr<SensorCache> RemoteCamera::get_data(const std::vector<OutputType>& types) {
    // The node is taken once, at the start, so a concurrent release or init leaves this call
    // working with the node it began on.
    std::shared_ptr<DataNode> n = required_node("get_data");
    double wait = 0;
    {
        std::unique_lock lock(shared_->mutex);
        const double elapsed = monotonic_seconds() - shared_->data_loop_time;
        // The mutex is released while sleeping so other readers are not held up. For example, a
        // call 4 ms after the last read sleeps 6 ms, then stamps the clock.
        if (elapsed < kReadSpacing) {
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::duration<double>(kReadSpacing - elapsed));
            lock.lock();
        }
        shared_->data_loop_time = monotonic_seconds();
    }
    std::optional<std::set<OutputType>> all;
    {
        std::lock_guard lock(shared_->mutex);
        // The whole accumulated set is re-sent only when some type is new. Types are never
        // removed, so the set only grows.
        const bool known = std::all_of(types.begin(), types.end(), [&](OutputType t) {
            return shared_->types_from_remote.count(t) > 0;
        });
        if (!known) {
            shared_->types_from_remote.insert(types.begin(), types.end());
            all = shared_->types_from_remote;
        }
    }
    if (all) {
        n->reset_fetch_types(*all);
        // After a new request the read waits up to kNewTypesWait for the first cache; otherwise
        // the wait is zero.
        wait = kNewTypesWait;
    }
    return n->get_data(wait);
}

FrameResult RemoteCamera::get_raw_frame() {
    std::shared_ptr<SensorCache> data = get_data({OT::Rectify});
    // No cache means no frame, reported as false with no image.
    if (!data) return {false, std::nullopt};
    return {true, data->mat(OT::Rectify)};
}

std::optional<std::string> RemoteCamera::export_runtime() {
    const Value reply = required_node("export_runtime")->call("export_runtime");
    // A None reply (a timeout, a failed call or a reply that did not decode; see call) means no
    // runtime. Any reply that is not bytes is a TypeError.
    if (reply.is_none()) return std::nullopt;
    if (!reply.is_bytes()) {
        throw TypeError("the sensor node's runtime must be bytes, got " + reply.type_name());
    }
    return reply.as_bytes();
}

}  // namespace tavex
