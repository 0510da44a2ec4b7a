// The model container: building a network from its description, running its paths, weights.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <iostream>
#include <opencv2/core/mat.hpp>
#include <set>
#include <unordered_map>

#include "torchconf/base/base_model.h"
#include "torchconf/base/conv.h"
#include "torchconf/general.h"
#include "utils/container.h"
#include "utils/functions_helpers.h"
#include "utils/utf8.h"
#include "utils/weightfile.h"
#include "utils/yaml.h"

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
    std::unordered_map<std::string, torch::Tensor> given;
    for (const auto& [name, value] : entries) given[name] = value;

    struct Copy {
        torch::Tensor target;
        torch::Tensor value;
    };
    struct Take {
        CustomStateLoad* layer;
        std::string name;
        torch::Tensor value;
    };
    std::vector<Copy> copies;
    std::vector<Take> takes;
    std::vector<std::string> missing, unexpected, mismatched;

    // Pre-order, like Python's load: each module's own parameters and buffers, then its children.
    std::function<void(torch::nn::Module&, const std::string&)> visit =
        [&](torch::nn::Module& m, const std::string& prefix) {
            std::set<std::string> local;
            bool module_strict = strict;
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
                if (!target.defined() || local.count(name)) return;
                local.insert(name);
                auto it = given.find(prefix + name);
                if (it == given.end()) {
                    if (strict) missing.push_back(prefix + name);
                } else if (it->second.sizes() != target.sizes()) {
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
            if (module_strict) {
                for (const auto& [key, _] : entries) {
                    if (key.compare(0, prefix.size(), prefix) != 0) continue;
                    const std::string rest = key.substr(prefix.size());
                    const std::string head = rest.substr(0, rest.find('.'));
                    if (!local.count(head) && !children.count(head)) unexpected.push_back(key);
                }
            }
            for (const auto& c : m.named_children()) visit(*c.value(), prefix + c.key() + ".");
        };
    visit(module, "");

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
    torch::NoGradGuard no_grad;
    for (Take& t : takes) t.layer->take_own_entry(t.name, t.value);
    for (Copy& c : copies) c.target.copy_(c.value);
}

// ---------------------------------------------------------------------------------------------
// SubModule

SubModule::SubModule(BaseModel& base_model, std::string name, const Value& layer_config_list)
    : name_(std::move(name)) {
    if (!layer_config_list.is_list()) wrong_type("layer_config_list", "list", layer_config_list);
    for (const Value& row : layer_config_list.items()) {
        if (!row.is_sequence()) wrong_type("layer_config", "list", row);
        const auto& e = row.items();
        if (e.size() > 4) {
            throw tavex::TypeError(fmt::format(
                "init() takes 6 positional arguments but {} were given", e.size() + 2));
        }
        if (e.size() < 4) {
            static const char* const kNames[] = {"id", "input_id", "layer_type", "args"};
            std::vector<std::string> absent;
            for (std::size_t i = e.size(); i < 4; ++i) absent.push_back(fmt::format("'{}'", kNames[i]));
            throw tavex::TypeError(fmt::format("init() missing {} required positional argument{}: {}",
                                               absent.size(), absent.size() == 1 ? "" : "s",
                                               fmt::join(absent, ", ")));
        }
        if (!e[0].is_int()) wrong_type("id", "int", e[0]);
        if (e[1].is_list()) {
            for (const Value& v : e[1].items())
                if (!v.is_int()) wrong_type("input_id", "one of (int, list[int])", e[1]);
        } else if (!e[1].is_int()) {
            wrong_type("input_id", "one of (int, list[int])", e[1]);
        }
        if (!e[2].is_str()) wrong_type("layer_type", "str", e[2]);
        std::shared_ptr<BaseLayer> layer = BaseLayer::init(base_model.table, *this, name_,
                                                           e[0].as_int(), e[1], e[2].as_str(), e[3]);
        register_module(std::to_string(layer->id()), layer->module_ptr());
        layers_.push_back(std::move(layer));
    }
}

BaseLayer& SubModule::operator[](int64_t id) const { return (*this)[std::to_string(id)]; }

BaseLayer& SubModule::operator[](const std::string& key) const {
    for (const auto& layer : layers_)
        if (std::to_string(layer->id()) == key) return *layer;
    throw tavex::KeyError("'" + key + "'");
}

// ---------------------------------------------------------------------------------------------
// BaseModel

BaseModel::BaseModel(const std::string& yaml_source, bool str_byte)
    : torch::nn::Module("BaseModel") {
    if (str_byte) {
        parse_yaml_str(yaml_source);
    } else {
        parse_yaml(yaml_source);
    }
    initialize_weights(*this);
}

void BaseModel::register_layers(
    const std::vector<std::shared_ptr<const LayerClass>>& layer_classes) {
    for (const auto& cls : layer_classes) LayerRegistry::register_class(cls);
}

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
    std::cout << fmt::format("{:>4}{:>15}{:>14}   {:<12}{:<30}", "id", "input_id", "params",
                             "module", "arguments")
              << "\n";
    build(document, /*verbose=*/true);
    std::cout << "\n" << std::flush;
}

void BaseModel::build(const Value& document, bool verbose) {
    yaml = document;
    if (!document.is_dict()) {
        throw tavex::TypeError("'" + document.type_name() + "' object is not subscriptable");
    }
    forward_paths = document.at("forwards");
    // First appearance in the paths, so that the parameter order is the same on every run.
    std::vector<std::string> names;
    for (const Value& path : forward_paths.items()) {
        for (const Value& name : path.items()) {
            if (std::find(names.begin(), names.end(), name.as_str()) == names.end())
                names.push_back(name.as_str());
        }
    }
    for (const std::string& name : names) {
        if (verbose) std::cout << tavex::colorstr("blue", "* " + name + ": ") << "\n" << std::flush;
        auto sub = std::make_shared<SubModule>(*this, name, document.at(name));
        register_module(name, sub);
        submodules_.push_back(std::move(sub));
    }
}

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

c10::IValue BaseModel::run_layer(BaseLayer& layer, const c10::IValue& arg, bool first,
                                 int64_t path_id) {
    try {
        return first ? layer.call_preserving_input(arg) : layer.call(arg);
    } catch (...) {
        std::cout << tavex::colorstr("red", fmt::format(
                                                "Error occurs at layer: {} {}, input layer: {}, "
                                                "path_id: {}\n",
                                                layer.id(), layer.class_name(),
                                                id_list_text(layer.input_id()), path_id))
                  << "\n"
                  << std::flush;
        throw;
    }
}

c10::IValue BaseModel::forward(const c10::IValue& input, int64_t path_id) {
    if (!forward_paths.is_sequence()) throw tavex::TypeError("'NoneType' object is not subscriptable");
    const auto n_paths = static_cast<int64_t>(forward_paths.size());
    const int64_t index = path_id < 0 ? path_id + n_paths : path_id;
    if (index < 0 || index >= n_paths) throw tavex::IndexError("list index out of range");

    std::unordered_map<int64_t, c10::IValue> cache;
    c10::IValue x = input;
    bool first = true;
    for (const Value& name : forward_paths.items()[static_cast<std::size_t>(index)].items()) {
        for (const auto& layer : submodule(name.as_str()).layers()) {
            std::vector<c10::IValue> inputs;
            for (int64_t id : layer->input_id()) {
                if (id == -1) {
                    inputs.push_back(x);
                    continue;
                }
                auto it = cache.find(id);
                if (it == cache.end()) throw tavex::KeyError(std::to_string(id));
                inputs.push_back(it->second);
            }
            c10::IValue arg;
            if (inputs.size() == 1) {
                arg = inputs.front();
            } else {
                c10::impl::GenericList list(c10::AnyType::get());
                for (auto& v : inputs) list.push_back(std::move(v));
                arg = c10::IValue(std::move(list));
            }
            // Only the first layer can see the caller's own input.
            x = run_layer(*layer, arg, first, path_id);
            first = false;
            if (table.layers_need_cache.count(layer->id())) cache[layer->id()] = x;
        }
    }
    return x;
}

c10::IValue BaseModel::predict(const c10::IValue& x, int64_t path_id) {
    torch::NoGradGuard no_grad;
    if (is_training()) eval();
    return forward(x, path_id);
}

namespace {

torch::Tensor first_parameter(torch::nn::Module& m) {
    const auto params = m.parameters();
    if (params.empty()) throw tavex::RuntimeError("the network has no parameters");
    return params.front();
}

}  // namespace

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

c10::IValue BaseModel::predict_img(const c10::IValue& x, int64_t path_id) {
    torch::NoGradGuard no_grad;
    if (is_training()) eval();
    return forward(x, path_id);
}

c10::IValue BaseModel::predict_img(const tavex::NdArray& first, const std::vector<c10::IValue>& rest,
                                   int64_t path_id, bool as_tuple) {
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

void BaseModel::load(const std::filesystem::path& pth_path, torch::Device device) {
    load_bytes(tavex::container::read_file(pth_path), device, pth_path.string());
}

void BaseModel::load_bytes(std::string_view bytes, torch::Device device,
                           const std::string& shown_as) {
    const tavex::WeightEntries weights = tavex::weight_file_loads(bytes);
    std::vector<std::pair<std::string, torch::Tensor>> entries;
    entries.reserve(weights.size());
    for (const auto& [name, array] : weights) entries.emplace_back(name, ndarray_to_tensor(array));
    load_state_dict(*this, entries, /*strict=*/true);
    to(device);
    std::cout << "Model loaded from " << shown_as << "\n" << std::flush;
}

// ---------------------------------------------------------------------------------------------
// Parameter selection

ParameterSelection ParameterSelection::from_value(const Value& select) {
    if (select.is_none()) return {};
    if (select.is_str()) return ParameterSelection(select.as_str());
    if (select.is_int() || select.is_bool()) return ParameterSelection(select.as_int());
    if (select.is_list()) {
        std::vector<ParameterSelection> parts;
        for (const Value& item : select.items()) parts.push_back(from_value(item));
        return ParameterSelection(std::move(parts));
    }
    ParameterSelection nothing;
    nothing.kind_ = Kind::Nothing;
    return nothing;
}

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

std::vector<torch::Tensor> BaseModel::parameters(const ParameterSelection& select,
                                                 const std::optional<std::vector<int64_t>>& layer_id,
                                                 bool recurse) const {
    std::vector<torch::Tensor> out;
    auto add = [&](const torch::nn::Module& m) {
        for (const auto& p : m.parameters(recurse)) out.push_back(p);
    };
    std::function<void(const ParameterSelection&)> take = [&](const ParameterSelection& s) {
        switch (s.kind()) {
            case ParameterSelection::Kind::All:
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

void BaseModel::freeze(bool requireds_grad, const ParameterSelection& select,
                       const std::optional<std::vector<int64_t>>& layer_id) {
    for (torch::Tensor& p : parameters(select, layer_id)) p.requires_grad_(requireds_grad);
}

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

BaseModel& BaseModel::fuse() {
    std::cout << "Fusing layers... \n" << std::flush;
    fuse_all(*this);
    return *this;
}

}  // namespace torchconf
