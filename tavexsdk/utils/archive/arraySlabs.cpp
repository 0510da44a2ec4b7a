#include "utils/archive/arraySlabs.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <utility>

#include "utils/processWide.h"
#include "utils/sanitizers.h"
#include "utils/value/ndarray.h"

namespace tavex {

namespace {

constexpr std::size_t kLine = 64;
// The slot sizes, in lines: the owner's count on the first, the array's bytes on the others. A
// slot holds at most a fifth more lines than its array needs: few sizes, so that a load of arrays
// of every size fills few slabs at a time.
constexpr std::array<std::uint8_t, SlabArrays::kClasses> kClassLines = {
    2, 3, 4, 5, 6, 7, 8, 10, 12, 14, 16, 20, 24, 28, 32, 40, 48, 56, 65};
constexpr std::size_t kMostLines = 1 + kSlabArrayMaxBytes / kLine;
static_assert(kClassLines.back() == kMostLines);

constexpr std::size_t lines_of(std::size_t nbytes) {
    return 1 + (std::max<std::size_t>(nbytes, 1) + kLine - 1) / kLine;
}

// The class of a slot of `lines` lines: a table, made once.
constexpr std::array<std::uint8_t, kMostLines + 1> kClassOfLines = [] {
    std::array<std::uint8_t, kMostLines + 1> table{};
    std::size_t c = 0;
    for (std::size_t lines = 0; lines <= kMostLines; ++lines) {
        while (kClassLines[c] < lines) ++c;
        table[lines] = static_cast<std::uint8_t>(c);
    }
    return table;
}();

constexpr std::size_t kHeaderBytes = 2 * kLine;
constexpr std::size_t kMostSlots = (kSlabBytes - kHeaderBytes) / (kClassLines[0] * kLine);
constexpr std::size_t kWords = SlabArrays::kWords;
static_assert(kMostSlots <= kWords * 64);

}  // namespace

// A slab's bookkeeping is the pool's, under its one lock: which slots are free, whether a load
// owns the slab, and the list it is in. A load moves the free slots of the slab it fills into its
// hand at once, and takes them from there without the lock; a release takes the lock, frees its
// slot and, where no load owns the slab, moves it where its free slots now say. One lock for all
// of it, so that each change of a slab sees the one before whole. A release takes the lock once:
// free of contention where one thread drops arrays, while 8 threads dropping at once spend 4-8 %
// of their cycles on it.
struct SlabArrays::Slab {
    // Under the pool's lock.
    std::uint64_t free_bits[kWords];  // a bit a free slot not in its owner's hand
    bool owned = false;               // a load takes its slots
    bool linked = false;              // in a list: its class's, or the empty slabs'
    Slab* prev = nullptr;
    Slab* next = nullptr;
    // Set as it is given a class, by the load that took it empty: fixed while an array holds a
    // slot, so that a release reads them without the lock.
    std::uint32_t slots = 0, slot_bytes = 0, listed_from = 0;
    std::uint8_t cls = 0;

    std::uint32_t freeSlots() const {
        std::uint32_t n = 0;
        for (const std::uint64_t bits : free_bits)
            n += static_cast<std::uint32_t>(std::popcount(bits));
        return n;
    }
    char* slot(std::size_t i) {
        return reinterpret_cast<char*>(this) + kHeaderBytes + i * slot_bytes;
    }
    // Makes it an owned slab of class `c`, its every slot in `hand`.
    void format(std::uint8_t c, std::uint64_t* hand) {
        cls = c;
        slot_bytes = static_cast<std::uint32_t>(kClassLines[c] * kLine);
        slots = static_cast<std::uint32_t>((kSlabBytes - kHeaderBytes) / slot_bytes);
        // Listed once a quarter of its slots are free: taken from a list, a slab serves a load
        // for a while, and a slab of kept arrays is mostly full.
        listed_from = std::max<std::uint32_t>(1, slots / 4);
        for (std::size_t w = 0; w < kWords; ++w) {
            const std::size_t first = w * 64;
            hand[w] = first + 64 <= slots ? ~std::uint64_t{0}
                      : first >= slots    ? 0
                                          : ~(~std::uint64_t{0} << (slots - first));
            free_bits[w] = 0;
        }
        owned = true;
    }
};

static_assert(sizeof(SlabArrays::Slab) <= kHeaderBytes);

namespace {

using Slab = SlabArrays::Slab;

// The slabs that have free slots and no owner, and those with no array, for all threads.
class SlabPool {
public:
    // Made as the library loads, never destroyed: arrays may outlive everything else.
    static SlabPool& pool() { return ProcessWide<SlabPool>::get(); }

    // A listed slab of class `c`, owned now, its free slots moved into `hand`; null where none.
    Slab* takeListed(std::uint8_t c, std::uint64_t* hand) {
        const std::lock_guard lock(mutex_);
        Slab* s = listed_[c];
        if (!s) return nullptr;
        unlink(listed_[c], s);
        s->owned = true;
        moveFreeLocked(s, hand);
        return s;
    }
    // An empty slab, or a new one, owned and of class `c`, its every slot in `hand`.
    Slab* takeEmpty(std::uint8_t c, std::uint64_t* hand) {
        Slab* s = nullptr;
        {
            const std::lock_guard lock(mutex_);
            if ((s = empty_)) {
                unlink(empty_, s);
                --empty_count_;
            }
        }
        if (!s) {
            void* block = std::aligned_alloc(kLine, kSlabBytes);
            if (!block) throw std::bad_alloc();
            s = new (block) Slab;
        }
        // No array holds a slot of it, and no list has it: it is this load's alone.
        s->format(c, hand);
        return s;
    }
    // The slots of its owner's slab freed since it last looked, into `hand`; false where none.
    bool refill(Slab* s, std::uint64_t* hand) {
        const std::lock_guard lock(mutex_);
        return moveFreeLocked(s, hand);
    }
    // Its owner is done with it, and gives back the slots left in `hand`.
    void giveBack(Slab* s, std::uint64_t* hand) {
        Slab* dropped = nullptr;
        {
            const std::lock_guard lock(mutex_);
            for (std::size_t w = 0; w < kWords; ++w) s->free_bits[w] |= std::exchange(hand[w], 0);
            s->owned = false;
            dropped = placeLocked(s);
        }
        drop(dropped);
    }
    // The slot at `at` is free again.
    void release(Slab* s, char* at) {
        const std::size_t i = static_cast<std::size_t>(at - s->slot(0)) / s->slot_bytes;
        Slab* dropped = nullptr;
        {
            const std::lock_guard lock(mutex_);
            s->free_bits[i / 64] |= std::uint64_t{1} << (i % 64);
            if (!s->owned) dropped = placeLocked(s);
        }
        drop(dropped);
    }
    std::size_t emptyBytes() const {
        const std::lock_guard lock(mutex_);
        return empty_count_ * kSlabBytes;
    }
    // A child forked while another thread holds the lock would wait for it for ever.
    void lockForFork() { mutex_.lockForFork(); }
    void unlockAfterFork() { mutex_.unlockAfterFork(); }

private:
    // False where the hand is empty still.
    static bool moveFreeLocked(Slab* s, std::uint64_t* hand) {
        std::uint64_t any = 0;
        for (std::size_t w = 0; w < kWords; ++w)
            any |= hand[w] |= std::exchange(s->free_bits[w], 0);
        return any != 0;
    }
    // Puts a slab no load owns where its free slots say: with no array, among the empty slabs
    // (or returned, to be freed, where the pool is full); with a quarter free, in its class's
    // list; else left to its arrays, in no list.
    Slab* placeLocked(Slab* s) {
        const std::uint32_t free = s->freeSlots();
        if (free == s->slots) {
            if (s->linked) unlink(listed_[s->cls], s);
            if ((empty_count_ + 1) * kSlabBytes > kSlabPoolMaxBytes) return s;
            link(empty_, s);
            ++empty_count_;
        } else if (free >= s->listed_from && !s->linked) {
            link(listed_[s->cls], s);
        }
        return nullptr;
    }
    static void drop(Slab* s) {
        if (!s) return;
        s->~Slab();
        std::free(s);
    }
    static void link(Slab*& head, Slab* s) {
        s->prev = nullptr;
        s->next = head;
        if (head) head->prev = s;
        head = s;
        s->linked = true;
    }
    static void unlink(Slab*& head, Slab* s) {
        (s->prev ? s->prev->next : head) = s->next;
        if (s->next) s->next->prev = s->prev;
        s->prev = s->next = nullptr;
        s->linked = false;
    }

    mutable ForkHeldMutex mutex_;
    Slab* listed_[SlabArrays::kClasses] = {};
    Slab* empty_ = nullptr;
    std::size_t empty_count_ = 0;
};

const ProcessWide<SlabPool> slab_pool_made_at_load;

// The allocator that places an array's control block on the first line of its slot, and frees
// the slot when the block goes: the array's last owner gone.
template <class T>
struct SlotAllocator {
    using value_type = T;
    Slab* slab;  // null: a block of its own
    char* base;

    SlotAllocator(Slab* s, char* b) : slab(s), base(b) {}
    template <class U>
    SlotAllocator(const SlotAllocator<U>& other) : slab(other.slab), base(other.base) {}
    T* allocate(std::size_t n) {
        if (n * sizeof(T) > kLine || alignof(T) > kLine) throw std::bad_alloc();
        return reinterpret_cast<T*>(base);
    }
    void deallocate(T*, std::size_t) noexcept {
        if (slab)
            SlabPool::pool().release(slab, base);
        else
            std::free(base);
    }
    template <class U>
    bool operator==(const SlotAllocator<U>& other) const {
        return base == other.base;
    }
};

struct Unowned {
    void operator()(void*) const noexcept {}
};

std::shared_ptr<void> in_slot(Slab* slab, char* base) {
    return std::shared_ptr<void>(base + kLine, Unowned{}, SlotAllocator<char>(slab, base));
}

}  // namespace

std::size_t slab_slot_bytes(std::size_t nbytes) {
    return kClassLines[kClassOfLines[lines_of(nbytes)]] * kLine;
}

SlabArrays::~SlabArrays() {
    for (std::size_t c = 0; c < kClasses; ++c)
        if (current_[c]) SlabPool::pool().giveBack(current_[c], hand_[c]);
}

long SlabArrays::fromHand(std::uint8_t c) {
    std::uint64_t* hand = hand_[c];
    const std::uint32_t words = (current_[c]->slots + 63) / 64;
    for (std::uint32_t n = 0; n < words; ++n) {
        const std::uint32_t w = (cursor_[c] + n) % words;
        if (hand[w] == 0) continue;
        const int bit = std::countr_zero(hand[w]);
        hand[w] &= hand[w] - 1;
        cursor_[c] = w;
        return static_cast<long>(w) * 64 + bit;
    }
    return -1;
}

std::shared_ptr<void> SlabArrays::take(std::size_t nbytes, std::size_t room) {
    if constexpr (kSanitized) return array_block(nbytes);
    const std::uint8_t c = kClassOfLines[lines_of(nbytes)];
    Slab*& s = current_[c];
    for (bool fetched = false;; fetched = true) {
        if (s) {
            long i = fromHand(c);
            // The slots of its arrays dropped meanwhile, on any thread.
            if (i < 0 && SlabPool::pool().refill(s, hand_[c])) i = fromHand(c);
            if (i >= 0) {
                // (A slot taken again after an array of this load was dropped charges anew.)
                if (started_[c]) unfilled_ -= std::min<std::size_t>(unfilled_, s->slot_bytes);
                return in_slot(s, s->slot(static_cast<std::size_t>(i)));
            }
            SlabPool::pool().giveBack(s, hand_[c]);
            s = nullptr;
        }
        if (fetched) break;
        // Slots freed among arrays others keep first, so that kept arrays pack together.
        started_[c] = false;
        cursor_[c] = 0;
        s = SlabPool::pool().takeListed(c, hand_[c]);
        if (!s && room >= unfilled_ + kSlabBytes) {
            s = SlabPool::pool().takeEmpty(c, hand_[c]);
            started_[c] = true;
            unfilled_ += kSlabBytes;
        }
        if (!s) break;
    }
    // No slab within the room: a block of its own, of the slot's size.
    void* block = std::aligned_alloc(kLine, slab_slot_bytes(nbytes));
    if (!block) throw std::bad_alloc();
    return in_slot(nullptr, static_cast<char*>(block));
}

std::size_t slab_pool_kept_bytes() { return SlabPool::pool().emptyBytes(); }

}  // namespace tavex
