// The processing graph: runners that resolve requested outputs through a table of computing nodes,
// depth first, into a cache that lives for one request, so that every node runs at most once per
// request and all outputs of a request come from one camera frame.
//
// Runners: SplitDAGRunner (separate networks for marker removal, depth and marker flow),
// AllInOneDAGRunner (one multi-output network), RemoteDAGRunner (outputs computed by a serving
// computer, the 3-D, mesh and force stage locally), and the camera-less SolverDAGRunner and
// SolverAllInOneDAGRunner, whose reference pair is handed in. DAGManager::create picks one for a
// sensor.
//
// Requests on one runner are serialised: each request, reference reset and reference read takes
// the runner's lock, so the recorder's and the auto-refresher's threads may call beside the
// application's. lock_requests() holds it across several calls.
#pragma once

#include <opencv2/core.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "tavexInterface/sensorAccess.h"
#include "tavexInterface/sensorCache.h"
#include "tavexInterface/sensorEnum.h"

namespace tavex {

class DAGBase;
class RequestHelper;

// How the split and all-in-one constructors set themselves up: the solver runners take no
// reference, the remote runner builds neither the reference nor the parent's table.
enum class RunnerSetup { TakeReference, NoReference, CoreOnly };

// One entry of a node table: the node that computes the output type and the types it needs first.
struct NodeEntry {
    using Function = void (DAGBase::*)(SensorCache& cache);
    Function function = nullptr;
    std::string_view name;  // the node's name, "_cal_rectify"
    std::vector<OutputType> require;
};

// Output type -> node entry, in the order built.
class NodeTable {
public:
    using Item = std::pair<OutputType, NodeEntry>;

    NodeTable(std::initializer_list<Item> items);

    // nullptr when the type has no entry.
    const NodeEntry* find(OutputType type) const;
    // KeyError naming the type when it has no entry.
    const NodeEntry& at(OutputType type) const;
    const std::vector<Item>& items() const { return items_; }
    std::size_t size() const { return items_.size(); }

private:
    std::vector<Item> items_;
    std::array<int8_t, 27> slots_;
};

// The request bound read from TAVEX_OTVALUE: a decimal integer, optionally signed, surrounded by
// white space or not; 100 when unset. ValueError for any other text (also an empty one).
int64_t read_otvalue();

class DAGBase {
public:
    // Stores the sensor (which must outlive the runner) and reads the request bound; builds no
    // table and takes no reference.
    explicit DAGBase(SensorAccess& sensor);
    virtual ~DAGBase();
    DAGBase(const DAGBase&) = delete;
    DAGBase& operator=(const DAGBase&) = delete;

    virtual std::string_view class_name() const { return "DAGBase"; }

    SensorAccess& sensor() const { return sensor_; }
    // An output type is requestable when it is a member whose value is below this bound.
    int64_t _otvalue() const { return otvalue_; }
    // The reference marker-free image and its binary marker image; absent until taken.
    std::optional<cv::Mat> reference_image() const;
    std::optional<cv::Mat> reference_image_binary() const;
    // The node table; AttributeError on a runner that has none.
    const NodeTable& _dict_of_find() const;

    // Resolves the types in order and answers their values in request order (one value per
    // requested type; a binding answers the bare value when exactly one type was asked for). Each
    // type is checked just before it is resolved: "Bad OutputType: <type>" (RuntimeError) comes
    // after the earlier types were computed. Time-stamp placeholders become the wall-clock time
    // in seconds, read after everything was resolved. `cache` seeds the request and is used in
    // place: afterwards it holds every entry computed and is still marked.
    virtual std::vector<SensorValue> selectSensorInfo(const std::vector<OutputType>& types,
                                                      std::shared_ptr<SensorCache> cache = {});
    // The same resolution, answering the cache itself (the caller's when given), unmarked, with
    // every entry computed or seeded; time stamps stay placeholders.
    std::shared_ptr<SensorCache> selectSensorInfoDict(const std::vector<OutputType>& types,
                                                      std::shared_ptr<SensorCache> cache = {});
    // Takes a new reference pair. Without `image_float` the camera's current frame is converted;
    // without `image_ref` the engine removes its markers. The binary marker image comes from the
    // all-in-one network or from the marker threshold, as the configuration's graph kind says.
    // Both references are replaced together, and only when everything succeeded.
    virtual void resetReferenceImage(std::optional<cv::Mat> image_float = std::nullopt,
                                     std::optional<cv::Mat> image_ref = std::nullopt);
    // Resolves one type into a marked cache, its requirements first (depth first). A type already
    // in the cache is never recomputed. RuntimeError "Private function cannot be called" for an
    // unmarked cache; KeyError for a type without entry.
    //
    // With a second processor, the kit's split runners (not classes derived from them) run
    // independent parts of the work beside each other: where a node needs two entries whose
    // nodes share nothing still to be computed (the fine depth against the markers), one is
    // resolved on the runner's helper thread; and the difference image is made there while the
    // request goes on. The cache's entries and their order are the same as one thread makes
    // them, and everything is done when this returns.
    void _getOutputType(OutputType data_type, SensorCache& cache);

    // The runner's request lock (recursive); requests and resets take it themselves.
    [[nodiscard]] std::unique_lock<std::recursive_mutex> lock_requests() const;

    // ---- nodes: each takes the request cache and stores its outputs in it ----
    virtual void _cal_rectify(SensorCache& cache);
    virtual void _cal_diff(SensorCache& cache);
    virtual void _cal_fine_depth(SensorCache& cache);
    virtual void _cal_depth(SensorCache& cache);
    virtual void _cal_marker_enhance(SensorCache& cache);
    virtual void _cal_marker_2d(SensorCache& cache);
    virtual void _cal_marker_3d(SensorCache& cache);
    virtual void _cal_marker_unorder(SensorCache& cache);
    virtual void _cal_nonfix_marker_unorder(SensorCache& cache);
    virtual void _cal_infer(SensorCache& cache);
    virtual void _cal_marker_allinone(SensorCache& cache);
    // Retired (no table routes to them); each call warns first.
    void _cal_force(SensorCache& cache);
    void _cal_force_norm(SensorCache& cache);
    virtual void _cal_force_approx(SensorCache& cache);
    virtual void _get_timestamp(SensorCache& cache);
    virtual void _cal_force_resultant(SensorCache& cache);
    virtual void _cal_mesh_flow(SensorCache& cache);
    virtual void _get_marker_2d_init(SensorCache& cache);
    virtual void _get_marker_3d_init(SensorCache& cache);
    virtual void _get_mesh_3d_init(SensorCache& cache);

protected:
    void set_table(const NodeTable& table) { table_ = &table; }
    // Takes the first reference (when asked) and then uses `table`.
    void set_up(RunnerSetup setup, const NodeTable& table);
    // Replaces both references at once.
    void store_reference_pair(cv::Mat reference, cv::Mat reference_binary);

    // The reference images; read and written by nodes and resets under the request lock.
    std::optional<cv::Mat> _reference_image;
    std::optional<cv::Mat> _reference_image_binary;

private:
    std::vector<SensorValue> resolve_all(const std::vector<OutputType>& types, SensorCache& cache);
    // _getOutputType's work, on any thread.
    void resolve(OutputType data_type, SensorCache& cache);
    // Resolves two of a node's requirements side by side when that is safe; false when it is not.
    bool resolve_beside(OutputType first, OutputType second, SensorCache& cache);
    // The helper thread, made on first use; nullptr on a single processor.
    RequestHelper* helper();
    // Ends a request: waits for the helper's work (rethrowing its first failure) and drops the
    // force model's depth.
    void settle();
    // The depth map in the force model's orientation and sign (negated, columns reversed), made
    // once per request: the 3-D marker, force and mesh nodes all take it. Dropped when the
    // request ends.
    const cv::Mat& fem_depth(const cv::Mat& depth);
    void check_requestable(OutputType type) const;

    SensorAccess& sensor_;
    int64_t otvalue_;
    const NodeTable* table_ = nullptr;
    mutable std::recursive_mutex mutex_;
    cv::Mat fem_depth_source_;  // the Depth array fem_depth_ was made from
    cv::Mat fem_depth_;
    std::unique_ptr<RequestHelper> helper_;
    std::atomic<int> resolving_{0};  // nesting of _getOutputType on the requesting thread
};

class SplitDAGRunner : public DAGBase {
public:
    // Takes the first reference from the camera, then uses the split table.
    explicit SplitDAGRunner(SensorAccess& sensor);
    std::string_view class_name() const override { return "SplitDAGRunner"; }
    static const NodeTable& table();

protected:
    SplitDAGRunner(SensorAccess& sensor, RunnerSetup setup);
};

class AllInOneDAGRunner : public DAGBase {
public:
    explicit AllInOneDAGRunner(SensorAccess& sensor);
    std::string_view class_name() const override { return "AllInOneDAGRunner"; }
    static const NodeTable& table();

protected:
    AllInOneDAGRunner(SensorAccess& sensor, RunnerSetup setup);
};

// Takes the base outputs from the serving computer's newest mapping (through the camera, which
// must be a RemoteDataSource) and computes the 3-D, mesh and force outputs, the rest positions and
// the time stamp locally. Keeps no reference; a reset asks the serving computer to recalibrate.
class RemoteDAGRunner : public SplitDAGRunner {
public:
    explicit RemoteDAGRunner(SensorAccess& sensor);
    std::string_view class_name() const override { return "RemoteDAGRunner"; }
    static const NodeTable& table();
    // Raw, Rectify, Difference, Depth, Marker2D, Marker2DFlip, MarkerUnorder, FineDepth,
    // ImgMarkerEnhance.
    static const std::vector<OutputType>& _remote_types();

    // Fetches the mapping the request needs and resolves the request in it. A caller's cache is
    // refused (TypeError). "Remote data fetch failed" when the camera answers no mapping; "Remote
    // data fetch failed, check connection" after 50 mappings that lacked a type or had served a
    // request already.
    std::vector<SensorValue> selectSensorInfo(const std::vector<OutputType>& types,
                                              std::shared_ptr<SensorCache> cache = {}) override;
    // Asks the serving computer for a new reference; nothing changes locally. Takes no images
    // (TypeError when given).
    void resetReferenceImage(std::optional<cv::Mat> image_float = std::nullopt,
                             std::optional<cv::Mat> image_ref = std::nullopt) override;

private:
    std::shared_ptr<SensorCache> fetch_remote_data(const std::vector<OutputType>& args);
};

// A graph without a camera (split or all-in-one): it takes no reference; the pair is handed in.
template <class Graph>
class SolverRunner : public Graph {
public:
    explicit SolverRunner(SensorAccess& sensor) : Graph(sensor, RunnerSetup::NoReference) {}
    // Does nothing.
    void resetReferenceImage(std::optional<cv::Mat> = std::nullopt,
                             std::optional<cv::Mat> = std::nullopt) override {}
    // Stores both, unchecked and uncopied.
    void setReferenceImage(cv::Mat ref, cv::Mat ref_binary) {
        this->store_reference_pair(std::move(ref), std::move(ref_binary));
    }
};

class SolverDAGRunner : public SolverRunner<SplitDAGRunner> {
public:
    using SolverRunner::SolverRunner;
    std::string_view class_name() const override { return "SolverDAGRunner"; }
};

class SolverAllInOneDAGRunner : public SolverRunner<AllInOneDAGRunner> {
public:
    using SolverRunner::SolverRunner;
    std::string_view class_name() const override { return "SolverAllInOneDAGRunner"; }
};

class DAGManager {
public:
    DAGManager() = delete;
    // By the configuration's connection type and graph kind: Remote -> RemoteDAGRunner; Solver ->
    // SolverDAGRunner (Split) or SolverAllInOneDAGRunner; otherwise SplitDAGRunner (Split) or
    // AllInOneDAGRunner.
    static std::shared_ptr<DAGBase> create(SensorAccess& sensor);
};

}  // namespace tavex
