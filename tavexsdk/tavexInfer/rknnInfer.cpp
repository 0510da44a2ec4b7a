// The RKNN engine of the boards with a neural processor.
#include "tavexInfer/arrayLayout.h"
#include "tavexInfer/engineTable.h"
#include "tavexInfer/inference.h"
#include "tavexInfer/rknnRuntime.h"
#include "tavexInfer/storeLoaders.h"
#include "utils/crypt/encryptDB.h"
#include "utils/errors.h"

namespace tavex {

std::shared_ptr<RknnInfer> RknnInfer::instance(std::shared_ptr<const EncryptDB> edb,
                                               const std::string& infer_size_str,
                                               const std::string& target, const Value& kwargs) {
    infer::check_hashable_options(kwargs);
    // Keyed like the ONNX engine, with the RKNN target in place of the GPU choice, so each target
    // gets its own engine.
    infer::EngineKey key{"rknn", infer::identity_of(edb), infer_size_str, Value(target), kwargs};
    auto engine = infer::cached_engine(key, [&]() -> std::shared_ptr<InferBase> {
        return std::shared_ptr<RknnInfer>(new RknnInfer(edb.get(), infer_size_str, target));
    });
    return std::static_pointer_cast<RknnInfer>(engine);
}

RknnInfer::RknnInfer(const EncryptDB* edb, const std::string& infer_size_str,
                     const std::string& target) {
    if (!edb) throw RuntimeError("the RKNN engine needs a model store");
    // The first key in store order that contains both the infer size and "rknn" is loaded;
    // companion keys are skipped. Matching is by substring, so when several keys match, store
    // order decides, and no match throws.
    for (const std::string& key : edb->keys()) {
        if (infer::is_companion_key(key)) continue;
        if (key.find(infer_size_str) != std::string::npos &&
            key.find("rknn") != std::string::npos) {
            model_ = infer::load_to_rknn(*edb, key, target);
            return;
        }
    }
    throw RuntimeError("Unsupported infer size: " + infer_size_str + ".");
}

std::optional<AllInOneResult> RknnInfer::inferAllInOne(const cv::Mat& img_float,
                                                       const cv::Mat& img_ref_float,
                                                       const cv::Mat& img_ref_binary) {
    // The inputs are passed as NHWC views, and "nhwc" tells the runtime that layout.
    const std::vector<NdArray> inputs{infer::to_nhwc_view(img_float),
                                      infer::to_nhwc_view(img_ref_float),
                                      infer::to_nhwc_view(img_ref_binary)};
    std::vector<NdArray> out = model_->inference(inputs, "nhwc");
    // The count is checked before out[0] to out[4] are read.
    if (out.size() != 5) {
        throw ValueError("the all-in-one network must give 5 outputs, it gave " +
                         std::to_string(out.size()));
    }
    return AllInOneResult{
        infer::squeezed_to_mat(out[0], true), infer::squeezed_to_mat(out[1], true),
        infer::squeezed_to_mat(out[2], false), infer::squeezed_to_mat(out[3], false),
        infer::squeezed_to_mat(out[4], true)};
}

cv::Mat RknnInfer::inferDiff(const cv::Mat& img_float) {
    // The image acts as its own reference, with an all-zero float16 binary reference, and only the
    // marker-free output is kept.
    const cv::Mat img_ref_float = img_float.clone();
    const cv::Mat img_ref_binary = cv::Mat::zeros(img_float.rows, img_float.cols, CV_16FC1);
    return inferAllInOne(img_float, img_ref_float, img_ref_binary)->img_marker_free;
}

}  // namespace tavex
