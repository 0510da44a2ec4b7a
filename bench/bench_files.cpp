// Array archives and weight files of many small members, each read from its file and from
// memory: numpy's archives of 20,000 small deflated arrays (np.savez_compressed), of 20,000
// Fortran-ordered arrays and of 70,000 arrays (np.savez), and a torch.save file of 2,000 tensors
// whose records were deflated. /usr/bin/python3 writes two files of each shape, with different
// values, when the benchmark starts; the loop reads them by turns, so that each iteration reads
// an input other than the one before. Each shape should read at the previous main's speed or
// better: a fresh buffer of 1 MiB per deflated member or Fortran-ordered array made these reads
// 3-25 times slower.
//   bench_files [--benchmark_... options]
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "utils/errors.h"
#include "utils/npz.h"
#include "utils/weightfile.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Writes <shape>_<n>.<suffix> for n in 0, 1 into the folder argv[1]; the weight files only where
// torch is there.
const char* const kWriter = R"(
import io, os, sys, zipfile
import numpy as np
out = sys.argv[1]
for n in range(2):
    rng = np.random.default_rng(n)
    np.savez_compressed(os.path.join(out, 'compressed_%d.npz' % n),
                        **{'a%d' % i: rng.integers(0, 50, 64).astype(np.float32)
                           for i in range(20000)})
    np.savez(os.path.join(out, 'fortran_%d.npz' % n),
             **{'f%d' % i: np.asfortranarray(rng.random((4, 8))) for i in range(20000)})
    np.savez(os.path.join(out, 'many_%d.npz' % n),
             **{'m%d' % i: np.arange(i + n, i + n + 4) for i in range(70000)})
try:
    import torch
except ImportError:
    sys.exit(0)
for n in range(2):
    g = torch.Generator().manual_seed(n)
    buffer = io.BytesIO()
    torch.save({'layer%d.weight' % i: torch.randint(0, 50, (64,), generator=g).float()
                for i in range(2000)}, buffer)
    with zipfile.ZipFile(buffer) as stored, \
         zipfile.ZipFile(os.path.join(out, 'weights_%d.pth' % n), 'w',
                         zipfile.ZIP_DEFLATED) as deflated:
        for info in stored.infolist():
            deflated.writestr(info.filename, stored.read(info))
)";

bool run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

fs::path g_dir;

// The two files of a shape, and their bytes.
struct Inputs {
    std::array<fs::path, 2> paths;
    std::array<std::string, 2> bytes;
};

Inputs inputs(const std::string& shape, const char* suffix) {
    Inputs in;
    for (int n = 0; n < 2; ++n) {
        in.paths[n] = g_dir / (shape + "_" + std::to_string(n) + suffix);
        in.bytes[n] = read_file(in.paths[n]);
    }
    return in;
}

template <class Read>
void read_by_turns(benchmark::State& state, const Inputs& in, const Read& read) {
    if (in.bytes[0].empty() || in.bytes[1].empty()) {
        state.SkipWithError("python3 could not write the files (numpy or torch missing?)");
        return;
    }
    std::size_t members = 0, turn = 0;
    try {
        for (auto _ : state) {
            auto entries = read(turn++ % 2);
            members = entries.size();
            benchmark::DoNotOptimize(entries);
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    state.counters["members"] = static_cast<double>(members);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.bytes[0].size()));
}

void BM_Npz(benchmark::State& state, const std::string& shape, bool from_file) {
    const Inputs in = inputs(shape, ".npz");
    read_by_turns(state, in, [&](std::size_t n) {
        return from_file ? tavex::npz_load(in.paths[n]) : tavex::npz_loads(in.bytes[n]);
    });
}

void BM_Weights(benchmark::State& state, bool from_file) {
    const Inputs in = inputs("weights", ".pth");
    read_by_turns(state, in, [&](std::size_t n) {
        return from_file ? tavex::weight_file_load(in.paths[n])
                         : tavex::weight_file_loads(in.bytes[n]);
    });
}

}  // namespace

int main(int argc, char** argv) {
    char dir_template[] = "/tmp/bench_files_XXXXXX";
    if (!::mkdtemp(dir_template)) return 1;
    g_dir = dir_template;
    const fs::path writer = g_dir / "write.py";
    std::ofstream(writer) << kWriter;
    if (!run({TAVEX_PYTHON, writer.string(), g_dir.string()}))
        std::fprintf(stderr, "%s could not write the files\n", TAVEX_PYTHON);
    for (const char* shape : {"compressed", "fortran", "many"}) {
        for (const bool from_file : {true, false}) {
            const std::string name =
                std::string("Npz/") + shape + (from_file ? "/file" : "/memory");
            benchmark::RegisterBenchmark(name.c_str(), BM_Npz, std::string(shape), from_file)
                ->Unit(benchmark::kMillisecond);
        }
    }
    for (const bool from_file : {true, false}) {
        benchmark::RegisterBenchmark(
            from_file ? "Weights/deflated/file" : "Weights/deflated/memory", BM_Weights, from_file)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(g_dir);
    return 0;
}
