// Latency of a 700x400x3 uint8 frame sent as a BytesMessage (pickled, with and without LZ4) at
// 30 Hz, against a bare Cyclone write/take of the same bytes, and the round trip of a small
// service call. Every frame goes over loopback to a relay process (this program, "--relay"),
// which writes it back unchanged; the figures are round trips. Runs on the loopback-only
// configuration whatever the environment says.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

#include "ambra/node.h"
#include "dds/dds.h"

extern char** environ;
// The generated types of the middleware's records, exported by its library.
extern "C" const dds_topic_descriptor_t PureBytesMessage_desc;
extern "C" const dds_topic_descriptor_t BytesMessage_desc;
struct PureBytesSample {
    struct {
        uint32_t _maximum;
        uint32_t _length;
        uint8_t* _buffer;
        bool _release;
    } data;
};

using tavex::Value;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kPid = std::to_string(::getpid());

// A frame with texture, so that LZ4 has real work: gradients plus a little noise.
const Value& frame() {
    static const Value value = [] {
        tavex::NdArray image(tavex::DType::U8, {700, 400, 3});
        uint8_t* p = image.ptr<uint8_t>();
        uint32_t seed = 12345;
        for (int y = 0; y < 700; ++y) {
            for (int x = 0; x < 400; ++x) {
                for (int c = 0; c < 3; ++c) {
                    seed = seed * 1664525u + 1013904223u;
                    *p++ = static_cast<uint8_t>((x / 2 + y / 3 + c * 40) + ((seed >> 28) & 7));
                }
            }
        }
        return Value(image);
    }();
    return value;
}

dds_qos_t* best_effort_qos() {
    dds_qos_t* qos = dds_create_qos();
    dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, 1);
    dds_qset_reliability(qos, DDS_RELIABILITY_BEST_EFFORT, 0);
    dds_qset_durability(qos, DDS_DURABILITY_VOLATILE);
    return qos;
}

// ---- relay process: writes every sample of "<name>_in" back on "<name>_out", by bare DDS.
void relay_topic(dds_entity_t participant, const dds_topic_descriptor_t* desc,
                 const std::string& name, std::vector<std::thread>& threads) {
    dds_qos_t* qos = best_effort_qos();
    dds_entity_t tin =
        dds_create_topic(participant, desc, (name + "_in").c_str(), nullptr, nullptr);
    dds_entity_t tout =
        dds_create_topic(participant, desc, (name + "_out").c_str(), nullptr, nullptr);
    dds_entity_t reader = dds_create_reader(participant, tin, qos, nullptr);
    dds_entity_t writer = dds_create_writer(participant, tout, qos, nullptr);
    dds_delete_qos(qos);
    threads.emplace_back([reader, writer] {
        dds_entity_t ws = dds_create_waitset(dds_get_participant(reader));
        dds_entity_t cond = dds_create_readcondition(reader, DDS_ANY_STATE);
        dds_waitset_attach(ws, cond, 0);
        while (true) {
            dds_waitset_wait(ws, nullptr, 0, DDS_MSECS(100));
            void* samples[1] = {nullptr};
            dds_sample_info_t info;
            int n = dds_take(reader, samples, &info, 1, 1);
            if (n > 0 && info.valid_data) dds_write(writer, samples[0]);
            if (n > 0) dds_return_loan(reader, samples, n);
        }
    });
}

int run_relay(const std::string& suffix) {
    dds_entity_t participant = dds_create_participant(DDS_DOMAIN_DEFAULT, nullptr, nullptr);
    std::vector<std::thread> threads;
    relay_topic(participant, &PureBytesMessage_desc, "bench_bare" + suffix, threads);
    relay_topic(participant, &BytesMessage_desc, "bench_bytes" + suffix, threads);
    ambra::Node node("bench_relay", 0, "ERROR");
    auto server = node.create_service("bench_svc" + suffix);
    server->register_callback("add", [](const std::vector<Value>& a, const tavex::Dict&) {
        return Value(a.at(0).as_int() + a.at(1).as_int());
    });
    std::cout << "READY" << std::endl;
    for (auto& t : threads) t.join();
    return 0;
}

// ---- the measuring side

struct Relay {
    pid_t pid = -1;
    void start(const char* self) {
        int fds[2];
        if (::pipe(fds) != 0) std::abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        std::string flag = "--relay", suffix = "_" + kPid;
        char* argv[] = {const_cast<char*>(self), flag.data(), suffix.data(), nullptr};
        posix_spawn(&pid, self, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        char buf[64];
        std::string out;
        while (out.find("READY") == std::string::npos) {
            ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fds[0]);
    }
    ~Relay() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

constexpr double kPeriod = 1.0 / 30.0;

// Waits (paced to 30 Hz) and records each round trip; a frame lost by best effort is sent again.
template <class Send, class Received>
void paced_round_trips(benchmark::State& state, Send&& send, Received&& wait_received) {
    int lost = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        double seconds = 0;
        while (true) {
            const auto t0 = Clock::now();
            send();
            if (wait_received(t0, seconds)) break;
            ++lost;
        }
        state.SetIterationTime(seconds);
        const double spent = std::chrono::duration<double>(Clock::now() - start).count();
        if (spent < kPeriod)
            std::this_thread::sleep_for(std::chrono::duration<double>(kPeriod - spent));
    }
    state.counters["lost"] = lost;
    state.SetBytesProcessed(int64_t(state.iterations()) * 700 * 400 * 3);
}

void BM_BareCycloneFrame(benchmark::State& state) {
    const std::string suffix = "_" + kPid;
    dds_entity_t participant = dds_create_participant(DDS_DOMAIN_DEFAULT, nullptr, nullptr);
    dds_qos_t* qos = best_effort_qos();
    dds_entity_t tin = dds_create_topic(participant, &PureBytesMessage_desc,
                                        ("bench_bare" + suffix + "_in").c_str(), nullptr, nullptr);
    dds_entity_t tout =
        dds_create_topic(participant, &PureBytesMessage_desc,
                         ("bench_bare" + suffix + "_out").c_str(), nullptr, nullptr);
    dds_entity_t writer = dds_create_writer(participant, tin, qos, nullptr);
    dds_entity_t reader = dds_create_reader(participant, tout, qos, nullptr);
    dds_delete_qos(qos);
    const tavex::NdArray& image = frame().as_array();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // discovery
    paced_round_trips(
        state,
        [&] {
            PureBytesSample sample{};
            sample.data._buffer = static_cast<uint8_t*>(const_cast<void*>(image.data()));
            sample.data._length = sample.data._maximum = static_cast<uint32_t>(image.nbytes());
            dds_write(writer, &sample);
        },
        [&](Clock::time_point t0, double& seconds) {
            while (std::chrono::duration<double>(Clock::now() - t0).count() < 1.0) {
                void* samples[1] = {nullptr};
                dds_sample_info_t info;
                int n = dds_take(reader, samples, &info, 1, 1);
                if (n > 0) {
                    const bool ok =
                        info.valid_data &&
                        static_cast<PureBytesSample*>(samples[0])->data._length == image.nbytes();
                    std::string copy;  // the receiver keeps its bytes, as the middleware does
                    if (ok)
                        copy.assign(reinterpret_cast<char*>(
                                        static_cast<PureBytesSample*>(samples[0])->data._buffer),
                                    image.nbytes());
                    dds_return_loan(reader, samples, n);
                    if (ok) {
                        seconds = std::chrono::duration<double>(Clock::now() - t0).count();
                        return true;
                    }
                }
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            return false;
        });
    dds_delete(participant);
}

void BM_BytesMessageFrame(benchmark::State& state) {
    const bool compress = state.range(0) != 0;
    const std::string suffix = "_" + kPid;
    ambra::Node node("bench_node", 0, "ERROR");
    std::mutex m;
    std::condition_variable cv;
    std::optional<Clock::time_point> decoded_at;
    node.create_subscriber<ambra::BytesMessage>("bench_bytes" + suffix + "_out",
                                                [&](const ambra::BytesMessage& msg) {
                                                    const Value v = msg.get_data();
                                                    benchmark::DoNotOptimize(v);
                                                    std::lock_guard<std::mutex> lock(m);
                                                    decoded_at = Clock::now();
                                                    cv.notify_all();
                                                });
    auto publisher = node.create_publisher<ambra::BytesMessage>("bench_bytes" + suffix + "_in");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // discovery
    double ratio = 1.0;
    paced_round_trips(
        state,
        [&] {
            {
                std::lock_guard<std::mutex> lock(m);
                decoded_at.reset();
            }
            ambra::BytesMessage msg(frame(), compress);
            publisher->publish(msg);
            ratio = double(msg.data->size()) / double(700 * 400 * 3);
        },
        [&](Clock::time_point t0, double& seconds) {
            std::unique_lock<std::mutex> lock(m);
            if (!cv.wait_for(lock, std::chrono::seconds(1),
                             [&] { return decoded_at.has_value(); })) {
                return false;
            }
            seconds = std::chrono::duration<double>(*decoded_at - t0).count();
            return true;
        });
    state.counters["size_ratio"] = ratio;
}

void BM_ServiceRoundTrip(benchmark::State& state) {
    ambra::Node node("bench_client", 0, "ERROR");
    auto client = node.create_client("bench_svc_" + kPid, {.timeout = 10.0, .quiet = true});
    for (auto _ : state) {
        Value r = client->call("add", {1, 2});
        if (r != Value(3)) state.SkipWithError("no reply");
    }
}

}  // namespace

BENCHMARK(BM_BareCycloneFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(90);
BENCHMARK(BM_BytesMessageFrame)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(90);
BENCHMARK(BM_ServiceRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

int main(int argc, char** argv) {
    ::setenv("CYCLONEDDS_URI", TAVEX_LOOPBACK_CONFIG, 1);
    if (argc > 2 && std::strcmp(argv[1], "--relay") == 0) return run_relay(argv[2]);
    Relay relay;
    relay.start(argv[0]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
