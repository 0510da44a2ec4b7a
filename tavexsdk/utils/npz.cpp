#include "utils/npz.h"

#include <cstdint>
#include <cstring>
#include <limits>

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

// Column-major data into the C order NdArray keeps.
void fortran_to_c(const char* src, char* dst, const std::vector<int64_t>& shape,
                  std::size_t itemsize, uint64_t count) {
    const std::size_t nd = shape.size();
    std::vector<uint64_t> dims(shape.begin(), shape.end());
    std::vector<uint64_t> fstride(nd), index(nd, 0);
    uint64_t stride = itemsize;
    for (std::size_t k = 0; k < nd; ++k) {
        fstride[k] = stride;
        stride *= dims[k];
    }
    uint64_t src_offset = 0;
    for (uint64_t i = 0; i < count; ++i) {
        std::memcpy(dst + i * itemsize, src + src_offset, itemsize);
        // Advance the C-order index, last axis fastest, and follow it in the source.
        for (std::size_t j = 0; j < nd; ++j) {
            const std::size_t k = nd - 1 - j;
            src_offset += fstride[k];
            if (++index[k] < dims[k]) break;
            src_offset -= fstride[k] * dims[k];
            index[k] = 0;
        }
    }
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

NdArray npy_loads(std::string_view bytes) {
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
    NpyHeader header = HeaderParser(r.slice(header_start, header_len)).parse();
    if (header.descr.find('O') != std::string::npos) {
        throw DecodeError("npy: object arrays are not supported");
    }
    bool big_endian = false;
    const DType dtype = dtype_from_descr(header.descr, &big_endian);
    const uint64_t count = element_count(header.shape);
    const uint64_t data_start = header_start + header_len;
    uint64_t nbytes = 0;
    if (__builtin_mul_overflow(count, static_cast<uint64_t>(dtype_size(dtype)), &nbytes)) {
        throw DecodeError("npy: shape too large");
    }
    std::string_view data = r.slice(data_start, nbytes);

    NdArray array(dtype, header.shape);
    if (header.fortran_order && header.shape.size() > 1) {
        fortran_to_c(data.data(), static_cast<char*>(array.data()), header.shape, dtype_size(dtype),
                     count);
    } else if (nbytes > 0) {
        std::memcpy(array.data(), data.data(), nbytes);
    }
    if (big_endian) byteswap_elements(array.data(), count, dtype_size(dtype));
    return array;
}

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
    ZipReader zip(bytes);
    NpzEntries out;
    // A name listed twice reads as its last member, the way numpy (through zipfile) reads it.
    for (std::string_view name : zip.names()) {
        // Only arrays are kept; other members (directories, text files) have no place here.
        constexpr std::string_view kSuffix = ".npy";
        if (name.size() < kSuffix.size() || name.substr(name.size() - kSuffix.size()) != kSuffix)
            continue;
        const ZipMember& member = *zip.find(name);
        // The array is no larger than its member's data.
        budget.charge(static_cast<std::size_t>(member.size), "npz: the arrays");
        NdArray array = npy_loads(zip.read(member, budget));
        zip.release(member);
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
