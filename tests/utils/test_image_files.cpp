// The checked image reader: every format OpenCV reads is read, and what OpenCV decodes stays
// within the kit's size bound, whatever the kit's own header reader makes of the bytes. OpenCV
// itself is the reference for what a header means.
#include <gtest/gtest.h>

#include <zlib.h>
#include <cstring>

#include <algorithm>
#include <opencv2/imgcodecs.hpp>
#include <optional>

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

TEST(ImageFiles, HeadersGiveTheSizeTheEncoderWrote) {
    const cv::Mat picture(3, 5, CV_8UC3, cv::Scalar(10, 20, 30));
    for (const char* ext : {".png", ".jpg", ".bmp", ".tiff", ".webp", ".ppm", ".pgm"}) {
        const bool grey = std::string_view(ext) == ".pgm";
        const auto size = image_header_size(encode(ext, grey ? cv::Mat(3, 5, CV_8U) : picture));
        ASSERT_TRUE(size.has_value()) << ext;
        EXPECT_EQ(size->width, 5u) << ext;
        EXPECT_EQ(size->height, 3u) << ext;
    }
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

// Formats the kit does not parse itself go to OpenCV, whose failures become the kit's error.
TEST(ImageFiles, EveryFormatOpenCVWritesIsRead) {
    TempDir dir;
    const struct {
        const char* ext;
        int depth;
        double tolerance;  // largest difference of a channel; lossy formats differ a little
    } formats[] = {
        {".png", CV_8U, 0}, {".bmp", CV_8U, 0},  {".tiff", CV_8U, 0},    {".ppm", CV_8U, 0},
        {".pam", CV_8U, 0}, {".ras", CV_8U, 0},  {".jpg", CV_8U, 8},     {".webp", CV_8U, 8},
        {".jp2", CV_8U, 0}, {".pfm", CV_32F, 0}, {".hdr", CV_32F, 0.01},
    };
    for (const auto& f : formats) {
        SCOPED_TRACE(f.ext);
        const cv::Mat picture = gradient(f.depth);
        const std::filesystem::path path = dir / (std::string("picture") + f.ext);
        ASSERT_TRUE(cv::imwrite(path.string(), picture));
        const cv::Mat read = read_image_file(path, cv::IMREAD_UNCHANGED);
        ASSERT_EQ(read.size(), picture.size());
        ASSERT_EQ(read.type(), picture.type());
        EXPECT_LE(cv::norm(read, picture, cv::NORM_INF), f.tolerance);

        // Only the start: OpenCV's failure (an exception or an empty picture) is the kit's error.
        write_bytes(dir / "cut", read_regular_file(path).substr(0, 16));
        EXPECT_THROW(read_image_file(dir / "cut", cv::IMREAD_UNCHANGED), OSError);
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

// Each hostile file, and a picture in each format the kit hands to OpenCV unparsed, in a process
// of its own: read or refused, the resident memory rising no more than 64 MiB. (How much work a
// refusal may take is the scan bound's, above: a time here would measure the machine's load.)
TEST(ImageFileMemory, HostileFilesAndOtherFormatsCostLittle) {
    TempDir dir;
    const std::string dicom = dicom_with_jpeg("", 32768);
    std::string riff = encode(".webp", cv::Mat(3, 5, CV_8UC3, cv::Scalar(1, 2, 3))).substr(0, 12);
    riff += "VP8X" + le32(11) + std::string(22, '\0');  // libwebp wants 10
    const struct {
        const char* what;
        std::string bytes;
        const char* outcome;
    } cases[] = {
        {"a 22-byte PGM of 1024 x 1048576 at 16 bits", "P5 1024#1048576\n65535\n", "DecodeError"},
        {"a TIFF whose first of two widths is 30000",
         tiff_file({{256, 30000}, {256, 1}, {257, 60000}}, std::string(16000, '\x7f')),
         "DecodeError"},
        {"a TIFF of one pixel in one tile of 16384 x 8192, deflated",
         tiff_file({{256, 1}, {257, 1}}, deflated_zeros(std::size_t{1} << 27), {{16384, 8192}}, 8),
         "DecodeError"},
        {"DICOM data embedding a JPEG of 32768^2 behind 'P61'",
         dicom_with_jpeg("P61 1 255\n", 32768), "DecodeError"},
        {"that DICOM data behind a RIFF/WEBP header libwebp rejects",
         riff + dicom.substr(riff.size()), "DecodeError"},
        {"an 8192^2 progressive JPEG with 3,000 empty scans", progressive_jpeg(8192, 8192, 3000),
         "DecodeError"},
    };
    int index = 0;
    const auto check = [&](const std::filesystem::path& path, const char* outcome) {
        const testing::ProbeResult r = testing::probe({"image", path.string()});
        EXPECT_EQ(r.outcome, outcome);
        if (testing::kCanCapMemory) {
            EXPECT_LE(r.growth_kib, 64 << 10);
        }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::filesystem::path path = dir / std::to_string(index++);
        write_bytes(path, c.bytes);
        check(path, c.outcome);
    }
    for (const char* ext : {".jp2", ".hdr", ".pfm", ".pam", ".ras"}) {
        SCOPED_TRACE(ext);
        const std::filesystem::path path = dir / (std::string("picture") + ext);
        const bool real = std::string_view(ext) == ".hdr" || std::string_view(ext) == ".pfm";
        ASSERT_TRUE(cv::imwrite(path.string(), gradient(real ? CV_32F : CV_8U)));
        check(path, "ok");
    }
}

// OpenCV reads its own bound from the environment once, as its library starts: in a program
// linked with the kit, the bound is the kit's, or a stricter one the user set.
TEST(ImageFileMemory, OpenCVsOwnBoundIsTheKits) {
    const std::string var = "OPENCV_IO_MAX_IMAGE_PIXELS";
    const struct {
        std::vector<std::string> env;
        const char* width;
        const char* height;
        const char* outcome;
    } cases[] = {
        {{"-u", var}, "8192", "8192", "passed"},  // the kit's bound: 2^26 pixels
        {{"-u", var}, "8193", "8192", "refused"},
        {{var + "=4294967296"}, "8193", "8192", "refused"},  // a laxer setting is lowered
        {{var + "=lots"}, "8193", "8192", "refused"},        // one OpenCV cannot read, replaced
        {{var + "=1000"}, "40", "25", "passed"},             // a stricter one is kept
        {{var + "=1000"}, "41", "25", "refused"},
        {{var + "=1MB"}, "1025", "1024", "refused"},  // in OpenCV's units: 1 MB is 2^20
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env.back() + " " + c.width + " x " + c.height);
        EXPECT_EQ(testing::probe({"opencv", c.width, c.height}, c.env).outcome, c.outcome);
    }
}

// A program that lists OpenCV ahead of the kit when it links finds OpenCV's own reader of the
// setting first and keeps OpenCV's default bound: there the kit reads only the formats whose
// headers it checks itself.
TEST(ImageFileMemory, WithoutOpenCVsBoundOnlyCheckedFormatsAreRead) {
    const char* program = "DECODE_PROBE_OPENCV_FIRST";
    EXPECT_EQ(
        testing::probe({"opencv", "8193", "8192"}, {"-u", "OPENCV_IO_MAX_IMAGE_PIXELS"}, program)
            .outcome,
        "passed");
    TempDir dir;
    ASSERT_TRUE(cv::imwrite((dir / "picture.hdr").string(), gradient(CV_32F)));
    ASSERT_TRUE(cv::imwrite((dir / "picture.png").string(), gradient(CV_8U)));
    EXPECT_EQ(testing::probe({"image", (dir / "picture.hdr").string()}, {}, program).outcome,
              "DecodeError");
    EXPECT_EQ(testing::probe({"image", (dir / "picture.png").string()}, {}, program).outcome, "ok");
}

}  // namespace
}  // namespace tavex
