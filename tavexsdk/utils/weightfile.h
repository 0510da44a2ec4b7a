// Weight files of the tensor library: a state dictionary as torch.save writes it (and LibTorch's
// pickle_save): a zip archive holding "<dir>/data.pkl" and one record "<dir>/data/<key>" per
// storage. Read with the kit's own zip reader and the weights mode of its restricted unpickler,
// so no code in the file is ever run; LibTorch itself is not needed.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/ndarray.h"
#include "utils/pickle.h"

namespace tavex {

// Parameter name -> tensor, in the file's order.
using WeightEntries = std::vector<std::pair<std::string, NdArray>>;

// DecodeError when the archive or its pickle is malformed, when the pickle holds anything but a
// mapping of text names to tensors, or when a bound is exceeded. A member name listed twice reads
// as its last member, as Python's zipfile reads it.
WeightEntries weight_file_loads(std::string_view bytes, const UnpickleLimits& limits = {});
WeightEntries weight_file_load(const std::filesystem::path& path);

}  // namespace tavex
