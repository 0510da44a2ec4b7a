// What loading a model costs this process: the growth of its peak resident size while a load
// runs in a child process of its own (so that one load's pages do not hide another's), and what
// it still holds once the load has dropped what it made.
#pragma once

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "peak_rss.h"
#include "utils/errors.h"
#include "utils/sanitizers.h"

namespace tavex::testing {

// Whether a process's resident sizes tell what a load costs it (see peak_measured()).
inline const bool kMemoryMeasured = peak_measured();
// What a test that skips its peak checks says.
inline constexpr const char* kMemoryUnmeasured =
    "peak checks skipped: resident sizes tell nothing of a load here (under sanitizers, or where "
    "the system does not reset the peak)";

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
// `warm`, where given, runs first and is not measured: a small load of the same kind, which
// faults in the code the load runs and makes what a process makes once, so that the growth is the
// load's own in every build type (an unoptimised build's code pages are megabytes more).
inline Growth growthOf(const std::function<void(Growth&)>& load,
                       const std::function<void()>& warm = {}) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        Growth g;
        if (warm) {
            try {
                warm();
            } catch (const std::exception& e) {
                std::snprintf(g.error, sizeof g.error, "warming up: %s", e.what());
                ::_exit(::write(fds[1], &g, sizeof g) == sizeof g ? 0 : 1);
            } catch (...) {
                std::snprintf(g.error, sizeof g.error, "warming up: an unknown exception");
                ::_exit(::write(fds[1], &g, sizeof g) == sizeof g ? 0 : 1);
            }
        }
        ::malloc_trim(0);
        const bool reset = reset_peak_rss();
        const long before = status_kib("VmRSS");
        try {
            load(g);
        } catch (const std::exception& e) {
            std::snprintf(g.error, sizeof g.error, "%s", e.what());
        }
        g.peak_kib = reset ? status_kib("VmHWM") - before : -1;
        // What the load keeps in use, not the free pages malloc keeps: how many it keeps follows
        // its thresholds, which the child inherits from whatever the parent freed before (an
        // earlier test's large blocks move the load's arrays from their own maps into the heap).
        ::malloc_trim(0);
        g.held_kib = status_kib("VmRSS") - before;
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

// The text of the ValueError `body` raises; "(no ValueError)" when it raises none.
inline std::string errorOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const tavex::ValueError& e) {
        return e.what();
    }
    return "(no ValueError)";
}

// `v` in `bytes` little-endian bytes.
inline std::string le(std::uint64_t v, int bytes) {
    std::string out(static_cast<std::size_t>(bytes), '\0');
    for (int k = 0; k < bytes; ++k) out[k] = static_cast<char>(v >> (8 * k));
    return out;
}

// `head`, `count` copies of `fill`, `tail`, compressed without ever holding the whole text:
// window_bits 15 a zlib stream, 31 gzip, -15 raw deflate (with its CRC-32 and size, for a zip).
struct Deflated {
    std::string bytes;
    uint32_t crc = 0;
    uint64_t size = 0;
};
inline Deflated deflated(const std::string& head, char fill, uint64_t count,
                         const std::string& tail, int window_bits) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY), Z_OK);
    Deflated out;
    out.crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
    const std::string block(1 << 20, fill);
    const auto feed = [&](const std::string& part, int flush) {
        out.crc = static_cast<uint32_t>(
            crc32(out.crc, reinterpret_cast<const Bytef*>(part.data()), part.size()));
        out.size += part.size();
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(part.data()));
        z.avail_in = static_cast<uInt>(part.size());
        do {
            char buffer[1 << 16];
            z.next_out = reinterpret_cast<Bytef*>(buffer);
            z.avail_out = sizeof buffer;
            deflate(&z, flush);
            out.bytes.append(buffer, sizeof buffer - z.avail_out);
        } while (z.avail_out == 0);
    };
    feed(head, Z_NO_FLUSH);
    for (uint64_t left = count; left > 0;) {
        const uint64_t n = std::min<uint64_t>(left, block.size());
        feed(block.substr(0, n), Z_NO_FLUSH);
        left -= n;
    }
    feed(tail, Z_FINISH);
    deflateEnd(&z);
    return out;
}

}  // namespace tavex::testing
