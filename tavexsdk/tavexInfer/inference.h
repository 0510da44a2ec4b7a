// Inference engines: the interface the processing graph calls for every frame, the factory that
// opens the sensor type's model store and builds the engine, and the ONNX Runtime and RKNN engines.
//
// Arrays are cv::Mat, rows first, at the inference size H x W: colour images H x W x 3 (CV_32FC3,
// values 0..1), binary marker maps H x W x 1 (one channel), depth H x W, the flow field
// Hf x Wf x 3 (x flow, y flow, coarse depth) at the flow network's own size.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "tavexInterface/sensorEnum.h"
#include "utils/value/value.h"

namespace tavex {

class EncryptDB;

namespace infer {
class OnnxSession;
class RknnModel;
}  // namespace infer

// The configuration fields the engine factory reads (the sensor configuration's sensor type, the
// inference configuration and the processing options).
struct InferFactoryConfig {
    SensorType sensor_type;
    int width = 144;   // inference width W
    int height = 240;  // inference height H
    InferType infer_type = InferType::ONNX;
    MachineType machine_type = MachineType::X86;
    // Processing options, a dict of text keys. The engines read "models" only: a tuple of model
    // file paths used instead of the store.
    Value kwargs = Value::dict();
};

// The five results of one all-in-one pass, in the network's order.
struct AllInOneResult {
    cv::Mat img_marker_free;     // H x W x 3
    cv::Mat img_obj_enhance;     // H x W x 3
    cv::Mat img_marker_enhance;  // H x W
    cv::Mat img_depth;           // H x W
    cv::Mat flow;                // Hf x Wf x 3
};

class InferBase {
public:
    virtual ~InferBase();

    // Builds the engine of a sensor: opens <package>/tavexInterface/guiConfig/<sensor type in
    // lower case>.<suffix> (edb for ONNX, tedb for Torch, 8redb / redb for RKNN on RK3588 /
    // RK3576) with the model-store password and constructs the engine for the size string
    // "<H>x<W>" and the options. An engine built for the same store file (unchanged on disk) and
    // the same settings is reused. Any failure is thrown as RuntimeError "cannot init infer
    // engine." with the cause nested (and printed first when TAVEX_DEBUG is true).
    static std::shared_ptr<InferBase> create(const InferFactoryConfig& config, bool use_gpu = true);

    // The default operations fail with NotImplementedError "<name> not implemented".
    virtual cv::Mat inferDepth(const cv::Mat& image_diff);
    virtual cv::Mat inferDiff(const cv::Mat& image);
    virtual cv::Mat inferMarker(const cv::Mat& image_deform, const cv::Mat& image_ref_binary);
    // No result unless the engine holds an all-in-one network.
    virtual std::optional<AllInOneResult> inferAllInOne(const cv::Mat& img_float,
                                                        const cv::Mat& img_ref_float,
                                                        const cv::Mat& img_ref_binary);

    // Set (true) only by an ONNX engine whose session runs without the CUDA provider.
    virtual std::optional<bool> using_cpu() const { return std::nullopt; }
};

// An ONNX Runtime session on a model file; with `use_gpu` the CUDA provider is asked for first.
// Sets ONNX Runtime's default logger severity to 4.
std::shared_ptr<infer::OnnxSession> load_onnx(const std::filesystem::path& path,
                                              bool use_gpu = true);

// The depth, marker-removal and flow models among `model_paths`: the first path whose file name
// contains "depth", "diff" and "flow" respectively, each loaded with `load_func` (a path matching
// two kinds is loaded once per kind); a kind without a path gives an empty pointer.
template <class Model>
std::array<std::shared_ptr<Model>, 3> load_models(
    const std::vector<std::filesystem::path>& model_paths,
    const std::function<std::shared_ptr<Model>(const std::filesystem::path&)>& load_func) {
    std::array<std::shared_ptr<Model>, 3> models;
    const std::array<std::string_view, 3> kinds{"depth", "diff", "flow"};
    for (std::size_t k = 0; k < kinds.size(); ++k) {
        for (const auto& path : model_paths) {
            if (path.filename().string().find(kinds[k]) != std::string::npos) {
                models[k] = load_func(path);
                break;
            }
        }
    }
    return models;
}

// Runs the tactile networks on ONNX Runtime. Either three networks (depth, marker removal, flow)
// or, for the size string "160x96", one multi-output network. Inputs reach the networks as
// float16 N x C x H x W; results are float32.
class OnnxInfer : public InferBase {
public:
    // One engine per store object, size string, `use_gpu` and options: asking again with equal
    // values returns the engine already built. `kwargs` values must be hashable (no lists, dicts
    // or arrays): TypeError otherwise. Throws RuntimeError "No <size> model found in edb or
    // kwargs." when a network is missing.
    static std::shared_ptr<OnnxInfer> instance(std::shared_ptr<const EncryptDB> edb,
                                               const std::string& infer_size_str, bool use_gpu,
                                               const Value& kwargs = Value::dict());

    cv::Mat inferDepth(const cv::Mat& image_diff) override;
    cv::Mat inferDiff(const cv::Mat& image) override;
    cv::Mat inferMarker(const cv::Mat& image_deform, const cv::Mat& image_ref_binary) override;
    std::optional<AllInOneResult> inferAllInOne(const cv::Mat& img_float,
                                                const cv::Mat& img_ref_float,
                                                const cv::Mat& img_ref_binary) override;
    std::optional<bool> using_cpu() const override { return using_cpu_; }

    bool multi_output() const { return multi_model_ != nullptr; }

private:
    OnnxInfer(const EncryptDB* edb, const std::string& infer_size_str, bool use_gpu,
              const Value& kwargs);

    std::shared_ptr<infer::OnnxSession> depth_model_;
    std::shared_ptr<infer::OnnxSession> diff_model_;
    std::shared_ptr<infer::OnnxSession> flow_model_;
    std::shared_ptr<infer::OnnxSession> multi_model_;
    std::optional<bool> using_cpu_;
};

// Runs one multi-output network on a board's neural processor through the RKNN runtime. Inputs go
// to the runtime channels last, as the caller gave them; results keep the runtime's element type.
class RknnInfer : public InferBase {
public:
    // One engine per store object, size string, target and options. The network is the first
    // store key containing both the size string and "rknn"; RuntimeError "Unsupported infer size:
    // <size>." when there is none or no store.
    static std::shared_ptr<RknnInfer> instance(std::shared_ptr<const EncryptDB> edb,
                                               const std::string& infer_size_str,
                                               const std::string& target,
                                               const Value& kwargs = Value::dict());

    cv::Mat inferDiff(const cv::Mat& img_float) override;
    std::optional<AllInOneResult> inferAllInOne(const cv::Mat& img_float,
                                                const cv::Mat& img_ref_float,
                                                const cv::Mat& img_ref_binary) override;

private:
    RknnInfer(const EncryptDB* edb, const std::string& infer_size_str, const std::string& target);

    std::shared_ptr<infer::RknnModel> model_;
};

}  // namespace tavex
