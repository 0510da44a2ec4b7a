// Internal to the inference engines: the process-wide table of engines built so far, so that a
// sensor opened again with the same store and settings gets the engine (and its sessions) already
// loaded instead of a new one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tavexInfer/inference.h"
#include "utils/value/value.h"

namespace tavex::infer {

// A store file as it is on disk now: a rewritten file is a different store.
struct StoreFileStamp {
    std::string path;  // canonical
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;

    static StoreFileStamp of(const std::filesystem::path& path);
    friend bool operator==(const StoreFileStamp&, const StoreFileStamp&) = default;
};

// No store, a store object (by identity; the table does not keep it alive), or a store file.
using StoreIdentity = std::variant<std::monostate, std::weak_ptr<const EncryptDB>, StoreFileStamp>;

StoreIdentity identity_of(const std::shared_ptr<const EncryptDB>& edb);

struct EngineKey {
    std::string kind;  // "onnx", "torch", "rknn"
    StoreIdentity store;
    std::string infer_size_str;
    Value option;  // use_gpu for ONNX, the target for RKNN, None otherwise
    Value kwargs;  // the processing options, compared as a dict (names and values)
};
bool operator==(const EngineKey& a, const EngineKey& b);

// Throws TypeError "unhashable type: '<type>'" for an option value that cannot serve as a key of
// the table (lists, dicts, sets, arrays, records), as the engines always have.
void check_hashable_options(const Value& kwargs);

// The engine stored under `key`, or a new one from `make`, stored once it was built; a failed
// build stores nothing. `built` tells which happened. Engines are never removed;
// the table lets them go at exit, so that their threads end before static state is destroyed.
std::shared_ptr<InferBase> cached_engine(const EngineKey& key,
                                         const std::function<std::shared_ptr<InferBase>()>& make,
                                         bool* built = nullptr);

// The `models` option as a list of paths; nothing when the option is absent or None.
std::optional<std::vector<std::filesystem::path>> model_paths_option(const Value& kwargs);

// True for store keys that sit beside a model (a network's description or its fused marker) and
// never hold a model themselves.
bool is_companion_key(std::string_view key);

// The Torch engine (TorchInfer: three networks run by LibTorch on forward path 0), built by the
// plugin libtavex_torch_engine.so beside this library, loaded on first use so that programs that
// build no Torch engine never load LibTorch. The networks run on the GPU in half precision, or
// with `cpu_float32` on the CPU in float32 (for machines without CUDA, where CPU half kernels are
// missing too). Inputs are fed in the dtype and device of each network. RuntimeError "No <size>
// model found in edb or kwargs." when a network is missing; a chosen store key without its
// description (key + ".config") fails with the loader's KeyError "<key> not found".
std::shared_ptr<InferBase> make_torch_infer(const std::shared_ptr<const EncryptDB>& edb,
                                            const std::string& infer_size_str, const Value& kwargs,
                                            bool cpu_float32 = false);

// Which engine a store key is chosen for. The ONNX engine passes over the companion keys of a
// model (its description, its fused marker); the Torch engine takes the first matching key as it
// stands, so its store lists each weight key before the companions, whose keys match too.
enum class ModelFormat { Onnx, Torch };

// The first store key, in store order, of a network of this kind ("depth-", "diff-", "flow-",
// "multi-") and size that the ONNX and Torch engines use: it holds kind + size and "onnx" (and,
// for `Onnx`, is no companion key).
std::optional<std::string> find_model_key(const std::vector<std::string>& keys,
                                          const std::string& kind,
                                          const std::string& infer_size_str,
                                          ModelFormat format = ModelFormat::Onnx);

}  // namespace tavex::infer
