// LibTorch against ONNX Runtime on 2 cores.
//
// BM_Network_*: one network of realistic size (torchnet/network.yaml: strided convolutions to 1/8
// of the input and back, 1.3 GFLOP per frame) with the same random weights in both engines: built
// by the kit from its description and run by LibTorch, and exported to ONNX (torchnet/
// gen_network.py) and run by ONNX Runtime, both in float32 at the kit's inference size 240 x 144.
// Before timing, the two outputs are compared (counter max_abs_diff).
//
// BM_SensorRequest_*: the sensor's full request (Rectify, Difference, Depth, Marker2D, Force) on
// the kit's sample networks, answered with the Torch engine (on the CPU in float32, the engine's
// internal placement: this machine has no CUDA) or with the ONNX engine, both from the generated
// Halo store.
//
// Every iteration takes a new input frame (a ring of distinct frames) and drops its results. The
// process runs on two cores, LibTorch and the benchmark's own ONNX Runtime session with two
// threads; the ONNX engine keeps the kit's own thread settings.
#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>
#include <sched.h>
#include <torch/torch.h>

#include <array>
#include <filesystem>

#include "graph_test_support.h"
#include "sensor_request.h"
#include "tavexInfer/engineTable.h"
#include "torchconf/base/base_model.h"
#include "torchconf/general.h"
#include "utils/archive/npz.h"
#include "utils/crypt/encryptDB.h"
#include "utils/paths.h"
#include "utils/settings.h"

namespace {

using namespace tavex;
using namespace tavex::testing;

constexpr int kThreads = 2;
constexpr int kRing = 8;
const std::filesystem::path kNetworkDir = TAVEX_BENCH_NETWORK_DIR;

// kRing distinct standard-normal inputs, 1 x 3 x 240 x 144.
const std::vector<torch::Tensor>& network_inputs() {
    static const std::vector<torch::Tensor> inputs = [] {
        torch::manual_seed(5);
        std::vector<torch::Tensor> v;
        for (int i = 0; i < kRing; ++i) v.push_back(torch::randn({1, 3, 240, 144}));
        return v;
    }();
    return inputs;
}

std::shared_ptr<torchconf::BaseModel> torch_network() {
    static const auto net = [] {
        auto n = quietly([] {
            auto m =
                std::make_shared<torchconf::BaseModel>((kNetworkDir / "network.yaml").string());
            m->fuse();
            return m;
        });
        std::vector<std::pair<std::string, torch::Tensor>> entries;
        for (const auto& [name, array] : npz_load(kNetworkDir / "weights.npz"))
            entries.emplace_back(name, torchconf::ndarray_to_tensor(array));
        torchconf::load_state_dict(*n, entries);
        n->eval();
        return n;
    }();
    return net;
}

torch::Tensor run_torch(const torch::Tensor& x) {
    torch::NoGradGuard no_grad;
    return torch_network()->forward(c10::IValue(x)).toTensor();
}

class OrtNetwork {
public:
    OrtNetwork() : env_(ORT_LOGGING_LEVEL_FATAL, "bench") {
        Ort::SessionOptions options;
        options.SetIntraOpNumThreads(kThreads);
        options.SetInterOpNumThreads(1);
        options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
        session_ =
            std::make_unique<Ort::Session>(env_, (kNetworkDir / "network.onnx").c_str(), options);
    }

    // The output in a new tensor.
    torch::Tensor run(const torch::Tensor& x) {
        const std::array<int64_t, 4> shape{1, 3, 240, 144};
        Ort::Value input = Ort::Value::CreateTensor<float>(memory_, x.data_ptr<float>(),
                                                           static_cast<size_t>(x.numel()),
                                                           shape.data(), shape.size());
        const char* in_names[] = {"image"};
        const char* out_names[] = {"output"};
        auto out = session_->Run(Ort::RunOptions{nullptr}, in_names, &input, 1, out_names, 1);
        const auto out_shape = out[0].GetTensorTypeAndShapeInfo().GetShape();
        return torch::from_blob(out[0].GetTensorMutableData<float>(), out_shape).clone();
    }

private:
    Ort::Env env_;
    Ort::MemoryInfo memory_ = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    std::unique_ptr<Ort::Session> session_;
};

OrtNetwork& ort_network() {
    static OrtNetwork net;
    return net;
}

void report_agreement(benchmark::State& state) {
    const torch::Tensor& x = network_inputs().front();
    state.counters["max_abs_diff"] =
        (run_torch(x) - ort_network().run(x)).abs().max().item<double>();
}

void BM_Network_LibTorch(benchmark::State& state) {
    report_agreement(state);
    int64_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(run_torch(network_inputs()[i++ % kRing]));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Network_LibTorch)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Network_OnnxRuntime(benchmark::State& state) {
    report_agreement(state);
    int64_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(ort_network().run(network_inputs()[i++ % kRing]));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Network_OnnxRuntime)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---------------------------------------------------------------------------------------------
// The sensor's request

std::shared_ptr<const EncryptDB> torch_sample_store() {
    static auto store = std::make_shared<const EncryptDB>(
        EncryptDBOptions{.input_path = (gui_config_dir() / "halo.tedb").string(),
                         .password = model_store_password()});
    return store;
}

// The Torch engine, or none for the ONNX engine of the sample store.
std::shared_ptr<InferBase> request_engine(bool use_torch) {
    if (!use_torch) return nullptr;
    return quietly([] {
        return infer::make_torch_infer(torch_sample_store(), "240x144", Value::dict(),
                                       /*cpu_float32=*/true);
    });
}

void BM_SensorRequest(benchmark::State& state, bool use_torch) {
    const auto engine = request_engine(use_torch);
    SensorRequestRig r(engine.get());
    for (int i = 0; i < 3; ++i) r.request();
    for (auto _ : state) r.request();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_SensorRequest, TorchEngine, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_SensorRequest, OnnxEngine, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Both engines on two cores of the ones this process may use.
void use_two_cores() {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return;
    cpu_set_t two;
    CPU_ZERO(&two);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < kThreads; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &two);
            ++taken;
        }
    }
    sched_setaffinity(0, sizeof(two), &two);
}

}  // namespace

int main(int argc, char** argv) {
    use_two_cores();
    torch::set_num_threads(kThreads);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
