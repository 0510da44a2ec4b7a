// The convolution module of the network layer library: the layer protocol, the convolution unit
// with batch-norm folding, the re-parameterisable convolutions, the activation and attention
// factories with their layers, and the tensor routing layers.
//
// Layer protocol. Every layer is a LibTorch module whose submodules and parameters are registered
// under Python's attribute names, so state-dictionary keys ("conv.weight",
// "conv1x1.bn.running_var", "conv3x3.0.conv.weight") are exactly those of weight files trained in
// Python. A layer takes one argument in forward: a tensor (N x C x H x W), or, for the list-taking
// layers (Concat, GroupConcat, Demux, Mux, MarkerHead), one c10::IValue through forward_value.
// Layers with a fold for inference implement Fusable; fuse_all() folds a whole module tree, parents
// before children.
//
// Construction from a model-description row goes through each class's signature() (parameter
// names in Python's positional order) and its BoundArgs constructor; C++ callers use the typed
// constructor with an options struct whose defaults are the layer's defaults.
//
// This header pulls in LibTorch: include it only from code linked to tavex_torchconf.
#pragma once

#include <torch/torch.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "torchconf/base/nn_compat.h"
#include "torchconf/base/signature.h"

namespace torchconf {

// ---------------------------------------------------------------------------------------------
// Layer protocol

// A layer that folds its batch normalisations and parallel branches into one biased convolution
// for inference. fuse() is one-way; a second call changes nothing.
class Fusable {
public:
    virtual ~Fusable() = default;
    virtual void fuse() = 0;
    virtual bool fused() const = 0;
};

// Calls fuse() on every Fusable module of the tree, a module before its children. The walk
// descends into the children a module has after its own fuse(), so branches a fold removed are
// never visited.
void fuse_all(torch::nn::Module& root);

// The names the convolution module exports, in order (16 names; Activation and Attention are
// factories, the others layer classes).
const std::vector<std::string>& conv_exports();

// The tensors of a list value (a list of tensors, as the model container passes several inputs).
// TypeError for anything that is not a list.
std::vector<torch::Tensor> tensor_list(const c10::IValue& x, const char* what = "x");
// Python's type name of a running value, for error messages ("list", "tuple", "torch.Tensor").
std::string py_type_name(const c10::IValue& x);
// The elements of a list or tuple value; nothing for any other value.
std::optional<std::vector<c10::IValue>> sequence_items(const c10::IValue& x);

// ---------------------------------------------------------------------------------------------
// Padding and folding

// LibTorch's convolution padding mode of Python's name ("zeros", "reflect", "replicate",
// "circular"); ValueError for others.
torch::nn::detail::conv_padding_mode_t conv_padding_mode(const std::string& mode);

// Same-size padding: `p` when given; otherwise k // 2 for the dilated extent d*(k-1)+1 (per
// element for a per-dimension k, which gives a list).
IntOrSeq autopad(const IntOrSeq& k, const std::optional<IntOrSeq>& p = std::nullopt, int64_t d = 1);

// Kernel and bias of one convolution equal to `conv` followed by `bn` (with `bn`'s running
// statistics, whatever its mode). `conv` null means a branch made of the batch norm alone: the
// kernel is then the grouped identity (1 at [i, i mod (features / groups), k // 2, k // 2]) and
// `kernel_size` is required (TypeError otherwise). Otherwise the kernel is padded (or cropped) by
// (kernel_size - its first dimension) // 2 on every side. The convolution's own bias takes no part.
std::pair<torch::Tensor, torch::Tensor> get_equivalent_kernel_bias(
    const torch::nn::Conv2dImpl* conv, const torch::nn::BatchNorm2dImpl& bn,
    std::optional<int64_t> kernel_size = std::nullopt, int64_t groups = 1);

// A new biased Conv2d with the settings of `conv` equal to `bn` after `conv` (evaluation mode).
// Its parameters take the element type of the folded tensors and still require gradients.
torch::nn::Conv2d fuse_conv_and_bn(const torch::nn::Conv2dImpl& conv,
                                   const torch::nn::BatchNorm2dImpl& bn);

// ---------------------------------------------------------------------------------------------
// Activation and attention factories

// A factory standing in for Python's "callable" activation: called with the parameters alone.
using ActivationFactory = std::function<torch::nn::AnyModule(const Kwargs& params)>;

// What an `activation` argument holds: nothing (an identity), a name, or a factory. Any other
// value (a number, a list) is kept and refused by Activation with its ValueError.
class ActivationSpec {
public:
    ActivationSpec() = default;
    ActivationSpec(std::nullptr_t) {}
    ActivationSpec(std::nullopt_t) {}
    ActivationSpec(const char* name) : name_(name) {}
    ActivationSpec(std::string name) : name_(std::move(name)) {}
    ActivationSpec(tavex::Value name) : name_(std::move(name)) {}
    ActivationSpec(ActivationFactory factory) : factory_(std::move(factory)) {}

    const tavex::Value& name() const { return name_; }
    const ActivationFactory& factory() const { return factory_; }

private:
    tavex::Value name_;
    ActivationFactory factory_;
};
void from_value(const tavex::Value& v, ActivationSpec& out, std::string_view where);

// A new activation layer by name. `inplace` reaches only "relu" and "silu" ("leakyrelu" is always
// in place); `params` reach identity, softmax, logsoftmax, argmax, clamp and factories. Unknown
// names raise ValueError "Activation should be callable/.../None; got <name>".
torch::nn::AnyModule Activation(const ActivationSpec& name, bool inplace = true,
                                const Kwargs& params = {});
// A new channel-attention layer: nothing gives an identity, "se" an SEModule, "scse" an
// SCSEModule, built from `params` (which must hold c1). Others: ValueError "Attention <name> is
// not implemented".
torch::nn::AnyModule Attention(const tavex::Value& name, const Kwargs& params = {});

// ---------------------------------------------------------------------------------------------
// Convolution units

struct ConvOptions {
    IntOrSeq stride = 1;
    std::optional<IntOrSeq> padding = std::nullopt;  // none: autopad
    bool use_batchnorm = true;
    ActivationSpec activation = "leakyrelu";
    int64_t groups = 1;
    int64_t dilation = 1;
    std::string padding_mode = "zeros";  // zeros, reflect, replicate, circular
};

// Conv2d (no bias with batch norm) -> BatchNorm2d -> activation. Keys: conv.weight, bn.* (five),
// or conv.weight, conv.bias when folded or built without batch norm.
class ConvImpl : public torch::nn::Module, public Fusable {
public:
    ConvImpl(int64_t c1, int64_t c2, IntOrSeq kernel_size, ConvOptions options = {});
    explicit ConvImpl(const BoundArgs& args);
    static const Signature& signature();

    torch::Tensor forward(const torch::Tensor& x);
    torch::Tensor forward_fuse(const torch::Tensor& x);
    void fuse() override;
    bool fused() const override { return fused_; }

    torch::nn::Conv2d conv{nullptr};
    torch::nn::BatchNorm2d bn{nullptr};  // null when folded or built without batch norm
    torch::nn::AnyModule act;

private:
    bool fused_ = false;
};
TORCH_MODULE(Conv);

struct DWConvOptions {
    IntOrSeq stride = 1;
    int64_t dilation = 1;
    ActivationSpec activation = "leakyrelu";
    std::string padding_mode = "zeros";
};

// A Conv with groups = gcd(c1, c2): depthwise when c1 == c2.
class DWConvImpl : public ConvImpl {
public:
    DWConvImpl(int64_t c1, int64_t c2, IntOrSeq kernel_size = 1, DWConvOptions options = {});
    explicit DWConvImpl(const BoundArgs& args);
    static const Signature& signature();
};
TORCH_MODULE(DWConv);

struct DwPwConvOptions {
    IntOrSeq kernel_size = 1;
    IntOrSeq stride = 1;
    ActivationSpec activation = "leakyrelu";
    std::string padding_mode = "zeros";
};

namespace detail {
// The light convolution shared by the two DwPwConv classes: conv_dw (DWConv c1 -> c1, no
// activation) then conv_pw (1x1 Conv c1 -> c2 with the activation).
class DwPwConvCore : public torch::nn::Module {
public:
    DwPwConvCore(int64_t c1, int64_t c2, DwPwConvOptions options);
    torch::Tensor forward(const torch::Tensor& x);

    DWConv conv_dw{nullptr};
    Conv conv_pw{nullptr};
};
// The signature of both DwPwConv classes and the reading of their options.
const OptionsSignature<DwPwConvOptions>& dwpw_args();
}  // namespace detail

namespace conv {
// The convolution module's DwPwConv. Model descriptions reach block::DwPwConv instead, an equal
// but distinct class.
class DwPwConvImpl : public detail::DwPwConvCore {
public:
    DwPwConvImpl(int64_t c1, int64_t c2, DwPwConvOptions options = {});
    explicit DwPwConvImpl(const BoundArgs& args);
    static const Signature& signature();
};
TORCH_MODULE(DwPwConv);
}  // namespace conv

// ---------------------------------------------------------------------------------------------
// Re-parameterisable convolutions

struct RepConvOptions {
    IntOrSeq kernel_size = 3;
    IntOrSeq stride = 1;
    int64_t groups = 1;
    int64_t branches = 1;  // accepted, without effect
    ActivationSpec activation = "silu";
    std::string padding_mode = "zeros";
    std::optional<IntOrSeq> padding = std::nullopt;
};

// act(conv1(x) + conv1x1(x)); folded: act(conv(x)).
class RepConvImpl : public torch::nn::Module, public Fusable {
public:
    RepConvImpl(int64_t c1, int64_t c2, RepConvOptions options = {});
    explicit RepConvImpl(const BoundArgs& args);
    static const Signature& signature();

    torch::Tensor forward(const torch::Tensor& x);
    torch::Tensor forward_fuse(const torch::Tensor& x);  // AttributeError before fuse()
    void fuse() override;
    bool fused() const override { return !conv.is_empty(); }

    IntOrSeq kernel_size;
    int64_t groups;
    int64_t c1;
    int64_t c2;
    torch::nn::AnyModule act;
    Conv conv1{nullptr};
    Conv conv1x1{nullptr};
    torch::nn::Conv2d conv{nullptr};  // the folded convolution
};
TORCH_MODULE(RepConv);

struct RepConv2Options {
    IntOrSeq kernel_size = 3;
    IntOrSeq stride = 1;
    int64_t groups = 1;
    int64_t branches = 2;
    ActivationSpec activation = "leakyrelu";
    std::string padding_mode = "zeros";
    std::optional<IntOrSeq> padding = std::nullopt;
};

// act(conv1x1(x) + sum conv3x3[i](x) + branch_skip(x)); branch_skip, a BatchNorm2d alone, exists
// when c1 == c2 and the stride is 1. Folded: act(conv(x)).
class RepConv2Impl : public torch::nn::Module, public Fusable {
public:
    RepConv2Impl(int64_t c1, int64_t c2, RepConv2Options options = {});
    explicit RepConv2Impl(const BoundArgs& args);
    static const Signature& signature();

    torch::Tensor forward(const torch::Tensor& x);
    torch::Tensor forward_fuse(const torch::Tensor& x);  // AttributeError before fuse()
    // IndexError with no change when there is no k x k branch (branches 0).
    void fuse() override;
    bool fused() const override { return !conv.is_empty(); }

    int64_t c1;
    int64_t c2;
    IntOrSeq kernel_size;
    int64_t groups;
    int64_t branches;
    torch::nn::AnyModule act;
    torch::nn::BatchNorm2d branch_skip{nullptr};
    torch::nn::ModuleList conv3x3{nullptr};
    Conv conv1x1{nullptr};
    torch::nn::Conv2d conv{nullptr};

private:
    std::vector<Conv> units_;  // the conv3x3 units, typed
};
TORCH_MODULE(RepConv2);

// ---------------------------------------------------------------------------------------------
// Attention and output layers

// x * channel_se(x): pool, 1x1 conv to c1 // reduction_ratio, ReLU, 1x1 conv back, sigmoid.
class SEModuleImpl : public torch::nn::Module {
public:
    explicit SEModuleImpl(int64_t c1, int64_t reduction_ratio = 16);
    explicit SEModuleImpl(const BoundArgs& args);
    static const Signature& signature();
    torch::Tensor forward(const torch::Tensor& x);
    torch::nn::Sequential channel_se{nullptr};
};
TORCH_MODULE(SEModule);

// x * channel_ese(x): pool, full-width 1x1 conv without bias, sigmoid.
class eSEModuleImpl : public torch::nn::Module {
public:
    explicit eSEModuleImpl(int64_t c1);
    explicit eSEModuleImpl(const BoundArgs& args);
    static const Signature& signature();
    torch::Tensor forward(const torch::Tensor& x);
    torch::nn::Sequential channel_ese{nullptr};
};
TORCH_MODULE(eSEModule);

// x * cSE(x) + x * sSE(x): a channel gate and a spatial gate.
class SCSEModuleImpl : public torch::nn::Module {
public:
    explicit SCSEModuleImpl(int64_t c1, int64_t reduction = 16);
    explicit SCSEModuleImpl(const BoundArgs& args);
    static const Signature& signature();
    torch::Tensor forward(const torch::Tensor& x);
    torch::nn::Sequential cSE{nullptr};
    torch::nn::Sequential sSE{nullptr};
};
TORCH_MODULE(SCSEModule);

// Index of the largest element along `dim` (removed), or into the flattened tensor; int64.
class ArgMaxImpl : public torch::nn::Module {
public:
    explicit ArgMaxImpl(std::optional<int64_t> dim = std::nullopt) : dim(dim) {}
    explicit ArgMaxImpl(const BoundArgs& args);
    static const Signature& signature();
    torch::Tensor forward(const torch::Tensor& x);
    std::optional<int64_t> dim = std::nullopt;
};
TORCH_MODULE(ArgMax);

// Element-wise clamp. When `min` is a list or tuple both bounds become [1, C, 1, 1] parameters
// without gradients (keys "min", "max"; int64 for integer values, float32 when any is a float);
// otherwise both stay plain numbers and nothing is saved.
class ClampImpl : public torch::nn::Module {
public:
    explicit ClampImpl(tavex::Value min = 0, tavex::Value max = 1);
    explicit ClampImpl(const BoundArgs& args);
    static const Signature& signature();
    torch::Tensor forward(const torch::Tensor& x);

    tavex::Value min;  // as given
    tavex::Value max;
    torch::Tensor min_tensor;  // the registered parameters, when `min` is a sequence
    torch::Tensor max_tensor;
};
TORCH_MODULE(Clamp);

// ---------------------------------------------------------------------------------------------
// Routing layers

class ConcatImpl : public torch::nn::Module {
public:
    explicit ConcatImpl(int64_t dimension = 1) : d(dimension) {}
    explicit ConcatImpl(const BoundArgs& args);
    static const Signature& signature();
    torch::Tensor forward(const std::vector<torch::Tensor>& x);
    c10::IValue forward_value(const c10::IValue& x);
    int64_t d;
};
TORCH_MODULE(Concat);

// Interleaves equal groups of its inputs along d: group 0 of every input, then group 1, ...
// AssertionError "Size of tensor torch.Size([...]) is not divisible by groups g" for an input
// that does not split; TypeError for anything but a list.
class GroupConcatImpl : public torch::nn::Module {
public:
    explicit GroupConcatImpl(int64_t dimension = 1, int64_t groups = 1)
        : d(dimension), groups(groups) {}
    explicit GroupConcatImpl(const BoundArgs& args);
    static const Signature& signature();
    torch::Tensor forward(const std::vector<torch::Tensor>& x);
    c10::IValue forward_value(const c10::IValue& x);
    int64_t d;
    int64_t groups;
};
TORCH_MODULE(GroupConcat);

// x[:, start:stop:step] with Python's slice rules (negative bounds count from the end).
class SliceImpl : public torch::nn::Module {
public:
    SliceImpl(std::optional<int64_t> start, std::optional<int64_t> stop, int64_t step = 1)
        : start(start), stop(stop), step(step) {}
    explicit SliceImpl(const BoundArgs& args);
    static const Signature& signature();
    torch::Tensor forward(const torch::Tensor& x);
    std::optional<int64_t> start = std::nullopt;
    std::optional<int64_t> stop = std::nullopt;
    int64_t step;
};
TORCH_MODULE(Slice);

// Returns its argument itself: a list passes through as the same list object.
class MuxImpl : public torch::nn::Module {
public:
    MuxImpl() = default;
    explicit MuxImpl(const BoundArgs&) {}
    static const Signature& signature();
    c10::IValue forward(const c10::IValue& x) { return x; }
    c10::IValue forward_value(const c10::IValue& x) { return x; }
};
TORCH_MODULE(Mux);

// Item x_i of a list (negative counts from the end; IndexError outside).
class DemuxImpl : public torch::nn::Module {
public:
    explicit DemuxImpl(int64_t x_i) : x_i_(x_i) {}
    explicit DemuxImpl(const BoundArgs& args);
    static const Signature& signature();
    c10::IValue forward(const c10::IValue& x);
    c10::IValue forward_value(const c10::IValue& x) { return forward(x); }
    int64_t x_i() const { return x_i_; }

private:
    int64_t x_i_;
};
TORCH_MODULE(Demux);

struct FocusOptions {
    IntOrSeq kernel_size = 1;
    IntOrSeq stride = 1;
    std::optional<IntOrSeq> padding = std::nullopt;
    bool use_batchnorm = true;
    ActivationSpec activation = "leakyrelu";
    int64_t groups = 1;
};

// Space to depth: the four (even/odd row, even/odd column) sub-samplings stacked along the
// channels (order: even-even, odd-even, even-odd, odd-odd), then conv (a Conv of 4*c1 inputs).
class FocusImpl : public torch::nn::Module {
public:
    FocusImpl(int64_t c1, int64_t c2, FocusOptions options = {});
    explicit FocusImpl(const BoundArgs& args);
    static const Signature& signature();
    torch::Tensor forward(const torch::Tensor& x);
    static torch::Tensor space_to_depth(const torch::Tensor& x);
    Conv conv{nullptr};
};
TORCH_MODULE(Focus);

}  // namespace torchconf
