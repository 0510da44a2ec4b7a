/* Loaded with dlopen by test_utils_dynamic_tls: a library's thread-local data made after the
   program started, which glibc allocates with malloc on each thread's first use. */
#include <stddef.h>

static __thread void* slots[4];

void** tls_slots(void) { return slots; }

size_t tls_size(void) { return sizeof slots; }
