// The ONNX Runtime engine.
#include <algorithm>
#include <iostream>

#include <opencv2/core.hpp>

#include "tavexInfer/arrayLayout.h"
#include "tavexInfer/engineTable.h"
#include "tavexInfer/inference.h"
#include "tavexInfer/onnxSession.h"
#include "tavexInfer/storeLoaders.h"
#include "utils/crypt/encryptDB.h"
#include "utils/errors.h"

namespace tavex {

namespace {

// A store with this infer size and no model_paths option selects the multi-output network instead
// of three separate ones.
const std::string kMultiSize = "160x96";

using infer::find_model_key;

std::vector<cv::Mat> run(const infer::OnnxSession& session,
                         const std::vector<std::pair<std::string, const cv::Mat*>>& inputs,
                         const std::vector<std::pair<std::string, bool>>& outputs) {
    std::vector<std::pair<std::string, NdArray>> fed;
    fed.reserve(inputs.size());
    // Each image is converted with infer::to_nchw_half and held in `fed` until session.run
    // returns, because OnnxSession::run reads its input arrays in place.
    for (const auto& [name, image] : inputs) fed.emplace_back(name, infer::to_nchw_half(*image));
    std::vector<std::string> names;
    names.reserve(outputs.size());
    for (const auto& output : outputs) names.push_back(output.first);
    std::vector<NdArray> results = session.run(names, fed);
    std::vector<cv::Mat> out;
    out.reserve(results.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
        // Results follow the order of the requested names, so results[i] pairs with outputs[i],
        // whose flag goes to squeezed_to_float.
        out.push_back(infer::squeezed_to_float(results[i], outputs[i].second));
    }
    return out;
}

}  // namespace

std::shared_ptr<OnnxInfer> OnnxInfer::instance(std::shared_ptr<const EncryptDB> edb,
                                               const std::string& infer_size_str, bool use_gpu,
                                               const Value& kwargs) {
    infer::check_hashable_options(kwargs);
    // Engines are keyed by kind, store identity, infer size, GPU choice and options. The lambda
    // builds a new OnnxInfer only when cached_engine calls it.
    infer::EngineKey key{"onnx", infer::identity_of(edb), infer_size_str, Value(use_gpu), kwargs};
    auto engine = infer::cached_engine(key, [&]() -> std::shared_ptr<InferBase> {
        return std::shared_ptr<OnnxInfer>(
            new OnnxInfer(edb.get(), infer_size_str, use_gpu, kwargs));
    });
    return std::static_pointer_cast<OnnxInfer>(engine);
}

OnnxInfer::OnnxInfer(const EncryptDB* edb, const std::string& infer_size_str, bool use_gpu,
                     const Value& kwargs) {
    const std::string missing = "No " + infer_size_str + " model found in edb or kwargs.";
    const auto model_paths = infer::model_paths_option(kwargs);
    const infer::OnnxSession* tested = nullptr;

    // Sources in priority order: explicit model paths from kwargs, taken as depth, diff and flow
    // by position; then the store's multi-output network for the multi size; then the store's
    // three networks found by prefix. Explicit paths win even for the multi size.
    if (model_paths) {
        auto models = load_models<infer::OnnxSession>(
            *model_paths,
            [&](const std::filesystem::path& path) { return load_onnx(path, use_gpu); });
        depth_model_ = models[0];
        diff_model_ = models[1];
        flow_model_ = models[2];
    } else if (edb && infer_size_str == kMultiSize) {
        if (auto key = find_model_key(edb->keys(), "multi-", infer_size_str)) {
            multi_model_ = infer::load_to_onnx(*edb, *key, use_gpu);
        }
        if (!multi_model_) throw RuntimeError(missing);
        tested = multi_model_.get();
    } else if (edb) {
        const std::vector<std::string> keys = edb->keys();
        auto load = [&](const char* kind) -> std::shared_ptr<infer::OnnxSession> {
            auto key = find_model_key(keys, kind, infer_size_str);
            return key ? infer::load_to_onnx(*edb, *key, use_gpu) : nullptr;
        };
        depth_model_ = load("depth-");
        diff_model_ = load("diff-");
        flow_model_ = load("flow-");
    }
    if (!multi_model_) {
        // Without the multi-output network all three separate networks are required; no store and
        // no paths also ends here.
        if (!depth_model_ || !diff_model_ || !flow_model_) throw RuntimeError(missing);
        tested = depth_model_.get();
    }

    // The providers the session actually got decide using_cpu_, not use_gpu, since a requested
    // CUDA provider that fails leaves the session on the CPU.
    const auto& providers = tested->providers();
    if (std::find(providers.begin(), providers.end(), infer::kCudaProvider) != providers.end()) {
        std::cout << "infer session using GPU" << std::endl;
    } else {
        using_cpu_ = true;
        std::cout << "infer session using CPU" << std::endl;
    }
}

cv::Mat OnnxInfer::inferDepth(const cv::Mat& image_diff) {
    if (!depth_model_)
        throw RuntimeError("inferDepth: this engine holds the multi-output network only");
    return run(*depth_model_, {{"image_diff", &image_diff}}, {{"image_depth", false}})[0];
}

cv::Mat OnnxInfer::inferDiff(const cv::Mat& image) {
    if (diff_model_) return run(*diff_model_, {{"image", &image}}, {{"image_plain", true}})[0];
    // With only the multi-output network, the image serves as its own reference with an all-zero
    // float16 binary reference, and the marker-free output is returned.
    cv::Mat zeros = cv::Mat::zeros(image.rows, image.cols, CV_16FC1);
    return inferAllInOne(image, image, zeros)->img_marker_free;
}

cv::Mat OnnxInfer::inferMarker(const cv::Mat& image_deform, const cv::Mat& image_ref_binary) {
    if (!flow_model_)
        throw RuntimeError("inferMarker: this engine holds the multi-output network only");
    return run(*flow_model_, {{"image_ref", &image_ref_binary}, {"image_deform", &image_deform}},
               {{"flow", true}})[0];
}

std::optional<AllInOneResult> OnnxInfer::inferAllInOne(const cv::Mat& img_float,
                                                       const cv::Mat& img_ref_float,
                                                       const cv::Mat& img_ref_binary) {
    if (!multi_model_) {
        throw RuntimeError("inferAllInOne: this engine holds no multi-output network");
    }
    // The output order fixes the AllInOneResult fields below. The flags are true for the
    // marker-free, enhanced and flow images and false for the binary and depth ones.
    std::vector<cv::Mat> out = run(
        *multi_model_,
        {{"image", &img_float}, {"img_ref", &img_ref_float}, {"img_ref_binary", &img_ref_binary}},
        {{"img_marker_free", true},
         {"img_obj_enhance", true},
         {"img_deform_binary", false},
         {"img_depth", false},
         {"flow", true}});
    return AllInOneResult{out[0], out[1], out[2], out[3], out[4]};
}

}  // namespace tavex
