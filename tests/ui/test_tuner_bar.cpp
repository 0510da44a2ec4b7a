/*
 * Tests the tuner's video control bar, a row of back, play, forward and record buttons plus a
 * stamp label that act on a shared InputSource. The suite writes one grey clip into a temporary
 * directory once, and each test opens its own source on it through video(), so position and pause
 * state never carry over between tests. The tests check layout and icons, that play toggles the
 * source's paused flag, that each seek signals once after the source moved, that record signals
 * before its icon changes, and the stamp text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QBoxLayout>
#include <QLabel>
#include <QSignalSpy>
#include <QStyle>

#include <filesystem>
#include <memory>
#include <vector>

#include "../support/gui_test_support.h"
#include "../support/media_check.h"
#include "../support/test_support.h"
#include "rova/utils/parameter_tuner.h"

namespace rova::tuner {
namespace {

namespace fs = std::filesystem;
using tavex::testing::TempDir;

// Whether `icon` is the bar's standard icon `which`.
bool shows(const QWidget& bar, const QIcon& icon, QStyle::StandardPixmap which) {
    // Icons are compared by rendering both at 16 × 16, the expected one taken from the bar's own
    // style, and comparing the images.
    return icon.pixmap(16, 16).toImage() ==
           bar.style()->standardIcon(which).pixmap(16, 16).toImage();
}

class TunerBarTest : public tavex::testing::GuiTest {
protected:
    // The base setup runs first; the clip is written once for the whole suite, and
    // TearDownTestSuite deletes the directory object and resets dir_ to null.
    static void SetUpTestSuite() {
        GuiTest::SetUpTestSuite();
        dir_ = new TempDir;
        tavex::testing::make_grey_clip(clip());
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static fs::path clip() { return *dir_ / "grey.mp4"; }
    static std::shared_ptr<InputSource> video() {
        return std::make_shared<InputSource>(clip(), InputType::VIDEO);
    }
    static TempDir* dir_;
};
TempDir* TunerBarTest::dir_ = nullptr;

TEST_F(TunerBarTest, ARowOfFourButtonsAndAnEmptyLabel) {
    VideoControlWidget bar(nullptr, video());
    ASSERT_EQ(bar.layout(), bar.hbox);
    const std::vector<QWidget*> order{bar.backButton, bar.playButton, bar.forwardButton,
                                      bar.recordButton, bar.stamp_label};
    ASSERT_EQ(bar.hbox->count(), 5);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(bar.hbox->itemAt(i)->widget(), order[i]);
        EXPECT_EQ(bar.hbox->stretch(i), 1);
    }
    EXPECT_EQ(bar.hbox->spacing(), 10);
    EXPECT_EQ(bar.hbox->contentsMargins(), QMargins(0, 0, 0, 0));

    struct Case {
        qttools::QPushButton* button;
        const char* text;
        bool checkable;
        int max_width;
        QStyle::StandardPixmap icon;
    };
    for (const Case& c : {Case{bar.playButton, "", true, 100, QStyle::SP_MediaPlay},
                          Case{bar.backButton, "", false, 100, QStyle::SP_MediaSeekBackward},
                          Case{bar.forwardButton, "", false, 100, QStyle::SP_MediaSeekForward},
                          Case{bar.recordButton, "record", true, 120, QStyle::SP_DialogNoButton}}) {
        SCOPED_TRACE(c.max_width);
        EXPECT_EQ(c.button->text(), QString(c.text));
        EXPECT_EQ(c.button->isCheckable(), c.checkable);
        EXPECT_FALSE(c.button->isChecked());
        EXPECT_EQ(c.button->maximumWidth(), c.max_width);
        EXPECT_TRUE(shows(bar, c.button->icon(), c.icon));
    }
    EXPECT_TRUE(bar.stamp_label->text().isEmpty());
    // The icons that tell the states apart really differ.
    EXPECT_FALSE(shows(bar, bar.playButton->icon(), QStyle::SP_MediaPause));
    EXPECT_FALSE(shows(bar, bar.recordButton->icon(), QStyle::SP_DialogYesButton));
}

// pause_toggle takes the same path as a click, so two toggles leave the source running and the
// button unchecked; pausing never emits sigVideoChanged.
TEST_F(TunerBarTest, PlayPausesAndResumesTheSourceAndShowsItsState) {
    auto source = video();
    VideoControlWidget bar(nullptr, source);
    QSignalSpy moved(&bar, &VideoControlWidget::sigVideoChanged);
    QTest::mouseClick(bar.playButton, Qt::LeftButton);
    EXPECT_TRUE(source->paused);
    EXPECT_TRUE(shows(bar, bar.playButton->icon(), QStyle::SP_MediaPause));
    bar.pause_toggle();  // the same as a click
    EXPECT_FALSE(source->paused);
    EXPECT_FALSE(bar.playButton->isChecked());
    EXPECT_TRUE(shows(bar, bar.playButton->icon(), QStyle::SP_MediaPlay));
    EXPECT_EQ(moved.count(), 0);
}

// The slot reads the reader's index, so the numbers show where the source stands when the signal
// arrives. From 6, one second forward gives 36, which makes the clip 30 frames per second; back
// returns to 6, one frame forward gives 7, and one frame back lands on 5.
TEST_F(TunerBarTest, EachMoveSignalsOnceAfterTheSourceMoved) {
    auto source = video();
    VideoControlWidget bar(nullptr, source);
    for (int i = 0; i < 6; ++i) source->get_frame();  // last taken: 5
    bar.pause_toggle();                               // holds 6
    std::vector<std::int64_t> seen;  // the source's frame number when the signal arrives
    QObject::connect(&bar, &VideoControlWidget::sigVideoChanged, [&](bool moved) {
        EXPECT_TRUE(moved);
        seen.push_back(source->reader()->index());
    });
    QTest::mouseClick(bar.forwardButton, Qt::LeftButton);  // one second: 36
    QTest::mouseClick(bar.backButton, Qt::LeftButton);     // back to 6
    bar.on_forward_frame();                                // 7
    bar.on_back_frame();                                   // two periods before 7: 5
    EXPECT_EQ(seen, (std::vector<std::int64_t>{36, 6, 7, 5}));

    // A still image does not move, but every step is still announced.
    VideoControlWidget still(
        nullptr, std::make_shared<InputSource>(cv::Mat(4, 4, CV_8UC3), InputType::IMAGE));
    QSignalSpy spy(&still, &VideoControlWidget::sigVideoChanged);
    QTest::mouseClick(still.backButton, Qt::LeftButton);
    QTest::mouseClick(still.forwardButton, Qt::LeftButton);
    still.on_back_frame();
    still.on_forward_frame();
    EXPECT_EQ(spy.count(), 4);
}

// The signal carries the new state and arrives while the old icon is still shown: the first click
// reports true under the off icon, the second false under the on icon.
TEST_F(TunerBarTest, RecordSignalsBeforeTheIconChanges) {
    VideoControlWidget bar(nullptr, video());
    std::vector<bool> values;
    std::vector<qint64> icons;  // the icon shown when the signal arrives
    QObject::connect(&bar, &VideoControlWidget::sigRecordVideo, [&](bool on) {
        values.push_back(on);
        icons.push_back(bar.recordButton->icon().cacheKey());
    });
    const qint64 off_icon = bar.recordButton->icon().cacheKey();
    QTest::mouseClick(bar.recordButton, Qt::LeftButton);
    EXPECT_TRUE(shows(bar, bar.recordButton->icon(), QStyle::SP_DialogYesButton));
    const qint64 on_icon = bar.recordButton->icon().cacheKey();
    QTest::mouseClick(bar.recordButton, Qt::LeftButton);
    EXPECT_TRUE(shows(bar, bar.recordButton->icon(), QStyle::SP_DialogNoButton));
    EXPECT_EQ(values, (std::vector<bool>{true, false}));
    EXPECT_EQ(icons, (std::vector<qint64>{off_icon, on_icon}));
}

// Frame numbers fill four places and times print with one decimal, so the 40 / 30 = 1.333 s clip
// shows 1.3 and frame 7 at 0.233 s shows 0.2; a still image leaves the stamp empty.
TEST_F(TunerBarTest, StampShowsFrameAndTimeOfAVideoOnly) {
    auto source = video();
    VideoControlWidget bar(nullptr, source);
    source->get_frame();
    bar.update_stamp();  // frame 0 of 0..39, 0 s of 40/30 s
    EXPECT_EQ(bar.stamp_label->text().toStdString(), "frame:    0/  39 | time:  0.0/  1.3");
    for (int i = 0; i < 7; ++i) source->get_frame();
    bar.update_stamp();  // frame 7 at 0.2333 s
    EXPECT_EQ(bar.stamp_label->text().toStdString(), "frame:    7/  39 | time:  0.2/  1.3");

    VideoControlWidget still(
        nullptr, std::make_shared<InputSource>(cv::Mat(4, 4, CV_8UC3), InputType::IMAGE));
    still.update_stamp();
    EXPECT_TRUE(still.stamp_label->text().isEmpty());
}

}  // namespace
}  // namespace rova::tuner
