// Argument checks for the LibTorch modules the kit builds from outside values (description rows,
// C++ callers). Python's torch.nn refuses unusable sizes when a module is made; LibTorch's C++
// modules check few of them, and a convolution divides by its group count while it is built, so
// a group count of 0 there ends the whole process (SIGFPE), beyond any handler. Every such module
// is therefore made from checked(options), which raises LayerArgumentError for a channel or
// feature count, kernel size, stride, dilation, group count, output size or factor that LibTorch
// would divide by or size a tensor with. The model container names the description row in it.
//
// This header pulls in LibTorch: include it only from code linked to tavex_torchconf.
#pragma once

#include <torch/torch.h>

#include "utils/errors.h"

namespace torchconf {

// A layer argument LibTorch cannot build with; a ValueError to callers.
class LayerArgumentError : public tavex::ValueError {
public:
    using tavex::ValueError::ValueError;
};

void check_options(const torch::nn::Conv2dOptions& o);
void check_options(const torch::nn::ConvTranspose2dOptions& o);
void check_options(const torch::nn::BatchNorm2dOptions& o);
void check_options(const torch::nn::MaxPool2dOptions& o);
void check_options(const torch::nn::AvgPool2dOptions& o);
void check_options(const torch::nn::AdaptiveAvgPool2dOptions& o);
void check_options(const torch::nn::AdaptiveMaxPool2dOptions& o);
void check_options(const torch::nn::LinearOptions& o);
void check_options(const torch::nn::PixelShuffleOptions& o);
void check_options(const torch::nn::PixelUnshuffleOptions& o);

// The options, after check_options().
template <class Options>
Options checked(Options options) {
    check_options(options);
    return options;
}

// The sizes and scale factors of an upsampling: every size and factor positive, every factor
// finite (a factor becomes an integer output size).
void check_upsample(const std::vector<int64_t>* size, const std::vector<double>* scale_factor);

}  // namespace torchconf
