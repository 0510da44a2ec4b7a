// An ONNX Runtime inference session behind a small interface, so that ONNX Runtime's headers stay
// inside the sensor library.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/value/ndarray.h"

namespace tavex::infer {

inline constexpr std::string_view kCudaProvider = "CUDAExecutionProvider";
inline constexpr std::string_view kCpuProvider = "CPUExecutionProvider";

class OnnxSession {
public:
    // A session on a model held in memory or in a file. With `use_gpu` the CUDA provider is asked
    // for first; when this ONNX Runtime cannot use it the session runs on the CPU provider alone.
    // Throws RuntimeError carrying ONNX Runtime's message when the model cannot be loaded.
    static std::shared_ptr<OnnxSession> from_bytes(std::string_view model, bool use_gpu);
    static std::shared_ptr<OnnxSession> from_file(const std::filesystem::path& path, bool use_gpu);

    ~OnnxSession();
    OnnxSession(const OnnxSession&) = delete;
    OnnxSession& operator=(const OnnxSession&) = delete;

    // The execution providers the session actually runs with, in priority order.
    const std::vector<std::string>& providers() const;
    std::vector<std::string> input_names() const;
    std::vector<std::string> output_names() const;

    // Runs the network once on the named inputs and returns the requested outputs in the order of
    // `output_names`. Inputs are used in place (no copy); float16 outputs come back as F16 arrays.
    std::vector<NdArray> run(const std::vector<std::string>& output_names,
                             const std::vector<std::pair<std::string, NdArray>>& inputs) const;

private:
    struct Impl;
    explicit OnnxSession(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Only for the benchmark that compares thread settings (bench_infer): sessions made after the
// call use `threads` intra-op threads, spinning or not, in place of the kit's choice (threads 0:
// ONNX Runtime's own defaults, pinning included); nullopt restores the kit's choice.
struct SessionThreading {
    int threads = 0;
    bool spinning = true;
};
void set_session_threading_for_benchmark(std::optional<SessionThreading> threading);

// ONNX Runtime's process-wide default logger severity (0 verbose .. 4 fatal); the kit sets 4 when
// it loads models.
int onnx_default_logger_severity();
void set_onnx_default_logger_severity(int severity);

}  // namespace tavex::infer
