#include "utils/npz.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

#include "utils/boundedBuffer.h"
#include "utils/container.h"
#include "utils/errors.h"
#include "utils/zip.h"

namespace tavex {

namespace {

// ---------------------------------------------------------------------------------------------
// Little-endian helpers over untrusted bytes: every read is bounds-checked.

class Reader {
public:
    Reader(std::string_view bytes, const char* what) : bytes_(bytes), what_(what) {}

    void need(uint64_t offset, uint64_t length) const {
        if (offset > bytes_.size() || length > bytes_.size() - offset) {
            throw DecodeError(std::string(what_) + ": truncated or bad offset");
        }
    }
    template <class T>
    T get(uint64_t offset) const {
        need(offset, sizeof(T));
        T value = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            value |= static_cast<T>(static_cast<unsigned char>(bytes_[offset + i])) << (8 * i);
        }
        return value;
    }
    std::string_view slice(uint64_t offset, uint64_t length) const {
        need(offset, length);
        return bytes_.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
    }
    uint64_t size() const { return bytes_.size(); }

private:
    std::string_view bytes_;
    const char* what_;
};

template <class T>
void put(std::string& out, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        out.push_back(static_cast<char>((static_cast<uint64_t>(value) >> (8 * i)) & 0xFF));
    }
}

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

// ---------------------------------------------------------------------------------------------
// Zip archive records.

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kZip64EndSig = 0x06064b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagUtf8 = 0x0800;
constexpr uint16_t kDosDate1980 = (0 << 9) | (1 << 5) | 1;  // fixed stamp: reproducible files
constexpr uint32_t kExternalAttr = 0600u << 16;             // what zipfile gives written entries
// Deflate cannot expand data by more than about 1032:1; larger claims are refused up front.
constexpr uint64_t kMaxDeflateRatio = 1032;
constexpr std::size_t kZlibChunk = std::size_t{1} << 30;

uint32_t crc32_of(std::string_view data) {
    return static_cast<uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

// zlib counts in 32-bit units; hand it the input in pieces.
void feed_input(z_stream& zs, std::string_view in, std::size_t& in_pos) {
    if (zs.avail_in == 0 && in_pos < in.size()) {
        std::size_t n = std::min(kZlibChunk, in.size() - in_pos);
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + in_pos));
        zs.avail_in = static_cast<uInt>(n);
        in_pos += n;
    }
}

std::string inflate_raw(std::string_view in, uint64_t expected_size) {
    // The declared size is only a claim: room grows with what the data inflates to, up to it.
    const std::size_t expected = static_cast<std::size_t>(expected_size);
    std::string out;
    reserve_bounded(out, std::min<std::size_t>(expected, std::size_t{1} << 16), expected);
    z_stream zs{};
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) throw RuntimeError("zlib: cannot start inflate");
    std::size_t in_pos = 0, handed_out = 0;
    // Once the declared size is filled, the stream may still end but must not produce a byte
    // more: a one-byte probe catches that.
    char probe = 0;
    bool probing = false;
    int rc = Z_OK;
    const char* error = nullptr;
    while (rc != Z_STREAM_END && !error) {
        feed_input(zs, in, in_pos);
        if (zs.avail_out == 0 && !probing) {
            if (handed_out < expected) {
                // Everything handed to zlib so far is filled: grow by doubling.
                if (handed_out == out.size()) {
                    const std::size_t size =
                        std::min(expected, std::max(2 * out.size(), out.capacity()));
                    reserve_bounded(out, size, expected);
                    out.resize(size);
                }
                std::size_t n = std::min(kZlibChunk, out.size() - handed_out);
                zs.next_out = reinterpret_cast<Bytef*>(out.data() + handed_out);
                zs.avail_out = static_cast<uInt>(n);
                handed_out += n;
            } else {
                probing = true;
                zs.next_out = reinterpret_cast<Bytef*>(&probe);
                zs.avail_out = 1;
            }
        }
        rc = inflate(&zs, Z_NO_FLUSH);
        if (probing && zs.avail_out == 0) {
            error = "zip: entry inflates beyond its declared size";
        } else if (rc == Z_BUF_ERROR && zs.avail_in == 0 && in_pos == in.size()) {
            error = "zip: deflate data cut short";
        } else if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
            error = "zip: corrupt deflate data";
        }
    }
    const uint64_t total = zs.total_out;
    inflateEnd(&zs);
    if (error) throw DecodeError(error);
    if (total != expected_size) throw DecodeError("zip: entry is shorter than its declared size");
    return out;
}

std::string deflate_raw(std::string_view in) {
    z_stream zs{};
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        throw RuntimeError("zlib: cannot start deflate");
    }
    std::string out;
    std::size_t in_pos = 0;
    int rc = Z_OK;
    char buffer[1 << 16];
    while (rc != Z_STREAM_END) {
        feed_input(zs, in, in_pos);
        zs.next_out = reinterpret_cast<Bytef*>(buffer);
        zs.avail_out = sizeof buffer;
        rc = deflate(&zs, in_pos == in.size() ? Z_FINISH : Z_NO_FLUSH);
        if (rc == Z_STREAM_ERROR) {
            deflateEnd(&zs);
            throw RuntimeError("zlib: deflate failed");
        }
        out.append(buffer, sizeof buffer - zs.avail_out);
    }
    deflateEnd(&zs);
    return out;
}

struct CentralEntry {
    std::string name;
    uint16_t flags = 0;
    uint16_t method = 0;
    uint32_t crc = 0;
    uint64_t compressed_size = 0;
    uint64_t size = 0;
    uint64_t local_offset = 0;
};

// Fills the fields that the fixed record marks as 0xFFFFFFFF from the zip64 extra field, in the
// order the format gives them.
void apply_zip64_extra(std::string_view extra, CentralEntry& entry, bool size64, bool csize64,
                       bool offset64) {
    Reader r(extra, "zip: zip64 extra field");
    uint64_t pos = 0;
    while (pos + 4 <= r.size()) {
        uint16_t id = r.get<uint16_t>(pos);
        uint16_t len = r.get<uint16_t>(pos + 2);
        r.need(pos + 4, len);
        if (id == kZip64ExtraId) {
            uint64_t p = pos + 4, end = pos + 4 + len;
            auto next = [&](uint64_t& field) {
                if (p + 8 > end) throw DecodeError("zip: zip64 extra field too short");
                field = r.get<uint64_t>(p);
                p += 8;
            };
            if (size64) next(entry.size);
            if (csize64) next(entry.compressed_size);
            if (offset64) next(entry.local_offset);
            return;
        }
        pos += 4 + len;
    }
    if (size64 || csize64 || offset64) throw DecodeError("zip: zip64 extra field missing");
}

struct EndRecord {
    uint64_t count = 0;
    uint64_t cd_size = 0;
    uint64_t cd_offset = 0;
    uint64_t cd_limit = 0;  // where the central directory must end
};

EndRecord find_end_record(const Reader& r) {
    constexpr uint64_t kEndSize = 22;
    if (r.size() < kEndSize) throw DecodeError("zip: not a zip archive");
    const uint64_t lowest = r.size() >= kEndSize + 0xFFFF ? r.size() - kEndSize - 0xFFFF : 0;
    for (uint64_t pos = r.size() - kEndSize + 1; pos-- > lowest;) {
        if (r.get<uint32_t>(pos) != kEndSig) continue;
        uint16_t comment = r.get<uint16_t>(pos + 20);
        if (pos + kEndSize + comment > r.size()) continue;
        EndRecord end;
        if (r.get<uint16_t>(pos + 4) != 0 || r.get<uint16_t>(pos + 6) != 0) {
            throw DecodeError("zip: multi-disk archives are not supported");
        }
        end.count = r.get<uint16_t>(pos + 10);
        end.cd_size = r.get<uint32_t>(pos + 12);
        end.cd_offset = r.get<uint32_t>(pos + 16);
        end.cd_limit = pos;
        // A zip64 locator right before the end record points at the full-width values.
        if (pos >= 20 && r.get<uint32_t>(pos - 20) == kZip64LocatorSig) {
            uint64_t rec = r.get<uint64_t>(pos - 12);
            if (rec > pos - 20 || r.get<uint32_t>(rec) != kZip64EndSig) {
                throw DecodeError("zip: bad zip64 end record");
            }
            r.need(rec, 56);
            end.count = r.get<uint64_t>(rec + 32);
            end.cd_size = r.get<uint64_t>(rec + 40);
            end.cd_offset = r.get<uint64_t>(rec + 48);
            end.cd_limit = rec;
        }
        if (end.cd_offset > end.cd_limit || end.cd_size > end.cd_limit - end.cd_offset) {
            throw DecodeError("zip: central directory out of bounds");
        }
        return end;
    }
    throw DecodeError("zip: not a zip archive (no end record)");
}

std::vector<CentralEntry> read_central_directory(const Reader& r, const EndRecord& end) {
    constexpr uint64_t kFixed = 46;
    if (end.count > end.cd_size / kFixed) throw DecodeError("zip: bad entry count");
    std::vector<CentralEntry> entries;
    entries.reserve(static_cast<std::size_t>(end.count));
    const uint64_t cd_end = end.cd_offset + end.cd_size;
    uint64_t pos = end.cd_offset;
    for (uint64_t i = 0; i < end.count; ++i) {
        if (pos + kFixed > cd_end || r.get<uint32_t>(pos) != kCentralSig) {
            throw DecodeError("zip: bad central directory");
        }
        CentralEntry e;
        e.flags = r.get<uint16_t>(pos + 8);
        e.method = r.get<uint16_t>(pos + 10);
        e.crc = r.get<uint32_t>(pos + 16);
        uint32_t csize = r.get<uint32_t>(pos + 20);
        uint32_t size = r.get<uint32_t>(pos + 24);
        uint16_t name_len = r.get<uint16_t>(pos + 28);
        uint16_t extra_len = r.get<uint16_t>(pos + 30);
        uint16_t comment_len = r.get<uint16_t>(pos + 32);
        uint32_t offset = r.get<uint32_t>(pos + 42);
        uint64_t record = kFixed + name_len + extra_len + comment_len;
        if (pos + record > cd_end) throw DecodeError("zip: bad central directory");
        e.name = std::string(r.slice(pos + kFixed, name_len));
        e.compressed_size = csize;
        e.size = size;
        e.local_offset = offset;
        apply_zip64_extra(r.slice(pos + kFixed + name_len, extra_len), e, size == 0xFFFFFFFF,
                          csize == 0xFFFFFFFF, offset == 0xFFFFFFFF);
        entries.push_back(std::move(e));
        pos += record;
    }
    return entries;
}

std::string entry_data(const Reader& r, const CentralEntry& e, uint64_t data_limit) {
    if (e.flags & kFlagEncrypted) throw DecodeError("zip: encrypted entries are not supported");
    constexpr uint64_t kFixed = 30;
    uint64_t pos = e.local_offset;
    if (pos + kFixed > data_limit || r.get<uint32_t>(pos) != kLocalSig) {
        throw DecodeError("zip: bad local header for '" + e.name + "'");
    }
    uint16_t name_len = r.get<uint16_t>(pos + 26);
    uint16_t extra_len = r.get<uint16_t>(pos + 28);
    if (r.slice(pos + kFixed, name_len) != e.name) {
        throw DecodeError("zip: local and central names differ for '" + e.name + "'");
    }
    uint64_t start = pos + kFixed + name_len + extra_len;
    if (start > data_limit || e.compressed_size > data_limit - start) {
        throw DecodeError("zip: entry '" + e.name + "' out of bounds");
    }
    std::string_view raw = r.slice(start, e.compressed_size);

    std::string data;
    if (e.method == kMethodStored) {
        if (e.compressed_size != e.size) throw DecodeError("zip: bad stored entry sizes");
        data = std::string(raw);
    } else if (e.method == kMethodDeflate) {
        if (e.size > e.compressed_size * kMaxDeflateRatio + 1024) {
            throw DecodeError("zip: implausible size for entry '" + e.name + "'");
        }
        data = inflate_raw(raw, e.size);
    } else {
        throw DecodeError("zip: unsupported compression method " + std::to_string(e.method));
    }
    if (crc32_of(data) != e.crc) throw DecodeError("zip: CRC mismatch in '" + e.name + "'");
    return data;
}

struct WrittenEntry {
    std::string name;
    uint16_t flags;
    uint32_t crc;
    uint64_t size, csize, offset;
};

// The run of fields that local and central headers share, from the flags to the name length.
void put_shared_fields(std::string& out, const WrittenEntry& w, uint16_t method, bool sizes64) {
    put<uint16_t>(out, w.flags);
    put<uint16_t>(out, method);
    put<uint16_t>(out, 0);  // time
    put<uint16_t>(out, kDosDate1980);
    put<uint32_t>(out, w.crc);
    put<uint32_t>(out, sizes64 ? 0xFFFFFFFF : static_cast<uint32_t>(w.csize));
    put<uint32_t>(out, sizes64 ? 0xFFFFFFFF : static_cast<uint32_t>(w.size));
    put<uint16_t>(out, static_cast<uint16_t>(w.name.size()));
}

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

// ---------------------------------------------------------------------------------------------

NdArray npy_loads(std::string_view bytes) {
    Reader r(bytes, "npy");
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
        put<uint32_t>(out, static_cast<uint32_t>(hlen + pad));
    } else {
        put<uint16_t>(out, static_cast<uint16_t>(hlen + pad));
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

NpzEntries npz_loads(std::string_view bytes) {
    Reader r(bytes, "npz");
    const EndRecord end = find_end_record(r);
    NpzEntries out;
    for (const CentralEntry& e : read_central_directory(r, end)) {
        // Only arrays are kept; other members (directories, text files) have no place here.
        constexpr std::string_view kSuffix = ".npy";
        if (e.name.size() < kSuffix.size() ||
            e.name.compare(e.name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
            continue;
        }
        std::string key = e.name.substr(0, e.name.size() - kSuffix.size());
        for (const auto& [name, _] : out) {
            if (name == key) throw DecodeError("npz: duplicate entry '" + e.name + "'");
        }
        NdArray array = npy_loads(entry_data(r, e, end.cd_offset));
        out.emplace_back(std::move(key), std::move(array));
    }
    return out;
}

ZipEntries zip_loads(std::string_view bytes) {
    Reader r(bytes, "zip");
    const EndRecord end = find_end_record(r);
    ZipEntries out;
    for (const CentralEntry& e : read_central_directory(r, end))
        out.emplace_back(e.name, entry_data(r, e, end.cd_offset));
    return out;
}

NpzEntries npz_load(const std::filesystem::path& path) {
    return npz_loads(container::read_file(path));
}

namespace detail {

std::string npz_dumps(const NpzEntries& entries, bool compressed, uint64_t zip64_limit) {
    std::vector<WrittenEntry> written;
    std::string out;
    const uint16_t method = compressed ? kMethodDeflate : kMethodStored;

    for (const auto& [key, array] : entries) {
        const std::string name = key + ".npy";
        if (name.size() > 0xFFFF) throw ValueError("npz: entry name too long");
        const std::string data = npy_dumps(array);
        const std::string packed = compressed ? deflate_raw(data) : std::string();
        const std::string_view body =
            compressed ? std::string_view(packed) : std::string_view(data);
        WrittenEntry w{name,           static_cast<uint16_t>(is_ascii(name) ? 0 : kFlagUtf8),
                       crc32_of(data), data.size(),
                       body.size(),    out.size()};
        const bool sizes64 = w.size >= zip64_limit || w.csize >= zip64_limit;

        put<uint32_t>(out, kLocalSig);
        put<uint16_t>(out, sizes64 ? 45 : 20);
        put_shared_fields(out, w, method, sizes64);
        put<uint16_t>(out, sizes64 ? 20 : 0);
        out += name;
        if (sizes64) {
            put<uint16_t>(out, kZip64ExtraId);
            put<uint16_t>(out, 16);
            put<uint64_t>(out, w.size);
            put<uint64_t>(out, w.csize);
        }
        out += body;
        written.push_back(std::move(w));
    }

    const uint64_t cd_offset = out.size();
    for (const WrittenEntry& w : written) {
        const bool sizes64 = w.size >= zip64_limit || w.csize >= zip64_limit;
        const bool offset64 = w.offset >= zip64_limit;
        std::string extra;
        if (sizes64 || offset64) {
            put<uint16_t>(extra, kZip64ExtraId);
            put<uint16_t>(extra, static_cast<uint16_t>((sizes64 ? 16 : 0) + (offset64 ? 8 : 0)));
            if (sizes64) {
                put<uint64_t>(extra, w.size);
                put<uint64_t>(extra, w.csize);
            }
            if (offset64) put<uint64_t>(extra, w.offset);
        }
        const uint16_t version = extra.empty() ? 20 : 45;
        put<uint32_t>(out, kCentralSig);
        put<uint16_t>(out, static_cast<uint16_t>((3 << 8) | version));  // made on Unix
        put<uint16_t>(out, version);
        put_shared_fields(out, w, method, sizes64);
        put<uint16_t>(out, static_cast<uint16_t>(extra.size()));
        put<uint16_t>(out, 0);  // comment
        put<uint16_t>(out, 0);  // disk
        put<uint16_t>(out, 0);  // internal attributes
        put<uint32_t>(out, kExternalAttr);
        put<uint32_t>(out, offset64 ? 0xFFFFFFFF : static_cast<uint32_t>(w.offset));
        out += w.name;
        out += extra;
    }
    const uint64_t cd_size = out.size() - cd_offset;
    const uint64_t count = written.size();

    if (count >= 0xFFFF || cd_offset >= zip64_limit || cd_size >= zip64_limit) {
        const uint64_t rec = out.size();
        put<uint32_t>(out, kZip64EndSig);
        put<uint64_t>(out, 44);  // size of the rest of this record
        put<uint16_t>(out, (3 << 8) | 45);
        put<uint16_t>(out, 45);
        put<uint32_t>(out, 0);
        put<uint32_t>(out, 0);
        put<uint64_t>(out, count);
        put<uint64_t>(out, count);
        put<uint64_t>(out, cd_size);
        put<uint64_t>(out, cd_offset);
        put<uint32_t>(out, kZip64LocatorSig);
        put<uint32_t>(out, 0);
        put<uint64_t>(out, rec);
        put<uint32_t>(out, 1);
    }
    put<uint32_t>(out, kEndSig);
    put<uint16_t>(out, 0);
    put<uint16_t>(out, 0);
    put<uint16_t>(out, static_cast<uint16_t>(std::min<uint64_t>(count, 0xFFFF)));
    put<uint16_t>(out, static_cast<uint16_t>(std::min<uint64_t>(count, 0xFFFF)));
    put<uint32_t>(out, static_cast<uint32_t>(std::min<uint64_t>(cd_size, 0xFFFFFFFF)));
    put<uint32_t>(out, static_cast<uint32_t>(std::min<uint64_t>(cd_offset, 0xFFFFFFFF)));
    put<uint16_t>(out, 0);
    return out;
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
