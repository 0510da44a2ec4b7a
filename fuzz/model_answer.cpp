// libFuzzer harness of the model loader's side that reads the model reader's answer: the reader
// imports outside files with a library the kit does not trust, so its answer is outside data
// too. Each input is taken as a whole answer (frames, scene records), read as the reader's answer
// is read, frame by frame into the arrays it becomes; a ValueError is expected, a crash, a hang
// (-timeout) or a memory blow-up (-rss_limit_mb) is a finding.
//
//   cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang-16
//     -DCMAKE_CXX_COMPILER=clang++-16 -DTAVEX_BUILD_FUZZ=ON -DTAVEX_BUILD_TESTS=OFF
//     -DTAVEX_BUILD_BENCH=OFF "-DCMAKE_CXX_FLAGS=-idirafter
//     /usr/lib/gcc/x86_64-linux-gnu/12/include"          (one command line)
//   cmake --build build-fuzz --target tavex_fuzz_model_answer
//   build-fuzz/fuzz/tavex_fuzz_model_answer -rss_limit_mb=2048 -timeout=10 corpus/answer
//
// (The include flag lets clang find GCC's backtrace.h, which the kit's utilities use.) Seed the
// corpus with whole answers laid out as modelRecords.h says, such as those that
// tests/rova/test_model_reader.cpp writes (AnswersAreReadOnlyAsFarAsTheirBytesGo).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rova/items/modelImport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        rova::model_import::parse_answer(
            std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const std::exception&) {
    }
    return 0;
}
