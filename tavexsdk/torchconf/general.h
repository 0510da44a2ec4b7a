// Network utilities: timing, console colours, image <-> tensor conversion, weight initialisation,
// state dictionaries in Python's order, floating-point conversion, and checkpoint writing.
//
// This header pulls in LibTorch: include it only from code linked to tavex_torchconf.
#pragma once

#include <torch/torch.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/functions_helpers.h"
#include "utils/value/ndarray.h"
#include "utils/value/value.h"

namespace cv {
class Mat;
}

namespace torchconf {

// The console colours of the network package are the kit's.
using tavex::colorstr;

// Wall-clock seconds since the epoch, taken after queued GPU work (if any) has finished.
double time_sync();

// ---------------------------------------------------------------------------------------------
// Arrays and tensors

// A CPU tensor over the array's buffer, without copying; the tensor keeps the buffer alive.
// TypeError for dtypes LibTorch lacks (uint16, uint32, uint64).
torch::Tensor ndarray_to_tensor(const tavex::NdArray& array);
// An array with the tensor's shape and dtype. A contiguous CPU tensor is shared without copying
// (the array keeps its storage alive); others are copied. RuntimeError for a tensor that records
// gradients, TypeError for dtypes NdArray lacks (bfloat16, complex).
tavex::NdArray tensor_to_ndarray(const torch::Tensor& tensor);

// An image array as a network input, 1 x C x H x W on the CPU:
// - 2 dimensions (H x W) gain a channel axis;
// - 3 dimensions whose third is smaller than the first are H x W x C and are reordered to
//   C x H x W; otherwise the array is taken as C x H x W already (so a 2 x 2 x 3 image counts as
//   2 channels of 2 x 3: fine at the kit's image sizes, where C is far below H);
// - uint8 becomes float32 in 0..1; other types keep their values.
// A contiguous array that needs neither scaling nor reordering is shared, not copied.
// IndexError for 1 dimension.
torch::Tensor img_to_tensor(const tavex::NdArray& img);
torch::Tensor img_to_tensor(const cv::Mat& img);        // shares the Mat's buffer where it can
torch::Tensor img_to_tensor(const torch::Tensor& img);  // a CPU tensor, first taken as an array

// C x H x W or 1 x C x H x W -> H x W x C on the CPU (same dtype).
tavex::NdArray tensor_to_numpy(const torch::Tensor& tensor);
// A tensor gives an array value; a list or tuple (nested too) a list of the converted elements.
tavex::Value tensor_to_numpy(const c10::IValue& value);

// ---------------------------------------------------------------------------------------------
// Modules

// Visits the tree pre-order and: zeroes Conv2d biases, sets BatchNorm2d weight 1 and bias 0,
// fills Linear weights Xavier-uniform (gain 1) with zero biases, and switches ReLU, ReLU6,
// LeakyReLU, SiLU and Hardswish to in-place. Derived classes count as their base.
void initialize_weights(torch::nn::Module& module);

// Every parameter and buffer by its dotted name, in Python's state-dict order: pre-order over
// the modules, each module's own parameters, then its own buffers. Tensors are detached views.
using StateDict = std::vector<std::pair<std::string, torch::Tensor>>;
StateDict state_dict(const torch::nn::Module& module);

// Converts the floating-point parameters and buffers to `dtype`; integer and boolean tensors
// (batch counters, integer clamp bounds) keep their type, as Python's module.half()/double() do.
// LibTorch's Module::to(dtype) would convert those too.
void to_floating_dtype(torch::nn::Module& module, torch::ScalarType dtype);
inline void half(torch::nn::Module& module) { to_floating_dtype(module, torch::kHalf); }

// Writes the model's state dictionary with LibTorch's serializer to
// log_dir / ("checkpoint_" + file_name + ".pth"), creating log_dir and its parents. The file is
// written to a temporary file and renamed, so an existing checkpoint is replaced whole or not at
// all. ValueError when the name is not a plain file name (no separators, no "..").
void save_model(const std::filesystem::path& log_dir, const torch::nn::Module& model,
                const tavex::Value& file_name);

}  // namespace torchconf
