// Buffers of the small arrays an archive holds, carved out of shared slabs.
//
// An archive of many small arrays would otherwise make a heap block and an owner's count per
// array, and the C library trims its heap as a load's arrays are dropped, so that the next load
// faults the pages in again. Small arrays take slots of slabs instead. A slab holds the slots of
// one size class; a slot is the array's owner's count (its shared_ptr control block) on one
// 64-byte line, then the array's bytes on the lines after it. An array gives back its slot, not
// its slab: the slots freed in a slab where other arrays still live are taken by later loads, so
// the arrays a caller keeps pack together and hold about their own bytes. A slab left with no
// array goes to a process-wide pool, which keeps at most kSlabPoolMaxBytes of them and frees the
// rest, so that later loads find their pages mapped.
//
// An array may be released on any thread, while other threads load. Which slots are free, who
// owns a slab and which list holds it change only under the pool's one lock: a load moves the
// free slots of the slab it fills into a hand of its own in one locked step and hands them out
// without the lock (it locks again only to refill its hand or change slabs), and a release takes
// the lock once. Threads that drop arrays at once do meet on it: at 8 threads, 4-8 % of their
// cycles go to the lock.
//
// Under the sanitizers every array is a heap block of its own, of its exact size, so that an
// overrun or a use after release is reported as for any other block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tavex {

// Arrays of at most this many bytes go into slots.
inline constexpr std::size_t kSlabArrayMaxBytes = 4 * 1024;
inline constexpr std::size_t kSlabBytes = 64 * 1024;
inline constexpr std::size_t kSlabPoolMaxBytes = 16 * 1024 * 1024;

// What an array of `nbytes` (at most kSlabArrayMaxBytes) holds: its slot, its owner's count
// included, whether it lies in a slab or in a block of its own. What a read charges for it.
std::size_t slab_slot_bytes(std::size_t nbytes);

// One load's small arrays: for one thread at a time. The arrays it hands out are as any others.
class SlabArrays {
public:
    SlabArrays() = default;
    ~SlabArrays();  // hands the slabs it was filling back
    SlabArrays(const SlabArrays&) = delete;
    SlabArrays& operator=(const SlabArrays&) = delete;

    // The buffer of an array of `nbytes` (at most kSlabArrayMaxBytes): 64-byte aligned, writable,
    // shared with no other array. The caller has charged its slot (slab_slot_bytes) and has
    // `room` bytes left to charge. It takes a free slot of a slab where there is one; else it
    // starts a slab where `room` covers that slab and the rest of those this load started, else
    // it takes a block of its own: a load never holds more than it was charged and had room for.
    std::shared_ptr<void> take(std::size_t nbytes, std::size_t room);

    static constexpr std::size_t kClasses = 19;
    static constexpr std::size_t kWords = 8;  // of a bit a slot of a slab
    struct Slab;

private:
    long fromHand(std::uint8_t c);  // a slot of the current slab of class `c`; -1: none in hand

    Slab* current_[kClasses] = {};
    // The free slots of each current slab, taken under the pool's lock, this load's to give out.
    std::uint64_t hand_[kClasses][kWords] = {};
    std::uint32_t cursor_[kClasses] = {};  // the word of the hand looked at first
    bool started_[kClasses] = {};          // the current slab of the class was started by this load
    std::size_t unfilled_ = 0;  // bytes of the slabs this load started that it did not fill
};

// Bytes of slabs with no array that the pool keeps (at most kSlabPoolMaxBytes).
std::size_t slab_pool_kept_bytes();

}  // namespace tavex
