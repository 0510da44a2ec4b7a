// libFuzzer harness of the model loader's outside-input side: each input is written as a model
// file into a folder of its own and read as Mesh::load_model reads it (the content checks, then
// the importer through the confined file access, same post-processing). Refusals and the
// importer's errors are expected; a crash, a hang (-timeout) or a memory blow-up (-rss_limit_mb)
// is a finding. The file's extension, which picks the importer, comes from TAVEX_FUZZ_EXT
// (default "dae"); the importer itself is the system's library, without coverage feedback.
//
//   cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang-16 \
//     -DCMAKE_CXX_COMPILER=clang++-16 -DTAVEX_BUILD_FUZZ=ON -DTAVEX_BUILD_TESTS=OFF \
//     -DTAVEX_BUILD_BENCH=OFF "-DCMAKE_CXX_FLAGS=-idirafter
//     /usr/lib/gcc/x86_64-linux-gnu/12/include"
//   cmake --build build-fuzz --target tavex_fuzz_model_loader
//   ASAN_OPTIONS=detect_leaks=0 TAVEX_FUZZ_EXT=ply build-fuzz/fuzz/tavex_fuzz_model_loader \
//     -rss_limit_mb=2048 -timeout=10 corpus/ply
//
// (The include flag lets clang find GCC's backtrace.h, which the kit's utilities use. The
// importer leaks on some error paths, hence no leak detection.) Seed each corpus with files the
// importer library's exporter writes (tests/rova/exported_model.h).
#include <assimp/postprocess.h>
#include <unistd.h>
#include <assimp/Importer.hpp>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "rova/items/modelFiles.h"
#include "utils/errors.h"

namespace {

const std::filesystem::path& modelPath() {
    static const std::filesystem::path path = [] {
        const char* ext = std::getenv("TAVEX_FUZZ_EXT");
        const auto folder =
            std::filesystem::temp_directory_path() / ("tavex-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        return folder / (std::string("model.") + (ext != nullptr ? ext : "dae"));
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tavex::set_warn_sink([](std::string_view, std::string_view) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto& path = modelPath();
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    Assimp::Importer importer;
    try {
        rova::read_model_scene(importer, path, path.string(), {path.parent_path()},
                               aiProcess_Triangulate | aiProcess_FlipUVs |
                                   aiProcess_PreTransformVertices |
                                   aiProcess_JoinIdenticalVertices |
                                   aiProcess_ValidateDataStructure | aiProcess_GenNormals);
    } catch (const std::exception&) {
    }
    return 0;
}
