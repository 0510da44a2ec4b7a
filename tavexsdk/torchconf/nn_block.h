// The tactile layers: the marker-grid head, the difference and arithmetic blocks, the correlation
// blocks and the variational auto-encoder. Model descriptions reach seven of them by name once
// ensure_tactile_blocks_registered() has run (the model loaders call it before building):
// MarkerHead2, Detach, DiffBlock2, ADD, DiffHead, Correlation and CorelationInput. SrcVAE and
// cst_grid_sample_bilinear are not registered.
//
// Member names are those of the trained weight files (see base_model.h for how names are formed).
//
// This header pulls in LibTorch: include it only from code linked to tavex_torchconf.
#pragma once

#include <torch/torch.h>

#include <string>
#include <utility>
#include <vector>

#include "torchconf/base/base_model.h"
#include "torchconf/base/block.h"
#include "torchconf/base/conv.h"
#include "utils/crypt/encryptDB.h"

namespace torchconf {

// Registers the seven tactile layer classes with the layer registry, once per process.
void ensure_tactile_blocks_registered();

// ---------------------------------------------------------------------------------------------
// Loading networks (both loaders register the tactile layers first)

// Where loaded networks go: the GPU in half precision. Only the engine's tests on a machine
// without CUDA or CPU half kernels pick the CPU and float32.
struct TorchPlacement {
    torch::Device device{torch::kCUDA};
    torch::ScalarType half_dtype = torch::kHalf;  // the type of "half precision"
};

// A network from the model store: the description under key + ".config" (KeyError "<key> not
// found" when absent; printed as the bytes reader does), moved to the device, fused when
// key + ".is_fused" is present, converted to half precision when the key contains "fp16", then
// loaded with the weight file under `key` (the store's KeyError when absent). Training mode.
std::shared_ptr<BaseModel> load_to_torch(const tavex::EncryptDB& db, const std::string& key,
                                         const TorchPlacement& placement = {});
// A network from a model folder: "config.yaml" built, moved, "checkpoint_best.pth" loaded, then
// fused, converted to half precision and switched to evaluation mode.
std::shared_ptr<BaseModel> load_torch(const std::filesystem::path& path,
                                      const TorchPlacement& placement = {});

// ---------------------------------------------------------------------------------------------
// Difference and arithmetic blocks

// x[0] + sign * x[1] (further elements are ignored).
class ADDImpl : public torch::nn::Module {
public:
    explicit ADDImpl(double sign = 1);
    explicit ADDImpl(const BoundArgs& args);
    static const Signature& signature();
    c10::IValue forward_value(const c10::IValue& x);

    double sign;
};

// The input without gradient tracking.
class DetachImpl : public torch::nn::Module {
public:
    DetachImpl() = default;
    explicit DetachImpl(const BoundArgs&) {}
    static const Signature& signature();
    torch::Tensor forward(const torch::Tensor& x) { return x.detach(); }
};

// cv(cat(x - blur(x) + 0.5, x)) on 3-channel images (AssertionError for any other c1).
class DiffBlock2Impl : public torch::nn::Module {
public:
    DiffBlock2Impl(int64_t c1, int64_t c2, IntOrSeq stride, int64_t gaussian_kernel = 7,
                   double sigma = 5);
    explicit DiffBlock2Impl(const BoundArgs& args);
    static const Signature& signature();
    torch::Tensor forward(const torch::Tensor& x);

    GaussianBlurConv blur{nullptr};
    Conv cv{nullptr};
};

// A 3-channel image from a 6-channel input: the outer `border` columns on each side from channels
// 0-2, the interior from channels 3-5.
class DiffHeadImpl : public torch::nn::Module {
public:
    explicit DiffHeadImpl(int64_t border_size = 5);
    explicit DiffHeadImpl(const BoundArgs& args);
    static const Signature& signature();
    torch::Tensor forward(const torch::Tensor& x);

    int64_t border;
};

// ---------------------------------------------------------------------------------------------
// Marker-grid head

// Bilinear sampling by index gathers with grid_sample's align-corners mapping: input B x C x H x W
// (at least 2 x 2), grid B x Ho x Wo x 2 (x first, -1..1); points outside the image give 0 in
// every channel, with no blending against the border.
torch::Tensor cst_grid_sample_bilinear(const torch::Tensor& input, const torch::Tensor& grid);

struct MarkerHead2Options {
    int64_t n_iter = 1;
    std::pair<int64_t, int64_t> grid_xy_range{640, 480};  // (W, H)
    int64_t cols = 14;
    int64_t rows = 10;
    int64_t c_mid2 = 128;
};

// Refines a marker lattice (B x 2 x rows x cols, pixels of the grid_xy_range frame) from a feature
// map n_iter times, then rates each marker from the features at its new place and its move from
// the rest lattice grid_init. forward((feat, grid)) -> B x 3 x rows x cols. Loading a weight file
// replaces grid_init by the file's lattice, whatever its shape.
class MarkerHead2Impl : public torch::nn::Module, public CustomStateLoad {
public:
    MarkerHead2Impl(int64_t c1, int64_t c_mid, MarkerHead2Options options = {});
    explicit MarkerHead2Impl(const BoundArgs& args);
    static const Signature& signature();

    torch::Tensor get_default_grid() const;
    torch::Tensor sample_once(const torch::Tensor& feat, const torch::Tensor& grid);
    torch::Tensor forward(const torch::Tensor& feat, const torch::Tensor& grid);
    c10::IValue forward_value(const c10::IValue& x);

    std::vector<std::string> own_entry_names() const override { return {"grid_init"}; }
    void take_own_entry(const std::string& name, const torch::Tensor& value) override;

    // The sampler both samplings go through (input, normalised grid, align corners).
    detail::GridSampler grid_sample;
    std::pair<int64_t, int64_t> grid_xy;
    int64_t cols;
    int64_t rows;
    int64_t marker_interval;
    int64_t scale;
    int64_t n_iter;
    torch::nn::Sequential grid_convs{nullptr};
    Conv conf_conv1{nullptr};
    Conv conf_conv2{nullptr};
    torch::nn::Sequential conf_conv3{nullptr};
    torch::Tensor grid_init;  // a parameter without gradients
};

// ---------------------------------------------------------------------------------------------
// Correlation blocks

// Local cost volume: channel i * n + j holds sum_c feat1[c, y, x] * feat2[c, y + dy, x + dx] for
// dy = -md + i * stride, dx = -md + j * stride (zero outside feat2), n = 2 * md / stride + 1.
class CorrelationImpl : public torch::nn::Module {
public:
    explicit CorrelationImpl(int64_t max_displacement = 3, int64_t stride = 1);
    explicit CorrelationImpl(const BoundArgs& args);
    static const Signature& signature();
    torch::Tensor forward(const torch::Tensor& feat1, const torch::Tensor& feat2);
    c10::IValue forward_value(const c10::IValue& x);

    int64_t max_displacement;
    int64_t stride;
    int64_t padding;
};
TORCH_MODULE(Correlation);

// Input stage for a pair of 1-channel images: one shared stack net1 (/4) over both, then
// cat(net1(x[1]), correlation(net1(x[1]), net1(x[0]))).
class CorelationInputImpl : public torch::nn::Module {
public:
    explicit CorelationInputImpl(int64_t max_displacement = 3, int64_t stride = 1);
    explicit CorelationInputImpl(const BoundArgs& args);
    static const Signature& signature();
    c10::IValue forward_value(const c10::IValue& x);

    int64_t max_displacement;
    int64_t stride;
    torch::nn::Sequential net1{nullptr};
    Correlation correlation{nullptr};
};

// ---------------------------------------------------------------------------------------------
// Variational auto-encoder for 32 x 32 images (sides 25 to 32 encode).

class SrcVAEImpl : public torch::nn::Module {
public:
    explicit SrcVAEImpl(int64_t bottleneck_size, int64_t channel_size = 1);

    std::pair<torch::Tensor, torch::Tensor> encoder(const torch::Tensor& image);  // (mu, std)
    torch::Tensor decoder(const torch::Tensor& code);
    torch::Tensor reparametrization(const torch::Tensor& mu, const torch::Tensor& std);
    // (decoded image, mu, std)
    std::tuple<torch::Tensor, torch::Tensor, torch::Tensor> forward(const torch::Tensor& image);

    // Squared error summed per image, averaged over the batch.
    static torch::Tensor reconstruction_loss(const torch::Tensor& prediction,
                                             const torch::Tensor& target);
    // KL divergence of N(mu, std^2) from N(0, 1), summed over the code, averaged over the batch.
    static torch::Tensor kl_divergence_loss(const torch::Tensor& mu, const torch::Tensor& std);

    int64_t bottleneck_size;
    int64_t channel_size;
    torch::nn::Sequential encoder_layer{nullptr};
    torch::nn::Sequential decoder_layer{nullptr};
    torch::nn::Linear linear_encoder_mu{nullptr};
    torch::nn::Linear linear_encoder_logvar{nullptr};
    torch::nn::Linear linear_decoder{nullptr};
};
TORCH_MODULE(SrcVAE);

}  // namespace torchconf
