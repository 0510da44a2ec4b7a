// Whether LibTorch reaches a GPU here, asked of the probe program once per test process.
#pragma once

#include <optional>
#include <string>

#include "../support/media_check.h"

namespace tavex::testing {

// Nothing when a CUDA device is usable; otherwise the first line of LibTorch's own error on moving
// a network to the GPU ("PyTorch is not linked with support for cuda devices" for a CPU-only
// build), which the engine is to pass on unchanged.
inline std::optional<std::string> torch_gpu_refusal() {
    static const std::optional<std::string> refusal = []() -> std::optional<std::string> {
        std::string line = run_command(shell_quote(TORCH_GPU_PROBE)).output;
        line = line.substr(0, line.find('\n'));
        if (line == "usable") return std::nullopt;
        return line;
    }();
    return refusal;
}

}  // namespace tavex::testing
