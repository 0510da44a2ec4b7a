// The imshow/waitKey facade, the thread wrapper and the synchroniser: the parts that run nested
// event loops or other threads.
#include <QApplication>
#include <QEventLoop>
#include <QKeyEvent>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <opencv2/core.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "../support/gui_test_support.h"
#include "../support/test_support.h"
#include "rova/utils/QtTools.h"
#include "utils/errors.h"

namespace rova::qttools {
namespace {

using tavex::Value;
using tavex::testing::CoutCapture;
using tavex::testing::GuiTest;

double elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since)
        .count();
}

using Facade = GuiTest;

TEST_F(Facade, WindowsArePlacedBySizeAndOrderAndDestroyedTogether) {
    QTCV cv;
    EXPECT_FALSE(cv.app_is_init);
    cv.imshow("first", cv::Mat(480, 640, CV_8UC3, cv::Scalar(0, 0, 255)));
    EXPECT_TRUE(cv.app_is_init);
    EXPECT_EQ(cv.app.data(), qApp);
    QPointer<QImageViewWidget> first = cv.win_list.at("first");
    // The window's frame goes to (100, 100); the image view is the window's inside.
    EXPECT_EQ(first->pos(), QPoint(100, 100));
    EXPECT_EQ(first->size(), QSize(640, 480));
    EXPECT_EQ(first->windowTitle(), "first");
    EXPECT_TRUE(first->auto_scale);
    EXPECT_TRUE(first->isVisible());
    cv.imshow("second", cv::Mat(20, 30, CV_8UC1), false);
    EXPECT_EQ(cv.win_list.at("second")->pos(), QPoint(200, 200));
    EXPECT_EQ(cv.win_list.at("second")->size(), QSize(30, 20));
    EXPECT_FALSE(cv.win_list.at("second")->auto_scale);

    // An existing window keeps its place, size and title and shows the new image.
    cv.imshow("first", cv::Mat(10, 10, CV_8UC1, cv::Scalar(9)));
    EXPECT_EQ(cv.win_list.at("first"), first);
    EXPECT_EQ(first->pos(), QPoint(100, 100));
    EXPECT_EQ(first->size(), QSize(640, 480));
    EXPECT_EQ(first->img_size(), std::make_pair(10, 10));

    cv.destroyAllWindows();
    EXPECT_TRUE(cv.win_list.empty());
    EXPECT_FALSE(first->isVisible());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());
    cv.imshow("third", cv::Mat(5, 6, CV_8UC1));
    EXPECT_EQ(cv.win_list.at("third")->pos(), QPoint(100, 100));

    EXPECT_THROW(cv.imshow("bad", cv::Mat(3, std::vector<int>{2, 2, 2}.data(), CV_8UC1)),
                 tavex::ValueError);
    EXPECT_EQ(&qtcv(), &qtcv());
}

TEST_F(Facade, WaitKeyEndsByKeyByCloseOrByTimeOut) {
    QTCV cv;
    EXPECT_THROW(cv.waitKey(10), tavex::RuntimeError);
    cv.imshow("w", cv::Mat(40, 60, CV_8UC3, cv::Scalar(1, 2, 3)));
    QImageViewWidget* view = cv.win_list.at("w");
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view, tavex::testing::kPatienceMs));
    int view_keys = 0;
    QObject::connect(view, &QImageViewWidget::sigKeyPressed, [&] { ++view_keys; });

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(cv.waitKey(30), std::nullopt);
    EXPECT_GE(elapsed_ms(start), 25.0);

    // The facade takes the key instead of the view; a modifier alone counts as a key.
    QTimer::singleShot(10, [&] { QTest::keyClick(view, Qt::Key_Escape); });
    EXPECT_EQ(cv.waitKey(0), std::optional<int>(Qt::Key_Escape));
    QTimer::singleShot(10, [&] { QTest::keyPress(view, Qt::Key_Shift); });
    EXPECT_EQ(cv.waitKey(tavex::testing::kPatienceMs), std::optional<int>(Qt::Key_Shift));
    EXPECT_EQ(view_keys, 0);
    EXPECT_EQ(QTCV::Key::Key_Escape, Qt::Key_Escape);

    // Closing hides the window; the next imshow shows it again where it was.
    QTimer::singleShot(10, [&] { view->close(); });
    EXPECT_EQ(cv.waitKey(-1), std::nullopt);
    EXPECT_FALSE(view->isVisible());
    cv.imshow("w", cv::Mat(40, 60, CV_8UC3));
    EXPECT_TRUE(view->isVisible());
    EXPECT_EQ(view->pos(), QPoint(100, 100));
    EXPECT_EQ(view->size(), QSize(60, 40));

    // A key outside a wait is still recorded.
    QTest::keyClick(view, Qt::Key_A);
    EXPECT_EQ(cv.key, std::optional<int>(Qt::Key_A));
}

// With no facade window visible nothing could end an unlimited wait, so it does not start: no
// event loop runs. Should one run, a timer queued before ends it at once and says so.
TEST_F(Facade, AnUnlimitedWaitWithoutAVisibleWindowReturnsAtOnce) {
    QTCV cv;
    cv.init();
    const auto wait_ran_no_loop = [&] {
        bool looped = false;
        QTimer::singleShot(0, [&] {
            looped = true;
            cv.loop->quit();
        });
        const bool nothing = cv.waitKey(0) == std::nullopt;
        const bool ran = looped;
        QCoreApplication::processEvents();  // the timer's turn, had the wait not come
        return nothing && !ran;
    };
    EXPECT_TRUE(wait_ran_no_loop());
    cv.imshow("w", cv::Mat(4, 4, CV_8UC1));
    cv.win_list.at("w")->hide();
    EXPECT_TRUE(wait_ran_no_loop());
}

// ---------------------------------------------------------------------------------------------

using Thread = GuiTest;

TEST_F(Thread, TheResultArrivesOnceQueuedOnTheReceiversThread) {
    std::thread::id worker;
    QtThread thread(
        [&](const std::vector<Value>& args, const Value& kwargs) {
            worker = std::this_thread::get_id();
            // positional arguments in order, named ones by name
            return Value::tuple(
                {args.at(0).as_int() - args.at(1).as_int(), kwargs.at("scale").as_float() * 2});
        },
        {10, 3}, Value::dict({{"scale", 1.5}}));
    EXPECT_EQ(thread.parent(), nullptr);
    QObject receiver;
    std::vector<Value> results;
    std::thread::id delivered_on;
    QObject::connect(&thread, &QtThread::sigFinished, &receiver, [&](const Value& result) {
        results.push_back(result);
        delivered_on = std::this_thread::get_id();
    });
    QSignalSpy finished(&thread, &QThread::finished);
    thread.start();
    ASSERT_TRUE(finished.wait(tavex::testing::kPatienceMs));
    QCoreApplication::processEvents();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], Value::tuple({7, 3.0}));
    EXPECT_NE(worker, std::this_thread::get_id());
    EXPECT_EQ(delivered_on, std::this_thread::get_id());
}

TEST_F(Thread, AFailingCallIsPrintedAndAnnouncesNothing) {
    QtThread thread([](const std::vector<Value>&, const Value&) -> Value {
        throw tavex::ValueError("no frame");
    });
    QSignalSpy spy(&thread, &QtThread::sigFinished);
    CoutCapture err(std::cerr);
    thread.start();
    ASSERT_TRUE(thread.wait(tavex::testing::kPatienceMs));
    QCoreApplication::processEvents();
    EXPECT_EQ(spy.count(), 0);
    EXPECT_EQ(err.text(), "ValueError: no frame\n");
}

TEST_F(Thread, DestroyingARunningThreadWaitsForIt) {
    std::atomic<bool> done{false};
    {
        QtThread thread([&](const std::vector<Value>&, const Value&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            done = true;
            return Value();
        });
        thread.start();
    }
    EXPECT_TRUE(done);
}

// ---------------------------------------------------------------------------------------------

using Synchronizer = GuiTest;

TEST_F(Synchronizer, TheConditionIsFirstPolledOnePeriodAfterTheCall) {
    QSynchronizer sync;
    int polls = 0;
    auto start = std::chrono::steady_clock::now();
    sync.wait_until([&] { return ++polls > 0; });
    EXPECT_GE(elapsed_ms(start), 15.0);  // about 20 ms, the default period
    EXPECT_EQ(polls, 1);

    polls = 0;
    sync.wait_until([&] { return ++polls < 0; }, 0.01, 0);  // time-out 0: the first tick ends it
    EXPECT_EQ(polls, 1);

    // Polled every 20 ms until a poll past the time-out; how many polls fit in between depends
    // on how busy the machine is, but never more than one a period (Qt may fire 5 % early).
    polls = 0;
    start = std::chrono::steady_clock::now();
    sync.wait_until([&] { return ++polls < 0; }, 0.02, 0.1);
    EXPECT_GE(elapsed_ms(start), 100.0);
    EXPECT_GE(polls, 1);
    EXPECT_LE(polls, 7);

    sync.wait_until([] { return true; }, 0.0155);
    EXPECT_EQ(sync.timer->interval(), 15);
}

TEST_F(Synchronizer, FurtherArgumentsReachTheConditionAtEveryPoll) {
    QSynchronizer sync;
    std::vector<std::pair<int, std::string>> calls;
    sync.wait_until(
        [&](int n, const std::string& text) {
            calls.emplace_back(n, text);
            return calls.size() == 3;
        },
        0.005, tavex::testing::kLongTimeout, 4, std::string("x"));
    EXPECT_EQ(calls, (std::vector<std::pair<int, std::string>>(3, {4, "x"})));
}

TEST_F(Synchronizer, QueuedSignalsAreDeliveredDuringTheWait) {
    QSynchronizer sync;
    QtThread thread([](const std::vector<Value>&, const Value&) { return Value("ready"); });
    QObject receiver;
    Value got;
    QObject::connect(&thread, &QtThread::sigFinished, &receiver,
                     [&](const Value& result) { got = result; });
    thread.start();
    sync.wait_until([&] { return !got.is_none(); }, 0.005, tavex::testing::kLongTimeout);
    EXPECT_EQ(got, Value("ready"));
}

TEST_F(Synchronizer, ANestedWaitReplacesTheRunningOneAndReturnsAtOnce) {
    QSynchronizer sync;
    bool nested_returned = false;
    int inner_polls = 0;
    const auto start = std::chrono::steady_clock::now();
    sync.wait_until(
        [&] {
            if (!nested_returned) {
                sync.wait_until([&] { return ++inner_polls == 2; }, 0.005,
                                tavex::testing::kLongTimeout);
                nested_returned = true;
            }
            return false;  // the first condition alone would wait for its whole minute
        },
        0.005, tavex::testing::kLongTimeout);
    EXPECT_TRUE(tavex::testing::well_before_timeout(start));
    EXPECT_TRUE(nested_returned);
    EXPECT_EQ(inner_polls, 2);
}

TEST_F(Synchronizer, AFailingConditionEndsTheWaitAndIsRethrown) {
    QSynchronizer sync;
    EXPECT_THROW(sync.wait_until([]() -> bool { throw tavex::KeyError("'k'"); }, 0.005,
                                 tavex::testing::kLongTimeout),
                 tavex::KeyError);
    int polls = 0;
    sync.wait_until([&] { return ++polls == 2; }, 0.005,
                    tavex::testing::kLongTimeout);  // still usable
    EXPECT_EQ(polls, 2);
    EXPECT_THROW(sync.wait_until([] { return true; }, -0.01), tavex::ValueError);
}

}  // namespace
}  // namespace rova::qttools
