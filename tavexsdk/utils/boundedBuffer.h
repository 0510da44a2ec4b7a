// Output buffers of decoders whose input only claims how much it will produce: room grows with
// what the data actually yields, doubling so appends stay linear, and never past a cap. And the
// allowance the stages of one decode draw their memory from.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

#include "utils/errors.h"

namespace tavex {

// Bytes that the stages of one decode (the zip layer inflating members, the unpickler building
// objects) draw from together, so that no stage can spend what the others were left. A stage
// refunds only what it has really freed (and may keep charges for what it frees and reallocates),
// so what is charged at any moment bounds what the decode holds then, and the limit its peak.
class ByteBudget {
public:
    explicit ByteBudget(std::size_t limit) : limit_(limit) {}

    // DecodeError "<what> exceeds the size limit" when `n` more bytes do not fit.
    void charge(std::size_t n, const char* what) {
        if (n > limit_ - used_) throw DecodeError(std::string(what) + " exceeds the size limit");
        used_ += n;
    }
    // `n` bytes charged earlier were freed.
    void refund(std::size_t n) { used_ -= std::min(n, used_); }
    std::size_t remaining() const { return limit_ - used_; }
    std::size_t used() const { return used_; }

private:
    std::size_t limit_;
    std::size_t used_ = 0;
};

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
