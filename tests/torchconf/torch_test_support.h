// Helpers for the network layer tests: random batch-norm statistics, float64 modules, key lists
// and tight comparisons.
#pragma once

#include <gtest/gtest.h>
#include <torch/torch.h>

#include <string>
#include <vector>

#include "torchconf/general.h"

namespace torchconf::testing {

// The tensors here are tiny; one thread avoids LibTorch's thread pool fighting parallel tests.
inline const bool kSingleThreaded = (torch::set_num_threads(1), true);

// Gives every BatchNorm2d of the tree running statistics and affine values far from the
// defaults, so that a fold that ignores one of them, or uses the wrong eps, shows.
inline void randomize_batchnorms(torch::nn::Module& root) {
    torch::NoGradGuard no_grad;
    auto visit = [](auto& self, torch::nn::Module& m) -> void {
        if (auto* bn = dynamic_cast<torch::nn::BatchNorm2dImpl*>(&m)) {
            bn->running_mean.uniform_(-1, 1);
            bn->running_var.uniform_(0.2, 2);
            bn->weight.uniform_(0.5, 1.5);
            bn->bias.uniform_(-0.5, 0.5);
        }
        for (const auto& child : m.children()) self(self, *child);
    };
    visit(visit, root);
}

// The module in float64 (floating tensors only) with random batch-norm statistics, in eval mode.
inline void prepare_for_fold_check(torch::nn::Module& m) {
    to_floating_dtype(m, torch::kDouble);
    randomize_batchnorms(m);
    m.eval();
}

inline std::vector<std::string> keys_of(const torch::nn::Module& m) {
    std::vector<std::string> out;
    for (const auto& [key, tensor] : state_dict(m)) out.push_back(key);
    return out;
}

inline std::vector<int64_t> shape_of(const torch::nn::Module& m, const std::string& key) {
    for (const auto& [k, tensor] : state_dict(m)) {
        if (k == key) return tensor.sizes().vec();
    }
    ADD_FAILURE() << "no key " << key;
    return {};
}

// A snapshot of a module's state dictionary (keys and copied values).
class StateDictCopy {
public:
    explicit StateDictCopy(const torch::nn::Module& m) {
        for (const auto& [key, tensor] : state_dict(m)) entries_.emplace_back(key, tensor.clone());
    }

    bool same_as(const torch::nn::Module& m) const {
        const StateDict now = state_dict(m);
        if (now.size() != entries_.size()) return false;
        for (std::size_t i = 0; i < now.size(); ++i) {
            if (now[i].first != entries_[i].first ||
                !torch::equal(now[i].second, entries_[i].second))
                return false;
        }
        return true;
    }

private:
    StateDict entries_;
};

inline double max_abs_diff(const torch::Tensor& a, const torch::Tensor& b) {
    return (a - b).abs().max().item<double>();
}

// Tensors of equal shape whose largest difference is at most atol.
#define EXPECT_TENSOR_NEAR(a, b, atol)                                                          \
    do {                                                                                        \
        const torch::Tensor ta_ = (a);                                                          \
        const torch::Tensor tb_ = (b);                                                          \
        ASSERT_EQ(ta_.sizes(), tb_.sizes());                                                    \
        EXPECT_LE(                                                                              \
            ::torchconf::testing::max_abs_diff(ta_.to(torch::kDouble), tb_.to(torch::kDouble)), \
            (atol));                                                                            \
    } while (0)

}  // namespace torchconf::testing
