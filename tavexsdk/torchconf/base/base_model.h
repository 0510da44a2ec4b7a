// Layer construction for model descriptions: the BaseLayer mixin every built layer carries, the
// process-wide layer registry, and BaseLayer::init, which turns one description row
// (id, input ids, layer type, arguments) into a layer.
//
// Layer types named by text resolve by name only, never by evaluating the text:
// 1. a registry key (a name registered with LayerRegistry::register_class, or a text an earlier
//    row resolved);
// 2. a plain name of the layer namespace: the layer classes exported by the convolution module,
//    then those of the block module (so DwPwConv is the block module's class);
// 3. "nn.X" or "torch.nn.X" for the LibTorch module classes of a fixed table (Conv2d, BatchNorm2d,
//    Upsample, ReLU, ...; see nn_layer_names()), with their Python signatures.
// Names of the namespace that are no layer classes (Activation, Attention, autopad, torch, nn, F,
// colorstr, BaseModel, ...) raise TypeError; anything else NameError, or AttributeError for an
// unknown nn.X. The tactile blocks are reachable only through registration.
//
// A built layer is an instance of LayerOf<Impl>: the layer class Impl (a LibTorch module, so its
// state-dict keys stay exactly those of Impl) combined with BaseLayer. A registry entry is a
// LayerClass, Python's derived class "Layer.<name>": two rows naming the same text get the very
// same LayerClass object.
//
// Adding a layer class (as the tactile blocks do): make it a LibTorch module that registers its
// members under Python's attribute names, give it a static signature() (an OptionsSignature
// helps) and a constructor from BoundArgs, take one tensor in forward or define
// forward_value(const c10::IValue&) for lists and pairs, implement Fusable if it folds, and call
//   LayerRegistry::register_class(layer_class<MarkerHead2Impl>("MarkerHead2"));
//
// What the model container does with these: it owns a LayerTable; each of its submodules is a
// torch::nn::Module whose children are the layers built so far, registered under the decimal text
// of their ids right after init() returns; it runs every layer through call_preserving_input()
// with the network's input tensors; it folds with fuse_all(), converts with half() and lists
// weights with state_dict() (general.h), never Module::to(kHalf).
//
// This header pulls in LibTorch: include it only from code linked to tavex_torchconf.
#pragma once

#include <torch/torch.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "torchconf/base/signature.h"
#include "utils/archive/weightfile.h"
#include "utils/errors.h"
#include "utils/value/ndarray.h"
#include "utils/value/value.h"

namespace cv {
class Mat;
}

namespace torchconf {

// A name that does not resolve (Python's NameError).
class NameError : public tavex::detail::PyBase<std::invalid_argument> {
public:
    explicit NameError(const std::string& message) : PyBase(message) {}
    const char* py_type() const noexcept override { return "NameError"; }
};

class BaseLayer;

// A layer class as the registry holds it.
class LayerClass : public std::enable_shared_from_this<LayerClass> {
public:
    using Factory = std::function<std::shared_ptr<BaseLayer>(const CallArgs& call)>;

    // `own_name` is the class's own name (Conv, Upsample, MarkerHead2); the derived name is
    // "Layer." + own_name.
    LayerClass(std::string own_name, Factory factory);

    const std::string& name() const { return name_; }  // "Layer.Conv"
    std::string class_name() const;                    // the part after the last "."
    // Constructs a layer from the call's arguments and binds it to this class (which must be held
    // by a shared_ptr).
    std::shared_ptr<BaseLayer> create(const CallArgs& call) const;

private:
    std::string name_;
    Factory factory_;
};

// The container's id table and cache set, which layer construction fills.
struct LayerTable {
    // id -> layer, over every submodule of a model (ids are unique model-wide).
    std::map<int64_t, std::shared_ptr<BaseLayer>> layers;
    // ids whose outputs a later layer reads.
    std::set<int64_t> layers_need_cache;
};

// The tensors a value holds: the value itself, or those of a list or tuple at any depth.
std::vector<torch::Tensor> tensors_in(const c10::IValue& x);

// The mixin of every layer built from a description: id, input ids, class, and the uniform call.
class BaseLayer {
public:
    virtual ~BaseLayer() = default;

    // The layer as a LibTorch module (for registering it in a submodule, moving, fusing...).
    virtual torch::nn::Module& module() = 0;
    const torch::nn::Module& module() const { return const_cast<BaseLayer*>(this)->module(); }
    virtual std::shared_ptr<torch::nn::Module> module_ptr() = 0;
    // Runs the layer's forward on the running value: a tensor, or the list of the row's inputs.
    virtual c10::IValue call(const c10::IValue& x) = 0;

    // Builds the layer of one description row:
    // 1. splits `args` (a list) into positional values and keywords (mappings merged);
    // 2. resolves `layer_type` (see the top of this file), entering a new text in the registry;
    //    a resolution failure propagates at once, printing nothing;
    // 3. constructs the layer; if the constructor fails, prints in red "Error occurs at layer:
    //    <id> <layer_type>, input layer: <input_id>" and an empty line, then rethrows (a
    //    LayerArgumentError, an argument LibTorch cannot build with, with "layer <id>
    //    (<layer_type>): " before its message);
    // 4. records the id in `base_model` (ValueError "Layer id <id> already exists.");
    // 5. resolves input ids: -1 stays; an entry below -1 becomes the id of the layer that many rows
    //    above in `sub_module` (whose children are the layers built so far, keyed by their id
    //    text), ValueError "Input id <n> is out of range of submodule <name>." when there are too
    //    few; every entry other than -1 is added to layers_need_cache.
    static std::shared_ptr<BaseLayer> init(LayerTable& base_model,
                                           const torch::nn::Module& sub_module,
                                           std::string_view sub_module_name, int64_t id,
                                           const tavex::Value& input_id,
                                           const std::string& layer_type, const tavex::Value& args);

    const LayerClass& layer_class() const;
    std::string class_name() const { return layer_class().class_name(); }
    int64_t id() const { return id_; }
    void set_id(int64_t id, LayerTable& base_model);
    const std::vector<int64_t>& input_id() const { return input_id_; }
    void set_input_id(std::vector<int64_t> input_id) { input_id_ = std::move(input_id); }
    // Total element count of the layer's parameters (nested ones included; buffers excluded).
    int64_t num_parameters() const;
    // True when the layer is an activation that writes into its input (an in-place ReLU, for
    // instance). Inside a network it keeps doing so, as trained weights rely on it.
    bool overwrites_input() const;
    // call() on a value that may share memory with what the caller still owns (`caller`: the
    // network's input tensors, see tensors_in()): a layer that overwrites its input gets a copy
    // when its input is one of them or a view of one (passed on by an identity, Mux, Slice or
    // Demux, or read back from the output cache), so the caller's array is never written.
    c10::IValue call_preserving_input(const c10::IValue& x,
                                      const std::vector<torch::Tensor>& caller);
    // The same with all of `x` the caller's.
    c10::IValue call_preserving_input(const c10::IValue& x);

    // One layer measured on one input: the mean milliseconds of a forward call over ten calls, the
    // GFLOPs of one call (always 0: the kit has no operation counter) and num_parameters(). The
    // layer runs on a copy of the input (tensors cloned, also inside a list), under the caller's
    // mode and gradient setting. Prints one row of the profiling table; catches nothing.
    struct Profile {
        double time_ms = 0;
        double gflops = 0;
        int64_t params = 0;
    };
    Profile profile(const c10::IValue& x);
    // Draws the channels of sample 0 of a B x C x H x W output (at most `n`, 8 per row) as a grid
    // of colour-mapped panels, each scaled to its own value range, and saves it at 300 dpi as
    // save_dir / "id_<id>_<class>_features.png", printing "Saving <file>... (<drawn>/<C>)".
    // save_dir and its parents are created first. Values other than tensors, outputs of height or
    // width 1, and n below 1 draw nothing; a tensor of other than four dimensions raises
    // ValueError.
    void feature_visualize(const c10::IValue& x, int64_t n = 64,
                           const std::filesystem::path& save_dir = "runs/features") const;

private:
    friend class LayerClass;
    std::shared_ptr<const LayerClass> class_;
    int64_t id_ = 0;
    std::vector<int64_t> input_id_;
};

// A layer class Impl combined with the mixin. Impl's forward decides the call: forward_value
// (c10::IValue) when Impl has one, else forward on one tensor.
template <class Impl>
class LayerOf : public Impl, public BaseLayer {
public:
    using Impl::Impl;

    torch::nn::Module& module() override { return *this; }
    std::shared_ptr<torch::nn::Module> module_ptr() override { return this->shared_from_this(); }
    c10::IValue call(const c10::IValue& x) override {
        if constexpr (requires(Impl & m, const c10::IValue& v) { m.forward_value(v); }) {
            return this->forward_value(x);
        } else {
            return c10::IValue(this->forward(x.toTensor()));
        }
    }
};

// The LayerClass of a kit layer class: Impl has a static signature() and a constructor from
// BoundArgs.
template <class Impl>
std::shared_ptr<const LayerClass> layer_class(std::string own_name) {
    return std::make_shared<const LayerClass>(std::move(own_name), [](const CallArgs& call) {
        return std::static_pointer_cast<BaseLayer>(
            std::make_shared<LayerOf<Impl>>(Impl::signature().bind(call)));
    });
}

// The process-wide registry, guarded by a mutex. Entries are never removed.
class LayerRegistry {
public:
    // The entry of `text`, or null.
    static std::shared_ptr<const LayerClass> find(std::string_view text);
    // The entry of `text`; when absent, resolves the text by name and enters the result under it.
    static std::shared_ptr<const LayerClass> resolve(const std::string& text);
    // Enters `cls` under its own name (class_name()), replacing an entry of that name.
    static void register_class(std::shared_ptr<const LayerClass> cls);
    // The registry's keys, sorted.
    static std::vector<std::string> keys();
};

// Resolves a layer type text by name (steps 2 and 3 above) without touching the registry.
std::shared_ptr<const LayerClass> resolve_layer_name(const std::string& text);

// The class names reachable as nn.X / torch.nn.X.
std::vector<std::string> nn_layer_names();

// ---------------------------------------------------------------------------------------------
// Weights

// A layer that takes some of its own state-dictionary entries itself before the ordinary loading
// (the marker-grid head takes its lattice, whatever its shape). Entries it names must be present
// (KeyError naming the missing key, before anything is changed); it is then handed their values,
// and its own surplus entries are not reported.
class CustomStateLoad {
public:
    virtual ~CustomStateLoad() = default;
    virtual std::vector<std::string> own_entry_names() const = 0;  // names inside the layer
    virtual void take_own_entry(const std::string& name, const torch::Tensor& value) = 0;
};

// Loads name -> tensor entries into `module` by the names state_dict() gives, as Python's
// load_state_dict does: with `strict`, every parameter and buffer must be present and no other
// name may be (surplus entries directly under a CustomStateLoad layer excepted). Everything is
// checked before anything is copied, so a failed load changes nothing: RuntimeError "Error(s) in
// loading state_dict for <name>:" listing the missing keys, the unexpected keys and the size
// mismatches. Values are cast to each tensor's dtype and device.
void load_state_dict(torch::nn::Module& module,
                     const std::vector<std::pair<std::string, torch::Tensor>>& entries,
                     bool strict = true);

// ---------------------------------------------------------------------------------------------
// The model container

class BaseModel;

// A selection of a network's parameters: nothing (every parameter), a submodule name, a forward
// path number (negative counts from the end), or a list of selections taken in turn. It has no
// conversion from bool, so a truth value meant as LibTorch's `recurse` cannot pass for a path.
class ParameterSelection {
public:
    ParameterSelection() = default;
    ParameterSelection(std::string submodule) : kind_(Kind::Name), name_(std::move(submodule)) {}
    ParameterSelection(const char* submodule) : ParameterSelection(std::string(submodule)) {}
    ParameterSelection(int path) : kind_(Kind::Path), path_(path) {}
    ParameterSelection(int64_t path) : kind_(Kind::Path), path_(path) {}
    ParameterSelection(std::vector<ParameterSelection> list)
        : kind_(Kind::List), list_(std::move(list)) {}
    ParameterSelection(bool) = delete;
    // From a plain value: text, integer (a truth value counts as 0 or 1), list, None; anything
    // else (a tuple, a float) selects nothing at all.
    static ParameterSelection from_value(const tavex::Value& select);

    enum class Kind { All, Name, Path, List, Nothing };
    Kind kind() const { return kind_; }
    const std::string& name() const { return name_; }
    int64_t path() const { return path_; }
    const std::vector<ParameterSelection>& list() const { return list_; }

private:
    Kind kind_ = Kind::All;
    std::string name_;
    int64_t path_ = 0;
    std::vector<ParameterSelection> list_;
};

// Layer ids from a plain value: a list of integers, or None (TypeError for anything else).
std::optional<std::vector<int64_t>> layer_ids_from_value(const tavex::Value& layer_id);

// The layers of one submodule, registered as children under the decimal text of their ids, in
// the order of the description's rows.
class SubModule : public torch::nn::Module {
public:
    // Builds the layers of `layer_config_list` (a list of four-entry rows) through
    // BaseLayer::init, each row's relative input ids resolving against the layers before it.
    // TypeError when the rows are no list, a row has other than four entries, or an entry has the
    // wrong type.
    SubModule(BaseModel& base_model, std::string name, const tavex::Value& layer_config_list);

    const std::string& name() const { return name_; }
    // The layer stored under an id, given as an integer or as its text (KeyError when absent).
    BaseLayer& operator[](int64_t id) const;
    BaseLayer& operator[](const std::string& key) const;
    // The layers in row order (fusing replaces members inside layers, never the layers).
    const std::vector<std::shared_ptr<BaseLayer>>& layers() const { return layers_; }

private:
    std::string name_;
    std::vector<std::shared_ptr<BaseLayer>> layers_;
};

// A network built from a model description (YAML):
//   forwards: [[backbone, head], [backbone, other]]   # path n runs these submodules in order
//   backbone:                                         # rows: [id, input_id, layer_type, args]
//     - [0, -1, Conv, [3, 16, 3, 2]]
//     - [1, [0, -1], Concat, [1]]
// Parameter names are "<submodule>.<layer id>.<name inside the layer>", the names of its weight
// files. Make it with std::make_shared (its layers hold references into it).
class BaseModel : public torch::nn::Module {
public:
    // `yaml` is the path of a description file, or with `str_byte` the description's bytes. The
    // network is in training mode with initialised weights (initialize_weights).
    explicit BaseModel(const std::string& yaml, bool str_byte = false);

    // Enters layer classes in the process-wide registry under their own names; a registered name
    // takes precedence over every other resolution of a layer type.
    static void register_layers(
        const std::vector<std::shared_ptr<const LayerClass>>& layer_classes);

    // Read a description (the constructor calls one of them). The bytes reader prints a table
    // header, one blue "* <name>: " line per submodule and an empty line. Submodules are built in
    // the order of their first appearance in "forwards", so parameter order never varies.
    void parse_yaml(const std::filesystem::path& yaml_path);
    void parse_yaml_str(std::string_view yaml_str);

    // Runs forward path `path_id` (negative counts from the end; IndexError beyond the paths):
    // each layer gets the running value for input id -1 and the cached outputs of the others (a
    // list when it has several), and only outputs other layers read are kept, for this call only.
    // KeyError for an input id whose layer has not run on the path. A failing layer prints in red
    // "Error occurs at layer: <id> <class>, input layer: [..], path_id: <n>" and rethrows. The
    // caller's input is never written, even by an in-place first layer.
    c10::IValue forward(const c10::IValue& x, int64_t path_id = 0);
    // forward without gradient recording, after switching to evaluation mode for good.
    c10::IValue predict(const c10::IValue& x, int64_t path_id = 0);
    // predict on an image array converted by img_to_tensor and moved to the dtype and device of
    // the first parameter (RuntimeError for a network without parameters). A tensor or list
    // passes unchanged.
    c10::IValue predict_img(const tavex::NdArray& img, int64_t path_id = 0);
    c10::IValue predict_img(const cv::Mat& img, int64_t path_id = 0);
    c10::IValue predict_img(const c10::IValue& x, int64_t path_id = 0);
    // A list (or, with `as_tuple`, a tuple) whose first element is the image, converted as above,
    // followed by `rest` unchanged. The caller's values are not modified.
    c10::IValue predict_img(const tavex::NdArray& first, const std::vector<c10::IValue>& rest,
                            int64_t path_id = 0, bool as_tuple = false);

    // Reads a weight file (the tensor library's state dictionary; weights only, no code run),
    // loads it strictly, moves the network to `device` and prints "Model loaded from <path>".
    // Nothing is changed or printed when the file is bad or does not match. `limits` bound what
    // reading the file may allocate (weight_file_loads).
    void load(const std::filesystem::path& pth_path, torch::Device device = torch::kCUDA,
              const tavex::WeightFileLimits& limits = {});
    void load_bytes(std::string_view bytes, torch::Device device = torch::kCUDA,
                    const std::string& shown_as = "<bytes>",
                    const tavex::WeightFileLimits& limits = {});

    // The selected parameters, each part of the selection listed on its own (so a parameter two
    // parts reach comes twice). With `layer_id` and no selection: the parameters of those layers,
    // in the order given. KeyError for an unknown submodule or layer id, IndexError for a path
    // beyond the paths; all raised before anything is returned. With `recurse` false only
    // parameters a listed module holds itself (so only layers' own ones).
    // Without arguments: every parameter, as LibTorch lists them (code holding the network as a
    // torch::nn::Module gets the same through LibTorch's own listing).
    std::vector<torch::Tensor> parameters(
        const ParameterSelection& select = {},
        const std::optional<std::vector<int64_t>>& layer_id = std::nullopt,
        bool recurse = true) const;
    // Sets requires_grad of the selected parameters to `requireds_grad` (false freezes); the
    // selection is resolved first, so a bad one changes nothing.
    void freeze(bool requireds_grad = false, const ParameterSelection& select = {},
                const std::optional<std::vector<int64_t>>& layer_id = std::nullopt);
    // Prints "Conv2d: <n>, BatchNorm2d: <m>" for the modules of the tree.
    void count_conv_bn_layers() const;

    // Prints "Fusing layers... " and folds every foldable layer, a module before its contents.
    BaseModel& fuse();

    // Profiles forward path `path_id` layer by layer on a copy of the network (the network itself
    // is neither run nor changed) and prints the table: a green title, the header, a blue line per
    // submodule, a row per layer run (BaseLayer::profile, then one more call whose output runs
    // on), and the totals. The input is `input` when given; else one standard-normal tensor per
    // shape of `input_size` (default [[1, 3, 480, 640]]) in the first parameter's dtype and
    // device, a list when there are several. With `visualize`, every layer's output is drawn into
    // save_dir (set to "runs/features" when unset). A failing layer prints the red error line and
    // rethrows. Returns the sums of the rows.
    BaseLayer::Profile profile(
        const std::optional<std::vector<std::vector<int64_t>>>& input_size = std::nullopt,
        const std::optional<c10::IValue>& input = std::nullopt, int64_t path_id = 0,
        bool visualize = false);
    // A copy with its own tensors: the same description, folds, dtypes, devices, gradient flags
    // and training modes.
    std::shared_ptr<BaseModel> deep_copy() const;
    // Where profile() saves feature maps; unset until a visualizing run or the application sets it.
    std::optional<std::filesystem::path> save_dir;

    // The layer of an id (KeyError when absent) and the submodule of a name.
    BaseLayer& layer(int64_t id) const;
    SubModule& submodule(const std::string& name) const;
    const std::vector<std::shared_ptr<SubModule>>& submodules() const { return submodules_; }

    tavex::Value yaml;           // the parsed description
    tavex::Value forward_paths;  // its "forwards"; None before a description is read
    LayerTable table;            // id -> layer over all submodules, and layers_need_cache

private:
    struct FromDocument {};
    BaseModel(FromDocument, const tavex::Value& document);
    void build(const tavex::Value& document, bool verbose);
    // The path's submodule names (IndexError beyond the paths; negative counts from the end).
    const tavex::Value& path_names(int64_t path_id) const;
    // The input of a layer: the running value for -1, cached outputs for the others (a list when
    // there are several). KeyError for an id not in the cache.
    static c10::IValue gather_inputs(const BaseLayer& layer, const c10::IValue& x,
                                     const std::unordered_map<int64_t, c10::IValue>& cache);
    void print_layer_error(const BaseLayer& layer, int64_t path_id) const;
    // The layer called on `arg` (the caller's tensors kept unwritten), its failure reported.
    c10::IValue run_layer(BaseLayer& layer, const c10::IValue& arg,
                          const std::vector<torch::Tensor>& caller, int64_t path_id);

    std::vector<std::shared_ptr<SubModule>> submodules_;
};

}  // namespace torchconf
