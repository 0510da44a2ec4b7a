// The restricted unpickler against CPython's pickle.loads, on the same bytes in the same run.
// Seven kinds of message, written by /usr/bin/python3 with tests/data/pickle_messages.py when the
// benchmark starts (detections, nested dicts, tuples, floats, a dict of strings, a table of one
// row repeated 3,000 times as a list and as a tuple, keys over one frozenset), each with
// protocol 3 (the sizes peers of Python 3.7 and older send) and with CPython's default protocol.
// Google Benchmark times the kit's pickle_loads. CPython's pickle.loads is timed by a script run
// once per kind (the mean of as many calls as fill a second, after one warm-up call, the garbage
// collector on as CPython runs by default). Peak memory growth is measured for each in a fresh
// process: the peak resident size during the load above the resident size before it. A table of
// both and their ratios (kit / CPython: below 1 the kit is faster or smaller) ends the output.
// Beside them, dicts whose keys a sender chose to collide (80,000 ints crafted against a seed of
// the kit's hash other than the process's, 20,000 texts that share the value of the unseeded
// std::hash) and dicts of as many ordinary keys: the crafted ones should take about as long.
// And 216 bytes that a walk sees as 10^9 copies of a text, refused.
// And frozensets as dict keys (two equal sets of n ints set as a key by turns m times; one set of
// 40,000 used 20,000 times), read and refused at 4 KiB (the refusal counts what the whole pickle
// needs): each should take at most 20 times CPython's read of the same bytes.
//   bench_pickle [--benchmark_... options]
//   bench_pickle --memory FILE    (internal: one load in this process, prints the growth in KiB)
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "crafted_keys.h"
#include "peak_rss.h"
#include "utils/pickle/pickle.h"

extern char** environ;

namespace {

const char* const kPython = TAVEX_PYTHON;
const char* const kMessages = TAVEX_PICKLE_MESSAGES;

// Prints the seconds per call of a loop of calls on each file, in this process.
const char* const kTimeScript = R"(
import pickle, sys, time
for path in sys.argv[1:]:
    data = open(path, 'rb').read()
    pickle.loads(data)
    calls, start = 0, time.perf_counter()
    while True:
        pickle.loads(data)
        calls += 1
        elapsed = time.perf_counter() - start
        if elapsed >= 1.0 and calls >= 3:
            break
    print(elapsed / calls, flush=True)
)";

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs a program and returns its standard output (empty when it fails).
std::string run(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int err = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; err == 0 && (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    if (err != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return {};
    return out;
}

struct Figures {
    double kit_s = 0, python_s = 0;
    long kit_kib = 0, python_kib = 0;
};
std::map<std::string, Figures> g_figures;  // by benchmark name
std::map<std::string, std::string> g_data;

// Captures the kit's times as they are reported.
class Reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
            const std::string name = r.benchmark_name();
            const std::string kind = name.substr(name.find('/') + 1);
            g_figures[kind].kit_s = r.real_accumulated_time / static_cast<double>(r.iterations);
        }
    }
};

void BM_PickleLoads(benchmark::State& state, const std::string& name) {
    const std::string& data = g_data.at(name);
    const tavex::UnpickleLimits limits{.max_bytes = std::size_t{512} << 20};  // the middleware's
    for (auto _ : state) {
        tavex::Value v = tavex::pickle_loads(data, limits);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// One read that must be refused for size; false, the run skipped, where it is not.
bool refused_for_size(benchmark::State& state, const std::string& data,
                      const tavex::UnpickleLimits& limits) {
    try {
        tavex::Value v = tavex::pickle_loads(data, limits);
        state.SkipWithError("read, not refused");
        return false;
    } catch (const tavex::DecodeError& e) {
        if (std::string_view(e.what()).find("exceeds the size limit") == std::string::npos) {
            state.SkipWithError(e.what());
            return false;
        }
    }
    return true;
}

// A read refused for size on its way, with the count that names what the pickle needs: a
// memoised tuple of 450,000 lists in each of 450,000 lists (2.7 MB), whose count once went
// through the tuple for each of them. Under 64 MiB, so that the read stops before its end.
void BM_PickleRefusedSharedTuple(benchmark::State& state) {
    using namespace std::string_literals;
    const std::size_t n = 450000;
    std::string data = "\x80\x02](" + std::string(n, ']') + "tq\x00"s + "0";
    for (std::size_t i = 0; i < n; ++i) data += "(h\x00la"s;
    data += ".";
    const tavex::UnpickleLimits limits{.max_bytes = std::size_t{64} << 20};
    for (auto _ : state)
        if (!refused_for_size(state, data, limits)) break;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// CPython's 216 bytes of x = 'abc'; x = [x] * 10, nine times: 10^9 copies of the text for a walk,
// refused at the middleware's limit.
void BM_PickleRefusedWalk(benchmark::State& state) {
    std::string data =
        "\x80\x04\x8c\x03"
        "abc\x94";
    for (char level = 0; level < 9; ++level) {
        data += '(';
        for (int i = 0; i < 10; ++i) data += std::string("h") + level;
        data += "l\x94";
    }
    data += ".";
    const tavex::UnpickleLimits limits{.max_bytes = std::size_t{512} << 20};
    for (auto _ : state)
        if (!refused_for_size(state, data, limits)) break;
}

// A dict of the given keys, each with the value None: ints as LONG1 of 8 bytes, texts of up to
// 255 bytes as SHORT_BINUNICODE.
std::string dict_of_keys(const std::vector<int64_t>& ints, const std::vector<std::string>& texts) {
    std::string out = "\x80\x04}(";
    for (int64_t k : ints) {
        out += "\x8a\x08";
        for (int i = 0; i < 8; ++i) out += static_cast<char>(static_cast<uint64_t>(k) >> (8 * i));
        out += 'N';
    }
    for (const std::string& k : texts) {
        out += "\x8c" + std::string(1, static_cast<char>(k.size())) + k + "N";
    }
    return out + "u.";
}

std::vector<std::pair<std::string, std::string>> key_pickles() {
    std::vector<int64_t> ordinary_ints;
    for (int64_t i = 0; i < 80000; ++i) ordinary_ints.push_back(i * 7919);
    std::vector<std::string> ordinary_texts;
    for (int i = 0; i < 20000; ++i)  // as long as the crafted ones
        ordinary_texts.push_back("key-" + std::string(12 - std::to_string(i).size(), '0') +
                                 std::to_string(i));
    return {
        {"keys_ints", dict_of_keys(ordinary_ints, {})},
        {"keys_ints_crafted", dict_of_keys(tavex::testing::colliding_ints(80000, 17, 42), {})},
        {"keys_texts", dict_of_keys({}, ordinary_texts)},
        {"keys_texts_crafted", dict_of_keys({}, tavex::testing::colliding_texts(20000))},
    };
}

std::string frozenset_of_ints(int n) {
    std::string out = "(";
    for (int i = 0; i < n; ++i) {
        out += 'J';
        for (int b = 0; b < 4; ++b) out += static_cast<char>(static_cast<uint32_t>(i) >> (8 * b));
    }
    return out + "\x91\x94";  // FROZENSET, MEMOIZE
}

// `sets` memoised frozensets (memo 0 and 1), the last put into a tuple that is dropped, then a
// dict that sets them as a key by turns `uses` times.
std::string frozenset_keys(int n, int sets, int uses) {
    std::string out = "\x80\x04";
    for (int k = 0; k < sets; ++k) out += frozenset_of_ints(n);
    out +=
        "\x85"
        "0}(";
    for (int k = 0; k < uses; ++k) out += std::string("h") + static_cast<char>(k % sets) + "N";
    return out + "u.";
}

std::vector<std::pair<std::string, std::string>> frozenset_pickles() {
    return {
        {"fsets_5000x100", frozenset_keys(5000, 2, 100)},
        {"fsets_10000x20", frozenset_keys(10000, 2, 20)},
        {"fsets_40000x2", frozenset_keys(40000, 2, 2)},
        {"fset_40000x20000", frozenset_keys(40000, 1, 20000)},
    };
}

// A read refused at `max_bytes`, with the count that names what the pickle needs.
void BM_PickleRefusedAt(benchmark::State& state, const std::string& name, std::size_t max_bytes) {
    const std::string& data = g_data.at(name);
    for (auto _ : state)
        if (!refused_for_size(state, data, {.max_bytes = max_bytes})) break;
}

// Prints -1 where the peak cannot be reset: it would then say nothing of the load.
int memory_probe(const char* path) {
    using tavex::testing::status_kib;
    const std::string data = read_file(path);
    if (!tavex::testing::reset_peak_rss()) {
        std::printf("-1\n");
        return 0;
    }
    const long before = status_kib("VmRSS");
    const tavex::Value v = tavex::pickle_loads(data, {.max_bytes = std::size_t{512} << 20});
    std::printf("%ld\n", status_kib("VmHWM") - before);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--memory") return memory_probe(argv[2]);
    namespace fs = std::filesystem;
    char dir_template[] = "/tmp/bench_pickle_XXXXXX";
    if (!::mkdtemp(dir_template)) return 1;
    const fs::path dir = dir_template;
    const fs::path time = dir / "time.py";
    std::ofstream(time) << kTimeScript;
    // The messages, and CPython's memory growth on each.
    std::istringstream made(run({kPython, kMessages, dir.string(), "measure"}));
    std::vector<std::string> names, paths;
    std::string name;
    long python_kib = 0;
    while (made >> name >> python_kib) {
        names.push_back(name);
        paths.push_back((dir / name).string());
        g_data[name] = read_file(paths.back());
        g_figures[name].python_kib = python_kib;
    }
    if (names.empty()) {
        std::fprintf(stderr, "%s could not write the pickles\n", kPython);
        fs::remove_all(dir);
        return 1;
    }
    std::vector<std::string> refused;
    for (const auto& [fs_name, data] : frozenset_pickles()) {
        names.push_back(fs_name);
        paths.push_back((dir / fs_name).string());
        std::ofstream(paths.back(), std::ios::binary) << data;
        g_data[fs_name] = data;
        refused.push_back(fs_name);
    }
    for (const auto& [key_name, data] : key_pickles()) {
        names.push_back(key_name);
        paths.push_back((dir / key_name).string());
        std::ofstream(paths.back(), std::ios::binary) << data;
        g_data[key_name] = data;
    }

    // CPython's times, then the kit's memory, each load in a process of its own.
    std::vector<std::string> python{kPython, time.string()};
    python.insert(python.end(), paths.begin(), paths.end());
    std::istringstream python_out(run(python));
    for (std::size_t i = 0; i < names.size(); ++i) {
        Figures& f = g_figures[names[i]];
        python_out >> f.python_s;
        std::istringstream(run({"/proc/self/exe", "--memory", paths[i]})) >> f.kit_kib;
    }

    for (const std::string& name : names)
        benchmark::RegisterBenchmark(("BM_PickleLoads/" + name).c_str(), BM_PickleLoads, name)
            ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_PickleRefused/shared_tuple", BM_PickleRefusedSharedTuple)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_PickleRefused/walk_216B", BM_PickleRefusedWalk)
        ->Unit(benchmark::kMicrosecond);
    // The same frozenset pickles refused at 4 KiB, against CPython's read of them.
    for (const std::string& name : refused) {
        const std::string at = name + "@4KiB";
        g_figures[at].python_s = g_figures[name].python_s;
        benchmark::RegisterBenchmark(("BM_PickleRefused/" + at).c_str(), BM_PickleRefusedAt, name,
                                     std::size_t{4096})
            ->Unit(benchmark::kMillisecond);
        names.push_back(at);
    }
    benchmark::Initialize(&argc, argv);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\n%-16s %10s %10s %7s   %12s %12s %7s\n", "pickle", "kit ms", "CPython ms",
                "ratio", "kit KiB", "CPython KiB", "ratio");
    for (const std::string& name : names) {
        const Figures& f = g_figures[name];
        if (f.kit_s == 0) continue;  // filtered out
        std::printf(
            "%-16s %10.2f %10.2f %7.2f   %12ld %12ld %7.2f\n", name.c_str(), f.kit_s * 1e3,
            f.python_s * 1e3, f.python_s > 0 ? f.kit_s / f.python_s : 0.0, f.kit_kib, f.python_kib,
            f.python_kib > 0 && f.kit_kib >= 0 ? static_cast<double>(f.kit_kib) / f.python_kib
                                               : 0.0);
    }
    if (std::any_of(names.begin(), names.end(),
                    [](const std::string& n) { return g_figures[n].kit_kib < 0; }))
        std::printf("(kit KiB -1: this system refused to reset the peak resident size)\n");
    fs::remove_all(dir);
    return 0;
}
