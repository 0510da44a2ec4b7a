/*
 * Turns one model-description row into a built layer, and resolves layer-type texts to layer
 * classes. BaseLayer::init parses the row's arguments and resolves the type through
 * LayerRegistry::resolve. On a registry miss, resolve_layer_name looks in the layer namespace, or
 * in the nn table for nn./torch.nn. prefixes. The LayerClass factory then builds a LayerOf<Impl>,
 * set_id enters it in the shared LayerTable, and relative input ids are resolved against the
 * submodule's existing children. Both name tables are function-local statics built once on first
 * use. The registry is process-wide state behind one mutex.
 */
#include "torchconf/base/base_model.h"

#include <fmt/format.h>

#include <iostream>
#include <mutex>

#include "torchconf/base/block.h"
#include "torchconf/base/conv.h"
#include "torchconf/base/nn_checks.h"
#include "torchconf/base/nn_compat.h"
#include "utils/functions_helpers.h"

// LibTorch's shared library keeps this member of its batch-norm base hidden, so a class derived
// from BatchNorm2dImpl (the nn.BatchNorm2d description layer) cannot link against it. The same
// text as LibTorch's own printer.
template <>
void torch::nn::BatchNormImplBase<2, torch::nn::BatchNorm2dImpl>::pretty_print(
    std::ostream& stream) const {
    stream << std::boolalpha << "torch::nn::BatchNorm2d(" << this->options.num_features() << ", "
           << "eps=" << this->options.eps() << ", "
           << "momentum=";
    // Momentum is optional in the options, so an unset value is printed as None instead of a
    // number.
    if (this->options.momentum().has_value()) {
        stream << this->options.momentum().value();
    } else {
        stream << "None";
    }
    stream << ", "
           << "affine=" << this->options.affine() << ", "
           << "track_running_stats=" << this->options.track_running_stats() << ")";
}

namespace torchconf {

using tavex::Value;

// ---------------------------------------------------------------------------------------------
// LayerClass and BaseLayer

LayerClass::LayerClass(std::string own_name, Factory factory)
    : name_("Layer." + std::move(own_name)), factory_(std::move(factory)) {}

// name_ always carries the "Layer." prefix from the constructor, so a dot is normally found. For
// example, "Layer.Conv" has its last dot at 5 and yields "Conv". An own name that itself contains
// dots keeps only its last part.
std::string LayerClass::class_name() const {
    const auto dot = name_.rfind('.');
    return dot == std::string::npos ? name_ : name_.substr(dot + 1);
}

// The factory only constructs the layer; binding class_ here needs this LayerClass to be owned by
// a shared_ptr, otherwise shared_from_this fails.
std::shared_ptr<BaseLayer> LayerClass::create(const CallArgs& call) const {
    std::shared_ptr<BaseLayer> layer = factory_(call);
    layer->class_ = shared_from_this();
    return layer;
}

// class_ is set only by LayerClass::create, so a layer constructed directly has no class and
// throws here.
const LayerClass& BaseLayer::layer_class() const {
    if (!class_) throw tavex::RuntimeError("the layer was not built through a layer class");
    return *class_;
}

// The duplicate check runs before anything changes, so a repeated id leaves the table and id_
// untouched. The stored pointer uses the aliasing constructor: it shares ownership of the whole
// module but points at this BaseLayer part.
void BaseLayer::set_id(int64_t id, LayerTable& base_model) {
    if (base_model.layers.count(id) != 0)
        throw tavex::ValueError(fmt::format("Layer id {} already exists.", id));
    base_model.layers.emplace(id, std::shared_ptr<BaseLayer>(module_ptr(), this));
    id_ = id;
}

// Recurses into nested modules' parameters and sums their element counts; buffers such as running
// statistics are not included.
int64_t BaseLayer::num_parameters() const {
    int64_t total = 0;
    for (const auto& p : module().parameters(/*recurse=*/true)) total += p.numel();
    return total;
}

bool BaseLayer::overwrites_input() const { return is_inplace_module(module()); }

// A copy is made only when all of these hold: x is a single tensor, the caller passed tensors, the
// layer is in-place, and x shares storage with one of them. is_alias_of also catches views. Lists
// and every other case go to call(x) unchanged.
c10::IValue BaseLayer::call_preserving_input(const c10::IValue& x,
                                             const std::vector<torch::Tensor>& caller) {
    // In-place activations take one tensor; a copy of it is all they can write into.
    if (x.isTensor() && !caller.empty() && overwrites_input()) {
        const torch::Tensor& t = x.toTensor();
        for (const torch::Tensor& owned : caller) {
            if (t.is_alias_of(owned)) return call(t.clone());
        }
    }
    return call(x);
}

// Since tensors_in(x) contains x's own tensor, any in-place layer given a tensor here always works
// on a clone.
c10::IValue BaseLayer::call_preserving_input(const c10::IValue& x) {
    return call_preserving_input(x, tensors_in(x));
}

// Walks lists and tuples depth-first, collecting tensors in the order met and skipping undefined
// ones. The generic lambda takes itself as a parameter so it can recurse.
std::vector<torch::Tensor> tensors_in(const c10::IValue& x) {
    std::vector<torch::Tensor> out;
    auto visit = [&](auto& self, const c10::IValue& v) -> void {
        if (v.isTensor()) {
            if (v.toTensor().defined()) out.push_back(v.toTensor());
        } else if (const auto items = sequence_items(v)) {
            for (const c10::IValue& item : *items) self(self, item);
        }
    };
    visit(visit, x);
    return out;
}

std::shared_ptr<BaseLayer> BaseLayer::init(LayerTable& base_model,
                                           const torch::nn::Module& sub_module,
                                           std::string_view sub_module_name, int64_t id,
                                           const Value& input_id, const std::string& layer_type,
                                           const Value& args) {
    // Arguments are parsed and the type is resolved outside the try block, so failures in either
    // step propagate without the red error line.
    const CallArgs call = CallArgs::from_row(args);
    const std::shared_ptr<const LayerClass> cls = LayerRegistry::resolve(layer_type);
    std::shared_ptr<BaseLayer> layer;
    auto print_row = [&] {
        std::cout << tavex::colorstr(
                         "red", fmt::format("Error occurs at layer: {} {}, input layer: {}\n", id,
                                            layer_type, tavex::py_str(input_id)))
                  << "\n"
                  << std::flush;
    };
    // A LayerArgumentError is rethrown with the row's id and type prepended. Any other exception
    // is rethrown unchanged by the bare throw, keeping its dynamic type.
    try {
        layer = cls->create(call);
    } catch (const LayerArgumentError& e) {
        // Raised deep inside (a DWConv's convolution): the row says where to look.
        print_row();
        throw LayerArgumentError(fmt::format("layer {} ({}): {}", id, layer_type, e.what()));
    } catch (...) {
        print_row();
        throw;
    }
    // The id is recorded only after construction succeeds. A duplicate id therefore discards the
    // built layer and prints nothing.
    layer->set_id(id, base_model);

    // A scalar input id is handled as a one-entry list.
    const std::vector<Value> entries =
        input_id.is_list() ? input_id.items() : std::vector<Value>{input_id};
    std::vector<std::string>
        held;  // ids of the layers built so far in this submodule, in row order
    // Children are listed in registration order, and the container adds each layer under its id
    // text after init returns. So held.back() is the previous row's layer.
    for (const auto& child : sub_module.named_children()) held.push_back(child.key());
    const auto n_held = static_cast<int64_t>(held.size());
    std::vector<int64_t> resolved;
    for (const Value& entry : entries) {
        // Bools are accepted as integers, as in Python. The message copies Python's error from
        // comparing a non-integer with an int.
        if (!entry.is_int() && !entry.is_bool()) {
            throw tavex::TypeError(fmt::format(
                "'<' not supported between instances of '{}' and 'int'", entry.type_name()));
        }
        int64_t value = entry.as_int();
        // Example with held = {"0","1","2"}: -2 maps to held[3-2] = "1" and -3 maps to "0". -4
        // fails because 4 > 3. Non-negative ids are kept as given, without checking that such a
        // layer exists.
        if (value < -1) {
            if (-value > n_held) {
                throw tavex::ValueError(fmt::format("Input id {} is out of range of submodule {}.",
                                                    value, sub_module_name));
            }
            value = std::stoll(held[static_cast<std::size_t>(n_held + value)]);
        }
        // -1 stands for the running value and is never cached; the set collapses repeated ids.
        if (value != -1) base_model.layers_need_cache.insert(value);
        resolved.push_back(value);
    }
    layer->set_input_id(std::move(resolved));
    return layer;
}

// ---------------------------------------------------------------------------------------------
// The nn.X table: LibTorch module classes with Python's signatures

namespace {

using Maker = std::function<std::shared_ptr<BaseLayer>(const BoundArgs&)>;

// Pairs the Python-style signature that binds a call's arguments with the maker that builds the
// LibTorch layer from them.
struct NnEntry {
    Signature signature;
    Maker make;
};

// LayerOf inherits Impl's constructors, so the forwarded arguments go straight to Impl.
template <class Impl, class... Args>
std::shared_ptr<BaseLayer> make_layer(Args&&... args) {
    return std::make_shared<LayerOf<Impl>>(std::forward<Args>(args)...);
}

// fallback is a by-value copy that get_to may overwrite; whatever it holds afterwards is returned.
template <class T>
T arg_or(const BoundArgs& a, std::string_view name, T fallback) {
    a.get_to(name, fallback);
    return fallback;
}

// Expands an integer or sequence to two values; for example, kernel_size 3 becomes (3, 3).
torch::ExpandingArray<2> pair_arg(const BoundArgs& a, std::string_view name, IntOrSeq fallback) {
    return torch::ExpandingArray<2>(arg_or(a, name, std::move(fallback)).expand(2));
}

torch::nn::detail::conv_padding_mode_t padding_mode_arg(const BoundArgs& a) {
    return conv_padding_mode(arg_or<std::string>(a, "padding_mode", "zeros"));
}

// Rejected before any options are built, for both max-pool entries.
void refuse_indices(const BoundArgs& a) {
    if (arg_or(a, "return_indices", false)) {
        throw tavex::NotImplementedError(a.owner() +
                                         " with return_indices=True cannot be a description layer");
    }
}

// Built once, on first use, by the lambda; the map is never modified afterwards, so pointers to
// its entries stay valid.
const std::map<std::string, NnEntry>& nn_table() {
    static const std::map<std::string, NnEntry> table = [] {
        namespace tnn = torch::nn;
        std::map<std::string, NnEntry> t;
        // var sets both variadic flags of the Signature; only Identity sets it, so Identity
        // accepts any arguments and ignores them.
        auto add = [&](const std::string& name, std::vector<Param> params, Maker make,
                       bool var = false) {
            t.emplace(name, NnEntry{Signature(name, std::move(params), var, var), std::move(make)});
        };
        add(
            "Identity", {}, [](const BoundArgs&) { return make_layer<tnn::IdentityImpl>(); }, true);
        add("Sigmoid", {}, [](const BoundArgs&) { return make_layer<tnn::SigmoidImpl>(); });
        add("Tanh", {}, [](const BoundArgs&) { return make_layer<tnn::TanhImpl>(); });
        add("ReLU", {{"inplace"}}, [](const BoundArgs& a) {
            return make_layer<tnn::ReLUImpl>(tnn::ReLUOptions(arg_or(a, "inplace", false)));
        });
        add("ReLU6", {{"inplace"}}, [](const BoundArgs& a) {
            return make_layer<tnn::ReLU6Impl>(tnn::ReLU6Options(arg_or(a, "inplace", false)));
        });
        add("LeakyReLU", {{"negative_slope"}, {"inplace"}}, [](const BoundArgs& a) {
            return make_layer<tnn::LeakyReLUImpl>(
                tnn::LeakyReLUOptions()
                    .negative_slope(arg_or(a, "negative_slope", 0.01))
                    .inplace(arg_or(a, "inplace", false)));
        });
        add("ELU", {{"alpha"}, {"inplace"}}, [](const BoundArgs& a) {
            return make_layer<tnn::ELUImpl>(tnn::ELUOptions()
                                                .alpha(arg_or(a, "alpha", 1.0))
                                                .inplace(arg_or(a, "inplace", false)));
        });
        add("GELU", {{"approximate"}}, [](const BoundArgs& a) {
            return make_layer<tnn::GELUImpl>(
                tnn::GELUOptions().approximate(arg_or<std::string>(a, "approximate", "none")));
        });
        add("SiLU", {{"inplace"}},
            [](const BoundArgs& a) { return make_layer<SiLUImpl>(arg_or(a, "inplace", false)); });
        add("Hardswish", {{"inplace"}}, [](const BoundArgs& a) {
            return make_layer<HardswishImpl>(arg_or(a, "inplace", false));
        });
        add("Softmax", {{"dim"}}, [](const BoundArgs& a) { return make_layer<SoftmaxImpl>(a); });
        add("LogSoftmax", {{"dim"}},
            [](const BoundArgs& a) { return make_layer<LogSoftmaxImpl>(a); });
        add("Softmax2d", {}, [](const BoundArgs&) { return make_layer<tnn::Softmax2dImpl>(); });
        add("Conv2d",
            {{"in_channels", true},
             {"out_channels", true},
             {"kernel_size", true},
             {"stride"},
             {"padding"},
             {"dilation"},
             {"groups"},
             {"bias"},
             {"padding_mode"}},
            [](const BoundArgs& a) {
                tnn::Conv2dOptions o(a.get<int64_t>("in_channels"), a.get<int64_t>("out_channels"),
                                     pair_arg(a, "kernel_size", 1));
                o.stride(pair_arg(a, "stride", 1))
                    .dilation(pair_arg(a, "dilation", 1))
                    .groups(arg_or<int64_t>(a, "groups", 1))
                    .bias(arg_or(a, "bias", true))
                    .padding_mode(padding_mode_arg(a));
                // The strings "same" and "valid" map to LibTorch's kSame and kValid, and any other
                // string raises ValueError. A number or sequence is expanded to a pair, so padding
                // 1 becomes (1, 1).
                const Value* padding = a.find("padding");
                if (padding && padding->is_str()) {
                    if (padding->as_str() == "same") {
                        o.padding(torch::kSame);
                    } else if (padding->as_str() == "valid") {
                        o.padding(torch::kValid);
                    } else {
                        throw tavex::ValueError("Invalid padding string '" + padding->as_str() +
                                                "', should be one of {'valid', 'same'}");
                    }
                } else {
                    o.padding(pair_arg(a, "padding", 0));
                }
                return make_layer<tnn::Conv2dImpl>(checked(o));
            });
        add("ConvTranspose2d",
            {{"in_channels", true},
             {"out_channels", true},
             {"kernel_size", true},
             {"stride"},
             {"padding"},
             {"output_padding"},
             {"groups"},
             {"bias"},
             {"dilation"},
             {"padding_mode"}},
            [](const BoundArgs& a) {
                tnn::ConvTranspose2dOptions o(a.get<int64_t>("in_channels"),
                                              a.get<int64_t>("out_channels"),
                                              pair_arg(a, "kernel_size", 1));
                o.stride(pair_arg(a, "stride", 1))
                    .padding(pair_arg(a, "padding", 0))
                    .output_padding(pair_arg(a, "output_padding", 0))
                    .groups(arg_or<int64_t>(a, "groups", 1))
                    .bias(arg_or(a, "bias", true))
                    .dilation(pair_arg(a, "dilation", 1))
                    .padding_mode(padding_mode_arg(a));
                return make_layer<tnn::ConvTranspose2dImpl>(checked(o));
            });
        add("BatchNorm2d",
            {{"num_features", true}, {"eps"}, {"momentum"}, {"affine"}, {"track_running_stats"}},
            [](const BoundArgs& a) {
                // Defaults to 0.1 but is kept optional, so the bound value can leave momentum
                // unset (printed as None by the printer above).
                std::optional<double> momentum = 0.1;
                a.get_to("momentum", momentum);
                tnn::BatchNorm2dOptions o(a.get<int64_t>("num_features"));
                o.eps(arg_or(a, "eps", 1e-5))
                    .momentum(momentum ? c10::optional<double>(*momentum) : c10::nullopt)
                    .affine(arg_or(a, "affine", true))
                    .track_running_stats(arg_or(a, "track_running_stats", true));
                return make_layer<tnn::BatchNorm2dImpl>(checked(o));
            });
        add("MaxPool2d",
            {{"kernel_size", true},
             {"stride"},
             {"padding"},
             {"dilation"},
             {"return_indices"},
             {"ceil_mode"}},
            [](const BoundArgs& a) {
                refuse_indices(a);
                tnn::MaxPool2dOptions o(pair_arg(a, "kernel_size", 1));
                // When stride is not given, the options keep LibTorch's own default, which is the
                // kernel size.
                std::optional<IntOrSeq> stride;
                a.get_to("stride", stride);
                if (stride) o.stride(torch::ExpandingArray<2>(stride->expand(2)));
                o.padding(pair_arg(a, "padding", 0))
                    .dilation(pair_arg(a, "dilation", 1))
                    .ceil_mode(arg_or(a, "ceil_mode", false));
                return make_layer<tnn::MaxPool2dImpl>(checked(o));
            });
        add("AvgPool2d",
            {{"kernel_size", true},
             {"stride"},
             {"padding"},
             {"ceil_mode"},
             {"count_include_pad"},
             {"divisor_override"}},
            [](const BoundArgs& a) {
                tnn::AvgPool2dOptions o(pair_arg(a, "kernel_size", 1));
                std::optional<IntOrSeq> stride;
                a.get_to("stride", stride);
                if (stride) o.stride(torch::ExpandingArray<2>(stride->expand(2)));
                // An absent divisor_override stays nullopt, so pooling divides by the window size.
                std::optional<int64_t> divisor;
                a.get_to("divisor_override", divisor);
                o.padding(pair_arg(a, "padding", 0))
                    .ceil_mode(arg_or(a, "ceil_mode", false))
                    .count_include_pad(arg_or(a, "count_include_pad", true))
                    .divisor_override(divisor ? c10::optional<int64_t>(*divisor) : c10::nullopt);
                return make_layer<tnn::AvgPool2dImpl>(checked(o));
            });
        add("AdaptiveAvgPool2d", {{"output_size", true}}, [](const BoundArgs& a) {
            return make_layer<tnn::AdaptiveAvgPool2dImpl>(
                checked(tnn::AdaptiveAvgPool2dOptions(a.get<IntOrSeq>("output_size").expand(2))));
        });
        add("AdaptiveMaxPool2d", {{"output_size", true}, {"return_indices"}},
            [](const BoundArgs& a) {
                refuse_indices(a);
                return make_layer<tnn::AdaptiveMaxPool2dImpl>(checked(
                    tnn::AdaptiveMaxPool2dOptions(a.get<IntOrSeq>("output_size").expand(2))));
            });
        add("Dropout", {{"p"}, {"inplace"}}, [](const BoundArgs& a) {
            return make_layer<tnn::DropoutImpl>(
                tnn::DropoutOptions(arg_or(a, "p", 0.5)).inplace(arg_or(a, "inplace", false)));
        });
        add("Dropout2d", {{"p"}, {"inplace"}}, [](const BoundArgs& a) {
            return make_layer<tnn::Dropout2dImpl>(
                tnn::Dropout2dOptions(arg_or(a, "p", 0.5)).inplace(arg_or(a, "inplace", false)));
        });
        add("PixelShuffle", {{"upscale_factor", true}}, [](const BoundArgs& a) {
            return make_layer<tnn::PixelShuffleImpl>(
                checked(tnn::PixelShuffleOptions(a.get<int64_t>("upscale_factor"))));
        });
        add("PixelUnshuffle", {{"downscale_factor", true}}, [](const BoundArgs& a) {
            return make_layer<tnn::PixelUnshuffleImpl>(
                checked(tnn::PixelUnshuffleOptions(a.get<int64_t>("downscale_factor"))));
        });
        add("Flatten", {{"start_dim"}, {"end_dim"}}, [](const BoundArgs& a) {
            return make_layer<tnn::FlattenImpl>(tnn::FlattenOptions()
                                                    .start_dim(arg_or<int64_t>(a, "start_dim", 1))
                                                    .end_dim(arg_or<int64_t>(a, "end_dim", -1)));
        });
        add("Linear", {{"in_features", true}, {"out_features", true}, {"bias"}},
            [](const BoundArgs& a) {
                return make_layer<tnn::LinearImpl>(
                    checked(tnn::LinearOptions(a.get<int64_t>("in_features"),
                                               a.get<int64_t>("out_features"))
                                .bias(arg_or(a, "bias", true))));
            });
        add("Upsample",
            {{"size"}, {"scale_factor"}, {"mode"}, {"align_corners"}, {"recompute_scale_factor"}},
            [](const BoundArgs& a) {
                // Only the arguments present are written into the options; the rest keep
                // UpsampleOptions' defaults.
                UpsampleOptions o;
                a.get_to("size", o.size);
                a.get_to("scale_factor", o.scale_factor);
                a.get_to("mode", o.mode);
                a.get_to("align_corners", o.align_corners);
                a.get_to("recompute_scale_factor", o.recompute_scale_factor);
                return make_layer<UpsampleImpl>(std::move(o));
            });
        return t;
    }();
    return table;
}

// Each call makes a new LayerClass; the registry caches it per text. The factory captures a
// pointer into the static table, which stays valid because that map never changes.
std::shared_ptr<const LayerClass> nn_class(const std::string& name) {
    const auto& table = nn_table();
    const auto it = table.find(name);
    if (it == table.end())
        throw tavex::AttributeError("module 'torch.nn' has no attribute '" + name + "'");
    const NnEntry* entry = &it->second;
    return std::make_shared<const LayerClass>(
        name, [entry](const CallArgs& call) { return entry->make(entry->signature.bind(call)); });
}

// ---------------------------------------------------------------------------------------------
// The layer namespace

struct NamespaceEntry {
    std::function<std::shared_ptr<const LayerClass>(const std::string&)>
        make;  // empty: not a class
};

template <class Impl>
NamespaceEntry class_entry() {
    return {[](const std::string& name) { return layer_class<Impl>(name); }};
}

// at() throws for any exported name missing from these maps. Block exports are written after conv
// exports, so a shared name such as DwPwConv ends up as block::DwPwConvImpl.
const std::map<std::string, NamespaceEntry>& layer_namespace() {
    static const std::map<std::string, NamespaceEntry> names = [] {
        std::map<std::string, NamespaceEntry> conv_names{
            {"Conv", class_entry<ConvImpl>()},
            {"DWConv", class_entry<DWConvImpl>()},
            {"DwPwConv", class_entry<conv::DwPwConvImpl>()},
            {"RepConv", class_entry<RepConvImpl>()},
            {"RepConv2", class_entry<RepConv2Impl>()},
            {"SEModule", class_entry<SEModuleImpl>()},
            {"SCSEModule", class_entry<SCSEModuleImpl>()},
            {"Clamp", class_entry<ClampImpl>()},
            {"Activation", {}},
            {"Attention", {}},
            {"Concat", class_entry<ConcatImpl>()},
            {"GroupConcat", class_entry<GroupConcatImpl>()},
            {"Slice", class_entry<SliceImpl>()},
            {"Mux", class_entry<MuxImpl>()},
            {"Demux", class_entry<DemuxImpl>()},
            {"Focus", class_entry<FocusImpl>()}};
        std::map<std::string, NamespaceEntry> block_names{
            {"torch", {}},
            {"nn", {}},
            {"F", {}},
            {"autopad", {}},
            {"Conv", conv_names.at("Conv")},
            {"DWConv", conv_names.at("DWConv")},
            {"RepConv", conv_names.at("RepConv")},
            {"RepConv2", conv_names.at("RepConv2")},
            {"BottleneckC2", class_entry<BottleneckC2Impl>()},
            {"C2", class_entry<C2Impl>()},
            {"C2f", class_entry<C2fImpl>()},
            {"DwPwConv", class_entry<block::DwPwConvImpl>()},
            {"InvertedRep", class_entry<InvertedRepImpl>()},
            {"DwPwRep", class_entry<DwPwRepImpl>()},
            {"SPPF", class_entry<SPPFImpl>()},
            {"MarkerHead", class_entry<MarkerHeadImpl>()},
            {"GaussianBlurConv", class_entry<GaussianBlurConvImpl>()},
            {"DiffBlock", class_entry<DiffBlockImpl>()}};
        std::map<std::string, NamespaceEntry> table;
        // The convolution module's exports first, then the block module's, which replace them.
        for (const std::string& name : conv_exports()) table[name] = conv_names.at(name);
        for (const std::string& name : block_exports()) table[name] = block_names.at(name);
        // The container module's own names that are no layer classes. BaseLayer, SubModule and
        // BaseModel are classes, but a description row must not build a model from a row's
        // arguments (a file path, for instance), so they count as non-layer names here.
        for (const char* name : {"colorstr", "img_to_tensor", "time_sync", "initialize_weights",
                                 "BaseLayer", "SubModule", "BaseModel"}) {
            // These are written last, so they override any exported entry with the same name.
            table[name] = {};
        }
        return table;
    }();
    return names;
}

// Always returns at least one part: "" gives [""], "a..b" gives ["a", "", "b"], and
// "torch.nn.ReLU" gives three parts.
std::vector<std::string> split_dots(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const auto dot = text.find('.', start);
        parts.push_back(
            text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return parts;
}

[[noreturn]] void not_a_class(const std::string& text) {
    throw tavex::TypeError("'" + text + "' is not a layer class");
}

}  // namespace

std::vector<std::string> nn_layer_names() {
    std::vector<std::string> names;
    for (const auto& [name, entry] : nn_table()) names.push_back(name);
    return names;
}

// The root must be a namespace name, otherwise NameError, even for nn or torch. Examples:
// "nn.ReLU" gives first = 1 and goes to nn_class("ReLU"); "torch.nn" has parts.size() == first and
// raises TypeError; "torch.nn.A.B" raises AttributeError naming A; "torch.cat" raises TypeError;
// "Conv.x" raises AttributeError.
std::shared_ptr<const LayerClass> resolve_layer_name(const std::string& text) {
    const auto& names = layer_namespace();
    const std::vector<std::string> parts = split_dots(text);
    const auto root = names.find(parts.front());
    if (root == names.end()) throw NameError("name '" + parts.front() + "' is not defined");
    if (parts.size() == 1) {
        // A plain name becomes the class's own name, so "Conv" yields "Layer.Conv".
        if (!root->second.make) not_a_class(text);
        return root->second.make(text);
    }
    std::size_t first = 0;
    if (parts[0] == "nn") {
        first = 1;
    } else if (parts[0] == "torch" && parts[1] == "nn") {
        first = 2;
    } else if (parts[0] == "torch" || parts[0] == "F") {
        not_a_class(text);
    } else {
        throw tavex::AttributeError("'" + parts[0] + "' has no attribute '" + parts[1] + "'");
    }
    if (parts.size() == first) not_a_class(text);
    if (parts.size() != first + 1) {
        throw tavex::AttributeError("module 'torch.nn' has no attribute '" + parts[first] + "'");
    }
    return nn_class(parts[first]);
}

// ---------------------------------------------------------------------------------------------
// Registry

namespace {

// The transparent std::less<> lets find() look up a string_view without building a std::string.
struct Registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<const LayerClass>, std::less<>> classes;
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

std::shared_ptr<const LayerClass> LayerRegistry::find(std::string_view text) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    const auto it = r.classes.find(text);
    return it == r.classes.end() ? nullptr : it->second;
}

// The lock is held across resolve_layer_name, so concurrent first lookups of one text create a
// single entry. A failed resolution throws before emplace and is not cached. Keys are whole texts,
// so "nn.ReLU" and "torch.nn.ReLU" get separate LayerClass objects.
std::shared_ptr<const LayerClass> LayerRegistry::resolve(const std::string& text) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (const auto it = r.classes.find(text); it != r.classes.end()) return it->second;
    auto cls = resolve_layer_name(text);
    r.classes.emplace(text, cls);
    return cls;
}

// The key is class_name(), e.g. "MarkerHead2" for "Layer.MarkerHead2". It replaces any entry under
// that key, including a cached resolution, while already built layers keep their old class through
// their own pointer.
void LayerRegistry::register_class(std::shared_ptr<const LayerClass> cls) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    const std::string key = cls->class_name();
    r.classes[key] = std::move(cls);
}

// Keys come out sorted because the map is ordered.
std::vector<std::string> LayerRegistry::keys() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    std::vector<std::string> out;
    for (const auto& [key, cls] : r.classes) out.push_back(key);
    return out;
}

}  // namespace torchconf
