// Process-wide named parameters: one store shared by the whole process, change callbacks per name,
// JSON parameter files, and per-node views that name parameters relative to their node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "utils/value/value.h"

namespace ambra {

// The largest parameter file that is read: far beyond any flat name-to-value file, well below
// what its parse would need to exhaust the memory.
inline constexpr std::size_t kMaxParameterFileBytes = std::size_t{64} << 20;

// One stored parameter: the value and the name of its type ("int", "str", "dict", "NoneType"...),
// taken whenever the value is stored or replaced.
class ParameterValue {
public:
    explicit ParameterValue(tavex::Value value);

    const tavex::Value& get() const { return value_; }
    void set(tavex::Value value);
    const std::string& type() const { return type_; }

    // "abc (str)": the value's plain text form and its type name.
    std::string str() const;
    // "ParameterValue(abc, type=str)".
    std::string repr() const;

private:
    tavex::Value value_;
    std::string type_;
};

// Called as (name, new value, old value); the old value is None when the name had no parameter.
using ParameterCallback = std::function<void(const std::string& name, const tavex::Value& new_value,
                                             const tavex::Value& old_value)>;
// Identifies one registration, for remove_parameter_callback.
using CallbackId = std::uint64_t;

// The process's single parameter store. Every operation holds the store's re-entrant lock, so
// any thread may use it, and a callback may call back into the store on its own thread.
class ParameterServer {
public:
    static ParameterServer& instance();

    ParameterServer(const ParameterServer&) = delete;
    ParameterServer& operator=(const ParameterServer&) = delete;

    // Stores the value (a rewritten name keeps its place, a new one goes last), then, when
    // `notify`, runs the name's callbacks in registration order. A callback's error is printed as
    // "参数回调函数出错: <message>" and the others still run. Returns true.
    bool set_parameter(const std::string& name, tavex::Value value, bool notify = true);
    tavex::Value get_parameter(const std::string& name,
                               const tavex::Value& default_value = {}) const;
    bool has_parameter(const std::string& name) const;
    // Removes the parameter and every callback of its name; false when there was none (the
    // callbacks then stay).
    bool delete_parameter(const std::string& name);
    // Names in the store's order; with a prefix, those that begin with it.
    std::vector<std::string> list_parameters(const std::string& prefix = "") const;

    // The name need not have a parameter yet. The same callback may be added twice; it then
    // runs twice per write.
    CallbackId add_parameter_callback(const std::string& name, ParameterCallback callback);
    // Removes that registration; unknown names and ids are ignored.
    void remove_parameter_callback(const std::string& name, CallbackId id);

    // Merges a JSON parameter file (a flat object, name to value) into the store without running
    // callbacks. FileNotFoundError when nothing is at the path, ValueError when the suffix is not
    // ".json" in any letter case (judged before the file is opened), OSError for something that
    // is not a regular file, ValueError for a file larger than kMaxParameterFileBytes,
    // DecodeError for text that is not one JSON document, AttributeError when its top level is
    // not an object; nothing is stored on any failure.
    void load_from_file(const std::filesystem::path& file_path);
    // Writes every parameter as one JSON object (two-space indent, non-ASCII unescaped). The text
    // is made first, so a value without a JSON form (TypeError) leaves the old file untouched; it
    // then goes to a temporary file beside the target, which is renamed over it.
    void save_to_file(const std::filesystem::path& file_path) const;

private:
    ParameterServer() = default;

    using Entry = std::pair<std::string, ParameterValue>;
    mutable std::recursive_mutex lock_;
    std::list<Entry> parameters_;
    // Names come from parameter files: their hash is seeded.
    std::unordered_map<std::string, std::list<Entry>::iterator, tavex::SeededHash> index_;
    std::map<std::string, std::vector<std::pair<CallbackId, ParameterCallback>>> callbacks_;
    CallbackId next_id_ = 1;
};

// A node's view of the store: "exposure" is the parameter "<node>.exposure", and a name that
// begins with "/" is global ("/exposure" is "exposure").
class NodeParameters {
public:
    explicit NodeParameters(std::string node_name);

    const std::string& node_name() const { return node_name_; }
    const std::string& node_prefix() const { return node_prefix_; }
    ParameterServer& parameter_server() const { return *server_; }

    // Writes `default_value` (with notification) only when the parameter does not exist yet;
    // returns the parameter's value afterwards.
    tavex::Value declare_parameter(const std::string& name, const tavex::Value& default_value = {});
    tavex::Value get_parameter(const std::string& name,
                               const tavex::Value& default_value = {}) const;
    bool set_parameter(const std::string& name, tavex::Value value);
    bool has_parameter(const std::string& name) const;
    // The node's names without the prefix, in the store's order (a view of "arm" also lists
    // "arm.left.*" as "left.*").
    std::vector<std::string> list_parameters() const;
    // The callback receives the full name.
    CallbackId add_parameter_callback(const std::string& name, ParameterCallback callback);

    std::string get_full_name(const std::string& name) const;

private:
    std::string node_name_;
    ParameterServer* server_;
    std::string node_prefix_;
};

// The store under full names.
tavex::Value get_global_parameter(const std::string& name, const tavex::Value& default_value = {});
bool set_global_parameter(const std::string& name, tavex::Value value);
void load_parameters_from_file(const std::filesystem::path& file_path);

namespace detail {
// The path as Python's pathlib prints it: repeated and "." components dropped, ".." kept, no
// trailing slash, "." for an empty path.
std::string pathlib_text(const std::string& path);
// pathlib's suffix of the final name: from its last dot, empty when that dot is the name's first
// or last character.
std::string pathlib_suffix(const std::string& path);
}  // namespace detail

}  // namespace ambra
