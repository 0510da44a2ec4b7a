// Where files named inside assets may be read from. A model file names its material library and
// textures, a robot description its meshes; such names are outside input, so they are read only
// when they lead into the asset folders the caller allowed (the asset's own folder by default).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace rova {

// Whether `path`, with links and ".." resolved, lies inside one of `roots` (resolved likewise).
bool inside_asset_roots(const std::filesystem::path& path,
                        const std::vector<std::filesystem::path>& roots);

// The file an asset names: `name` relative to `base`, Windows separators ("tex\a.png") read as
// '/', resolved with links followed. Nothing when the name is absolute (a drive letter or a
// leading separator included) or leads outside every root.
std::optional<std::filesystem::path> resolve_asset_path(
    const std::filesystem::path& base, std::string name,
    const std::vector<std::filesystem::path>& roots);

}  // namespace rova
