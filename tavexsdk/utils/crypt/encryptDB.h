// The model store: an ordered map from text keys to values (normally the bytes of model files)
// kept in memory and written to disk as one encrypted container whose payload is the pickled map,
// optionally zlib-compressed. Stores written by the Python tools open here and the other way round.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/value/value.h"

namespace tavex {

struct EncryptDBOptions {
    // Compress the pickled map with zlib before encrypting it. The file does not record this, so a
    // file must be opened with the setting it was saved with.
    bool compress = false;
    // When not empty, the constructor loads this file with `password`.
    std::optional<std::string> input_path = std::nullopt;
    std::optional<std::string> password = std::nullopt;
};

class EncryptDB {
public:
    EncryptDB() = default;
    // Throws TypeError naming `password` when a file is to be loaded without one, and whatever
    // load() throws.
    explicit EncryptDB(const EncryptDBOptions& options);

    bool compress() const { return compress_; }
    // Keys in insertion order (a replaced value keeps its key's place).
    std::vector<std::string> keys() const;
    std::size_t size() const { return data_.size(); }
    bool contains(std::string_view key) const;

    // Removes the entry and returns its value. A missing key prints "<key> not found in data" and
    // throws KeyError carrying the key.
    Value pop(std::string_view key);
    // Adds or replaces an entry.
    void add_data(std::string key, Value data);
    // Adds or replaces an entry with the whole content of a file (the map is unchanged when the
    // file cannot be read).
    void add_file(std::string key, const std::filesystem::path& file_path);
    // Writes the entry's bytes, unencrypted, to a file. KeyError before anything is written when
    // the key is missing, TypeError when the value is no byte string.
    void save_file(std::string_view key, const std::filesystem::path& output_path) const;

    // The value under `key`; KeyError "<key> not found in data" when missing.
    const Value& read_data(std::string_view key) const;
    const Value& operator[](std::string_view key) const { return read_data(key); }

    // Writes the encrypted store. The password defaults to the model-store setting
    // (model_store_password()). Everything is encrypted first and then written to a temporary file
    // that replaces `output_path`, so a failed save leaves an existing file as it was.
    void save(const std::filesystem::path& output_path,
              const std::optional<std::string>& password = std::nullopt) const;
    // Replaces the whole map with the file's. DecodeError for a short, damaged or wrongly
    // encrypted file or a payload that is no map of text keys; the map is unchanged on failure.
    void load(const std::filesystem::path& input_path, std::string_view password);

    // "EncryptDB(compress=False, 2 items)" followed by one "\n  - key : 12 KB" line per entry
    // (byte strings by their size in kB, other values by their text form).
    std::string repr() const;

private:
    const Value* find(std::string_view key) const;

    bool compress_ = false;
    std::vector<std::pair<std::string, Value>> data_;
};

inline std::ostream& operator<<(std::ostream& os, const EncryptDB& db) { return os << db.repr(); }

}  // namespace tavex
