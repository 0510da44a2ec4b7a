// What a process holds, as the system tells it in /proc/<pid>/status: one reading for the kit's
// watch of a reader's memory and for a fork server's judge of whether a worker may take more
// work. The confined reader programs link no kit library: this header needs nothing but the C and
// standard libraries.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

#include "utils/confined/wholeNumber.h"

namespace tavex {

struct ProcessMemory {
    std::uint64_t held = 0;   // bytes: resident (but the pages of files) and swapped
    std::uint64_t stack = 0;  // bytes: its stack's mapping
};

// The figures of the status file open at `status_fd`; nothing when it cannot be read.
inline std::optional<ProcessMemory> process_memory(int status_fd) {
    char text[8192];
    const ssize_t n = ::pread(status_fd, text, sizeof text, 0);
    if (n <= 0) return std::nullopt;
    const std::string_view s(text, static_cast<std::size_t>(n));
    const auto kib = [&](std::string_view field) -> std::uint64_t {
        const std::size_t at = s.find(field);
        if (at == std::string_view::npos) return 0;
        std::string_view rest = s.substr(at + field.size());
        rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
        const auto number = whole_number_prefix(rest, std::uint64_t{1} << 40);
        return number ? number->value : 0;
    };
    return ProcessMemory{(kib("\nRssAnon:") + kib("\nRssShmem:") + kib("\nVmSwap:")) << 10,
                         kib("\nVmStk:") << 10};
}

}  // namespace tavex
