// Internal to the inference engines: moving images between OpenCV's channels-last matrices and the
// batched tensors the runtimes take and give.
#pragma once

#include <opencv2/core/mat.hpp>

#include "utils/value/ndarray.h"

namespace tavex::infer {

// The image as a 1 x C x H x W float16 tensor (channels first, values unchanged), in a pooled
// buffer.
NdArray to_nchw_half(const cv::Mat& image);

// The image as a 1 x H x W x C array over the same memory when it is continuous, same element type.
NdArray to_nhwc_view(const cv::Mat& image);

// A runtime output with every axis of length 1 removed. With `channels_last` the squeezed array
// must have three axes C x H x W and becomes an H x W x C matrix; otherwise it must have two
// (H x W). The element type is kept.
cv::Mat squeezed_to_mat(const NdArray& output, bool channels_last);
// The same as a float32 matrix in a pooled buffer (the output's own buffer is not kept).
cv::Mat squeezed_to_float(const NdArray& output, bool channels_last);

}  // namespace tavex::infer
