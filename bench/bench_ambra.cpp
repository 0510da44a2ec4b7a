// Frames over loopback through the middleware, each interleaved with a bare Cyclone write/take of
// the same bytes, and the round trip of a small service call. Every frame goes to a relay process
// (this program, "--relay"), which writes it back unchanged by bare DDS; the figures are round
// trips. Runs on the loopback-only configuration whatever the environment says.
//
// - BM_CameraFrame: a new 700x400x3 uint8 frame (840 KB) per iteration at 30 Hz, published as a
//   BytesMessage (pickled, with and without LZ4) the way a publisher loop does, and decoded by
//   the subscriber. Time: the middleware's round trip; counters: the bare one and their ratio,
//   the sender's own cost (encoding and write) for both, and page faults per message: the
//   sender's thread while it sends, and the whole process over the round trip.
// - BM_LargeFrame: frames of 1, 4 and 6 MB at 10 Hz, each sent once: the share that comes back
//   (delivery) and the round trip of those that do, for the middleware and for bare Cyclone.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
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

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Minor page faults so far, of the calling thread or of the whole process.
long minor_faults(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    return usage.ru_minflt;
}

// A camera-like frame, new for every call: smooth gradients that move from frame to frame, plus
// a little sensor noise, so that LZ4 has real work.
tavex::NdArray camera_frame(int64_t rows, int64_t cols, uint32_t frame_index) {
    tavex::NdArray image(tavex::DType::U8, {rows, cols, 3});
    uint8_t* p = image.ptr<uint8_t>();
    uint32_t seed = 12345u + frame_index * 7919u;
    for (int64_t y = 0; y < rows; ++y) {
        for (int64_t x = 0; x < cols; ++x) {
            for (int c = 0; c < 3; ++c) {
                seed = seed * 1664525u + 1013904223u;
                *p++ = static_cast<uint8_t>((x / 2 + y / 3 + c * 40 + frame_index) +
                                            ((seed >> 28) & 7));
            }
        }
    }
    return image;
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

// The bare Cyclone side: PureBytes samples to the relay and back; the receiver keeps a copy of the
// bytes, as the middleware does.
class BarePath {
public:
    BarePath() {
        const std::string suffix = "_" + kPid;
        participant_ = dds_create_participant(DDS_DOMAIN_DEFAULT, nullptr, nullptr);
        dds_qos_t* qos = best_effort_qos();
        dds_entity_t tin =
            dds_create_topic(participant_, &PureBytesMessage_desc,
                             ("bench_bare" + suffix + "_in").c_str(), nullptr, nullptr);
        dds_entity_t tout =
            dds_create_topic(participant_, &PureBytesMessage_desc,
                             ("bench_bare" + suffix + "_out").c_str(), nullptr, nullptr);
        writer_ = dds_create_writer(participant_, tin, qos, nullptr);
        reader_ = dds_create_reader(participant_, tout, qos, nullptr);
        dds_delete_qos(qos);
    }
    ~BarePath() { dds_delete(participant_); }

    void send(const void* data, std::size_t size) {
        PureBytesSample sample{};
        sample.data._buffer = static_cast<uint8_t*>(const_cast<void*>(data));
        sample.data._length = sample.data._maximum = static_cast<uint32_t>(size);
        dds_write(writer_, &sample);
    }
    // Waits up to `timeout` s for a sample of `size` bytes; true when it came.
    bool receive(std::size_t size, double timeout) {
        const auto end = Clock::now() + std::chrono::duration<double>(timeout);
        while (Clock::now() < end) {
            void* samples[1] = {nullptr};
            dds_sample_info_t info;
            int n = dds_take(reader_, samples, &info, 1, 1);
            if (n > 0) {
                auto* s = static_cast<PureBytesSample*>(samples[0]);
                const bool ok = info.valid_data && s->data._length == size;
                std::string copy;
                if (ok) copy.assign(reinterpret_cast<char*>(s->data._buffer), size);
                dds_return_loan(reader_, samples, n);
                if (ok) return true;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return false;
    }

private:
    dds_entity_t participant_, writer_, reader_;
};

// The middleware side: BytesMessage to the relay and back to a subscriber that decodes it.
class KitPath {
public:
    KitPath() : node_("bench_node", 0, "ERROR") {
        const std::string suffix = "_" + kPid;
        node_.create_subscriber<ambra::BytesMessage>("bench_bytes" + suffix + "_out",
                                                     [this](const ambra::BytesMessage& msg) {
                                                         const Value v = msg.get_data();
                                                         benchmark::DoNotOptimize(v);
                                                         std::lock_guard<std::mutex> lock(mutex_);
                                                         received_ = true;
                                                         cv_.notify_all();
                                                     });
        publisher_ = node_.create_publisher<ambra::BytesMessage>("bench_bytes" + suffix + "_in");
    }
    // Publishes as a publisher loop does: a new message from the frame.
    void send(const Value& frame, bool compress) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            received_ = false;
        }
        publisher_->publish(ambra::BytesMessage(frame, compress));
    }
    bool receive(double timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::duration<double>(timeout),
                            [&] { return received_; });
    }

private:
    ambra::Node node_;
    std::shared_ptr<ambra::Publisher> publisher_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool received_ = false;
};

// Sleeps out the rest of a period that began at `start`.
void pace(Clock::time_point start, double period) {
    const double spent = seconds(Clock::now() - start);
    if (spent < period) std::this_thread::sleep_for(std::chrono::duration<double>(period - spent));
}

// Both paths wait for discovery of the relay before the first frame.
void discover() { std::this_thread::sleep_for(std::chrono::milliseconds(800)); }

void BM_CameraFrame(benchmark::State& state) {
    const bool compress = state.range(0) != 0;
    KitPath kit;
    BarePath bare;
    discover();
    double kit_total = 0, bare_total = 0, kit_send = 0, bare_send = 0;
    // Page faults: of the sending thread while it sends, and of the process over the round trip.
    double kit_send_faults = 0, bare_send_faults = 0, kit_faults = 0, bare_faults = 0;
    int lost = 0;
    uint32_t index = 0;
    for (auto _ : state) {
        // A frame lost by best effort (rare at this size) is sent again as a new frame.
        double kit_trip = 0, bare_trip = 0;
        for (bool done = false; !done;) {
            const Value frame(camera_frame(700, 400, index++));
            const long f0 = minor_faults(RUSAGE_THREAD), p0 = minor_faults(RUSAGE_SELF);
            const auto t0 = Clock::now();
            kit.send(frame, compress);
            const auto t1 = Clock::now();
            const long f1 = minor_faults(RUSAGE_THREAD);
            done = kit.receive(1.0);
            kit_trip = seconds(Clock::now() - t0);
            kit_send += done ? seconds(t1 - t0) : 0;
            kit_send_faults += done ? double(f1 - f0) : 0;
            kit_faults += done ? double(minor_faults(RUSAGE_SELF) - p0) : 0;
            lost += !done;
            pace(t0, 1.0 / 60);
        }
        for (bool done = false; !done;) {
            const tavex::NdArray frame = camera_frame(700, 400, index++);
            const long f0 = minor_faults(RUSAGE_THREAD), p0 = minor_faults(RUSAGE_SELF);
            const auto t0 = Clock::now();
            bare.send(frame.data(), frame.nbytes());
            const auto t1 = Clock::now();
            const long f1 = minor_faults(RUSAGE_THREAD);
            done = bare.receive(frame.nbytes(), 1.0);
            bare_trip = seconds(Clock::now() - t0);
            bare_send += done ? seconds(t1 - t0) : 0;
            bare_send_faults += done ? double(f1 - f0) : 0;
            bare_faults += done ? double(minor_faults(RUSAGE_SELF) - p0) : 0;
            lost += !done;
            pace(t0, 1.0 / 60);
        }
        state.SetIterationTime(kit_trip);
        kit_total += kit_trip;
        bare_total += bare_trip;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["bare_ms"] = 1e3 * bare_total / n;
    state.counters["ratio"] = kit_total / bare_total;
    state.counters["send_ms"] = 1e3 * kit_send / n;
    state.counters["bare_send_ms"] = 1e3 * bare_send / n;
    state.counters["send_faults"] = kit_send_faults / n;
    state.counters["bare_send_faults"] = bare_send_faults / n;
    state.counters["faults"] = kit_faults / n;
    state.counters["bare_faults"] = bare_faults / n;
    state.counters["lost"] = lost;
    state.SetBytesProcessed(int64_t(state.iterations()) * 700 * 400 * 3);
}

void BM_LargeFrame(benchmark::State& state) {
    const int64_t megabytes = state.range(0);
    const int64_t rows = megabytes * 1000000 / 1200;  // 400 columns of 3 channels
    KitPath kit;
    BarePath bare;
    discover();
    int kit_sent = 0, kit_back = 0, bare_sent = 0, bare_back = 0;
    double kit_total = 0, bare_total = 0;
    uint32_t index = 0;
    for (auto _ : state) {
        {
            const Value frame(camera_frame(rows, 400, index++));
            const auto t0 = Clock::now();
            kit.send(frame, false);
            ++kit_sent;
            if (kit.receive(0.5)) {
                ++kit_back;
                kit_total += seconds(Clock::now() - t0);
            }
            state.SetIterationTime(seconds(Clock::now() - t0));
            pace(t0, 0.1);
        }
        {
            const tavex::NdArray frame = camera_frame(rows, 400, index++);
            const auto t0 = Clock::now();
            bare.send(frame.data(), frame.nbytes());
            ++bare_sent;
            if (bare.receive(frame.nbytes(), 0.5)) {
                ++bare_back;
                bare_total += seconds(Clock::now() - t0);
            }
            pace(t0, 0.1);
        }
    }
    state.counters["delivered"] = double(kit_back) / kit_sent;
    state.counters["rtt_ms"] = kit_back ? 1e3 * kit_total / kit_back : 0;
    state.counters["bare_delivered"] = double(bare_back) / bare_sent;
    state.counters["bare_rtt_ms"] = bare_back ? 1e3 * bare_total / bare_back : 0;
    state.SetBytesProcessed(int64_t(kit_back) * rows * 1200);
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

BENCHMARK(BM_CameraFrame)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(90);
BENCHMARK(BM_LargeFrame)
    ->Arg(1)
    ->Arg(4)
    ->Arg(6)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(40);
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
