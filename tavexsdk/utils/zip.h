// Members of a zip archive held in memory (the layer under .npz files and weight files).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavex {

// Every member of the archive, in central-directory order: its name and its data. Stored and
// deflated members only; offsets, sizes, the deflate ratio and the CRCs are checked, and sizes
// come from the central directory (so members written with data descriptors read too).
// DecodeError on anything malformed or unsupported.
using ZipEntries = std::vector<std::pair<std::string, std::string>>;
ZipEntries zip_loads(std::string_view bytes);

}  // namespace tavex
