#include "rova/items/assetPath.h"

#include <algorithm>

namespace fs = std::filesystem;

namespace rova {

namespace {

fs::path resolved(const fs::path& path) {
    std::error_code ec;
    const fs::path p = fs::weakly_canonical(path.empty() ? fs::path(".") : path, ec);
    return ec ? fs::absolute(path, ec).lexically_normal() : p;
}

}  // namespace

bool inside_asset_roots(const fs::path& path, const std::vector<fs::path>& roots) {
    const fs::path p = resolved(path);
    return std::any_of(roots.begin(), roots.end(), [&](const fs::path& root) {
        const fs::path rel = p.lexically_relative(resolved(root));
        return !rel.empty() && *rel.begin() != "..";
    });
}

std::optional<fs::path> resolve_asset_path(const fs::path& base, std::string name,
                                           const std::vector<fs::path>& roots) {
    std::replace(name.begin(), name.end(), '\\', '/');
    const bool drive = name.size() >= 2 && name[1] == ':' &&
                       ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
    const fs::path rel(name);
    if (name.empty() || drive || rel.is_absolute()) return std::nullopt;
    const fs::path joined = (base.empty() ? fs::path(".") : base) / rel;
    if (!inside_asset_roots(joined, roots)) return std::nullopt;
    return resolved(joined);
}

}  // namespace rova
