// Where the kit's data files live. Everything is found under one package directory laid out like
// the installed package: tavexInterface/guiConfig, halo/config, halo/assets, lib/<platform>,
// rova/resources.
#pragma once

#include <filesystem>
#include <string_view>

namespace tavex {

// TAVEX_PACKAGE_DIR when set (and not empty), else the package folder of the build tree.
std::filesystem::path package_dir();

std::filesystem::path halo_dir();            // package_dir()/halo
std::filesystem::path halo_config_dir();     // halo_dir()/config: one camera file per sensor model
std::filesystem::path halo_assets_dir();     // halo_dir()/assets
std::filesystem::path gui_config_dir();      // package_dir()/tavexInterface/guiConfig
std::filesystem::path lib_dir();             // package_dir()/lib
std::filesystem::path rova_resources_dir();  // package_dir()/rova/resources

// True for names that are safe as one path component built from outside data (serial numbers):
// anything but an empty name, "." and "..", path separators ('/' and '\\'), NUL and other
// control characters.
bool is_plain_file_name(std::string_view name);

}  // namespace tavex
