/*
 * Classifies the board by lower-casing the device-tree compatible file and matching fixed
 * substrings in table order, falling back to "x86" when none match, and counts the processors the
 * calling thread may use.
 */
#include "utils/plat.h"

#include <sched.h>

#include <algorithm>
#include <cctype>
#include <system_error>
#include <thread>

#include "utils/container.h"
#include "utils/errors.h"
#include "utils/value/utf8.h"

namespace tavex {

std::string detectMachineType(const std::filesystem::path& compatible_path) {
    std::error_code ec;
    // A failed existence check sets ec and reads as a missing file, so it gives "x86" rather than
    // throwing.
    if (!std::filesystem::exists(compatible_path, ec)) return "x86";

    // Reading a folder or an unreadable file is an error, never an empty content.
    std::string content = container::read_file(compatible_path);
    if (utf8::find_invalid(content) != std::string::npos) {
        throw UnicodeError("'" + compatible_path.string() + "' is not valid UTF-8 text");
    }
    for (char& c : content) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    static const std::pair<const char*, const char*> kBoards[] = {
        {"3588", "rk3588"}, {"rdk x5", "rdk"}, {"3576", "rk3576"}, {"tegra", "jetson"}};
    // The first match in table order wins: a file naming both "rk3588" and "tegra" gives "rk3588".
    for (const auto& [needle, machine] : kBoards) {
        if (content.find(needle) != std::string::npos) return machine;
    }
    return "x86";
}

int usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int n = sched_getaffinity(0, sizeof set, &set) == 0
                      ? CPU_COUNT(&set)
                      : static_cast<int>(std::thread::hardware_concurrency());
    // hardware_concurrency may return 0; the floor keeps the count at least 1.
    return std::max(n, 1);
}

}  // namespace tavex
