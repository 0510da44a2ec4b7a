// What a reader's refusal for size names (see size_limit_error): the bytes reading the input
// needs, whether that is only a lower bound, and the max_bytes it says to raise the limit to; or,
// refused for its walk while max_walk follows max_bytes, the items and bytes of text a walk of
// its value visits.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>

#include "utils/errors.h"

namespace tavex::testing {

struct SizeRefusal {
    std::size_t needed = 0, raise_to = 0;
    bool at_least = false;
};

// Runs `read`, which must be refused for size.
inline SizeRefusal size_refusal(const std::function<void()>& read) {
    SizeRefusal named;
    try {
        read();
        ADD_FAILURE() << "read";
    } catch (const DecodeError& e) {
        const std::string m = e.what();
        std::size_t bytes = m.find(" bytes, ");
        if (bytes == std::string::npos) bytes = m.find(" items and bytes of text, ");
        const std::size_t raise = m.find(" to ", m.find("raise max_bytes"));
        if (bytes == std::string::npos || raise == std::string::npos) {
            ADD_FAILURE() << m;
            return named;
        }
        const std::size_t start = m.rfind(' ', bytes - 1) + 1;
        named.needed = std::stoull(m.substr(start, bytes - start));
        named.at_least = start >= 9 && m.compare(start - 9, 9, "at least ") == 0;
        named.raise_to = std::stoull(m.substr(raise + 4));
    }
    return named;
}

}  // namespace tavex::testing
