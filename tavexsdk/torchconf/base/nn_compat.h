// LibTorch modules that the kit needs in the form Python's torch.nn has them, where LibTorch's C++
// modules differ: SiLU and Hardswish with an in-place switch, Softmax and LogSoftmax that choose
// their dimension per call when none is given, and Upsample with a scale or size given as one
// number for every spatial dimension. Parameter and buffer names are those of torch.nn (none of
// these modules has any).
#pragma once

#include <torch/torch.h>

#include <optional>
#include <string>
#include <vector>

#include "torchconf/base/signature.h"

namespace torchconf {

// Activations whose in-place switch can be changed after construction (initialize_weights turns it
// on). LibTorch's ReLU, ReLU6 and LeakyReLU keep theirs in their options instead.
class InplaceSettable {
public:
    virtual ~InplaceSettable() = default;
    virtual bool inplace() const = 0;
    virtual void set_inplace(bool inplace) = 0;
};

// True for an activation module that writes its result into its input (LibTorch's ReLU, ReLU6,
// LeakyReLU, ELU and Dropout with their in-place option, and the InplaceSettable modules here).
bool is_inplace_module(const torch::nn::Module& module);
// Switches the activations initialize_weights names (ReLU, ReLU6, LeakyReLU, SiLU, Hardswish) to
// in-place; returns false, changing nothing, for any other module.
bool make_activation_inplace(torch::nn::Module& module);

class SiLUImpl : public torch::nn::Module, public InplaceSettable {
public:
    explicit SiLUImpl(bool inplace = false) : inplace_(inplace) {}
    torch::Tensor forward(torch::Tensor x);
    bool inplace() const override { return inplace_; }
    void set_inplace(bool inplace) override { inplace_ = inplace; }

private:
    bool inplace_;
};
TORCH_MODULE(SiLU);

class HardswishImpl : public torch::nn::Module, public InplaceSettable {
public:
    explicit HardswishImpl(bool inplace = false) : inplace_(inplace) {}
    torch::Tensor forward(torch::Tensor x);
    bool inplace() const override { return inplace_; }
    void set_inplace(bool inplace) override { inplace_ = inplace; }

private:
    bool inplace_;
};
TORCH_MODULE(Hardswish);

// Python's implicit softmax dimension: 0 for inputs of 0, 1 or 3 dimensions, 1 otherwise.
int64_t implicit_softmax_dim(int64_t ndim);

class SoftmaxImpl : public torch::nn::Module {
public:
    explicit SoftmaxImpl(std::optional<int64_t> dim = std::nullopt) : dim(dim) {}
    explicit SoftmaxImpl(const BoundArgs& args);
    static const Signature& signature();  // Softmax(dim=None)
    torch::Tensor forward(const torch::Tensor& x);
    std::optional<int64_t> dim = std::nullopt;
};
TORCH_MODULE(Softmax);

class LogSoftmaxImpl : public torch::nn::Module {
public:
    explicit LogSoftmaxImpl(std::optional<int64_t> dim = std::nullopt) : dim(dim) {}
    explicit LogSoftmaxImpl(const BoundArgs& args);
    static const Signature& signature();  // LogSoftmax(dim=None)
    torch::Tensor forward(const torch::Tensor& x);
    std::optional<int64_t> dim = std::nullopt;
};
TORCH_MODULE(LogSoftmax);

struct UpsampleOptions {
    std::optional<IntOrSeq> size = std::nullopt;
    std::optional<std::vector<double>> scale_factor =
        std::nullopt;  // one value stands for every dimension
    std::string mode =
        "nearest";  // nearest, linear, bilinear, bicubic, trilinear, area, nearest-exact
    std::optional<bool> align_corners = std::nullopt;
    std::optional<bool> recompute_scale_factor = std::nullopt;
};

class UpsampleImpl : public torch::nn::Module {
public:
    explicit UpsampleImpl(UpsampleOptions options = {});
    torch::Tensor forward(const torch::Tensor& x);
    UpsampleOptions options;
};
TORCH_MODULE(Upsample);

}  // namespace torchconf
