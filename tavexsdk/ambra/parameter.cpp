/*
 * Keeps one process-wide parameter store. Values sit in a list in insertion order, and a hash
 * index maps each name to its list node, so lookups are fast and listing keeps order. Every write
 * may then run that name's callbacks. File loading checks the name, size, encoding and JSON shape
 * before taking the lock, and then merges the whole document under one lock hold. Saving does the
 * reverse: it copies a snapshot under the lock and encodes and writes it outside. NodeParameters
 * only rewrites names before forwarding to the singleton, and the pathlib helpers shape the path
 * text and suffix used by loading.
 */
#include "ambra/parameter.h"

#include <iostream>

#include "utils/container.h"
#include "utils/errors.h"
#include "utils/formats/json.h"
#include "utils/outsideFiles.h"
#include "utils/value/utf8.h"

namespace ambra {

using tavex::Value;

// ---------------------------------------------------------------------------------------------
// ParameterValue

ParameterValue::ParameterValue(Value value) : value_(std::move(value)), type_(value_.type_name()) {}

void ParameterValue::set(Value value) {
    value_ = std::move(value);
    // The type name is refreshed together with the value, so type() never describes an earlier
    // value.
    type_ = value_.type_name();
}

std::string ParameterValue::str() const { return tavex::py_str(value_) + " (" + type_ + ")"; }

std::string ParameterValue::repr() const {
    return "ParameterValue(" + tavex::py_str(value_) + ", type=" + type_ + ")";
}

// ---------------------------------------------------------------------------------------------
// ParameterServer

ParameterServer& ParameterServer::instance() {
    // A function-local static is built once, on first use, and that construction is thread-safe in
    // C++11 and later. Every caller gets this same object.
    static ParameterServer server;
    return server;
}

bool ParameterServer::set_parameter(const std::string& name, Value value, bool notify) {
    // The lock stays held for the whole call, including the callbacks. It is recursive, so a
    // callback that reads or writes the store on this thread does not deadlock.
    std::lock_guard<std::recursive_mutex> lock(lock_);
    Value old_value;
    auto found = index_.find(name);
    if (found != index_.end()) {
        // The old value is read before the overwrite, so callbacks can see it. For a new name it
        // stays a default-constructed Value.
        old_value = found->second->second.get();
        // The list node is replaced in place, so the name keeps its position and the index
        // iterator stays valid.
        found->second->second = ParameterValue(value);
    } else {
        parameters_.emplace_back(name, ParameterValue(value));
        // std::list iterators survive inserts and erases of other elements, which is why the index
        // can point straight into the list.
        index_.emplace(name, std::prev(parameters_.end()));
    }
    if (!notify) return true;
    auto entry = callbacks_.find(name);
    if (entry == callbacks_.end()) return true;
    // A copy, so callbacks may add or remove registrations of this name while it runs.
    const auto registered = entry->second;
    for (const auto& [id, callback] : registered) {
        try {
            // The callback gets the value as written, not a reread. A callback that writes the
            // same name therefore re-enters this function before the remaining callbacks run.
            callback(name, value, old_value);
        } catch (const std::exception& e) {
            std::cout << "参数回调函数出错: " << e.what() << std::endl;
        }
    }
    return true;
}

Value ParameterServer::get_parameter(const std::string& name, const Value& default_value) const {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    auto found = index_.find(name);
    return found == index_.end() ? default_value : found->second->second.get();
}

bool ParameterServer::has_parameter(const std::string& name) const {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return index_.count(name) != 0;
}

bool ParameterServer::delete_parameter(const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    auto found = index_.find(name);
    if (found == index_.end()) return false;
    // The list node is erased through the iterator held in the index entry, before that entry
    // itself is erased.
    parameters_.erase(found->second);
    index_.erase(found);
    // Callbacks are dropped only when a parameter existed. The early return above leaves the
    // registrations of an unknown name in place.
    callbacks_.erase(name);
    return true;
}

std::vector<std::string> ParameterServer::list_parameters(const std::string& prefix) const {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    std::vector<std::string> names;
    for (const auto& [name, value] : parameters_) {
        // An empty prefix matches every name. A name shorter than the prefix compares unequal:
        // with prefix "arm.", "arm.left" is listed but "arm" is not.
        if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
    }
    return names;
}

CallbackId ParameterServer::add_parameter_callback(const std::string& name,
                                                   ParameterCallback callback) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // Ids come from one counter shared by all names and start at 1, so an id never repeats within
    // the process. Removal still needs the name to find its list.
    const CallbackId id = next_id_++;
    callbacks_[name].emplace_back(id, std::move(callback));
    return id;
}

void ParameterServer::remove_parameter_callback(const std::string& name, CallbackId id) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    auto entry = callbacks_.find(name);
    if (entry == callbacks_.end()) return;
    auto& list = entry->second;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->first == id) {
            list.erase(it);
            break;
        }
    }
    // An emptied list is erased, so a later write finds no entry and returns early instead of
    // copying an empty vector.
    if (list.empty()) callbacks_.erase(entry);
}

void ParameterServer::load_from_file(const std::filesystem::path& file_path) {
    const std::string path = file_path.string();
    std::error_code ec;
    // The error_code overload returns false on any error, such as a denied permission, so such a
    // path also reports FileNotFoundError.
    if (!std::filesystem::exists(file_path, ec)) {
        // The path is shown normalized: "./conf//p.json" becomes "conf/p.json".
        throw tavex::FileNotFoundError("参数文件不存在: " + detail::pathlib_text(path));
    }
    // The name is judged before anything is opened, and only a regular file of bounded size is
    // read: a device or a pipe named by the caller must neither block nor fill the memory.
    const std::string suffix = detail::pathlib_suffix(path);
    // Only ASCII letters are lowered, so ".JSON" and ".Json" pass while other bytes stay as they
    // are.
    std::string lower = suffix;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // The message shows the suffix as written. A name without a dot, such as "params", gives an
    // empty suffix.
    if (lower != ".json") throw tavex::ValueError("不支持的参数文件格式: " + suffix);
    const std::string text = tavex::read_regular_file(file_path, kMaxParameterFileBytes);
    // The text is checked as UTF-8 before parsing, and the reported position is a byte offset into
    // the file.
    if (const auto bad = tavex::utf8::find_invalid(text); bad != std::string::npos) {
        throw tavex::UnicodeError("'utf-8' codec can't decode byte at position " +
                                  std::to_string(bad) + ": invalid utf-8");
    }
    const Value document = tavex::json_loads(text);
    // The message copies Python's error for calling items() on a non-dict: a top-level list gives
    // "'list' object has no attribute 'items'".
    if (!document.is_dict()) {
        throw tavex::AttributeError("'" + document.type_name() +
                                    "' object has no attribute 'items'");
    }
    // The whole merge runs under one lock hold, so other threads see none or all of the file.
    // set_parameter takes the same recursive lock again for each key.
    std::lock_guard<std::recursive_mutex> lock(lock_);
    for (const auto& [key, value] : document.as_dict().items) {
        set_parameter(key.as_str(), value, /*notify=*/false);
    }
}

void ParameterServer::save_to_file(const std::filesystem::path& file_path) const {
    tavex::Dict snapshot;
    {
        // Only the copy happens under the lock. Encoding and disk I/O run after it is released, so
        // other threads are not held up by the write.
        std::lock_guard<std::recursive_mutex> lock(lock_);
        snapshot.items.reserve(parameters_.size());
        for (const auto& [name, value] : parameters_) {
            snapshot.items.emplace_back(Value(name), value.get());
        }
    }
    const std::string text =
        tavex::json_dumps(Value(std::move(snapshot)), {.indent = 2, .ensure_ascii = false});
    tavex::container::write_file_atomic(file_path, text);
}

// ---------------------------------------------------------------------------------------------
// NodeParameters

NodeParameters::NodeParameters(std::string node_name)
    : node_name_(std::move(node_name)),
      server_(&ParameterServer::instance()),
      node_prefix_(node_name_ + ".") {}

std::string NodeParameters::get_full_name(const std::string& name) const {
    // Only the first slash is stripped: "/exposure" becomes "exposure", and "//x" becomes "/x".
    if (!name.empty() && name[0] == '/') return name.substr(1);
    // An empty name yields the bare prefix, "cam." for node "cam".
    return node_prefix_ + name;
}

Value NodeParameters::declare_parameter(const std::string& name, const Value& default_value) {
    const std::string full_name = get_full_name(name);
    // A write happens only when the parameter is absent, and that write notifies. The value
    // returned is whatever the store holds afterwards.
    if (!server_->has_parameter(full_name)) server_->set_parameter(full_name, default_value);
    return server_->get_parameter(full_name);
}

Value NodeParameters::get_parameter(const std::string& name, const Value& default_value) const {
    return server_->get_parameter(get_full_name(name), default_value);
}

bool NodeParameters::set_parameter(const std::string& name, Value value) {
    return server_->set_parameter(get_full_name(name), std::move(value));
}

bool NodeParameters::has_parameter(const std::string& name) const {
    return server_->has_parameter(get_full_name(name));
}

std::vector<std::string> NodeParameters::list_parameters() const {
    std::vector<std::string> names = server_->list_parameters(node_prefix_);
    // The dot in the prefix keeps node "cam" from listing "camera.x". "cam.left.gain" comes back
    // as "left.gain".
    for (std::string& name : names) name.erase(0, node_prefix_.size());
    return names;
}

CallbackId NodeParameters::add_parameter_callback(const std::string& name,
                                                  ParameterCallback callback) {
    return server_->add_parameter_callback(get_full_name(name), std::move(callback));
}

Value get_global_parameter(const std::string& name, const Value& default_value) {
    return ParameterServer::instance().get_parameter(name, default_value);
}

bool set_global_parameter(const std::string& name, Value value) {
    return ParameterServer::instance().set_parameter(name, std::move(value));
}

void load_parameters_from_file(const std::filesystem::path& file_path) {
    ParameterServer::instance().load_from_file(file_path);
}

namespace detail {

std::string pathlib_text(const std::string& path) {
    // POSIX keeps exactly two leading slashes; one, or three and more, become one.
    std::string root;
    // Example: "//a" keeps root "//", while "///a" and "/a" both get root "/".
    if (path.rfind("//", 0) == 0 && path.rfind("///", 0) != 0) {
        root = "//";
    } else if (!path.empty() && path[0] == '/') {
        root = "/";
    }
    std::string parts;
    std::size_t pos = 0;
    // Using "<=" also processes the text after the last slash, even when it is empty. The loop
    // ends once pos passes the end.
    while (pos <= path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(pos, end - pos);
        // Empty parts from repeated or trailing slashes and "." parts are dropped: "//a/./b//"
        // becomes "//a/b".
        if (!part.empty() && part != ".") {
            if (!parts.empty()) parts += '/';
            parts += part;
        }
        pos = end + 1;
    }
    const std::string text = root + parts;
    // A path made only of "." parts or empty parts, such as "" or "./", becomes ".".
    return text.empty() ? "." : text;
}

std::string pathlib_suffix(const std::string& path) {
    const std::string normal = pathlib_text(path);
    const auto slash = normal.rfind('/');
    const std::string name = slash == std::string::npos ? normal : normal.substr(slash + 1);
    if (name == "." || name == "..") return "";
    const auto dot = name.rfind('.');
    // Examples: "a/b.tar.gz" gives ".gz", ".bashrc" gives "" because its dot is first, and "name."
    // gives "" because its dot is last.
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
    return name.substr(dot);
}

}  // namespace detail

}  // namespace ambra
