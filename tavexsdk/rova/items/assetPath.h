// Where files named inside assets may be read from. A model file names its material library and
// textures, a robot description its meshes; such names are outside input, so they are read only
// when they lead into the asset folders the caller allowed (the asset's own folder by default).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rova {

// The files the names of one asset lead to. Each name is taken relative to `base`, Windows
// separators ("tex\a.png") read as '/', and followed on the disk one part at a time, as the
// system would open it: links followed (at most 40), ".." the real parent of where the name has
// led so far. Nothing when the name is absolute (a drive letter or a leading separator
// included), when a part before the last is missing or not a folder (no file can be there), or
// when it leads outside every root. The last part may be missing: the importer says what it
// misses. The base and the roots are resolved once; each name then costs time in proportion to
// its length and the links it follows, whose text may add no more than 2 x PATH_MAX bytes to
// walk (a name past that leads nowhere). A name holding a NUL byte is no file's.
class AssetResolver {
public:
    AssetResolver(const std::filesystem::path& base,
                  const std::vector<std::filesystem::path>& roots);
    std::optional<std::filesystem::path> resolve(std::string_view name) const;

private:
    std::string base_;                // absolute, links resolved, without a trailing '/'
    std::vector<std::string> roots_;  // likewise
};

// What resolving names has cost this thread so far: the names resolved, the parts of them walked
// (links' own included) and the bytes of them taken. Tests read its growth to show that the work
// stays in proportion to the names.
struct ResolveWork {
    std::uint64_t names = 0, parts = 0, bytes = 0;
};
ResolveWork& resolve_work();

// One name, as AssetResolver resolves it.
std::optional<std::filesystem::path> resolve_asset_path(
    const std::filesystem::path& base, std::string name,
    const std::vector<std::filesystem::path>& roots);

}  // namespace rova
