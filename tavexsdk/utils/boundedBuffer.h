// Output buffers of decoders whose input only claims how much it will produce: room grows with
// what the data actually yields, doubling so appends stay linear, and never past a cap.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

namespace tavex {

// Makes room for `need` bytes in `buffer` (its size is unchanged), never reserving more than
// `cap` (need <= cap). std::string's own growth may double past a cap; this one stops at it.
inline void reserve_bounded(std::string& buffer, std::size_t need, std::size_t cap) {
    if (need <= buffer.capacity()) return;
    const std::size_t doubled = buffer.capacity() > cap / 2 ? cap : 2 * buffer.capacity();
    std::string next;
    next.reserve(std::min(cap, std::max(need, doubled)));
    next.append(buffer);
    buffer.swap(next);
}

}  // namespace tavex
