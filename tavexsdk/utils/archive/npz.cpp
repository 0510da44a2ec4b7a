#include "utils/archive/npz.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "utils/archive/arraySlabs.h"
#include "utils/archive/zip.h"
#include "utils/boundedBuffer.h"
#include "utils/container.h"
#include "utils/errors.h"
#include "utils/outsideFiles.h"
#include "utils/pickle/pickle.h"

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

// DecodeError where `head`, the first bytes of a file (or all there are), cannot start an .npy
// file: its magic, then its version. True once they decide it can (7 bytes).
bool judge_npy_start(std::string_view head) {
    if (!kNpyMagic.starts_with(head.substr(0, kNpyMagic.size())))
        throw DecodeError("npy: bad magic");
    if (head.size() <= kNpyMagic.size()) return false;
    const auto major = static_cast<uint8_t>(head[kNpyMagic.size()]);
    if (major < 1 || major > 3)
        throw DecodeError("npy: unsupported format version " + std::to_string(major));
    return true;
}

// The header's length and where it starts, from the first 12 bytes (or all there are).
std::pair<uint64_t, uint64_t> npy_header_span(std::string_view bytes) {
    const detail::LeReader r(bytes, "npy");
    if (!judge_npy_start(bytes) || bytes.size() < 10) throw DecodeError("npy: bad magic");
    if (r.get<uint8_t>(6) == 1) return {r.get<uint16_t>(8), 10};
    return {r.get<uint32_t>(8), 12};
}

// `bytes` holds the file's header at least; the file is `size` bytes long.
NpyLayout npy_layout(std::string_view bytes, uint64_t size) {
    const detail::LeReader r(bytes, "npy");
    const auto [header_len, header_start] = npy_header_span(bytes);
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

// numpy's headers are some 100 bytes; one this long is read into a buffer charged to no budget.
// A longer one is charged while it is read.
constexpr std::size_t kFreeHeader = std::size_t{1} << 20;

// Buffers kept from one array to the next, grown where one needs more: the text of its header,
// and the pieces that Fortran-ordered data passes through on its way into C order (never
// zeroed), so that an archive of many small arrays allocates and fills no buffer per array.
class Buffers {
public:
    std::string header;

    char* pieces(std::size_t n) {
        if (n > pieces_size_) {
            pieces_ = std::make_unique_for_overwrite<char[]>(n);
            pieces_size_ = n;
        }
        return pieces_.get();
    }

private:
    std::unique_ptr<char[]> pieces_;
    std::size_t pieces_size_ = 0;
};

// The .npy header of data of `size` bytes that `read(out, n)` hands out in order, read into
// `buffers`; `budget` is charged for one longer than kFreeHeader while it is held, as `charge`
// (null: such a header is refused).
template <class Read>
NpyLayout read_layout(const Read& read, uint64_t size, ByteBudget* budget, Buffers& buffers,
                      const char* charge = "npz: an array's header") {
    const std::size_t first = static_cast<std::size_t>(std::min<uint64_t>(12, size));
    std::string& header = buffers.header;
    header.resize(first);
    read(header.data(), first);
    const auto [header_len, header_start] = npy_header_span(header);
    const uint64_t total = header_start + header_len;
    if (total < first) throw DecodeError("npy: malformed header");
    if (total > size) throw DecodeError("npy: truncated or bad offset");
    const bool charged = total > kFreeHeader;
    if (charged && !budget) throw DecodeError("npy: header too long");
    if (charged) budget->charge(static_cast<std::size_t>(total), charge);
    header.resize(static_cast<std::size_t>(total));
    read(header.data() + first, header.size() - first);
    const NpyLayout layout = npy_layout(header, size);
    if (charged) {
        std::string().swap(header);
        budget->refund(static_cast<std::size_t>(total));
    }
    return layout;
}

// Writes data that comes in Fortran order (first index fastest) into a C-ordered buffer as it
// arrives, a piece at a time.
class FortranScatter {
public:
    FortranScatter(char* dst, std::size_t item, const std::vector<int64_t>& shape)
        : dst_(dst), item_(item), shape_(shape), index_(shape.size(), 0), strides_(shape.size()) {
        std::size_t step = item;
        for (std::size_t k = shape.size(); k-- > 0;) {
            strides_[k] = step;
            step *= static_cast<std::size_t>(shape[k]);
        }
    }
    // `n` whole elements, the next ones in Fortran order.
    void put(const char* src, std::size_t n) {
        switch (item_) {  // a copy of a known size is a move, not a call
            case 1:
                return put_items<1>(src, n);
            case 2:
                return put_items<2>(src, n);
            case 4:
                return put_items<4>(src, n);
            case 8:
                return put_items<8>(src, n);
            case 16:
                return put_items<16>(src, n);
            default:
                return put_items<0>(src, n);
        }
    }

private:
    // Runs along the first axis, whose index changes fastest, then carries into the others.
    template <std::size_t Item>
    void put_items(const char* src, std::size_t n) {
        const std::size_t item = Item ? Item : item_;
        const std::size_t run = static_cast<std::size_t>(shape_[0]), step = strides_[0];
        while (n > 0) {
            const std::size_t k = std::min(n, run - static_cast<std::size_t>(index_[0]));
            char* dst = dst_ + offset_;
            for (std::size_t i = 0; i < k; ++i, src += item, dst += step)
                std::memcpy(dst, src, item);
            n -= k;
            offset_ += k * step;
            index_[0] += static_cast<int64_t>(k);
            if (index_[0] < shape_[0]) break;
            offset_ -= run * step;
            index_[0] = 0;
            for (std::size_t a = 1; a < shape_.size(); ++a) {
                offset_ += strides_[a];
                if (++index_[a] < shape_[a]) break;
                offset_ -= strides_[a] * static_cast<std::size_t>(shape_[a]);
                index_[a] = 0;
            }
        }
    }

    char* dst_;
    std::size_t item_;
    const std::vector<int64_t>& shape_;
    std::vector<int64_t> index_;
    std::vector<std::size_t> strides_;  // in bytes, of the C-ordered buffer
    std::size_t offset_ = 0;
};

// The buffer of an array of `nbytes`, 64-byte aligned, charged to `budget` as `what` before it is
// allocated. A small one takes a slot of `slabs` where given, charged as its slot; any other
// array a block of its own. Every byte is written by the read: no zero-filling first.
std::shared_ptr<void> array_buffer(std::size_t nbytes, ByteBudget& budget, const char* what,
                                   SlabArrays* slabs) {
    if (slabs && nbytes <= kSlabArrayMaxBytes) {
        budget.charge(slab_slot_bytes(nbytes), what);
        return slabs->take(nbytes, budget.remaining());
    }
    budget.charge(nbytes, what);
    return array_block(nbytes);
}

// The array whose data `read(out, n)` hands out in order, read straight into `owner`'s buffer
// (put into C order a piece at a time, through `buffers`, where it was written in Fortran order).
template <class Read>
NdArray read_array(const NpyLayout& layout, const Read& read, Buffers& buffers,
                   std::shared_ptr<void> owner) {
    const std::size_t item = dtype_size(layout.dtype);
    char* out = static_cast<char*>(owner.get());
    const std::vector<int64_t>& shape = layout.header.shape;
    if (layout.header.fortran_order && shape.size() > 1) {
        constexpr std::size_t kPiece = std::size_t{1} << 20;
        const std::size_t per_piece = static_cast<std::size_t>(
            std::min<uint64_t>(layout.count, std::max<std::size_t>(1, kPiece / item)));
        char* piece = buffers.pieces(per_piece * item);
        FortranScatter scatter(out, item, shape);
        for (uint64_t left = layout.count; left > 0;) {
            const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(left, per_piece));
            read(piece, n * item);
            scatter.put(piece, n);
            left -= n;
        }
    } else {
        read(out, layout.nbytes);
    }
    if (layout.big_endian) byteswap_elements(out, layout.count, item);
    return NdArray(layout.dtype, shape, std::move(owner), out);
}

constexpr const char* kNpyArray = "npy: the array";
constexpr const char* kNpzArrays = "npz: the arrays";

// The .npy file of `size` bytes that `read(out, n)` hands out in order, its header (where long)
// and its array charged to `budget`, which the file's own bytes may already draw on.
template <class Read>
NdArray read_npy(const Read& read, uint64_t size, ByteBudget& budget) {
    Buffers buffers;
    const NpyLayout layout = read_layout(read, size, &budget, buffers, "npy: the header");
    return read_array(layout, read, buffers,
                      array_buffer(layout.nbytes, budget, kNpyArray, nullptr));
}

// The .npy file in `bytes`, charged to `budget`.
NdArray npy_from(std::string_view bytes, ByteBudget& budget) {
    std::size_t at = 0;
    return read_npy(
        [&](char* out, std::size_t n) {
            std::memcpy(out, bytes.data() + at, n);
            at += n;
        },
        bytes.size(), budget);
}

}  // namespace

NdArray npy_loads(std::string_view bytes) {
    ByteBudget any(SIZE_MAX);  // the caller holds the bytes; their array is as large
    return npy_from(bytes, any);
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

NdArray npy_load(const std::filesystem::path& path, std::optional<std::size_t> max_bytes) {
    const bool at_offsets = read_at_offsets(path);
    const std::size_t limit = max_bytes.value_or(at_offsets ? SIZE_MAX : kNpzMaxBytes);
    ByteBudget budget(limit);
    try {
        // Anything but a regular file (a pipe) is read whole, its first bytes judged before it
        // is read on, and its bytes charged as they come.
        if (!at_offsets) {
            const std::string bytes = read_unseekable(
                path, budget, "npy: the file (not a regular file)", judge_npy_start);
            return npy_from(bytes, budget);
        }
        // A regular file straight into its array.
        const RegularFile file(path);
        uint64_t at = 0;
        const auto read = [&](char* out, std::size_t n) {
            if (file.read_at(out, n, at) != n)
                throw DecodeError("npy: the file ended early (changed while it was read?)");
            at += n;
        };
        return read_npy(read, file.size(), budget);
    } catch (const BudgetExceeded& e) {
        // The array's bytes come last: what it needs is what the whole file needs.
        throw size_limit_error("npy", (e.charged() + " needs").c_str(), e.needed(), limit,
                               "npy reader", e.charged() == kNpyArray);
    }
}

void npy_save(const std::filesystem::path& path, const NdArray& array) {
    container::write_file_atomic(path, npy_dumps(array));
}

namespace {

constexpr std::string_view kSuffix = ".npy";

// The members read as arrays, each name once: only arrays are kept (other members, directories
// or text files, have no place here), and a name listed twice reads as its last member, the way
// numpy (through zipfile) reads it.
std::vector<std::string_view> array_names(const ZipReader& zip) {
    std::vector<std::string_view> names = zip.names();
    std::erase_if(names, [](std::string_view name) { return !name.ends_with(kSuffix); });
    return names;
}

template <class F>
void for_each_array(const ZipReader& zip, const std::vector<std::string_view>& names, F&& f) {
    for (std::string_view name : names)
        f(name.substr(0, name.size() - kSuffix.size()), *zip.find(name));
}

// The array of an .npz member, read straight from the archive into its buffer (a small one's in
// `slabs`), its bytes charged first.
NdArray member_array(const ZipReader& zip, const ZipMember& member, ByteBudget& budget,
                     Buffers& buffers, SlabArrays& slabs) {
    ZipReader::Stream data = zip.open(member);
    const auto read = [&](char* out, std::size_t n) { data.read(out, n); };
    const NpyLayout layout = read_layout(read, member.size, &budget, buffers);
    NdArray array =
        read_array(layout, read, buffers, array_buffer(layout.nbytes, budget, kNpzArrays, &slabs));
    data.finish();
    return array;
}

NpzEntries read_arrays(const ZipReader& zip, ByteBudget& budget) {
    const std::vector<std::string_view> names = array_names(zip);
    NpzEntries out;
    out.reserve(names.size());
    Buffers buffers;
    SlabArrays slabs;
    for_each_array(zip, names, [&](std::string_view name, const ZipMember& member) {
        NdArray array = member_array(zip, member, budget, buffers, slabs);
        out.emplace_back(std::string(name), std::move(array));
    });
    return out;
}

// What reading the whole archive charges at its peak, worked out from each member's npy header
// without reading any data: `held` (the directory, and what else the read holds throughout) and
// each array (a small one's slot, as array_buffer charges it), its header while it is read. Its own
// memory is one header at a time. Null when a member cannot be read so (malformed: the read says
// so; or its header too long to look at).
std::optional<std::size_t> npz_need(const ZipReader& zip, std::size_t held) {
    try {
        std::size_t peak = held;
        Buffers buffers;
        for_each_array(zip, array_names(zip), [&](std::string_view, const ZipMember& member) {
            ZipReader::Stream data = zip.open(member);
            const NpyLayout layout =
                read_layout([&](char* out, std::size_t n) { data.read(out, n); }, member.size,
                            nullptr, buffers);
            const std::size_t cost = layout.nbytes <= kSlabArrayMaxBytes
                                         ? slab_slot_bytes(layout.nbytes)
                                         : layout.nbytes;
            if (cost > SIZE_MAX - held) throw DecodeError("npz: too large");
            held += cost;
            peak = std::max(peak, held);
        });
        return peak;
    } catch (const DecodeError&) {
        return std::nullopt;
    }
}

// Reads the archive that `open` opens (charging its directory to the budget it is given).
template <class Open>
NpzEntries read_npz(std::size_t max_bytes, Open&& open) {
    ByteBudget budget(max_bytes);
    std::optional<ZipReader> zip;
    try {
        open(zip, budget);
    } catch (const BudgetExceeded& e) {
        // A directory beyond the limit is not read on to find out the whole: "at least".
        throw size_limit_error("npz", (e.charged() + " needs").c_str(), e.needed(), max_bytes,
                               "npz reader");
    }
    const std::size_t listed = budget.used();
    try {
        return read_arrays(*zip, budget);
    } catch (const BudgetExceeded& e) {
        // Named for the whole archive, so that one retry with that max_bytes reads it.
        if (const std::optional<std::size_t> need = npz_need(*zip, listed);
            need && *need > max_bytes)
            throw size_limit_error("npz", "reading it needs", *need, max_bytes, "npz reader", true);
        throw size_limit_error("npz", (e.charged() + " needs").c_str(), e.needed(), max_bytes,
                               "npz reader");
    }
}

}  // namespace

NpzEntries npz_loads(std::string_view bytes, std::size_t max_bytes) {
    return read_npz(max_bytes, [&](std::optional<ZipReader>& zip, ByteBudget& budget) {
        zip.emplace(bytes, budget);
    });
}

NpzEntries npz_load(const std::filesystem::path& path, std::size_t max_bytes) {
    // Read at offsets: the directory, then each member straight into its array. Anything else
    // that can be read (a pipe) is read whole, within the budget.
    if (read_at_offsets(path)) {
        return read_npz(max_bytes, [&](std::optional<ZipReader>& zip, ByteBudget& budget) {
            zip.emplace(RegularFile(path), budget);
        });
    }
    std::string bytes;
    return read_npz(max_bytes, [&](std::optional<ZipReader>& zip, ByteBudget& budget) {
        bytes =
            read_unseekable(path, budget, "npz: the archive (not a regular file)", judge_zip_start);
        zip.emplace(bytes, budget);
    });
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
