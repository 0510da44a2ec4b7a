// libFuzzer harness of the restricted unpickler and the npz reader, which read what peers send and
// files hold. Each input is read as a pickle under a small limit (refused reads run the count of
// what the whole pickle needs, whose figure must then read it) and a large one; a value read is
// written back and must read as the same value. The same bytes are read as an .npz archive. A
// DecodeError is expected; a crash, a hang (-timeout), a memory blow-up (-rss_limit_mb) or a
// figure that does not read is a finding.
//
//   cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang-16
//     -DCMAKE_CXX_COMPILER=clang++-16 -DTAVEX_BUILD_FUZZ=ON -DTAVEX_BUILD_TESTS=OFF
//     -DTAVEX_BUILD_BENCH=OFF "-DCMAKE_CXX_FLAGS=-idirafter
//     /usr/lib/gcc/x86_64-linux-gnu/12/include"          (one command line)
//   cmake --build build-fuzz --target tavex_fuzz_pickle_loads
//   build-fuzz/fuzz/tavex_fuzz_pickle_loads -rss_limit_mb=2048 -timeout=10 corpus/pickle
//
// Seed the corpus with pickles CPython writes (tests/data/pickle/*.pkl) and .npz files
// (tests/data/npz/*.npz).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "utils/archive/npz.h"
#include "utils/errors.h"
#include "utils/pickle/pickle.h"

namespace {

constexpr std::size_t kRetryAtMost = std::size_t{256} << 20;

void check(bool ok) {
    if (!ok) std::abort();
}

// The figure a refusal for size names, when it names one exactly.
std::size_t exact_figure(const std::string& message) {
    if (message.find(" exceeds the size limit: ") == std::string::npos ||
        message.find(" at least ") != std::string::npos)
        return 0;
    const std::size_t bytes = message.find(" bytes, ");
    if (bytes == std::string::npos) return 0;
    const std::size_t start = message.rfind(' ', bytes - 1) + 1;
    const std::string digits = message.substr(start, bytes - start);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
    return std::stoull(digits);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool registered = [] {
        tavex::pickle_allow_enum("__main__.Mode", {{"Idle", 0}, {"Run", 1}});
        tavex::pickle_allow_record("__main__.Plain", {"x", "y"});
        tavex::pickle_allow_record("__main__.Frozen", {"x"}, true);
        return true;
    }();
    (void)registered;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (std::size_t limit : {std::size_t{64} << 10, std::size_t{256} << 20}) {
        try {
            const tavex::Value v = tavex::pickle_loads(bytes, {.max_bytes = limit});
            // Compared by the writer's bytes, which name a shared object once: its repr, spelled
            // out at each place, may be far larger than the input.
            const std::string written = tavex::pickle_dumps(v);
            check(tavex::pickle_dumps(tavex::pickle_loads(written)) == written);
        } catch (const tavex::DecodeError& e) {
            // A refusal for size names what the read needs: it reads at that figure (tried where
            // it is small enough for the fuzzer to afford the read).
            if (const std::size_t need = exact_figure(e.what());
                need > limit && need <= kRetryAtMost) {
                try {
                    tavex::pickle_loads(bytes, {.max_bytes = need});
                } catch (const tavex::DecodeError&) {
                    check(false);
                }
            }
        } catch (const tavex::ValueError&) {  // a value the writer refuses (text not UTF-8)
        }
    }
    for (std::size_t limit : {std::size_t{64} << 10, std::size_t{256} << 20}) {
        try {
            tavex::npz_loads(bytes, limit);
        } catch (const tavex::DecodeError& e) {
            if (const std::size_t need = exact_figure(e.what());
                need > limit && need <= kRetryAtMost) {
                try {
                    tavex::npz_loads(bytes, need);
                } catch (const tavex::DecodeError&) {
                    check(false);
                }
            }
        }
    }
    return 0;
}
