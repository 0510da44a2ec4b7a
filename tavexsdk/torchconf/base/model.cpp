// The model container: building a network from its description, running its paths, weights.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <zlib.h>

#include <cmath>
#include <iostream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <set>
#include <unordered_map>

#include "torchconf/base/base_model.h"
#include "torchconf/base/conv.h"
#include "torchconf/general.h"
#include "utils/archive/weightfile.h"
#include "utils/container.h"
#include "utils/formats/yaml.h"
#include "utils/functions_helpers.h"
#include "utils/media/colormap.h"
#include "utils/value/utf8.h"
#include "utils/value/value.h"

namespace torchconf {

using tavex::Value;

namespace {

[[noreturn]] void wrong_type(std::string_view argument, std::string_view expected,
                             const Value& given) {
    throw tavex::TypeError(fmt::format("type of argument \"{}\" must be {}; got {} instead",
                                       argument, expected, given.type_name()));
}

std::string id_list_text(const std::vector<int64_t>& ids) {
    return fmt::format("[{}]", fmt::join(ids, ", "));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Weights

void load_state_dict(torch::nn::Module& module,
                     const std::vector<std::pair<std::string, torch::Tensor>>& entries,
                     bool strict) {
    // Later entries with the same name overwrite earlier ones; `entries` still keeps the file
    // order for the unexpected-key scan below.
    std::unordered_map<std::string, torch::Tensor, tavex::SeededHash> given;  // names from the file
    for (const auto& [name, value] : entries) given[name] = value;

    // Copies and takes are only collected during the walk and applied at the end, so a load that
    // fails on any check leaves every model tensor as it was.
    struct Copy {
        torch::Tensor target;
        torch::Tensor value;
    };
    // An entry that a CustomStateLoad layer consumes itself rather than having it copied; `layer`
    // points into the module tree and is not owned.
    struct Take {
        CustomStateLoad* layer;
        std::string name;
        torch::Tensor value;
    };
    std::vector<Copy> copies;
    std::vector<Take> takes;
    // All three kinds of problem are gathered across the whole tree and reported in one exception.
    std::vector<std::string> missing, unexpected, mismatched;

    // Pre-order, like Python's load: each module's own parameters and buffers, then its children.
    std::function<void(torch::nn::Module&, const std::string&)> visit =
        [&](torch::nn::Module& m, const std::string& prefix) {
            // Names of this module's entries already claimed, so a name handled by the custom
            // layer, or seen as both parameter and buffer, is counted once.
            std::set<std::string> local;
            // Each module starts from the caller's strictness; only a custom layer turns it off,
            // and only for its own unexpected-key check, since children get `strict` again.
            bool module_strict = strict;
            // A custom layer's claimed entries are required even in non-strict mode: a missing one
            // throws KeyError at once, before anything is applied.
            if (auto* custom = dynamic_cast<CustomStateLoad*>(&m)) {
                for (const std::string& name : custom->own_entry_names()) {
                    auto it = given.find(prefix + name);
                    if (it == given.end()) throw tavex::KeyError("'" + prefix + name + "'");
                    takes.push_back({custom, name, it->second});
                    local.insert(name);
                }
                module_strict = false;
            }
            auto own = [&](const std::string& name, const torch::Tensor& target) {
                // Undefined tensors, such as an absent optional parameter, are skipped, as are
                // names already claimed by the custom layer.
                if (!target.defined() || local.count(name)) return;
                local.insert(name);
                auto it = given.find(prefix + name);
                if (it == given.end()) {
                    // In non-strict mode an absent entry is silently ignored and the model keeps
                    // its current value.
                    if (strict) missing.push_back(prefix + name);
                } else if (it->second.sizes() != target.sizes()) {
                    // Shape mismatches are reported even when strict is false; only missing and
                    // unexpected keys depend on it.
                    mismatched.push_back(fmt::format(
                        "size mismatch for {}: copying a param with shape torch.Size([{}]) from "
                        "checkpoint, the shape in current model is torch.Size([{}]).",
                        prefix + name, fmt::join(it->second.sizes().vec(), ", "),
                        fmt::join(target.sizes().vec(), ", ")));
                } else {
                    copies.push_back({target, it->second});
                }
            };
            for (const auto& p : m.named_parameters(/*recurse=*/false)) own(p.key(), p.value());
            for (const auto& b : m.named_buffers(/*recurse=*/false)) own(b.key(), b.value());
            std::set<std::string> children;
            for (const auto& c : m.named_children()) children.insert(c.key());
            // Example: with prefix "backbone." the key "backbone.0.weight" gives rest "0.weight"
            // and head "0"; it is unexpected only if "0" is neither an own entry nor a child. Keys
            // whose head is a child are checked again at that child's level.
            if (module_strict) {
                for (const auto& [key, _] : entries) {
                    // Keys outside this module's prefix are skipped; the root's empty prefix
                    // matches every key.
                    if (key.compare(0, prefix.size(), prefix) != 0) continue;
                    const std::string rest = key.substr(prefix.size());
                    // When rest has no dot, find gives npos and head is the whole rest, i.e. a
                    // direct entry name.
                    const std::string head = rest.substr(0, rest.find('.'));
                    if (!local.count(head) && !children.count(head)) unexpected.push_back(key);
                }
            }
            // The dotted prefix builds the full names; own entries are always handled before
            // children.
            for (const auto& c : m.named_children()) visit(*c.value(), prefix + c.key() + ".");
        };
    visit(module, "");

    // The report lists unexpected keys, then missing keys, then one line per size mismatch, all
    // tab-indented under the module's name.
    if (!missing.empty() || !unexpected.empty() || !mismatched.empty()) {
        auto quoted = [](const std::vector<std::string>& keys) {
            std::vector<std::string> q;
            for (const auto& k : keys) q.push_back("\"" + k + "\"");
            return fmt::format("{}", fmt::join(q, ", "));
        };
        std::string message = "Error(s) in loading state_dict for " + module.name() + ":";
        if (!unexpected.empty())
            message += "\n\tUnexpected key(s) in state_dict: " + quoted(unexpected) + ". ";
        if (!missing.empty())
            message += "\n\tMissing key(s) in state_dict: " + quoted(missing) + ". ";
        for (const auto& m : mismatched) message += "\n\t" + m;
        throw tavex::RuntimeError(message);
    }
    // Without the guard, an in-place copy into a leaf parameter that requires grad would be
    // rejected by autograd; takes run before copies.
    torch::NoGradGuard no_grad;
    for (Take& t : takes) t.layer->take_own_entry(t.name, t.value);
    for (Copy& c : copies) c.target.copy_(c.value);
}

// ---------------------------------------------------------------------------------------------
// SubModule

SubModule::SubModule(BaseModel& base_model, std::string name, const Value& layer_config_list)
    : name_(std::move(name)) {
    // Each row must be [id, input_id, layer_type, args]; the error texts count two extra leading
    // arguments, so a 5-item row reports "takes 6 positional arguments but 7 were given".
    if (!layer_config_list.is_list()) wrong_type("layer_config_list", "list", layer_config_list);
    for (const Value& row : layer_config_list.items()) {
        if (!row.is_sequence()) wrong_type("layer_config", "list", row);
        const auto& e = row.items();
        if (e.size() > 4) {
            throw tavex::TypeError(
                fmt::format("init() takes 6 positional arguments but {} were given", e.size() + 2));
        }
        if (e.size() < 4) {
            // Example: a 2-item row gives "init() missing 2 required positional arguments:
            // 'layer_type', 'args'".
            static const char* const kNames[] = {"id", "input_id", "layer_type", "args"};
            std::vector<std::string> absent;
            for (std::size_t i = e.size(); i < 4; ++i)
                absent.push_back(fmt::format("'{}'", kNames[i]));
            throw tavex::TypeError(
                fmt::format("init() missing {} required positional argument{}: {}", absent.size(),
                            absent.size() == 1 ? "" : "s", fmt::join(absent, ", ")));
        }
        if (!e[0].is_int()) wrong_type("id", "int", e[0]);
        // input_id is one int or a list of ints; a list with any non-int item is rejected with the
        // whole list shown.
        if (e[1].is_list()) {
            for (const Value& v : e[1].items())
                if (!v.is_int()) wrong_type("input_id", "one of (int, list[int])", e[1]);
        } else if (!e[1].is_int()) {
            wrong_type("input_id", "one of (int, list[int])", e[1]);
        }
        if (!e[2].is_str()) wrong_type("layer_type", "str", e[2]);
        // The layer is built with the model's shared table and this submodule, along with the
        // row's four values.
        std::shared_ptr<BaseLayer> layer = BaseLayer::init(
            base_model.table, *this, name_, e[0].as_int(), e[1], e[2].as_str(), e[3]);
        // Registered under its decimal id, so parameter names read like "<submodule>.<id>.<name>";
        // layers_ keeps the row order that forward runs.
        register_module(std::to_string(layer->id()), layer->module_ptr());
        layers_.push_back(std::move(layer));
    }
}

// The int is turned into its decimal string and looked up by the string overload.
BaseLayer& SubModule::operator[](int64_t id) const { return (*this)[std::to_string(id)]; }

// Linear search comparing decimal ids as text: id 7 matches "7" but not "07"; no match throws
// KeyError with the quoted key.
BaseLayer& SubModule::operator[](const std::string& key) const {
    for (const auto& layer : layers_)
        if (std::to_string(layer->id()) == key) return *layer;
    throw tavex::KeyError("'" + key + "'");
}

// ---------------------------------------------------------------------------------------------
// BaseModel

BaseModel::BaseModel(const std::string& yaml_source, bool str_byte)
    : torch::nn::Module("BaseModel") {
    // str_byte picks between YAML text and a file path; only the text route prints the layer
    // table, and both initialize weights after the network is built.
    if (str_byte) {
        parse_yaml_str(yaml_source);
    } else {
        parse_yaml(yaml_source);
    }
    initialize_weights(*this);
}

// Tag constructor: builds silently from an already parsed document, as deep_copy needs.
BaseModel::BaseModel(FromDocument, const Value& document) : torch::nn::Module("BaseModel") {
    build(document, /*verbose=*/false);
    initialize_weights(*this);
}

// Adds each given layer class to the layer registry.
void BaseModel::register_layers(
    const std::vector<std::shared_ptr<const LayerClass>>& layer_classes) {
    for (const auto& cls : layer_classes) LayerRegistry::register_class(cls);
}

// The whole file is read and rejected if it is not valid UTF-8, before any parsing.
void BaseModel::parse_yaml(const std::filesystem::path& yaml_path) {
    const std::string text = tavex::container::read_file(yaml_path);
    if (tavex::utf8::find_invalid(text) != std::string_view::npos)
        throw tavex::UnicodeError("'utf-8' codec can't decode " + yaml_path.string());
    build(tavex::yaml_load(text), /*verbose=*/false);
}

void BaseModel::parse_yaml_str(std::string_view yaml_str) {
    if (tavex::utf8::find_invalid(yaml_str) != std::string_view::npos)
        throw tavex::UnicodeError("'utf-8' codec can't decode the model description");
    const Value document = tavex::yaml_load(yaml_str);
    // Header of the layer table printed while building in verbose mode.
    std::cout << fmt::format("{:>4}{:>15}{:>14}   {:<12}{:<30}", "id", "input_id", "params",
                             "module", "arguments")
              << "\n";
    build(document, /*verbose=*/true);
    std::cout << "\n" << std::flush;
}

void BaseModel::build(const Value& document, bool verbose) {
    // The document is stored before it is checked, so `yaml` holds it even when build then throws.
    yaml = document;
    if (!document.is_dict()) {
        throw tavex::TypeError("'" + document.type_name() + "' object is not subscriptable");
    }
    // "forwards" is a list of paths, each a list of submodule names.
    forward_paths = document.at("forwards");
    // First appearance in the paths, so that the parameter order is the same on every run.
    std::vector<std::string> names;
    // Example: forwards [[a, b], [a, c]] gives names a, b, c, so a shared submodule is built and
    // registered only once.
    for (const Value& path : forward_paths.items()) {
        for (const Value& name : path.items()) {
            if (std::find(names.begin(), names.end(), name.as_str()) == names.end())
                names.push_back(name.as_str());
        }
    }
    for (const std::string& name : names) {
        if (verbose) std::cout << tavex::colorstr("blue", "* " + name + ": ") << "\n" << std::flush;
        // Each submodule is built from the document entry of the same name.
        auto sub = std::make_shared<SubModule>(*this, name, document.at(name));
        register_module(name, sub);
        submodules_.push_back(std::move(sub));
    }
}

// Looks the id up in the shared table; an unknown id throws KeyError carrying the bare number.
BaseLayer& BaseModel::layer(int64_t id) const {
    auto it = table.layers.find(id);
    if (it == table.layers.end()) throw tavex::KeyError(std::to_string(id));
    return *it->second;
}

SubModule& BaseModel::submodule(const std::string& name) const {
    for (const auto& sub : submodules_)
        if (sub->name() == name) return *sub;
    throw tavex::KeyError("'" + name + "'");
}

// Prints the failing layer's id, class, its input ids (such as "[-1, 4]") and the path, in red.
void BaseModel::print_layer_error(const BaseLayer& layer, int64_t path_id) const {
    std::cout << tavex::colorstr("red",
                                 fmt::format("Error occurs at layer: {} {}, input layer: {}, "
                                             "path_id: {}\n",
                                             layer.id(), layer.class_name(),
                                             id_list_text(layer.input_id()), path_id))
              << "\n"
              << std::flush;
}

// The catch-all rethrows the original exception unchanged after printing where it happened.
c10::IValue BaseModel::run_layer(BaseLayer& layer, const c10::IValue& arg,
                                 const std::vector<torch::Tensor>& caller, int64_t path_id) {
    try {
        return layer.call_preserving_input(arg, caller);
    } catch (...) {
        print_layer_error(layer, path_id);
        throw;
    }
}

// Python-style indexing: with 3 paths, -1 selects path 2, while 3 or -4 throw IndexError; a
// "forwards" that is not a sequence gives the NoneType message.
const Value& BaseModel::path_names(int64_t path_id) const {
    if (!forward_paths.is_sequence())
        throw tavex::TypeError("'NoneType' object is not subscriptable");
    const auto n_paths = static_cast<int64_t>(forward_paths.size());
    const int64_t index = path_id < 0 ? path_id + n_paths : path_id;
    if (index < 0 || index >= n_paths) throw tavex::IndexError("list index out of range");
    return forward_paths.items()[static_cast<std::size_t>(index)];
}

// An input id of -1 means the value carried along the path (the previous layer's output, or the
// forward input before the first layer); others come from the cache.
c10::IValue BaseModel::gather_inputs(const BaseLayer& layer, const c10::IValue& x,
                                     const std::unordered_map<int64_t, c10::IValue>& cache) {
    std::vector<c10::IValue> inputs;
    for (int64_t id : layer.input_id()) {
        if (id == -1) {
            inputs.push_back(x);
            continue;
        }
        auto it = cache.find(id);
        // Only layers in layers_need_cache are cached, and only after they ran in this call, so an
        // earlier or uncached id throws KeyError.
        if (it == cache.end()) throw tavex::KeyError(std::to_string(id));
        inputs.push_back(it->second);
    }
    // One input is passed as itself; several become a list in input_id order, e.g. [-1, 4] gives
    // [x, cache[4]].
    if (inputs.size() == 1) return inputs.front();
    c10::impl::GenericList list(c10::AnyType::get());
    for (auto& v : inputs) list.push_back(std::move(v));
    return c10::IValue(std::move(list));
}

// x is carried from layer to layer across the path's submodules in order; the cache lives for one
// call only.
c10::IValue BaseModel::forward(const c10::IValue& input, int64_t path_id) {
    const Value& names = path_names(path_id);
    std::unordered_map<int64_t, c10::IValue> cache;
    c10::IValue x = input;
    // Any layer may see the caller's own tensors: passed on unchanged, as views, or cached.
    const std::vector<torch::Tensor> caller = tensors_in(input);
    for (const Value& name : names.items()) {
        for (const auto& layer : submodule(name.as_str()).layers()) {
            const c10::IValue arg = gather_inputs(*layer, x, cache);
            x = run_layer(*layer, arg, caller, path_id);
            if (table.layers_need_cache.count(layer->id())) cache[layer->id()] = x;
        }
    }
    return x;
}

// Switches to eval mode when training and never switches back; runs without gradient tracking.
c10::IValue BaseModel::predict(const c10::IValue& x, int64_t path_id) {
    torch::NoGradGuard no_grad;
    if (is_training()) eval();
    return forward(x, path_id);
}

namespace {

// The first parameter supplies the device and dtype for converted images, so a network without
// parameters cannot take image input.
torch::Tensor first_parameter(torch::nn::Module& m) {
    const auto params = m.parameters();
    if (params.empty()) throw tavex::RuntimeError("the network has no parameters");
    return params.front();
}

}  // namespace

// The image is converted to a tensor and moved to the first parameter's device and dtype before
// the forward pass.
c10::IValue BaseModel::predict_img(const tavex::NdArray& img, int64_t path_id) {
    torch::NoGradGuard no_grad;
    if (is_training()) eval();
    const torch::Tensor p = first_parameter(*this);
    return forward(img_to_tensor(img).to(p.device(), p.scalar_type()), path_id);
}

c10::IValue BaseModel::predict_img(const cv::Mat& img, int64_t path_id) {
    torch::NoGradGuard no_grad;
    if (is_training()) eval();
    const torch::Tensor p = first_parameter(*this);
    return forward(img_to_tensor(img).to(p.device(), p.scalar_type()), path_id);
}

// This overload passes the input as is, with no conversion or device move.
c10::IValue BaseModel::predict_img(const c10::IValue& x, int64_t path_id) {
    torch::NoGradGuard no_grad;
    if (is_training()) eval();
    return forward(x, path_id);
}

// Only the first item is converted and moved; the rest are appended unchanged, and the whole
// becomes a tuple or a list according to as_tuple.
c10::IValue BaseModel::predict_img(const tavex::NdArray& first,
                                   const std::vector<c10::IValue>& rest, int64_t path_id,
                                   bool as_tuple) {
    torch::NoGradGuard no_grad;
    if (is_training()) eval();
    const torch::Tensor p = first_parameter(*this);
    std::vector<c10::IValue> items{img_to_tensor(first).to(p.device(), p.scalar_type())};
    items.insert(items.end(), rest.begin(), rest.end());
    if (as_tuple) return forward(c10::ivalue::Tuple::create(std::move(items)), path_id);
    c10::impl::GenericList list(c10::AnyType::get());
    for (auto& v : items) list.push_back(std::move(v));
    return forward(c10::IValue(std::move(list)), path_id);
}

namespace {

// Loads the weights read from a file strictly, moves the network and says where they came from.
void load_weights(BaseModel& model, const tavex::WeightEntries& weights, torch::Device device,
                  const std::string& shown_as) {
    // Each stored array becomes a tensor, the strict load checks and copies them, and the network
    // moves to the device only after a successful load.
    std::vector<std::pair<std::string, torch::Tensor>> entries;
    entries.reserve(weights.size());
    for (const auto& [name, array] : weights) entries.emplace_back(name, ndarray_to_tensor(array));
    load_state_dict(model, entries, /*strict=*/true);
    model.to(device);
    // The message is printed only after the load succeeded.
    std::cout << "Model loaded from " << shown_as << "\n" << std::flush;
}

}  // namespace

void BaseModel::load(const std::filesystem::path& pth_path, torch::Device device,
                     const tavex::WeightFileLimits& limits) {
    // Read a piece at a time, each record straight into its tensor: never the whole file.
    load_weights(*this, tavex::weight_file_load(pth_path, limits), device, pth_path.string());
}

// Same as load but from bytes in memory; shown_as is used only in the printed message.
void BaseModel::load_bytes(std::string_view bytes, torch::Device device,
                           const std::string& shown_as, const tavex::WeightFileLimits& limits) {
    load_weights(*this, tavex::weight_file_loads(bytes, limits), device, shown_as);
}

// ---------------------------------------------------------------------------------------------
// Parameter selection

ParameterSelection ParameterSelection::from_value(const Value& select) {
    // None gives the default selection; a string names a submodule; an int or bool is taken
    // through as_int; a list is converted item by item.
    if (select.is_none()) return {};
    if (select.is_str()) return ParameterSelection(select.as_str());
    if (select.is_int() || select.is_bool()) return ParameterSelection(select.as_int());
    if (select.is_list()) {
        std::vector<ParameterSelection> parts;
        for (const Value& item : select.items()) parts.push_back(from_value(item));
        return ParameterSelection(std::move(parts));
    }
    // Any other type selects nothing instead of raising.
    ParameterSelection nothing;
    nothing.kind_ = Kind::Nothing;
    return nothing;
}

// None means no layer restriction; a list must hold only ints, and a non-int item throws KeyError
// with its repr.
std::optional<std::vector<int64_t>> layer_ids_from_value(const Value& layer_id) {
    if (layer_id.is_none()) return std::nullopt;
    if (!layer_id.is_list()) wrong_type("layer_id", "one of (list, NoneType)", layer_id);
    std::vector<int64_t> ids;
    for (const Value& id : layer_id.items()) {
        if (!id.is_int()) throw tavex::KeyError(tavex::py_repr(id));
        ids.push_back(id.as_int());
    }
    return ids;
}

// Parameters are appended in selection order without removing duplicates: selecting path 0 and a
// submodule inside it yields that submodule's parameters twice.
std::vector<torch::Tensor> BaseModel::parameters(
    const ParameterSelection& select, const std::optional<std::vector<int64_t>>& layer_id,
    bool recurse) const {
    std::vector<torch::Tensor> out;
    auto add = [&](const torch::nn::Module& m) {
        for (const auto& p : m.parameters(recurse)) out.push_back(p);
    };
    std::function<void(const ParameterSelection&)> take = [&](const ParameterSelection& s) {
        switch (s.kind()) {
            case ParameterSelection::Kind::All:
                // With layer ids, "All" gathers only those layers' parameters, each looked up
                // through layer(), which throws for an unknown id.
                if (layer_id) {
                    for (int64_t id : *layer_id) add(layer(id).module());
                } else {
                    add(static_cast<const torch::nn::Module&>(*this));
                }
                break;
            case ParameterSelection::Kind::List:
                for (const auto& part : s.list()) take(part);
                break;
            case ParameterSelection::Kind::Name:
                add(submodule(s.name()));
                break;
            case ParameterSelection::Kind::Path: {
                // Negative path indices wrap as in path_names.
                const auto n = static_cast<int64_t>(forward_paths.size());
                const int64_t i = s.path() < 0 ? s.path() + n : s.path();
                if (i < 0 || i >= n) throw tavex::IndexError("list index out of range");
                for (const Value& name : forward_paths.items()[static_cast<std::size_t>(i)].items())
                    add(submodule(name.as_str()));
                break;
            }
            case ParameterSelection::Kind::Nothing:
                break;
        }
    };
    take(select);
    return out;
}

// Sets requires_grad on each selected parameter: false freezes, true unfreezes.
void BaseModel::freeze(bool requireds_grad, const ParameterSelection& select,
                       const std::optional<std::vector<int64_t>>& layer_id) {
    for (torch::Tensor& p : parameters(select, layer_id)) p.requires_grad_(requireds_grad);
}

// Counts Conv2d and BatchNorm2d modules across the whole tree, the root included, and prints both
// totals.
void BaseModel::count_conv_bn_layers() const {
    int64_t convs = 0, bns = 0;
    auto count = [&](const torch::nn::Module& m) {
        if (dynamic_cast<const torch::nn::Conv2dImpl*>(&m)) ++convs;
        if (dynamic_cast<const torch::nn::BatchNorm2dImpl*>(&m)) ++bns;
    };
    count(*this);
    for (const auto& m : modules(/*include_self=*/false)) count(*m);
    std::cout << "Conv2d: " << convs << ", BatchNorm2d: " << bns << "\n" << std::flush;
}

// Fuses in place and returns the model so calls can be chained.
BaseModel& BaseModel::fuse() {
    std::cout << "Fusing layers... \n" << std::flush;
    fuse_all(*this);
    return *this;
}

// ---------------------------------------------------------------------------------------------
// Profiling and feature maps

namespace {

// A tensor cloned; a list rebuilt with its tensors cloned and its other values deep-copied; any
// other value (a tuple too) as it is.
c10::IValue profiling_copy(const c10::IValue& x) {
    // Cloning gives the ten timed calls their own input, so no call can change the value the path
    // continues with.
    if (x.isTensor()) return c10::IValue(x.toTensor().clone());
    if (x.isList()) {
        c10::impl::GenericList list(c10::AnyType::get());
        for (const c10::IValue& item : x.toListRef())
            list.push_back(item.isTensor() ? c10::IValue(item.toTensor().clone())
                                           : item.deepcopy());
        return c10::IValue(std::move(list));
    }
    return x;
}

// Column widths match the header printed by BaseModel::profile.
std::string profile_row(const std::string& id, double time_ms, double gflops, int64_t params,
                        const std::string& module) {
    return fmt::format("{:>4}{:>11.2f} {:>10.2f} {:>10}  {}", id, time_ms, gflops, params, module);
}

// A PNG with its resolution recorded: a pHYs chunk (pixels per metre) right after the header
// chunk, which OpenCV's encoder does not write.
std::string png_with_dpi(const cv::Mat& bgr, double dpi) {
    // The encoded PNG starts with the signature and the header chunk; the new chunk is spliced in
    // after them.
    std::vector<uchar> png;
    if (!cv::imencode(".png", bgr, png)) throw tavex::RuntimeError("cannot encode the feature map");
    // Dots per inch to pixels per metre: 300 / 0.0254 ≈ 11811.02, rounded to 11811.
    const auto ppm = static_cast<uint32_t>(std::lround(dpi / 0.0254));
    auto be32 = [](std::string& out, uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
    };
    std::string chunk;
    // The chunk's data length: two 4-byte resolutions plus one unit byte.
    be32(chunk, 9);
    chunk += "pHYs";
    be32(chunk, ppm);
    be32(chunk, ppm);
    chunk.push_back(1);  // unit: metre
    // The CRC covers the chunk type and data (4 + 9 = 13 bytes) but not the length field.
    const auto* type_and_data = reinterpret_cast<const Bytef*>(chunk.data() + 4);
    be32(chunk, static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), type_and_data, 13)));
    // Signature (8 bytes), then IHDR: length, type, 13 data bytes, CRC.
    constexpr std::size_t kAfterHeader = 8 + 4 + 4 + 13 + 4;
    std::string out(png.begin(), png.begin() + kAfterHeader);
    out += chunk;
    out.append(png.begin() + kAfterHeader, png.end());
    return out;
}

}  // namespace

BaseLayer::Profile BaseLayer::profile(const c10::IValue& x) {
    const c10::IValue input = profiling_copy(x);
    // No operation counter is part of the kit: the operation count is always 0.
    const double gflops = 0;
    // Ten calls on the copied input; elapsed seconds × 100 equals ms × 1000 / 10, the average per
    // call, e.g. 0.05 s gives 5 ms.
    const double t0 = time_sync();
    for (int i = 0; i < 10; ++i) call(input);
    const double time_ms = (time_sync() - t0) * 100;
    const int64_t params = num_parameters();
    std::cout << profile_row(std::to_string(id()), time_ms, gflops, params, class_name()) << "\n"
              << std::flush;
    return {time_ms, gflops, params};
}

void BaseLayer::feature_visualize(const c10::IValue& x, int64_t n,
                                  const std::filesystem::path& save_dir) const {
    // The directory is created even when nothing is saved afterwards.
    std::filesystem::create_directories(save_dir);
    // Non-tensor outputs are silently skipped; a tensor must be 4-D (batch, channels, height,
    // width), and only batch item 0 is drawn.
    if (!x.isTensor()) return;
    const torch::Tensor t = x.toTensor();
    if (t.dim() > 4) throw tavex::ValueError("too many values to unpack (expected 4)");
    if (t.dim() < 4) {
        throw tavex::ValueError(
            fmt::format("not enough values to unpack (expected 4, got {})", t.dim()));
    }
    const int64_t channels = t.size(1), h = t.size(2), w = t.size(3);
    // Maps one pixel high or wide are not drawn; n is capped at the channel count.
    if (h <= 1 || w <= 1) return;
    n = std::min(n, channels);
    if (n < 1) return;
    const std::filesystem::path file =
        save_dir / fmt::format("id_{}_{}_features.png", id(), class_name());
    const torch::Tensor sample = t[0].detach().to(torch::kCPU, torch::kFloat).contiguous();

    // Panels of at least 96 pixels on their longer side, 8 to a row, 1 % of a panel apart.
    constexpr int kColumns = 8;
    // Ceiling division: a 20×40 map gives scale (96 + 39) / 40 = 3, panels 60×120, gap lround(1.2)
    // = 1; 20 channels need 3 rows, a 182×967 grid.
    const int scale =
        std::max<int>(1, static_cast<int>((96 + std::max(h, w) - 1) / std::max(h, w)));
    const int ph = static_cast<int>(h) * scale, pw = static_cast<int>(w) * scale;
    const int gap = std::max(1, static_cast<int>(std::lround(0.01 * pw)));
    const int rows = static_cast<int>((n + kColumns - 1) / kColumns);
    cv::Mat grid(rows * ph + (rows - 1) * gap, kColumns * pw + (kColumns - 1) * gap, CV_8UC3,
                 cv::Scalar::all(255));
    for (int i = 0; i < rows * kColumns; ++i) {
        const cv::Rect panel((i % kColumns) * (pw + gap), (i / kColumns) * (ph + gap), pw, ph);
        // Slots past the last channel in the final row get only a black one-pixel frame.
        if (i >= n) {
            // An empty panel keeps its frame.
            cv::rectangle(grid, panel, cv::Scalar::all(0), 1);
            continue;
        }
        // Wraps the channel's float data without copying; this relies on `sample` being contiguous
        // float on the CPU and outliving `values`.
        cv::Mat values(static_cast<int>(h), static_cast<int>(w), CV_32F,
                       sample[i].data_ptr<float>());
        double lo = 0, hi = 0;
        cv::minMaxLoc(values, &lo, &hi);
        cv::Mat unit;
        // Min-max scaling to 0..1; a constant map gets scale and offset 0, so it becomes all
        // zeros.
        values.convertTo(unit, CV_32F, hi > lo ? 1.0 / (hi - lo) : 0.0,
                         hi > lo ? -lo / (hi - lo) : 0.0);
        cv::Mat rgb = tavex::cm::viridis(unit), bgr;
        // The colormap output is converted from RGB to OpenCV's BGR order, then scaled by 255 into
        // 8-bit channels.
        cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
        bgr.convertTo(bgr, CV_8UC3, 255.0);
        // Nearest-neighbour scaling keeps each value a solid block and writes straight into the
        // panel's region of the grid.
        cv::resize(bgr, grid(panel), panel.size(), 0, 0, cv::INTER_NEAREST);
    }
    std::cout << "Saving " << file.string() << "... (" << n << "/" << channels << ")\n"
              << std::flush;
    // Written atomically as a PNG recording 300 dpi.
    tavex::container::write_file_atomic(file, png_with_dpi(grid, 300));
}

std::shared_ptr<BaseModel> BaseModel::deep_copy() const {
    // The copy is rebuilt silently from the stored document, then takes the source's fused state,
    // modes and tensor values.
    auto copy = std::shared_ptr<BaseModel>(new BaseModel(FromDocument{}, yaml));
    // Same folds and modes, module by module (parents first, as fuse_all walks).
    std::function<void(const torch::nn::Module&, torch::nn::Module&)> follow =
        [&](const torch::nn::Module& from, torch::nn::Module& to) {
            // Fusing the copy's matching modules first keeps its parameter and buffer names in
            // line with the source's before values are taken by name.
            auto* folded = dynamic_cast<const Fusable*>(&from);
            if (folded && folded->fused()) {
                if (auto* target = dynamic_cast<Fusable*>(&to); target && !target->fused())
                    target->fuse();
            }
            // Each module takes the source module's training flag; children are matched by name,
            // and unmatched ones are skipped.
            to.train(from.is_training());
            const auto to_children = to.named_children();
            for (const auto& child : from.named_children()) {
                if (const auto* c = to_children.find(child.key())) follow(*child.value(), **c);
            }
        };
    follow(*this, *copy);
    auto take = [](torch::OrderedDict<std::string, torch::Tensor> from,
                   torch::OrderedDict<std::string, torch::Tensor> to) {
        torch::NoGradGuard no_grad;
        for (const auto& item : from) {
            torch::Tensor* target = to.find(item.key());
            if (!target || !item.value().defined()) continue;
            // set_data replaces the copy's tensor data with a detached clone, so the copy shares
            // no storage with the source and shapes may differ.
            target->set_data(item.value().detach().clone());
            // Mirrors frozen or trainable state for leaf tensors; names missing from the copy were
            // skipped above.
            if (target->is_leaf()) target->requires_grad_(item.value().requires_grad());
        }
    };
    take(named_parameters(), copy->named_parameters());
    take(named_buffers(), copy->named_buffers());
    return copy;
}

BaseLayer::Profile BaseModel::profile(
    const std::optional<std::vector<std::vector<int64_t>>>& input_size,
    const std::optional<c10::IValue>& input, int64_t path_id, bool visualize) {
    const torch::Tensor p = first_parameter(*this);
    c10::IValue x;
    // An explicit input wins; otherwise random tensors are made, one per shape, on the first
    // parameter's device and dtype, by default a single 1×3×480×640.
    if (input) {
        x = *input;
    } else {
        const std::vector<std::vector<int64_t>> shapes =
            input_size.value_or(std::vector<std::vector<int64_t>>{{1, 3, 480, 640}});
        std::vector<torch::Tensor> tensors;
        for (const auto& shape : shapes)
            tensors.push_back(
                torch::randn(shape, torch::dtype(p.scalar_type()).device(p.device())));
        // One shape gives a plain tensor, several give a list in shape order.
        if (tensors.size() == 1) {
            x = c10::IValue(tensors.front());
        } else {
            c10::impl::GenericList list(c10::AnyType::get());
            for (auto& t : tensors) list.push_back(c10::IValue(t));
            x = c10::IValue(std::move(list));
        }
    }
    std::cout << tavex::colorstr(
                     "green",
                     fmt::format("Model Profile (path {}, device {}):", path_id, p.device().str()))
              << "\n"
              << fmt::format("{:>4}{:>11} {:>10} {:>10}  {}", "id", "time(ms)", "GFLOPs", "params",
                             "module")
              << "\n"
              << std::flush;

    // Profiling runs on a deep copy, so the repeated calls leave this model's own state, such as
    // running statistics in training mode, untouched.
    const std::shared_ptr<BaseModel> copy = deep_copy();
    std::unordered_map<int64_t, c10::IValue> cache;
    BaseLayer::Profile total;
    const std::vector<torch::Tensor> caller = tensors_in(x);
    // Layers run in the same order as forward, and each layer's row is added into the totals.
    for (const Value& name : copy->path_names(path_id).items()) {
        std::cout << tavex::colorstr("blue", "* " + name.as_str() + ": ") << "\n" << std::flush;
        for (const auto& layer : copy->submodule(name.as_str()).layers()) {
            const c10::IValue arg = gather_inputs(*layer, x, cache);
            try {
                const BaseLayer::Profile row = layer->profile(arg);
                total.time_ms += row.time_ms;
                total.gflops += row.gflops;
                total.params += row.params;
                // The caller's input stays unwritten, as in forward.
                x = layer->call_preserving_input(arg, caller);
            } catch (...) {
                print_layer_error(*layer, path_id);
                throw;
            }
            // The ids are looked up in this model's table; the copy was built from the same
            // document, so its layer ids are the same.
            if (table.layers_need_cache.count(layer->id())) cache[layer->id()] = x;
            if (visualize) {
                // The default directory is stored in save_dir on first use and kept for later
                // calls.
                if (!save_dir) save_dir = "runs/features";
                // At most 64 channels of each layer's output are drawn.
                layer->feature_visualize(x, 64, *save_dir);
            }
        }
    }
    // The totals row sums time and parameters over the path; the operation count stays 0, as each
    // layer reports 0.
    std::cout << fmt::format("{:>15.2f} {:>10.2f} {:>10}  Total \n", total.time_ms, total.gflops,
                             total.params)
              << "\n"
              << std::flush;
    return total;
}

}  // namespace torchconf
