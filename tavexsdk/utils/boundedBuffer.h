// Output buffers of decoders whose input only claims how much it will produce: room grows with
// what the data actually yields, doubling so appends stay linear, and never past a cap. And the
// allowance the stages of one decode draw their memory from.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "utils/errors.h"

namespace tavex {

// Bytes that the stages of one decode (the zip layer inflating members, the unpickler building
// objects) draw from together, so that no stage can spend what the others were left. A stage
// refunds only what it has really freed (and may keep charges for what it frees and reallocates),
// so what is charged at any moment bounds what the decode holds then, and the limit its peak.
// A ByteBudget's refusal, with its figures, so that a reader can say what to raise and by how much.
class BudgetExceeded : public DecodeError {
public:
    BudgetExceeded(const std::string& what, std::size_t needed, std::size_t limit)
        : DecodeError(what + " exceeds the size limit"),
          what_(what),
          needed_(needed),
          limit_(limit) {}
    const std::string& charged() const { return what_; }  // what the charge was for
    std::size_t needed() const { return needed_; }        // the total it would have reached
    std::size_t limit() const { return limit_; }

private:
    std::string what_;
    std::size_t needed_, limit_;
};

class ByteBudget {
public:
    explicit ByteBudget(std::size_t limit) : limit_(limit) {}

    // BudgetExceeded "<what> exceeds the size limit" when `n` more bytes do not fit.
    void charge(std::size_t n, const char* what) {
        if (n > limit_ - used_)
            throw BudgetExceeded(what, n > SIZE_MAX - used_ ? SIZE_MAX : used_ + n, limit_);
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
