// Built with the sanitizers only. LeakSanitizer scans every thread's thread-local data at exit,
// that of libraries loaded after start (Mesa's driver, LLVM, plugins) too, whose blocks glibc
// takes from malloc on a thread's first use. For such a block that lies 16 bytes into a page, GCC
// 12's runtime reads the 16 bytes before it as the block header of an old glibc (its size and
// start); they are the allocator's own chunk header, so the bounds are garbage and the scan
// crashes ("Tracer caught signal 11 ... LeakSanitizer has encountered a fatal error"). Where a
// block lands is chance, so any test whose threads use such data (Mesa's workers, OpenMP's) could
// fail at exit; the first test puts a block there on purpose. The tests run with the options of
// every test (cmake/TavexCommon.cmake), which turn the guessing off; the second test shows that
// such blocks are scanned all the same.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sanitizer/lsan_interface.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

// Freed blocks are reused at once (last freed, first reused), so the test can choose the spot.
extern "C" const char* __asan_default_options() {
    return "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
}

namespace {

// Allocates blocks of `size` bytes into `taken` until one starts 16 bytes into a page, and frees
// that one last, so that it is the next block malloc gives for that size.
void* free_block_16_bytes_into_a_page(std::size_t size, std::vector<void*>& taken) {
    for (int i = 0; i < 100000; ++i) {
        void* p = std::malloc(size);
        if (reinterpret_cast<std::uintptr_t>(p) % 4096 == 16) {
            std::free(p);
            return p;
        }
        taken.push_back(p);
    }
    return nullptr;
}

// The library's functions, loaded once.
struct TlsModule {
    void** (*slots)() = nullptr;  // this thread's copy of the library's data
    std::size_t (*size)() = nullptr;
};

const TlsModule& tls_module() {
    static const TlsModule module = [] {
        TlsModule m;
        if (void* lib = dlopen(TAVEX_TLS_MODULE, RTLD_NOW)) {
            m.slots = reinterpret_cast<void** (*)()>(dlsym(lib, "tls_slots"));
            m.size = reinterpret_cast<std::size_t (*)()>(dlsym(lib, "tls_size"));
        }
        return m;
    }();
    return module;
}

// A block 16 bytes into a page is scanned without crashing.
TEST(DynamicTls, ALoadedLibrarysThreadLocalDataIsScannedWhereverItLies) {
    const TlsModule& lib = tls_module();
    ASSERT_TRUE(lib.slots && lib.size) << dlerror();

    std::vector<void*> taken;
    taken.reserve(100000);
    void* spot = free_block_16_bytes_into_a_page(lib.size(), taken);
    void* copy = lib.slots();  // allocated on this first use
    for (void* p : taken) std::free(p);
    ASSERT_NE(spot, nullptr);
    ASSERT_EQ(copy, spot);
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
}

// Puts a new 64-byte block in `slot`.
[[gnu::noinline]] void store_block(void** slot) { *slot = std::malloc(64); }

// store_block() run 64 KiB further down the stack, below the frames of the leak checks that follow:
// the copies of the block's address that allocating leaves on the stack stay where no scan looks.
[[gnu::noinline]] void store_block_deep_down(void** slot) {
    volatile char depth[65536];
    depth[sizeof depth - 1] = 0;
    store_block(slot);
}

// A block reached only through a loaded library's thread-local data is not reported; once that
// data lets go of it, it is.
TEST(DynamicTls, BlocksHeldInALoadedLibrarysThreadLocalDataAreReachable) {
    ASSERT_TRUE(tls_module().slots) << dlerror();
    void** slots = tls_module().slots();
    store_block_deep_down(&slots[0]);
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);

    // Kept as its complement meanwhile, which points nowhere (volatile: stored as such).
    volatile std::uintptr_t hidden = ~reinterpret_cast<std::uintptr_t>(slots[0]);
    slots[0] = nullptr;
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 1);  // and prints the report of the 64 bytes
    std::free(reinterpret_cast<void*>(~hidden));
}

}  // namespace
