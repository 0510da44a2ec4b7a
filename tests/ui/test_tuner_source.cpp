#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>

#include <opencv2/imgcodecs.hpp>

#include "../support/media_check.h"
#include "../support/test_support.h"
#include "rova/utils/parameter_tuner_source.h"
#include "utils/errors.h"

namespace rova::tuner {
namespace {

namespace fs = std::filesystem;
using tavex::testing::TempDir;

double now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// 40 frames of 64 x 48 at 30 frames per second, frame n flat grey at level 20 + 5n.
class TunerSourceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        tavex::testing::make_clip("nullsrc=s=64x48:r=30,format=gray,geq=lum='20+5*N'", 40, clip());
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static fs::path clip() { return *dir_ / "grey.mp4"; }
    // The number of the frame an image shows.
    static int frame_number(const cv::Mat& img) {
        return tavex::testing::grey_frame_number(img.at<cv::Vec3b>(24, 32)[0]);
    }
    static int next_number(InputSource& source) { return frame_number(source.get_frame()->first); }

    static TempDir* dir_;
};
TempDir* TunerSourceTest::dir_ = nullptr;

TEST_F(TunerSourceTest, VideoNamesAreCheckedByTheirLastDottedPieceOnly) {
    struct Case {
        std::string name;
        bool refused;
    };
    for (const Case& c : {Case{"clip.jpg", true}, Case{"photo.png", true}, Case{"jpg", true},
                          Case{"clip.JPG", false}, Case{"missing.mp4", false}}) {
        SCOPED_TRACE(c.name);
        try {
            InputSource source(fs::path(c.name), InputType::VIDEO);
            ADD_FAILURE() << "opened";
        } catch (const tavex::AssertionError& e) {
            EXPECT_TRUE(c.refused);
            EXPECT_STREQ(e.what(), "");
        } catch (const tavex::FileNotFoundError&) {
            EXPECT_FALSE(c.refused);  // passed the check, then the reader found no file
        }
    }
    const fs::path dotted = *dir_ / "take.final.mp4";
    fs::copy_file(clip(), dotted, fs::copy_options::overwrite_existing);
    InputSource source(dotted, "video");
    EXPECT_EQ(source.height, 48);
    EXPECT_EQ(source.width, 64);
    EXPECT_EQ(next_number(source), 0);
}

TEST_F(TunerSourceTest, AnImageInMemoryIsSharedAndHandedOutAsFreshCopies) {
    cv::Mat img(480, 640, CV_8UC1, cv::Scalar(7));
    InputSource source(img, InputType::IMAGE);
    EXPECT_TRUE(source.is_connected());
    EXPECT_EQ(source.height, 480);
    EXPECT_EQ(source.width, 640);

    const double before = now();
    auto [first, t1] = *source.get_frame();
    EXPECT_GE(t1, before);
    EXPECT_LE(t1, now());
    EXPECT_NE(first.data, img.data);
    first.setTo(99);           // the caller's copy only
    img.at<uchar>(0, 0) = 42;  // the caller's own array shows in later frames
    auto [second, t2] = *source.get_frame();
    EXPECT_EQ(second.at<uchar>(0, 0), 42);
    EXPECT_EQ(second.at<uchar>(1, 1), 7);
    EXPECT_GE(t2, t1);

    // Transport does nothing to a still image.
    source.pause_toggle();
    source.forward_frame(3);
    source.back(5);
    EXPECT_FALSE(source.paused);
    EXPECT_EQ(source.get_frame()->first.at<uchar>(0, 0), 42);
}

TEST_F(TunerSourceTest, ImageFilesAreReadAsBgrAndAFailedReadDisconnects) {
    cv::Mat bgr(5, 6, CV_8UC3, cv::Scalar(10, 20, 30));
    ASSERT_TRUE(cv::imwrite((*dir_ / "still.png").string(), bgr));
    InputSource source(*dir_ / "still.png", InputType::IMAGE);
    EXPECT_EQ(source.get_frame()->first.at<cv::Vec3b>(4, 5), cv::Vec3b(10, 20, 30));

    // Missing, a FIFO (refused, not waited on), and 69 bytes declaring 10^10 pixels (refused by
    // their header): the tuner's failure, with the reader's error as its cause.
    tavex::testing::write_bytes(*dir_ / "bomb.png", tavex::testing::png_declaring(100000, 100000));
    const tavex::testing::FifoTrap fifo(*dir_ / "pipe.png");
    const struct {
        const char* name;
        const char* cause;
    } cases[] = {{"missing.png", "No such file"},
                 {"pipe.png", "not a regular file"},
                 {"bomb.png", "more pixels than the 67108864 read"}};
    for (const auto& c : cases) {
        source.update_source(*dir_ / "still.png", InputType::IMAGE);
        try {
            source.update_source(*dir_ / c.name, InputType::IMAGE);
            ADD_FAILURE() << "read " << c.name;
        } catch (const tavex::AssertionError& e) {
            EXPECT_STREQ(e.what(), "[ERROR] Reading image failed");
            EXPECT_THAT(tavex::testing::cause_of(e), ::testing::HasSubstr(c.cause)) << c.name;
        }
        EXPECT_FALSE(source.is_connected()) << c.name;
    }
    EXPECT_FALSE(fifo.released());
}

TEST_F(TunerSourceTest, PausingHoldsTheNextFrameAndResumingPassesOverOne) {
    InputSource source(clip(), InputType::VIDEO);
    EXPECT_EQ(next_number(source), 0);
    EXPECT_EQ(next_number(source), 1);

    source.pause_toggle();  // holds frame 2
    EXPECT_TRUE(source.paused);
    auto [a, ta] = *source.get_frame();
    auto [b, tb] = *source.get_frame();
    EXPECT_EQ(frame_number(a), 2);
    EXPECT_DOUBLE_EQ(ta, 2 / 30.0);
    EXPECT_DOUBLE_EQ(tb, ta);
    a.setTo(0);
    EXPECT_EQ(frame_number(b), 2);
    EXPECT_EQ(next_number(source), 2);

    source.pause_toggle();  // reads frame 3 on resuming
    EXPECT_FALSE(source.paused);
    EXPECT_EQ(next_number(source), 4);

    source.forward_frame(3);  // 5, 6, 7 passed over while playing
    EXPECT_EQ(next_number(source), 8);
    source.pause_toggle(true);  // holds 9
    source.forward_frame(3);    // 10, 11, 12: the last is held
    EXPECT_EQ(next_number(source), 12);
    EXPECT_EQ(next_number(source), 12);
    EXPECT_THROW(source.forward_frame(0), tavex::ValueError);
    EXPECT_EQ(next_number(source), 12);
}

TEST_F(TunerSourceTest, SeekingStopsAtTheStartLoopsAtTheEndAndStepsBack) {
    InputSource source(clip(), InputType::VIDEO);
    for (int i = 0; i < 3; ++i) source.get_frame();
    source.back(5);  // to the start position: frame 0 is consumed
    EXPECT_EQ(next_number(source), 1);

    source.forward_frame(36);  // last taken: 37
    source.forward(1);         // past the end: the next read starts over
    EXPECT_EQ(next_number(source), 1);

    source.forward_frame(24);   // last taken: 25
    source.pause_toggle(true);  // holds 26
    source.back_frame();        // two frame periods before 26
    EXPECT_EQ(next_number(source), 24);
    // 0.2 s back from 24 aims at 18; the reader consumes the frame one period before (17), so
    // 18 is held.
    source.back(0.2);
    EXPECT_EQ(next_number(source), 18);
}

TEST_F(TunerSourceTest, AnUnknownKindLeavesTheSourceUnconnectedAndInert) {
    InputSource source(clip(), "");
    EXPECT_FALSE(source.is_connected());
    try {
        source.get_frame();
        ADD_FAILURE() << "read";
    } catch (const tavex::RuntimeError& e) {
        EXPECT_STREQ(e.what(), "[ERROR] Input source is not connected");
    }
    source.pause_toggle();
    source.back();
    source.forward();
    source.forward_frame();
    source.back_frame();
    source.release();
    EXPECT_FALSE(source.paused);
    EXPECT_FALSE(source.is_connected());

    // A connected source switched to another kind gives nothing; release keeps it connected.
    InputSource video(clip(), InputType::VIDEO);
    video.update_source(clip(), "other");
    EXPECT_EQ(video.get_frame(), std::nullopt);
    video.update_source(clip(), InputType::VIDEO);
    video.release();
    EXPECT_TRUE(video.is_connected());
}

}  // namespace
}  // namespace rova::tuner
