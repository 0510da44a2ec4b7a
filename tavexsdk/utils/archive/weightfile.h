// Weight files of the tensor library: a state dictionary as torch.save writes it (and LibTorch's
// pickle_save): a zip archive holding "<dir>/data.pkl" and one record "<dir>/data/<key>" per
// storage. Read with the kit's own zip reader and the weights mode of its restricted unpickler,
// so no code in the file is ever run; LibTorch itself is not needed.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/pickle/pickle.h"
#include "utils/value/ndarray.h"

namespace tavex {

// Parameter name -> tensor, in the file's order.
using WeightEntries = std::vector<std::pair<std::string, NdArray>>;

// What reading a weight file may allocate, all from one allowance: the zip directory, its pickle
// (read from a file, or inflated), the unpickler's own structures and the tensors it yields.
// Unset, the allowance follows the file: its own size, plus kWeightFilePickleFactor bytes per
// byte its pickle takes in it, plus kWeightFileAllowance, of which the directory may take all
// (some 400,000 members). Each storage's record is read, stored or deflated, straight into the
// one buffer the storage keeps, charged before it is allocated: a storage costs its bytes once,
// however many tensors view it (tied weights), and only views that are not one stretch of it
// (transposed, expanded) cost bytes of their own. So the tensors of a file the tensor library
// writes fit in the file's size, but for such views, which draw on kWeightFileAllowance (callers
// whose files hold more of them set max_bytes); the unpickler's structures take some 25 bytes
// per byte of such a pickle. These files load, while a small file cannot claim more than a little
// memory.
inline constexpr std::size_t kWeightFileAllowance = std::size_t{32} << 20;
inline constexpr std::size_t kWeightFilePickleFactor = 32;
struct WeightFileLimits {
    std::optional<std::size_t> max_bytes;
    std::size_t max_depth = UnpickleLimits{}.max_depth;  // nesting of the pickle's containers
};

// DecodeError when the archive or its pickle is malformed, when the pickle holds anything but a
// mapping of text names to tensors, or when a bound is exceeded. A refusal for size names the
// max_bytes that reading the whole file needs, so that one retry with it reads the file; only a
// directory or a pickle too large for the limit (deflated, or read from a file and over 8 MiB),
// whose content is then not looked at, gets "at least". A member name listed twice reads as its
// last member, as Python's zipfile reads it.
//
// weight_file_loads reads an archive the caller holds (`bytes` is not charged, and stored members
// are read in place). weight_file_load reads a file a piece at a time: its directory, its pickle,
// then each record straight into its storage, never the whole file; so a refusal costs at most
// the limit and a read max_bytes, with a few MiB of the zip layer's own. A file that cannot be
// read at offsets (a pipe) is read whole, its bytes charged as they come, within max_bytes or,
// unset, kWeightFilePipeBytes. Either way a file that does not start as a zip archive (a device,
// a pipe of other bytes) is refused by its first bytes before anything more is read, and a file
// reads as its bytes read from memory: a member is judged against the file (its sizes against
// its data) before the size it declares is charged.
inline constexpr std::size_t kWeightFilePipeBytes = std::size_t{1} << 31;
WeightEntries weight_file_loads(std::string_view bytes, const WeightFileLimits& limits = {});
WeightEntries weight_file_load(const std::filesystem::path& path,
                               const WeightFileLimits& limits = {});

}  // namespace tavex
