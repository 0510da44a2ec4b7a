// Reading files named by outside input: regular files only (a FIFO is refused at once, not waited
// on), and images decoded only after the size their header declares was checked. The header
// reader is checked against pictures OpenCV's own encoders write.
#include <gtest/gtest.h>

#include <cstring>
#include <opencv2/imgcodecs.hpp>

#include "../support/test_support.h"
#include "utils/errors.h"
#include "utils/outsideFiles.h"

using tavex::testing::png_declaring;
using tavex::testing::TempDir;

TEST(OutsideFiles, HeadersGiveTheSizeTheEncoderWrote) {
    const cv::Mat picture(3, 5, CV_8UC3, cv::Scalar(10, 20, 30));
    for (const char* ext : {".png", ".jpg", ".bmp", ".tiff", ".webp", ".ppm", ".pgm"}) {
        std::vector<uchar> bytes;
        const bool grey = std::string_view(ext) == ".pgm";
        ASSERT_TRUE(cv::imencode(ext, grey ? cv::Mat(3, 5, CV_8U) : picture, bytes)) << ext;
        const auto size = tavex::image_header_size(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        ASSERT_TRUE(size.has_value()) << ext;
        EXPECT_EQ(size->width, 5u) << ext;
        EXPECT_EQ(size->height, 3u) << ext;
    }
    // A BMP stored top-down has a negative height.
    std::vector<uchar> bmp;
    ASSERT_TRUE(cv::imencode(".bmp", picture, bmp));
    const int32_t down = -3;
    std::memcpy(bmp.data() + 22, &down, 4);
    const auto size = tavex::image_header_size(
        std::string_view(reinterpret_cast<const char*>(bmp.data()), bmp.size()));
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(size->height, 3u);

    EXPECT_FALSE(tavex::image_header_size("GIF89a").has_value());  // not a format read here
    EXPECT_FALSE(tavex::image_header_size(png_declaring(4, 4).substr(0, 20)).has_value());  // cut
    EXPECT_EQ(tavex::image_header_size(png_declaring(100000, 100000))->width, 100000u);
}

TEST(OutsideFiles, ImagesAreDecodedOnlyWithinTheirSizeBound) {
    TempDir dir;
    cv::Mat picture(4, 6, CV_8UC3, cv::Scalar(0, 128, 255));
    ASSERT_TRUE(cv::imwrite((dir / "good.png").string(), picture));
    const cv::Mat read = tavex::read_image_file(dir / "good.png", cv::IMREAD_COLOR);
    ASSERT_EQ(read.size(), cv::Size(6, 4));
    EXPECT_EQ(read.at<cv::Vec3b>(3, 5), cv::Vec3b(0, 128, 255));

    // 69 bytes declaring 10^10 pixels: refused with the kit's error before any decoding.
    tavex::testing::write_bytes(dir / "bomb.png", png_declaring(100000, 100000));
    EXPECT_THROW(tavex::read_image_file(dir / "bomb.png", cv::IMREAD_UNCHANGED),
                 tavex::DecodeError);
    // Within the bound but damaged: the decoder's failure is the kit's error, never OpenCV's.
    tavex::testing::write_bytes(dir / "cut.png", png_declaring(64, 64));
    tavex::testing::write_bytes(dir / "text.png", "not a picture");
    for (const char* name : {"cut.png", "text.png"})
        EXPECT_THROW(tavex::read_image_file(dir / name, cv::IMREAD_COLOR), tavex::OSError) << name;
    EXPECT_THROW(tavex::read_image_file(dir / "none.png", cv::IMREAD_COLOR),
                 tavex::FileNotFoundError);
}

TEST(OutsideFiles, OnlyRegularFilesAreOpened) {
    TempDir dir;
    tavex::testing::write_bytes(dir / "plain.txt", "abc");
    EXPECT_EQ(tavex::read_regular_file(dir / "plain.txt"), "abc");
    const tavex::RegularFile file(dir / "plain.txt");
    char c[2] = {};
    EXPECT_EQ(file.read_at(c, 2, 1), 2u);
    EXPECT_EQ(std::string(c, 2), "bc");
    EXPECT_EQ(file.read_at(c, 2, 3), 0u);

    tavex::testing::FifoTrap fifo(dir / "pipe.png");
    EXPECT_THROW(tavex::read_regular_file(dir / "pipe.png"), tavex::OSError);
    EXPECT_THROW(tavex::read_image_file(dir / "pipe.png", cv::IMREAD_COLOR), tavex::OSError);
    EXPECT_THROW(tavex::read_regular_file(dir.path()), tavex::OSError);  // a folder
    EXPECT_FALSE(fifo.released());
}
