#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "utils/timer.h"

namespace tavex {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Records the start time of every tick and the most ticks ever running at once.
struct TickLog {
    std::mutex mutex;
    std::vector<double> starts;
    std::atomic<int> running{0};
    std::atomic<int> max_running{0};
    Clock::time_point t0 = Clock::now();

    Timer::Callback callback(std::chrono::milliseconds work) {
        return [this, work] {
            int now_running = ++running;
            int seen = max_running;
            while (now_running > seen && !max_running.compare_exchange_weak(seen, now_running)) {
            }
            {
                std::lock_guard lock(mutex);
                starts.push_back(seconds_since(t0));
            }
            std::this_thread::sleep_for(work);
            --running;
        };
    }
    std::vector<double> snapshot() {
        std::lock_guard lock(mutex);
        return starts;
    }
};

TEST(Timer, KeepsThePeriodWithoutOverlap) {
    struct Case {
        std::chrono::milliseconds work;
        double min_gap, max_gap;
    };
    // A short callback is padded to the 100 ms period; a long one is followed at once.
    for (const Case& c : {Case{30ms, 0.085, 0.6}, Case{150ms, 0.145, 0.65}}) {
        TickLog log;
        Timer timer(100, log.callback(c.work));
        std::this_thread::sleep_for(700ms);
        timer.stop();
        ASSERT_FALSE(timer.alive());
        auto starts = log.snapshot();
        ASSERT_GE(starts.size(), 3u);
        EXPECT_LT(starts[0], 0.3);  // no delay: the first tick comes at once
        for (std::size_t i = 1; i < starts.size(); ++i) {
            double gap = starts[i] - starts[i - 1];
            EXPECT_GE(gap, c.min_gap) << "tick " << i;
            EXPECT_LE(gap, c.max_gap) << "tick " << i;
        }
        EXPECT_EQ(log.max_running.load(), 1);
    }
}

TEST(Timer, ZeroOrNegativeIntervalRunsBackToBack) {
    for (double interval : {0.0, -5.0}) {
        std::atomic<int> calls{0};
        Timer timer(interval, [&] { ++calls; });
        std::this_thread::sleep_for(100ms);
        timer.stop();
        EXPECT_GT(calls.load(), 10);
    }
}

TEST(Timer, DelayAppliesToEveryRunAndStopCutsIt) {
    std::atomic<int> calls{0};
    Timer timer(
        50, [&] { ++calls; }, false, 500);
    EXPECT_FALSE(timer.alive());

    auto t0 = Clock::now();
    timer.start();
    EXPECT_TRUE(timer.alive());
    std::this_thread::sleep_for(100ms);
    auto stop_begin = Clock::now();
    timer.stop();
    EXPECT_LT(seconds_since(stop_begin), 0.3);  // the wait on the stop signal ended early
    EXPECT_FALSE(timer.alive());
    EXPECT_EQ(calls.load(), 0);

    // A new run waits the delay again before its first tick.
    std::atomic<double> first{-1};
    timer.set_callback([&] {
        double expected = -1;
        first.compare_exchange_strong(expected, seconds_since(t0));
    });
    t0 = Clock::now();
    timer.start();
    std::this_thread::sleep_for(800ms);
    timer.stop();
    EXPECT_GE(first.load(), 0.45);
    EXPECT_LT(first.load(), 1.0);
}

TEST(Timer, CallbackErrorsArePrintedAndTheLoopGoesOn) {
    std::ostringstream captured;
    auto* previous = std::cout.rdbuf(captured.rdbuf());
    std::atomic<int> calls{0};
    {
        Timer timer(20, [&] {
            int n = ++calls;
            if (n % 2 == 1) throw std::runtime_error("boom " + std::to_string(n));
            throw 7;  // not a std::exception
        });
        std::this_thread::sleep_for(200ms);
        timer.stop();
        ASSERT_FALSE(timer.alive());
    }
    std::cout.rdbuf(previous);

    ASSERT_GE(calls.load(), 4);
    std::istringstream lines(captured.str());
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        ++n;
        if (n % 2 == 1) {
            EXPECT_EQ(line, "Timer callback error: boom " + std::to_string(n));
        } else {
            EXPECT_EQ(line.rfind("Timer callback error: ", 0), 0u) << line;
        }
    }
    EXPECT_EQ(n, calls.load());
}

TEST(Timer, StartWhileRunningKeepsOneThread) {
    std::mutex mutex;
    std::vector<std::thread::id> ids;
    Timer timer(10, [&] {
        std::lock_guard lock(mutex);
        ids.push_back(std::this_thread::get_id());
    });
    timer.start();
    timer.start();
    std::this_thread::sleep_for(80ms);
    timer.stop();
    timer.stop();  // already ended: returns at once
    std::lock_guard lock(mutex);
    ASSERT_FALSE(ids.empty());
    for (auto id : ids) EXPECT_EQ(id, ids.front());
}

TEST(Timer, StopWaitsAtMostOneSecondAndNoTickFollows) {
    std::atomic<int> calls{0};
    std::atomic<bool> finished{false};
    Timer timer(10, [&] {
        ++calls;
        std::this_thread::sleep_for(1500ms);
        finished = true;
    });
    std::this_thread::sleep_for(50ms);
    auto t0 = Clock::now();
    timer.stop();
    double waited = seconds_since(t0);
    EXPECT_GE(waited, 0.9);
    EXPECT_LT(waited, 1.6);
    EXPECT_TRUE(timer.alive());  // the slow tick is still running
    std::this_thread::sleep_for(700ms);
    EXPECT_TRUE(finished.load());
    EXPECT_FALSE(timer.alive());
    EXPECT_EQ(calls.load(), 1);
}

TEST(Timer, StopOrDestructionFromTheCallbackDoesNotWaitForItself) {
    std::atomic<int> calls{0};
    Timer timer(5, [&] {
        ++calls;
        timer.stop();
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_FALSE(timer.alive());

    // The last owner lets go inside the callback: the destructor runs on the timer's own thread.
    std::atomic<int> ticks{0};
    auto owned = std::make_shared<std::unique_ptr<Timer>>();
    *owned = std::make_unique<Timer>(
        5,
        [&ticks, owned] {
            ++ticks;
            owned->reset();
        },
        false);
    (*owned)->start();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(ticks.load(), 1);
}

}  // namespace
}  // namespace tavex
