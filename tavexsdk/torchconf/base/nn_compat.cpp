/*
 * Implements the torch.nn-style modules declared with it, plus two helpers that read or turn on a
 * module's in-place switch by testing its dynamic type. Both helpers try the InplaceSettable
 * interface first, then LibTorch's own activation classes, whose switch lives in their options.
 * Softmax and LogSoftmax work out a missing dim from the input's rank on each forward call.
 * Upsample checks its mode once at construction and builds fresh LibTorch interpolate options on
 * every call.
 */
#include "torchconf/base/nn_compat.h"

#include "utils/errors.h"

namespace torchconf {

namespace nnf = torch::nn::functional;

// InplaceSettable is tested first, so this file's SiLU and Hardswish answer from their own flag.
// ELU and the two Dropout classes are recognised here, but make_activation_inplace does not change
// them.
bool is_inplace_module(const torch::nn::Module& module) {
    if (const auto* m = dynamic_cast<const InplaceSettable*>(&module)) return m->inplace();
    if (const auto* m = dynamic_cast<const torch::nn::ReLUImpl*>(&module)) return m->options.inplace();
    if (const auto* m = dynamic_cast<const torch::nn::ReLU6Impl*>(&module)) return m->options.inplace();
    if (const auto* m = dynamic_cast<const torch::nn::LeakyReLUImpl*>(&module)) return m->options.inplace();
    if (const auto* m = dynamic_cast<const torch::nn::ELUImpl*>(&module)) return m->options.inplace();
    if (const auto* m = dynamic_cast<const torch::nn::DropoutImpl*>(&module)) return m->options.inplace();
    if (const auto* m = dynamic_cast<const torch::nn::Dropout2dImpl*>(&module)) return m->options.inplace();
    return false;
}

// Only the first cast that matches acts. ELU and Dropout reach the false branch, even though
// is_inplace_module reports their switch.
bool make_activation_inplace(torch::nn::Module& module) {
    if (auto* m = dynamic_cast<InplaceSettable*>(&module)) {
        m->set_inplace(true);
    } else if (auto* relu = dynamic_cast<torch::nn::ReLUImpl*>(&module)) {
        relu->options.inplace(true);
    } else if (auto* relu6 = dynamic_cast<torch::nn::ReLU6Impl*>(&module)) {
        relu6->options.inplace(true);
    } else if (auto* leaky = dynamic_cast<torch::nn::LeakyReLUImpl*>(&module)) {
        leaky->options.inplace(true);
    } else {
        return false;
    }
    return true;
}

// The in-place path writes into x's storage, which the caller's tensor shares, and returns it. x
// is taken by value so that silu_ gets a non-const tensor.
torch::Tensor SiLUImpl::forward(torch::Tensor x) { return inplace_ ? torch::silu_(x) : torch::silu(x); }

torch::Tensor HardswishImpl::forward(torch::Tensor x) {
    return inplace_ ? torch::hardswish_(x) : torch::hardswish(x);
}

// For example, an unbatched 3-D (C, H, W) input gets dim 0, and a 4-D (N, C, H, W) batch gets dim
// 1.
int64_t implicit_softmax_dim(int64_t ndim) { return (ndim == 0 || ndim == 1 || ndim == 3) ? 0 : 1; }

// Only a dim that was given overwrites the member. Otherwise dim stays nullopt, and forward picks
// it for each input.
SoftmaxImpl::SoftmaxImpl(const BoundArgs& args) { args.get_to("dim", dim); }

const Signature& SoftmaxImpl::signature() {
    static const Signature sig("Softmax", {{"dim"}});
    return sig;
}

torch::Tensor SoftmaxImpl::forward(const torch::Tensor& x) {
    return torch::softmax(x, dim ? *dim : implicit_softmax_dim(x.dim()));
}

LogSoftmaxImpl::LogSoftmaxImpl(const BoundArgs& args) { args.get_to("dim", dim); }

const Signature& LogSoftmaxImpl::signature() {
    static const Signature sig("LogSoftmax", {{"dim"}});
    return sig;
}

torch::Tensor LogSoftmaxImpl::forward(const torch::Tensor& x) {
    return torch::log_softmax(x, dim ? *dim : implicit_softmax_dim(x.dim()));
}

namespace {

// Maps the option's text to LibTorch's mode value. Any other text raises NotImplementedError,
// which the constructor relies on to refuse a bad mode before the first forward.
nnf::InterpolateFuncOptions::mode_t interpolate_mode(const std::string& mode) {
    if (mode == "nearest") return torch::kNearest;
    if (mode == "linear") return torch::kLinear;
    if (mode == "bilinear") return torch::kBilinear;
    if (mode == "bicubic") return torch::kBicubic;
    if (mode == "trilinear") return torch::kTrilinear;
    if (mode == "area") return torch::kArea;
    if (mode == "nearest-exact") return torch::kNearestExact;
    throw tavex::NotImplementedError("Got an unsupported interpolation mode: " + mode);
}

}  // namespace

UpsampleImpl::UpsampleImpl(UpsampleOptions opts) : options(std::move(opts)) {
    interpolate_mode(options.mode);  // refuse an unknown mode at construction
}

torch::Tensor UpsampleImpl::forward(const torch::Tensor& x) {
    // Spatial dimensions are all but batch and channel, so a 4-D (N, C, H, W) input gives 2. The
    // clamp keeps a rank below 2 from wrapping to a huge size_t.
    const auto spatial = static_cast<std::size_t>(std::max<int64_t>(x.dim() - 2, 0));
    nnf::InterpolateFuncOptions opts;
    opts.mode(interpolate_mode(options.mode));
    // size is expanded per call because the spatial count depends on the input. A scalar 32
    // becomes {32, 32} for 4-D input, and a sequence of the wrong length raises ValueError.
    if (options.size) opts.size(options.size->expand(spatial));
    if (options.scale_factor) {
        std::vector<double> scale = *options.scale_factor;
        // A single factor is repeated for each spatial dimension, e.g. {2.0} becomes {2.0, 2.0}
        // for 4-D input. Longer lists pass through unchanged.
        if (scale.size() == 1) scale.assign(spatial, scale.front());
        opts.scale_factor(scale);
    }
    // Options left unset are not passed on, so LibTorch's own defaults apply.
    if (options.align_corners) opts.align_corners(*options.align_corners);
    if (options.recompute_scale_factor) opts.recompute_scale_factor(*options.recompute_scale_factor);
    return nnf::interpolate(x, opts);
}

}  // namespace torchconf
