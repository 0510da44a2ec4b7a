// Reading files named by outside input: regular files only (a FIFO is refused at once, not waited
// on). Images read from them: test_image_files.cpp.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "../support/test_support.h"
#include "utils/errors.h"
#include "utils/media/imageFiles.h"
#include "utils/outsideFiles.h"

using tavex::testing::TempDir;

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
