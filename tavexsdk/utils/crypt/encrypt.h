// Encrypted configuration files and runtime exports: one value, serialised as JSON or as a
// protocol-4 pickle, sealed in the kit's container (see utils/container.h).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "utils/value/value.h"

namespace tavex {

// Serialises `data` in `format` ("json" or "pickle"; anything else is a ValueError) and seals it
// under `password`. Without `output_path` the container bytes are returned and nothing is written
// or printed. With a path the container replaces the file (temporary file + rename, so a failed
// write keeps the old file), the saved-to notice is printed, and nothing is returned.
std::optional<std::string> encrypt_config(const Value& data,
                                          const std::optional<std::filesystem::path>& output_path,
                                          std::string_view password,
                                          std::string_view format = "json");

// Reads, authenticates and decodes a container file. A missing file is FileNotFoundError; a short
// file, a wrong password, damaged bytes or a payload that is not valid in `format` is DecodeError.
Value decrypt_config(const std::filesystem::path& encrypted_path, std::string_view password,
                     std::string_view format = "json");

}  // namespace tavex
