#include "utils/archive/arraySlabs.h"

#include <pthread.h>

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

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
constexpr std::size_t kWords = (kMostSlots + 63) / 64;

// What a slab is to the loads and the pool; changed with its count of free slots, in one word.
enum class State : std::uint64_t {
    Owned,     // a load takes its free slots
    Listed,    // in its class's list: enough free slots for a load to take it
    Detached,  // held by its arrays alone: too few free slots to be listed
    Claimed,   // the one who released a slot moves it, under the pool's lock
    Empty,     // in the pool, or freed
};
constexpr int kStateShift = 32;
constexpr std::uint64_t kFreeMask = (std::uint64_t{1} << kStateShift) - 1;
constexpr std::uint64_t word_of(State state, std::uint64_t free) {
    return static_cast<std::uint64_t>(state) << kStateShift | free;
}
constexpr State state_of(std::uint64_t word) { return static_cast<State>(word >> kStateShift); }
constexpr std::uint64_t free_of(std::uint64_t word) { return word & kFreeMask; }

}  // namespace

struct SlabArrays::Slab {
    // A bit a slot, set while an array holds it: set by the load that owns the slab, cleared by
    // whoever releases the array. Bits past the last slot stay set.
    std::atomic<std::uint64_t> taken[kWords];
    std::atomic<std::uint64_t> word;  // State, and the free slots
    // Under the pool's lock: its place in a list (its class's, or the empty slabs').
    Slab* prev = nullptr;
    Slab* next = nullptr;
    bool linked = false;
    // Set as it is given a class, by the one load that owns it then.
    std::uint32_t slots = 0, slot_bytes = 0, listed_from = 0;
    std::uint8_t cls = 0;
    std::uint32_t cursor = 0;  // the word its owner looks at first

    char* slot(std::size_t i) {
        return reinterpret_cast<char*>(this) + kHeaderBytes + i * slot_bytes;
    }
    // Makes it an owned slab of class `c`, all free.
    void format(std::uint8_t c) {
        cls = c;
        slot_bytes = static_cast<std::uint32_t>(kClassLines[c] * kLine);
        slots = static_cast<std::uint32_t>((kSlabBytes - kHeaderBytes) / slot_bytes);
        // Listed once a quarter of its slots are free: taken from a list, a slab serves a load
        // for a while, and a slab of kept arrays is mostly full.
        listed_from = std::max<std::uint32_t>(1, slots / 4);
        for (std::size_t w = 0; w < kWords; ++w) {
            const std::size_t first = w * 64;
            const std::uint64_t past = first + 64 <= slots ? 0
                                       : first >= slots    ? ~std::uint64_t{0}
                                                           : ~std::uint64_t{0} << (slots - first);
            taken[w].store(past, std::memory_order_relaxed);
        }
        cursor = 0;
        word.store(word_of(State::Owned, slots), std::memory_order_relaxed);
    }
    // A free slot for its owner, taken; -1 where none is free.
    long takeSlot() {
        const std::uint32_t words = (slots + 63) / 64;
        for (std::uint32_t n = 0; n < words; ++n) {
            const std::uint32_t w = (cursor + n) % words;
            const std::uint64_t bits = taken[w].load(std::memory_order_acquire);
            if (bits == ~std::uint64_t{0}) continue;
            const int bit = std::countr_one(bits);
            // Only the owner sets bits: the free bit stays free until it sets it, while others
            // may clear bits beside it.
            taken[w].fetch_or(std::uint64_t{1} << bit, std::memory_order_relaxed);
            word.fetch_sub(1, std::memory_order_relaxed);
            cursor = w;
            return static_cast<long>(w) * 64 + bit;
        }
        return -1;
    }
};

static_assert(sizeof(SlabArrays::Slab) <= kHeaderBytes);

namespace {

using Slab = SlabArrays::Slab;

// The slabs that have free slots and no owner, and those with no array, for all threads.
class SlabPool {
public:
    static SlabPool& pool() {
        // Never destroyed: arrays may outlive everything else.
        static SlabPool* const the_pool = [] {
            auto* made = new SlabPool;
            forked_.store(made, std::memory_order_release);
            // A child forked while another thread holds the lock would wait for it forever.
            ::pthread_atfork(&lockForFork, &unlockAfterFork, &unlockAfterFork);
            return made;
        }();
        return *the_pool;
    }

    // A listed slab of class `c`, now owned; null where none is listed.
    Slab* takeListed(std::uint8_t c) {
        const std::lock_guard lock(mutex_);
        for (Slab* s = listed_[c]; s; s = s->next) {
            std::uint64_t w = s->word.load(std::memory_order_acquire);
            // One whose last array was released meanwhile is its releaser's to move.
            while (state_of(w) == State::Listed &&
                   !s->word.compare_exchange_weak(w, word_of(State::Owned, free_of(w)),
                                                  std::memory_order_acquire))
                ;
            if (state_of(w) != State::Listed) continue;
            unlink(listed_[c], s);
            return s;
        }
        return nullptr;
    }
    // An empty slab, or a new one, owned and of class `c`.
    Slab* takeEmpty(std::uint8_t c) {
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
        s->format(c);
        return s;
    }
    // Its owner is done with it: listed, left to its arrays, or emptied, as its free slots say.
    void giveBack(Slab* s) { settle(s, State::Owned); }
    // The slot at `at` is free again.
    void release(Slab* s, char* at) {
        const std::size_t i = static_cast<std::size_t>(at - s->slot(0)) / s->slot_bytes;
        s->taken[i / 64].fetch_and(~(std::uint64_t{1} << (i % 64)), std::memory_order_release);
        std::uint64_t w = s->word.load(std::memory_order_relaxed);
        std::uint64_t to;
        do {
            const std::uint64_t free = free_of(w) + 1;
            const State state = state_of(w);
            // The release that frees its last slot, or that gives a detached slab enough free
            // slots to be listed, claims it: then it alone moves it, and the slab is not freed
            // under another.
            const bool claim =
                (free == s->slots && (state == State::Listed || state == State::Detached)) ||
                (state == State::Detached && free == s->listed_from);
            to = word_of(claim ? State::Claimed : state, free);
        } while (!s->word.compare_exchange_weak(w, to, std::memory_order_acq_rel));
        if (state_of(to) == State::Claimed) settle(s, State::Claimed);
    }
    std::size_t emptyBytes() const {
        const std::lock_guard lock(mutex_);
        return empty_count_ * kSlabBytes;
    }

private:
    // Moves `s`, in state `from` (its owner's, or the claimer's), to where its free slots say.
    void settle(Slab* s, State from) {
        bool drop = false;
        {
            const std::lock_guard lock(mutex_);
            std::uint64_t w = s->word.load(std::memory_order_acquire);
            for (;;) {
                const std::uint64_t free = free_of(w);
                const State to = free == s->slots         ? State::Empty
                                 : free >= s->listed_from ? State::Listed
                                                          : State::Detached;
                if (s->word.compare_exchange_weak(w, word_of(to, free),
                                                  std::memory_order_acq_rel)) {
                    if (to != State::Listed && s->linked) unlink(listed_[s->cls], s);
                    if (to == State::Listed && !s->linked) link(listed_[s->cls], s);
                    if (to == State::Empty) {
                        drop = (empty_count_ + 1) * kSlabBytes > kSlabPoolMaxBytes;
                        if (!drop) {
                            link(empty_, s);
                            ++empty_count_;
                        }
                    }
                    break;
                }
                if (state_of(w) != from) std::abort();  // only frees change it meanwhile
            }
        }
        if (drop) {
            s->~Slab();
            std::free(s);
        }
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

    static void lockForFork() {
        if (SlabPool* made = forked_.load(std::memory_order_acquire)) made->mutex_.lock();
    }
    static void unlockAfterFork() {
        if (SlabPool* made = forked_.load(std::memory_order_acquire)) made->mutex_.unlock();
    }
    static inline std::atomic<SlabPool*> forked_{nullptr};  // the pool, for the fork handlers

    mutable std::mutex mutex_;
    Slab* listed_[SlabArrays::kClasses] = {};
    Slab* empty_ = nullptr;
    std::size_t empty_count_ = 0;
};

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
    for (Slab* s : current_)
        if (s) SlabPool::pool().giveBack(s);
}

std::shared_ptr<void> SlabArrays::take(std::size_t nbytes, std::size_t room) {
    if constexpr (kSanitized) return array_block(nbytes);
    const std::uint8_t c = kClassOfLines[lines_of(nbytes)];
    Slab*& s = current_[c];
    for (bool fetched = false;; fetched = true) {
        if (s) {
            if (const long i = s->takeSlot(); i >= 0) {
                if (started_[c]) unfilled_ -= s->slot_bytes;
                return in_slot(s, s->slot(static_cast<std::size_t>(i)));
            }
            SlabPool::pool().giveBack(s);
            s = nullptr;
        }
        if (fetched) break;
        // Slots freed among arrays others keep first, so that kept arrays pack together.
        started_[c] = false;
        s = SlabPool::pool().takeListed(c);
        if (!s && room >= unfilled_ + kSlabBytes) {
            s = SlabPool::pool().takeEmpty(c);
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
