// A private stand-in for the kit's .npy/.npz codec, limited to what the gel model data needs:
// C-ordered numeric arrays in archives of stored (uncompressed) entries, as numpy's savez writes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/ndarray.h"

namespace tavex::fem::detail {

using NpzItems = std::vector<std::pair<std::string, NdArray>>;  // names without ".npy"

NdArray npy_parse(std::string_view bytes);  // DecodeError on malformed or unsupported data
std::string npy_build(const NdArray& array);
NpzItems npz_read(const std::filesystem::path& path);  // FileNotFoundError, DecodeError
void npz_write(const std::filesystem::path& path, const NpzItems& items);
std::string read_file(const std::filesystem::path& path);                    // FileNotFoundError
void write_file(const std::filesystem::path& path, std::string_view bytes);  // via a temp + rename

}  // namespace tavex::fem::detail
