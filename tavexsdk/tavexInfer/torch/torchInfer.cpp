// The Torch engine: three networks built from the model store (or model folders) by the network
// package and run by LibTorch. Built as a plugin that the sensor library loads on first use.
#include <torch/torch.h>

#include <opencv2/core.hpp>

#include "tavexInfer/engineTable.h"
#include "tavexInfer/inference.h"
#include "torchconf/general.h"
#include "torchconf/nn_block.h"
#include "utils/crypt/encryptDB.h"
#include "utils/errors.h"
#include "utils/plat.h"

namespace tavex {

namespace {

using torchconf::BaseModel;
using torchconf::TorchPlacement;

class TorchInfer : public InferBase {
public:
    TorchInfer(const EncryptDB* edb, const std::string& infer_size_str, const Value& kwargs,
               const TorchPlacement& placement)
        : placement_(placement) {
        if (const auto model_paths = infer::model_paths_option(kwargs)) {
            // A folder written with a trailing separator is still found by its name.
            std::vector<std::filesystem::path> folders;
            for (const auto& p : *model_paths)
                folders.push_back(p.has_filename() ? p : p.parent_path());
            const auto models =
                load_models<BaseModel>(folders, [&](const std::filesystem::path& path) {
                    return torchconf::load_torch(path, placement_);
                });
            depth_model_ = models[0];
            diff_model_ = models[1];
            flow_model_ = models[2];
        } else if (edb) {
            const std::vector<std::string> keys = edb->keys();
            auto load = [&](const char* kind) -> std::shared_ptr<BaseModel> {
                const auto key =
                    infer::find_model_key(keys, kind, infer_size_str, infer::ModelFormat::Torch);
                if (!key) return nullptr;
                auto net = torchconf::load_to_torch(*edb, *key, placement_);
                net->eval();
                return net;
            };
            depth_model_ = load("depth-");
            diff_model_ = load("diff-");
            flow_model_ = load("flow-");
        }
        if (!depth_model_ || !diff_model_ || !flow_model_)
            throw RuntimeError("No " + infer_size_str + " model found in edb or kwargs.");
    }

    cv::Mat inferDepth(const cv::Mat& image_diff) override {
        return run(*depth_model_, prepare(*depth_model_, image_diff), /*channels_last=*/false);
    }

    cv::Mat inferDiff(const cv::Mat& image) override {
        return run(*diff_model_, prepare(*diff_model_, image), /*channels_last=*/true);
    }

    cv::Mat inferMarker(const cv::Mat& image_deform, const cv::Mat& image_ref_binary) override {
        c10::impl::GenericList pair(c10::AnyType::get());
        pair.push_back(prepare(*flow_model_, image_ref_binary));
        pair.push_back(prepare(*flow_model_, image_deform));
        return run(*flow_model_, c10::IValue(std::move(pair)), /*channels_last=*/true);
    }

private:
    // H x W x C -> a new 1 x C x H x W tensor in the network's own dtype and device (a network
    // without parameters: the placement's). No scaling.
    torch::Tensor prepare(BaseModel& net, const cv::Mat& image) const {
        torch::Device device = placement_.device;
        torch::ScalarType dtype = placement_.half_dtype;
        const auto params = net.torch::nn::Module::parameters();
        if (!params.empty()) {
            device = params.front().device();
            dtype = params.front().scalar_type();
        }
        torch::Tensor t = torchconf::ndarray_to_tensor(NdArray::from_mat(image));
        if (t.dim() == 2) t = t.unsqueeze(2);
        return t.permute({2, 0, 1}).unsqueeze(0).to(device, dtype, /*non_blocking=*/false,
                                                    /*copy=*/true);
    }

    // Axes of length 1 removed, channels moved last where asked, float32 in host memory.
    static cv::Mat run(BaseModel& net, const c10::IValue& input, bool channels_last) {
        torch::Tensor out = net.predict(input, 0).toTensor().squeeze();
        if (channels_last) out = out.permute({1, 2, 0});
        out = out.to(torch::kCPU, torch::kFloat).contiguous();
        return torchconf::tensor_to_ndarray(out).to_mat().clone();
    }

    TorchPlacement placement_;
    std::shared_ptr<BaseModel> depth_model_;
    std::shared_ptr<BaseModel> diff_model_;
    std::shared_ptr<BaseModel> flow_model_;
};

// LibTorch runs its intra-op work on OpenMP threads, as many as half the machine's processors
// whatever the process may use; none is pinned, so they follow the process's mask. Where the mask
// holds fewer CPUs than that, the count is lowered to them (four threads on the two CPUs of a
// `taskset` only take turns); a count that fits is left as the program set it.
void fit_torch_threads_to_cpus() {
    const int cpus = usable_processors();
    if (at::get_num_threads() > cpus) at::set_num_threads(cpus);
}

}  // namespace

}  // namespace tavex

// The plugin's entry point (see infer::make_torch_infer).
extern "C" __attribute__((visibility("default"))) void tavex_make_torch_infer(
    const std::shared_ptr<const tavex::EncryptDB>& edb, const std::string& infer_size_str,
    const tavex::Value& kwargs, bool cpu_float32, std::shared_ptr<tavex::InferBase>& out) {
    torchconf::TorchPlacement placement;
    if (cpu_float32) placement = torchconf::TorchPlacement{torch::kCPU, torch::kFloat};
    tavex::fit_torch_threads_to_cpus();
    out = std::make_shared<tavex::TorchInfer>(edb.get(), infer_size_str, kwargs, placement);
}
