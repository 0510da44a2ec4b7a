/*
 * Keeps one process-wide Ctrl+C flag, which a SIGINT handler sets and the tool's loops read or
 * consume, and draws the scan's progress bar while polling that flag and the shared terminate
 * field. install_interrupt_handler has to run before any wait can see a Ctrl+C. consume_interrupt
 * clears the flag, so each Ctrl+C reaches one caller only. show_progress turns a Ctrl+C it
 * consumes into terminate on the LiveData, which the scan's worker watches.
 */
#include "ambra/cli/cli_utils.h"

#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>
#include <thread>

#include "utils/errors.h"

namespace ambra::cli {

namespace {

// Lock-free, so the signal handler may set it.
std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// The handler only stores to a lock-free atomic, which is about all a signal handler may do.
extern "C" void on_interrupt(int) { g_interrupted.store(true); }

void sleep_seconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

}  // namespace

void install_interrupt_handler() {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    // SA_RESTART makes system calls cut short by the signal resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &action, nullptr) != 0) {
        throw tavex::OSError(std::string("sigaction: ") + std::strerror(errno));
    }
}

bool interrupt_pending() { return g_interrupted.load(); }
// exchange reads and clears in one step, so a Ctrl+C that arrives between a read and a clear is
// not lost.
bool consume_interrupt() { return g_interrupted.exchange(false); }

void raise_if_interrupted() {
    if (consume_interrupt()) throw Interrupted();
}

void show_progress(double timeout, LiveData& data, bool quiet) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto elapsed = [&] {
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    if (quiet) {
        while (elapsed() < timeout && !data.terminate) {
            if (consume_interrupt()) {
                data.terminate = true;
                break;
            }
            sleep_seconds(0.2);
        }
        // A Ctrl+C that arrives during the last sleep, after the loop has ended, still sets
        // terminate.
        if (consume_interrupt()) data.terminate = true;
        return;
    }
    std::cout << fmt::format("扫描网络中... (预计 {:.0f} 秒)", timeout) << std::endl;
    bool interrupted = false;
    // One reading of the clock per refresh: the bar drawn is the one the loop decided to draw,
    // never a full one after the time has run out.
    for (double now = elapsed(); now < timeout && !data.terminate; now = elapsed()) {
        if (consume_interrupt()) {
            interrupted = true;
            break;
        }
        const double progress = now / timeout;
        constexpr int kBarLength = 30;
        // Example: at 1.2 s of a 2 s scan, progress is 0.6 and 18 of the 30 cells are filled.
        const int filled = static_cast<int>(kBarLength * progress);
        std::string bar;
        for (int i = 0; i < kBarLength; ++i) bar += i < filled ? "█" : "░";
        std::cout << fmt::format("\r[{}] {:.0f}%", bar, progress * 100) << std::flush;
        sleep_seconds(0.2);
    }
    if (!interrupted && consume_interrupt()) interrupted = true;
    if (interrupted) {
        data.terminate = true;
        std::cout << "\n扫描被中断" << std::endl;
    } else {
        std::cout << std::endl;
    }
    sleep_seconds(0.1);
}

}  // namespace ambra::cli
