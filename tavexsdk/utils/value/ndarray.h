// An n-dimensional numeric array: the form arrays take when they cross a codec (pickle, npz, the
// middleware) or sit in a tavex::Value. Inside the pipeline images and maps are cv::Mat; the two
// convert without copying where the element type fits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cv {
class Mat;
}

namespace tavex {

enum class DType { Bool, U8, I8, U16, I16, I32, I64, U32, U64, F16, F32, F64 };

std::size_t dtype_size(DType dtype);
// numpy's name: "bool", "uint8", ..., "float16", "float32", "float64".
std::string_view dtype_name(DType dtype);
// numpy's little-endian type string: "|b1", "|u1", "<i2", "<f4", ...
std::string dtype_descr(DType dtype);
// Parses a numpy type string ("<f4", "|u1", "float32", "f8", ...); anything else (object,
// structured, strings) throws DecodeError. `big_endian`, when given, is set for a big-endian
// string of a multi-byte type (">f8"); without it such strings throw DecodeError.
DType dtype_from_descr(std::string_view descr, bool* big_endian = nullptr);
// Reverses the bytes of each of `count` elements of `item_size` bytes, in place.
void byteswap_elements(void* data, std::size_t count, std::size_t item_size);
// Gathers a strided view into `dst`, C-ordered: element (i0, ..., in) of the view lies at
// `src` + (i0 * strides[0] + ... + in * strides[n]) * item_size. Strides count elements and are
// non-negative; stride 0 repeats (as expanded views do). Runs are copied whole and repeated
// blocks duplicated, so the time follows the bytes written, whatever the number of dimensions.
void copy_strided(const void* src, void* dst, std::size_t item_size,
                  const std::vector<int64_t>& shape, const std::vector<int64_t>& strides);
// Column-major (Fortran-ordered) elements of `shape` into C order.
void copy_fortran_order(const void* src, void* dst, std::size_t item_size,
                        const std::vector<int64_t>& shape);
// OpenCV depth of a dtype (CV_8U, ...), or -1 when OpenCV has none (i64, u32, u64; bool maps to
// CV_8U).
int dtype_cv_depth(DType dtype);

// A buffer for `nbytes` of an array's data (a byte at least), 64-byte aligned, zero-filled where
// `zeroed`. Its block is rounded up to 64 bytes, but under the sanitizers, where it is exactly as
// large, so that a write one byte past the end is reported.
std::shared_ptr<void> array_block(std::size_t nbytes, bool zeroed = false);

// A contiguous, C-ordered array over a shared buffer. Copies share the buffer (like numpy views
// of the whole array); clone() copies the data.
class NdArray {
public:
    NdArray();                                         // an empty float64 array of shape (0,)
    NdArray(DType dtype, std::vector<int64_t> shape);  // zero-filled
    // Wraps an existing buffer; `owner` keeps it alive. `data` must hold size()*itemsize bytes.
    NdArray(DType dtype, std::vector<int64_t> shape, std::shared_ptr<void> owner, void* data);

    template <class T>
    static NdArray from_vector(std::vector<int64_t> shape, const std::vector<T>& values);

    DType dtype() const { return dtype_; }
    const std::vector<int64_t>& shape() const { return shape_; }
    int ndim() const { return static_cast<int>(shape_.size()); }
    std::size_t size() const;  // number of elements
    std::size_t itemsize() const { return dtype_size(dtype_); }
    std::size_t nbytes() const { return size() * itemsize(); }

    void* data() { return data_; }
    const void* data() const { return data_; }
    template <class T>
    T* ptr() {
        return static_cast<T*>(data_);
    }
    template <class T>
    const T* ptr() const {
        return static_cast<const T*>(data_);
    }

    // What keeps the buffer alive, shared by every copy of this array: a holder that finds it
    // held by no one else may take the buffer over instead of copying it.
    const std::shared_ptr<void>& owner() const { return owner_; }

    NdArray clone() const;
    // Same buffer, new shape with the same element count (ValueError otherwise).
    NdArray reshape(std::vector<int64_t> shape) const;
    // numpy's astype: float to int truncates toward zero (out-of-range values saturate instead of
    // being undefined), int to narrower int wraps, bool is value != 0.
    NdArray astype(DType dtype) const;
    // Element i (flat index) as a double, for tests and small conversions.
    double at_flat(std::size_t i) const;

    // Zero-copy views. An (h, w) array becomes a one-channel Mat, an (h, w, c) array a c-channel
    // Mat (c <= CV_CN_MAX), a 1-D array a 1 x n Mat. The Mat shares and keeps alive the buffer.
    // Throws TypeError when the dtype has no OpenCV depth, ValueError for other shapes.
    cv::Mat to_mat() const;
    // Wraps a Mat without copying when it is continuous (copies otherwise). Channels become the
    // last axis unless the Mat has one channel. `dtype` overrides the element type when the depth
    // is ambiguous (CV_8U as Bool).
    static NdArray from_mat(const cv::Mat& mat);
    static NdArray from_mat(const cv::Mat& mat, DType dtype);

    // Same dtype, shape and element bytes.
    bool equals(const NdArray& other) const;

private:
    DType dtype_ = DType::F64;
    std::vector<int64_t> shape_{0};
    std::shared_ptr<void> owner_;
    void* data_ = nullptr;
};

template <class T>
struct DTypeOf;
template <>
struct DTypeOf<bool> {
    static constexpr DType value = DType::Bool;
};
template <>
struct DTypeOf<uint8_t> {
    static constexpr DType value = DType::U8;
};
template <>
struct DTypeOf<int8_t> {
    static constexpr DType value = DType::I8;
};
template <>
struct DTypeOf<uint16_t> {
    static constexpr DType value = DType::U16;
};
template <>
struct DTypeOf<int16_t> {
    static constexpr DType value = DType::I16;
};
template <>
struct DTypeOf<int32_t> {
    static constexpr DType value = DType::I32;
};
template <>
struct DTypeOf<int64_t> {
    static constexpr DType value = DType::I64;
};
template <>
struct DTypeOf<uint32_t> {
    static constexpr DType value = DType::U32;
};
template <>
struct DTypeOf<uint64_t> {
    static constexpr DType value = DType::U64;
};
template <>
struct DTypeOf<float> {
    static constexpr DType value = DType::F32;
};
template <>
struct DTypeOf<double> {
    static constexpr DType value = DType::F64;
};

template <class T>
NdArray NdArray::from_vector(std::vector<int64_t> shape, const std::vector<T>& values) {
    NdArray a(DTypeOf<T>::value, std::move(shape));
    if (a.size() != values.size()) throw std::invalid_argument("from_vector: size mismatch");
    T* out = a.ptr<T>();
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = values[i];
    return a;
}

// The shape as Python writes a tuple: "(700, 400)", "(3,)", "()".
std::string shape_repr(const NdArray& a);

}  // namespace tavex
