// numpy's .npy and .npz files (numeric dtypes only; object arrays are refused).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/value/ndarray.h"

namespace tavex {

// What npz_load, npz_loads and npy_load of a pipe allocate unless told otherwise.
inline constexpr std::size_t kNpzMaxBytes = std::size_t{1} << 31;

NdArray npy_loads(std::string_view bytes);  // DecodeError on malformed or unsupported data
std::string npy_dumps(const NdArray& array);
// A regular file is read straight into its array, within `max_bytes` where it is given (the
// array, and a header longer than 1 MiB). Anything else (a pipe, a device) is refused by its
// first bytes unless they start an .npy file, then read whole, its bytes and its array within
// `max_bytes` (unset: kNpzMaxBytes, 2 GiB). DecodeError beyond, which names the max_bytes that
// reads the file ("raise max_bytes of the npy reader to N").
NdArray npy_load(const std::filesystem::path& path,
                 std::optional<std::size_t> max_bytes = std::nullopt);
void npy_save(const std::filesystem::path& path, const NdArray& array);  // temporary file + rename

using NpzEntries = std::vector<std::pair<std::string, NdArray>>;  // names without ".npy"
// Reading allocates at most `max_bytes` (the archive's directory and the arrays) and some MiB of
// buffers besides: the directory is read first, then each member straight into its array (a
// deflated one inflated a piece at a time; a file is never held whole, but one that cannot be
// read at offsets, a pipe, whose bytes count against the limit too). A file that does not start
// as a zip archive (a device, a pipe of other bytes) is refused by its first bytes, before
// anything more is read; a file reads as its bytes read from memory. DecodeError beyond, which
// names the max_bytes that reading the whole archive needs, so that one retry with it reads it
// (worked out from the directory and the arrays' headers; a directory beyond the limit gets "at
// least" a figure). So a refusal costs at most its limit + 64 MiB, and a read `max_bytes` + 64 MiB.
// A name the archive lists twice reads as its last member, as in numpy.
NpzEntries npz_load(const std::filesystem::path& path, std::size_t max_bytes = kNpzMaxBytes);
NpzEntries npz_loads(std::string_view bytes, std::size_t max_bytes = kNpzMaxBytes);
// compressed=false stores (np.savez), true deflates (np.savez_compressed). Saving writes a
// temporary file and renames it, so a failed save leaves the previous file intact.
void npz_save(const std::filesystem::path& path, const NpzEntries& entries,
              bool compressed = false);
std::string npz_dumps(const NpzEntries& entries, bool compressed = false);
// Finds an entry by name or throws KeyError.
const NdArray& npz_get(const NpzEntries& entries, std::string_view name);

namespace detail {
// npz_dumps with a lower threshold for the zip64 records, so tests can reach them without
// writing gigabytes.
std::string npz_dumps(const NpzEntries& entries, bool compressed, std::uint64_t zip64_limit);
}  // namespace detail

}  // namespace tavex
