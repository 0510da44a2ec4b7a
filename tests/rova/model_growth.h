// What loading a model costs this process: the growth of its peak resident size while a load
// runs in a child process of its own (so that one load's pages do not hide another's), and what
// it still holds once the load has dropped what it made.
#pragma once

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

namespace tavex::testing {

inline long statusKib(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

// Filled in by the child: the sizes, and what the load reports of itself.
struct Growth {
    long peak_kib = -1, held_kib = -1;
    std::uint64_t array_bytes = 0;  // what the meshes hold
    int64_t meshes = 0, vertices = 0, triangles = 0;
    double seconds = 0;
    long warnings = 0;
    char last_warning[512] = {};
    long checked = 0, mismatches = 0;  // what the load's own checks found (in the child)
    char error[512] = {};
};
inline Growth growthOf(const std::function<void(Growth&)>& load) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        Growth g;
        ::malloc_trim(0);
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = statusKib("VmRSS");
        try {
            load(g);
        } catch (const std::exception& e) {
            std::snprintf(g.error, sizeof g.error, "%s", e.what());
        }
        g.peak_kib = statusKib("VmHWM") - before;
        g.held_kib = statusKib("VmRSS") - before;
        ::_exit(::write(fds[1], &g, sizeof g) == sizeof g ? 0 : 1);
    }
    ::close(fds[1]);
    Growth g;
    if (pid < 0 || ::read(fds[0], &g, sizeof g) != sizeof g)
        std::snprintf(g.error, 64, "no report");
    ::close(fds[0]);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    return g;
}

inline std::string base64(const std::string& bytes) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        uint32_t v = 0;
        for (std::size_t k = 0; k < 3; ++k)
            v = v << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        for (std::size_t k = 0; k < 4; ++k) out += k <= n ? digits[(v >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
}

// `v` in `bytes` little-endian bytes.
inline std::string le(std::uint64_t v, int bytes) {
    std::string out(static_cast<std::size_t>(bytes), '\0');
    for (int k = 0; k < bytes; ++k) out[k] = static_cast<char>(v >> (8 * k));
    return out;
}

}  // namespace tavex::testing
