// Buffers of small arrays carved out of shared slabs, and the slabs kept for reuse.
//
// An archive of many small arrays would otherwise make one aligned heap block per array. Such a
// load takes its small arrays' bytes from slabs instead, one after another at 64-byte
// boundaries, and each array holds its slab through the one shared owner of that slab (no block
// of its own, no owner of its own). A slab whose last array is released goes back to a
// process-wide pool, which keeps at most kSlabPoolMaxBytes of them and frees the rest: the next
// load finds their pages mapped, whether the caller kept or dropped the arrays before.
//
// A kept array keeps its whole slab: the slab stays small (kSlabBytes) so that what a few kept
// arrays pin is bounded by their number times kSlabBytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>

namespace tavex {

// Arrays of at most this many bytes go into slabs.
inline constexpr std::size_t kSlabArrayMaxBytes = 4 * 1024;
inline constexpr std::size_t kSlabBytes = 256 * 1024;
inline constexpr std::size_t kSlabPoolMaxBytes = 16 * 1024 * 1024;

// Where one load's small arrays go, slab after slab: the arithmetic alone, so that what a load
// takes can be worked out without taking it.
class SlabPlacement {
public:
    static bool fits(std::size_t nbytes) { return nbytes <= kSlabArrayMaxBytes; }
    // True where the next array of `nbytes` (fits) starts a new slab.
    bool needs_slab(std::size_t nbytes) const { return used_ + slot(nbytes) > kSlabBytes; }
    // Places the next array of `nbytes` (fits): its offset in its slab, which is a new one where
    // needs_slab said so.
    std::size_t place(std::size_t nbytes) {
        if (needs_slab(nbytes)) used_ = 0;
        const std::size_t at = used_;
        used_ += slot(nbytes);
        return at;
    }

private:
    // Each array on its own 64-byte lines: aligned for any element type and for vector loads,
    // and no two arrays share a cache line.
    static std::size_t slot(std::size_t nbytes) {
        return (std::max<std::size_t>(nbytes, 1) + 63) / 64 * 64;
    }

    std::size_t used_ = kSlabBytes;  // no slab yet
};

// One load's small arrays. Not for several threads at once; the arrays it hands out are, as any.
class SlabArrays {
public:
    // True where the next array of `nbytes` (SlabPlacement::fits) starts a new slab, of
    // kSlabBytes, which the caller charges before take().
    bool needs_slab(std::size_t nbytes) const { return placement_.needs_slab(nbytes); }
    // The buffer of the next array of `nbytes` (SlabPlacement::fits), 64-byte aligned, writable,
    // shared with no other array; the owner keeps its slab.
    std::shared_ptr<void> take(std::size_t nbytes);

private:
    SlabPlacement placement_;
    std::shared_ptr<char> slab_;
};

// Bytes of released slabs the pool keeps (at most kSlabPoolMaxBytes).
std::size_t slab_pool_kept_bytes();

}  // namespace tavex
