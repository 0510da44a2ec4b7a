// The block module of the network layer library: bottleneck, cross-stage and pyramid-pooling
// blocks, depthwise and inverted re-parameterised blocks, the marker-lattice head, and the
// Gaussian blur and difference blocks. All weights live in the Conv, RepConv and RepConv2 children
// (see conv.h for the layer protocol and key naming); the blocks themselves have no fuse().
#pragma once

#include <torch/torch.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "torchconf/base/conv.h"

namespace torchconf {

// The names the block module exports, in the order they come into being: the five names taken
// from the convolution module, the library namespaces, and its ten classes.
const std::vector<std::string>& block_exports();

// ---------------------------------------------------------------------------------------------
// Bottleneck, cross-stage and pyramid pooling

// The hidden width int(c2 * expansion), truncated toward zero.
int64_t hidden_width(int64_t c2, double expansion);

struct BottleneckC2Options {
    bool shortcut = true;
    double expansion = 0.5;
    std::pair<IntOrSeq, IntOrSeq> kernel_size{3, 3};  // of cv1, then of cv2
    ActivationSpec activation = "leakyrelu";
    int64_t groups = 1;  // of cv2 only
    std::string padding_mode = "zeros";
};

// cv2(cv1(x)), plus x when shortcut holds (the argument and c1 == c2).
class BottleneckC2Impl : public torch::nn::Module {
public:
    BottleneckC2Impl(int64_t c1, int64_t c2, BottleneckC2Options options = {});
    explicit BottleneckC2Impl(const BoundArgs& args);
    static const Signature& signature();
    torch::Tensor forward(const torch::Tensor& x);

    Conv cv1{nullptr};
    Conv cv2{nullptr};
    bool shortcut;
};
TORCH_MODULE(BottleneckC2);

struct C2Options {
    int64_t n_layer = 1;
    bool shortcut = true;
    double expansion = 0.5;
    std::pair<IntOrSeq, IntOrSeq> kernel_size{3, 3};
    ActivationSpec activation = "leakyrelu";
    int64_t groups = 1;
    std::string padding_mode = "zeros";
};

// cv_out(cat(m(a), b)) where (a, b) are the two channel halves of cv1(x).
class C2Impl : public torch::nn::Module {
public:
    C2Impl(int64_t c1, int64_t c2, C2Options options = {});
    explicit C2Impl(const BoundArgs& args);
    static const Signature& signature();
    torch::Tensor forward(const torch::Tensor& x);

    Conv cv1{nullptr};
    Conv cv_out{nullptr};
    torch::nn::Sequential m{nullptr};

private:
    std::vector<BottleneckC2> bottlenecks_;
};
TORCH_MODULE(C2);

struct C2fOptions {
    int64_t n_layer = 1;
    bool shortcut = false;
    double expansion = 0.5;
    std::pair<IntOrSeq, IntOrSeq> kernel_size{3, 3};
    ActivationSpec activation = "relu";
    int64_t groups = 1;
    std::string padding_mode = "zeros";
};

// cv2(cat(a, b, m0(b), m1(m0(b)), ...)) where (a, b) are the two channel halves of cv1(x).
class C2fImpl : public torch::nn::Module {
public:
    C2fImpl(int64_t c1, int64_t c2, C2fOptions options = {});
    explicit C2fImpl(const BoundArgs& args);
    static const Signature& signature();
    torch::Tensor forward(const torch::Tensor& x);
    // The same result, cutting cv1(x) with explicit sizes instead of chunks.
    torch::Tensor forward_split(const torch::Tensor& x);

    int64_t c_;
    Conv cv1{nullptr};
    Conv cv2{nullptr};
    torch::nn::ModuleList m{nullptr};

private:
    torch::Tensor join(std::vector<torch::Tensor> y);
    std::vector<BottleneckC2> bottlenecks_;
};
TORCH_MODULE(C2f);

// cv2(cat(t, m(t), ..., m(t))) with t = cv1(x) and n_level pooled maps, each pooling t itself.
class SPPFImpl : public torch::nn::Module {
public:
    SPPFImpl(int64_t c1, int64_t c2, int64_t kernel_size = 5, int64_t n_level = 3);
    explicit SPPFImpl(const BoundArgs& args);
    static const Signature& signature();
    torch::Tensor forward(const torch::Tensor& x);

    int64_t n_level;
    Conv cv1{nullptr};
    Conv cv2{nullptr};
    torch::nn::MaxPool2d m{nullptr};
};
TORCH_MODULE(SPPF);

// ---------------------------------------------------------------------------------------------
// Depthwise and inverted re-parameterised blocks

namespace block {
// The block module's DwPwConv: equal to conv::DwPwConv in every observable respect but a distinct
// class. Model descriptions that name DwPwConv get this one.
class DwPwConvImpl : public detail::DwPwConvCore {
public:
    DwPwConvImpl(int64_t c1, int64_t c2, DwPwConvOptions options = {});
    explicit DwPwConvImpl(const BoundArgs& args);
    static const Signature& signature();
};
TORCH_MODULE(DwPwConv);
}  // namespace block

struct InvertedRepOptions {
    IntOrSeq kernel_size = 3;
    IntOrSeq stride = 1;
    std::optional<int64_t> c_mid = std::nullopt;  // none: c2
    int64_t branches = 3;
    ActivationSpec activation = "leakyrelu";
    std::string padding_mode = "zeros";
};

// rep_pw2(rep_dw(rep_pw1(x))): pointwise, depthwise (the stride) and pointwise RepConv2 units;
// no residual sum of its own.
class InvertedRepImpl : public torch::nn::Module {
public:
    InvertedRepImpl(int64_t c1, int64_t c2, InvertedRepOptions options = {});
    explicit InvertedRepImpl(const BoundArgs& args);
    static const Signature& signature();
    torch::Tensor forward(const torch::Tensor& x);

    RepConv2 rep_pw1{nullptr};
    RepConv2 rep_dw{nullptr};
    RepConv2 rep_pw2{nullptr};
};
TORCH_MODULE(InvertedRep);

struct DwPwRepOptions {
    IntOrSeq kernel_size = 3;
    IntOrSeq stride = 1;
    int64_t groups = 1;  // of the pointwise unit
    int64_t branches = 3;
    ActivationSpec activation = "leakyrelu";
    std::string padding_mode = "zeros";
};

// rep_pw(rep_dw(x)): a depthwise RepConv2 without activation, then a pointwise RepConv2.
class DwPwRepImpl : public torch::nn::Module {
public:
    DwPwRepImpl(int64_t c1, int64_t c2, DwPwRepOptions options = {});
    explicit DwPwRepImpl(const BoundArgs& args);
    static const Signature& signature();
    torch::Tensor forward(const torch::Tensor& x);

    RepConv2 rep_dw{nullptr};
    RepConv2 rep_pw{nullptr};
};
TORCH_MODULE(DwPwRep);

// ---------------------------------------------------------------------------------------------
// Marker-lattice head

namespace detail {
// The regular lattice of `cols` x `rows` markers spaced W // cols pixels apart, centred in the
// W x H image: 1 x 2 x rows x cols float32, channel 0 x, channel 1 y.
torch::Tensor default_marker_grid(int64_t width, int64_t height, int64_t cols, int64_t rows);
// Pixel positions (... x 2, x last) to grid_sample coordinates: u / (W // 2) - 1, v / (H // 2) - 1.
torch::Tensor normalize_grid_xy(const torch::Tensor& xy_last, int64_t width, int64_t height);

// A sampler called as grid_sample(input, grid) with aligned corners.
using GridSampler = std::function<torch::Tensor(const torch::Tensor&, const torch::Tensor&)>;
// The library's bilinear sampler, zero padding, aligned corners.
torch::Tensor aligned_grid_sample(const torch::Tensor& input, const torch::Tensor& grid);
// The features at the points of a lattice (B x 2 x rows x cols, pixels of a W x H frame):
// B x C x rows x cols, in the features' dtype.
torch::Tensor sample_at_lattice(const torch::Tensor& feat, const torch::Tensor& grid, int64_t width,
                                int64_t height, const GridSampler& sample);
// The same for the confidence branches: the lattice and the features taken without gradients, the
// lattice normalised channels-first.
torch::Tensor sample_detached_at_lattice(const torch::Tensor& feat, const torch::Tensor& grid,
                                         int64_t width, int64_t height, const GridSampler& sample);
// The (feat, grid) pair a head receives: a list or tuple of exactly two tensors (TypeError or
// ValueError otherwise, as Python's unpacking).
std::pair<torch::Tensor, torch::Tensor> unpack_pair(const c10::IValue& x);
}  // namespace detail

struct MarkerHeadOptions {
    int64_t n_iter = 1;
    std::pair<int64_t, int64_t> grid_xy_range{640, 480};  // (W, H)
    int64_t cols = 14;
    int64_t rows = 10;
};

// Refines a marker lattice from a feature map n_iter times and predicts a confidence per marker.
// forward((feat, grid)) -> B x 3 x rows x cols: refined x, y in pixels, confidence in (0, 1).
class MarkerHeadImpl : public torch::nn::Module {
public:
    MarkerHeadImpl(int64_t c1, int64_t c_mid, MarkerHeadOptions options = {});
    explicit MarkerHeadImpl(const BoundArgs& args);
    static const Signature& signature();

    torch::Tensor get_default_grid() const;
    torch::Tensor sample_once(const torch::Tensor& feat, const torch::Tensor& grid);
    torch::Tensor forward(const torch::Tensor& feat, const torch::Tensor& grid);
    // The pair as the model container passes it: a list or tuple of exactly two tensors
    // (ValueError otherwise, as Python's unpacking).
    c10::IValue forward_value(const c10::IValue& x);

    std::pair<int64_t, int64_t> grid_xy;
    int64_t cols;
    int64_t rows;
    int64_t marker_interval;
    int64_t scale;
    int64_t n_iter;
    torch::nn::Sequential grid_convs{nullptr};
    torch::nn::Sequential conf_convs{nullptr};
    torch::Tensor grid_init;  // a parameter without gradients
};
TORCH_MODULE(MarkerHead);

// ---------------------------------------------------------------------------------------------
// Gaussian blur and difference block

// A fixed depthwise Gaussian blur of 3-channel images with replicate padding k // 2. Its kernel is
// an ordinary weight (conv.weight) without gradients, so a weight file can replace it.
class GaussianBlurConvImpl : public torch::nn::Module {
public:
    GaussianBlurConvImpl(int64_t kernel_size, double sigma);
    explicit GaussianBlurConvImpl(const BoundArgs& args);
    static const Signature& signature();
    torch::Tensor forward(const torch::Tensor& x);

    // The normalised outer product of exp(-t^2 / (2 sigma^2)) at t = floor(-k/2)+1 .. floor(k/2),
    // float32, repeated to 3 x 1 x k x k.
    static torch::Tensor create_gaussian_kernel(int64_t kernel_size, double sigma);

    torch::nn::Conv2d conv{nullptr};
};
TORCH_MODULE(GaussianBlurConv);

// cv2(cv(x - blur(x) + 0.5)) on 3-channel images (AssertionError for any other c1).
class DiffBlockImpl : public torch::nn::Module {
public:
    DiffBlockImpl(int64_t c1, int64_t c2, IntOrSeq stride, int64_t gaussian_kernel = 31,
                  double sigma = 15);
    explicit DiffBlockImpl(const BoundArgs& args);
    static const Signature& signature();
    torch::Tensor forward(const torch::Tensor& x);

    GaussianBlurConv blur{nullptr};
    Conv cv{nullptr};
    block::DwPwConv cv2{nullptr};
};
TORCH_MODULE(DiffBlock);

}  // namespace torchconf
