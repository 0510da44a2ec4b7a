/*
 * Builds and caches the inference engine for a sensor. `create` derives the size string and the
 * store file suffix from the configuration. It checks that the options are hashable and forms an
 * `EngineKey` whose store part is a stamp of the store file, or empty when there is none.
 * `cached_engine` then returns the table's engine for an equal key, or runs the factory lambda.
 * That lambda opens the `EncryptDB` and hands it to the ONNX or RKNN builder, or to the Torch
 * builder loaded with `dlopen`. Every failure leaves `create` nested in a `RuntimeError`.
 */
#include "tavexInfer/inference.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <vector>

#include "tavexInfer/engineTable.h"
#include "tavexInfer/onnxSession.h"
#include "utils/crypt/encryptDB.h"
#include "utils/decorator.h"
#include "utils/errors.h"
#include "utils/paths.h"
#include "utils/settings.h"

namespace tavex {

namespace infer {

// stat runs first, so a missing file is `FileNotFoundError` before the path is canonicalised.
// `weakly_canonical` gives two spellings of one path the same text. The time is packed into
// nanoseconds: `tv_sec` 2 and `tv_nsec` 5 give 2000000005.
StoreFileStamp StoreFileStamp::of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw FileNotFoundError("cannot stat " + path.string());
    StoreFileStamp stamp;
    stamp.path = std::filesystem::weakly_canonical(path).string();
    stamp.device = static_cast<std::uint64_t>(st.st_dev);
    stamp.inode = static_cast<std::uint64_t>(st.st_ino);
    stamp.size = static_cast<std::uint64_t>(st.st_size);
    stamp.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return stamp;
}

// A null store maps to the same empty identity as "no store". Otherwise a `weak_ptr` names the
// store without keeping it alive.
StoreIdentity identity_of(const std::shared_ptr<const EncryptDB>& edb) {
    if (!edb) return std::monostate{};
    return std::weak_ptr<const EncryptDB>(edb);
}

namespace {

// Keys holding different alternatives never match. Weak pointers match when neither owner orders
// before the other, which still holds after the store has expired. Two empty identities are equal.
bool same_store(const StoreIdentity& a, const StoreIdentity& b) {
    if (a.index() != b.index()) return false;
    if (const auto* wa = std::get_if<std::weak_ptr<const EncryptDB>>(&a)) {
        const auto& wb = std::get<std::weak_ptr<const EncryptDB>>(b);
        return !wa->owner_before(wb) && !wb.owner_before(*wa);
    }
    if (const auto* fa = std::get_if<StoreFileStamp>(&a)) return *fa == std::get<StoreFileStamp>(b);
    return true;
}

// All five parts must match; `option` and `kwargs` are compared as `Value`s.
bool same_key(const EngineKey& a, const EngineKey& b) {
    return a.kind == b.kind && same_store(a.store, b.store) &&
           a.infer_size_str == b.infer_size_str && a.option == b.option && a.kwargs == b.kwargs;
}

// Follows Python's hashability rules. Lists, dicts, arrays and records never qualify, a set only
// when frozen, and a tuple only when every item does; (1, [2]) fails.
bool hashable(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::List:
        case Value::Kind::Dict:
        case Value::Kind::Array:
        case Value::Kind::Record:
            return false;
        case Value::Kind::Set:
            return v.as_set().frozen;
        case Value::Kind::Tuple:
            return std::all_of(v.items().begin(), v.items().end(), hashable);
        default:
            return true;
    }
}

// Descends into tuples to return the innermost offender, so for (1, [2]) the error names the
// list's type, not the tuple's.
const Value* unhashable_part(const Value& v) {
    if (hashable(v)) return nullptr;
    if (v.is_tuple()) {
        for (const Value& item : v.items()) {
            if (const Value* bad = unhashable_part(item)) return bad;
        }
    }
    return &v;
}

}  // namespace

// Only the values are checked, never the names. `create` calls this before building the key, so
// bad options fail as `TypeError` rather than inside key comparison.
void check_hashable_options(const Value& kwargs) {
    if (!kwargs.is_dict()) throw TypeError("the processing options must be a dict");
    for (const auto& [name, value] : kwargs.as_dict().items) {
        if (const Value* bad = unhashable_part(value)) {
            throw TypeError("unhashable type: '" + bad->type_name() + "'");
        }
    }
}

// The instance table finds cached engines through this equality.
bool operator==(const EngineKey& a, const EngineKey& b) { return same_key(a, b); }

// The kit's one instance table: building an engine may build another through it (the factory
// asks the engine class), which its recursive lock allows, and building under the lock keeps two
// threads from loading the same networks twice.
//
// The table lets its engines go at exit, before the destructors of the statics made until the
// newest engine was built: an ONNX Runtime session's worker threads run until the session goes
// and read state that ONNX Runtime and the kit made while setting the engine up. Exit handlers
// run newest first, so one is added with every engine built.
std::shared_ptr<InferBase> cached_engine(const EngineKey& key,
                                         const std::function<std::shared_ptr<InferBase>()>& make,
                                         bool* built) {
    bool made = false;
    std::shared_ptr<InferBase> engine = cached_instance<InferBase>(key, make, &made);
    if (made) std::atexit([] { release_instances<InferBase>(); });
    // `built` may be null; `create` passes it to learn whether `make` ran.
    if (built) *built = made;
    return engine;
}

// A missing or None "models" gives `nullopt`, which differs from an empty collection (an empty
// vector). Paths keep the order of `items()`, and the first non-string item is a `TypeError`.
std::optional<std::vector<std::filesystem::path>> model_paths_option(const Value& kwargs) {
    const Value* models = kwargs.is_dict() ? kwargs.get(Value("models")) : nullptr;
    if (!models || models->is_none()) return std::nullopt;
    std::vector<std::filesystem::path> paths;
    if (!models->is_sequence() && !models->is_set()) {
        throw TypeError("models must be a collection of model file paths, not " +
                        models->type_name());
    }
    for (const Value& item : models->items()) {
        if (!item.is_str()) throw TypeError("a model path must be str, not " + item.type_name());
        paths.emplace_back(item.as_str());
    }
    return paths;
}

// Keys ending ".config" or ".is_fused" hold data that accompanies a model, not a model.
bool is_companion_key(std::string_view key) {
    auto ends_with = [&](std::string_view suffix) {
        return key.size() >= suffix.size() && key.substr(key.size() - suffix.size()) == suffix;
    };
    return ends_with(".config") || ends_with(".is_fused");
}

// The wanted text is kind plus size, e.g. "depth" and "240x144" give "depth240x144". The first
// key, in the given order, containing both that text and "onnx" wins. Companion keys are skipped
// only for the ONNX format.
std::optional<std::string> find_model_key(const std::vector<std::string>& keys,
                                          const std::string& kind,
                                          const std::string& infer_size_str, ModelFormat format) {
    const std::string wanted = kind + infer_size_str;
    for (const std::string& key : keys) {
        if (format == ModelFormat::Onnx && is_companion_key(key)) continue;
        if (key.find(wanted) != std::string::npos && key.find("onnx") != std::string::npos)
            return key;
    }
    return std::nullopt;
}

std::shared_ptr<InferBase> make_torch_infer(const std::shared_ptr<const EncryptDB>& edb,
                                            const std::string& infer_size_str, const Value& kwargs,
                                            bool cpu_float32) {
    using Factory = void (*)(const std::shared_ptr<const EncryptDB>&, const std::string&,
                             const Value&, bool, std::shared_ptr<InferBase>&);
    // Loaded once, on first use, from beside this library: only programs that build a Torch
    // engine pay for LibTorch.
    static std::mutex mutex;
    static Factory factory = nullptr;
    std::lock_guard<std::mutex> lock(mutex);
    if (!factory) {
        Dl_info info{};
        std::filesystem::path dir;
        // `dladdr` on this function yields the file of the library that holds it. If it fails,
        // `dir` stays empty and `plugin` is a bare name that `dlopen` resolves through its usual
        // search.
        if (::dladdr(reinterpret_cast<void*>(&make_torch_infer), &info) && info.dli_fname)
            dir = std::filesystem::path(info.dli_fname).parent_path();
        const std::filesystem::path plugin = dir / "libtavex_torch_engine.so";
        // `RTLD_NOW` resolves every symbol here, so an incomplete plugin fails at load.
        // `RTLD_LOCAL` keeps its symbols out of later lookups by other libraries.
        void* handle = ::dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            throw RuntimeError(std::string("cannot load the Torch engine: ") + ::dlerror());
        factory = reinterpret_cast<Factory>(::dlsym(handle, "tavex_make_torch_infer"));
        // `factory` stays null on failure, so the next call tries the load again.
        if (!factory)
            throw RuntimeError("cannot load the Torch engine: no factory in " + plugin.string());
    }
    std::shared_ptr<InferBase> engine;
    // The plugin fills the engine through the out parameter.
    factory(edb, infer_size_str, kwargs, cpu_float32, engine);
    return engine;
}

}  // namespace infer

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // The cast to `unsigned char` keeps `tolower` defined for bytes above 127.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// TAVEX_DEBUG as a truth value; unset, empty or any other word is false.
bool debug_enabled() {
    const char* raw = std::getenv("TAVEX_DEBUG");
    const std::string value = lower(raw ? raw : "");
    for (const char* yes : {"y", "yes", "t", "true", "on", "1"}) {
        if (value == yes) return true;
    }
    return false;
}

std::optional<std::string> store_suffix(const std::string& infer_type, const std::string& machine) {
    // RKNN on any other machine, and any other infer type, gives no suffix; `create` turns that
    // into `ValueError`.
    if (infer_type == "onnx") return "edb";
    if (infer_type == "torch") return "tedb";
    if (infer_type == "rknn") {
        if (machine == "rk3588") return "8redb";
        if (machine == "rk3576") return "redb";
    }
    return std::nullopt;
}

// The factory's Torch engine: CUDA, half precision.
std::shared_ptr<InferBase> make_torch_engine(const std::shared_ptr<const EncryptDB>& edb,
                                             const std::string& infer_size_str,
                                             const Value& kwargs) {
    return infer::make_torch_infer(edb, infer_size_str, kwargs, /*cpu_float32=*/false);
}

}  // namespace

InferBase::~InferBase() = default;

cv::Mat InferBase::inferDepth(const cv::Mat&) {
    throw NotImplementedError("inferDepth not implemented");
}

cv::Mat InferBase::inferDiff(const cv::Mat&) {
    throw NotImplementedError("inferDiff not implemented");
}

cv::Mat InferBase::inferMarker(const cv::Mat&, const cv::Mat&) {
    throw NotImplementedError("inferMarker not implemented");
}

std::optional<AllInOneResult> InferBase::inferAllInOne(const cv::Mat&, const cv::Mat&,
                                                       const cv::Mat&) {
    return std::nullopt;
}

std::shared_ptr<InferBase> InferBase::create(const InferFactoryConfig& config, bool use_gpu) {
    const std::string sensor_type = lower(config.sensor_type.name());
    // Height comes first: height 240 and width 144 give "240x144".
    const std::string infer_size_str =
        std::to_string(config.height) + "x" + std::to_string(config.width);
    const std::string infer_type = lower(enum_name(config.infer_type));
    const std::string machine = lower(enum_name(config.machine_type));
    const std::optional<std::string> suffix = store_suffix(infer_type, machine);

    // The missing-suffix error is raised inside the try, so it too reaches the caller nested in
    // `RuntimeError`.
    try {
        if (!suffix) {
            throw ValueError("no model store for infer type '" + infer_type + "' on machine '" +
                             machine + "'");
        }
        const std::filesystem::path edb_path = gui_config_dir() / (sensor_type + "." + *suffix);
        infer::check_hashable_options(config.kwargs);

        // The store starts empty. `option` carries `use_gpu` for ONNX and the machine for RKNN.
        // For Torch it stays the default `Value`, so Torch keys ignore `use_gpu`.
        infer::EngineKey key{infer_type, std::monostate{}, infer_size_str, Value(), config.kwargs};
        if (infer_type == "onnx") key.option = Value(use_gpu);
        if (infer_type == "rknn") key.option = Value(machine);
        // A missing store is not an error: the key keeps the empty store and the builders receive
        // a null `edb`.
        const bool has_store = std::filesystem::exists(edb_path);
        if (has_store) {
            key.store = infer::StoreFileStamp::of(edb_path);
        } else {
            std::cout << "Cannot find " << sensor_type << " infer config" << std::endl;
        }

        bool built = false;
        auto engine = infer::cached_engine(
            key,
            [&]() -> std::shared_ptr<InferBase> {
                std::shared_ptr<const EncryptDB> edb;
                if (has_store) {
                    edb = std::make_shared<const EncryptDB>(EncryptDBOptions{
                        .input_path = edb_path.string(), .password = model_store_password()});
                    std::cout << "Init infer engine" << std::endl;
                }
                if (infer_type == "onnx") {
                    return OnnxInfer::instance(edb, infer_size_str, use_gpu, config.kwargs);
                }
                if (infer_type == "rknn") {
                    return RknnInfer::instance(edb, infer_size_str, machine, config.kwargs);
                }
                return make_torch_engine(edb, infer_size_str, config.kwargs);
            },
            &built);
        // With a store, the message prints once per call either way: inside the lambda when an
        // engine is built, here when one is reused.
        if (has_store && !built) std::cout << "Init infer engine" << std::endl;
        return engine;
    } catch (const std::exception& e) {
        if (debug_enabled()) std::cout << e.what() << std::endl;
        std::throw_with_nested(RuntimeError("cannot init infer engine."));
    }
}

std::shared_ptr<infer::OnnxSession> load_onnx(const std::filesystem::path& path, bool use_gpu) {
    // The severity is set on every call, before the session is made.
    infer::set_onnx_default_logger_severity(4);
    return infer::OnnxSession::from_file(path, use_gpu);
}

}  // namespace tavex
