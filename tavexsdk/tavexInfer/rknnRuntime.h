// The RKNN runtime that runs models on the neural processors of RK3588 and RK3576 boards, reached
// through a small interface: the kit needs a model object that loads a model file, binds itself to
// a board and runs inference. On machines without such a processor no runtime is installed; a
// board build (or a test) installs one with set_rknn_runtime().
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "utils/value/ndarray.h"

namespace tavex::infer {

// One model object of the runtime.
class RknnModel {
public:
    virtual ~RknnModel() = default;
    // Loads the model file at `path`; 0 on success, the runtime's error code otherwise. The file
    // only has to exist while this and init_runtime() run.
    virtual int load_rknn(const std::string& path) = 0;
    // Binds the loaded model to a board ("rk3588", "rk3576"); 0 on success.
    virtual int init_runtime(const std::string& target) = 0;
    // Runs the network once on `inputs` (batch axis first, laid out as `data_format`, e.g.
    // "nhwc") and returns its outputs in the network's order.
    virtual std::vector<NdArray> inference(const std::vector<NdArray>& inputs,
                                           const std::string& data_format) = 0;
};

class RknnRuntime {
public:
    virtual ~RknnRuntime() = default;
    virtual std::unique_ptr<RknnModel> create_model() = 0;
};

// The installed runtime; throws RuntimeError when this machine has none.
std::shared_ptr<RknnRuntime> rknn_runtime();
// Installs a runtime (an empty pointer removes it) and returns the previous one.
std::shared_ptr<RknnRuntime> set_rknn_runtime(std::shared_ptr<RknnRuntime> runtime);

}  // namespace tavex::infer
