// numpy's .npy and .npz files (numeric dtypes only; object arrays are refused).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/ndarray.h"

namespace tavex {

NdArray npy_loads(std::string_view bytes);  // DecodeError on malformed or unsupported data
std::string npy_dumps(const NdArray& array);

using NpzEntries = std::vector<std::pair<std::string, NdArray>>;  // names without ".npy"
NpzEntries npz_load(const std::filesystem::path& path);
NpzEntries npz_loads(std::string_view bytes);
// compressed=false stores (np.savez), true deflates (np.savez_compressed).
void npz_save(const std::filesystem::path& path, const NpzEntries& entries, bool compressed = false);
std::string npz_dumps(const NpzEntries& entries, bool compressed = false);
// Finds an entry by name or throws KeyError.
const NdArray& npz_get(const NpzEntries& entries, std::string_view name);

}  // namespace tavex
