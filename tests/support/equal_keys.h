// Pickles whose keys are equal but made apart, each level of them the pair of the level below: a
// comparison that goes through both halves at every level takes 2^levels steps. Written opcode by
// opcode, as CPython cannot make them without such a comparison of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "utils/value/value.h"

namespace tavex::testing {

// The hash-table slots probed, keys compared and containers gone through item by item while `f`
// runs.
inline std::size_t key_work_of(const std::function<void()>& f) {
    const KeyWork before = key_work();
    f();
    const KeyWork after = key_work();
    return (after.probes - before.probes) + (after.comparisons - before.comparisons) +
           (after.walked - before.walked);
}

// That, and the items gone through and bytes of keys hashed and compared: all that a read counts
// against its work bound.
inline std::size_t total_work_of(const std::function<void()>& f) {
    const KeyWork before = key_work();
    f();
    return key_work().total() - before.total();
}

// `levels` tuples over ('x',), each the pair of the one below: c = (c, c) (DUP, TUPLE2).
inline std::string tuple_chain(int levels) {
    std::string out = "\x8c\x01x\x85";
    for (int i = 0; i < levels; ++i) out += "2\x86";
    return out;
}

// `levels` frozensets over frozenset(), each frozenset({(0, f), (1, f)}) of the one below, got
// from the memo, whose next index is `memo` (MEMOIZE); levels + 1 indices are taken.
inline std::string frozenset_chain(int levels, int memo) {
    std::string out = "(\x91\x94";
    for (int i = 0; i < levels; ++i, ++memo) {
        const std::string below = "h" + std::string(1, static_cast<char>(memo));
        out += std::string("0(K\x00", 4) + below + "\x86K\x01" + below + "\x86\x91\x94";
    }
    return out;
}

// A value whose keys (or set items) are two such chains, equal and made apart, as the opcodes
// that push it (no PROTO, no STOP), its memo indices from `memo` on; and the walk of a value that
// holds it as its root (see UnpickleLimits::max_walk): the two keys are one.
struct EqualKeys {
    const char* what;
    std::string opcodes;
    uint64_t walk;  // saturated at UINT64_MAX
};

inline uint64_t saturated(unsigned __int128 n) {
    return n > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(n);
}

inline std::vector<EqualKeys> equal_keys(int levels, int memo = 0) {
    // A tuple chain: 2 items over 2 x what a walk of the level below visits, down to ('x',), one
    // item and its letter: 2^(levels + 2) - 2. A frozenset chain: 2 items, each a pair (2 items)
    // of an int and the level below, over frozenset(): 6 x (2^levels - 1).
    const unsigned __int128 two = static_cast<unsigned __int128>(1) << levels;
    const unsigned __int128 tuples = 4 * two - 2, frozensets = 6 * (two - 1);
    const std::string chain = tuple_chain(levels);
    return {
        {"a dict keyed by two tuple chains", "}(" + chain + "N" + chain + "Nu",
         saturated(3 + tuples)},
        {"a frozenset of two tuple chains", "(" + chain + chain + "\x91", saturated(2 + tuples)},
        {"a dict keyed by two frozenset chains",
         "}(" + frozenset_chain(levels, memo) + "N" + frozenset_chain(levels, memo + levels + 1) +
             "Nu",
         saturated(3 + frozensets)},
    };
}

}  // namespace tavex::testing
