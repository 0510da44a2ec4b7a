/*
 * Implements NdArray storage and conversions. A table of dtypes drives sizes, names, numpy descr
 * strings and OpenCV depths. Each array holds owner_, which keeps its bytes alive, and data_,
 * which points into them; new buffers come from array_block as 64-byte aligned, zeroed blocks.
 * Dtype conversion reads every element into a widest-form Elem and writes it back in the target
 * type, and copy_strided packs strided or broadcast data into C order by merging axes first.
 * to_mat and from_mat bridge to cv::Mat without copying, each side holding a reference to the
 * other's owner.
 */
#include "utils/value/ndarray.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#include "utils/errors.h"
#include "utils/processWide.h"
#include "utils/sanitizers.h"

namespace tavex {

namespace {

// One row per dtype: byte size, numpy name and kind letter, and the OpenCV depth, with -1 where
// OpenCV has none (int64, uint32, uint64), which makes to_mat refuse those arrays.
struct DTypeInfo {
    DType dtype;
    std::size_t size;
    const char* name;
    char kind;  // numpy kind letter
    int cv_depth;
};

// info() indexes this table by the DType's numeric value, so rows must stay in the enum's
// declaration order.
constexpr DTypeInfo kInfo[] = {
    {DType::Bool, 1, "bool", 'b', CV_8U},    {DType::U8, 1, "uint8", 'u', CV_8U},
    {DType::I8, 1, "int8", 'i', CV_8S},      {DType::U16, 2, "uint16", 'u', CV_16U},
    {DType::I16, 2, "int16", 'i', CV_16S},   {DType::I32, 4, "int32", 'i', CV_32S},
    {DType::I64, 8, "int64", 'i', -1},       {DType::U32, 4, "uint32", 'u', -1},
    {DType::U64, 8, "uint64", 'u', -1},      {DType::F16, 2, "float16", 'f', CV_16F},
    {DType::F32, 4, "float32", 'f', CV_32F}, {DType::F64, 8, "float64", 'f', CV_64F},
};

const DTypeInfo& info(DType d) { return kInfo[static_cast<int>(d)]; }

// IEEE half <-> float, round to nearest even; enough for numpy's float16 arrays.
float half_to_float(uint16_t h) {
    // Half layout is 1 sign bit, 5 exponent bits biased by 15 and 10 mantissa bits; the sign moves
    // to bit 31, and the mantissa moves to the top of float's 23 bits by a left shift of 13.
    uint32_t sign = (h & 0x8000u) << 16;
    uint32_t exp = (h >> 10) & 0x1f;
    uint32_t mant = h & 0x3ff;
    uint32_t bits;
    if (exp == 0) {
        if (mant == 0) {
            bits = sign;
        } else {  // subnormal: normalise
            // Shifts until the hidden bit 0x400 appears, counting the extra shifts in e; for h =
            // 0x0001, ten shifts leave e = 9, giving exponent 127-15-9 = 103, i.e. 2^-24.
            int e = -1;
            do {
                ++e;
                mant <<= 1;
            } while ((mant & 0x400) == 0);
            bits = sign | ((127 - 15 - e) << 23) | ((mant & 0x3ff) << 13);
        }
    } else if (exp == 0x1f) {
        // Exponent all ones: infinity when the mantissa is 0, otherwise NaN with its payload moved
        // up.
        bits = sign | 0x7f800000u | (mant << 13);
    } else {
        // Normal case: rebias the exponent from 15 to 127; 0x3c00 has exp 15 and gives bits
        // 127<<23, which is 1.0f.
        bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
    }
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

uint16_t float_to_half(float f) {
    uint32_t x;
    std::memcpy(&x, &f, 4);
    uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000u);
    uint32_t absx = x & 0x7fffffffu;
    // A NaN comes back with only the quiet bit 0x200 in its mantissa, so it stays a NaN instead of
    // turning into the infinity pattern.
    if (absx >= 0x7f800000u) {  // inf or nan
        return sign | 0x7c00u | (absx > 0x7f800000u ? 0x200u : 0u);
    }
    if (absx >= 0x477ff000u) return sign | 0x7c00u;  // overflow to inf
    if (absx < 0x38800000u) {                        // subnormal or zero in half
        if (absx < 0x33000000u) return sign;
        // Restores the hidden bit and shifts right onto half's subnormal scale; the bits shifted
        // out decide rounding, and a tie (rem == mid) rounds to the even result.
        uint32_t mant = (absx & 0x7fffffu) | 0x800000u;
        int shift = 113 - static_cast<int>(absx >> 23) + 13;
        uint32_t half = mant >> shift;
        uint32_t rem = mant & ((1u << shift) - 1);
        uint32_t mid = 1u << (shift - 1);
        if (rem > mid || (rem == mid && (half & 1))) ++half;
        return sign | static_cast<uint16_t>(half);
    }
    // Subtracting 0x38000000 (112 << 23) rebiases the exponent from 127 to 15 in place; the 13 low
    // mantissa bits are dropped and 0x1000 is their midpoint. A carry from ++half runs into the
    // exponent field, which gives the next power of two or infinity, as the layout needs.
    uint32_t half = ((absx - 0x38000000u) >> 13);
    uint32_t rem = absx & 0x1fffu;
    if (rem > 0x1000u || (rem == 0x1000u && (half & 1))) ++half;
    return sign | static_cast<uint16_t>(half);
}

// One element, read in the widest form that keeps it exact.
struct Elem {
    // Int covers every dtype whose values fit int64 (bool through uint32); only uint64 needs UInt,
    // and every float dtype, float16 included, widens to double.
    enum { Int, UInt, Float } kind;
    int64_t i;
    uint64_t u;
    double d;
};

// Bool reads any nonzero byte as 1. The trailing return is reached only for a value outside the
// enum.
Elem read_elem(DType t, const void* p) {
    switch (t) {
        case DType::Bool:
            return {Elem::Int, *static_cast<const uint8_t*>(p) != 0, 0, 0};
        case DType::U8:
            return {Elem::Int, *static_cast<const uint8_t*>(p), 0, 0};
        case DType::I8:
            return {Elem::Int, *static_cast<const int8_t*>(p), 0, 0};
        case DType::U16:
            return {Elem::Int, *static_cast<const uint16_t*>(p), 0, 0};
        case DType::I16:
            return {Elem::Int, *static_cast<const int16_t*>(p), 0, 0};
        case DType::I32:
            return {Elem::Int, *static_cast<const int32_t*>(p), 0, 0};
        case DType::I64:
            return {Elem::Int, *static_cast<const int64_t*>(p), 0, 0};
        case DType::U32:
            return {Elem::Int, *static_cast<const uint32_t*>(p), 0, 0};
        case DType::U64:
            return {Elem::UInt, 0, *static_cast<const uint64_t*>(p), 0};
        case DType::F16:
            return {Elem::Float, 0, 0, half_to_float(*static_cast<const uint16_t*>(p))};
        case DType::F32:
            return {Elem::Float, 0, 0, *static_cast<const float*>(p)};
        case DType::F64:
            return {Elem::Float, 0, 0, *static_cast<const double*>(p)};
    }
    return {Elem::Int, 0, 0, 0};
}

// Float to integer as numpy's astype does on the common platforms, but defined: truncate toward
// zero, saturate out-of-range values, NaN gives 0.
template <class T>
T float_to_int(double d) {
    // For int8, 300.7 truncates to 300 and saturates to 127, -1.9 becomes -1, and -1e9 gives -128.
    if (std::isnan(d)) return 0;
    d = std::trunc(d);
    // For int64 the maximum rounds up to 2^63 as a double, so the >= test catches every value the
    // final cast could not represent.
    constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
    constexpr double hi = static_cast<double>(std::numeric_limits<T>::max());
    if (d <= lo) return std::numeric_limits<T>::min();
    if (d >= hi) return std::numeric_limits<T>::max();
    return static_cast<T>(d);
}

template <class T>
void write_as(const Elem& e, void* p) {
    // Integer sources wrap, so 300 written as uint8 gives 44 and -1 as uint16 gives 65535; a float
    // source goes through float_to_int and saturates instead.
    T v;
    if constexpr (std::is_floating_point_v<T>) {
        v = e.kind == Elem::Float ? static_cast<T>(e.d)
            : e.kind == Elem::Int ? static_cast<T>(e.i)
                                  : static_cast<T>(e.u);
    } else {
        // Integer to integer wraps (modular, well defined in C++20), like numpy.
        v = e.kind == Elem::Float ? float_to_int<T>(e.d)
            : e.kind == Elem::Int ? static_cast<T>(e.i)
                                  : static_cast<T>(e.u);
    }
    std::memcpy(p, &v, sizeof(T));
}

void write_elem(DType t, const Elem& e, void* p) {
    switch (t) {
        case DType::Bool: {
            // Any nonzero source is true; a NaN compares unequal to 0.0 and so writes 1.
            bool b = e.kind == Elem::Float ? e.d != 0.0 : e.kind == Elem::Int ? e.i != 0 : e.u != 0;
            *static_cast<uint8_t*>(p) = b ? 1 : 0;
            return;
        }
        case DType::U8:
            return write_as<uint8_t>(e, p);
        case DType::I8:
            return write_as<int8_t>(e, p);
        case DType::U16:
            return write_as<uint16_t>(e, p);
        case DType::I16:
            return write_as<int16_t>(e, p);
        case DType::I32:
            return write_as<int32_t>(e, p);
        case DType::I64:
            return write_as<int64_t>(e, p);
        case DType::U32:
            return write_as<uint32_t>(e, p);
        case DType::U64:
            return write_as<uint64_t>(e, p);
        case DType::F16: {
            // float16 has no native type here: the element is widened to double, narrowed to
            // float, then rounded by float_to_half.
            double d = e.kind == Elem::Float ? e.d
                       : e.kind == Elem::Int ? static_cast<double>(e.i)
                                             : static_cast<double>(e.u);
            uint16_t h = float_to_half(static_cast<float>(d));
            std::memcpy(p, &h, 2);
            return;
        }
        case DType::F32:
            return write_as<float>(e, p);
        case DType::F64:
            return write_as<double>(e, p);
    }
}

// Product of the dimensions with an overflow check; an empty shape yields 1 (a scalar), and a zero
// dimension makes the result 0 while later dimensions are still checked for being negative.
std::size_t element_count(const std::vector<int64_t>& shape) {
    std::size_t n = 1;
    for (int64_t d : shape) {
        if (d < 0) throw ValueError("negative dimensions are not allowed");
        if (d != 0 && n > std::numeric_limits<std::size_t>::max() / static_cast<std::size_t>(d))
            throw ValueError("array is too big");
        n *= static_cast<std::size_t>(d);
    }
    return n;
}

// Lets a cv::Mat share the NdArray's buffer: the Mat's UMatData holds a reference to the owner and
// drops it when the last Mat header goes away.
class SharedBufferAllocator : public cv::MatAllocator {
public:
    // Both allocate overloads defer to OpenCV's standard allocator; only deallocate behaves
    // differently.
    cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step,
                           cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
        return cv::Mat::getStdAllocator()->allocate(dims, sizes, type, data, step, flags, usage);
    }
    bool allocate(cv::UMatData* u, cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
        return cv::Mat::getStdAllocator()->allocate(u, flags, usage);
    }
    // Runs once no Mat header refers to u. It deletes the heap shared_ptr that to_mat stored in
    // userdata, releasing that Mat's hold on the array's owner, and then deletes the UMatData; the
    // data pointer itself is not freed here.
    void deallocate(cv::UMatData* u) const override {
        if (!u) return;
        if (u->refcount == 0) {
            delete static_cast<std::shared_ptr<void>*>(u->userdata);
            delete u;
        }
    }
};

// Made as the library loads, never destroyed: matrices may outlive everything else.
const ProcessWide<SharedBufferAllocator> shared_allocator_made_at_load;

// The UMatData and the Mat that to_mat builds both point at this one instance, so it has to
// outlive every such Mat.
SharedBufferAllocator& shared_allocator() { return ProcessWide<SharedBufferAllocator>::get(); }

// Inverse of the table's cv_depth column; CV_8U maps to U8, never Bool, so a bool array comes from
// a Mat only through the from_mat overload that takes an explicit dtype.
DType dtype_from_cv_depth(int depth) {
    switch (depth) {
        case CV_8U:
            return DType::U8;
        case CV_8S:
            return DType::I8;
        case CV_16U:
            return DType::U16;
        case CV_16S:
            return DType::I16;
        case CV_32S:
            return DType::I32;
        case CV_32F:
            return DType::F32;
        case CV_64F:
            return DType::F64;
        case CV_16F:
            return DType::F16;
        default:
            throw TypeError("unsupported OpenCV depth");
    }
}

}  // namespace

std::size_t dtype_size(DType dtype) { return info(dtype).size; }
std::string_view dtype_name(DType dtype) { return info(dtype).name; }
int dtype_cv_depth(DType dtype) { return info(dtype).cv_depth; }

// numpy's descr string: '|' for one-byte types and '<' (little-endian) for the rest, so F32 gives
// "<f4", U8 "|u1" and Bool "|b1".
std::string dtype_descr(DType dtype) {
    const DTypeInfo& i = info(dtype);
    std::string s;
    s += i.size == 1 ? '|' : '<';
    s += i.kind;
    s += std::to_string(i.size);
    return s;
}

// Reverses the bytes of each of count items in place, which converts big-endian data to
// little-endian and back.
void byteswap_elements(void* data, std::size_t count, std::size_t item_size) {
    auto* p = static_cast<uint8_t*>(data);
    for (std::size_t i = 0; i < count; ++i, p += item_size) std::reverse(p, p + item_size);
}

namespace {

// stride counts bytes here, while copy_strided's strides count elements.
struct Axis {
    uint64_t size;
    uint64_t stride;  // in bytes
};

// Writes `count` copies of the `block` bytes that start `dst` right after them.
void repeat_block(uint8_t* dst, std::size_t block, uint64_t count) {
    // Copies from the prefix already written and doubles it on each pass, so source and
    // destination never overlap: block 4, count 5 copies 4, 8, then 4 bytes to reach 20. The first
    // block must already be in place; a count of 0 or 1 adds nothing.
    const std::size_t total = block * count;
    for (std::size_t done = block; done < total;) {
        const std::size_t n = std::min(done, total - done);
        std::memcpy(dst + done, dst, n);
        done += n;
    }
}

template <class T>
void gather(const uint8_t* src, uint8_t* dst, uint64_t count, uint64_t stride) {
    // Each element passes through a T by memcpy, so a stride that leaves it unaligned is still a
    // valid access.
    for (uint64_t i = 0; i < count; ++i, src += stride, dst += sizeof(T)) {
        T v;
        std::memcpy(&v, src, sizeof v);
        std::memcpy(dst, &v, sizeof v);
    }
}

// The innermost axis: one run, one repeated element, or a gather.
void copy_run(const uint8_t* src, uint8_t* dst, std::size_t item, const Axis& axis) {
    // A stride equal to the item size means one contiguous run; a zero stride means a broadcast
    // element, written once and then repeated; any other stride gathers items one by one, with
    // fixed-width copies for 1-, 2-, 4- and 8-byte items.
    if (axis.stride == item) {
        std::memcpy(dst, src, axis.size * item);
    } else if (axis.stride == 0) {
        std::memcpy(dst, src, item);
        repeat_block(dst, item, axis.size);
    } else if (item == 1) {
        gather<uint8_t>(src, dst, axis.size, axis.stride);
    } else if (item == 2) {
        gather<uint16_t>(src, dst, axis.size, axis.stride);
    } else if (item == 4) {
        gather<uint32_t>(src, dst, axis.size, axis.stride);
    } else if (item == 8) {
        gather<uint64_t>(src, dst, axis.size, axis.stride);
    } else {
        for (uint64_t i = 0; i < axis.size; ++i)
            std::memcpy(dst + i * item, src + i * axis.stride, item);
    }
}

// Axis `k` and those inside it; `blocks[k]` is the bytes one step of axis k writes.
void copy_axes(const uint8_t* src, uint8_t* dst, std::size_t item, const std::vector<Axis>& axes,
               const std::vector<std::size_t>& blocks, std::size_t k) {
    // dst advances by blocks[k] per step because the destination is packed C order, while src
    // advances by the axis's own byte stride. A zero-stride axis repeats identical content, so its
    // first step is built once and then duplicated with repeat_block.
    if (k + 1 == axes.size()) return copy_run(src, dst, item, axes[k]);
    if (axes[k].stride == 0) {  // every step the same: write one, then copy it
        copy_axes(src, dst, item, axes, blocks, k + 1);
        return repeat_block(dst, blocks[k], axes[k].size);
    }
    for (uint64_t i = 0; i < axes[k].size; ++i)
        copy_axes(src + i * axes[k].stride, dst + i * blocks[k], item, axes, blocks, k + 1);
}

}  // namespace

// Copies an array described by shape and element strides into dst as a packed C-order array;
// strides are scaled by item_size here, and a zero dimension copies nothing.
void copy_strided(const void* src, void* dst, std::size_t item_size,
                  const std::vector<int64_t>& shape, const std::vector<int64_t>& strides) {
    // Axes of one element drop out, and an axis merges into the one inside it when it steps
    // over exactly that axis's extent (contiguous runs, and runs of repeats, become one axis).
    std::vector<Axis> axes;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 0) return;
        if (shape[i] == 1) continue;
        axes.push_back(
            {static_cast<uint64_t>(shape[i]), static_cast<uint64_t>(strides[i]) * item_size});
    }
    std::vector<Axis> merged;
    // Walks from the innermost axis outward. For item 4, shape (2, 3, 4) and strides (12, 4, 1),
    // the axes are (2, 48), (3, 16) and (4, 4); 16 == 4*4 merges them to (12, 4), then 48 == 4*12
    // merges to (24, 4), and the copy becomes a single 96-byte memcpy. Adjacent broadcast axes
    // merge too, since 0 == 0 * size.
    for (std::size_t i = axes.size(); i-- > 0;) {
        if (!merged.empty() && axes[i].stride == merged.back().stride * merged.back().size)
            merged.back().size *= axes[i].size;
        else
            merged.push_back(axes[i]);
    }
    std::reverse(merged.begin(), merged.end());
    // Every dimension was 1: copy the single element as a one-item run.
    if (merged.empty()) merged.push_back({1, item_size});
    std::vector<std::size_t> blocks(merged.size());
    std::size_t block = item_size;
    // blocks[k] is the packed size of everything inside axis k: with merged axes (2, 48) and (4,
    // 4) and item 4, the blocks are 16 and 4.
    for (std::size_t k = merged.size(); k-- > 0;) {
        blocks[k] = block;
        block *= merged[k].size;
    }
    copy_axes(static_cast<const uint8_t*>(src), static_cast<uint8_t*>(dst), item_size, merged,
              blocks, 0);
}

// Column-major element strides: the first axis steps by 1 and each later axis by the product of
// the dimensions before it, so shape (2, 3) gets strides (1, 2), and copying with them turns
// Fortran-ordered src into C-ordered dst.
void copy_fortran_order(const void* src, void* dst, std::size_t item_size,
                        const std::vector<int64_t>& shape) {
    std::vector<int64_t> strides(shape.size());
    int64_t step = 1;
    for (std::size_t k = 0; k < shape.size(); ++k) {
        strides[k] = step;
        step *= shape[k];
    }
    copy_strided(src, dst, item_size, shape, strides);
}

// Accepts numpy names ("float32") or a descr with an optional byte-order prefix, a kind letter and
// a byte size ("<f4", "|u1", "?" for bool). ">f4" returns F32 and sets *big_endian so the caller
// can byteswap; with a null big_endian it throws. A '>' on a one-byte type is ignored.
DType dtype_from_descr(std::string_view descr, bool* big_endian) {
    if (big_endian) *big_endian = false;
    for (const DTypeInfo& i : kInfo) {
        if (descr == i.name) return i.dtype;
    }
    std::string_view s = descr;
    char order = '=';
    if (!s.empty() && (s[0] == '<' || s[0] == '>' || s[0] == '|' || s[0] == '=')) {
        order = s[0];
        s.remove_prefix(1);
    }
    if (s.size() == 1 && s[0] == '?') s = "b1";
    if (s.size() >= 2) {
        char kind = s[0];
        int size = 0;
        for (char c : s.substr(1)) {
            if (c < '0' || c > '9')
                throw DecodeError("unsupported dtype '" + std::string(descr) + "'");
            size = size * 10 + (c - '0');
            // Stops accumulating past 64, a size no table row has, so a long run of digits cannot
            // overflow size and still ends in the unsupported-dtype error.
            if (size > 64) break;
        }
        for (const DTypeInfo& i : kInfo) {
            if (i.kind == kind && static_cast<int>(i.size) == size) {
                if (order == '>' && size > 1) {
                    if (!big_endian) throw DecodeError("big-endian arrays are not supported");
                    *big_endian = true;
                }
                return i.dtype;
            }
        }
    }
    throw DecodeError("unsupported dtype '" + std::string(descr) + "'");
}

// A one-byte zeroed buffer gives even a default array a non-null data_.
NdArray::NdArray() : owner_(std::shared_ptr<uint8_t[]>(new uint8_t[1]())) { data_ = owner_.get(); }

std::shared_ptr<void> array_block(std::size_t nbytes, bool zeroed) {
    // 64-byte alignment suits SIMD kernels and OpenCV alike.
    const std::size_t size = std::max<std::size_t>(nbytes, 1);
    // Rounds the block up to a multiple of 64 (100 bytes take 128) unless kSanitized, which keeps
    // the exact size; a request of 0 still allocates one byte. The deleter uses std::free, which
    // matches posix_memalign.
    const std::size_t block = kSanitized ? size : (size + 63) / 64 * 64;
    void* p = nullptr;
    if (::posix_memalign(&p, 64, block) != 0) throw std::bad_alloc();
    if (zeroed) std::memset(p, 0, block);
    return std::shared_ptr<void>(p, [](void* q) { std::free(q); });
}

// element_count throws on a negative or overflowing shape before any memory is taken, and the new
// buffer is zeroed.
NdArray::NdArray(DType dtype, std::vector<int64_t> shape)
    : dtype_(dtype), shape_(std::move(shape)) {
    owner_ = array_block(element_count(shape_) * dtype_size(dtype_), true);
    data_ = owner_.get();
}

// Wraps memory that owner keeps alive, with data pointing into it. The shape is validated, and a
// null data is accepted only when the array has no bytes.
NdArray::NdArray(DType dtype, std::vector<int64_t> shape, std::shared_ptr<void> owner, void* data)
    : dtype_(dtype), shape_(std::move(shape)), owner_(std::move(owner)), data_(data) {
    element_count(shape_);
    if (!data_ && nbytes() > 0) throw ValueError("NdArray: null data");
}

std::size_t NdArray::size() const { return element_count(shape_); }

// Always gives a fresh buffer of its own, even when this array views a Mat.
NdArray NdArray::clone() const {
    NdArray out(dtype_, shape_);
    if (nbytes()) std::memcpy(out.data_, data_, nbytes());
    return out;
}

// Only the shape changes, and the element count must match: 12 elements reshape to (3, 4) but not
// to (5,).
NdArray NdArray::reshape(std::vector<int64_t> shape) const {
    if (element_count(shape) != size())
        throw ValueError("cannot reshape array of size " + std::to_string(size()));
    NdArray out = *this;
    out.shape_ = std::move(shape);
    return out;
}

// Walks both buffers in flat order, so the source must be packed: float to int truncates and
// saturates, int to int wraps, and anything to bool tests for nonzero.
NdArray NdArray::astype(DType dtype) const {
    NdArray out(dtype, shape_);
    const std::size_t n = size();
    const std::size_t in_size = itemsize();
    const std::size_t out_size = out.itemsize();
    const auto* src = static_cast<const uint8_t*>(data_);
    auto* dst = static_cast<uint8_t*>(out.data_);
    for (std::size_t i = 0; i < n; ++i)
        write_elem(dtype, read_elem(dtype_, src + i * in_size), dst + i * out_size);
    return out;
}

// Flat index in storage order; int64 and uint64 values above 2^53 come back rounded to the nearest
// double.
double NdArray::at_flat(std::size_t i) const {
    if (i >= size()) throw IndexError("index " + std::to_string(i) + " is out of bounds");
    Elem e = read_elem(dtype_, static_cast<const uint8_t*>(data_) + i * itemsize());
    return e.kind == Elem::Float ? e.d
           : e.kind == Elem::Int ? static_cast<double>(e.i)
                                 : static_cast<double>(e.u);
}

// Shares the array's bytes instead of copying them, so writes through the Mat change the array. A
// 1-D array becomes a single row, (h, w) a one-channel matrix and (h, w, c) a c-channel one; any
// other shape throws.
cv::Mat NdArray::to_mat() const {
    int depth = dtype_cv_depth(dtype_);
    if (depth < 0)
        throw TypeError(std::string("no OpenCV type for ") + std::string(dtype_name(dtype_)));
    int rows, cols, channels = 1;
    if (ndim() == 1) {
        rows = 1;
        cols = static_cast<int>(shape_[0]);
    } else if (ndim() == 2) {
        rows = static_cast<int>(shape_[0]);
        cols = static_cast<int>(shape_[1]);
    } else if (ndim() == 3 && shape_[2] >= 1 && shape_[2] <= CV_CN_MAX) {
        rows = static_cast<int>(shape_[0]);
        cols = static_cast<int>(shape_[1]);
        channels = static_cast<int>(shape_[2]);
    } else {
        throw ValueError("to_mat needs a 1-D, 2-D or (h, w, c) array");
    }
    cv::Mat m(rows, cols, CV_MAKETYPE(depth, channels), data_);
    // The UMatData carries its own shared_ptr to owner_, so the buffer lives as long as any header
    // of this Mat, and refcount 1 stands for m itself; SharedBufferAllocator::deallocate releases
    // both.
    auto* u = new cv::UMatData(&shared_allocator());
    u->data = u->origdata = static_cast<uchar*>(data_);
    u->size = nbytes();
    u->userdata = new std::shared_ptr<void>(owner_);
    u->refcount = 1;
    m.u = u;
    m.allocator = &shared_allocator();
    return m;
}

NdArray NdArray::from_mat(const cv::Mat& mat) {
    return from_mat(mat, dtype_from_cv_depth(mat.depth()));
}

NdArray NdArray::from_mat(const cv::Mat& mat, DType dtype) {
    if (dtype_cv_depth(dtype) != mat.depth())
        throw TypeError("from_mat: dtype does not match the Mat's depth");
    // A non-continuous Mat, such as a region of a larger one, is cloned into packed rows so the
    // array's flat layout holds.
    cv::Mat m = mat.isContinuous() ? mat : mat.clone();
    std::vector<int64_t> shape;
    // The shape is the Mat's dimensions plus channels as a trailing axis when there is more than
    // one channel: a 480x640 CV_8UC3 gives (480, 640, 3).
    for (int i = 0; i < m.dims; ++i) shape.push_back(m.size[i]);
    if (m.channels() > 1) shape.push_back(m.channels());
    // The aliasing shared_ptr owns a Mat header, which keeps the Mat's buffer referenced, while it
    // points at the pixel data.
    auto holder = std::make_shared<cv::Mat>(m);
    void* data = holder->data;
    // An empty Mat yields a freshly allocated array of the same rank with every dimension 0.
    if (m.empty()) return NdArray(dtype, std::vector<int64_t>(shape.size(), 0));
    return NdArray(dtype, std::move(shape), std::shared_ptr<void>(holder, data), data);
}

bool NdArray::equals(const NdArray& other) const {
    // Compares bit patterns, so a NaN equals an identical NaN pattern and -0.0 differs from 0.0;
    // memcmp is skipped when there are no bytes.
    return dtype_ == other.dtype_ && shape_ == other.shape_ &&
           (nbytes() == 0 || std::memcmp(data_, other.data_, nbytes()) == 0);
}

// Python tuple form: (3,) for 1-D, () for 0-D and (2, 3) for higher ranks.
std::string shape_repr(const NdArray& a) {
    std::string s = "(";
    for (std::size_t i = 0; i < a.shape().size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(a.shape()[i]);
    }
    if (a.shape().size() == 1) s += ",";
    return s + ")";
}

}  // namespace tavex
