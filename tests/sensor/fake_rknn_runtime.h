// A stand-in RKNN runtime for the tests: it records what the kit hands it (the model file while it
// exists, the target, the inputs of every run), checks the inputs have the layout the runtime
// expects, and answers runs with outputs of preset shapes filled with a position pattern.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tavexInfer/rknnRuntime.h"
#include "utils/container.h"

namespace tavex::testing {

struct RknnLog {
    std::vector<std::string> model_paths;
    std::vector<std::string> model_bytes;
    std::vector<unsigned> model_modes;  // permission bits of the file while it was loaded
    std::vector<std::string> targets;
    std::vector<std::vector<NdArray>> runs;  // copies of the inputs of every run
    std::vector<std::string> formats;
};

struct RknnBehaviour {
    int load_rc = 0;
    int init_rc = 0;
    DType output_dtype = DType::F32;
    // (1, 3, H, W), (1, 3, H, W), (1, 1, H, W), (1, 1, H, W), (1, 3, Hf, Wf) by default.
    std::vector<std::vector<int64_t>> output_shapes{
        {1, 3, 160, 96}, {1, 3, 160, 96}, {1, 1, 160, 96}, {1, 1, 160, 96}, {1, 3, 20, 12}};
};

// Element (channel c, row y, column x) of output o when the outputs are float32 (exact there);
// other element types are filled with o + 1.
inline double pattern(std::size_t o, int64_t c, int64_t y, int64_t x) {
    return static_cast<double>(o) * 1000000 + static_cast<double>(c) * 100000 +
           static_cast<double>(y) * 100 + static_cast<double>(x);
}

class FakeRknnModel : public infer::RknnModel {
public:
    FakeRknnModel(std::shared_ptr<RknnLog> log, std::shared_ptr<RknnBehaviour> behaviour)
        : log_(std::move(log)), behaviour_(std::move(behaviour)) {}

    int load_rknn(const std::string& path) override {
        log_->model_paths.push_back(path);
        log_->model_bytes.push_back(container::read_file(path));
        struct stat st {};
        ::stat(path.c_str(), &st);
        log_->model_modes.push_back(st.st_mode & 0777);
        return behaviour_->load_rc;
    }

    int init_runtime(const std::string& target) override {
        log_->targets.push_back(target);
        return behaviour_->init_rc;
    }

    std::vector<NdArray> inference(const std::vector<NdArray>& inputs,
                                   const std::string& data_format) override {
        EXPECT_EQ(data_format, "nhwc");
        EXPECT_EQ(inputs.size(), 3u);
        std::vector<NdArray> copies;
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            const auto& shape = inputs[i].shape();
            EXPECT_EQ(shape.size(), 4u) << "input " << i;
            if (shape.size() == 4) {
                EXPECT_EQ(shape[0], 1) << "input " << i << " has no batch axis";
                EXPECT_EQ(shape[3], i == 2 ? 1 : 3) << "input " << i << " is not channels last";
            }
            copies.push_back(inputs[i].clone());
        }
        log_->runs.push_back(std::move(copies));
        log_->formats.push_back(data_format);

        std::vector<NdArray> outputs;
        for (std::size_t o = 0; o < behaviour_->output_shapes.size(); ++o) {
            const auto& shape = behaviour_->output_shapes[o];
            NdArray f64(DType::F64, shape);
            auto* p = f64.ptr<double>();
            const int64_t channels = shape[1], rows = shape[2], cols = shape[3];
            for (int64_t c = 0; c < channels; ++c)
                for (int64_t y = 0; y < rows; ++y)
                    for (int64_t x = 0; x < cols; ++x)
                        *p++ = behaviour_->output_dtype == DType::F32 ? pattern(o, c, y, x)
                                                                      : static_cast<double>(o + 1);
            outputs.push_back(f64.astype(behaviour_->output_dtype));
        }
        return outputs;
    }

private:
    std::shared_ptr<RknnLog> log_;
    std::shared_ptr<RknnBehaviour> behaviour_;
};

class FakeRknnRuntime : public infer::RknnRuntime {
public:
    std::shared_ptr<RknnLog> log = std::make_shared<RknnLog>();
    std::shared_ptr<RknnBehaviour> behaviour = std::make_shared<RknnBehaviour>();

    std::unique_ptr<infer::RknnModel> create_model() override {
        return std::make_unique<FakeRknnModel>(log, behaviour);
    }
};

// Installs a fake runtime for the test's lifetime.
class ScopedFakeRknn {
public:
    ScopedFakeRknn() : runtime(std::make_shared<FakeRknnRuntime>()) {
        previous_ = infer::set_rknn_runtime(runtime);
    }
    ~ScopedFakeRknn() { infer::set_rknn_runtime(previous_); }

    std::shared_ptr<FakeRknnRuntime> runtime;

private:
    std::shared_ptr<infer::RknnRuntime> previous_;
};

}  // namespace tavex::testing
