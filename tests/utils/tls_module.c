/* Loaded with dlopen by test_utils_dynamic_tls: a library's thread-local data made after the
   program started, which glibc allocates with malloc on each thread's first use. */
#include <stddef.h>

static __thread char block[32];

void* tls_block(void) { return block; }

size_t tls_block_size(void) { return sizeof block; }
