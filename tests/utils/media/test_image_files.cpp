// The kit's image reader: every picture is decoded by OpenCV's codecs in a process of the kit
// under limits, and read back exactly as OpenCV's cv::imread (a file) or cv::imdecode (bytes) gives
// it in the program: OpenCV itself is the reference for every pixel. Hostile pictures cost the
// program no more than the picture they give, and the reader no more than its limits.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <set>
#include <thread>

// jpeglib.h wants size_t and FILE declared before it.
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

#include "../../support/child_process.h"
#include "../../support/ctest_env.h"
#include "../../support/test_support.h"
#include "../decode_probe_client.h"
#include "../memory_ceiling.h"
#include "image_fixtures.h"
#include "utils/errors.h"
#include "utils/media/imageFiles.h"
#include "utils/outsideFiles.h"

namespace tavex {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// A variable of the environment set for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value, 1);
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// `path` read through the kit as a file and as bytes, against cv::imread and cv::imdecode of the
// same: the same pixels, or (where OpenCV gives nothing) the kit's OSError.
void expect_read_as_opencv_reads(const fs::path& path, int flags) {
    SCOPED_TRACE(path.filename().string() + " flags " + std::to_string(flags));
    const cv::Mat reference = cv::imread(path.string(), flags);
    if (reference.empty()) {
        EXPECT_THROW(read_image_file(path, flags), OSError);
    } else {
        expect_same_picture(read_image_file(path, flags), reference);
    }
    const std::string bytes = read_regular_file(path);
    const cv::Mat decoded = imdecode(bytes, flags);
    cv::Mat read;
    if (decoded.empty()) {
        EXPECT_THROW(decode_image(bytes, flags, "bytes", read), OSError);
    } else {
        decode_image(bytes, flags, "bytes", read);
        expect_same_picture(read, decoded);
    }
}

// Every format and variant OpenCV writes, each depth it writes them in.
void write_opencv_files(const fs::path& dir) {
    const cv::Mat colour = gradient(CV_8U);
    cv::Mat grey, alpha, wide, wide_grey, real, real_grey, real_alpha;
    cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
    cv::cvtColor(colour, alpha, cv::COLOR_BGR2BGRA);
    colour.convertTo(wide, CV_16U, 251);
    grey.convertTo(wide_grey, CV_16U, 251);
    real = gradient(CV_32F);
    cv::cvtColor(real, real_grey, cv::COLOR_BGR2GRAY);
    cv::cvtColor(real, real_alpha, cv::COLOR_BGR2BGRA);
    cv::Mat doubles;
    real_grey.convertTo(doubles, CV_64F);
    const struct {
        const char* name;
        const cv::Mat& picture;
        std::vector<int> params;
    } files[] = {
        {"png", colour, {}},
        {"alpha.png", alpha, {}},
        {"grey.png", grey, {}},
        {"16.png", wide, {}},
        {"grey16.png", wide_grey, {}},
        {"rle.png", colour, {cv::IMWRITE_PNG_STRATEGY, cv::IMWRITE_PNG_STRATEGY_RLE}},
        {"bilevel.png", grey, {cv::IMWRITE_PNG_BILEVEL, 1}},
        {"jpg", colour, {}},
        {"grey.jpg", grey, {}},
        {"progressive.jpg", colour, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}},
        {"optimized.jpg", colour, {cv::IMWRITE_JPEG_OPTIMIZE, 1, cv::IMWRITE_JPEG_QUALITY, 100}},
        {"restarts.jpg", colour, {cv::IMWRITE_JPEG_RST_INTERVAL, 1}},
        {"bmp", colour, {}},
        {"grey.bmp", grey, {}},
        {"tiff", colour, {}},
        {"alpha.tiff", alpha, {}},
        {"grey.tiff", grey, {}},
        {"16.tiff", wide, {}},
        {"float.tiff", real, {}},
        {"double.tiff", doubles, {}},
        {"lzw.tiff", colour, {cv::IMWRITE_TIFF_COMPRESSION, 5}},
        {"webp", colour, {cv::IMWRITE_WEBP_QUALITY, 80}},
        {"lossless.webp", colour, {cv::IMWRITE_WEBP_QUALITY, 101}},
        {"alpha.webp", alpha, {cv::IMWRITE_WEBP_QUALITY, 80}},
        {"ppm", colour, {}},
        {"ascii.ppm", colour, {cv::IMWRITE_PXM_BINARY, 0}},
        {"pgm", grey, {}},
        {"16.pgm", wide_grey, {}},
        {"pbm", grey, {}},
        {"pam", colour, {}},
        {"grey.pam", grey, {}},
        {"16.pam", wide, {}},
        {"ras", colour, {}},
        {"grey.ras", grey, {}},
        {"jp2", colour, {}},
        {"grey.jp2", grey, {}},
        {"16.jp2", wide, {}},
        {"lossy.jp2", colour, {cv::IMWRITE_JPEG2000_COMPRESSION_X1000, 200}},
        {"pfm", real, {}},
        {"grey.pfm", real_grey, {}},
        {"hdr", real, {}},
        {"exr", real, {}},
        {"half.exr", real_alpha, {cv::IMWRITE_EXR_TYPE, cv::IMWRITE_EXR_TYPE_HALF}},
        {"grey.exr", real_grey, {}},
        {"piz.exr", real, {cv::IMWRITE_EXR_COMPRESSION, cv::IMWRITE_EXR_COMPRESSION_PIZ}},
        {"b44.exr",
         real_alpha,
         {cv::IMWRITE_EXR_TYPE, cv::IMWRITE_EXR_TYPE_HALF, cv::IMWRITE_EXR_COMPRESSION,
          cv::IMWRITE_EXR_COMPRESSION_B44}},
        {"dwab.exr", real, {cv::IMWRITE_EXR_COMPRESSION, cv::IMWRITE_EXR_COMPRESSION_DWAB}},
    };
    for (const auto& f : files) {
        const std::string name = std::strchr(f.name, '.') ? f.name : std::string("x.") + f.name;
        EXPECT_TRUE(cv::imwrite((dir / ("opencv-" + name)).string(), f.picture, f.params)) << name;
    }
}

// A broad corpus of valid pictures, each written by the library or tool that writes its format
// (OpenCV, PIL, ImageMagick, libtiff's and OpenEXR's tools, the OpenEXR library), and the files
// earlier rounds refused that cv::imread reads: each read as OpenCV reads it, from a file and
// from bytes, in full and in colour.
TEST(ImageFiles, ValidPicturesAreReadAsOpenCVReadsThem) {
    TempDir dir;
    const fs::path corpus = dir / "corpus";
    fs::create_directories(corpus);
    write_opencv_files(corpus);
    // OpenEXR's tools derive their files from two of OpenCV's.
    ChildProcess script(ctest_path("TAVEX_PYTHON"), {ctest_path("IMAGE_CORPUS"), corpus.string(),
                                                     "--exr", (corpus / "opencv-x.exr").string(),
                                                     (corpus / "opencv-half.exr").string()});
    ASSERT_TRUE(script.started());
    ASSERT_EQ(script.stop(0), 0) << script.output();
    for (const char* name : {"manifest.exr", "two-parts.exr", "chroma.exr", "deep.exr"})
        fs::copy_file(fs::path(ctest_path("EXR_FIXTURES")) / name,
                      corpus / ("openexr-" + std::string(name)));
    // TIFF sizes stored as BYTE and as SSHORT, which libtiff takes.
    write_bytes(corpus / "sizes-byte.tif",
                tiff_file({{256, 5}, {257, 3}}, "abcdefghijklmno", std::nullopt, 1, 1));
    write_bytes(corpus / "sizes-sshort.tif",
                tiff_file({{256, 5}, {257, 3}}, "abcdefghijklmno", std::nullopt, 1, 8));

    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(corpus)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const fs::path& path : files) {
        for (const int flags : {cv::IMREAD_UNCHANGED, cv::IMREAD_COLOR})
            expect_read_as_opencv_reads(path, flags);
    }

    // The files the kit refused before that OpenCV reads, at the size they store.
    const struct {
        const char* name;
        int width, height;
    } named[] = {
        {"tiff-tiled16-none.tif", 64, 48},  // which cv::imdecode does not read (above)
        {"openexr-manifest.exr", 64, 48},     {"sizes-byte.tif", 5, 3},
        {"sizes-sshort.tif", 5, 3},           {"openexr-two-parts.exr", 64, 48},  // its first part
        {"pil-tiles8-640x480.jp2", 640, 480},
    };
    for (const auto& n : named) {
        SCOPED_TRACE(n.name);
        const cv::Mat read = read_image_file(corpus / n.name, cv::IMREAD_UNCHANGED);
        EXPECT_EQ(read.size(), cv::Size(n.width, n.height));
    }
}

// Where numbers, comments and repeated entries of a header can be read two ways, and data that
// only looks like one of the formats: OpenCV's own reading decides.
TEST(ImageFiles, TrickyHeadersAreReadAsOpenCVReadsThem) {
    TempDir dir;
    const std::string twelve(12, '\x40');
    const std::string webp = encode(".webp", cv::Mat(3, 5, CV_8UC3, cv::Scalar(1, 2, 3)));
    std::string no_signature = webp;  // lossless, as OpenCV writes WebP by default
    no_signature[20] = '\x01';
    // A PNG whose comment puts DICOM's mark where DICOM's decoder looks for it, after PNG's
    // decoder has taken the data: read as a PNG.
    std::string comment = std::string("Comment\0", 8) + std::string(79, '-') + "DICM";
    std::string rows;
    for (int y = 0; y < 3; ++y) rows += '\0' + std::string(4, static_cast<char>(60 * y));
    const std::string marked =
        png_file(4, 3, 8, 0, zlib_zeros(rows, 0), png_chunk("tEXt", comment));
    ASSERT_EQ(marked.substr(128, 4), "DICM");
    const std::string cases[] = {
        marked,
        "P5 4#3\n255\n" + twelve,  // '#' ends the number; it starts no comment
        "P5\n# a comment\n4 3\n255\n" + twelve,
        "P5 4\r#c\r3 255\n" + twelve,  // a comment ends at a carriage return too
        "P2\t4\v3\f255 1 2 3 4 5 6 7 8 9 10 11 12\n",
        tiff_file({{256, 2}, {256, 3}, {257, 2}}, "abcdef"),  // the first of two widths holds
        tiff_file({{256, 3}, {256, 2}, {257, 2}}, "abcdef"),
        tiff_file({{256, 5}, {257, 3}}, zlib_zeros("", 256), {{16, 16}}, 8),  // tiles larger
        // Radiance HDR read through a 128-byte line buffer: a longer line comes in pieces.
        "#?RADIANCE\n" + std::string(127, 'x') + "FORMAT=32-bit_rle_rgbe\n# c\n\n-Y 3 +X 4\n" +
            std::string(48, '\x40'),
        "PF\n4 3\n-1.0\n" + std::string(144, '\0'),
        "Pf\n4\t3\n1\n" + std::string(48, '\0'),
        "P7\n# a comment\nWIDTH 4  \nHEIGHT\t3\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\n" +
            twelve,
        sun_raster_declaring(4, 3).replace(12, 4, be32(8)) + twelve,
        bigtiff_declaring(2, 3, "abcdef"),
        // Data no decoder takes: no blank after the PNM magic, a VP8X chunk of the wrong size, a
        // VP8L stream without its signature byte, a JPEG start without a marker after it.
        "P61 1 255\n" + std::string(40, '\0'),
        webp.substr(0, 12) + "VP8X" + le32(11) + std::string(22, '\0'),
        no_signature,
        std::string("\xFF\xD8\xFE\x00\x04xy", 7),
    };
    for (const std::string& bytes : cases) {
        write_bytes(dir / "data", bytes);
        for (const int flags : {cv::IMREAD_UNCHANGED, cv::IMREAD_GRAYSCALE})
            expect_read_as_opencv_reads(dir / "data", flags);
    }
}

// PAM pictures with alpha read with another number of channels, which OpenCV's decoder gets wrong
// (and for grey and alpha read as grey, writes past the end of the picture): the kit gives what
// the same pixels stored as PNG give with the same flags. Grey made of colour is compared with the
// same colours stored as PAM without alpha, which OpenCV's decoder makes grey correctly (PNG's
// library weighs the colours its own way).
TEST(ImageFiles, PamWithAlphaIsConvertedAsPngOfTheSamePixels) {
    TempDir dir;
    const int flag_cases[] = {cv::IMREAD_COLOR, cv::IMREAD_GRAYSCALE,
                              cv::IMREAD_COLOR | cv::IMREAD_ANYDEPTH,
                              cv::IMREAD_GRAYSCALE | cv::IMREAD_ANYDEPTH, cv::IMREAD_ANYCOLOR,
                              cv::IMREAD_REDUCED_COLOR_2, cv::IMREAD_REDUCED_GRAYSCALE_2,
                              // Negative: the bits of IMREAD_REDUCED_* do not count.
                              -9, -14};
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
            const std::string bytes = read_regular_file(f.pam);
            for (const int flags : flag_cases) {
                SCOPED_TRACE(f.pam + " flags " + std::to_string(flags));
                const bool grey =
                    (flags & cv::IMREAD_COLOR) == 0 && (flags & cv::IMREAD_ANYCOLOR) == 0;
                const cv::Mat reference =
                    cv::imread(grey ? f.grey_reference : f.colour_reference, flags);
                ASSERT_EQ(reference.channels(), grey ? 1 : 3);
                ASSERT_EQ(reference.depth(), (flags & cv::IMREAD_ANYDEPTH) ? depth : CV_8U);
                expect_same_picture(read_image_file(f.pam, flags), reference);
                cv::Mat decoded;
                decode_image(bytes, flags, "pam", decoded);
                expect_same_picture(decoded, reference);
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
    expect_same_picture(read, expected);

    // Pictures of single bits (MAXVAL 1) take the decoder's own path, which is right: as OpenCV
    // reads them, those of two samples (which it reads only converted) included.
    for (const char* tuple : {"BLACKANDWHITE", "GRAYSCALE_ALPHA", "RGB", "RGB_ALPHA"}) {
        const int samples = std::string_view(tuple) == "BLACKANDWHITE" ? 1
                            : std::string_view(tuple) == "RGB"         ? 3
                                                                       : 2 + 2 * (tuple[0] == 'R');
        std::string bits = "P7\nWIDTH 9\nHEIGHT 3\nDEPTH " + std::to_string(samples) +
                           "\nMAXVAL 1\nTUPLTYPE " + tuple + "\nENDHDR\n";
        for (int i = 0; i < 27 * samples; ++i) bits += static_cast<char>(i * 7 % 5 == 0);
        write_bytes(dir / "bits.pam", bits);
        for (const int flags : {cv::IMREAD_UNCHANGED, cv::IMREAD_COLOR, cv::IMREAD_GRAYSCALE})
            expect_read_as_opencv_reads(dir / "bits.pam", flags);
    }
}

// Every flag cv::imread takes is read as OpenCV reads it, negative ones too (-9 is
// IMREAD_UNCHANGED without IMREAD_LOAD_GDAL). With IMREAD_LOAD_GDAL set (-2, 9, 24, ...) OpenCV
// keeps the decoder's own type: cv::imdecode with its own decoders, cv::imread through GDAL. The
// kit never uses GDAL, so a file that GDAL does not read is read as its bytes are.
TEST(ImageFiles, EveryFlagIsReadAsOpenCVReadsIt) {
    TempDir dir;
    write_opencv_files(dir.path());
    const int flag_cases[] = {-2, -9, -10, -13, -14, -16, INT_MIN, cv::IMREAD_LOAD_GDAL,
                              9,  24, 26,  136, 17};
    for (const char* name :
         {"opencv-alpha.png", "opencv-16.png", "opencv-x.jpg", "opencv-float.tiff", "opencv-x.webp",
          "opencv-x.pfm", "opencv-x.ras", "opencv-x.hdr", "opencv-16.jp2", "opencv-x.exr"}) {
        const fs::path path = dir / name;
        const std::string bytes = read_regular_file(path);
        for (const int flags : flag_cases) {
            SCOPED_TRACE(std::string(name) + " flags " + std::to_string(flags));
            const cv::Mat decoded = imdecode(bytes, flags);
            cv::Mat read;
            if (decoded.empty()) {
                EXPECT_THROW(decode_image(bytes, flags, name, read), OSError);
            } else {
                decode_image(bytes, flags, name, read);
                expect_same_picture(read, decoded);
            }
            cv::Mat reference = cv::imread(path.string(), flags);
            if (reference.empty() && (flags & cv::IMREAD_LOAD_GDAL) != 0) reference = decoded;
            if (reference.empty()) {
                EXPECT_THROW(read_image_file(path, flags), OSError);
            } else {
                expect_same_picture(read_image_file(path, flags), reference);
            }
        }
    }
}

// Each way a picture fails is the kit's error naming it: OSError for data OpenCV does not read,
// DecodeError for a picture past the bound, DICOM data, and the reader's own end at a limit.
// The caller goes on reading.
TEST(ImageFiles, FailuresAreTheKitsErrors) {
    TempDir dir;
    const cv::Mat picture(4, 6, CV_8UC3, cv::Scalar(0, 128, 255));
    ASSERT_TRUE(cv::imwrite((dir / "good.png").string(), picture));
    const auto good_reads = [&] {
        const cv::Mat read = read_image_file(dir / "good.png", cv::IMREAD_COLOR);
        expect_same_picture(read, picture);
        // Decoded at half size as asked.
        const cv::Mat half = read_image_file(dir / "good.png", cv::IMREAD_REDUCED_COLOR_2);
        expect_same_picture(half, cv::Mat(2, 3, CV_8UC3, cv::Scalar(0, 128, 255)));
    };
    good_reads();

    const auto expect_error = [&](const fs::path& path, auto kind, const std::string& says) {
        using Error = decltype(kind);
        SCOPED_TRACE(path.filename().string());
        const std::string bytes = read_regular_file(path);
        cv::Mat read = picture.clone();
        for (const bool file : {true, false}) {
            try {
                if (file) {
                    read_image_file(path, cv::IMREAD_UNCHANGED);
                } else {
                    decode_image(bytes, cv::IMREAD_UNCHANGED, path.string(), read);
                }
                ADD_FAILURE() << "read";
            } catch (const Error& e) {
                EXPECT_NE(std::string(e.what()).find("'" + path.string() + "'"), std::string::npos)
                    << e.what();
                EXPECT_NE(std::string(e.what()).find(says), std::string::npos) << e.what();
            }
        }
        EXPECT_TRUE(read.empty());  // the destination is not left half written
    };
    // 69 bytes declaring 10^10 pixels: OpenCV's own bound, set for the reader, refuses them.
    write_bytes(dir / "bomb.png", png_declaring(100000, 100000));
    expect_error(dir / "bomb.png", DecodeError(""), "more pixels than the 67108864 read");
    write_bytes(dir / "cut.png", png_declaring(64, 64));
    write_bytes(dir / "text.png", "not a picture");
    for (const char* name : {"cut.png", "text.png"})
        expect_error(dir / name, OSError(""), "cannot identify image file");
    write_bytes(dir / "scan.dcm", dicom_with_jpeg("", 64));
    expect_error(dir / "scan.dcm", DecodeError(""), "is DICOM data, which is not read");
    EXPECT_THROW(read_image_file(dir / "none.png", cv::IMREAD_COLOR), FileNotFoundError);

    // The reader's limits, each lowered: a picture that needs more ends the reader, not this
    // program. (A 1 x 1 PNG whose 400 text chunks each inflate to 8 MiB keeps its decoder busy
    // for seconds in 3 MB.)
    const std::string text = png_chunk("zTXt", std::string("k\0\0", 3) + zlib_zeros("", 8 << 20));
    std::string texts;
    for (int i = 0; i < 400; ++i) texts += text;
    write_bytes(dir / "texts.png",
                png_file(1, 1, 8, 0, zlib_zeros(std::string(2, '\0'), 0), texts));
    // Its 384 MiB of pixels (16-bit RGB) pass the lowered limit on the memory held; a small
    // picture still reads under that limit.
    write_bytes(dir / "large.png",
                png_file(8192, 8192, 16, 2, zlib_zeros("", std::uint64_t{8192} * (6 * 8192 + 1))));
    const struct {
        const char* setting;
        const char* value;
        const char* file;
        const char* says;
    } limits[] = {
        {"TAVEX_IMAGE_MEMORY_MIB", "256", "large.png",
         "the decoder needed more than 256 MiB for it (TAVEX_IMAGE_MEMORY_MIB)"},
        {"TAVEX_IMAGE_CPU_SECONDS", "1", "texts.png",
         "the decoder took longer than 1 s of processor time on it (TAVEX_IMAGE_CPU_SECONDS)"},
        {"TAVEX_IMAGE_TIMEOUT_SECONDS", "1", "texts.png",
         "the decoder took longer than 1 s on it (TAVEX_IMAGE_TIMEOUT_SECONDS)"},
    };
    for (const auto& l : limits) {
        SCOPED_TRACE(l.setting);
        {
            const ScopedEnv lowered(l.setting, l.value);
            expect_error(dir / l.file, DecodeError(""), l.says);
            good_reads();
        }
        good_reads();
    }
    // Below the reader's own footprint a memory limit would not be the one that holds.
    for (const char* wrong_value : {"lots", "255"}) {
        const ScopedEnv wrong("TAVEX_IMAGE_MEMORY_MIB", wrong_value);
        try {
            read_image_file(dir / "good.png", cv::IMREAD_COLOR);
            ADD_FAILURE() << "read";
        } catch (const ValueError& e) {
            EXPECT_NE(std::string(e.what()).find("TAVEX_IMAGE_MEMORY_MIB must be a whole number "
                                                 "from 256"),
                      std::string::npos)
                << e.what();
        }
    }
}

// A refusal is the kit's error, its message starting as ever, and says what OpenCV said: its
// exception, or what it and its codecs' libraries wrote. The kit's bound on pixels is named only
// where it is what refused.
TEST(ImageFiles, RefusalsSayWhatOpenCVSaid) {
    TempDir dir;
    const struct {
        const char* name;
        std::string bytes;
        const char* kit;     // the kit's words, after the name (none: OSError)
        const char* opencv;  // OpenCV's
    } cases[] = {
        {"wide.tif", tiff_file({{256, 1048577}, {257, 1}}, ""), "is wider than OpenCV reads",
         "(-215:Assertion failed) static_cast<size_t>(size.width) <= CV_IO_MAX_IMAGE_WIDTH"},
        {"tall.tif", tiff_file({{256, 16}, {257, 4194304}}, ""), "is taller than OpenCV reads",
         "(-215:Assertion failed) static_cast<size_t>(size.height) <= CV_IO_MAX_IMAGE_HEIGHT"},
        {"bomb.png", png_declaring(100000, 100000), "has more pixels than the 67108864 read",
         "pixels <= CV_IO_MAX_IMAGE_PIXELS"},
        {"cut.pgm", "P5 4 3\n255\nab", nullptr, "Unexpected end of input stream"},
        {"cut.png", png_declaring(64, 64), nullptr, "libpng error: "},
    };
    for (const auto& c : cases) {
        const fs::path path = dir / c.name;
        write_bytes(path, c.bytes);
        const std::string start = c.kit ? "image '" + path.string() + "' " + c.kit
                                        : "cannot identify image file '" + path.string() + "'";
        for (const bool file : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (file ? " file" : " bytes"));
            try {
                cv::Mat read;
                if (file) {
                    read = read_image_file(path, cv::IMREAD_UNCHANGED);
                } else {
                    decode_image(c.bytes, cv::IMREAD_UNCHANGED, path.string(), read);
                }
                ADD_FAILURE() << "read";
            } catch (const std::exception& e) {
                const std::string message = e.what();
                EXPECT_EQ(c.kit != nullptr, dynamic_cast<const DecodeError*>(&e) != nullptr);
                EXPECT_EQ(c.kit == nullptr, dynamic_cast<const OSError*>(&e) != nullptr);
                EXPECT_TRUE(message.starts_with(start)) << message;
                EXPECT_NE(message.find(c.opencv), std::string::npos) << message;
                EXPECT_EQ(message.find('\n'), std::string::npos) << message;
            }
        }
    }
    // The same bytes give the same words each time: OpenCV's log stamps ("[ERROR:0@0.122] ", its
    // level, thread and the time since the reader started) are left out.
    cv::Mat noise(64, 64, CV_8UC3);
    cv::randu(noise, 0, 256);
    const std::string jp2 = encode(".jp2", noise);
    std::set<std::string> said;
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        try {
            cv::Mat read;
            decode_image(jp2.substr(0, jp2.size() / 2), cv::IMREAD_UNCHANGED, "half.jp2", read);
            ADD_FAILURE() << "read";
        } catch (const OSError& e) {
            said.insert(e.what());
        }
    }
    ASSERT_EQ(said.size(), 1u) << *said.begin() << "\n" << *said.rbegin();
    EXPECT_NE(said.begin()->find("(OpenCV says: global "), std::string::npos) << *said.begin();
    EXPECT_NE(said.begin()->find("OpenJPEG2000: "), std::string::npos) << *said.begin();
    EXPECT_EQ(said.begin()->find("[ERROR:"), std::string::npos) << *said.begin();

    // Where OpenCV says nothing, neither does the kit.
    write_bytes(dir / "text.png", "not a picture");
    try {
        read_image_file(dir / "text.png", cv::IMREAD_COLOR);
        ADD_FAILURE() << "read";
    } catch (const OSError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "cannot identify image file '" + (dir / "text.png").string() + "'");
    }
}

// How the JPEG library writes a JPEG, in shapes OpenCV does not ask of it: luma sampled `h` x `v`
// (chroma 1 x 1), the scan script `scans` (none: one scan of every component; or the library's
// own progression), and arithmetic coding.
struct JpegWriting {
    int h = 2, v = 2;
    std::vector<jpeg_scan_info> scans = {};
    bool progressive = false;
    bool arithmetic = false;
};

std::string libjpeg_encode(const cv::Mat& bgr, const JpegWriting& how) {
    jpeg_compress_struct c;
    jpeg_error_mgr errors;
    c.err = jpeg_std_error(&errors);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = static_cast<JDIMENSION>(bgr.cols);
    c.image_height = static_cast<JDIMENSION>(bgr.rows);
    c.input_components = 3;
    c.in_color_space = JCS_EXT_BGR;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    c.comp_info[0].h_samp_factor = how.h;
    c.comp_info[0].v_samp_factor = how.v;
    c.arith_code = how.arithmetic;
    if (how.progressive) jpeg_simple_progression(&c);
    if (!how.scans.empty()) {
        c.scan_info = how.scans.data();
        c.num_scans = static_cast<int>(how.scans.size());
    }
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<uchar*>(bgr.ptr(static_cast<int>(c.next_scanline)));
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::string bytes(reinterpret_cast<const char*>(out), size);
    std::free(out);
    return bytes;
}

// Where each scan of a JPEG begins (its SOS marker, which its entropy-coded data cannot hold).
std::vector<std::size_t> scan_starts(const std::string& jpeg) {
    std::vector<std::size_t> at;
    for (std::size_t p = jpeg.find("\xFF\xDA"); p != std::string::npos;
         p = jpeg.find("\xFF\xDA", p + 2))
        at.push_back(p);
    return at;
}

// A JPEG cut short reads whole only where just its end marker (EOI, 2 bytes) is missing, as
// cameras, MJPEG streams and writers stopped before the trailer leave it: from memory as from a
// file, as cv::imread reads the file, with the complete JPEG's pixels. Data that ends before the
// picture is complete is refused from memory as cut short (cv::imdecode refuses it, or fills the
// rows left with others; the file, as cv::imread reads it, holds the rows the JPEG library made
// up): inside its rows (one byte more cut, or where a restart interval begins), and where a scan
// begins or inside its header, in a JPEG of several scans (progressive, or sequential with a scan
// for each component), whose rows are all there but without the detail or colour of the scans
// missing. An arithmetic-coded JPEG, whose decoding cannot tell where its data ended, reads only
// whole.
TEST(ImageFiles, AJpegCutShortReadsWholeOnlyWhereJustItsEndMarkerIsMissing) {
    TempDir dir;
    cv::Mat smooth(333, 517, CV_8UC3);
    for (int y = 0; y < smooth.rows; ++y)
        for (int x = 0; x < smooth.cols; ++x)
            smooth.at<cv::Vec3b>(y, x) = {static_cast<uchar>(x / 2), static_cast<uchar>(y / 2),
                                          static_cast<uchar>((x + y) / 4)};
    cv::Mat noise(480, 640, CV_8UC3), grey;
    cv::RNG(69).fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::cvtColor(smooth, grey, cv::COLOR_BGR2GRAY);
    const std::vector<jpeg_scan_info> per_component = {
        {1, {0}, 0, 63, 0, 0}, {1, {1}, 0, 63, 0, 0}, {1, {2}, 0, 63, 0, 0}};
    // Every coefficient sent at full precision at once: the scans' bands alone tell what is
    // missing.
    const std::vector<jpeg_scan_info> spectral = {{3, {0, 1, 2}, 0, 0, 0, 0},
                                                  {1, {0}, 1, 5, 0, 0},
                                                  {1, {2}, 1, 63, 0, 0},
                                                  {1, {1}, 1, 63, 0, 0},
                                                  {1, {0}, 6, 63, 0, 0}};
    const struct {
        const char* what;
        std::string whole;
        bool reads_without_eoi = true;
    } jpegs[] = {
        {"quality 90, odd size", encode(".jpg", smooth, {cv::IMWRITE_JPEG_QUALITY, 90})},
        {"noise", encode(".jpg", noise)},
        {"grey", encode(".jpg", grey, {cv::IMWRITE_JPEG_QUALITY, 90})},
        {"restart markers", encode(".jpg", smooth, {cv::IMWRITE_JPEG_RST_INTERVAL, 3})},
        {"4:4:4", libjpeg_encode(smooth, {.h = 1, .v = 1})},
        {"4:2:2", libjpeg_encode(smooth, {.h = 2, .v = 1})},
        {"4:4:0", libjpeg_encode(smooth, {.h = 1, .v = 2})},
        {"4:1:1", libjpeg_encode(noise, {.h = 4, .v = 1})},
        {"progressive", encode(".jpg", smooth, {cv::IMWRITE_JPEG_PROGRESSIVE, 1})},
        {"progressive noise", encode(".jpg", noise, {cv::IMWRITE_JPEG_PROGRESSIVE, 1})},
        {"grey progressive", encode(".jpg", grey, {cv::IMWRITE_JPEG_PROGRESSIVE, 1})},
        {"progressive, restart markers",
         encode(".jpg", smooth,
                {cv::IMWRITE_JPEG_PROGRESSIVE, 1, cv::IMWRITE_JPEG_RST_INTERVAL, 2})},
        {"progressive by bands only", libjpeg_encode(smooth, {.scans = spectral})},
        {"a scan for each component", libjpeg_encode(smooth, {.scans = per_component})},
        {"arithmetic coding", libjpeg_encode(noise, {.arithmetic = true}), false},
        {"progressive, arithmetic coding",
         libjpeg_encode(smooth, {.progressive = true, .arithmetic = true}), false},
    };
    const fs::path path = dir / "cut.jpg";
    for (const auto& [what, whole, reads_without_eoi] : jpegs) {
        const std::vector<std::size_t> scans = scan_starts(whole);
        ASSERT_FALSE(scans.empty()) << what;
        const std::string refused = std::string("image 'cut' is cut short: its data ends before ") +
                                    (scans.size() > 1 ? "its last scan" : "its last row");
        // Where the bytes end, and whether they read whole.
        std::vector<std::pair<std::size_t, bool>> cuts = {{whole.size() - 1, reads_without_eoi},
                                                          {whole.size() - 2, reads_without_eoi},
                                                          {whole.size() - 3, false}};
        for (std::size_t i = 1; i < scans.size(); ++i) cuts.emplace_back(scans[i], false);
        if (scans.size() > 1) cuts.emplace_back(scans[1] + 4, false);  // in a scan's header
        std::size_t last_restart = 0;  // (a restart marker, RST0 to RST7, in the last scan)
        for (std::size_t p = whole.find('\xFF', scans.back() + 2); p < whole.size() - 1;
             p = whole.find('\xFF', p + 1))
            if ((static_cast<unsigned char>(whole[p + 1]) & 0xF8) == 0xD0) last_restart = p;
        if (last_restart != 0) cuts.emplace_back(last_restart, false);
        for (const auto& [end, reads_whole] : cuts) {
            const std::string bytes = whole.substr(0, end);
            write_bytes(path, bytes);
            for (const int flags :
                 {cv::IMREAD_COLOR, cv::IMREAD_GRAYSCALE, cv::IMREAD_REDUCED_COLOR_2}) {
                SCOPED_TRACE(std::string(what) + ", " + std::to_string(end) + " of " +
                             std::to_string(whole.size()) + " bytes, flags " +
                             std::to_string(flags));
                const cv::Mat file = cv::imread(path.string(), flags);
                if (file.empty()) {
                    EXPECT_THROW(read_image_file(path, flags), OSError);
                } else {
                    expect_same_picture(read_image_file(path, flags), file);
                }
                cv::Mat read;
                if (reads_whole) {
                    expect_same_picture(file, imdecode(whole, flags));
                    decode_image(bytes, flags, "cut", read);
                    expect_same_picture(read, file);
                } else {
                    try {
                        decode_image(bytes, flags, "cut", read);
                        ADD_FAILURE() << "read";
                    } catch (const DecodeError& e) {
                        EXPECT_EQ(std::string(e.what()), refused);
                    }
                    EXPECT_TRUE(read.empty());
                }
            }
        }
    }
}

// The image reader of a package folder of its own: a new server, whatever was read before.
class ReaderOfItsOwn {
public:
    ReaderOfItsOwn() {
        for (const auto& platform : fs::directory_iterator(package_ / "lib")) {
            const fs::path reader = platform.path() / "tavex_image_reader";
            if (!fs::exists(reader)) continue;
            const fs::path copy = dir_ / "lib" / platform.path().filename();
            fs::create_directories(copy);
            fs::copy_file(reader, copy / reader.filename());
            program_ = copy / reader.filename();
        }
    }
    // Its server, once a picture has started it.
    std::optional<pid_t> server() const {
        for (const pid_t child : children_of(::getpid())) {
            std::error_code ec;
            if (fs::read_symlink("/proc/" + std::to_string(child) + "/exe", ec) == program_)
                return child;
        }
        return std::nullopt;
    }

private:
    const fs::path package_ = ctest_path("TAVEX_PACKAGE_DIR");
    TempDir dir_;
    ScopedEnv own_package_{"TAVEX_PACKAGE_DIR", dir_.path().c_str()};
    fs::path program_;
};

// The same, started with the stand-in for a decoder that hands over rows it never wrote
// (unwritten_rows.c) preloaded: JPEGs 61 pixels wide are handed over as OpenCV's row buffer held
// them, JPEGs 62 pixels wide as bytes deep in the stack, and JPEGs 63 pixels wide write those
// bytes first.
class ReaderWithUnwrittenRows : public ReaderOfItsOwn {
    ScopedEnv preload_{"LD_PRELOAD", ctest_path("UNWRITTEN_ROWS").c_str()};
};

// A picture reads the same whatever the reader read before it: first (on a fresh worker, as a
// refused picture ends the worker it was read on), and after valid pictures of one colour, whose
// heap and stack a worker that goes on has freed and left (or kept, for a large one). Damaged
// pictures of each format; JPEGs whose data stops before their last row or scan (fed from memory,
// the JPEG library gives no row past that point, and OpenCV fills the rows left with a buffer that
// holds earlier rows, or what the heap held: those are refused, as the replay refuses such
// frames); and pictures whose decoder hands over rows it never wrote, which read as a fresh
// process's memory holds them, as zeros: the heap a worker hands out is zeroed, and the stack it
// leaves cleared, after any picture.
TEST(ImageFiles, APictureReadsTheSameWhateverWasReadBefore) {
    const ReaderWithUnwrittenRows reader;
    cv::Mat noise(512, 512, CV_8UC3);
    cv::RNG(65).fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::Mat grey;
    cv::extractChannel(noise, grey, 1);
    // The bytes up to `into` bytes past the header of the first scan.
    const auto into_scan = [](const std::string& jpeg, std::size_t into) {
        const std::size_t sos = jpeg.find("\xFF\xDA");
        EXPECT_NE(sos, std::string::npos);
        const std::size_t header = static_cast<unsigned char>(jpeg[sos + 2]) << 8 |
                                   static_cast<unsigned char>(jpeg[sos + 3]);
        return jpeg.substr(0, sos + 2 + header + into);
    };
    const auto halfway = [](const std::string& bytes) { return bytes.substr(0, bytes.size() / 2); };
    const std::string colour_jpeg = encode(".jpg", noise);
    const std::string grey_jpeg = encode(".jpg", grey);
    const std::string progressive_jpeg = encode(".jpg", noise, {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
    enum class First { Any, RowsMissing, ScansMissing, Zeros };  // what a fresh worker answers
    const struct {
        const char* name;
        std::string bytes;
        First first;
    } cases[] = {
        {"colour JPEG, 4 bytes of its scan", into_scan(colour_jpeg, 4), First::RowsMissing},
        {"colour JPEG of quality 100, 64 bytes of its scan",
         into_scan(encode(".jpg", noise, {cv::IMWRITE_JPEG_QUALITY, 100}), 64), First::RowsMissing},
        {"grey JPEG, 4 bytes of its scan", into_scan(grey_jpeg, 4), First::RowsMissing},
        {"colour JPEG, halfway", halfway(colour_jpeg), First::RowsMissing},
        {"grey JPEG, halfway", halfway(grey_jpeg), First::RowsMissing},
        {"JPEG with restart markers, halfway",
         halfway(encode(".jpg", noise, {cv::IMWRITE_JPEG_RST_INTERVAL, 4})), First::RowsMissing},
        {"progressive JPEG, where its second scan begins",
         progressive_jpeg.substr(
             0, progressive_jpeg.find("\xFF\xDA", progressive_jpeg.find("\xFF\xDA") + 2)),
         First::ScansMissing},
        {"progressive JPEG, halfway", halfway(progressive_jpeg), First::ScansMissing},
        {"PNG, halfway", halfway(encode(".png", noise)), First::Any},
        {"TIFF, halfway", halfway(encode(".tiff", noise)), First::Any},
        {"WebP, halfway", halfway(encode(".webp", noise)), First::Any},
        {"JPEG 2000, halfway", halfway(encode(".jp2", noise)), First::Any},
        {"BMP, halfway", halfway(encode(".bmp", noise)), First::Any},
        {"PAM, halfway", halfway(encode(".pam", noise)), First::Any},
        {"Sun raster, halfway", halfway(encode(".ras", noise)), First::Any},
        {"JPEG whose rows are left unwritten", encode(".jpg", noise(cv::Rect(0, 0, 61, 40))),
         First::Zeros},
        {"JPEG whose rows come from the stack", encode(".jpg", noise(cv::Rect(0, 0, 62, 40))),
         First::Zeros},
    };
    // What a read gives: the picture's digest, or the error's kind and words.
    const auto outcome = [](const std::string& bytes, int flags) {
        try {
            cv::Mat read;
            decode_image(bytes, flags, "x", read);
            return "picture " + std::to_string(read.cols) + "x" + std::to_string(read.rows) +
                   " type " + std::to_string(read.type()) + " " + picture_digest(read);
        } catch (const std::exception& e) {
            const char* kind = dynamic_cast<const DecodeError*>(&e) ? "DecodeError: "
                               : dynamic_cast<const OSError*>(&e)   ? "OSError: "
                                                                    : "other: ";
            return kind + std::string(e.what());
        }
    };
    // Valid pictures of one colour (a camera frame of 8 megapixels among them, whose heap the
    // worker keeps; one missing only its end marker, which reads whole, from memory and from a
    // file), and one that writes the stack deep down: each with the bytes that read as it does.
    const std::string without_eoi =
        encode(".jpg", cv::Mat(480, 640, CV_8UC3, cv::Scalar(200, 60, 10)));
    TempDir dir;  // and that JPEG in a file
    write_bytes(dir / "without-eoi.jpg", without_eoi.substr(0, without_eoi.size() - 2));
    const std::pair<std::string, std::string> before[] = {
        {encode(".jpg", cv::Mat(512, 512, CV_8UC3, cv::Scalar(40, 150, 220))), {}},
        {encode(".png", cv::Mat(600, 700, CV_8UC3, cv::Scalar(255, 0, 128))), {}},
        {encode(".jpg", cv::Mat(2448, 3264, CV_8UC3, cv::Scalar(200, 60, 10))), {}},
        {without_eoi.substr(0, without_eoi.size() - 2), without_eoi},
        {encode(".jpg", cv::Mat(40, 63, CV_8UC3, cv::Scalar(90, 20, 200))), {}},
    };
    std::map<std::pair<std::size_t, int>, cv::Mat> opencv_reads;  // of each, for each flag
    for (const auto& c : cases) {
        for (const int flags : {cv::IMREAD_COLOR, cv::IMREAD_GRAYSCALE}) {
            SCOPED_TRACE(std::string(c.name) + ", flags " + std::to_string(flags));
            EXPECT_THROW(decode_image("not a picture", flags, "text", noise), OSError);
            const std::string first = outcome(c.bytes, flags);
            if (c.first == First::RowsMissing) {
                EXPECT_EQ(first,
                          "DecodeError: image 'x' is cut short: its data ends before its last row");
            } else if (c.first == First::ScansMissing) {
                EXPECT_EQ(
                    first,
                    "DecodeError: image 'x' is cut short: its data ends before its last scan");
            } else if (c.first == First::Zeros) {
                const cv::Mat decoded = imdecode(c.bytes, flags);
                const cv::Mat zeros = cv::Mat::zeros(decoded.size(), decoded.type());
                EXPECT_EQ(first, "picture " + std::to_string(zeros.cols) + "x" +
                                     std::to_string(zeros.rows) + " type " +
                                     std::to_string(zeros.type()) + " " + picture_digest(zeros));
            }
            for (std::size_t i = 0; i < std::size(before); ++i) {
                const auto& [valid, reads_as] = before[i];
                cv::Mat& reference = opencv_reads[{i, flags}];
                if (reference.empty())
                    reference = imdecode(reads_as.empty() ? valid : reads_as, flags);
                cv::Mat read;
                decode_image(valid, flags, "valid", read);
                expect_same_picture(read, reference);
                EXPECT_EQ(outcome(c.bytes, flags), first);
            }
            expect_same_picture(read_image_file(dir / "without-eoi.jpg", flags),
                                imdecode(without_eoi, flags));
            EXPECT_EQ(outcome(c.bytes, flags), first);
        }
    }
}

// A picture gets the whole memory limit whatever the reader read before it: 7500 x 7500 RGBA
// (215 MiB) reads under 256 MiB on a fresh worker, and so it does after a picture of 30 MiB,
// decoded in the heap of a worker, which gives back what it freed before it takes the next.
TEST(ImageFiles, APictureGetsTheWholeMemoryLimitWhateverWasReadBefore) {
    const ScopedEnv limit("TAVEX_IMAGE_MEMORY_MIB", "256");
    const cv::Mat large(7500, 7500, CV_8UC4, cv::Scalar(10, 20, 30, 40));
    cv::Mat before(3300, 3200, CV_8UC3);
    for (int y = 0; y < before.rows; ++y) before.row(y).setTo(cv::Scalar(y % 256, y / 256, 7));
    cv::Mat read;
    EXPECT_THROW(decode_image("not a picture", cv::IMREAD_UNCHANGED, "text", read), OSError);
    const std::string before_png = encode(".png", before);
    decode_image(before_png, cv::IMREAD_UNCHANGED, "before", read);
    expect_same_picture(read, before);
    read.release();
    decode_image(encode(".png", large, {cv::IMWRITE_PNG_COMPRESSION, 1}), cv::IMREAD_UNCHANGED,
                 "large", read);
    ASSERT_EQ(read.size(), large.size());
    EXPECT_EQ(cv::norm(read, large, cv::NORM_INF), 0);
}

// A worker goes on with the heap its pictures need: one that decoded a camera frame of 8
// megapixels in colour (24 MB, more than the heap a fresh worker holds ready) keeps the heap it
// grew, and decodes the next frames of that size there, faulting in no page anew (on a virtual
// machine each fault costs more than writing the page); from a file, and from bytes, which it
// receives there too (written through a file in memory, their pages took a fault each: 150 a
// frame here). Counted from outside: the frames are read by the same processes throughout (the
// worker and the one forked ahead, each waiting for its next picture between reads), whose page
// faults together stay a handful a frame (given back, that heap took 100 to 200 faults a frame
// in huge pages, thousands in small ones).
TEST(ImageFiles, AWorkerKeepsTheHeapItsFramesNeed) {
    const ReaderOfItsOwn reader;
    // (Its hundredth, which a worker may use and go on, is far beyond these frames.)
    const ScopedEnv cpu("TAVEX_IMAGE_CPU_SECONDS", "600");
    TempDir dir;
    std::vector<fs::path> frames;
    for (int i = 0; i < 2; ++i) {
        cv::Mat frame(2448, 3264, CV_8UC3);
        for (int y = 0; y < frame.rows; ++y)
            frame.row(y).setTo(cv::Scalar(y % 200, (y / 7 + 40 * i) % 250, 90));
        cv::circle(frame, {1600 + 50 * i, 1200}, 400, cv::Scalar(30, 30, 30), -1);
        frames.push_back(dir / ("frame" + std::to_string(i) + ".jpg"));
        ASSERT_TRUE(cv::imwrite(frames.back().string(), frame));
    }
    bool from_bytes = false;
    const auto read = [&](const fs::path& path) {
        cv::Mat got;
        if (from_bytes) {
            decode_image(read_regular_file(path), cv::IMREAD_COLOR, path.string(), got);
        } else {
            got = read_image_file(path, cv::IMREAD_COLOR);
        }
        expect_same_picture(got, cv::imread(path.string(), cv::IMREAD_COLOR));
    };
    read(frames[1]);
    const std::optional<pid_t> server = reader.server();
    ASSERT_TRUE(server);
    // The server's workers, each with its page faults so far, once all wait for a picture
    // (blocked in recvmsg: a worker forked ahead first makes its heap ready).
    const auto waiting = [&] {
        std::map<pid_t, long> faults;
        EXPECT_TRUE(wait_until([&] {
            faults.clear();
            for (const pid_t worker : children_of(*server)) {
                const std::optional<std::string> call = read_proc(worker, "syscall");
                const std::vector<std::string> stat = stat_fields(worker);
                if (!call || call->rfind(std::to_string(SYS_recvmsg) + " ", 0) != 0 ||
                    stat.size() < 8)
                    return false;
                faults[worker] = std::stol(stat[7]);  // minflt
            }
            return faults.size() == 2;
        }));
        return faults;
    };
    constexpr int kFrames = 6;
    for (const bool bytes : {false, true}) {
        SCOPED_TRACE(bytes ? "from bytes" : "from a file");
        from_bytes = bytes;
        // (The first frame read this way grows the heap to what this way needs, once.)
        read(frames[1]);
        std::map<pid_t, long> before = waiting();
        long faulted = 0;
        for (int i = 0; i < kFrames; ++i) {
            read(frames[i % 2]);
            const std::map<pid_t, long> after = waiting();
            ASSERT_EQ(after.size(), before.size());
            for (const auto& [worker, faults] : after) {
                ASSERT_TRUE(before.count(worker)) << "a worker replaced after frame " << i;
                faulted += faults - before.at(worker);
            }
            before = after;
        }
        EXPECT_LE(faulted, 16 * kFrames);
    }
}

// OpenCV hands the decoders that read files only (Radiance HDR, OpenEXR, PFM, Sun raster) a
// temporary file of the bytes, which it removes once the decoder returns. The reader never makes
// one, in any format: a picture of each format is read as bytes with the temporary folder missing;
// and pictures that make the reader hold more than its limit (the memory limit is on what it
// holds: these decode pixels from a few MB) leave that folder empty.
// Black pictures of 8192 x 8192 run-length coded: the Radiance one decoded holds 768 MiB of
// floats; the OpenEXR one, converted a row at a time, 192 MiB of colour, and the bytes (here with
// 96 MiB more after its last chunk, which the decoder passes over).
std::string hdr_black(unsigned w, unsigned h) {
    std::string line =
        std::string("\x02\x02", 2) + static_cast<char>(w >> 8) + static_cast<char>(w & 0xFF);
    for (int component = 0; component < 4; ++component) {
        for (unsigned left = w; left > 0;) {
            const unsigned run = std::min(left, 127u);
            line += static_cast<char>(128 + run);
            line += '\0';
            left -= run;
        }
    }
    std::string out = hdr_declaring(w, h);
    for (unsigned y = 0; y < h; ++y) out += line;
    return out;
}
std::string exr_black(unsigned w, unsigned h) {
    // A line of B, G and R halves, all 0: after OpenEXR's predictor a 0 and then 128s, coded in
    // runs of 128.
    std::string packed("\xFF\0", 2);
    for (std::size_t left = std::size_t{6} * w - 1; left > 0;) {
        const std::size_t run = std::min<std::size_t>(left, 128);
        packed += static_cast<char>(run - 1);
        packed += '\x80';
        left -= run;
    }
    std::string out = std::string("\x76\x2F\x31\x01", 4) + le32(2) + exr_header(w, h, 1);
    const std::uint64_t first = out.size() + std::uint64_t{8} * h, chunk = 8 + packed.size();
    for (unsigned y = 0; y < h; ++y) out += le64(first + y * chunk);
    for (unsigned y = 0; y < h; ++y)
        out += le32(y) + le32(static_cast<unsigned>(packed.size())) + packed;
    return out;
}

TEST(ImageFiles, NoDecoderWritesATemporaryFile) {
    TempDir dir;
    const fs::path temp = dir / "temp";
    fs::create_directories(temp);
    write_opencv_files(dir.path());
    const char* const formats[] = {// written by OpenCV (write_opencv_files)
                                   "opencv-x.png",  "opencv-progressive.jpg", "opencv-x.bmp",
                                   "opencv-x.tiff", "opencv-x.webp",          "opencv-x.ppm",
                                   "opencv-x.pam",  "opencv-x.pfm",           "opencv-x.ras",
                                   "opencv-x.jp2",  "opencv-x.hdr",           "opencv-x.exr"};
    std::vector<std::vector<std::string>> valid;
    for (const char* f : formats) valid.push_back({"frame", (dir / f).string()});
    const std::string missing = (dir / "missing").string();
    const std::vector<ProbeResult> read =
        probes(valid, {"OPENCV_TEMP_PATH=" + missing, "TMPDIR=" + missing}, 4);
    for (std::size_t i = 0; i < std::size(formats); ++i) {
        SCOPED_TRACE(formats[i]);
        EXPECT_EQ(read[i].outcome, "ok") << read[i].message;
        EXPECT_EQ(read[i].digest,
                  picture_digest(imdecode(read_regular_file(dir / formats[i]), cv::IMREAD_COLOR)));
    }
    const struct {
        const char* name;
        std::string bytes;
    } large[] = {
        {"large.hdr", hdr_black(8192, 8192)},
        {"large.exr", exr_black(8192, 8192) + std::string(std::size_t{96} << 20, '\0')},
    };
    std::vector<std::vector<std::string>> runs;
    for (const auto& l : large) {
        write_bytes(dir / l.name, l.bytes);
        runs.push_back({"frame", (dir / l.name).string()});
    }
    const std::vector<ProbeResult> refused =
        probes(runs,
               {"OPENCV_TEMP_PATH=" + temp.string(), "TMPDIR=" + temp.string(),
                "TAVEX_IMAGE_MEMORY_MIB=256"},
               2);
    for (std::size_t i = 0; i < std::size(large); ++i) {
        SCOPED_TRACE(large[i].name);
        EXPECT_EQ(refused[i].outcome, "DecodeError");
        EXPECT_NE(refused[i].message.find("needed more than 256 MiB"), std::string::npos)
            << refused[i].message;
    }
    EXPECT_TRUE(fs::is_empty(temp)) << fs::directory_iterator(temp)->path();
}

// The hostile pictures: first the costliest ones found (JPEG 2000 precincts and tiles, OpenEXR
// of 16,384 channels and of 20,000 parts, PNG of many zTXt chunks and of an IDAT inflating far
// past its rows), then earlier shapes, and further shapes of TIFF, WebP and PNG. The PNGs' zeros
// inflate at some 300 MB/s: about a GiB of them keeps the decoder busy for seconds, a small part
// of its default processor time (999 zTXt chunks took 23 s of the 60).
struct Hostile {
    std::string what;
    std::string bytes;
};
constexpr std::size_t kCostliestCases = 7;
constexpr std::size_t kHostileCases = 34;

std::vector<Hostile> hostile_pictures() {
    const auto exr_fixture = [](const char* name) {
        return read_regular_file(fs::path(ctest_path("EXR_FIXTURES")) / name);
    };
    const std::string ztxt =
        png_chunk("zTXt", std::string("k\0\0", 3) + zlib_zeros("", std::uint64_t{8} << 20));
    std::string ztxts;
    for (int i = 0; i < 100; ++i) ztxts += ztxt;
    std::string rows;
    for (int y = 0; y < 16; ++y) rows += '\0' + std::string(48, static_cast<char>(y * 16));
    const unsigned w = 16384, h = 8192;
    const std::string dicom = dicom_with_jpeg("", 32768);
    std::string riff = encode(".webp", cv::Mat(3, 5, CV_8UC3, cv::Scalar(1, 2, 3))).substr(0, 12);
    riff += "VP8X" + le32(11) + std::string(22, '\0');  // libwebp wants 10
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
    // WebP: a lossy frame whose header now says 16383 x 4096, its data unchanged; a lossless one
    // behind a canvas of 16384 x 16384; a RIFF size of 4 GiB on a few bytes.
    cv::Mat noise(16, 16, CV_8UC3);
    cv::randu(noise, 0, 256);
    std::string lossy = encode(".webp", noise, {cv::IMWRITE_WEBP_QUALITY, 50});
    lossy.replace(26, 4, le16(16383) + le16(4096));
    const std::string lossless = encode(".webp", noise, {cv::IMWRITE_WEBP_QUALITY, 101});
    std::string canvas = "RIFF" + le32(static_cast<unsigned>(lossless.size() - 8 + 18)) + "WEBP" +
                         "VP8X" + le32(10) + std::string(4, '\0') + le32(16383).substr(0, 3) +
                         le32(16383).substr(0, 3) + lossless.substr(12);
    std::string riff_4g = lossless;
    riff_4g.replace(4, 4, le32(0xFFFFFFF0u));
    const std::string grey_rows = zlib_zeros("", std::uint64_t{8192} * (8192 + 1));
    return {
        {"a 1024^2 JPEG 2000 codestream of 2 x 2 precincts, no packets",
         j2k_declaring(1024, 1024, 1024, 1024, 3, 1)},
        {"a 2048^2 JPEG 2000 codestream of 2 x 2 precincts, no packets",
         j2k_declaring(2048, 2048, 2048, 2048, 3, 1)},
        {"an 8192 x 8160 JPEG 2000 codestream in tiles of 32 x 32",
         j2k_declaring(8192, 8160, 32, 32)},
        {"an OpenEXR picture of 1024 x 16 in 16,384 channels", exr_fixture("channels.exr")},
        {"an OpenEXR file of 20,000 parts", exr_fixture("parts.exr")},
        {"a 1 x 1 PNG with 100 zTXt chunks of 8 MiB each",
         png_file(1, 1, 8, 0, zlib_zeros(std::string(2, '\0'), 0), ztxts)},
        {"a 16 x 16 PNG whose IDAT inflates to 1 GiB",
         png_file(16, 16, 8, 2, zlib_zeros(rows, std::uint64_t{1} << 30))},
        // Earlier rounds'.
        {"a 22-byte PGM of 1024 x 1048576 at 16 bits", "P5 1024#1048576\n65535\n"},
        {"a TIFF whose first of two widths is 30000",
         tiff_file({{256, 30000}, {256, 1}, {257, 60000}}, std::string(16000, '\x7f'))},
        {"DICOM data embedding a JPEG of 32768^2", dicom},
        {"that DICOM data behind 'P61'", dicom_with_jpeg("P61 1 255\n", 32768)},
        {"that DICOM data behind a RIFF/WEBP header libwebp rejects",
         riff + dicom.substr(riff.size())},
        {"an 8192^2 progressive JPEG with 3,000 empty scans", progressive_jpeg(8192, 8192, 3000)},
        {"a Radiance HDR header of 16384 x 8192", hdr_declaring(w, h)},
        {"a PFM header of 16384 x 8192", pfm_declaring(w, h)},
        {"a PAM header of 16384 x 8192", pam_declaring(w, h)},
        {"a Sun raster header of 16384 x 8192", sun_raster_declaring(w, h)},
        {"a JPEG 2000 codestream of 16384 x 8192", j2k_declaring(w, h, w, h)},
        {"a JP2 file of 16384 x 8192", jp2_declaring(w, h)},
        {"an OpenEXR header of 16384 x 8192", exr_file(2, exr_header(w, h), h)},
        {"a BigTIFF of 16384 x 8192", bigtiff_declaring(w, h)},
        {"a JPEG 2000 picture of 255 x 257 in 65,535 tiles of one pixel",
         j2k_declaring(255, 257, 1, 1)},
        {"an OpenEXR picture of one pixel in a tile of 65536 x 65536",
         exr_file(2 | 0x200, exr_header(1, 1, 0, 0, tiles), 1)},
        {"an OpenEXR file whose second part claims 2^28 chunks", exr_file(2 | 0x1000, parts, 4)},
        {"an OpenEXR picture of 8192^2 whose 300 more channels fill chunks of 256 lines",
         exr_file(2, exr_header(8192, 8192, 9, 300), 32)},
        // TIFF.
        {"a TIFF of one pixel in one tile of 16384 x 8192, deflated",
         tiff_file({{256, 1}, {257, 1}}, zlib_zeros("", std::size_t{1} << 27), {{16384, 8192}}, 8)},
        {"an 8192^2 TIFF in 262,144 tiles that share one tile's bytes",
         tiff_shared_tiles(8192, 8192, 16)},
        {"a BigTIFF of 8192^2 claiming 2^40 strips", bigtiff_declaring(8192, 8192, "", 1ull << 40)},
        // WebP.
        {"a lossy WebP frame declaring 16383 x 4096 on 16 x 16 pixels of data", lossy},
        {"a lossless WebP behind a canvas of 16384 x 16384", canvas},
        {"a WebP whose RIFF claims 4 GiB", riff_4g},
        // PNG.
        {"an 8192^2 grey PNG of 64 KB", png_file(8192, 8192, 8, 0, grey_rows)},
        {"a PNG declaring 8193 x 8192", png_file(8193, 8192, 8, 0, grey_rows)},
        {"a PNG whose ICC profile inflates to 1 GiB",
         png_file(16, 16, 8, 2, zlib_zeros(rows, 0),
                  png_chunk("iCCP",
                            std::string("icc\0\0", 5) + zlib_zeros("", std::uint64_t{1} << 30)))},
    };
}

// Refused, or read with this program growing by at most 64 MiB beyond the picture it gets, in a
// program of its own whose environment `env` changes.
void expect_hostile_picture_costs_little(const Hostile& hostile,
                                         const std::vector<std::string>& env) {
    TempDir dir;
    const fs::path path = dir / "hostile";
    write_bytes(path, hostile.bytes);
    const ProbeResult r = probe({"image", path.string()}, env);
    SCOPED_TRACE(hostile.what + ": " + r.outcome + " " + r.message);
    EXPECT_TRUE(r.outcome == "DecodeError" || r.outcome == "OSError" || r.outcome == "ok");
    if (kCanCapMemory) {
        EXPECT_LE(static_cast<std::uint64_t>(r.growth_kib) << 10, (64u << 20) + r.bytes());
    }
}

// Each hostile picture under the reader's limits lowered, a test of its own: the costliest keep
// the reader busy up to its limit, and all of them in one test took most of a minute on a busy
// machine.
class HostilePicture : public ::testing::TestWithParam<std::size_t> {};

TEST_P(HostilePicture, CostsLittle) {
    const std::vector<Hostile> all = hostile_pictures();
    ASSERT_EQ(all.size(), kHostileCases);  // each has its test
    expect_hostile_picture_costs_little(all[GetParam()],
                                        {"TAVEX_IMAGE_MEMORY_MIB=1024", "TAVEX_IMAGE_CPU_SECONDS=5",
                                         "TAVEX_IMAGE_TIMEOUT_SECONDS=60"});
}

INSTANTIATE_TEST_SUITE_P(ImageFileMemory, HostilePicture,
                         ::testing::Range<std::size_t>(0, kHostileCases));

// The costliest hostile pictures under the reader's default limits, each a test of its own: each
// may take its picture whole, and seconds of processor time.
class CostliestPicture : public ::testing::TestWithParam<std::size_t> {};

TEST_P(CostliestPicture, IsHeldByTheDefaultLimits) {
    expect_hostile_picture_costs_little(
        hostile_pictures().at(GetParam()),
        {"-u", "TAVEX_IMAGE_MEMORY_MIB", "-u", "TAVEX_IMAGE_CPU_SECONDS", "-u",
         "TAVEX_IMAGE_TIMEOUT_SECONDS"});
}

INSTANTIATE_TEST_SUITE_P(ImageFileMemory, CostliestPicture,
                         ::testing::Range<std::size_t>(0, kCostliestCases));

// A program linked with the kit ahead of OpenCV, and one linked the other way round, read every
// format OpenCV writes through the kit, as the program's own cv::imread, growing by no more
// than 64 MiB beyond the picture.
TEST(ImageFileMemory, EitherLinkOrderReadsEveryFormat) {
    TempDir dir;
    write_opencv_files(dir.path());
    std::vector<fs::path> files;
    std::vector<std::string> paths;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        files.push_back(entry.path());
        paths.push_back(entry.path().string());
    }
    for (const char* program : {"DECODE_PROBE", "DECODE_PROBE_OPENCV_FIRST"}) {
        const std::vector<ProbeResult> results = probe_images(paths, {}, program);
        for (std::size_t i = 0; i < files.size(); ++i) {
            SCOPED_TRACE(std::string(program) + " " + files[i].filename().string());
            const ProbeResult& r = results[i];
            const cv::Mat reference = cv::imread(files[i].string(), cv::IMREAD_UNCHANGED);
            if (reference.empty()) {  // (OpenCV does not read its own 16-bit PAM)
                EXPECT_EQ(r.outcome, "OSError");
                continue;
            }
            EXPECT_EQ(r.outcome, "ok") << r.message;
            EXPECT_EQ(r.rows, reference.rows);
            EXPECT_EQ(r.cols, reference.cols);
            EXPECT_EQ(r.type, reference.type());
            EXPECT_EQ(r.digest, picture_digest(reference));
            if (kCanCapMemory) {
                EXPECT_LE(static_cast<std::uint64_t>(r.growth_kib) << 10, (64u << 20) + r.bytes());
            }
        }
    }
}

// The kit changes no setting of OpenCV: in a program linked with it, either way round (a test
// for each), OpenCV's own bound on pixels is OpenCV's default or what OPENCV_IO_MAX_IMAGE_PIXELS
// says, and plain cv::imread reads a 9000 x 8000 JPEG, which the kit's reader refuses.
class OpenCVKeepsItsOwnSettings : public ::testing::TestWithParam<const char*> {};

TEST_P(OpenCVKeepsItsOwnSettings, InAProgramLinkedWithTheKit) {
    const char* const program = GetParam();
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env.back() + " " + c.width + " x " + c.height);
        EXPECT_EQ(probe({"opencv", c.width, c.height}, c.env, program).outcome, c.outcome);
    }

    // Flat blocks of 8 x 8, each of its own grey: 2 MB of JPEG (noise would take 110 MB, and
    // twice the time to decode).
    TempDir dir;
    const fs::path path = dir / "large.jpg";
    cv::Mat large(8000, 9000, CV_8U);
    for (int y = 0; y < large.rows; ++y) {
        auto* row = large.ptr<std::uint8_t>(y);
        for (int x = 0; x < large.cols; ++x)
            row[x] = static_cast<std::uint8_t>(x / 8 * 5 + y / 8 * 3);
    }
    ASSERT_TRUE(cv::imwrite(path.string(), large, {cv::IMWRITE_JPEG_QUALITY, 100}));
    const cv::Mat reference = cv::imread(path.string(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(reference.size(), cv::Size(9000, 8000));
    const ProbeResult own = probe({"imread", path.string()}, {"-u", var}, program);
    EXPECT_EQ(own.outcome, "ok");
    EXPECT_EQ(own.rows, 8000);
    EXPECT_EQ(own.cols, 9000);
    EXPECT_EQ(own.digest, picture_digest(reference));
    EXPECT_EQ(probe({"imread", path.string()}, {var + "=1000000"}, program).outcome, "refused");
    EXPECT_EQ(probe({"image", path.string()}, {"-u", var}, program).outcome, "DecodeError");
}

INSTANTIATE_TEST_SUITE_P(ImageFileMemory, OpenCVKeepsItsOwnSettings,
                         ::testing::Values("DECODE_PROBE", "DECODE_PROBE_OPENCV_FIRST"),
                         [](const auto& info) {
                             return std::string(info.param) == "DECODE_PROBE" ? "KitFirst"
                                                                              : "OpenCVFirst";
                         });

// 1000 x 1000 read by the reader as the program's bound allows: a stricter one holds, a looser
// one leaves the kit's. (OpenCV ends a program whose setting it cannot read.)
TEST(ImageFileMemory, TheReaderTakesTheProgramsPixelSettingWhereItIsStricter) {
    TempDir dir;
    const fs::path square = dir / "square.png";
    ASSERT_TRUE(cv::imwrite(square.string(), cv::Mat(1000, 1000, CV_8U, cv::Scalar(7))));
    for (const auto& [setting, outcome] :
         std::vector<std::pair<std::string, std::string>>{{"999999", "DecodeError"},
                                                          {"1000000", "ok"},
                                                          {"976Kb", "DecodeError"},  // 999,424
                                                          {"1Mb", "ok"},
                                                          {"4294967296", "ok"}}) {
        SCOPED_TRACE(setting);
        const ProbeResult r =
            probe({"image", square.string()}, {"OPENCV_IO_MAX_IMAGE_PIXELS=" + setting});
        EXPECT_EQ(r.outcome, outcome) << r.message;
    }
}

// OpenCV decodes OpenEXR only where the program's setting allows it: the kit changes nothing,
// and reads such a file only there.
TEST(ImageFileMemory, OpenExrIsReadAsTheProgramsOpenCVAllows) {
    TempDir dir;
    const fs::path path = dir / "picture.exr";
    ASSERT_TRUE(cv::imwrite(path.string(), gradient(CV_32F)));
    EXPECT_EQ(probe({"image", path.string()}, {"OPENCV_IO_ENABLE_OPENEXR=1"}).outcome, "ok");
    // OpenCV says which setting allows it.
    const ProbeResult refused = probe({"image", path.string()}, {"OPENCV_IO_ENABLE_OPENEXR=0"});
    EXPECT_EQ(refused.outcome, "OSError");
    EXPECT_TRUE(refused.message.starts_with("cannot identify image file '" + path.string() + "'"))
        << refused.message;
    EXPECT_NE(refused.message.find("OpenEXR codec is disabled. You can enable it via "
                                   "'OPENCV_IO_ENABLE_OPENEXR' option"),
              std::string::npos)
        << refused.message;
}

}  // namespace
}  // namespace tavex
