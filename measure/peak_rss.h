// The resident size of this process and its peak, for tests and benchmarks that measure what
// some work costs: the peak (VmHWM) is let start from the current size before the work, through
// /proc/self/clear_refs, which some kernels and sandboxes refuse.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "utils/sanitizers.h"

namespace tavex::testing {

// A size of /proc/self/status in KiB ("VmRSS", "VmHWM", "VmSize"); -1 where it is not there.
inline long status_kib(const std::string& field) {
    std::ifstream status("/proc/self/status");
    const std::string prefix = field + ":";
    for (std::string line; std::getline(status, line);)
        if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
    return -1;
}

// Lets the peak resident size start from the current one. False where the system refuses: the
// peak read after it then says nothing of the work that follows.
[[nodiscard]] inline bool reset_peak_rss() {
    const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, "5", 1) == 1;
    return ::close(fd) == 0 && written;
}

// Whether a peak measured here tells what the work cost: not under the sanitizers (freed blocks
// wait in a quarantine, every block carries shadow memory), nor where the peak cannot be reset. A
// test skips its peak checks where it does not.
inline bool peak_measured() {
    static const bool measured = !kSanitized && reset_peak_rss();
    return measured;
}

}  // namespace tavex::testing
