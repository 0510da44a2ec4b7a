// The parameter tuner under Xvfb (label x11), driven with Qt Test on a generated video: frame
// n of the clip is flat grey at level 20 + 5n, so every image the tuned function receives, the
// sample it saves and every frame it records tells which frame it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "../support/gui_test_support.h"
#include "../support/media_check.h"
#include "../support/test_support.h"
#include "rova/utils/parameter_tuner.h"

namespace rova::tuner {
namespace {

namespace fs = std::filesystem;
using tavex::Value;
using tavex::testing::CoutCapture;
using tavex::testing::TempDir;
using ::testing::HasSubstr;

class TunerWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!std::getenv("DISPLAY")) return;
        ensure_application();
        clips_ = new TempDir;
        tavex::testing::make_grey_clip(clip());
    }
    static void TearDownTestSuite() {
        delete clips_;
        clips_ = nullptr;
    }
    void SetUp() override {
        if (!std::getenv("DISPLAY"))
            GTEST_SKIP() << "needs an X server: scripts/run-tests.sh runs the x11 tests on Xvfb";
        panel_config_ = ParameterTuner::panel_config();  // every tuner of the process merges
        old_cwd_ = fs::current_path();
        fs::current_path(work_.path());  // samples and recordings go to the working directory
    }
    void TearDown() override {
        if (old_cwd_.empty()) return;
        fs::current_path(old_cwd_);
        ParameterTuner::panel_config() = panel_config_;
    }

    static fs::path clip() { return *clips_ / "grey.mp4"; }
    static std::shared_ptr<InputSource> video() {
        return std::make_shared<InputSource>(clip(), InputType::VIDEO);
    }
    static int number(const cv::Mat& img) {
        const int level = img.channels() == 1 ? img.at<uchar>(img.rows / 2, img.cols / 2)
                                              : img.at<cv::Vec3b>(img.rows / 2, img.cols / 2)[0];
        return tavex::testing::grey_frame_number(level);
    }
    // A tuned function that inverts the image and notes the frame numbers and parameters it got.
    TuneFunction inverting() {
        return [this](const cv::Mat& img, const Value& params) -> TunerResult {
            seen_.push_back(number(img));
            params_.push_back(params);
            cv::Mat inverted;
            cv::bitwise_not(img, inverted);
            return inverted;
        };
    }
    // The tuner, paused on frame 0 before any tick ran, then shown.
    std::unique_ptr<ParameterTuner> paused_tuner(const Value& params = Value::dict()) {
        auto tuner = std::make_unique<ParameterTuner>(inverting(), params, video());
        QTest::keyClick(tuner.get(), Qt::Key_Space);
        EXPECT_TRUE(tuner->video->paused);
        tavex::testing::show_and_wait(tuner.get());
        return tuner;
    }
    void click_box(ParameterTuner& tuner, const std::string& key) {
        auto* box = qobject_cast<::QCheckBox*>(tuner.panel->widget(key));
        ASSERT_NE(box, nullptr);
        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
    }

    static TempDir* clips_;
    TempDir work_;
    fs::path old_cwd_;
    Value panel_config_;
    std::vector<int> seen_;
    std::vector<Value> params_;
};
TempDir* TunerWindowTest::clips_ = nullptr;

Value row(std::vector<Value> items) { return Value::list(std::move(items)); }

TEST_F(TunerWindowTest, FormMergesEveryTunersRowsButPassesOnlyItsOwn) {
    auto first = std::make_unique<ParameterTuner>(
        inverting(), Value::dict({{"k", row({"int", 3, 0, 10, 1})}}), video());
    tavex::testing::show_and_wait(first.get());
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen_.size() >= 3; }, tavex::testing::kPatienceMs));
    EXPECT_EQ(params_.back(), Value::dict({{"k", 3}}));
    // The result view shows what the function returned.
    const std::optional<cv::Mat> shown = first->vis_widget->grab_frame();
    ASSERT_TRUE(shown);
    const cv::Vec3b source = first->src_img_widget->get_img()->at<cv::Vec3b>(24, 32);
    EXPECT_EQ(shown->at<cv::Vec3b>(24, 32), cv::Vec3b::all(255) - source);
    EXPECT_TRUE(first->src_img_widget->isVisible());
    EXPECT_TRUE(
        std::regex_match(first->status_label->text().toStdString(),
                         std::regex(R"(fps: *\d+\.\d{3} \\\n {12}frame time: *\d+\.\d{3}ms)")));
    {
        CoutCapture out;
        QTest::keyClick(first.get(), Qt::Key_Escape);
        EXPECT_EQ(out.text(), "Final Parameters:\n{'k': 3}\n");
    }
    EXPECT_FALSE(first->isVisible());
    first.reset();  // a closed tuner's timer would go on calling the function

    // A second tuner replaces a fixed row in place and shows the first tuner's row too.
    seen_.clear();
    params_.clear();
    ParameterTuner second(inverting(),
                          Value::dict({{"Show Source Image", row({"bool", 0})},
                                       {"m", row({"float", 0.5, 0, 1, 0.1})}}),
                          video());
    std::vector<std::string> keys;
    for (const auto& [key, value] : ParameterTuner::panel_config().as_dict().items)
        keys.push_back(key.as_str());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"spacer0", "Record Source Image", "Show Source Image",
                                        "spacer1", "line1", "spacer2", "paramters: ", "k", "m"}));
    EXPECT_NE(second.panel->widget("k"), nullptr);
    tavex::testing::show_and_wait(&second);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !seen_.empty(); }, tavex::testing::kPatienceMs));
    EXPECT_EQ(params_.back(), Value::dict({{"Show Source Image", 0}, {"m", 0.5}}));
    EXPECT_FALSE(second.src_img_widget->isVisible());
    CoutCapture out;
    second.close();
    EXPECT_EQ(out.text(), "Final Parameters:\n{'Show Source Image': 0, 'm': 0.5}\n");
}

TEST_F(TunerWindowTest, WhilePausedEachStepProcessesOneFrame) {
    auto tuner = paused_tuner();  // holds frame 0
    QTest::qWait(50);
    EXPECT_TRUE(seen_.empty());  // ticks do nothing while paused
    for (char key : {'f', 'f', 'f', 'b', 'd', 'a'}) QTest::keyClick(tuner.get(), key);
    EXPECT_TRUE(QTest::qWaitFor([&] { return seen_.size() >= 6; }, tavex::testing::kPatienceMs));
    // Three frames forward; a frame step back so near the start lands on the key frame 0; one
    // second ahead aims at 30, whose key frame is 30 itself, consumed by the seek; one second
    // back aims at 1 and consumes 0.
    EXPECT_EQ(seen_, (std::vector<int>{1, 2, 3, 0, 31, 1}));

    // Unchecking "Show Source Image" hides the source view from the next frame on.
    click_box(*tuner, "Show Source Image");
    EXPECT_TRUE(tuner->src_img_widget->isVisible());
    QTest::keyClick(tuner.get(), 'F');
    EXPECT_FALSE(tuner->src_img_widget->isVisible());
    click_box(*tuner, "Show Source Image");
    QTest::keyClick(tuner.get(), 'f');
    EXPECT_TRUE(tuner->src_img_widget->isVisible());

    QTest::keyClick(tuner.get(), Qt::Key_Space);  // playing again: ticks process frames
    const std::size_t before = seen_.size();
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return seen_.size() >= before + 3; }, tavex::testing::kPatienceMs));
    EXPECT_EQ(tuner_status_text(25), "fps:  25.000 \\\n            frame time:  40.000ms");
}

// This program links no 3-D viewers: results for the 3-D tabs, alternating between two of them
// every frame, are reported once per tab on stderr while frames go on being processed.
TEST_F(TunerWindowTest, AMissing3DViewIsReportedOncePerTab) {
    int frames = 0;
    auto tuner = std::make_unique<ParameterTuner>(
        [&](const cv::Mat& img, const Value&) -> TunerResult {
            cv::Mat height;
            img.convertTo(height, CV_32F);
            ++frames;
            return {height, std::nullopt, std::nullopt, frames % 2 == 1 ? 1 : 2};
        },
        Value::dict(), video());
    CoutCapture err(std::cerr);
    tavex::testing::show_and_wait(tuner.get());
    ASSERT_TRUE(QTest::qWaitFor([&] { return frames >= 12; }, tavex::testing::kPatienceMs));
    std::vector<std::string> lines = err.lines();
    std::erase(lines, "");
    std::sort(lines.begin(), lines.end());
    ASSERT_EQ(lines.size(), 2u) << err.text();
    EXPECT_THAT(lines[0], ::testing::StartsWith("NotImplementedError: VisualizeWidget: the "
                                                "'pointcloud' tab needs the 3-D viewer widgets"));
    EXPECT_THAT(lines[1], ::testing::StartsWith("NotImplementedError: VisualizeWidget: the "
                                                "'surface' tab needs the 3-D viewer widgets"));
}

TEST_F(TunerWindowTest, JSavesTheSourceFrameUnprocessed) {
    auto tuner = std::make_unique<ParameterTuner>(
        inverting(), Value::dict(), video(), [](const cv::Mat& img) { return cv::Mat(img * 0); });
    QTest::keyClick(tuner.get(), Qt::Key_Space);  // holds frame 0
    for (auto [key, frame] : {std::pair{'J', 0}, std::pair{'f', -1}, std::pair{'j', 1}}) {
        CoutCapture out;
        QTest::keyClick(tuner.get(), key);
        if (frame < 0) continue;
        EXPECT_EQ(out.text(), "save sample.jpg\n");
        const cv::Mat sample = cv::imread("sample.jpg", cv::IMREAD_GRAYSCALE);
        ASSERT_FALSE(sample.empty());
        EXPECT_EQ(number(sample), frame);
    }
}

TEST_F(TunerWindowTest, RecordingWritesTheResultViewFramesShown) {
    auto tuner = paused_tuner();
    CoutCapture out;
    QTest::mouseClick(tuner->vc_widget->recordButton, Qt::LeftButton);
    QTest::keyClick(tuner.get(), 'f');  // frame 1 opens the file, unwritten
    EXPECT_EQ(tuner->record_flag, 2);
    QTest::keyClick(tuner.get(), 'f');  // 2
    QTest::keyClick(tuner.get(), 'f');  // 3
    QTest::keyClick(tuner.get(), 'b');  // the key frame 0, with an earlier stamp
    // Switched off and on again before the next frame: the stop is cancelled.
    QTest::mouseClick(tuner->vc_widget->recordButton, Qt::LeftButton);
    EXPECT_EQ(tuner->record_flag, 3);
    QTest::mouseClick(tuner->vc_widget->recordButton, Qt::LeftButton);
    EXPECT_EQ(tuner->record_flag, 2);
    QTest::keyClick(tuner.get(), 'f');  // 1
    QTest::mouseClick(tuner->vc_widget->recordButton, Qt::LeftButton);
    QTest::keyClick(tuner.get(), 'f');  // 2 closes the file, unwritten
    EXPECT_EQ(tuner->record_flag, 0);
    const fs::path file = fs::current_path() / "video_0000.mp4";
    EXPECT_EQ(out.text(),
              "[INFO] Start recording video\n[INFO] Video saved at " + file.string() + "\n");

    // The result view holds the inverted frames, at the image's size.
    const auto info = tavex::testing::probe_stream(file);
    EXPECT_EQ(info.width, 64);
    EXPECT_EQ(info.height, 48);
    EXPECT_EQ(info.frames, 4);
    std::vector<int> levels;
    for (const std::string& frame : tavex::testing::decode_frames(file, "gray", 64, 48))
        levels.push_back(static_cast<unsigned char>(frame[24 * 64 + 32]));
    ASSERT_EQ(levels.size(), 4u);
    const std::vector<int> frames{2, 3, 0, 1};
    for (std::size_t i = 0; i < levels.size(); ++i)
        EXPECT_NEAR(levels[i], 255 - (20 + 5 * frames[i]), 3) << i;

    // The next recording takes the next number; a start and stop with one frame between writes
    // a file without frames.
    const auto size = fs::file_size(file);
    QTest::mouseClick(tuner->vc_widget->recordButton, Qt::LeftButton);
    QTest::keyClick(tuner.get(), 'f');
    QTest::mouseClick(tuner->vc_widget->recordButton, Qt::LeftButton);
    QTest::keyClick(tuner.get(), 'f');
    EXPECT_TRUE(fs::exists("video_0001.mp4"));
    EXPECT_EQ(fs::file_size(file), size);
}

TEST_F(TunerWindowTest, RecordingTheSourceKeepsAnEvenSizeAndClosingFinishesTheFile) {
    cv::Mat still(49, 65, CV_8UC3, cv::Scalar(100, 100, 100));
    ParameterTuner tuner(inverting(), Value::dict(),
                         std::make_shared<InputSource>(still, InputType::IMAGE));
    tavex::testing::show_and_wait(&tuner);
    click_box(tuner, "Record Source Image");
    ASSERT_EQ((*tuner.panel)["Record Source Image"], Value(true));

    CoutCapture out;
    const auto record_some = [&] {
        QTest::mouseClick(tuner.vc_widget->recordButton, Qt::LeftButton);
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return tuner.record_flag == 2; }, tavex::testing::kPatienceMs));
        const std::size_t from = seen_.size();
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return seen_.size() >= from + 5; }, tavex::testing::kPatienceMs));
    };
    record_some();
    QTest::mouseClick(tuner.vc_widget->recordButton, Qt::LeftButton);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return tuner.record_flag == 0; }, tavex::testing::kPatienceMs));
    record_some();
    tuner.close();  // finishes the second file without the saved message

    for (const char* name : {"video_0000.mp4", "video_0001.mp4"}) {
        SCOPED_TRACE(name);
        const auto info = tavex::testing::probe_stream(name);
        EXPECT_EQ(info.width, 64);
        EXPECT_EQ(info.height, 48);
        EXPECT_GE(info.frames, 4);
        const auto frames = tavex::testing::decode_frames(name, "gray", 64, 48);
        ASSERT_FALSE(frames.empty());
        EXPECT_NEAR(static_cast<unsigned char>(frames.back()[24 * 64 + 32]), 100, 3);
    }
    const std::string text = out.text();
    EXPECT_EQ(text.find("[INFO] Video saved at"), text.rfind("[INFO] Video saved at"));
    EXPECT_THAT(text, HasSubstr("video_0000.mp4"));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("video_0001.mp4")));
}

TEST_F(TunerWindowTest, TuneRunsOneTunerAndEndsTheProcessWithTheLoopsCode) {
    EXPECT_THROW(ParameterTuner(inverting(), Value(3), video()), tavex::TypeError);
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // Qt runs threads of its own
    EXPECT_EXIT(
        {
            QTimer::singleShot(300, [] {
                const auto windows = QApplication::topLevelWidgets();
                const bool one = std::count_if(windows.begin(), windows.end(), [](QWidget* w) {
                                     return qobject_cast<ParameterTuner*>(w) && w->isVisible();
                                 }) == 1;
                QApplication::exit(one ? 7 : 1);
            });
            ParameterTuner::tune(inverting(), Value::dict({{"k", row({"int", 3, 0, 10, 1})}}),
                                 video());
        },
        ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace rova::tuner
