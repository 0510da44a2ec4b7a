// Array archives and weight files of many small members, each read from its file and from
// memory: numpy's archives of 20,000 small deflated arrays (np.savez_compressed), of 20,000
// Fortran-ordered arrays and of 70,000 arrays (np.savez), and a torch.save file of 2,000 tensors
// whose records were deflated. /usr/bin/python3 writes two files of each shape, with different
// values, when the benchmark starts; and a dataset of 40 archives (np.savez, and every other one
// np.savez_compressed) of a sample each: an 8-byte `label`, 199 arrays of 8 to 4096 bytes and one
// of 512 KiB.
//
// Each shape is read two ways, as a user meets it:
//   First/...  the first load of a process: each iteration starts this program afresh (with
//              --load-once) and times the one load it makes; the process start is not counted.
//              The time is the load's wall time, `cpu_ms` its CPU time.
//   Later/...  the loads after the first in a process (one load comes before the loop): the
//              loop reads the two files by turns, so that each iteration reads an input other
//              than the one before and finds the heap as the loads before it left it.
//   Dataset/...  a training loop's 2,000 loads over the dataset, each keeping its sample's label
//              and dropping the rest; `grown_MiB` is what the process grew by from the first
//              load to the last, `kept_KiB` what the kept labels hold.
//   bench_files [--benchmark_... options]
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "peak_rss.h"
#include "utils/archive/arraySlabs.h"
#include "utils/archive/npz.h"
#include "utils/archive/weightfile.h"
#include "utils/errors.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Writes <shape>_<n>.<suffix> for n in 0, 1 into the folder argv[1]; the weight files only where
// torch is there.
const char* const kWriter = R"(
import io, os, sys, zipfile
import numpy as np
out = sys.argv[1]
for f in range(40):
    rng = np.random.default_rng(100 + f)
    sample = {}
    label_at = int(rng.integers(0, 199))
    for i in range(199):
        if i == label_at:
            sample['label'] = np.array(f, dtype=np.int64)
        sample['x%d' % i] = rng.random(int(rng.integers(2, 1025))).astype(np.float32)
    sample['image'] = rng.random(128 * 1024).astype(np.float32)
    (np.savez_compressed if f % 2 else np.savez)(os.path.join(out, 'sample_%02d.npz' % f), **sample)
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

// One load of a shape's file `n`: its entries' count.
std::size_t load(const std::string& shape, bool from_file, const fs::path& path,
                 const std::string& bytes) {
    if (shape == "weights")
        return from_file ? tavex::weight_file_load(path).size()
                         : tavex::weight_file_loads(bytes).size();
    return from_file ? tavex::npz_load(path).size() : tavex::npz_loads(bytes).size();
}

const char* suffix(const std::string& shape) { return shape == "weights" ? ".pth" : ".npz"; }

double seconds(clockid_t clock) {
    timespec t{};
    ::clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// --load-once <shape> <file|memory> <path>: the one load of a fresh process, its bytes read
// first where it reads from memory. Prints "<wall s> <cpu s> <entries>".
int load_once(char** argv) {
    const std::string shape = argv[2], path = argv[4];
    const bool from_file = std::string(argv[3]) == "file";
    const std::string bytes = from_file ? std::string() : read_file(path);
    const double wall = seconds(CLOCK_MONOTONIC), cpu = seconds(CLOCK_PROCESS_CPUTIME_ID);
    const std::size_t entries = load(shape, from_file, path, bytes);
    std::printf("%.9f %.9f %zu\n", seconds(CLOCK_MONOTONIC) - wall,
                seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu, entries);
    return 0;
}

// Runs this program with --load-once: its figures, or false where it failed.
bool spawn_load(const std::string& shape, bool from_file, const fs::path& path, double& wall,
                double& cpu, std::size_t& entries) {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const std::vector<std::string> argv = {"/proc/self/exe", "--load-once", shape,
                                           from_file ? "file" : "memory", path.string()};
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string out;
    char buffer[256];
    for (ssize_t n; spawned == 0 && (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return false;
    return std::sscanf(out.c_str(), "%lf %lf %zu", &wall, &cpu, &entries) == 3;
}

bool written(const Inputs& in, benchmark::State& state) {
    if (!in.bytes[0].empty() && !in.bytes[1].empty()) return true;
    state.SkipWithError("python3 could not write the files (numpy or torch missing?)");
    return false;
}

void BM_First(benchmark::State& state, const std::string& shape, bool from_file) {
    const Inputs in = inputs(shape, suffix(shape));
    if (!written(in, state)) return;
    std::size_t turn = 0, entries = 0;
    double cpu_total = 0;
    for (auto _ : state) {
        double wall = 0, cpu = 0;
        if (!spawn_load(shape, from_file, in.paths[turn++ % 2], wall, cpu, entries)) {
            state.SkipWithError("the loading process failed");
            return;
        }
        state.SetIterationTime(wall);
        cpu_total += cpu;
    }
    state.counters["members"] = static_cast<double>(entries);
    state.counters["cpu_ms"] = 1e3 * cpu_total / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.bytes[0].size()));
}

void BM_Later(benchmark::State& state, const std::string& shape, bool from_file) {
    const Inputs in = inputs(shape, suffix(shape));
    if (!written(in, state)) return;
    std::size_t entries = 0, turn = 0;
    try {
        load(shape, from_file, in.paths[1], in.bytes[1]);  // the first load, not timed
        for (auto _ : state) {
            const std::size_t n = turn++ % 2;
            entries = load(shape, from_file, in.paths[n], in.bytes[n]);
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    state.counters["members"] = static_cast<double>(entries);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.bytes[0].size()));
}

void BM_Dataset(benchmark::State& state, bool from_file) {
    constexpr int kSamples = 40;
    std::vector<fs::path> paths;
    std::vector<std::string> bytes;
    for (int f = 0; f < kSamples; ++f) {
        char name[32];
        std::snprintf(name, sizeof name, "sample_%02d.npz", f);
        paths.push_back(g_dir / name);
        bytes.push_back(read_file(paths.back()));
        if (bytes.back().empty()) {
            state.SkipWithError("python3 could not write the dataset (numpy missing?)");
            return;
        }
    }
    std::vector<tavex::NdArray> labels;
    long first_kib = -1;
    try {
        for (auto _ : state) {
            const std::size_t f = labels.size() % kSamples;
            labels.push_back(tavex::npz_get(
                from_file ? tavex::npz_load(paths[f]) : tavex::npz_loads(bytes[f]), "label"));
            if (first_kib < 0) first_kib = tavex::testing::status_kib("VmRSS");
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    state.counters["grown_MiB"] =
        static_cast<double>(tavex::testing::status_kib("VmRSS") - first_kib) / 1024;
    state.counters["kept_KiB"] =
        static_cast<double>(labels.size() * tavex::slab_slot_bytes(8)) / 1024;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--load-once") return load_once(argv);
    char dir_template[] = "/tmp/bench_files_XXXXXX";
    if (!::mkdtemp(dir_template)) return 1;
    g_dir = dir_template;
    const fs::path writer = g_dir / "write.py";
    std::ofstream(writer) << kWriter;
    if (!run({TAVEX_PYTHON, writer.string(), g_dir.string()}))
        std::fprintf(stderr, "%s could not write the files\n", TAVEX_PYTHON);
    for (const char* shape : {"compressed", "fortran", "many", "weights"}) {
        for (const bool from_file : {true, false}) {
            const std::string name = std::string("/") + shape + (from_file ? "/file" : "/memory");
            benchmark::RegisterBenchmark(("First" + name).c_str(), BM_First, std::string(shape),
                                         from_file)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("Later" + name).c_str(), BM_Later, std::string(shape),
                                         from_file)
                ->Unit(benchmark::kMillisecond);
        }
    }
    for (const bool from_file : {true, false})
        benchmark::RegisterBenchmark(from_file ? "Dataset/file" : "Dataset/memory", BM_Dataset,
                                     from_file)
            ->Iterations(2000)
            ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(g_dir);
    return 0;
}
