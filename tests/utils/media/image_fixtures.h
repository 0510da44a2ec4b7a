// Pictures for the image reader's tests, made byte by byte: headers that declare a size, streams
// that inflate far, and the shapes a decoder could be made to pay for. Real files are written by
// the libraries and tools that write them (test_image_files.cpp, tools/image_corpus.py).
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <opencv2/imgcodecs.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../../support/child_process.h"
#include "../../support/ctest_env.h"

namespace tavex::testing {

// cv::imdecode of bytes held in a string.
inline cv::Mat imdecode(const std::string& bytes, int flags) {
    return cv::imdecode(
        cv::Mat(1, static_cast<int>(bytes.size()), CV_8U, const_cast<char*>(bytes.data())), flags);
}

// The same pixels: size, type and every byte.
inline void expect_same_picture(const cv::Mat& read, const cv::Mat& reference) {
    ASSERT_EQ(read.size(), reference.size());
    ASSERT_EQ(read.type(), reference.type());
    for (int y = 0; y < read.rows; ++y)
        ASSERT_EQ(std::memcmp(read.ptr(y), reference.ptr(y), read.cols * read.elemSize()), 0)
            << "row " << y;
}

inline std::string le16(unsigned v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
inline std::string le32(unsigned v) { return le16(v & 0xFFFF) + le16(v >> 16); }
inline std::string be16(unsigned v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
inline std::string be32(unsigned v) { return be16(v >> 16) + be16(v & 0xFFFF); }
inline std::string le64(std::uint64_t v) { return le32(static_cast<unsigned>(v)) + le32(v >> 32); }

inline std::string as_string(const std::vector<uchar>& v) { return {v.begin(), v.end()}; }

inline std::string encode(const char* ext, const cv::Mat& picture,
                          const std::vector<int>& params = {}) {
    std::vector<uchar> bytes;
    EXPECT_TRUE(cv::imencode(ext, picture, bytes, params)) << ext;
    return as_string(bytes);
}

// A little-endian TIFF of 8-bit grey whose directory holds `entries` (tag, value) in the order
// given, of `type` (LONG; or BYTE, SHORT, SSHORT), then what the picture needs besides, with
// `data` as its one strip, or with `tile` given (TileWidth, TileLength), its one tile.
// ImageLength is the first 257 entry's.
inline std::string tiff_file(std::vector<std::pair<unsigned, unsigned>> entries,
                             const std::string& data,
                             std::optional<std::pair<unsigned, unsigned>> tile = std::nullopt,
                             unsigned compression = 1, unsigned type = 4) {
    std::vector<std::string> fields;
    const auto field = [&](unsigned tag, unsigned type, unsigned value) {
        const std::string v = type == 1 ? std::string(1, static_cast<char>(value)) + '\0' + le16(0)
                              : type == 4 ? le32(value)
                                          : le16(value) + le16(0);
        fields.push_back(le16(tag) + le16(type) + le32(1) + v);
    };
    unsigned height = 0;
    for (const auto& [tag, value] : entries) {
        field(tag, type, value);
        if (tag == 257 && height == 0) height = value;
    }
    field(258, 3, 8);
    field(259, 3, compression);
    field(262, 3, 1);  // black is zero
    field(277, 3, 1);
    const std::size_t fields_to_come = tile ? 4 : 3;
    const unsigned offset =
        static_cast<unsigned>(8 + 2 + 12 * (fields.size() + fields_to_come) + 4);
    if (tile) {
        field(322, 4, tile->first);
        field(323, 4, tile->second);
        field(324, 4, offset);
    } else {
        field(273, 4, offset);
        field(278, 4, height);
    }
    field(tile ? 325 : 279, 4, static_cast<unsigned>(data.size()));
    std::string tiff =
        std::string("II*\0", 4) + le32(8) + le16(static_cast<unsigned>(fields.size()));
    for (const std::string& f : fields) tiff += f;
    return tiff + le32(0) + data;
}

// A zlib stream of `prefix` followed by `zeros` zero bytes, made in time of its compressed size:
// one deflated MiB of zeros, fully flushed (so it refers to nothing before it), is repeated.
inline std::string zlib_zeros(const std::string& prefix, std::uint64_t zeros) {
    const auto raw = [](const std::string& data, int flush) {
        z_stream z{};
        EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
        std::string out(deflateBound(&z, data.size()) + 16, '\0');
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        z.avail_in = static_cast<uInt>(data.size());
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        EXPECT_NE(deflate(&z, flush), Z_STREAM_ERROR);
        out.resize(out.size() - z.avail_out);
        deflateEnd(&z);
        return out;
    };
    constexpr std::size_t kBlock = std::size_t{1} << 20;
    const std::string block_zeros(kBlock, '\0');
    const std::string block = raw(block_zeros, Z_FULL_FLUSH);
    const uLong block_adler =
        adler32(1, reinterpret_cast<const Bytef*>(block_zeros.data()), kBlock);
    std::string out("\x78\xDA", 2);
    out += raw(prefix, Z_FULL_FLUSH);
    uLong adler =
        adler32(1, reinterpret_cast<const Bytef*>(prefix.data()), static_cast<uInt>(prefix.size()));
    for (std::uint64_t n = 0; n < zeros / kBlock; ++n) {
        out += block;
        adler = adler32_combine(adler, block_adler, kBlock);
    }
    const std::string rest(zeros % kBlock, '\0');
    out += raw(rest, Z_FULL_FLUSH);
    adler = adler32_combine(
        adler,
        adler32(1, reinterpret_cast<const Bytef*>(rest.data()), static_cast<uInt>(rest.size())),
        static_cast<z_off_t>(rest.size()));
    out += raw("", Z_FINISH);
    return out + be32(static_cast<unsigned>(adler));
}

// A PNG chunk, its CRC included.
inline std::string png_chunk(const std::string& type, const std::string& data) {
    const std::string body = type + data;
    return be32(static_cast<unsigned>(data.size())) + body +
           be32(static_cast<unsigned>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                            static_cast<uInt>(body.size()))));
}

// A PNG of `w` x `h` (`depth` bits, `colour` type as its IHDR says), `chunks` before its one IDAT
// chunk holding `zlib` (the compressed rows).
inline std::string png_file(unsigned w, unsigned h, unsigned depth, unsigned colour,
                            const std::string& zlib, const std::string& chunks = "") {
    const std::string ihdr = be32(w) + be32(h) + static_cast<char>(depth) +
                             static_cast<char>(colour) + std::string(3, '\0');
    return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + chunks +
           png_chunk("IDAT", zlib) + png_chunk("IEND", "");
}

// DICOM data (explicit little endian) holding one baseline JPEG of `side` x `side` grey pixels,
// after `prefix` in the 128 bytes that precede "DICM".
inline std::string dicom_with_jpeg(const std::string& prefix, unsigned side) {
    std::string jpeg = encode(".jpg", cv::Mat(8, 8, CV_8U, cv::Scalar(90)));
    for (std::size_t at = 2; at + 9 < jpeg.size();) {  // the frame header's size
        if (static_cast<uchar>(jpeg[at + 1]) == 0xC0) {
            jpeg.replace(at + 5, 2, be16(side));
            jpeg.replace(at + 7, 2, be16(side));
            break;
        }
        at += 2 + (static_cast<uchar>(jpeg[at + 2]) << 8 | static_cast<uchar>(jpeg[at + 3]));
    }
    if (jpeg.size() % 2) jpeg += '\0';
    const auto element = [](unsigned group, unsigned elem, const char* vr, std::string value) {
        if (value.size() % 2) value += std::string_view(vr) == "UI" ? '\0' : ' ';
        std::string e = le16(group) + le16(elem) + vr;
        return e + le16(static_cast<unsigned>(value.size())) + value;
    };
    std::string meta = le16(2) + le16(1) + "OB" + le16(0) + le32(2) + std::string("\0\1", 2);
    meta += element(2, 2, "UI", "1.2.840.10008.5.1.4.1.1.7");
    meta += element(2, 3, "UI", "1.2.3.4");
    meta += element(2, 0x10, "UI", "1.2.840.10008.1.2.4.50");  // JPEG baseline
    std::string data = element(8, 0x16, "UI", "1.2.840.10008.5.1.4.1.1.7");
    data += element(8, 0x18, "UI", "1.2.3.4");
    data += element(0x28, 2, "US", le16(1));
    data += element(0x28, 4, "CS", "MONOCHROME2");
    data += element(0x28, 0x10, "US", le16(side));
    data += element(0x28, 0x11, "US", le16(side));
    for (unsigned elem : {0x100u, 0x101u}) data += element(0x28, elem, "US", le16(8));
    data += element(0x28, 0x102, "US", le16(7));
    data += element(0x28, 0x103, "US", le16(0));
    const std::string item = le16(0xFFFE) + le16(0xE000);
    data += le16(0x7FE0) + le16(0x10) + "OB" + le16(0) + le32(0xFFFFFFFF) + item + le32(0) + item +
            le32(static_cast<unsigned>(jpeg.size())) + jpeg + le16(0xFFFE) + le16(0xE0DD) + le32(0);
    std::string head = prefix;
    head.resize(128, '\0');
    return head + "DICM" + element(2, 0, "UL", le32(static_cast<unsigned>(meta.size()))) + meta +
           data;
}

// A progressive JPEG of one grey component whose scans (`scans` times the same first DC scan)
// carry no data: the decoder still passes over the whole picture for each.
inline std::string progressive_jpeg(unsigned width, unsigned height, int scans) {
    std::string j("\xFF\xD8", 2);
    j += std::string("\xFF\xDB", 2) + be16(67) + '\0' + std::string(64, '\1');
    j += std::string("\xFF\xC2", 2) + be16(11) + '\x08' + be16(height) + be16(width) +
         std::string("\x01\x01\x11\x00", 4);
    j += std::string("\xFF\xC4", 2) + be16(20) + '\0' + '\1' + std::string(15, '\0') + '\0';
    for (int i = 0; i < scans; ++i)
        j += std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x00\x00", 10);
    return j + std::string("\xFF\xD9", 2);
}

// 64 x 48, three channels, every pixel different: (4x, 5y, x + y) as BGR.
inline cv::Mat gradient(int depth) {
    cv::Mat m(48, 64, CV_MAKETYPE(depth, 3));
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) {
            const cv::Vec3f v(4.f * x, 5.f * y, static_cast<float>(x + y));
            if (depth == CV_8U)
                m.at<cv::Vec3b>(y, x) = v;
            else
                m.at<cv::Vec3f>(y, x) = v * (1.f / 64);
        }
    return m;
}

// Headers that declare `w` x `h` pixels, with no (or hardly any) data behind them.
inline std::string hdr_declaring(unsigned w, unsigned h) {
    return "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(h) + " +X " +
           std::to_string(w) + "\n";
}
inline std::string pfm_declaring(unsigned w, unsigned h) {
    return "PF\n" + std::to_string(w) + " " + std::to_string(h) + "\n-1\n";
}
inline std::string pam_declaring(unsigned w, unsigned h) {
    return "P7\nWIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(h) +
           "\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n";
}
inline std::string sun_raster_declaring(unsigned w, unsigned h) {
    return "\x59\xA6\x6A\x95" + be32(w) + be32(h) + be32(24) + be32(0) + be32(1) + be32(0) +
           be32(0);
}
// A JPEG 2000 codestream of `comps` 8-bit components cut into tiles of `tile_w` x `tile_h`, its
// main header (five levels of decomposition; with `precincts`, precincts of 2^precincts on each
// side) and one empty tile-part.
inline std::string j2k_declaring(unsigned w, unsigned h, unsigned tile_w, unsigned tile_h,
                                 unsigned comps = 3, unsigned precincts = 0) {
    std::string siz = be16(0) + be32(w) + be32(h) + be32(0) + be32(0) + be32(tile_w) +
                      be32(tile_h) + be32(0) + be32(0) + be16(comps);
    for (unsigned i = 0; i < comps; ++i) siz += std::string("\x07\x01\x01", 3);
    std::string j =
        std::string("\xFF\x4F\xFF\x51", 4) + be16(static_cast<unsigned>(siz.size() + 2)) + siz;
    if (precincts == 0) {
        j += std::string("\xFF\x52", 2) + be16(12) + std::string("\0\0\0\1\0\5\4\4\0\0", 10);
    } else {
        j += std::string("\xFF\x52", 2) + be16(18) + std::string("\1\0\0\1\0\5\4\4\0\0", 10) +
             std::string(6, static_cast<char>(precincts | precincts << 4));
    }
    j += std::string("\xFF\x5C", 2) + be16(19) + '\x40' + std::string(16, '\x48');
    return j + std::string("\xFF\x90", 2) + be16(10) + be16(0) + be32(14) + '\0' + '\1' +
           std::string("\xFF\x93\xFF\xD9", 4);
}
// That codestream in a JP2 file: signature, file type, header (image header, colour) and codestream
// boxes.
inline std::string jp2_declaring(unsigned w, unsigned h) {
    const auto box = [](const char* type, const std::string& data) {
        return be32(static_cast<unsigned>(data.size() + 8)) + type + data;
    };
    const std::string ihdr = be32(h) + be32(w) + be16(3) + std::string("\x07\x07\x00\x00", 4);
    const std::string colr = std::string("\x01\x00\x00", 3) + be32(16);
    return box("jP  ", "\r\n\x87\n") + box("ftyp", std::string("jp2 \0\0\0\0jp2 ", 12)) +
           box("jp2h", box("ihdr", ihdr) + box("colr", colr)) +
           box("jp2c", j2k_declaring(w, h, w, h));
}
// OpenEXR: one attribute, and a header of B, G, R channels (`extra` channels besides, of 32-bit
// floats) over a data window of `w` x `h`, closed, with a zeroed table of `chunks` offsets.
inline std::string exr_attribute(const std::string& name, const std::string& type,
                                 const std::string& value) {
    return name + '\0' + type + '\0' + le32(static_cast<unsigned>(value.size())) + value;
}
inline std::string exr_header(unsigned w, unsigned h, unsigned compression = 0, unsigned extra = 0,
                              const std::string& more = "") {
    std::string channels;
    for (const char* c : {"B", "G", "R"})
        channels += std::string(c) + '\0' + le32(1) + le32(0) + le32(1) + le32(1);
    for (unsigned i = 0; i < extra; ++i)
        channels += "x" + std::to_string(i) + '\0' + le32(2) + le32(0) + le32(1) + le32(1);
    const std::string window = le32(0) + le32(0) + le32(w - 1) + le32(h - 1);
    return exr_attribute("channels", "chlist", channels + '\0') +
           exr_attribute("compression", "compression",
                         std::string(1, static_cast<char>(compression))) +
           exr_attribute("dataWindow", "box2i", window) +
           exr_attribute("displayWindow", "box2i", window) +
           exr_attribute("lineOrder", "lineOrder", std::string(1, '\0')) +
           exr_attribute("pixelAspectRatio", "float", le32(0x3F800000)) +
           exr_attribute("screenWindowCenter", "v2f", le32(0) + le32(0)) +
           exr_attribute("screenWindowWidth", "float", le32(0x3F800000)) + more + '\0';
}
inline std::string exr_file(unsigned version, const std::string& headers, std::size_t chunks) {
    return std::string("\x76\x2F\x31\x01", 4) + le32(version) + headers +
           std::string(8 * chunks, '\0');
}
// A BigTIFF of 8-bit grey, `w` x `h`, whose one strip holds `data`; or that claims `strips`
// strips, their tables at the strip's place.
inline std::string bigtiff_declaring(unsigned w, unsigned h, const std::string& data = "",
                                     std::uint64_t strips = 1) {
    std::vector<std::string> fields;
    const auto field = [&](unsigned tag, unsigned type, std::uint64_t value) {
        const std::uint64_t count = tag == 273 || tag == 279 ? strips : 1;
        fields.push_back(le16(tag) + le16(type) + le64(count) + le64(value));
    };
    const std::uint64_t offset = 16 + 8 + 20 * 9 + 8;
    field(256, 4, w);
    field(257, 4, h);
    field(258, 3, 8);
    field(259, 3, 1);
    field(262, 3, 1);
    field(273, 16, offset);
    field(277, 3, 1);
    field(278, 4, h);
    field(279, 16, data.size());
    std::string t = std::string("II+\0", 4) + le16(8) + le16(0) + le64(16) + le64(fields.size());
    for (const std::string& f : fields) t += f;
    return t + le64(0) + data;
}

// A classic TIFF of 8-bit grey, `w` x `h` in tiles of `tile` x `tile`, every tile's offset
// pointing at the same bytes.
inline std::string tiff_shared_tiles(unsigned w, unsigned h, unsigned tile) {
    const unsigned tiles = ((w + tile - 1) / tile) * ((h + tile - 1) / tile);
    std::vector<std::string> fields;
    const auto field = [&](unsigned tag, unsigned type, unsigned count, unsigned value) {
        fields.push_back(le16(tag) + le16(type) + le32(count) +
                         (type == 3 ? le16(value) + le16(0) : le32(value)));
    };
    const unsigned offsets = 8 + 2 + 12 * 10 + 4, counts = offsets + 4 * tiles,
                   data = counts + 4 * tiles;
    field(256, 4, 1, w);
    field(257, 4, 1, h);
    field(258, 3, 1, 8);
    field(259, 3, 1, 1);
    field(262, 3, 1, 1);
    field(277, 3, 1, 1);
    field(322, 4, 1, tile);
    field(323, 4, 1, tile);
    field(324, 4, tiles, offsets);
    field(325, 4, tiles, counts);
    std::string t = std::string("II*\0", 4) + le32(8) + le16(10);
    for (const std::string& f : fields) t += f;
    t += le32(0);
    for (unsigned i = 0; i < tiles; ++i) t += le32(data);
    for (unsigned i = 0; i < tiles; ++i) t += le32(tile * tile);
    return t + std::string(tile * tile, '\x40');
}

// Runs ImageMagick's convert with `args`; true when it succeeded.
inline bool imagemagick(std::vector<std::string> args) {
    ChildProcess child(ctest_path("IMAGEMAGICK_CONVERT"), std::move(args));
    return child.started() && child.stop(0) == 0;
}

}  // namespace tavex::testing
