/*
 * Holds the model store as a vector of key/value pairs in insertion order; find, pop and add_data
 * all look keys up with the same linear scan. save turns the pairs into a pickled dict,
 * zlib-compresses it when compress_ is set, seals it with the container under a password and
 * writes the result atomically. load runs the same steps backwards and swaps in the new pairs only
 * once every step has succeeded. compress_ is fixed at construction and is the only thing that
 * tells load whether to inflate, so it must match how the file was saved.
 */
#include "utils/crypt/encryptDB.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <limits>

#include "utils/container.h"
#include "utils/errors.h"
#include "utils/pickle/pickle.h"
#include "utils/settings.h"

namespace tavex {

namespace {

// A decompressed payload larger than the pickle reader's own bound could never be read anyway.
const std::size_t kMaxPayload = UnpickleLimits{}.max_bytes;

// Compresses in a single deflate call. The output buffer is sized by deflateBound, which holds the
// whole stream, so Z_FINISH must return Z_STREAM_END and anything else is a RuntimeError. Inputs
// beyond the uInt range are refused because avail_in is a uInt.
std::string zlib_compress(std::string_view data) {
    if (data.size() > std::numeric_limits<uInt>::max()) throw ValueError("zlib: input too large");
    z_stream zs{};
    if (deflateInit(&zs, Z_DEFAULT_COMPRESSION) != Z_OK)
        throw RuntimeError("zlib: deflateInit failed");
    std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, Z_FINISH);
    // Trims the deflateBound-sized buffer to the bytes actually produced.
    out.resize(zs.total_out);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) throw RuntimeError("zlib: compression failed");
    return out;
}

// Inflates in 64 KiB steps and appends each step's output until zlib reports the end of the
// stream. Every error path calls inflateEnd before throwing DecodeError, so the stream state is
// released however the loop ends.
std::string zlib_decompress(std::string_view data) {
    if (data.size() > std::numeric_limits<uInt>::max()) throw DecodeError("zlib: input too large");
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) throw RuntimeError("zlib: inflateInit failed");
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buffer[1 << 16];
    for (;;) {
        zs.next_out = reinterpret_cast<Bytef*>(buffer);
        zs.avail_out = sizeof buffer;
        int rc = inflate(&zs, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - zs.avail_out);
        std::string error;
        if (rc == Z_STREAM_END) break;
        // Z_BUF_ERROR means the input ran out before the stream's end marker, as with a file cut
        // short. So does Z_OK with all input consumed while output space was left over.
        if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0)) {
            error = "incomplete or truncated stream";
        } else if (rc != Z_OK) {
            error = zs.msg ? zs.msg : "invalid data";
        } else if (out.size() > kMaxPayload) {
            // Checked after each step, so the output can pass kMaxPayload by at most one 64 KiB
            // step before the loop stops.
            error = "payload exceeds the size limit";
        }
        if (!error.empty()) {
            inflateEnd(&zs);
            throw DecodeError("zlib: " + error + " while decompressing the model store");
        }
    }
    inflateEnd(&zs);
    return out;
}

// Formats a byte count in kB of 1000 bytes with no decimals: 1499 gives "1", 1500 gives "2" and
// 2500 gives "2".
std::string kilobytes(std::size_t n) {
    // "%.0f" rounds exact halves to even, as Python's format does.
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.0f", static_cast<double>(n) / 1000.0);
    return buffer;
}

}  // namespace

EncryptDB::EncryptDB(const EncryptDBOptions& options) : compress_(options.compress) {
    // An absent or empty path builds an empty store. A password is demanded only when there is a
    // file to load, and load's own errors pass through.
    if (options.input_path && !options.input_path->empty()) {
        if (!options.password) {
            throw TypeError("load() argument 'password' must be str, not None");
        }
        load(*options.input_path, *options.password);
    }
}

std::vector<std::string> EncryptDB::keys() const {
    std::vector<std::string> out;
    out.reserve(data_.size());
    for (const auto& [key, value] : data_) out.push_back(key);
    return out;
}

// Linear scan of the pairs. Keys are unique because add_data replaces instead of appending, so the
// first match is the only one.
const Value* EncryptDB::find(std::string_view key) const {
    auto it =
        std::find_if(data_.begin(), data_.end(), [&](const auto& e) { return e.first == key; });
    return it == data_.end() ? nullptr : &it->second;
}

bool EncryptDB::contains(std::string_view key) const { return find(key) != nullptr; }

Value EncryptDB::pop(std::string_view key) {
    auto it =
        std::find_if(data_.begin(), data_.end(), [&](const auto& e) { return e.first == key; });
    if (it == data_.end()) {
        // The key is printed as given, while the KeyError carries its repr (quoted like a Python
        // string).
        std::cout << key << " not found in data" << std::endl;
        throw KeyError(py_repr(Value(key)));
    }
    Value value = std::move(it->second);
    data_.erase(it);
    return value;
}

void EncryptDB::add_data(std::string key, Value data) {
    auto it =
        std::find_if(data_.begin(), data_.end(), [&](const auto& e) { return e.first == key; });
    if (it != data_.end()) {
        // Replacing in place keeps the key's original position in keys() and in the saved dict.
        it->second = std::move(data);
    } else {
        data_.emplace_back(std::move(key), std::move(data));
    }
}

void EncryptDB::add_file(std::string key, const std::filesystem::path& file_path) {
    // The file is read completely before add_data runs, so a read failure leaves the map
    // untouched.
    add_data(std::move(key), Value::bytes(container::read_file(file_path)));
}

const Value& EncryptDB::read_data(std::string_view key) const {
    const Value* value = find(key);
    if (!value) throw KeyError(std::string(key) + " not found in data");
    return *value;
}

void EncryptDB::save_file(std::string_view key, const std::filesystem::path& output_path) const {
    // as_bytes throws TypeError for a value that is not a byte string, before the output file is
    // touched.
    const std::string& bytes = read_data(key).as_bytes();
    container::write_file_atomic(output_path, bytes);
    std::cout << "数据已保存到: " << output_path.string() << std::endl;
}

void EncryptDB::save(const std::filesystem::path& output_path,
                     const std::optional<std::string>& password) const {
    Dict map;
    map.items.reserve(data_.size());
    // Keys become str values and values are copied, so saving leaves the store itself unchanged;
    // the dict keeps insertion order.
    for (const auto& [key, value] : data_) map.items.emplace_back(Value(key), value);
    std::string payload = pickle_dumps(Value(std::move(map)));
    if (compress_) payload = zlib_compress(payload);
    // Sealing finishes before any write, so a failure here leaves output_path as it was.
    std::string sealed = container::seal(payload, password ? *password : model_store_password());
    container::write_file_atomic(output_path, sealed);
    std::cout << "数据已加密并保存到: " << output_path.string() << std::endl;
}

void EncryptDB::load(const std::filesystem::path& input_path, std::string_view password) {
    // Undoes save in reverse order: container::open authenticates and decrypts, the payload is
    // inflated only when compress_ is set, and then it is unpickled.
    std::string payload = container::open(container::read_file(input_path), password);
    if (compress_) payload = zlib_decompress(payload);
    Value map = pickle_loads(payload);
    if (!map.is_dict()) {
        throw DecodeError("model store payload is a " + map.type_name() + ", not a dict");
    }
    // Built in a local vector and moved into data_ only at the end, so a non-str key found halfway
    // leaves the previous map intact.
    std::vector<std::pair<std::string, Value>> data;
    data.reserve(map.as_dict().items.size());
    for (auto& [key, value] : map.as_dict().items) {
        if (!key.is_str())
            throw DecodeError("model store key is a " + key.type_name() + ", not a str");
        data.emplace_back(key.as_str(), std::move(value));
    }
    data_ = std::move(data);
}

std::string EncryptDB::repr() const {
    std::string out = std::string("EncryptDB(compress=") + (compress_ ? "True" : "False") + ", " +
                      std::to_string(data_.size()) + " items)";
    for (const auto& [key, value] : data_) {
        out += "\n  - " + key + " : ";
        // For a 12345-byte value under "model" and a str "v1" under "tag" this appends "\n  -
        // model : 12 KB" and then "\n  - tag : v1".
        out += value.is_bytes() ? kilobytes(value.as_bytes().size()) + " KB" : py_str(value);
    }
    return out;
}

}  // namespace tavex
