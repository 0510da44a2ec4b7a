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

#include "../support/test_support.h"
#include "utils/timer.h"

namespace tavex {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing::Gate;
using testing::wait_until;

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
            const double start =
                seconds_since(t0);  // first: as close to the tick's start as can be
            int now_running = ++running;
            int seen = max_running;
            while (now_running > seen && !max_running.compare_exchange_weak(seen, now_running)) {
            }
            {
                std::lock_guard lock(mutex);
                starts.push_back(start);
            }
            std::this_thread::sleep_for(work);
            --running;
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return starts.size();
    }
    std::vector<double> snapshot() {
        std::lock_guard lock(mutex);
        return starts;
    }
};

// Only lower bounds on the gaps: a busy machine may delay any tick, never bring one forward.
TEST(Timer, KeepsThePeriodWithoutOverlap) {
    struct Case {
        std::chrono::milliseconds work;
        double min_gap;
    };
    // A short callback is padded to the 100 ms period; a long one takes its own time.
    for (const Case& c : {Case{30ms, 0.085}, Case{150ms, 0.145}}) {
        TickLog log;
        Timer timer(100, log.callback(c.work));
        ASSERT_TRUE(wait_until([&] { return log.count() >= 4; }));
        timer.stop();
        ASSERT_TRUE(wait_until([&] { return !timer.alive(); }));
        auto starts = log.snapshot();
        for (std::size_t i = 1; i < starts.size(); ++i) {
            EXPECT_GE(starts[i] - starts[i - 1], c.min_gap) << "tick " << i;
        }
        EXPECT_EQ(log.max_running.load(), 1);
    }
}

TEST(Timer, ZeroOrNegativeIntervalRunsBackToBack) {
    for (double interval : {0.0, -5.0}) {
        std::atomic<int> calls{0};
        Timer timer(interval, [&] { ++calls; });
        EXPECT_TRUE(wait_until([&] { return calls > 10; })) << interval;
        timer.stop();
    }
}

TEST(Timer, DelayAppliesToEveryRunAndStopCutsIt) {
    // A delay of ten minutes: the thread ends long before it only if the stop cut its wait.
    std::atomic<int> calls{0};
    Timer waiting(
        50, [&] { ++calls; }, false, 600000);
    EXPECT_FALSE(waiting.alive());
    waiting.start();
    EXPECT_TRUE(waiting.alive());
    waiting.stop();
    EXPECT_TRUE(wait_until([&] { return !waiting.alive(); }));
    EXPECT_EQ(calls.load(), 0);

    // Each run waits the delay before its first tick, the first run and a new one alike.
    std::atomic<double> first{-1};
    Clock::time_point t0;
    Timer timer(
        50,
        [&] {
            double expected = -1;
            first.compare_exchange_strong(expected, seconds_since(t0));
        },
        false, 300);
    for (int run = 0; run < 2; ++run) {
        first = -1;
        t0 = Clock::now();
        timer.start();
        ASSERT_TRUE(wait_until([&] { return first.load() >= 0; })) << run;
        timer.stop();
        ASSERT_TRUE(wait_until([&] { return !timer.alive(); })) << run;
        EXPECT_GE(first.load(), 0.29) << run;
    }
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
        const bool went_on = wait_until([&] { return calls >= 4; });
        timer.stop();
        const bool ended = wait_until([&] { return !timer.alive(); });
        std::cout.rdbuf(previous);
        ASSERT_TRUE(went_on);
        ASSERT_TRUE(ended);
    }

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
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard lock(mutex);
        return ids.size() >= 3;
    }));
    timer.stop();
    timer.stop();  // already stopped: nothing more
    std::lock_guard lock(mutex);
    ASSERT_FALSE(ids.empty());
    for (auto id : ids) EXPECT_EQ(id, ids.front());
}

// The tick stays busy until the test opens its gate, so the stop's one-second bound is what ends
// the stop's wait, not the tick.
TEST(Timer, StopWaitsAtMostOneSecondAndNoTickFollows) {
    std::atomic<int> calls{0};
    std::atomic<bool> finished{false};
    Gate gate;
    Timer timer(10, [&] {
        ++calls;
        gate.pass();
        finished = true;
    });
    ASSERT_TRUE(wait_until([&] { return calls == 1; }));
    auto t0 = Clock::now();
    timer.stop();
    EXPECT_GE(seconds_since(t0), 0.9);
    EXPECT_FALSE(finished.load());  // the stop came back without the tick
    EXPECT_TRUE(timer.alive());     // which still runs
    gate.open();
    EXPECT_TRUE(wait_until([&] { return !timer.alive(); }));
    EXPECT_TRUE(finished.load());
    EXPECT_EQ(calls.load(), 1);
}

TEST(Timer, StopOrDestructionFromTheCallbackDoesNotWaitForItself) {
    std::atomic<int> calls{0};
    Timer timer(5, [&] {
        ++calls;
        timer.stop();
    });
    EXPECT_TRUE(wait_until([&] { return calls >= 1 && !timer.alive(); }));
    EXPECT_EQ(calls.load(), 1);

    // The last owner lets go inside the callback: the destructor runs on the timer's own thread.
    std::atomic<int> ticks{0};
    std::atomic<bool> returned{false};
    auto owned = std::make_shared<std::unique_ptr<Timer>>();
    *owned = std::make_unique<Timer>(
        5,
        [&ticks, &returned, owned] {
            ++ticks;
            owned->reset();
            returned = true;
        },
        false);
    (*owned)->start();
    EXPECT_TRUE(wait_until([&] { return returned.load(); }));
    EXPECT_EQ(ticks.load(), 1);
}

}  // namespace
}  // namespace tavex
