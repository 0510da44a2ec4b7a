/*
 * Raises LayerArgumentError, with a message prefixed by the module name, when a LibTorch module's
 * options hold a count, size, stride, dilation, group count or factor below 1, a zero
 * divisor_override or a non-finite scale factor. Each check_options overload names its module and
 * passes its fields to the shared helpers. Convolutions share one template over their options
 * type, and so do the two adaptive poolings. The checks only read the options and keep no state,
 * so they can run in any order before the module is built.
 */
#include "torchconf/base/nn_checks.h"

#include <fmt/format.h>

#include <cmath>

namespace torchconf {

namespace {

// Every refusal goes through here, so each message reads "Module: detail", e.g. "Conv2d: groups
// must be a positive integer, got 0".
[[noreturn]] void refuse(std::string_view module, std::string_view what) {
    throw LayerArgumentError(fmt::format("{}: {}", module, what));
}

void require_positive(std::string_view module, std::string_view name, int64_t value) {
    if (value < 1)
        refuse(module, fmt::format("{} must be a positive integer, got {}", name, value));
}

// The message lists the whole sequence, not just the failing item, e.g. stride (2, 0) gives
// "stride must be positive, got (2, 0)". An empty sequence has nothing to test and passes.
void require_positive(std::string_view module, std::string_view name,
                      c10::ArrayRef<int64_t> values) {
    for (int64_t v : values) {
        if (v < 1) {
            refuse(module,
                   fmt::format("{} must be positive, got ({})", name, fmt::join(values, ", ")));
        }
    }
}

// What a convolution divides by while it is built and when it runs; the messages of Python's
// torch.nn where it has them.
template <class Options>
void check_convolution(std::string_view module, const Options& o) {
    require_positive(module, "in_channels", o.in_channels());
    require_positive(module, "out_channels", o.out_channels());
    // groups is tested before the two divisibility tests because those compute in_channels %
    // groups, and a zero divisor there is the integer trap these checks exist to stop.
    if (o.groups() < 1)
        refuse(module, fmt::format("groups must be a positive integer, got {}", o.groups()));
    // For example, in_channels 6 with groups 4 leaves 2 and is refused, while 8 with 4 passes.
    if (o.in_channels() % o.groups() != 0)
        refuse(module, "in_channels must be divisible by groups");
    if (o.out_channels() % o.groups() != 0)
        refuse(module, "out_channels must be divisible by groups");
    require_positive(module, "kernel_size", o.kernel_size());
    require_positive(module, "stride", o.stride());
    require_positive(module, "dilation", o.dilation());
}

}  // namespace

void check_options(const torch::nn::Conv2dOptions& o) { check_convolution("Conv2d", o); }

void check_options(const torch::nn::ConvTranspose2dOptions& o) {
    check_convolution("ConvTranspose2d", o);
}

void check_options(const torch::nn::BatchNorm2dOptions& o) {
    require_positive("BatchNorm2d", "num_features", o.num_features());
}

void check_options(const torch::nn::MaxPool2dOptions& o) {
    require_positive("MaxPool2d", "kernel_size", o.kernel_size());
    require_positive("MaxPool2d", "stride", o.stride());
    require_positive("MaxPool2d", "dilation", o.dilation());
}

void check_options(const torch::nn::AvgPool2dOptions& o) {
    require_positive("AvgPool2d", "kernel_size", o.kernel_size());
    require_positive("AvgPool2d", "stride", o.stride());
    // divisor_override is optional, and only a given value of exactly 0 is refused here.
    if (o.divisor_override() && *o.divisor_override() == 0)
        refuse("AvgPool2d", "divisor_override must not be zero");
}

namespace {

template <class Options>
void check_adaptive(std::string_view module, const Options& o) {
    // An unset entry of output_size is skipped, so only the entries that are set must be positive;
    // e.g. {unset, 7} passes and {0, 7} is refused.
    for (const c10::optional<int64_t>& size : *o.output_size()) {
        if (size) require_positive(module, "output_size", *size);
    }
}

}  // namespace

void check_options(const torch::nn::AdaptiveAvgPool2dOptions& o) {
    check_adaptive("AdaptiveAvgPool2d", o);
}

void check_options(const torch::nn::AdaptiveMaxPool2dOptions& o) {
    check_adaptive("AdaptiveMaxPool2d", o);
}

void check_options(const torch::nn::LinearOptions& o) {
    require_positive("Linear", "in_features", o.in_features());
    require_positive("Linear", "out_features", o.out_features());
}

void check_options(const torch::nn::PixelShuffleOptions& o) {
    require_positive("PixelShuffle", "upscale_factor", o.upscale_factor());
}

void check_options(const torch::nn::PixelUnshuffleOptions& o) {
    require_positive("PixelUnshuffle", "downscale_factor", o.downscale_factor());
}

// A null pointer means that argument was not given, and it is then not checked. A factor fails
// when it is NaN, infinite, zero or negative; e.g. (2.0, 0.5) passes, and (2.0, inf) is refused
// with both values in the message.
void check_upsample(const std::vector<int64_t>* size, const std::vector<double>* scale_factor) {
    if (size) require_positive("Upsample", "size", *size);
    if (scale_factor) {
        for (double f : *scale_factor) {
            if (!std::isfinite(f) || f <= 0) {
                refuse("Upsample", fmt::format("scale_factor must be positive and finite, got ({})",
                                               fmt::join(*scale_factor, ", ")));
            }
        }
    }
}

}  // namespace torchconf
