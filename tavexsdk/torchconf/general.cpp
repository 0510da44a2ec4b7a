/*
 * Converts between tavex NdArray values and LibTorch tensors, and applies operations to whole
 * models. The conversions avoid copies where they can. ndarray_to_tensor wraps the array's buffer
 * and keeps a copy of the array inside the deleter. tensor_to_ndarray parks a contiguous tensor on
 * the heap under a shared_ptr that the array holds. img_to_tensor and tensor_to_numpy add the
 * image axis order (H x W x C against 1 x C x H x W) on top of these two. Module operations walk
 * the tree either once per module address (visit_modules) or by named children (append_state), and
 * save_model pickles what state_dict returns.
 */
#include "torchconf/general.h"

#include <torch/csrc/jit/serialization/pickle.h>

#include <chrono>
#include <opencv2/core.hpp>
#include <unordered_set>

#include "torchconf/base/nn_compat.h"
#include "torchconf/base/signature.h"
#include "utils/container.h"
#include "utils/errors.h"
#include "utils/paths.h"

namespace torchconf {

using tavex::DType;
using tavex::NdArray;
using tavex::Value;

// Synchronising first makes a CUDA timing cover the queued kernels, not just their launch; without
// CUDA only the clock is read.
double time_sync() {
    if (torch::cuda::is_available()) torch::cuda::synchronize();
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(now).count();
}

// ---------------------------------------------------------------------------------------------
// Arrays and tensors

namespace {

// Each supported DType maps to the LibTorch type of the same width and kind; any other DType
// reaches the default and throws TypeError.
torch::ScalarType scalar_type_of(DType dtype) {
    switch (dtype) {
        case DType::Bool:
            return torch::kBool;
        case DType::U8:
            return torch::kByte;
        case DType::I8:
            return torch::kChar;
        case DType::I16:
            return torch::kShort;
        case DType::I32:
            return torch::kInt;
        case DType::I64:
            return torch::kLong;
        case DType::F16:
            return torch::kHalf;
        case DType::F32:
            return torch::kFloat;
        case DType::F64:
            return torch::kDouble;
        default:
            throw tavex::TypeError(
                "can't convert np.ndarray of type numpy." + std::string(tavex::dtype_name(dtype)) +
                ". The only supported types are: float64, float32, float16, int64, int32, "
                "int16, int8, uint8, and bool.");
    }
}

DType dtype_of(torch::ScalarType type) {
    switch (type) {
        case torch::kBool:
            return DType::Bool;
        case torch::kByte:
            return DType::U8;
        case torch::kChar:
            return DType::I8;
        case torch::kShort:
            return DType::I16;
        case torch::kInt:
            return DType::I32;
        case torch::kLong:
            return DType::I64;
        case torch::kHalf:
            return DType::F16;
        case torch::kFloat:
            return DType::F32;
        case torch::kDouble:
            return DType::F64;
        default:
            throw tavex::TypeError(std::string("Got unsupported ScalarType ") +
                                   c10::toString(type));
    }
}

}  // namespace

// Only sizes are passed to from_blob, so the buffer is read with contiguous row-major strides, and
// writes through the tensor land in the array's buffer.
torch::Tensor ndarray_to_tensor(const NdArray& array) {
    const auto options = torch::TensorOptions().dtype(scalar_type_of(array.dtype()));
    // The deleter holds a copy of the array, which shares (and keeps alive) its buffer.
    return torch::from_blob(
        const_cast<void*>(array.data()), array.shape(), [keep = array](void*) {}, options);
}

NdArray tensor_to_ndarray(const torch::Tensor& tensor) {
    // The grad check runs before the device check, so a CUDA tensor that requires grad reports the
    // grad error.
    if (tensor.requires_grad()) {
        throw tavex::RuntimeError(
            "Can't call numpy() on Tensor that requires grad. Use tensor.detach().numpy() "
            "instead.");
    }
    if (!tensor.device().is_cpu()) {
        throw tavex::TypeError(
            "can't convert " + tensor.device().str() +
            " device type tensor to numpy. Use Tensor.cpu() to copy the tensor to host memory "
            "first.");
    }
    const DType dtype = dtype_of(tensor.scalar_type());
    // contiguous() returns the same tensor when it already is contiguous and a packed copy
    // otherwise; the heap copy lives until the last array sharing the owner goes, which keeps
    // data_ptr() valid.
    auto* held = new torch::Tensor(tensor.contiguous());
    std::shared_ptr<void> owner(held, [](void* p) { delete static_cast<torch::Tensor*>(p); });
    return NdArray(dtype, held->sizes().vec(), owner, held->data_ptr());
}

// Example: a 480 x 640 x 3 uint8 image has shape[2] = 3 < 480, so it is permuted to 3 x 480 x 640,
// scaled to float 0..1 and batched to 1 x 3 x 480 x 640; a 480 x 640 image becomes 1 x 1 x 480 x
// 640.
torch::Tensor img_to_tensor(const NdArray& img) {
    const auto& shape = img.shape();
    torch::Tensor t = ndarray_to_tensor(img);
    if (img.ndim() == 2) {
        t = t.unsqueeze(0);
    } else {
        if (img.ndim() < 3) throw tavex::IndexError("tuple index out of range");
        if (shape[2] < shape[0]) {
            // Four or more dimensions reach this throw only when their third axis is smaller than
            // the first.
            if (img.ndim() != 3) throw tavex::ValueError("axes don't match array");
            t = t.permute({2, 0, 1});
        }
    }
    if (img.dtype() == DType::U8) t = t.to(torch::kFloat32) / 255.0;
    return t.contiguous().unsqueeze(0);
}

torch::Tensor img_to_tensor(const cv::Mat& img) { return img_to_tensor(NdArray::from_mat(img)); }

torch::Tensor img_to_tensor(const torch::Tensor& img) {
    return img_to_tensor(tensor_to_ndarray(img));
}

NdArray tensor_to_numpy(const torch::Tensor& tensor) {
    // squeeze(0) drops only a batch axis of size 1, e.g. 1 x 3 x 480 x 640 becomes 3 x 480 x 640
    // and then 480 x 640 x 3; cpu() runs before the conversion so its device check passes.
    torch::Tensor t = tensor.dim() == 4 ? tensor.squeeze(0) : tensor;
    return tensor_to_ndarray(t.permute({1, 2, 0}).cpu());
}

// Recurses per element, so nested lists and tuples become nested list values; anything other than
// a tensor, list or tuple throws at its own level.
Value tensor_to_numpy(const c10::IValue& value) {
    if (value.isTensor()) return Value(tensor_to_numpy(value.toTensor()));
    std::vector<Value> items;
    if (value.isList()) {
        for (const auto& item : value.toListRef()) items.push_back(tensor_to_numpy(item));
    } else if (value.isTuple()) {
        for (const auto& item : value.toTupleRef().elements())
            items.push_back(tensor_to_numpy(item));
    } else {
        throw tavex::TypeError(
            std::string("tensor_to_numpy() takes a tensor or a list of tensors, not ") +
            value.tagKind());
    }
    return Value::list(std::move(items));
}

// ---------------------------------------------------------------------------------------------
// Modules

namespace {

// Visits every module of the tree once, parents first.
template <class Fn>
void visit_modules(torch::nn::Module& root, Fn&& fn) {
    // Modules are keyed by address, so a submodule registered under two names is visited once;
    // std::function lets the lambda call itself.
    std::unordered_set<const torch::nn::Module*> seen;
    std::function<void(torch::nn::Module&)> walk = [&](torch::nn::Module& m) {
        if (!seen.insert(&m).second) return;
        fn(m);
        for (const auto& child : m.children()) walk(*child);
    };
    walk(root);
}

// Names grow by the child key and a dot, e.g. weight of child conv under child cv becomes
// cv.conv.weight. Undefined tensors, such as a missing bias, are left out. No seen set is kept, so
// a shared submodule is listed under each of its names.
void append_state(const torch::nn::Module& m, const std::string& prefix, StateDict& out) {
    for (const auto& p : m.named_parameters(/*recurse=*/false)) {
        if (p.value().defined()) out.emplace_back(prefix + p.key(), p.value().detach());
    }
    for (const auto& b : m.named_buffers(/*recurse=*/false)) {
        if (b.value().defined()) out.emplace_back(prefix + b.key(), b.value().detach());
    }
    for (const auto& child : m.named_children())
        append_state(*child.value(), prefix + child.key() + ".", out);
}

}  // namespace

// NoGradGuard lets the in-place fills run on parameters that require grad. The casts are tried in
// order and the first match wins; Conv2d weights keep their constructed values, and only modules
// matching none of the three reach make_activation_inplace.
void initialize_weights(torch::nn::Module& module) {
    torch::NoGradGuard no_grad;
    visit_modules(module, [](torch::nn::Module& m) {
        if (auto* conv = dynamic_cast<torch::nn::Conv2dImpl*>(&m)) {
            if (conv->bias.defined()) conv->bias.zero_();
        } else if (auto* bn = dynamic_cast<torch::nn::BatchNorm2dImpl*>(&m)) {
            if (bn->weight.defined()) bn->weight.fill_(1);
            if (bn->bias.defined()) bn->bias.zero_();
        } else if (auto* linear = dynamic_cast<torch::nn::LinearImpl*>(&m)) {
            torch::nn::init::xavier_uniform_(linear->weight, 1.0);
            if (linear->bias.defined()) linear->bias.zero_();
        } else {
            make_activation_inplace(m);
        }
    });
}

StateDict state_dict(const torch::nn::Module& module) {
    StateDict out;
    append_state(module, "", out);
    return out;
}

// set_data swaps the storage inside the existing parameter or buffer object, so references already
// held to it see the new dtype.
void to_floating_dtype(torch::nn::Module& module, torch::ScalarType dtype) {
    torch::NoGradGuard no_grad;
    visit_modules(module, [dtype](torch::nn::Module& m) {
        for (auto& p : m.named_parameters(/*recurse=*/false)) {
            if (p.value().defined() && p.value().is_floating_point())
                p.value().set_data(p.value().to(dtype));
        }
        for (auto& b : m.named_buffers(/*recurse=*/false)) {
            if (b.value().defined() && b.value().is_floating_point())
                b.value().set_data(b.value().to(dtype));
        }
    });
}

void save_model(const std::filesystem::path& log_dir, const torch::nn::Module& model,
                const Value& file_name) {
    const std::string name = "checkpoint_" + tavex::py_str(file_name) + ".pth";
    // The name is checked before any directory is created, so a rejected name leaves the file
    // system untouched.
    if (!tavex::is_plain_file_name(name)) {
        throw tavex::ValueError("checkpoint name must be a plain file name, got '" + name + "'");
    }
    std::filesystem::create_directories(log_dir);
    c10::Dict<std::string, torch::Tensor> dict;
    // c10::Dict keeps insertion order, so the pickled dictionary lists entries in state_dict's
    // order.
    for (const auto& [key, tensor] : state_dict(model)) dict.insert(key, tensor);
    const std::vector<char> bytes = torch::pickle_save(c10::IValue(dict));
    tavex::container::write_file_atomic(log_dir / name,
                                        std::string_view(bytes.data(), bytes.size()));
}

}  // namespace torchconf
