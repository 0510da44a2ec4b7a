// The checked image reader: every format OpenCV reads is read, and what OpenCV decodes stays
// within the kit's size bound, whatever the kit's own header reader makes of the bytes, in a
// program linked in either order and without touching the program's own OpenCV. OpenCV itself is
// the reference for what a header means.
#include <gtest/gtest.h>

#include <zlib.h>
#include <cstring>

#include <algorithm>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>

#include "../support/child_process.h"
#include "../support/test_support.h"
#include "decode_probe_client.h"
#include "memory_ceiling.h"
#include "utils/errors.h"
#include "utils/outsideFiles.h"

namespace tavex {
namespace {

using testing::png_declaring;
using testing::TempDir;
using testing::write_bytes;

std::string le16(unsigned v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string le32(unsigned v) { return le16(v & 0xFFFF) + le16(v >> 16); }
std::string be16(unsigned v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
std::string be32(unsigned v) { return be16(v >> 16) + be16(v & 0xFFFF); }
std::string le64(std::uint64_t v) { return le32(static_cast<unsigned>(v)) + le32(v >> 32); }

std::string as_string(const std::vector<uchar>& v) { return {v.begin(), v.end()}; }

std::string encode(const char* ext, const cv::Mat& picture, const std::vector<int>& params = {}) {
    std::vector<uchar> bytes;
    EXPECT_TRUE(cv::imencode(ext, picture, bytes, params)) << ext;
    return as_string(bytes);
}

// A little-endian TIFF of 8-bit grey whose directory holds `entries` (tag, LONG value) in the order
// given, then what the picture needs besides, with `data` as its one strip, or with `tile` given
// (TileWidth, TileLength), its one tile. ImageLength is the first 257 entry's.
std::string tiff_file(std::vector<std::pair<unsigned, unsigned>> entries, const std::string& data,
                      std::optional<std::pair<unsigned, unsigned>> tile = std::nullopt,
                      unsigned compression = 1) {
    std::vector<std::string> fields;
    const auto field = [&](unsigned tag, unsigned type, unsigned value) {
        fields.push_back(le16(tag) + le16(type) + le32(1) +
                         (type == 3 ? le16(value) + le16(0) : le32(value)));
    };
    unsigned height = 0;
    for (const auto& [tag, value] : entries) {
        field(tag, 4, value);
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

// `size` zero bytes, deflated as a TIFF's data (compression 8).
std::string deflated_zeros(std::size_t size) {
    z_stream z{};
    EXPECT_EQ(deflateInit(&z, 9), Z_OK);
    const std::string zeros(1 << 20, '\0');
    std::string out;
    char buffer[1 << 16];
    for (std::size_t left = size;;) {
        const std::size_t n = std::min(left, zeros.size());
        left -= n;
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        z.avail_in = static_cast<uInt>(n);
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        int status;
        do {
            z.next_out = reinterpret_cast<Bytef*>(buffer);
            z.avail_out = sizeof buffer;
            status = deflate(&z, flush);
            out.append(buffer, sizeof buffer - z.avail_out);
        } while (z.avail_out == 0);
        if (status == Z_STREAM_END) break;
    }
    deflateEnd(&z);
    return out;
}

// DICOM data (explicit little endian) holding one baseline JPEG of `side` x `side` grey pixels,
// after `prefix` in the 128 bytes that precede "DICM".
std::string dicom_with_jpeg(const std::string& prefix, unsigned side) {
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
std::string progressive_jpeg(unsigned width, unsigned height, int scans) {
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
cv::Mat gradient(int depth) {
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
std::string hdr_declaring(unsigned w, unsigned h) {
    return "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(h) + " +X " +
           std::to_string(w) + "\n";
}
std::string pfm_declaring(unsigned w, unsigned h) {
    return "PF\n" + std::to_string(w) + " " + std::to_string(h) + "\n-1\n";
}
std::string pam_declaring(unsigned w, unsigned h) {
    return "P7\nWIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(h) +
           "\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n";
}
std::string sun_raster_declaring(unsigned w, unsigned h) {
    return "\x59\xA6\x6A\x95" + be32(w) + be32(h) + be32(24) + be32(0) + be32(1) + be32(0) +
           be32(0);
}
// A JPEG 2000 codestream of `comps` 8-bit components cut into tiles of `tile_w` x `tile_h`, its
// main header and one empty tile-part.
std::string j2k_declaring(unsigned w, unsigned h, unsigned tile_w, unsigned tile_h,
                          unsigned comps = 3) {
    std::string siz = be16(0) + be32(w) + be32(h) + be32(0) + be32(0) + be32(tile_w) +
                      be32(tile_h) + be32(0) + be32(0) + be16(comps);
    for (unsigned i = 0; i < comps; ++i) siz += std::string("\x07\x01\x01", 3);
    std::string j =
        std::string("\xFF\x4F\xFF\x51", 4) + be16(static_cast<unsigned>(siz.size() + 2)) + siz;
    j += std::string("\xFF\x52", 2) + be16(12) + std::string("\0\0\0\1\0\5\4\4\0\0", 10);
    j += std::string("\xFF\x5C", 2) + be16(19) + '\x40' + std::string(16, '\x48');
    return j + std::string("\xFF\x90", 2) + be16(10) + be16(0) + be32(14) + '\0' + '\1' +
           std::string("\xFF\x93\xFF\xD9", 4);
}
// That codestream in a JP2 file: signature, file type, header (image header, colour) and codestream
// boxes.
std::string jp2_declaring(unsigned w, unsigned h) {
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
std::string exr_attribute(const std::string& name, const std::string& type,
                          const std::string& value) {
    return name + '\0' + type + '\0' + le32(static_cast<unsigned>(value.size())) + value;
}
std::string exr_header(unsigned w, unsigned h, unsigned compression = 0, unsigned extra = 0,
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
std::string exr_file(unsigned version, const std::string& headers, std::size_t chunks) {
    return std::string("\x76\x2F\x31\x01", 4) + le32(version) + headers +
           std::string(8 * chunks, '\0');
}
// A BigTIFF of 8-bit grey, `w` x `h`, whose one strip holds `data`.
std::string bigtiff_declaring(unsigned w, unsigned h, const std::string& data = "") {
    std::vector<std::string> fields;
    const auto field = [&](unsigned tag, unsigned type, std::uint64_t value) {
        fields.push_back(le16(tag) + le16(type) + le64(1) + le64(value));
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

// Runs ImageMagick's convert with `args`; true when it succeeded.
bool imagemagick(std::vector<std::string> args) {
    const char* convert = std::getenv("IMAGEMAGICK_CONVERT");
    if (!convert) return false;
    testing::ChildProcess child(convert, std::move(args));
    return child.started() && child.stop(0) == 0;
}

struct Sample {
    std::filesystem::path path;
    cv::Mat source;    // what was written, for formats OpenCV writes
    double tolerance;  // largest difference of a channel from it; lossy formats differ a little
};

// A picture in every format and variant the kit reads, written by the library that writes it:
// OpenCV for the formats it writes, ImageMagick for BigTIFF (in strips and in tiles), PAM with
// alpha or grey, 16-bit PGM, JPEG 2000 as a bare codestream, Sun rasters with a colour map, and
// its own PFM, HDR and JP2. (OpenCV reads none of the run-length or RGB-ordered Sun rasters
// ImageMagick writes otherwise.)
std::vector<Sample> sample_files(const std::filesystem::path& dir) {
    std::vector<Sample> samples;
    const struct {
        const char* ext;
        int depth;
        double tolerance;
    } opencv[] = {
        {".png", CV_8U, 0},  {".bmp", CV_8U, 0}, {".tiff", CV_8U, 0}, {".ppm", CV_8U, 0},
        {".pgm", CV_8U, 0},  {".pam", CV_8U, 0}, {".ras", CV_8U, 0},  {".jpg", CV_8U, 8},
        {".webp", CV_8U, 8}, {".jp2", CV_8U, 0}, {".pfm", CV_32F, 0}, {".hdr", CV_32F, 0.01},
        {".exr", CV_32F, 0},
    };
    for (const auto& f : opencv) {
        cv::Mat picture = gradient(f.depth);
        if (std::string_view(f.ext) == ".pgm") cv::cvtColor(picture, picture, cv::COLOR_BGR2GRAY);
        const std::filesystem::path path = dir / (std::string("opencv") + f.ext);
        EXPECT_TRUE(cv::imwrite(path.string(), picture)) << f.ext;
        samples.push_back({path, picture, f.tolerance});
    }
    const std::string png = (dir / "opencv.png").string();
    const std::vector<std::vector<std::string>> magick = {
        {png, "TIFF64:" + (dir / "magick-big.tif").string()},
        {png, "-define", "tiff:tile-geometry=16x16",
         "TIFF64:" + (dir / "magick-tiled.tif").string()},
        {png, "-type", "Palette", "-compress", "None",
         "SUN:" + (dir / "magick-palette.ras").string()},
        {png, "-alpha", "on", "PAM:" + (dir / "magick-rgba.pam").string()},
        {png, "-colorspace", "Gray", "-alpha", "on", "PAM:" + (dir / "magick-ga.pam").string()},
        {png, "-colorspace", "Gray", "-depth", "16", "PGM:" + (dir / "magick-16.pgm").string()},
        {png, "PFM:" + (dir / "magick.pfm").string()},
        {png, "HDR:" + (dir / "magick.hdr").string()},
        {png, "J2K:" + (dir / "magick.j2k").string()},
        {png, "JP2:" + (dir / "magick.jp2").string()},
    };
    for (const auto& args : magick) {
        EXPECT_TRUE(imagemagick(args)) << args.back();
        samples.push_back({args.back().substr(args.back().find(':') + 1), cv::Mat(), 0});
    }
    return samples;
}

TEST(ImageFiles, HeadersGiveTheSizeTheEncoderWrote) {
    const cv::Mat picture(3, 5, CV_8UC3, cv::Scalar(10, 20, 30));
    const cv::Mat real(3, 5, CV_32FC3, cv::Scalar(0.1, 0.2, 0.3));
    for (const char* ext : {".png", ".jpg", ".bmp", ".tiff", ".webp", ".ppm", ".pgm", ".pam",
                            ".ras", ".pfm", ".hdr", ".exr"}) {
        const std::string_view e = ext;
        const cv::Mat& m = e == ".pfm" || e == ".hdr" || e == ".exr" ? real : picture;
        const auto size = image_header_size(encode(ext, e == ".pgm" ? cv::Mat(3, 5, CV_8U) : m));
        ASSERT_TRUE(size.has_value()) << ext;
        EXPECT_EQ(size->width, 5u) << ext;
        EXPECT_EQ(size->height, 3u) << ext;
    }
    // JPEG 2000 needs a picture of a few resolution levels.
    const auto jp2 = image_header_size(encode(".jp2", gradient(CV_8U)));
    ASSERT_TRUE(jp2.has_value());
    EXPECT_EQ(jp2->width, 64u);
    EXPECT_EQ(jp2->height, 48u);
    // WebP as each of its three headers: lossless (above), lossy, and lossy with alpha (VP8X).
    const cv::Mat alpha(3, 5, CV_8UC4, cv::Scalar(10, 20, 30, 40));
    for (const cv::Mat& m : {picture, alpha}) {
        const auto size = image_header_size(encode(".webp", m, {cv::IMWRITE_WEBP_QUALITY, 80}));
        ASSERT_TRUE(size.has_value()) << m.channels();
        EXPECT_EQ(size->width, 5u);
        EXPECT_EQ(size->height, 3u);
    }
    // A BMP stored top-down has a negative height.
    std::string bmp = encode(".bmp", picture);
    bmp.replace(22, 4, le32(static_cast<unsigned>(-3)));
    ASSERT_TRUE(image_header_size(bmp).has_value());
    EXPECT_EQ(image_header_size(bmp)->height, 3u);

    EXPECT_FALSE(image_header_size("GIF89a").has_value());  // not a format read here
    EXPECT_FALSE(image_header_size(png_declaring(4, 4).substr(0, 20)).has_value());  // cut
    EXPECT_EQ(image_header_size(png_declaring(100000, 100000))->width, 100000u);
}

// Where numbers, comments and repeated entries can be read two ways, the header is read as
// OpenCV's decoder reads it: what OpenCV decodes is the reference.
TEST(ImageFiles, HeadersAreReadAsTheDecoderReadsThem) {
    const std::string twelve(12, '\x40');
    const std::string cases[] = {
        "P5 4#3\n255\n" + twelve,  // '#' ends the number; it starts no comment
        "P5\n# a comment\n4 3\n255\n" + twelve,
        "P5 4\r#c\r3 255\n" + twelve,  // a comment ends at a carriage return too
        "P2\t4\v3\f255 1 2 3 4 5 6 7 8 9 10 11 12\n",
        tiff_file({{256, 2}, {256, 3}, {257, 2}}, "abcdef"),  // the first of two widths holds
        tiff_file({{256, 3}, {256, 2}, {257, 2}}, "abcdef"),
        tiff_file({{256, 5}, {257, 3}}, deflated_zeros(256), {{16, 16}},
                  8),  // tiles larger, as usual
        // Radiance HDR read through a 128-byte line buffer: a longer line comes in pieces, and
        // the piece after 127 characters is a line of its own.
        "#?RADIANCE\n" + std::string(127, 'x') + "FORMAT=32-bit_rle_rgbe\n# c\n\n-Y 3 +X 4\n" +
            std::string(48, '\x40'),
        "PF\n4 3\n-1.0\n" + std::string(144, '\0'),
        "Pf\n4\t3\n1\n" + std::string(48, '\0'),
        "P7\n# a comment\nWIDTH 4  \nHEIGHT\t3\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\n" +
            twelve,
        sun_raster_declaring(4, 3).replace(12, 4, be32(8)) + twelve,
        bigtiff_declaring(2, 3, "abcdef"),
    };
    for (const std::string& bytes : cases) {
        SCOPED_TRACE(bytes.substr(0, 12));
        const cv::Mat reference = cv::imdecode(
            cv::Mat(1, static_cast<int>(bytes.size()), CV_8U, const_cast<char*>(bytes.data())),
            cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(reference.empty());
        const auto size = image_header_size(bytes);
        ASSERT_TRUE(size.has_value());
        EXPECT_EQ(size->width, static_cast<std::uint64_t>(reference.cols));
        EXPECT_EQ(size->height, static_cast<std::uint64_t>(reference.rows));
        cv::Mat read;
        decode_image(bytes, cv::IMREAD_UNCHANGED, "case", read);
        EXPECT_EQ(read.size(), reference.size());
    }

    // Data the kit would take for one of its formats but OpenCV hands to another decoder (or to
    // none): the kit must not judge it by the format it does not have.
    TempDir dir;
    const std::string webp = encode(".webp", cv::Mat(3, 5, CV_8UC3, cv::Scalar(1, 2, 3)));
    std::string bad_vp8x = webp.substr(0, 12) + "VP8X" + le32(11) + std::string(22, '\0');
    std::string no_signature = webp;  // lossless, as OpenCV writes WebP by default
    no_signature[20] = '\x01';
    const struct {
        const char* what;
        std::string bytes;
    } foreign[] = {
        {"no blank after the PNM magic", "P61 1 255\n" + std::string(40, '\0')},
        {"a VP8X chunk of the wrong size", bad_vp8x},
        {"a VP8L stream without its signature byte", no_signature},
        {"a JPEG start without a marker after it", std::string("\xFF\xD8\xFE\x00\x04xy", 7)},
    };
    for (const auto& c : foreign) {
        SCOPED_TRACE(c.what);
        write_bytes(dir / "data", c.bytes);
        EXPECT_FALSE(cv::haveImageReader((dir / "data").string()));  // no decoder takes it
        EXPECT_FALSE(image_header_size(c.bytes).has_value());
        EXPECT_THROW(read_image_file(dir / "data", cv::IMREAD_COLOR), OSError);
    }
    write_bytes(dir / "data", webp);  // the unchanged picture, for contrast
    EXPECT_TRUE(cv::haveImageReader((dir / "data").string()));
}

TEST(ImageFiles, ImagesAreDecodedOnlyWithinTheirSizeBound) {
    TempDir dir;
    cv::Mat picture(4, 6, CV_8UC3, cv::Scalar(0, 128, 255));
    ASSERT_TRUE(cv::imwrite((dir / "good.png").string(), picture));
    const cv::Mat read = read_image_file(dir / "good.png", cv::IMREAD_COLOR);
    ASSERT_EQ(read.size(), cv::Size(6, 4));
    EXPECT_EQ(read.at<cv::Vec3b>(3, 5), cv::Vec3b(0, 128, 255));
    // Decoded at half size as asked: smaller than the header declares, which stays within bound.
    const cv::Mat half = read_image_file(dir / "good.png", cv::IMREAD_REDUCED_COLOR_2);
    ASSERT_EQ(half.size(), cv::Size(3, 2));
    EXPECT_EQ(half.at<cv::Vec3b>(1, 2), cv::Vec3b(0, 128, 255));

    // 69 bytes declaring 10^10 pixels: refused with the kit's error before any decoding.
    write_bytes(dir / "bomb.png", png_declaring(100000, 100000));
    EXPECT_THROW(read_image_file(dir / "bomb.png", cv::IMREAD_UNCHANGED), DecodeError);
    // Within the bound but damaged: the decoder's failure is the kit's error, never OpenCV's.
    write_bytes(dir / "cut.png", png_declaring(64, 64));
    write_bytes(dir / "text.png", "not a picture");
    for (const char* name : {"cut.png", "text.png"})
        EXPECT_THROW(read_image_file(dir / name, cv::IMREAD_COLOR), OSError) << name;
    EXPECT_THROW(read_image_file(dir / "none.png", cv::IMREAD_COLOR), FileNotFoundError);
}

// Real files in every format, written by OpenCV or by ImageMagick, read as OpenCV's own
// cv::imread reads them, pixel for pixel; a file cut short is the kit's error.
TEST(ImageFiles, EveryFormatIsReadAsOpenCVReadsIt) {
    TempDir dir;
    for (const Sample& sample : sample_files(dir.path())) {
        SCOPED_TRACE(sample.path.filename().string());
        // OpenCV's PAM decoder miscounts when it converts a picture with alpha to another number
        // of channels (the kit converts those itself: see the next test), so those are compared
        // as they are stored only.
        const bool alpha_pam = sample.path.filename().string().find("a.pam") != std::string::npos;
        for (const int flags : {cv::IMREAD_UNCHANGED, cv::IMREAD_COLOR, cv::IMREAD_GRAYSCALE}) {
            if (alpha_pam && flags != cv::IMREAD_UNCHANGED) continue;
            const cv::Mat reference = cv::imread(sample.path.string(), flags);
            ASSERT_FALSE(reference.empty());
            const cv::Mat read = read_image_file(sample.path, flags);
            ASSERT_EQ(read.size(), reference.size());
            ASSERT_EQ(read.type(), reference.type());
            EXPECT_EQ(cv::norm(read, reference, cv::NORM_INF), 0);
        }
        if (!sample.source.empty()) {
            const cv::Mat read = read_image_file(sample.path, cv::IMREAD_UNCHANGED);
            ASSERT_EQ(read.type(), sample.source.type());
            EXPECT_LE(cv::norm(read, sample.source, cv::NORM_INF), sample.tolerance);
        }
        write_bytes(dir / "cut", read_regular_file(sample.path).substr(0, 16));
        EXPECT_THROW(read_image_file(dir / "cut", cv::IMREAD_UNCHANGED), OSError);
    }
}

// PAM pictures with alpha read with another number of channels, which OpenCV's decoder gets wrong
// (and for grey and alpha read as grey, writes past the end of the picture): the kit gives what
// the same pixels stored as PNG give with the same flags. Grey made of colour is compared with the
// same colours stored as PAM without alpha, which OpenCV's decoder makes grey correctly (PNG's
// library weighs the colours its own way).
TEST(ImageFiles, PamWithAlphaIsConvertedAsPngOfTheSamePixels) {
    TempDir dir;
    const int flag_cases[] = {cv::IMREAD_COLOR,
                              cv::IMREAD_GRAYSCALE,
                              cv::IMREAD_COLOR | cv::IMREAD_ANYDEPTH,
                              cv::IMREAD_GRAYSCALE | cv::IMREAD_ANYDEPTH,
                              cv::IMREAD_ANYCOLOR,
                              cv::IMREAD_REDUCED_COLOR_2,
                              cv::IMREAD_REDUCED_GRAYSCALE_2};
    for (const int depth : {CV_8U, CV_16U}) {
        // Wide enough that the decoder's overrun leaves its allocation; odd, for the reduced reads.
        cv::Mat bgra(7, 301, CV_MAKETYPE(depth, 4));
        cv::randu(bgra, 0, depth == CV_8U ? 256 : 65536);
        const std::string n = std::to_string(CV_ELEM_SIZE1(depth) * 8);
        const auto path = [&](const std::string& name) { return (dir / (name + n)).string(); };
        ASSERT_TRUE(cv::imwrite(path("rgba") + ".png", bgra));
        for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {path("rgba") + ".png", "PAM:" + path("rgba") + ".pam"},
                 {path("rgba") + ".png", "-alpha", "off", "PAM:" + path("rgb") + ".pam"},
                 {path("rgba") + ".png", "-colorspace", "Gray", "PAM:" + path("ga") + ".pam"},
                 {path("ga") + ".pam", "PNG:" + path("ga") + ".png"}}) {
            ASSERT_TRUE(imagemagick(args)) << args.back();
        }
        const struct {
            std::string pam, colour_reference, grey_reference;
            int stored;
        } files[] = {{path("rgba") + ".pam", path("rgba") + ".png", path("rgb") + ".pam", 4},
                     {path("ga") + ".pam", path("ga") + ".png", path("ga") + ".png", 2}};
        for (const auto& f : files) {
            const cv::Mat stored = read_image_file(f.pam, cv::IMREAD_UNCHANGED);
            ASSERT_EQ(stored.type(), CV_MAKETYPE(depth, f.stored)) << f.pam;
            for (const int flags : flag_cases) {
                SCOPED_TRACE(f.pam + " flags " + std::to_string(flags));
                const bool grey =
                    (flags & cv::IMREAD_COLOR) == 0 && (flags & cv::IMREAD_ANYCOLOR) == 0;
                const cv::Mat reference =
                    cv::imread(grey ? f.grey_reference : f.colour_reference, flags);
                ASSERT_EQ(reference.channels(), grey ? 1 : 3);
                ASSERT_EQ(reference.depth(), (flags & cv::IMREAD_ANYDEPTH) ? depth : CV_8U);
                const cv::Mat read = read_image_file(f.pam, flags);
                ASSERT_EQ(read.size(), reference.size());
                ASSERT_EQ(read.type(), reference.type());
                EXPECT_EQ(cv::norm(read, reference, cv::NORM_INF), 0);
            }
        }
    }

    // A picture that claims RGB over one sample a pixel, which the decoder reads past its row
    // buffer as colour: read as the grey it stores, repeated.
    cv::Mat grey(3, 1000, CV_8U);
    cv::randu(grey, 0, 256);
    std::string one_sample =
        "P7\nWIDTH 1000\nHEIGHT 3\nDEPTH 1\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n";
    one_sample.append(reinterpret_cast<const char*>(grey.data), grey.total());
    cv::Mat read, expected;
    decode_image(one_sample, cv::IMREAD_COLOR, "one sample", read);
    cv::cvtColor(grey, expected, cv::COLOR_GRAY2BGR);
    ASSERT_EQ(read.type(), CV_8UC3);
    EXPECT_EQ(cv::norm(read, expected, cv::NORM_INF), 0);
}

// The JPEG library skips stray bytes before a marker (with a warning), and 0xFF 0x00 pairs among
// them: so does the kit, and still counts every scan.
TEST(ImageFiles, StrayBytesBetweenJpegSegmentsAreSkipped) {
    const cv::Mat picture = gradient(CV_8U);
    std::string jpeg = encode(".jpg", picture);
    const std::size_t dqt = jpeg.find("\xFF\xDB"), sos = jpeg.find("\xFF\xDA");
    ASSERT_NE(sos, std::string::npos);
    jpeg.insert(sos, std::string("ab\xFF\x00", 4));
    jpeg.insert(dqt, "xyz");
    const cv::Mat reference = cv::imdecode(
        cv::Mat(1, static_cast<int>(jpeg.size()), CV_8U, jpeg.data()), cv::IMREAD_COLOR);
    ASSERT_FALSE(reference.empty());
    cv::Mat read;
    decode_image(jpeg, cv::IMREAD_COLOR, "stray", read);
    ASSERT_EQ(read.size(), reference.size());
    EXPECT_EQ(cv::norm(read, reference, cv::NORM_INF), 0);

    // Stray bytes between the scans hide none of them.
    for (const int scans : {100, 101}) {
        std::string j = progressive_jpeg(64, 48, scans);
        for (std::size_t at = j.find("\xFF\xDA"); at != std::string::npos;
             at = j.find("\xFF\xDA", at + 6)) {
            j.insert(at, "?!");
        }
        if (scans > 100) {
            EXPECT_THROW(decode_image(j, cv::IMREAD_GRAYSCALE, "scans", read), DecodeError);
        } else {
            decode_image(j, cv::IMREAD_GRAYSCALE, "scans", read);
            EXPECT_EQ(read.size(), cv::Size(64, 48));
        }
    }
}

TEST(ImageFiles, ProgressiveJpegsReadWithinAScanBound) {
    const cv::Mat picture = gradient(CV_8U);
    // What encoders write: a progressive picture (ten scans), and one with restart markers.
    for (const std::vector<int>& params :
         {std::vector<int>{cv::IMWRITE_JPEG_PROGRESSIVE, 1},
          std::vector<int>{cv::IMWRITE_JPEG_PROGRESSIVE, 1, cv::IMWRITE_JPEG_RST_INTERVAL, 1}}) {
        cv::Mat read;
        decode_image(encode(".jpg", picture, params), cv::IMREAD_COLOR, "jpeg", read);
        EXPECT_LE(cv::norm(read, picture, cv::NORM_INF), 8);
    }
    cv::Mat read;
    decode_image(progressive_jpeg(64, 48, 100), cv::IMREAD_GRAYSCALE, "100 scans", read);
    EXPECT_EQ(read.size(), cv::Size(64, 48));
    EXPECT_THROW(decode_image(progressive_jpeg(64, 48, 101), cv::IMREAD_GRAYSCALE, "101", read),
                 DecodeError);
}

// Each hostile file in a process of its own: refused, the resident memory rising no more than
// 64 MiB. Beside the shapes of earlier rounds, a header of each format that declares 16384 x 8192
// pixels (twice the bound), and headers within the bound whose decoder would set up far more.
TEST(ImageFileMemory, HostileFilesCostLittle) {
    TempDir dir;
    const std::string dicom = dicom_with_jpeg("", 32768);
    std::string riff = encode(".webp", cv::Mat(3, 5, CV_8UC3, cv::Scalar(1, 2, 3))).substr(0, 12);
    riff += "VP8X" + le32(11) + std::string(22, '\0');  // libwebp wants 10
    const unsigned w = 16384, h = 8192;
    // Several parts: a small picture, then a part of a type the library does not know, whose
    // table of 2^28 chunk offsets it would read before any picture.
    const std::string named = exr_attribute("name", "string", "a");
    const std::string parts = exr_header(4, 4, 0, 0,
                                         named + exr_attribute("type", "string", "scanlineimage") +
                                             exr_attribute("chunkCount", "int", le32(4))) +
                              exr_header(4, 4, 0, 0,
                                         exr_attribute("name", "string", "b") +
                                             exr_attribute("type", "string", "future") +
                                             exr_attribute("chunkCount", "int", le32(1u << 28))) +
                              '\0';
    const std::string tiles =
        exr_attribute("tiles", "tiledesc", le32(65536) + le32(65536) + std::string(1, '\0'));
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"a 22-byte PGM of 1024 x 1048576 at 16 bits", "P5 1024#1048576\n65535\n"},
        {"a TIFF whose first of two widths is 30000",
         tiff_file({{256, 30000}, {256, 1}, {257, 60000}}, std::string(16000, '\x7f'))},
        {"a TIFF of one pixel in one tile of 16384 x 8192, deflated",
         tiff_file({{256, 1}, {257, 1}}, deflated_zeros(std::size_t{1} << 27), {{16384, 8192}}, 8)},
        {"DICOM data embedding a JPEG of 32768^2 behind 'P61'",
         dicom_with_jpeg("P61 1 255\n", 32768)},
        {"that DICOM data behind a RIFF/WEBP header libwebp rejects",
         riff + dicom.substr(riff.size())},
        {"an 8192^2 progressive JPEG with 3,000 empty scans", progressive_jpeg(8192, 8192, 3000)},
        {"a Radiance HDR header", hdr_declaring(w, h)},
        {"a PFM header", pfm_declaring(w, h)},
        {"a PAM header", pam_declaring(w, h)},
        {"a Sun raster header", sun_raster_declaring(w, h)},
        {"a JPEG 2000 codestream", j2k_declaring(w, h, w, h)},
        {"a JP2 file", jp2_declaring(w, h)},
        {"an OpenEXR header", exr_file(2, exr_header(w, h), h)},
        {"a BigTIFF", bigtiff_declaring(w, h)},
        {"a JPEG 2000 picture of 255 x 257 in 65,535 tiles of one pixel",
         j2k_declaring(255, 257, 1, 1)},
        {"an OpenEXR picture of one pixel in a tile of 65536 x 65536",
         exr_file(2 | 0x200, exr_header(1, 1, 0, 0, tiles), 1)},
        {"an OpenEXR file whose second part claims 2^28 chunks", exr_file(2 | 0x1000, parts, 4)},
        {"an OpenEXR picture of 8192^2 whose 300 more channels fill chunks of 256 lines",
         exr_file(2, exr_header(8192, 8192, 9, 300), 32)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::filesystem::path path = dir / "hostile";
        write_bytes(path, c.bytes);
        for (const char* program : {"DECODE_PROBE", "DECODE_PROBE_OPENCV_FIRST"}) {
            const testing::ProbeResult r = testing::probe({"image", path.string()}, {}, program);
            EXPECT_EQ(r.outcome, "DecodeError") << program;
            if (testing::kCanCapMemory) {
                EXPECT_LE(r.growth_kib, 64 << 10) << program;
            }
        }
    }
}

// A program linked with the kit ahead of OpenCV, and one linked the other way round, read every
// format through the kit, pixel for pixel as the program's own cv::imread.
TEST(ImageFileMemory, EitherLinkOrderReadsEveryFormat) {
    TempDir dir;
    for (const Sample& sample : sample_files(dir.path())) {
        SCOPED_TRACE(sample.path.filename().string());
        const cv::Mat reference = cv::imread(sample.path.string(), cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(reference.empty());
        for (const char* program : {"DECODE_PROBE", "DECODE_PROBE_OPENCV_FIRST"}) {
            const testing::ProbeResult r =
                testing::probe({"image", sample.path.string()}, {}, program);
            EXPECT_EQ(r.outcome, "ok") << program;
            EXPECT_EQ(r.rows, reference.rows) << program;
            EXPECT_EQ(r.cols, reference.cols) << program;
            EXPECT_EQ(r.type, reference.type()) << program;
            EXPECT_EQ(r.digest, testing::picture_digest(reference)) << program;
            if (testing::kCanCapMemory) {
                EXPECT_LE(r.growth_kib, 64 << 10) << program;
            }
        }
    }
}

// The kit changes no setting of OpenCV: in a program linked with it (either way), OpenCV's own
// bound on pixels is OpenCV's default or what OPENCV_IO_MAX_IMAGE_PIXELS says, and plain
// cv::imread reads a 9000 x 8000 JPEG, which the kit's reader refuses.
TEST(ImageFileMemory, OpenCVKeepsItsOwnSettings) {
    const std::string var = "OPENCV_IO_MAX_IMAGE_PIXELS";
    const struct {
        std::vector<std::string> env;
        const char* width;
        const char* height;
        const char* outcome;
    } cases[] = {
        {{"-u", var}, "32768", "32768", "passed"},  // OpenCV's default: 2^30 pixels
        {{"-u", var}, "32769", "32768", "refused"},
        {{var + "=4294967296"}, "65536", "32768", "passed"},
        {{var + "=1000"}, "40", "25", "passed"},
        {{var + "=1000"}, "41", "25", "refused"},
        {{var + "=1MB"}, "1025", "1024", "refused"},  // in OpenCV's units: 1 MB is 2^20
    };
    for (const char* program : {"DECODE_PROBE", "DECODE_PROBE_OPENCV_FIRST"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(program) + " " + c.env.back() + " " + c.width + " x " +
                         c.height);
            EXPECT_EQ(testing::probe({"opencv", c.width, c.height}, c.env, program).outcome,
                      c.outcome);
        }
    }

    TempDir dir;
    const std::filesystem::path path = dir / "large.jpg";
    cv::Mat large(8000, 9000, CV_8U);
    cv::randu(large, 0, 256);
    ASSERT_TRUE(cv::imwrite(path.string(), large, {cv::IMWRITE_JPEG_QUALITY, 100}));
    const cv::Mat reference = cv::imread(path.string(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(reference.size(), cv::Size(9000, 8000));
    for (const char* program : {"DECODE_PROBE", "DECODE_PROBE_OPENCV_FIRST"}) {
        SCOPED_TRACE(program);
        const testing::ProbeResult own =
            testing::probe({"imread", path.string()}, {"-u", var}, program);
        EXPECT_EQ(own.outcome, "ok");
        EXPECT_EQ(own.rows, 8000);
        EXPECT_EQ(own.cols, 9000);
        EXPECT_EQ(own.digest, testing::picture_digest(reference));
        EXPECT_EQ(testing::probe({"imread", path.string()}, {var + "=1000000"}, program).outcome,
                  "refused");
        EXPECT_EQ(testing::probe({"image", path.string()}, {"-u", var}, program).outcome,
                  "DecodeError");
    }
}

// OpenCV decodes OpenEXR only where the program's setting allows it: the kit changes nothing,
// and reads such a file only there.
TEST(ImageFileMemory, OpenExrIsReadAsTheProgramsOpenCVAllows) {
    TempDir dir;
    const std::filesystem::path path = dir / "picture.exr";
    ASSERT_TRUE(cv::imwrite(path.string(), gradient(CV_32F)));
    EXPECT_EQ(testing::probe({"image", path.string()}, {"OPENCV_IO_ENABLE_OPENEXR=1"}).outcome,
              "ok");
    EXPECT_EQ(testing::probe({"image", path.string()}, {"OPENCV_IO_ENABLE_OPENEXR=0"}).outcome,
              "OSError");
}

}  // namespace
}  // namespace tavex
