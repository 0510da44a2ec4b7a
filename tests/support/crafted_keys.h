// Keys a hostile sender would choose against a known hash, for the tests and the benchmark of the
// key index: ints that all share one slot tag under a given seed of the kit's hash, and texts
// that all share one value of the unseeded std::hash the kit used before (libstdc++, 64-bit).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tavex::testing {

// The inverse of the 64-bit finaliser the kit mixes words with (x ^= x >> 33; x *= C; ...).
inline uint64_t unmix64(uint64_t x) {
    x ^= x >> 33;
    x *= 0x9cb4b2f8129337dbULL;  // inverse of 0xc4ceb9fe1a85ec53
    x ^= x >> 33;
    x *= 0x4f74430c22a54005ULL;  // inverse of 0xff51afd7ed558ccd
    x ^= x >> 33;
    return x;
}

// `n` ints whose hashes under the seed (k0, k1) all give the key index one 32-bit tag: the hash
// of a word is mix(mix(word ^ k0) ^ k1), and the index's tag the low half of mix(hash).
inline std::vector<int64_t> colliding_ints(std::size_t n, uint64_t k0, uint64_t k1) {
    std::vector<int64_t> out;
    out.reserve(n);
    for (uint64_t i = 1; out.size() < n; ++i) {
        const uint64_t hash = unmix64((i << 32) | 0x5eed);
        out.push_back(static_cast<int64_t>(unmix64(unmix64(hash) ^ k1) ^ k0));
    }
    return out;
}

// `n` distinct texts of 16 printable ASCII letters (no quote, no backslash) that share one
// std::hash<std::string> value: libstdc++ hashes 8-byte blocks with MurmurHash64A, each block
// through a step that can be undone, so the second block can be chosen to cancel what the first
// did to the state; a first block is kept when the second it calls for is printable.
inline std::vector<std::string> colliding_texts(std::size_t n) {
    constexpr uint64_t kMul = (uint64_t{0xc6a4a793} << 32) + 0x5bd1e995;
    uint64_t inv = kMul;  // Newton's iteration for the inverse modulo 2^64
    for (int i = 0; i < 6; ++i) inv *= 2 - kMul * inv;
    const auto shift_mix = [](uint64_t v) { return v ^ (v >> 47); };
    const auto block = [&](uint64_t k) { return shift_mix(k * kMul) * kMul; };
    const auto unblock = [&](uint64_t d) { return shift_mix(d * inv) * inv; };
    const auto printable = [](uint64_t k) {
        if (k & 0x8080808080808080ULL) return false;  // most fail here
        for (int b = 0; b < 8; ++b) {
            const auto c = static_cast<unsigned char>(k >> (8 * b));
            if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
        }
        return true;
    };
    std::string letters;  // printable ASCII but the quote and the backslash
    for (char c = 0x20; c <= 0x7e; ++c)
        if (c != '"' && c != '\\') letters += c;
    const uint64_t start = 0xc70f6907ULL ^ (16 * kMul);  // std::hash's seed, 16 bytes
    const uint64_t target = 0x746176657821ULL;           // the state after the second block
    std::vector<std::string> out;
    out.reserve(n);
    for (uint64_t counter = 0; out.size() < n; ++counter) {
        uint64_t first = 0;  // the counter's base-64 digits as letters
        for (int b = 0; b < 8; ++b)
            first |= uint64_t{static_cast<unsigned char>(letters[(counter >> (6 * b)) & 63])}
                     << (8 * b);
        const uint64_t second = unblock(((start ^ block(first)) * kMul) ^ target);
        if (!printable(second)) continue;
        std::string s(16, '\0');
        std::memcpy(s.data(), &first, 8);
        std::memcpy(s.data() + 8, &second, 8);
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace tavex::testing
