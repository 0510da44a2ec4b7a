/*
 * Reads and writes numpy arrays in the .npy layout, and bundles of them as uncompressed zip
 * archives (.npz), with no zip library. npz_read finds the end-of-central-directory record and
 * walks the central directory. For each entry it checks the stored bytes against their CRC-32 and
 * then hands them to npy_parse. npz_write works the other way: it serialises each array with
 * npy_build, lays out local headers and data, then the central directory and end record. Header
 * fields are read through rd16 and rd32, which bounds-check each read, so a cut-off file ends in
 * DecodeError.
 */
#include "halo/fem/femNpz.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

#include "utils/errors.h"

namespace tavex::fem::detail {

namespace {

// This is the zip CRC-32. It is table-driven over the reflected polynomial, with the register
// preset to all ones and inverted at the end. The table is built once, on the first call.
uint32_t crc32(std::string_view s) {
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : s) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// Copies a fixed-width field with memcpy, which avoids unaligned access. A field that runs past
// the end of the buffer raises DecodeError, which is how a short or cut-off input is reported.
uint32_t rd32(std::string_view s, std::size_t at) {
    if (at + 4 > s.size()) throw DecodeError("truncated zip archive");
    uint32_t v;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}
uint16_t rd16(std::string_view s, std::size_t at) {
    if (at + 2 > s.size()) throw DecodeError("truncated zip archive");
    uint16_t v;
    std::memcpy(&v, s.data() + at, 2);
    return v;
}
void put32(std::string& s, uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }
void put16(std::string& s, uint16_t v) { s.append(reinterpret_cast<const char*>(&v), 2); }

// Value of `key` in the npy header dict, as its raw text up to the next top-level comma.
std::string_view header_value(std::string_view h, std::string_view key) {
    const std::string quoted = "'" + std::string(key) + "'";
    const std::size_t k = h.find(quoted);
    if (k == std::string_view::npos) throw DecodeError("npy header lacks " + quoted);
    std::size_t p = h.find(':', k + quoted.size());
    if (p == std::string_view::npos) throw DecodeError("malformed npy header");
    ++p;
    while (p < h.size() && h[p] == ' ') ++p;
    std::size_t e = p;
    // A tuple value runs through its first closing parenthesis, so "'shape': (3, 4), " yields "(3,
    // 4)". Other values stop at the next comma or closing brace, with their quotes kept.
    if (p < h.size() && h[p] == '(') {
        e = h.find(')', p);
        if (e == std::string_view::npos) throw DecodeError("malformed npy header");
        return h.substr(p, e + 1 - p);
    }
    while (e < h.size() && h[e] != ',' && h[e] != '}') ++e;
    return h.substr(p, e - p);
}

}  // namespace

NdArray npy_parse(std::string_view b) {
    if (b.size() < 10 || b.substr(0, 6) != std::string_view("\x93NUMPY", 6))
        throw DecodeError("not an npy array");
    // Version 1 stores a 2-byte header length at offset 8, so the header starts at 10. Versions 2
    // and 3 store a 4-byte length and start at 12.
    const int major = static_cast<unsigned char>(b[6]);
    std::size_t hlen, start;
    if (major == 1) {
        hlen = rd16(b, 8), start = 10;
    } else if (major == 2 || major == 3) {
        hlen = rd32(b, 8), start = 12;
    } else {
        throw DecodeError("unsupported npy version");
    }
    if (start + hlen > b.size()) throw DecodeError("truncated npy header");
    const std::string_view h = b.substr(start, hlen);
    std::string_view descr = header_value(h, "descr");
    // The dtype text must be quoted; both quotes are stripped before the lookup.
    if (descr.size() < 2 || (descr.front() != '\'' && descr.front() != '"'))
        throw DecodeError("unsupported npy dtype");
    descr = descr.substr(1, descr.size() - 2);
    const DType dtype = dtype_from_descr(descr);
    // A value other than False, such as True, is refused.
    if (header_value(h, "fortran_order").substr(0, 4) != "Fals")
        throw DecodeError("Fortran-ordered npy arrays are not supported");
    std::string_view shape_txt = header_value(h, "shape");
    std::vector<int64_t> shape;
    // Parsing starts past the opening parenthesis and reads non-negative integers separated by
    // commas and spaces. "(35, 20)" gives {35, 20}, "(5,)" gives {5}, and "()" gives an empty
    // shape whose element count is 1.
    std::size_t i = 1;
    while (i < shape_txt.size()) {
        while (i < shape_txt.size() && (shape_txt[i] == ' ' || shape_txt[i] == ',')) ++i;
        if (i >= shape_txt.size() || shape_txt[i] == ')') break;
        int64_t v = 0;
        bool digits = false;
        while (i < shape_txt.size() && shape_txt[i] >= '0' && shape_txt[i] <= '9') {
            // Refuses a dimension that would overflow int64 before it is multiplied by 10.
            if (v > (std::numeric_limits<int64_t>::max() - 9) / 10)
                throw DecodeError("npy shape too large");
            v = v * 10 + (shape_txt[i++] - '0');
            digits = true;
        }
        if (!digits) throw DecodeError("malformed npy shape");
        shape.push_back(v);
    }
    uint64_t count = 1;
    for (int64_t d : shape) {
        // Keeps the running count at or below max/16, so multiplying it by an element size of up
        // to 16 bytes cannot wrap. A zero dimension makes the count 0.
        if (d != 0 && count > std::numeric_limits<uint64_t>::max() / 16 / static_cast<uint64_t>(d))
            throw DecodeError("npy shape too large");
        count *= static_cast<uint64_t>(d);
    }
    const std::size_t body = start + hlen;
    // The payload must fill the rest of the buffer exactly; extra bytes and missing bytes both
    // fail.
    if (count * dtype_size(dtype) != b.size() - body)
        throw DecodeError("npy data size does not match its shape");
    NdArray a(dtype, shape);
    // An array with a zero dimension copies nothing.
    if (a.nbytes()) std::memcpy(a.data(), b.data() + body, a.nbytes());
    return a;
}

std::string npy_build(const NdArray& a) {
    std::string dict =
        "{'descr': '" + dtype_descr(a.dtype()) + "', 'fortran_order': False, 'shape': (";
    for (std::size_t i = 0; i < a.shape().size(); ++i)
        dict += std::to_string(a.shape()[i]) +
                (a.shape().size() == 1 || i + 1 < a.shape().size() ? "," : "");
    dict += "), }";
    // The 10 bytes are the magic, version and length fields. Spaces then pad the header so that
    // magic, header and newline end on a multiple of 64. Example: a 60-character dict gives 71,
    // and 57 spaces bring it to 128.
    std::size_t total = 10 + dict.size() + 1;
    dict.append((64 - total % 64) % 64, ' ');
    dict += '\n';
    // Version 1.0, which is why a 16-bit header length is written next.
    std::string out("\x93NUMPY\x01\x00", 8);
    put16(out, static_cast<uint16_t>(dict.size()));
    out += dict;
    out.append(static_cast<const char*>(a.data()), a.nbytes());
    return out;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw FileNotFoundError("No such file or directory: '" + path.string() + "'");
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::path tmp = path;
    // Writes to a sibling .tmp file, and the stream is closed at the end of the block before the
    // rename. The target is therefore replaced only once the whole body has been written. A failed
    // open or write throws OSError before the target is touched.
    tmp += ".tmp";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        if (!f) throw OSError("cannot write '" + tmp.string() + "'");
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!f) throw OSError("cannot write '" + tmp.string() + "'");
    }
    std::filesystem::rename(tmp, path);
}

NpzItems npz_read(const std::filesystem::path& path) {
    const std::string z = read_file(path);
    const std::string_view s(z);
    // End of central directory: the last signature within the final 64 KiB + 22 bytes.
    if (s.size() < 22) throw DecodeError("not a zip archive");
    std::size_t eocd = std::string_view::npos;
    // Scans backwards from the last offset where the 22-byte record fits, going no further than
    // 65557 bytes from the end. That span is a 65535-byte comment plus the record. The first match
    // found from the end wins.
    for (std::size_t p = s.size() - 22 + 1; p-- > 0 && s.size() - p <= 65557;)
        if (rd32(s, p) == 0x06054b50u) {
            eocd = p;
            break;
        }
    if (eocd == std::string_view::npos) throw DecodeError("not a zip archive");
    // Offset 10 holds the total entry count, and offset 16 the start of the central directory.
    const uint16_t entries = rd16(s, eocd + 10);
    std::size_t cd = rd32(s, eocd + 16);
    NpzItems out;
    for (uint16_t e = 0; e < entries; ++e) {
        if (rd32(s, cd) != 0x02014b50u) throw DecodeError("corrupt zip central directory");
        const uint16_t method = rd16(s, cd + 10);
        const uint32_t crc = rd32(s, cd + 16);
        const uint32_t csize = rd32(s, cd + 20), usize = rd32(s, cd + 24);
        // The name, extra and comment lengths; all three are skipped to reach the next central
        // header.
        const uint16_t nlen = rd16(s, cd + 28), xlen = rd16(s, cd + 30), clen = rd16(s, cd + 32);
        const uint32_t local = rd32(s, cd + 42);
        if (cd + 46 + nlen > s.size()) throw DecodeError("truncated zip archive");
        std::string name(s.substr(cd + 46, nlen));
        cd += 46 + nlen + xlen + clen;
        // Only stored (method 0) entries are accepted, so their compressed and uncompressed sizes
        // must match. A size of all ones marks a zip64 entry, which is refused.
        if (method != 0) throw DecodeError("compressed zip entries are not supported");
        if (csize == 0xFFFFFFFFu || usize != csize) throw DecodeError("unsupported zip entry size");
        if (rd32(s, local) != 0x04034b50u) throw DecodeError("corrupt zip local header");
        // Data starts after the 30-byte fixed local header plus the local copy of the name and
        // extra field. The local lengths are read separately because they can differ from the
        // central directory's.
        const std::size_t data = local + 30 + rd16(s, local + 26) + rd16(s, local + 28);
        // Written as csize > size - data so that the test cannot overflow the way data + csize
        // could.
        if (data > s.size() || csize > s.size() - data) throw DecodeError("truncated zip entry");
        const std::string_view body = s.substr(data, csize);
        if (crc32(body) != crc) throw DecodeError("zip entry '" + name + "' fails its CRC check");
        // "m.npy" is stored as "m"; a name that is exactly ".npy", or that lacks the suffix, is
        // kept as it stands.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".npy") == 0)
            name.resize(name.size() - 4);
        out.emplace_back(std::move(name), npy_parse(body));
    }
    return out;
}

void npz_write(const std::filesystem::path& path, const NpzItems& items) {
    std::string z, cd;
    // Each item becomes name + ".npy". Its local header and data are appended to z, and the
    // matching central header is collected in cd, so the directory can follow all the data.
    for (const auto& [name, array] : items) {
        const std::string file = name + ".npy";
        const std::string body = npy_build(array);
        // Sizes and offsets go into 32-bit fields; a body, or an archive so far, of 0xFFFFFFFF
        // bytes or more throws ValueError.
        if (body.size() >= 0xFFFFFFFFu || z.size() >= 0xFFFFFFFFu)
            throw ValueError("archive too large for a plain zip");
        const uint32_t crc = crc32(body), offset = static_cast<uint32_t>(z.size());
        put32(z, 0x04034b50u);
        // Version 20, no flags, method 0 (stored), then the time and date fields.
        put16(z, 20), put16(z, 0), put16(z, 0), put16(z, 0), put16(z, 0x21);
        // Both size fields hold the body size, since the data is stored as it is.
        put32(z, crc), put32(z, static_cast<uint32_t>(body.size())),
            put32(z, static_cast<uint32_t>(body.size()));
        put16(z, static_cast<uint16_t>(file.size())), put16(z, 0);
        z += file;
        z += body;
        put32(cd, 0x02014b50u);
        // The central header repeats the local fields, with a made-by version placed in front.
        put16(cd, 20), put16(cd, 20), put16(cd, 0), put16(cd, 0), put16(cd, 0), put16(cd, 0x21);
        put32(cd, crc), put32(cd, static_cast<uint32_t>(body.size())),
            put32(cd, static_cast<uint32_t>(body.size()));
        // Extra, comment, disk, internal and external attribute fields are zero, and the last
        // field points back to this entry's local header.
        put16(cd, static_cast<uint16_t>(file.size())), put16(cd, 0), put16(cd, 0), put16(cd, 0),
            put16(cd, 0), put32(cd, 0), put32(cd, offset);
        cd += file;
    }
    const uint32_t cd_offset = static_cast<uint32_t>(z.size());
    z += cd;
    put32(z, 0x06054b50u);
    // Disk numbers are 0, followed by the entry count for this disk and in total, then the
    // directory's size and offset, with no comment.
    put16(z, 0), put16(z, 0), put16(z, static_cast<uint16_t>(items.size())),
        put16(z, static_cast<uint16_t>(items.size()));
    put32(z, static_cast<uint32_t>(cd.size())), put32(z, cd_offset), put16(z, 0);
    // Nothing reaches the disk until the whole archive has been assembled in memory.
    write_file(path, z);
}

}  // namespace tavex::fem::detail
