#pragma once

namespace tavex {
// The kit's version.
inline constexpr const char* __version__ = "1.7.0";
}  // namespace tavex
