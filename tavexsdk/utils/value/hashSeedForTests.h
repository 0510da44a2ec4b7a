// A hook for tests only: the kit itself never calls it.
#pragma once

#include <cstdint>

namespace tavex {

// Replaces the process's seed of hash_bytes and hash_word, so that a test can show what keys
// crafted against a known seed cost. Tables built under the old seed must not be in use.
void set_hash_seed(uint64_t k0, uint64_t k1);

}  // namespace tavex
