#include "utils/npz.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "utils/boundedBuffer.h"
#include "utils/container.h"
#include "utils/errors.h"
#include "utils/zip.h"

namespace tavex {

namespace {

// ---------------------------------------------------------------------------------------------
// The .npy header: a Python dict literal such as
// {'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), }

struct NpyHeader {
    std::string descr;
    bool fortran_order = false;
    std::vector<int64_t> shape;
};

class HeaderParser {
public:
    explicit HeaderParser(std::string_view text) : s_(text) {}

    NpyHeader parse() {
        NpyHeader header;
        bool have_descr = false, have_order = false, have_shape = false;
        expect('{');
        for (;;) {
            skip_ws();
            if (peek() == '}') break;
            std::string key = parse_string();
            expect(':');
            skip_ws();
            if (key == "descr") {
                if (peek() != '\'' && peek() != '"') {
                    throw DecodeError("npy: structured arrays are not supported");
                }
                header.descr = parse_string();
                have_descr = true;
            } else if (key == "fortran_order") {
                header.fortran_order = parse_bool();
                have_order = true;
            } else if (key == "shape") {
                header.shape = parse_shape();
                have_shape = true;
            } else {
                throw DecodeError("npy: unexpected header key '" + key + "'");
            }
            skip_ws();
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            if (peek() != '}') fail();
        }
        ++pos_;
        if (!have_descr || !have_order || !have_shape) {
            throw DecodeError("npy: header lacks descr, fortran_order or shape");
        }
        return header;
    }

private:
    [[noreturn]] void fail() const { throw DecodeError("npy: malformed header"); }
    void skip_ws() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n'))
            ++pos_;
    }
    char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
    void expect(char c) {
        skip_ws();
        if (peek() != c) fail();
        ++pos_;
    }
    std::string parse_string() {
        skip_ws();
        char quote = peek();
        if (quote != '\'' && quote != '"') fail();
        std::size_t end = s_.find(quote, pos_ + 1);
        if (end == std::string_view::npos) fail();
        std::string text(s_.substr(pos_ + 1, end - pos_ - 1));
        pos_ = end + 1;
        return text;
    }
    bool parse_bool() {
        if (s_.substr(pos_, 4) == "True") {
            pos_ += 4;
            return true;
        }
        if (s_.substr(pos_, 5) == "False") {
            pos_ += 5;
            return false;
        }
        fail();
    }
    std::vector<int64_t> parse_shape() {
        std::vector<int64_t> shape;
        expect('(');
        for (;;) {
            skip_ws();
            if (peek() == ')') break;
            if (peek() < '0' || peek() > '9') fail();
            int64_t dim = 0;
            while (peek() >= '0' && peek() <= '9') {
                if (dim > (std::numeric_limits<int64_t>::max() - 9) / 10) fail();
                dim = dim * 10 + (s_[pos_++] - '0');
            }
            if (peek() == 'L') ++pos_;  // written by Python 2
            shape.push_back(dim);
            skip_ws();
            if (peek() == ',') {
                ++pos_;
            } else if (peek() != ')') {
                fail();
            }
        }
        ++pos_;
        if (shape.size() > 64) throw DecodeError("npy: too many dimensions");
        return shape;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

constexpr std::string_view kNpyMagic = "\x93NUMPY";

uint64_t element_count(const std::vector<int64_t>& shape) {
    uint64_t count = 1;
    for (int64_t dim : shape) {
        if (__builtin_mul_overflow(count, static_cast<uint64_t>(dim), &count)) {
            throw DecodeError("npy: shape too large");
        }
    }
    return count;
}

std::string shape_repr(const std::vector<int64_t>& shape) {
    std::string text = "(";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) text += ", ";
        text += std::to_string(shape[i]);
    }
    if (shape.size() == 1) text += ",";
    return text + ")";
}

}  // namespace

// ---------------------------------------------------------------------------------------------

namespace {

// An .npy file's header, and where its data lies in the file.
struct NpyLayout {
    NpyHeader header;
    DType dtype;
    bool big_endian = false;
    uint64_t count = 0;
    uint64_t data_start = 0;
    std::size_t nbytes = 0;
};

NpyLayout npy_layout(std::string_view bytes) {
    const detail::LeReader r(bytes, "npy");
    if (bytes.size() < 10 || bytes.substr(0, kNpyMagic.size()) != kNpyMagic) {
        throw DecodeError("npy: bad magic");
    }
    const uint8_t major = r.get<uint8_t>(6);
    uint64_t header_len = 0, header_start = 0;
    if (major == 1) {
        header_len = r.get<uint16_t>(8);
        header_start = 10;
    } else if (major == 2 || major == 3) {
        header_len = r.get<uint32_t>(8);
        header_start = 12;
    } else {
        throw DecodeError("npy: unsupported format version " + std::to_string(major));
    }
    NpyLayout layout;
    layout.header = HeaderParser(r.slice(header_start, header_len)).parse();
    if (layout.header.descr.find('O') != std::string::npos) {
        throw DecodeError("npy: object arrays are not supported");
    }
    layout.dtype = dtype_from_descr(layout.header.descr, &layout.big_endian);
    layout.count = element_count(layout.header.shape);
    layout.data_start = header_start + header_len;
    uint64_t nbytes = 0;
    if (__builtin_mul_overflow(layout.count, static_cast<uint64_t>(dtype_size(layout.dtype)),
                               &nbytes)) {
        throw DecodeError("npy: shape too large");
    }
    r.need(layout.data_start, nbytes);
    layout.nbytes = static_cast<std::size_t>(nbytes);
    return layout;
}

// The array of an .npy file in a buffer of its own.
NdArray npy_copy(const NpyLayout& layout, std::string_view bytes) {
    NdArray array(layout.dtype, layout.header.shape);
    const char* data = bytes.data() + layout.data_start;
    const std::vector<int64_t>& shape = layout.header.shape;
    if (layout.header.fortran_order && shape.size() > 1) {
        copy_fortran_order(data, array.data(), dtype_size(layout.dtype), shape);
    } else if (layout.nbytes > 0) {
        std::memcpy(array.data(), data, layout.nbytes);
    }
    if (layout.big_endian) byteswap_elements(array.data(), layout.count, dtype_size(layout.dtype));
    return array;
}

// The array of an .npz member whose data is `bytes`. A deflated member's data is `inflated`,
// which the caller hands over (still charged): the array keeps that buffer when its data is
// C-ordered, aligned and all that follows the header, so it is not copied a second time.
// Otherwise the array is copied out, its bytes charged first, and the inflated data freed and
// refunded.
NdArray member_array(std::string_view bytes, std::optional<std::string> inflated,
                     ByteBudget& budget) {
    const NpyLayout layout = npy_layout(bytes);
    const std::size_t item = dtype_size(layout.dtype);
    const bool c_order = !(layout.header.fortran_order && layout.header.shape.size() > 1);
    if (inflated && c_order && layout.data_start + layout.nbytes == inflated->size()) {
        auto owner = std::make_shared<std::string>(std::move(*inflated));
        char* data = owner->data() + layout.data_start;
        if (reinterpret_cast<std::uintptr_t>(data) % item == 0) {
            if (layout.big_endian) byteswap_elements(data, layout.count, item);
            return NdArray(layout.dtype, layout.header.shape, owner, data);
        }
        inflated = std::move(*owner);
    }
    budget.charge(layout.nbytes, "npz: the arrays");
    NdArray array = npy_copy(layout, inflated ? std::string_view(*inflated) : bytes);
    if (inflated) {
        const std::size_t held = inflated->size();
        inflated.reset();
        budget.refund(held);
    }
    return array;
}

}  // namespace

NdArray npy_loads(std::string_view bytes) { return npy_copy(npy_layout(bytes), bytes); }

std::string npy_dumps(const NdArray& array) {
    // The header numpy writes: keys sorted, spare room for growing the first axis, padded with
    // spaces so the data starts on a 64-byte boundary.
    std::string header = "{'descr': '" + dtype_descr(array.dtype()) +
                         "', 'fortran_order': False, 'shape': " + shape_repr(array.shape()) + ", }";
    if (!array.shape().empty()) {
        std::size_t digits = std::to_string(array.shape()[0]).size();
        if (digits < 21) header.append(21 - digits, ' ');
    }
    const std::size_t hlen = header.size() + 1;
    std::size_t prefix = kNpyMagic.size() + 2 + 2;
    std::size_t pad = 64 - (prefix + hlen) % 64;
    bool v2 = hlen + pad > 0xFFFF;
    if (v2) {
        prefix += 2;
        pad = 64 - (prefix + hlen) % 64;
    }
    std::string out(kNpyMagic);
    out.push_back(static_cast<char>(v2 ? 2 : 1));
    out.push_back(0);
    if (v2) {
        detail::put_le<uint32_t>(out, static_cast<uint32_t>(hlen + pad));
    } else {
        detail::put_le<uint16_t>(out, static_cast<uint16_t>(hlen + pad));
    }
    out += header;
    out.append(pad, ' ');
    out.push_back('\n');
    out.append(static_cast<const char*>(array.data()), array.nbytes());
    return out;
}

NdArray npy_load(const std::filesystem::path& path) {
    return npy_loads(container::read_file(path));
}

void npy_save(const std::filesystem::path& path, const NdArray& array) {
    container::write_file_atomic(path, npy_dumps(array));
}

NpzEntries npz_loads(std::string_view bytes, std::size_t max_bytes) {
    ByteBudget budget(max_bytes);
    ZipReader zip(bytes, budget);
    NpzEntries out;
    // A name listed twice reads as its last member, the way numpy (through zipfile) reads it.
    for (std::string_view name : zip.names()) {
        // Only arrays are kept; other members (directories, text files) have no place here.
        constexpr std::string_view kSuffix = ".npy";
        if (name.size() < kSuffix.size() || name.substr(name.size() - kSuffix.size()) != kSuffix)
            continue;
        const ZipMember& member = *zip.find(name);
        const std::string_view data = zip.read(member, budget);
        NdArray array = member_array(data, zip.take(member), budget);
        out.emplace_back(std::string(name.substr(0, name.size() - kSuffix.size())),
                         std::move(array));
    }
    return out;
}

NpzEntries npz_load(const std::filesystem::path& path, std::size_t max_bytes) {
    return npz_loads(container::read_file(path), max_bytes);
}

namespace detail {

std::string npz_dumps(const NpzEntries& entries, bool compressed, uint64_t zip64_limit) {
    ZipWriter zip(compressed, zip64_limit);
    for (const auto& [key, array] : entries) zip.add(key + ".npy", npy_dumps(array));
    return zip.finish();
}

}  // namespace detail

std::string npz_dumps(const NpzEntries& entries, bool compressed) {
    return detail::npz_dumps(entries, compressed, 0xFFFFFFFF);
}

void npz_save(const std::filesystem::path& path, const NpzEntries& entries, bool compressed) {
    container::write_file_atomic(path, npz_dumps(entries, compressed));
}

const NdArray& npz_get(const NpzEntries& entries, std::string_view name) {
    for (const auto& [key, array] : entries) {
        if (key == name) return array;
    }
    throw KeyError("'" + std::string(name) + " is not a file in the archive'");
}

}  // namespace tavex
