// A tuner program built the plain way: it links the 3-D viewer library but calls none of its
// functions, as a user's tuning program does. Linkers that drop unused libraries (--as-needed,
// the default here) must not take the result view's 3-D tabs with them. Nothing in this file may
// name a symbol of the viewer library, or the test would keep the library itself.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QOpenGLWidget>
#include <QTabWidget>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "../support/gui_test_support.h"
#include "../support/media_check.h"
#include "../support/test_support.h"
#include "rova/utils/QtTools.h"
#include "rova/utils/parameter_tuner.h"

namespace rova::tuner {
namespace {

using tavex::Value;
using tavex::testing::TempDir;

TEST(TunerViewers, ResultViewDrawsItsThreeDTabsWithoutAnExplicitRegistration) {
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "needs an X server: scripts/run-tests.sh runs the x11 tests on Xvfb";
    ensure_application();
    TempDir dir;
    tavex::testing::make_grey_clip(dir / "grey.mp4");

    // The function asks for the surface tab with the image as its height map.
    int calls = 0;
    auto func = [&](const cv::Mat& img, const Value&) -> TunerResult {
        ++calls;
        cv::Mat grey;
        img.convertTo(grey, CV_32FC3, 1.0 / 255);
        return TunerResult(grey, std::nullopt, std::nullopt, 1);
    };
    ParameterTuner tuner(func, Value::dict(),
                         std::make_shared<InputSource>(dir / "grey.mp4", InputType::VIDEO));
    QTabWidget* tabs = tuner.vis_widget->tab_widget;
    ASSERT_EQ(tabs->count(), 6);
    for (int i = 1; i < tabs->count(); ++i) {
        SCOPED_TRACE(tabs->tabText(i).toStdString());
        EXPECT_NE(qobject_cast<QOpenGLWidget*>(tabs->widget(i)), nullptr);
        EXPECT_EQ(qobject_cast<QLabel*>(tabs->widget(i)), nullptr);
    }

    tavex::testing::CoutCapture err(std::cerr);  // where a failed tick is reported
    tavex::testing::show_and_wait(&tuner);
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls >= 5; }, tavex::testing::kPatienceMs));
    EXPECT_EQ(tabs->currentIndex(), 1);
    EXPECT_EQ(err.text(), "");  // every tick drew its frame
}

}  // namespace
}  // namespace rova::tuner
