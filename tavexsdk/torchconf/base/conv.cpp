#include "torchconf/base/conv.h"

#include <fmt/format.h>

#include <numeric>

#include "torchconf/base/nn_checks.h"
#include "utils/errors.h"

namespace torchconf {

namespace F = torch::nn::functional;
using tavex::Value;
using TSlice = torch::indexing::Slice;
using torch::nn::AnyModule;

namespace {

// The Conv2d options of a convolution whose settings are copied from `c`, with a bias.
torch::nn::Conv2dOptions biased_copy_of(const torch::nn::Conv2dImpl& c) {
    // Every setting is copied except bias, which is forced on because a folded batch norm leaves a
    // per-channel offset that only the convolution's bias can hold.
    const auto& o = c.options;
    return torch::nn::Conv2dOptions(o.in_channels(), o.out_channels(), o.kernel_size())
        .stride(o.stride())
        .padding(o.padding())
        .dilation(o.dilation())
        .groups(o.groups())
        .bias(true)
        .padding_mode(o.padding_mode());
}

// A branch unit's batch norm; a unit fused on its own before its layer has none.
const torch::nn::BatchNorm2dImpl& bn_of(const ConvImpl& unit) {
    // Raises the same AttributeError Python would, so a RepConv whose unit was fused on its own
    // (and so lost its bn) fails loudly instead of folding without one.
    if (unit.bn.is_empty()) throw tavex::AttributeError("'Conv' object has no attribute 'bn'");
    return *unit.bn;
}

// Registering under "act" puts the activation in the module tree, so its parameters (such as
// Clamp's bounds) are saved and loaded under that key.
void register_act(torch::nn::Module& self, AnyModule& act, const ActivationSpec& activation) {
    act = Activation(activation);
    self.register_module("act", act.ptr());
}

template <class Impl>
std::shared_ptr<Impl> build_from(const Kwargs& kwargs) {
    // Only keywords reach the signature, with no positional arguments, so the layer's own binding
    // rules decide defaults and required names.
    return std::make_shared<Impl>(Impl::signature().bind(CallArgs{{}, kwargs}));
}

bool has_keyword(const Kwargs& kwargs, std::string_view name) {
    for (const auto& [k, v] : kwargs) {
        if (k == name) return true;
    }
    return false;
}

// Puts dim=1 ahead of the caller's keywords for the "2d" variants; a caller who also passes dim
// gets the same TypeError as a repeated Python keyword.
Kwargs with_dim_1(const std::string& owner, const Kwargs& params) {
    if (has_keyword(params, "dim")) {
        throw tavex::TypeError(owner + "() got multiple values for keyword argument 'dim'");
    }
    Kwargs kw{{"dim", Value(1)}};
    kw.insert(kw.end(), params.begin(), params.end());
    return kw;
}

std::string torch_size_text(const torch::Tensor& t) {
    // Formats shapes as Python prints them, e.g. sizes 1, 3, 8, 8 give "torch.Size([1, 3, 8, 8])",
    // for error messages.
    return fmt::format("torch.Size([{}])", fmt::join(t.sizes(), ", "));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// LibTorch stand-ins (nn_compat.h)
bool is_inplace_module(const torch::nn::Module& module) {
    // The library's own in-place-capable activations are checked first; among LibTorch modules
    // only ReLU, ReLU6, LeakyReLU, ELU, Dropout and Dropout2d report their flag, and every other
    // module counts as not in place.
    if (const auto* m = dynamic_cast<const InplaceSettable*>(&module)) return m->inplace();
    if (const auto* m = dynamic_cast<const torch::nn::ReLUImpl*>(&module))
        return m->options.inplace();
    if (const auto* m = dynamic_cast<const torch::nn::ReLU6Impl*>(&module))
        return m->options.inplace();
    if (const auto* m = dynamic_cast<const torch::nn::LeakyReLUImpl*>(&module))
        return m->options.inplace();
    if (const auto* m = dynamic_cast<const torch::nn::ELUImpl*>(&module))
        return m->options.inplace();
    if (const auto* m = dynamic_cast<const torch::nn::DropoutImpl*>(&module))
        return m->options.inplace();
    if (const auto* m = dynamic_cast<const torch::nn::Dropout2dImpl*>(&module))
        return m->options.inplace();
    return false;
}

bool make_activation_inplace(torch::nn::Module& module) {
    // Returns whether the flag was switched on. ELU and the dropouts, though reported by
    // is_inplace_module, are left unchanged here and give false.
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

torch::Tensor SiLUImpl::forward(torch::Tensor x) {
    // The in-place variant overwrites x, so callers must not reuse the input afterwards.
    return inplace_ ? torch::silu_(x) : torch::silu(x);
}

torch::Tensor HardswishImpl::forward(torch::Tensor x) {
    return inplace_ ? torch::hardswish_(x) : torch::hardswish(x);
}

// Picks the dimension when none is given: 0 for 0-, 1- and 3-dimensional input, 1 otherwise, so a
// 4-D N x C x H x W batch is normalised over channels and a 3-D C x H x W image over its first
// dimension.
int64_t implicit_softmax_dim(int64_t ndim) { return (ndim == 0 || ndim == 1 || ndim == 3) ? 0 : 1; }

// dim stays empty when the keyword is absent, and forward then picks it from the input's rank.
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

F::InterpolateFuncOptions::mode_t interpolate_mode(const std::string& mode) {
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
    // The mode is looked up once here only to raise NotImplementedError for an unknown name at
    // construction; forward repeats the lookup.
    interpolate_mode(options.mode);  // refuse an unknown mode at construction
    check_upsample(options.size ? &options.size->values : nullptr,
                   options.scale_factor ? &*options.scale_factor : nullptr);
}

torch::Tensor UpsampleImpl::forward(const torch::Tensor& x) {
    // The number of spatial dimensions; an explicit size or a single scale factor is expanded to
    // that count, e.g. 2 for a 4-D batch, so scale 2.0 becomes {2.0, 2.0}.
    const auto spatial = static_cast<std::size_t>(std::max<int64_t>(x.dim() - 2, 0));
    F::InterpolateFuncOptions opts;
    opts.mode(interpolate_mode(options.mode));
    if (options.size) opts.size(options.size->expand(spatial));
    if (options.scale_factor) {
        std::vector<double> scale = *options.scale_factor;
        if (scale.size() == 1) scale.assign(spatial, scale.front());
        opts.scale_factor(scale);
    }
    // align_corners is only passed for modes that accept it; nearest, nearest-exact and area would
    // reject any value.
    if (options.align_corners) {
        opts.align_corners(*options.align_corners);
    } else if (options.mode != "nearest" && options.mode != "nearest-exact" &&
               options.mode != "area") {
        // The default, said explicitly: LibTorch warns on every call when it is left unset.
        opts.align_corners(false);
    }
    if (options.recompute_scale_factor)
        opts.recompute_scale_factor(*options.recompute_scale_factor);
    return F::interpolate(x, opts);
}

// ---------------------------------------------------------------------------------------------
// Layer protocol

void fuse_all(torch::nn::Module& root) {
    // Depth first, parent before children: a parent's fuse may replace its children, and the loop
    // then walks the replacements (a fused Conv's new convolution and its act).
    if (auto* f = dynamic_cast<Fusable*>(&root)) f->fuse();
    for (const auto& child : root.children()) fuse_all(*child);
}

const std::vector<std::string>& conv_exports() {
    // Sixteen names; Activation and Attention are the factory functions below, the rest are layer
    // classes.
    static const std::vector<std::string> names{
        "Conv",       "DWConv", "DwPwConv",   "RepConv",   "RepConv2", "SEModule",
        "SCSEModule", "Clamp",  "Activation", "Attention", "Concat",   "GroupConcat",
        "Slice",      "Mux",    "Demux",      "Focus"};
    return names;
}

// Python type names for error messages; anything else falls back to the IValue tag name.
std::string py_type_name(const c10::IValue& x) {
    if (x.isTensor()) return "torch.Tensor";
    if (x.isList()) return "list";
    if (x.isTuple()) return "tuple";
    if (x.isNone()) return "NoneType";
    if (x.isInt()) return "int";
    if (x.isDouble()) return "float";
    if (x.isBool()) return "bool";
    if (x.isString()) return "str";
    if (x.isGenericDict()) return "dict";
    return x.tagKind();
}

// Copies the elements of a list or tuple; any other value gives nullopt, so callers can tell a
// sequence from a single value.
std::optional<std::vector<c10::IValue>> sequence_items(const c10::IValue& x) {
    std::vector<c10::IValue> items;
    if (x.isList()) {
        for (const auto& item : x.toListRef()) items.push_back(item);
    } else if (x.isTuple()) {
        for (const auto& item : x.toTupleRef().elements()) items.push_back(item);
    } else {
        return std::nullopt;
    }
    return items;
}

std::vector<torch::Tensor> tensor_list(const c10::IValue& x, const char* what) {
    // Only a list is accepted, and a tuple is refused here. Each element must hold a tensor, since
    // toTensor raises otherwise.
    if (!x.isList()) {
        throw tavex::TypeError(fmt::format("type of argument \"{}\" must be list; got {} instead",
                                           what, py_type_name(x)));
    }
    std::vector<torch::Tensor> out;
    for (const c10::IValue& item : x.toListRef()) out.push_back(item.toTensor());
    return out;
}

// ---------------------------------------------------------------------------------------------
// Padding and folding

torch::nn::detail::conv_padding_mode_t conv_padding_mode(const std::string& mode) {
    // Maps the Python padding_mode strings to LibTorch's enum, raising the same ValueError text as
    // Python for anything else.
    if (mode == "zeros") return torch::kZeros;
    if (mode == "reflect") return torch::kReflect;
    if (mode == "replicate") return torch::kReplicate;
    if (mode == "circular") return torch::kCircular;
    throw tavex::ValueError(
        "padding_mode must be one of {'zeros', 'reflect', 'replicate', 'circular'}, but got "
        "padding_mode='" +
        mode + "'");
}

IntOrSeq autopad(const IntOrSeq& k, const std::optional<IntOrSeq>& p, int64_t d) {
    // With dilation d the kernel spans d*(k-1)+1 pixels, e.g. k=3, d=2 spans 5. When no padding is
    // given the result is half that span, floored: 1 for k=3, 2 for k=3, d=2, and 2 for k=4. An
    // explicit padding is returned unchanged.
    IntOrSeq extent = k;
    if (d > 1) {
        for (int64_t& v : extent.values) v = d * (v - 1) + 1;
    }
    if (p) return *p;
    for (int64_t& v : extent.values) v = floor_div(v, 2);
    return extent;
}

std::pair<torch::Tensor, torch::Tensor> get_equivalent_kernel_bias(
    const torch::nn::Conv2dImpl* conv, const torch::nn::BatchNorm2dImpl& bn,
    std::optional<int64_t> kernel_size, int64_t groups) {
    // Folding happens outside autograd, so the returned kernel and bias carry no graph back to the
    // branch weights.
    torch::NoGradGuard no_grad;
    torch::Tensor kernel;
    // No convolution means an identity branch: a kernel with a single 1 at the centre that routes
    // output channel i to input i mod (features / groups). For 4 features and groups 1 the ones
    // sit at [i, i, k//2, k//2]; for depthwise groups 4 they sit at [i, 0, k//2, k//2].
    if (conv == nullptr) {
        if (!kernel_size) {
            throw tavex::TypeError(
                "get_equivalent_kernel_bias() needs kernel_size when conv is None");
        }
        const int64_t features = bn.options.num_features();
        const int64_t input_dim = floor_div(features, groups);
        const int64_t k = *kernel_size;
        kernel = torch::zeros({features, input_dim, k, k}, bn.weight.options());
        for (int64_t i = 0; i < features; ++i) {
            kernel.index_put_({i, floor_mod(i, input_dim), floor_div(k, 2), floor_div(k, 2)}, 1);
        }
    } else {
        kernel = conv->weight;
        const int64_t k0 = kernel.size(2);
        // A smaller kernel is zero-padded symmetrically to the target size, e.g. a 1x1 kernel with
        // target 3 gets one ring of zeros, so it adds up with the 3x3 branch.
        const int64_t pad = floor_div(kernel_size.value_or(k0) - k0, 2);
        kernel = F::pad(kernel, F::PadFuncOptions({pad, pad, pad, pad}));
    }
    if (!bn.weight.defined() || !bn.bias.defined()) {
        throw tavex::TypeError("cannot fold a batch norm without affine weight and bias");
    }
    // Batch norm computes gamma * (y - mean) / sqrt(var + eps) + beta, so scaling each output
    // channel's kernel by gamma / std and using beta - mean * gamma / std as bias gives the same
    // result in eval mode. The running statistics are used, not batch statistics.
    const torch::Tensor std = (bn.running_var + bn.options.eps()).sqrt();
    const torch::Tensor t = (bn.weight / std).reshape({-1, 1, 1, 1});
    return {kernel * t, bn.bias - bn.running_mean * bn.weight / std};
}

torch::nn::Conv2d fuse_conv_and_bn(const torch::nn::Conv2dImpl& conv,
                                   const torch::nn::BatchNorm2dImpl& bn) {
    // The target size is the convolution's own, so no padding is added.
    auto [kernel, bias] = get_equivalent_kernel_bias(&conv, bn, conv.weight.size(2));
    torch::nn::Conv2d fused(biased_copy_of(conv));
    torch::NoGradGuard no_grad;
    // set_data swaps the values while keeping the new module's parameter objects registered.
    fused->weight.set_data(kernel);
    fused->bias.set_data(bias);
    return fused;
}

// ---------------------------------------------------------------------------------------------
// Activation and attention

void from_value(const Value& v, ActivationSpec& out, std::string_view) { out = ActivationSpec(v); }

AnyModule Activation(const ActivationSpec& activation, bool inplace, const Kwargs& params) {
    const Value& name = activation.name();
    // No name and no factory means no activation; a factory with no name is handled at the end.
    if (name.is_none() && !activation.factory()) return AnyModule(torch::nn::Identity());
    if (name.is_str()) {
        const std::string& n = name.as_str();
        if (n == "identity") return AnyModule(torch::nn::Identity());
        if (n == "sigmoid") return AnyModule(torch::nn::Sigmoid());
        // The "2d" variants are softmax and argmax over dimension 1, the channels of an N x C x H
        // x W batch.
        if (n == "softmax2d")
            return AnyModule(build_from<SoftmaxImpl>(with_dim_1("Softmax", params)));
        if (n == "softmax") return AnyModule(build_from<SoftmaxImpl>(params));
        if (n == "logsoftmax") return AnyModule(build_from<LogSoftmaxImpl>(params));
        if (n == "tanh") return AnyModule(torch::nn::Tanh());
        if (n == "relu") return AnyModule(torch::nn::ReLU(torch::nn::ReLUOptions(inplace)));
        if (n == "leakyrelu") {
            return AnyModule(torch::nn::LeakyReLU(torch::nn::LeakyReLUOptions().inplace(true)));
        }
        if (n == "silu") return AnyModule(SiLU(inplace));
        if (n == "argmax") return AnyModule(build_from<ArgMaxImpl>(params));
        if (n == "argmax2d") return AnyModule(build_from<ArgMaxImpl>(with_dim_1("ArgMax", params)));
        if (n == "clamp") return AnyModule(build_from<ClampImpl>(params));
    }
    // Reached for a non-string name, or a string not matched above, when the spec carries a
    // callable factory; it then receives the keyword parameters.
    if (activation.factory()) return activation.factory()(params);
    throw tavex::ValueError(
        "Activation should be callable/sigmoid/softmax/logsoftmax/tanh/argmax/argmax2d/clamp/None; "
        "got " +
        tavex::py_str(name));
}

AnyModule Attention(const Value& name, const Kwargs& params) {
    // None gives an Identity, so a layer can always call its attention module.
    if (name.is_none()) return AnyModule(torch::nn::Identity());
    if (name.is_str() && name.as_str() == "scse")
        return AnyModule(build_from<SCSEModuleImpl>(params));
    if (name.is_str() && name.as_str() == "se") return AnyModule(build_from<SEModuleImpl>(params));
    throw tavex::ValueError("Attention " + tavex::py_str(name) + " is not implemented");
}

// ---------------------------------------------------------------------------------------------
// Conv, DWConv, DwPwConv

namespace {

const OptionsSignature<ConvOptions>& conv_args() {
    // Built once on first use. c1, c2 and kernel_size carry the true flag; the remaining keywords
    // fill ConvOptions through the field list.
    static const OptionsSignature<ConvOptions> args(
        "Conv", {{"c1", true}, {"c2", true}, {"kernel_size", true}},
        {TORCHCONF_ARG(ConvOptions, stride), TORCHCONF_ARG(ConvOptions, padding),
         TORCHCONF_ARG(ConvOptions, use_batchnorm), TORCHCONF_ARG(ConvOptions, activation),
         TORCHCONF_ARG(ConvOptions, groups), TORCHCONF_ARG(ConvOptions, dilation),
         TORCHCONF_ARG(ConvOptions, padding_mode)});
    return args;
}

}  // namespace

ConvImpl::ConvImpl(int64_t c1, int64_t c2, IntOrSeq kernel_size, ConvOptions o) {
    // Padding is computed from the kernel before expansion to two dimensions, so a single k yields
    // equal padding on both axes.
    const IntOrSeq pad = autopad(kernel_size, o.padding, o.dilation);
    conv = register_module(
        "conv", torch::nn::Conv2d(checked(torch::nn::Conv2dOptions(c1, c2, kernel_size.expand(2))
                                              .stride(o.stride.expand(2))
                                              .padding(pad.expand(2))
                                              .bias(!o.use_batchnorm)
                                              .groups(o.groups)
                                              .dilation(o.dilation)
                                              .padding_mode(conv_padding_mode(o.padding_mode)))));
    // With batch norm the convolution has no bias, since the norm's shift takes its place. Without
    // batch norm the layer is already in its fused form, and fused_ routes forward straight to
    // forward_fuse.
    if (o.use_batchnorm) {
        bn = register_module("bn",
                             torch::nn::BatchNorm2d(checked(torch::nn::BatchNorm2dOptions(c2))));
    } else {
        fused_ = true;
    }
    register_act(*this, act, o.activation);
}

ConvImpl::ConvImpl(const BoundArgs& a)
    : ConvImpl(a.get<int64_t>("c1"), a.get<int64_t>("c2"), a.get<IntOrSeq>("kernel_size"),
               conv_args().read(a)) {}

const Signature& ConvImpl::signature() { return conv_args().signature(); }

torch::Tensor ConvImpl::forward(const torch::Tensor& x) {
    // A Conv fused by fuse() and a Conv built without batch norm take the same path.
    if (fused_) return forward_fuse(x);
    return act.forward(bn(conv(x)));
}

torch::Tensor ConvImpl::forward_fuse(const torch::Tensor& x) { return act.forward(conv(x)); }

void ConvImpl::fuse() {
    // Calling fuse again, or on a Conv built without batch norm, does nothing because bn is
    // already empty.
    if (bn.is_empty()) return;
    // The folded convolution keeps the name "conv", so weight files of fused models use the same
    // key. bn is unregistered so it no longer appears in the module tree or the state dict.
    conv = replace_module("conv", fuse_conv_and_bn(*conv, *bn));
    unregister_module("bn");
    bn = nullptr;
    fused_ = true;
}

// groups = gcd(c1, c2) makes the convolution as grouped as the channel counts allow, e.g. 32 in
// and 64 out gives 32 groups of one input channel each.
DWConvImpl::DWConvImpl(int64_t c1, int64_t c2, IntOrSeq kernel_size, DWConvOptions o)
    : ConvImpl(c1, c2, std::move(kernel_size),
               ConvOptions{.stride = o.stride,
                           .activation = o.activation,
                           .groups = std::gcd(c1, c2),
                           .dilation = o.dilation,
                           .padding_mode = o.padding_mode}) {}

namespace {

const OptionsSignature<DWConvOptions>& dwconv_args() {
    static const OptionsSignature<DWConvOptions> args(
        "DWConv", {{"c1", true}, {"c2", true}, {"kernel_size"}},
        {TORCHCONF_ARG(DWConvOptions, stride), TORCHCONF_ARG(DWConvOptions, dilation),
         TORCHCONF_ARG(DWConvOptions, activation), TORCHCONF_ARG(DWConvOptions, padding_mode)});
    return args;
}

// Keeps the fallback when kernel_size was not given; DWConv uses 1.
IntOrSeq kernel_or(const BoundArgs& a, IntOrSeq fallback) {
    a.get_to("kernel_size", fallback);
    return fallback;
}

}  // namespace

DWConvImpl::DWConvImpl(const BoundArgs& a)
    : DWConvImpl(a.get<int64_t>("c1"), a.get<int64_t>("c2"), kernel_or(a, 1),
                 dwconv_args().read(a)) {}

const Signature& DWConvImpl::signature() { return dwconv_args().signature(); }

namespace detail {

// Depthwise k x k (carrying the stride) with no activation, then a pointwise 1x1 that applies the
// activation and changes the width from c1 to c2.
DwPwConvCore::DwPwConvCore(int64_t c1, int64_t c2, DwPwConvOptions o) {
    conv_dw = register_module("conv_dw", DWConv(c1, c1, o.kernel_size,
                                                DWConvOptions{.stride = o.stride,
                                                              .activation = nullptr,
                                                              .padding_mode = o.padding_mode}));
    conv_pw = register_module("conv_pw", Conv(c1, c2, 1, ConvOptions{.activation = o.activation}));
}

torch::Tensor DwPwConvCore::forward(const torch::Tensor& x) { return conv_pw(conv_dw(x)); }

const OptionsSignature<DwPwConvOptions>& dwpw_args() {
    static const OptionsSignature<DwPwConvOptions> args(
        "DwPwConv", {{"c1", true}, {"c2", true}},
        {TORCHCONF_ARG(DwPwConvOptions, kernel_size), TORCHCONF_ARG(DwPwConvOptions, stride),
         TORCHCONF_ARG(DwPwConvOptions, activation), TORCHCONF_ARG(DwPwConvOptions, padding_mode)});
    return args;
}

}  // namespace detail

namespace conv {

DwPwConvImpl::DwPwConvImpl(int64_t c1, int64_t c2, DwPwConvOptions o)
    : DwPwConvCore(c1, c2, std::move(o)) {}

DwPwConvImpl::DwPwConvImpl(const BoundArgs& a)
    : DwPwConvImpl(a.get<int64_t>("c1"), a.get<int64_t>("c2"), detail::dwpw_args().read(a)) {}

const Signature& DwPwConvImpl::signature() { return detail::dwpw_args().signature(); }

}  // namespace conv

// ---------------------------------------------------------------------------------------------
// RepConv, RepConv2

namespace {

bool is_int_value(const std::optional<IntOrSeq>& v, int64_t value) {
    // True only for a single integer equal to value; an unset padding or a per-axis sequence gives
    // false.
    return v && v->is_int() && v->values.at(0) == value;
}

// The folded convolution of a re-parameterisable layer: the settings of `like`, a bias, no
// gradients, the folded kernel and bias as data.
torch::nn::Conv2d folded_conv(const torch::nn::Conv2dImpl& like, const torch::Tensor& kernel,
                              const torch::Tensor& bias) {
    torch::nn::Conv2d conv(biased_copy_of(like));
    torch::NoGradGuard no_grad;
    // Gradients are switched off on the new parameters, matching the detach that follows in fuse.
    for (auto& p : conv->parameters()) p.requires_grad_(false);
    conv->weight.set_data(kernel);
    conv->bias.set_data(bias);
    return conv;
}

void detach_parameters(torch::nn::Module& m) {
    // Detaches every parameter of the layer, its branch units, activation and the new conv
    // included, so the fused layer is frozen.
    for (auto& p : m.parameters()) p.detach_();
}

// A k x k branch unit of a re-parameterisable layer: batch norm, no activation.
template <class Options>
Conv rep_branch(int64_t c1, int64_t c2, const Options& o) {
    return Conv(c1, c2, o.kernel_size,
                ConvOptions{.stride = o.stride,
                            .padding = o.padding,
                            .activation = nullptr,
                            .groups = o.groups,
                            .padding_mode = o.padding_mode});
}

// The 1x1 branch: of kernel k only with padding 0 (so that it stays aligned with the k x k
// branches), always with zero padding mode.
template <class Options>
Conv rep_branch_1x1(int64_t c1, int64_t c2, const Options& o) {
    // With padding 0 the k x k branch shrinks the output by k-1 (an 8x8 input gives 6x6 for k=3)
    // while a true 1x1 would keep 8x8, so this branch also uses kernel k. With padding unset,
    // autopad gives the 1x1 padding 0 and the 3x3 padding 1, and both return 8x8.
    const IntOrSeq k = is_int_value(o.padding, 0) ? o.kernel_size : IntOrSeq(1);
    return Conv(
        c1, c2, k,
        ConvOptions{
            .stride = o.stride, .padding = o.padding, .activation = nullptr, .groups = o.groups});
}

int64_t fold_kernel_size(const IntOrSeq& k) {
    // Folding pads every branch to one square k x k kernel, which needs a single integer size.
    if (!k.is_int())
        throw tavex::TypeError("folding needs an integer kernel_size, got " + to_string(k));
    return k.values.at(0);
}

}  // namespace

RepConvImpl::RepConvImpl(int64_t c1_, int64_t c2_, RepConvOptions o)
    : kernel_size(o.kernel_size), groups(o.groups), c1(c1_), c2(c2_) {
    // The activation is registered before the branch units, which fixes their order in the module
    // tree.
    register_act(*this, act, o.activation);
    conv1 = register_module("conv1", rep_branch(c1, c2, o));
    conv1x1 = register_module("conv1x1", rep_branch_1x1(c1, c2, o));
}

namespace {

template <class Options>
const OptionsSignature<Options>& rep_args(const char* owner) {
    // A static per Options type, so the owner name passed on the first call for that type is the
    // one kept.
    static const OptionsSignature<Options> args(
        owner, {{"c1", true}, {"c2", true}},
        {TORCHCONF_ARG(Options, kernel_size), TORCHCONF_ARG(Options, stride),
         TORCHCONF_ARG(Options, groups), TORCHCONF_ARG(Options, branches),
         TORCHCONF_ARG(Options, activation), TORCHCONF_ARG(Options, padding_mode),
         TORCHCONF_ARG(Options, padding)});
    return args;
}

}  // namespace

RepConvImpl::RepConvImpl(const BoundArgs& a)
    : RepConvImpl(a.get<int64_t>("c1"), a.get<int64_t>("c2"),
                  rep_args<RepConvOptions>("RepConv").read(a)) {}

const Signature& RepConvImpl::signature() {
    return rep_args<RepConvOptions>("RepConv").signature();
}

torch::Tensor RepConvImpl::forward(const torch::Tensor& x) {
    if (fused()) return forward_fuse(x);
    // Training form: the sum of both batch-normed branches, then one activation. The fused form
    // gives the same eval-mode result from one convolution.
    return act.forward(conv1(x) + conv1x1(x));
}

torch::Tensor RepConvImpl::forward_fuse(const torch::Tensor& x) {
    if (conv.is_empty()) throw tavex::AttributeError("'RepConv' object has no attribute 'conv'");
    return act.forward(conv(x));
}

void RepConvImpl::fuse() {
    if (fused()) return;
    // Both branches are folded to size k, the 1x1 one padded with zeros and folded with the
    // layer's groups.
    const int64_t k = fold_kernel_size(kernel_size);
    auto [k3, b3] = get_equivalent_kernel_bias(conv1->conv.get(), bn_of(*conv1), k);
    auto [k1, b1] = get_equivalent_kernel_bias(conv1x1->conv.get(), bn_of(*conv1x1), k, groups);
    torch::Tensor kernel = k3 + k1;
    torch::Tensor bias = b3 + b1;
    // The summed kernel is placed in a convolution shaped like conv1's, so stride, padding, groups
    // and padding mode are unchanged.
    conv = register_module("conv", folded_conv(*conv1->conv, kernel, bias));
    // Detaching happens while the branch units are still registered, before they are dropped
    // below.
    detach_parameters(*this);
    unregister_module("conv1");
    conv1 = nullptr;
    unregister_module("conv1x1");
    conv1x1 = nullptr;
}

RepConv2Impl::RepConv2Impl(int64_t c1_, int64_t c2_, RepConv2Options o)
    : c1(c1_), c2(c2_), kernel_size(o.kernel_size), groups(o.groups), branches(o.branches) {
    register_act(*this, act, o.activation);
    // An identity branch (a bare batch norm) exists only when the output can equal the input: same
    // channel count and stride 1 as a single integer.
    if (c1 == c2 && o.stride.is_int() && o.stride.values.at(0) == 1) {
        branch_skip = register_module(
            "branch_skip", torch::nn::BatchNorm2d(checked(torch::nn::BatchNorm2dOptions(c1))));
    }
    conv3x3 = register_module("conv3x3", torch::nn::ModuleList());
    // units_ holds typed handles to the same modules as conv3x3, so forward and fuse can call
    // them; the ModuleList fixes their keys as conv3x3.0, conv3x3.1 and so on.
    for (int64_t i = 0; i < branches; ++i) {
        units_.push_back(rep_branch(c1, c2, o));
        conv3x3->push_back(units_.back());
    }
    conv1x1 = register_module("conv1x1", rep_branch_1x1(c1, c2, o));
}

RepConv2Impl::RepConv2Impl(const BoundArgs& a)
    : RepConv2Impl(a.get<int64_t>("c1"), a.get<int64_t>("c2"),
                   rep_args<RepConv2Options>("RepConv2").read(a)) {}

const Signature& RepConv2Impl::signature() {
    return rep_args<RepConv2Options>("RepConv2").signature();
}

torch::Tensor RepConv2Impl::forward(const torch::Tensor& x) {
    if (fused()) return forward_fuse(x);
    // conv1x1 returns a fresh tensor, so accumulating the other branches with add_ touches no
    // caller data.
    torch::Tensor out = conv1x1(x);
    for (auto& unit : units_) out.add_(unit(x));
    if (!branch_skip.is_empty()) out.add_(branch_skip(x));
    return act.forward(out);
}

torch::Tensor RepConv2Impl::forward_fuse(const torch::Tensor& x) {
    if (conv.is_empty()) throw tavex::AttributeError("'RepConv2' object has no attribute 'conv'");
    return act.forward(conv(x));
}

void RepConv2Impl::fuse() {
    if (fused()) return;
    const int64_t k = fold_kernel_size(kernel_size);
    // Every branch, the identity one included, is folded to k x k and summed into one kernel and
    // bias.
    auto [kernel, bias] =
        get_equivalent_kernel_bias(conv1x1->conv.get(), bn_of(*conv1x1), k, groups);
    for (auto& unit : units_) {
        auto [ku, bu] = get_equivalent_kernel_bias(unit->conv.get(), bn_of(*unit), k, groups);
        kernel = kernel + ku;
        bias = bias + bu;
    }
    if (!branch_skip.is_empty()) {
        // The identity branch has no convolution, so a centred one-hot kernel is built. Its groups
        // must match the layer's, e.g. a depthwise layer of 16 channels with groups 16 puts the
        // one at input index 0.
        auto [ks, bs] = get_equivalent_kernel_bias(nullptr, *branch_skip, k, groups);
        kernel = kernel + ks;
        bias = bias + bs;
    }
    // The folded convolution copies the settings of the first k x k unit, so a layer built with
    // zero branches cannot fuse.
    if (units_.empty()) throw tavex::IndexError("index 0 is out of range");
    // Every branch module and units_ are released below, which leaves conv as the only
    // convolution; a later fuse returns at once.
    conv = register_module("conv", folded_conv(*units_.front()->conv, kernel, bias));
    detach_parameters(*this);
    unregister_module("conv1x1");
    conv1x1 = nullptr;
    unregister_module("conv3x3");
    conv3x3 = nullptr;
    units_.clear();
    if (!branch_skip.is_empty()) {
        unregister_module("branch_skip");
        branch_skip = nullptr;
    }
}

// ---------------------------------------------------------------------------------------------
// Attention and output layers

namespace {

torch::nn::Conv2d conv1x1_with_bias(int64_t in, int64_t out) {
    // Stride 1 with a bias, the form used by every gate in this section.
    return torch::nn::Conv2d(checked(torch::nn::Conv2dOptions(in, out, 1).stride(1).bias(true)));
}

// pool -> 1x1 conv to hidden -> ReLU (in place) -> 1x1 conv back -> sigmoid
torch::nn::Sequential channel_gate(int64_t c1, int64_t hidden) {
    return torch::nn::Sequential(torch::nn::AdaptiveAvgPool2d(1), conv1x1_with_bias(c1, hidden),
                                 torch::nn::ReLU(torch::nn::ReLUOptions(true)),
                                 conv1x1_with_bias(hidden, c1), torch::nn::Sigmoid());
}

}  // namespace

SEModuleImpl::SEModuleImpl(int64_t c1, int64_t reduction_ratio) {
    // The hidden width is floor(c1 / ratio), e.g. 64 channels with ratio 16 give 4. The gate's
    // output is N x C x 1 x 1 and scales each channel of x.
    channel_se = register_module("channel_se", channel_gate(c1, floor_div(c1, reduction_ratio)));
}

SEModuleImpl::SEModuleImpl(const BoundArgs& a)
    : SEModuleImpl(a.get<int64_t>("c1"), [&] {
          int64_t r = 16;
          a.get_to("reduction_ratio", r);
          return r;
      }()) {}

const Signature& SEModuleImpl::signature() {
    static const Signature sig("SEModule", {{"c1", true}, {"reduction_ratio"}});
    return sig;
}

torch::Tensor SEModuleImpl::forward(const torch::Tensor& x) { return x * channel_se->forward(x); }

eSEModuleImpl::eSEModuleImpl(int64_t c1) {
    // Unlike SEModule there is no reduction: one c1-to-c1 1x1 convolution without bias between
    // pooling and sigmoid.
    channel_ese = register_module(
        "channel_ese",
        torch::nn::Sequential(
            torch::nn::AdaptiveAvgPool2d(1),
            torch::nn::Conv2d(checked(torch::nn::Conv2dOptions(c1, c1, 1).bias(false))),
            torch::nn::Sigmoid()));
}

eSEModuleImpl::eSEModuleImpl(const BoundArgs& a) : eSEModuleImpl(a.get<int64_t>("c1")) {}

const Signature& eSEModuleImpl::signature() {
    static const Signature sig("eSEModule", {{"c1", true}});
    return sig;
}

torch::Tensor eSEModuleImpl::forward(const torch::Tensor& x) { return x * channel_ese->forward(x); }

SCSEModuleImpl::SCSEModuleImpl(int64_t c1, int64_t reduction) {
    cSE = register_module("cSE", channel_gate(c1, floor_div(c1, reduction)));
    // The spatial gate squeezes channels to one map through a 1x1 convolution, giving one weight
    // per pixel shared by all channels.
    sSE = register_module("sSE",
                          torch::nn::Sequential(conv1x1_with_bias(c1, 1), torch::nn::Sigmoid()));
}

SCSEModuleImpl::SCSEModuleImpl(const BoundArgs& a)
    : SCSEModuleImpl(a.get<int64_t>("c1"), [&] {
          int64_t r = 16;
          a.get_to("reduction", r);
          return r;
      }()) {}

const Signature& SCSEModuleImpl::signature() {
    static const Signature sig("SCSEModule", {{"c1", true}, {"reduction"}});
    return sig;
}

torch::Tensor SCSEModuleImpl::forward(const torch::Tensor& x) {
    // Both gates see the same input, and their gated copies are summed rather than chained.
    torch::Tensor channel = x * cSE->forward(x);
    torch::Tensor spatial = x * sSE->forward(x);
    return channel + spatial;
}

ArgMaxImpl::ArgMaxImpl(const BoundArgs& a) { a.get_to("dim", dim); }

const Signature& ArgMaxImpl::signature() {
    static const Signature sig("ArgMax", {{"dim"}});
    return sig;
}

torch::Tensor ArgMaxImpl::forward(const torch::Tensor& x) {
    // Without dim the index is into the flattened tensor, as a 0-dim result.
    return dim ? torch::argmax(x, *dim) : torch::argmax(x);
}

namespace {

// Nested sequences are flattened in order into one list, e.g. [[0, 1], [2]] gives three values;
// anything not a number raises TypeError.
void flatten_numbers(const Value& v, std::vector<Value>& out) {
    if (v.is_sequence()) {
        for (const Value& item : v.items()) flatten_numbers(item, out);
        return;
    }
    if (!v.is_number()) throw tavex::TypeError("must be real number, not " + v.type_name());
    out.push_back(v);
}

// torch.tensor(values): bool when every value is a truth value, int64 when all are integers,
// float32 when any is a float.
torch::Tensor bound_tensor(const Value& v) {
    // Flattening discards nesting, so the result is 1-D with one entry per number, or 0-D for a
    // single number.
    std::vector<Value> values;
    flatten_numbers(v, values);
    // An empty sequence is not treated as all bool and gives an int64 tensor of shape {0}.
    bool all_bool = !values.empty();
    bool any_float = false;
    for (const Value& x : values) {
        all_bool = all_bool && x.is_bool();
        any_float = any_float || x.is_float();
    }
    const std::vector<int64_t> shape =
        v.is_sequence() ? std::vector<int64_t>{static_cast<int64_t>(values.size())}
                        : std::vector<int64_t>{};
    if (any_float) {
        std::vector<float> data;
        for (const Value& x : values) data.push_back(static_cast<float>(x.as_float()));
        return torch::tensor(data, torch::kFloat32).reshape(shape);
    }
    if (all_bool) {
        auto t = torch::empty(static_cast<int64_t>(values.size()), torch::kBool);
        for (std::size_t i = 0; i < values.size(); ++i)
            t[static_cast<int64_t>(i)] = values[i].as_bool();
        return t.reshape(shape);
    }
    std::vector<int64_t> data;
    for (const Value& x : values) data.push_back(x.as_int());
    return torch::tensor(data, torch::kInt64).reshape(shape);
}

// None leaves that side unbounded; bools, ints and floats are passed as scalars of their own kind.
c10::optional<c10::Scalar> scalar_bound(const Value& v) {
    if (v.is_none()) return c10::nullopt;
    if (v.is_bool()) return c10::Scalar(v.as_bool());
    if (v.is_int()) return c10::Scalar(v.as_int());
    if (v.is_float()) return c10::Scalar(v.as_float());
    throw tavex::TypeError(
        "clamp() received an invalid combination of arguments: a bound of type " + v.type_name());
}

}  // namespace

ClampImpl::ClampImpl(Value min_, Value max_) : min(std::move(min_)), max(std::move(max_)) {
    // Only min decides the per-channel form. Both bounds become 1 x C x 1 x 1 tensors that
    // broadcast over N x C x H x W, e.g. three values give 1 x 3 x 1 x 1. A scalar max becomes 1 x
    // 1 x 1 x 1. They are registered as parameters without gradients named min and max, so weight
    // files carry them.
    if (min.is_sequence()) {
        min_tensor = register_parameter("min", bound_tensor(min).reshape({1, -1, 1, 1}), false);
        max_tensor = register_parameter("max", bound_tensor(max).reshape({1, -1, 1, 1}), false);
    }
}

// The defaults clamp to [0, 1] when a bound is not given.
ClampImpl::ClampImpl(const BoundArgs& a)
    : ClampImpl(a.has("min") ? *a.find("min") : Value(0),
                a.has("max") ? *a.find("max") : Value(1)) {}

const Signature& ClampImpl::signature() {
    static const Signature sig("Clamp", {{"min"}, {"max"}});
    return sig;
}

torch::Tensor ClampImpl::forward(const torch::Tensor& x) {
    // The tensor form applies when min was a sequence; otherwise the scalar bounds are converted
    // on each call.
    if (min_tensor.defined()) return torch::clamp(x, min_tensor, max_tensor);
    return torch::clamp(x, scalar_bound(min), scalar_bound(max));
}

// ---------------------------------------------------------------------------------------------
// Routing layers

ConcatImpl::ConcatImpl(const BoundArgs& a) : d(1) { a.get_to("dimension", d); }

const Signature& ConcatImpl::signature() {
    static const Signature sig("Concat", {{"dimension"}});
    return sig;
}

// Joins along d, 1 (channels) unless dimension was given; every other dimension must match.
torch::Tensor ConcatImpl::forward(const std::vector<torch::Tensor>& x) { return torch::cat(x, d); }

c10::IValue ConcatImpl::forward_value(const c10::IValue& x) { return forward(tensor_list(x)); }

GroupConcatImpl::GroupConcatImpl(const BoundArgs& a) : d(1), groups(1) {
    a.get_to("dimension", d);
    a.get_to("groups", groups);
}

const Signature& GroupConcatImpl::signature() {
    static const Signature sig("GroupConcat", {{"dimension"}, {"groups"}});
    return sig;
}

// Each input is cut into groups equal parts along d and the parts are interleaved by group. With a
// of 4 channels, b of 2 and groups 2 the result is a[0:2], b[0:1], a[2:4], b[1:2].
torch::Tensor GroupConcatImpl::forward(const std::vector<torch::Tensor>& x) {
    std::vector<int64_t> group_sizes;
    for (const torch::Tensor& t : x) {
        const int64_t size = t.size(d);
        // Every input's size along d must divide evenly, checked before anything is cut.
        if (floor_mod(size, groups) != 0) {
            throw tavex::AssertionError(fmt::format(
                "Size of tensor {} is not divisible by groups {}", torch_size_text(t), groups));
        }
        group_sizes.push_back(floor_div(size, groups));
    }
    std::vector<torch::Tensor> parts;
    for (int64_t i = 0; i < groups; ++i) {
        for (std::size_t j = 0; j < x.size(); ++j) {
            parts.push_back(x[j].narrow(d, i * group_sizes[j], group_sizes[j]));
        }
    }
    return torch::cat(parts, d);
}

c10::IValue GroupConcatImpl::forward_value(const c10::IValue& x) { return forward(tensor_list(x)); }

SliceImpl::SliceImpl(const BoundArgs& a) : step(1) {
    // start and stop stay empty when absent, which acts as Python's None bound.
    a.get_to("start", start);
    a.get_to("stop", stop);
    a.get_to("step", step);
}

const Signature& SliceImpl::signature() {
    static const Signature sig("Slice", {{"start", true}, {"stop", true}, {"step"}});
    return sig;
}

torch::Tensor SliceImpl::forward(const torch::Tensor& x) {
    // The step is only checked when the layer runs, not at construction.
    if (step <= 0) throw tavex::ValueError("step must be greater than zero");
    // The slice is taken on dimension 1, the channels of an N x C x H x W batch; the first
    // dimension is kept whole.
    return x.index({TSlice(), TSlice(start ? c10::optional<int64_t>(*start) : c10::nullopt,
                                     stop ? c10::optional<int64_t>(*stop) : c10::nullopt, step)});
}

const Signature& MuxImpl::signature() {
    // Takes no arguments.
    static const Signature sig("Mux", {});
    return sig;
}

DemuxImpl::DemuxImpl(const BoundArgs& a) : x_i_(a.get<int64_t>("x_i")) {}

const Signature& DemuxImpl::signature() {
    static const Signature sig("Demux", {{"x_i", true}});
    return sig;
}

c10::IValue DemuxImpl::forward(const c10::IValue& x) {
    auto pick = [&](auto size, auto&& at) -> c10::IValue {
        const int64_t n = static_cast<int64_t>(size);
        // Negative indices count from the end as in Python, e.g. x_i = -1 on three items picks
        // index 2; out-of-range values raise IndexError.
        const int64_t i = x_i_ < 0 ? x_i_ + n : x_i_;
        if (i < 0 || i >= n) throw tavex::IndexError("list index out of range");
        return at(i);
    };
    if (x.isList()) {
        const auto items = x.toListRef();
        return pick(items.size(), [&](int64_t i) { return items[static_cast<std::size_t>(i)]; });
    }
    if (x.isTuple()) {
        const auto& items = x.toTupleRef().elements();
        return pick(items.size(), [&](int64_t i) { return items[static_cast<std::size_t>(i)]; });
    }
    if (x.isTensor()) {
        const torch::Tensor t = x.toTensor();
        if (t.dim() == 0) throw tavex::IndexError("invalid index of a 0-dim tensor");
        // A tensor is indexed along its first dimension, which is removed from the result.
        return pick(t.size(0), [&](int64_t i) { return c10::IValue(t.select(0, i)); });
    }
    throw tavex::TypeError("'" + py_type_name(x) + "' object is not subscriptable");
}

FocusImpl::FocusImpl(int64_t c1, int64_t c2, FocusOptions o) {
    // space_to_depth gives four times the input channels, so the convolution takes 4 * c1.
    conv = register_module("conv", Conv(4 * c1, c2, o.kernel_size,
                                        ConvOptions{.stride = o.stride,
                                                    .padding = o.padding,
                                                    .use_batchnorm = o.use_batchnorm,
                                                    .activation = o.activation,
                                                    .groups = o.groups}));
}

namespace {

const OptionsSignature<FocusOptions>& focus_args() {
    static const OptionsSignature<FocusOptions> args(
        "Focus", {{"c1", true}, {"c2", true}},
        {TORCHCONF_ARG(FocusOptions, kernel_size), TORCHCONF_ARG(FocusOptions, stride),
         TORCHCONF_ARG(FocusOptions, padding), TORCHCONF_ARG(FocusOptions, use_batchnorm),
         TORCHCONF_ARG(FocusOptions, activation), TORCHCONF_ARG(FocusOptions, groups)});
    return args;
}

}  // namespace

FocusImpl::FocusImpl(const BoundArgs& a)
    : FocusImpl(a.get<int64_t>("c1"), a.get<int64_t>("c2"), focus_args().read(a)) {}

const Signature& FocusImpl::signature() { return focus_args().signature(); }

torch::Tensor FocusImpl::space_to_depth(const torch::Tensor& x) {
    using torch::indexing::Ellipsis;
    using torch::indexing::None;
    // Concatenates four phase subsamples along channels, in this order: even rows and even
    // columns, odd rows and even columns, even rows and odd columns, odd rows and odd columns. A 3
    // x 640 x 640 image becomes 12 x 320 x 320. Height and width must be even, because otherwise
    // the phases differ in size and the concatenation fails.
    return torch::cat({x.index({Ellipsis, TSlice(None, None, 2), TSlice(None, None, 2)}),
                       x.index({Ellipsis, TSlice(1, None, 2), TSlice(None, None, 2)}),
                       x.index({Ellipsis, TSlice(None, None, 2), TSlice(1, None, 2)}),
                       x.index({Ellipsis, TSlice(1, None, 2), TSlice(1, None, 2)})},
                      1);
}

torch::Tensor FocusImpl::forward(const torch::Tensor& x) { return conv(space_to_depth(x)); }

}  // namespace torchconf
