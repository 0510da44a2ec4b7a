// Which kind of computer the kit runs on, from the board name a Linux device tree publishes.
#pragma once

#include <filesystem>
#include <string>

namespace tavex {

inline constexpr const char* kDeviceTreeCompatiblePath = "/sys/firmware/devicetree/base/compatible";

// "rk3588", "rdk", "rk3576", "jetson" or "x86". The whole file (NUL-separated entries included) is
// lower-cased and searched for "3588", "rdk x5", "3576" and "tegra", in this order; a missing file
// means "x86". A file that exists but cannot be read throws OSError; content that is not valid
// UTF-8 throws UnicodeError.
std::string detectMachineType(
    const std::filesystem::path& compatible_path = kDeviceTreeCompatiblePath);

// The processors the calling thread may run on (its mask: `taskset`, a cgroup's CPU set), at least
// one; where the mask cannot be read, the machine's.
int usable_processors();

}  // namespace tavex
