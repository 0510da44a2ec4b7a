// Stand-in sensor parts for the processing-graph tests and benchmark: a scripted camera (also a
// remote data source), a scripted inference engine, and a sensor that hands out the parts it is
// given.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halo/camera.h"
#include "halo/fem/fem.h"
#include "tavexInfer/inference.h"
#include "tavexInfer/markerTracker.h"
#include "tavexInterface/DAGRunner.h"
#include "tavexInterface/configManager.h"

namespace tavex::testing {

inline const cv::Size kRectifySize(400, 700);

// Two sensor values alike: same alternative, arrays of one shape and type with equal elements.
inline bool same_value(const SensorValue& a, const SensorValue& b) {
    if (a.index() != b.index()) return false;
    if (const auto* m = std::get_if<cv::Mat>(&a)) {
        const cv::Mat& n = std::get<cv::Mat>(b);
        return m->size == n.size && m->type() == n.type() &&
               (m->empty() || cv::norm(*m, n, cv::NORM_INF) == 0.0);
    }
    if (const auto* v = std::get_if<std::vector<double>>(&a)) {
        return *v == std::get<std::vector<double>>(b);
    }
    if (const auto* d = std::get_if<double>(&a)) return *d == std::get<double>(b);
    return std::get<OutputType>(a) == std::get<OutputType>(b);
}
inline const cv::Size kInferSize(144, 240);

// A uniform 8-bit frame at the rectified size.
inline cv::Mat frame_of(int value) {
    return cv::Mat(kRectifySize, CV_8UC3, cv::Scalar::all(value));
}

// A rectified gel image: a grey pad with the default marker lattice printed as dark dots. A press
// brightens a disc in the middle by `press` and pushes the dots inside it outward by press / 4
// pixels.
inline cv::Mat gel_frame(int press = 0) {
    cv::Mat img(kRectifySize, CV_8UC3, cv::Scalar::all(170));
    const cv::Point centre(200, 350);
    const int radius = 120;
    if (press != 0) cv::circle(img, centre, radius, cv::Scalar::all(170 + press), cv::FILLED);
    for (int r = 0; r < 18; ++r) {
        for (int c = 0; c < 9; ++c) {
            cv::Point2d p(20 + 45 * c, 60 + 37 * r);
            const cv::Point2d d = p - cv::Point2d(centre);
            const double n = cv::norm(d);
            if (press != 0 && n < radius && n > 0) p += d * (press / 4.0 / n);
            cv::circle(img, cv::Point(cvRound(p.x), cvRound(p.y)), 5, cv::Scalar::all(40),
                       cv::FILLED, cv::LINE_AA);
        }
    }
    return img;
}

// Frames come from `next_frame` (uniform frames of increasing value by default); remote mappings
// from `next_data`. Counts every call.
class ScriptedCamera : public Camera, public RemoteDataSource {
public:
    ScriptedCamera() : rectify_(2, 2, kRectifySize) {}

    // Frames arrive rectified unless a rectifier is given.
    std::unique_ptr<Rectify> rectifier;

    std::function<std::optional<cv::Mat>()> next_frame = [this] {
        return std::optional<cv::Mat>(frame_of(10 * (frames_served % 20)));
    };
    std::function<std::shared_ptr<SensorCache>(const std::vector<OutputType>&)> next_data;

    int frames_served = 0;
    int raw_reads = 0;
    std::atomic<int> frame_reads{0};  // also counted on the auto refresher's thread
    int reference_resets = 0;
    std::vector<std::vector<OutputType>> data_requests;

    void init(const CameraTarget&, std::optional<cv::Size>, std::optional<CameraSource>) override {}
    FrameResult get_raw_frame() override {
        ++raw_reads;
        return serve();
    }
    FrameResult get_frame() override {
        ++frame_reads;
        return serve();
    }
    Rectify& rectify() override { return rectifier ? *rectifier : rectify_; }
    void set_diff_enabled(bool) override {}
    void release() override {}
    void destroyFetchThread() override {}
    void reset_reference() override { ++reference_resets; }
    std::string_view class_name() const override { return "ScriptedCamera"; }

    std::shared_ptr<SensorCache> get_data(const std::vector<OutputType>& types) override {
        data_requests.push_back(types);
        return next_data ? next_data(types) : nullptr;
    }

private:
    FrameResult serve() {
        auto frame = next_frame();
        if (frame) ++frames_served;
        return {frame.has_value(), frame};
    }

    VirtualRectify rectify_;
};

// Marker removal, depth, flow and the all-in-one pass as plain functions of the input, each
// replaceable; counts calls.
class ScriptedEngine : public InferBase {
public:
    static constexpr int kFlowRows = 34;  // the lattice (26 x 14) plus a border of 4
    static constexpr int kFlowCols = 22;

    int diff_calls = 0;
    int depth_calls = 0;
    int marker_calls = 0;
    int allinone_calls = 0;
    bool has_allinone = true;

    // The marker-free image: the input brightened by `diff_offset`, then given to `diff_hook`.
    float diff_offset = 0.0f;
    std::function<void(cv::Mat&)> diff_hook;
    // The flow field's channels: x flow, y flow, coarse depth; `flow_field` replaces the uniform
    // field when set.
    cv::Scalar flow_value{0.0, 0.0, -0.5};
    cv::Mat flow_field;

    cv::Mat inferDiff(const cv::Mat& image) override {
        ++diff_calls;
        cv::Mat out;
        image.convertTo(out, CV_32F, 1.0, diff_offset);
        if (diff_hook) diff_hook(out);
        return out;
    }
    // Depth: channel 0 of the object-enhanced image minus its resting value.
    cv::Mat inferDepth(const cv::Mat& image_diff) override {
        ++depth_calls;
        cv::Mat c0;
        cv::extractChannel(image_diff, c0, 0);
        return c0 - 110.0 / 255.0;
    }
    cv::Mat inferMarker(const cv::Mat& image_deform, const cv::Mat& image_ref_binary) override {
        ++marker_calls;
        last_marker_inputs = {image_deform, image_ref_binary};
        return flow();
    }
    std::optional<AllInOneResult> inferAllInOne(const cv::Mat& img_float,
                                                const cv::Mat& img_ref_float,
                                                const cv::Mat& img_ref_binary) override {
        ++allinone_calls;
        last_allinone_inputs = {img_float, img_ref_float, img_ref_binary};
        if (!has_allinone) return std::nullopt;
        AllInOneResult r;
        r.img_marker_free = img_float.clone();
        r.img_obj_enhance = cv::Mat(img_float.size(), CV_32FC3, cv::Scalar::all(0.5));
        r.img_marker_enhance = cv::Mat(img_float.size(), CV_32F, cv::Scalar(1.0));
        r.img_depth = cv::Mat(img_float.size(), CV_32F, cv::Scalar(-0.25));
        r.flow = flow();
        return r;
    }
    cv::Mat flow() const {
        if (!flow_field.empty()) return flow_field.clone();
        return cv::Mat(kFlowRows, kFlowCols, CV_32FC3, flow_value);
    }

    std::vector<cv::Mat> last_marker_inputs;
    std::vector<cv::Mat> last_allinone_inputs;
};

// A sensor made of the parts it is given; any may be left out.
class PartsSensor : public SensorAccess {
public:
    ConfigManager* config = nullptr;
    Camera* camera = nullptr;
    InferBase* engine = nullptr;
    FlowTracker* tracker = nullptr;
    fem::FemModel* model = nullptr;
    bool marker = true;
    cv::Size infer = kInferSize;
    std::shared_ptr<DAGBase> runner;  // for the sensor-level request and reset

    ConfigManager* _config_manager() override { return config; }
    Camera* _real_camera() override { return camera; }
    InferBase* _infer_engine() override { return engine; }
    FlowTracker* _flow_tracker() override { return tracker; }
    fem::FemModel* _fem() override { return model; }
    cv::Size infer_size() const override { return infer; }
    cv::Size rectify_size() const override { return kRectifySize; }
    cv::Size grid_coord_size() const override { return kRectifySize; }
    bool has_marker() const override { return marker; }
    std::optional<SensorType> sensor_type() const override { return std::nullopt; }
    bool config_ready() const override { return true; }
    std::vector<SensorValue> selectSensorInfo(const std::vector<OutputType>& types) override {
        return runner->selectSensorInfo(types);
    }
    void resetReferenceImage() override { runner->resetReferenceImage(); }
};

using Log = std::vector<std::string_view>;

inline double wall_clock() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Nodes that do no work: each logs its name (while `logging`) and stores its outputs as 1 x 1
// arrays holding the number of the frame read last, so values of one request can be traced to one
// frame.
template <class Base>
class Counting : public Base {
public:
    template <class... Args>
    explicit Counting(Args&&... args) : Base(std::forward<Args>(args)...) {}

    Log log;
    bool logging = true;
    int frame = 0;
    double last_node_time = 0;

    void _cal_rectify(SensorCache& c) override {
        ++frame;
        node("_cal_rectify", c, {OutputType::Rectify, OutputType::Raw});
    }
    void _cal_diff(SensorCache& c) override {
        node("_cal_diff", c,
             {OutputType::ImgFloat, OutputType::ImgMarkerFree, OutputType::ImgObjEnhance,
              OutputType::Difference});
    }
    void _cal_fine_depth(SensorCache& c) override {
        node("_cal_fine_depth", c, {OutputType::FineDepth});
    }
    void _cal_depth(SensorCache& c) override { node("_cal_depth", c, {OutputType::Depth}); }
    void _cal_marker_enhance(SensorCache& c) override {
        node("_cal_marker_enhance", c, {OutputType::ImgMarkerEnhance});
    }
    void _cal_marker_2d(SensorCache& c) override {
        node("_cal_marker_2d", c,
             {OutputType::CoarseDepth, OutputType::Flow, OutputType::Marker2D,
              OutputType::Marker2DFlip});
    }
    void _cal_marker_3d(SensorCache& c) override {
        node("_cal_marker_3d", c, {OutputType::Marker3DFlow, OutputType::Marker3D});
    }
    void _cal_marker_unorder(SensorCache& c) override {
        node("_cal_marker_unorder", c, {OutputType::MarkerUnorder});
    }
    void _cal_nonfix_marker_unorder(SensorCache& c) override {
        node("_cal_nonfix_marker_unorder", c, {OutputType::MarkerUnorderNonFix});
    }
    void _cal_infer(SensorCache& c) override {
        node("_cal_infer", c,
             {OutputType::ImgFloat, OutputType::ImgMarkerFree, OutputType::ImgMarkerEnhance,
              OutputType::Flow, OutputType::Difference, OutputType::FineDepth,
              OutputType::CoarseDepth, OutputType::Depth});
    }
    void _cal_marker_allinone(SensorCache& c) override {
        node("_cal_marker_allinone", c, {OutputType::Marker2D, OutputType::Marker2DFlip});
    }
    void _cal_force_approx(SensorCache& c) override {
        node("_cal_force_approx", c, {OutputType::Force, OutputType::ForceNorm});
    }
    void _get_timestamp(SensorCache& c) override {
        if (logging) log.push_back("_get_timestamp");
        Base::_get_timestamp(c);
    }
    void _cal_force_resultant(SensorCache& c) override {
        node("_cal_force_resultant", c, {OutputType::ForceResultant});
    }
    void _cal_mesh_flow(SensorCache& c) override {
        node("_cal_mesh_flow", c,
             {OutputType::Mesh3DFlow, OutputType::Mesh3DNorm, OutputType::Mesh3D});
    }
    void _get_marker_2d_init(SensorCache& c) override {
        node("_get_marker_2d_init", c, {OutputType::Marker2DInit});
    }
    void _get_marker_3d_init(SensorCache& c) override {
        node("_get_marker_3d_init", c, {OutputType::Marker3DInit});
    }
    void _get_mesh_3d_init(SensorCache& c) override {
        node("_get_mesh_3d_init", c, {OutputType::Mesh3DInit});
    }

    // Runs one request and answers the nodes it ran.
    Log run(const std::vector<OutputType>& types) {
        log.clear();
        this->selectSensorInfo(types);
        return log;
    }

private:
    void node(const char* name, SensorCache& c, std::initializer_list<OutputType> outputs) {
        if (logging) {
            log.push_back(name);
            last_node_time = wall_clock();
        }
        for (OutputType t : outputs) c.set(t, cv::Mat(1, 1, CV_64F, cv::Scalar(frame)));
    }
};

// The split and all-in-one graphs without a reference capture.
class CountingSplit : public Counting<SplitDAGRunner> {
public:
    explicit CountingSplit(SensorAccess& s) : Counting(s, RunnerSetup::NoReference) {}
};
class CountingAllInOne : public Counting<AllInOneDAGRunner> {
public:
    explicit CountingAllInOne(SensorAccess& s) : Counting(s, RunnerSetup::NoReference) {}
};

// Runs `make` with standard output discarded (the configuration and the engine factory print).
template <class Make>
auto quietly(Make make) {
    std::ostringstream sink;
    std::streambuf* old = std::cout.rdbuf(sink.rdbuf());
    try {
        auto made = make();
        std::cout.rdbuf(old);
        return made;
    } catch (...) {
        std::cout.rdbuf(old);
        throw;
    }
}

// A configuration manager made without any source.
inline std::unique_ptr<ConfigManager> quiet_config() {
    return quietly([] { return std::make_unique<ConfigManager>(); });
}

// Every part of a sensor, stand-ins where the real part needs hardware or model stores.
struct SensorRig {
    std::unique_ptr<ConfigManager> config = quiet_config();
    ScriptedCamera camera;
    ScriptedEngine engine;
    FlowTracker tracker{"Halo", kRectifySize};
    PartsSensor sensor;

    SensorRig() {
        sensor.config = config.get();
        sensor.camera = &camera;
        sensor.engine = &engine;
        sensor.tracker = &tracker;
    }
};

// A sensor on the kit's sample models (engine from the Halo model store, Halo force model) that
// sees gel_frame(press).
struct SampleModelRig : SensorRig {
    std::shared_ptr<InferBase> onnx;
    std::shared_ptr<fem::FemModel> model;
    int press = 0;

    explicit SampleModelRig(cv::Size infer_size) {
        InferFactoryConfig cfg{.sensor_type = SensorType::from_name("Halo"),
                               .width = infer_size.width,
                               .height = infer_size.height};
        onnx = quietly([&] { return InferBase::create(cfg, false); });
        model = fem::FemModel::create("Halo", tracker.grid_init(), kRectifySize);
        sensor.engine = onnx.get();
        sensor.model = model.get();
        sensor.infer = infer_size;
        config->infer_config.width = infer_size.width;
        config->infer_config.height = infer_size.height;
        camera.next_frame = [this] {
            if (frame_press != press) {
                frame = gel_frame(press);
                frame_press = press;
            }
            return std::optional<cv::Mat>(frame);
        };
    }

private:
    cv::Mat frame;
    int frame_press = -1;
};

}  // namespace tavex::testing
