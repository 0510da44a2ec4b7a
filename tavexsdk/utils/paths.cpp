/*
 * Resolves the kit's data folders. package_dir takes TAVEX_PACKAGE_DIR when it is set and not
 * empty, and otherwise the folder that TAVEX_DEFAULT_PACKAGE_DIR gave at build time. Every other
 * folder is a fixed subpath of it, worked out again on each call.
 */
#include "utils/paths.h"

#include <algorithm>
#include <cstdlib>

#ifndef TAVEX_DEFAULT_PACKAGE_DIR
#error "TAVEX_DEFAULT_PACKAGE_DIR must name the build tree's package folder"
#endif

namespace tavex {

std::filesystem::path package_dir() {
    const char* env = std::getenv("TAVEX_PACKAGE_DIR");
    if (env && *env) return std::filesystem::path(env);
    return std::filesystem::path(TAVEX_DEFAULT_PACKAGE_DIR);
}

std::filesystem::path halo_dir() { return package_dir() / "halo"; }

std::filesystem::path halo_config_dir() { return halo_dir() / "config"; }

std::filesystem::path halo_assets_dir() { return halo_dir() / "assets"; }

std::filesystem::path gui_config_dir() { return package_dir() / "tavexInterface" / "guiConfig"; }

std::filesystem::path lib_dir() { return package_dir() / "lib"; }

std::filesystem::path rova_resources_dir() { return package_dir() / "rova" / "resources"; }

// "SN-42" passes. "a/b", "a\\b", "." and "x\ty" fail: a tab is 0x09, below 0x20. Bytes of 0x80 and
// above pass.
bool is_plain_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f || c == '/' || c == '\\';
    });
}

}  // namespace tavex
