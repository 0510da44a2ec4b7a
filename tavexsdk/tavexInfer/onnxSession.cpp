#include "tavexInfer/onnxSession.h"

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>

#include "utils/errors.h"

namespace tavex::infer {

namespace {

std::atomic<int> g_severity{ORT_LOGGING_LEVEL_WARNING};

// Never destroyed: engines live in process-wide tables and their sessions may still be released
// during exit, after function-local statics made later than them.
Ort::Env& env() {
    static Ort::Env* instance =
        new Ort::Env(static_cast<OrtLoggingLevel>(g_severity.load()), "tavex");
    return *instance;
}

// Each session runs on the thread that calls it: with one intra-op thread ONNX Runtime starts no
// pool, so no thread of its own is pinned to a core outside the process's mask (taskset, a
// cgroup's CPU set), and none spins. Left at 0 it would take one thread per physical core of the
// machine and pin each to its core, whatever the process may use. More pay nothing in the
// sensor's request loop: the processing graph already runs two networks at a time on its own
// threads, and the sample networks are small; two threads per session cost 10-20 % of the rate on
// eight CPUs, spinning ones half of it on two (bench/bench_infer.cpp, BM_Request). So one thread
// whatever the mask holds: a mask always has one CPU.
constexpr int kIntraOpThreads = 1;

// The benchmark's stand-in for the kit's thread choice (-1: none; else threads * 2 + spinning).
constinit std::atomic<int> g_benchmark_threading{-1};

Ort::SessionOptions session_options(bool with_cuda) {
    Ort::SessionOptions options;
    int threads = kIntraOpThreads;
    bool spinning = false;
    if (const int chosen = g_benchmark_threading.load(); chosen >= 0) {
        threads = chosen / 2;
        spinning = chosen % 2 != 0;
    }
    if (threads > 0) {
        options.SetIntraOpNumThreads(threads);
        // Idle pool threads sleep: a request loop leaves the other cores to the cameras, the
        // node and the viewer.
        if (!spinning) options.AddConfigEntry("session.intra_op.allow_spinning", "0");
    }
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    if (with_cuda) {
        OrtCUDAProviderOptions cuda{};
        options.AppendExecutionProvider_CUDA(cuda);
    }
    return options;
}

DType dtype_of(ONNXTensorElementDataType t) {
    switch (t) {
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
            return DType::F32;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16:
            return DType::F16;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE:
            return DType::F64;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8:
            return DType::U8;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8:
            return DType::I8;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16:
            return DType::U16;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16:
            return DType::I16;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32:
            return DType::I32;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
            return DType::I64;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32:
            return DType::U32;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64:
            return DType::U64;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL:
            return DType::Bool;
        default:
            throw TypeError("unsupported ONNX tensor element type " + std::to_string(t));
    }
}

ONNXTensorElementDataType onnx_type_of(DType t) {
    switch (t) {
        case DType::F32:
            return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
        case DType::F16:
            return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16;
        case DType::F64:
            return ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE;
        case DType::U8:
            return ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8;
        case DType::I8:
            return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8;
        case DType::U16:
            return ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16;
        case DType::I16:
            return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16;
        case DType::I32:
            return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32;
        case DType::I64:
            return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
        case DType::U32:
            return ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32;
        case DType::U64:
            return ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64;
        case DType::Bool:
            return ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL;
    }
    throw TypeError("unsupported array element type");
}

}  // namespace

struct OnnxSession::Impl {
    Ort::Session session{nullptr};
    std::vector<std::string> providers;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;

    // Builds the session with `make(options)`, asking for CUDA first when wanted. A CUDA provider
    // that this ONNX Runtime lacks, or that fails to come up, leaves the CPU provider alone.
    static std::shared_ptr<OnnxSession> build(
        bool use_gpu, const std::function<Ort::Session(const Ort::SessionOptions&)>& make) {
        try {
            if (use_gpu) {
                try {
                    return wrap(make(session_options(true)),
                                {std::string(kCudaProvider), std::string(kCpuProvider)});
                } catch (const Ort::Exception&) {
                    // No usable CUDA provider: fall through to the CPU.
                }
            }
            return wrap(make(session_options(false)), {std::string(kCpuProvider)});
        } catch (const Ort::Exception& e) {
            throw RuntimeError(std::string("ONNX Runtime: ") + e.what());
        }
    }

    static std::shared_ptr<OnnxSession> wrap(Ort::Session session,
                                             std::vector<std::string> providers) {
        auto impl = std::make_unique<Impl>();
        Ort::AllocatorWithDefaultOptions allocator;
        for (std::size_t i = 0; i < session.GetInputCount(); ++i) {
            impl->inputs.emplace_back(session.GetInputNameAllocated(i, allocator).get());
        }
        for (std::size_t i = 0; i < session.GetOutputCount(); ++i) {
            impl->outputs.emplace_back(session.GetOutputNameAllocated(i, allocator).get());
        }
        impl->session = std::move(session);
        impl->providers = std::move(providers);
        return std::shared_ptr<OnnxSession>(new OnnxSession(std::move(impl)));
    }
};

OnnxSession::OnnxSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OnnxSession::~OnnxSession() = default;

std::shared_ptr<OnnxSession> OnnxSession::from_bytes(std::string_view model, bool use_gpu) {
    return Impl::build(use_gpu, [&](const Ort::SessionOptions& options) {
        return Ort::Session(env(), model.data(), model.size(), options);
    });
}

std::shared_ptr<OnnxSession> OnnxSession::from_file(const std::filesystem::path& path,
                                                    bool use_gpu) {
    return Impl::build(use_gpu, [&](const Ort::SessionOptions& options) {
        return Ort::Session(env(), path.c_str(), options);
    });
}

const std::vector<std::string>& OnnxSession::providers() const { return impl_->providers; }
std::vector<std::string> OnnxSession::input_names() const { return impl_->inputs; }
std::vector<std::string> OnnxSession::output_names() const { return impl_->outputs; }

std::vector<NdArray> OnnxSession::run(
    const std::vector<std::string>& output_names,
    const std::vector<std::pair<std::string, NdArray>>& inputs) const {
    Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    std::vector<const char*> in_names;
    std::vector<Ort::Value> in_values;
    in_names.reserve(inputs.size());
    in_values.reserve(inputs.size());
    for (const auto& [name, array] : inputs) {
        in_names.push_back(name.c_str());
        in_values.push_back(Ort::Value::CreateTensor(
            memory, const_cast<void*>(array.data()), array.nbytes(), array.shape().data(),
            array.shape().size(), onnx_type_of(array.dtype())));
    }
    std::vector<const char*> out_names;
    out_names.reserve(output_names.size());
    for (const auto& name : output_names) out_names.push_back(name.c_str());

    std::vector<Ort::Value> results;
    try {
        results = impl_->session.Run(Ort::RunOptions{nullptr}, in_names.data(), in_values.data(),
                                     in_values.size(), out_names.data(), out_names.size());
    } catch (const Ort::Exception& e) {
        throw RuntimeError(std::string("ONNX Runtime: ") + e.what());
    }

    std::vector<NdArray> out;
    out.reserve(results.size());
    for (auto& result : results) {
        auto info = result.GetTensorTypeAndShapeInfo();
        DType dtype = dtype_of(info.GetElementType());
        std::vector<int64_t> shape = info.GetShape();
        auto owner = std::make_shared<Ort::Value>(std::move(result));
        void* data = owner->GetTensorMutableData<void>();
        out.emplace_back(dtype, std::move(shape), std::shared_ptr<void>(owner, data), data);
    }
    return out;
}

void set_session_threading_for_benchmark(std::optional<SessionThreading> threading) {
    g_benchmark_threading =
        threading ? std::max(threading->threads, 0) * 2 + (threading->spinning ? 1 : 0) : -1;
}

int onnx_default_logger_severity() { return g_severity.load(); }

void set_onnx_default_logger_severity(int severity) {
    if (severity < ORT_LOGGING_LEVEL_VERBOSE || severity > ORT_LOGGING_LEVEL_FATAL) {
        throw ValueError("logger severity must be between 0 and 4, not " +
                         std::to_string(severity));
    }
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    g_severity = severity;
    env().UpdateEnvWithCustomLogLevel(static_cast<OrtLoggingLevel>(severity));
}

}  // namespace tavex::infer
