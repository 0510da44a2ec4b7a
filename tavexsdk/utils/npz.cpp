#include "utils/npz.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "utils/boundedBuffer.h"
#include "utils/container.h"
#include "utils/errors.h"
#include "utils/pickle.h"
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

// The header's length and where it starts, from the first 12 bytes (or all there are).
std::pair<uint64_t, uint64_t> npy_header_span(std::string_view bytes) {
    const detail::LeReader r(bytes, "npy");
    if (bytes.size() < 10 || bytes.substr(0, kNpyMagic.size()) != kNpyMagic) {
        throw DecodeError("npy: bad magic");
    }
    const uint8_t major = r.get<uint8_t>(6);
    if (major == 1) return {r.get<uint16_t>(8), 10};
    if (major == 2 || major == 3) return {r.get<uint32_t>(8), 12};
    throw DecodeError("npy: unsupported format version " + std::to_string(major));
}

// `bytes` holds the file's header at least; the file is `size` bytes long.
NpyLayout npy_layout(std::string_view bytes, uint64_t size) {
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
    if (size < layout.data_start || size - layout.data_start < nbytes)
        throw DecodeError("npy: file is truncated");
    layout.nbytes = static_cast<std::size_t>(nbytes);
    return layout;
}

NpyLayout npy_layout(std::string_view bytes) { return npy_layout(bytes, bytes.size()); }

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
// Whether an inflated member of `size` bytes becomes its array's buffer (see member_array), but
// for its data's alignment in that buffer.
bool keeps_inflated(const NpyLayout& layout, std::size_t size) {
    const bool c_order = !(layout.header.fortran_order && layout.header.shape.size() > 1);
    return c_order && layout.data_start + layout.nbytes == size;
}

NdArray member_array(std::string_view bytes, std::optional<std::string> inflated,
                     ByteBudget& budget) {
    const NpyLayout layout = npy_layout(bytes);
    const std::size_t item = dtype_size(layout.dtype);
    if (inflated && keeps_inflated(layout, inflated->size())) {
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

namespace {

constexpr std::string_view kSuffix = ".npy";

// The members read as arrays, each name once: only arrays are kept (other members, directories
// or text files, have no place here), and a name listed twice reads as its last member, the way
// numpy (through zipfile) reads it.
template <class F>
void for_each_array(const ZipReader& zip, F&& f) {
    for (std::string_view name : zip.names()) {
        if (name.size() < kSuffix.size() || name.substr(name.size() - kSuffix.size()) != kSuffix)
            continue;
        f(name.substr(0, name.size() - kSuffix.size()), *zip.find(name));
    }
}

// What reading the whole archive charges at its peak, worked out from the directory and each
// member's npy header without reading any data: a stored member's array is copied out of the
// archive; a deflated one is inflated (its declared size), and becomes its array's buffer or is
// copied out and freed. Its own memory is the directory and one header at a time. Null when a
// member cannot be read so (malformed: the read says so).
std::optional<std::size_t> npz_need(std::string_view bytes) {
    constexpr std::size_t kMaxHeader = std::size_t{1} << 20;  // numpy's are some 100 bytes
    try {
        ByteBudget directory(SIZE_MAX);
        ZipReader zip(bytes, directory);
        std::size_t held = directory.used(), peak = held;
        const auto add = [](std::size_t a, uint64_t b) {
            std::size_t sum;
            if (b > SIZE_MAX || __builtin_add_overflow(a, static_cast<std::size_t>(b), &sum))
                return SIZE_MAX;
            return sum;
        };
        for_each_array(zip, [&](std::string_view, const ZipMember& member) {
            const auto [header_len, header_start] = npy_header_span(zip.head(member, 12));
            if (header_start + header_len > kMaxHeader) throw DecodeError("npy: header too long");
            const NpyLayout layout = npy_layout(
                zip.head(member, static_cast<std::size_t>(header_start + header_len)), member.size);
            const std::size_t inflated = ZipReader::read_charge(member);
            const std::size_t item = dtype_size(layout.dtype);
            // A deflated member's buffer comes from the allocator, aligned for any element.
            if (inflated && keeps_inflated(layout, inflated) && layout.data_start % item == 0) {
                held = add(held, inflated);
                peak = std::max(peak, held);
                return;
            }
            peak = std::max(peak, add(add(held, inflated), layout.nbytes));
            held = add(held, layout.nbytes);
        });
        return peak;
    } catch (const DecodeError&) {
        return std::nullopt;
    }
}

}  // namespace

NpzEntries npz_loads(std::string_view bytes, std::size_t max_bytes) {
    bool listed = false;  // the directory was read within the limit
    try {
        ByteBudget budget(max_bytes);
        ZipReader zip(bytes, budget);
        listed = true;
        NpzEntries out;
        for_each_array(zip, [&](std::string_view name, const ZipMember& member) {
            const std::string_view data = zip.read(member, budget);
            NdArray array = member_array(data, zip.take(member), budget);
            out.emplace_back(std::string(name), std::move(array));
        });
        return out;
    } catch (const BudgetExceeded& e) {
        // Named for the whole archive, so that one retry with that max_bytes reads it. A directory
        // beyond the limit is not read again to find out: "at least".
        if (const std::optional<std::size_t> need = listed ? npz_need(bytes) : std::nullopt;
            need && *need > max_bytes)
            throw size_limit_error("npz", "reading it needs", *need, max_bytes, "npz reader", true);
        throw size_limit_error("npz", (e.charged() + " needs").c_str(), e.needed(), max_bytes,
                               "npz reader");
    }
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
