// Simulated sensors of the file-backed flash library, for the tests of the flash manager and of
// the sensor configuration that reads it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "test_support.h"

namespace tavex::testing {

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    write_bytes(path, text);
}

// A simulated sensor in the flash folder of the file-backed flash library: device `index`,
// reachable by its serial number when one is given.
inline void attach_flash_device(const std::filesystem::path& flash_dir, int index,
                                const std::optional<std::string>& serial) {
    std::filesystem::create_directories(flash_dir / std::to_string(index));
    if (serial) write_text(flash_dir / std::to_string(index) / "serial", *serial + "\n");
}

}  // namespace tavex::testing
