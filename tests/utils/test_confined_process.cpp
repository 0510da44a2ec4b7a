// Confined programs: their answers, every way they end (also when the application ignores
// SIGCHLD or reaps every child itself), the fork server shared by threads and started again,
// and a program that is killed taking its readers with it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../support/child_process.h"
#include "../support/test_support.h"
#include "utils/confinedProcess.h"

using tavex::ConfinedError;
using tavex::ConfinedLimits;
using tavex::ConfinedProcess;
using tavex::ConfinedServer;
using Kind = ConfinedError::Kind;

namespace {

std::string probe() { return std::getenv("CONFINED_PROBE"); }

// The six texts that fill the error messages, matched by the cases below: "probe program" in the
// inconsistent and status texts, "the probe" in the crash and limit texts, "probed" in the killed
// text, and the three variable names after the memory, CPU and timeout texts.
tavex::ConfinedNames names() {
    return {"probe program", "the probe", "probed", "PROBE_MEMORY", "PROBE_CPU", "PROBE_TIMEOUT"};
}

// How a use ended: its kind and text, or nothing for a clean end.
struct Outcome {
    std::optional<Kind> kind;
    std::string text;
};

// Reads every frame (each a text), then finishes.
Outcome runToEnd(ConfinedProcess& p) {
    try {
        // Each frame's payload, sized from its length, is read out in full before the next frame
        // is asked for; an empty result ends the loop.
        while (const auto frame = p.next_frame()) {
            std::string payload(static_cast<std::size_t>(frame->length), '\0');
            p.read(payload.data(), payload.size());
        }
        // An error may surface from next_frame, read or finish; each is turned into an Outcome
        // holding the kind and message.
        p.finish();
        return {};
    } catch (const ConfinedError& e) {
        return {e.kind(), e.what()};
    }
}

Outcome runSpawned(const std::vector<std::string>& args, const ConfinedLimits& limits) {
    try {
        // Constructing the process can itself throw ConfinedError, hence the outer try. The 1 <<
        // 20 answer cap is 1048576 bytes, the number in the flood case's message.
        ConfinedProcess p(probe(), args, {}, {}, limits, names(), 1 << 20);
        return runToEnd(p);
    } catch (const ConfinedError& e) {
        return {e.kind(), e.what()};
    }
}

Outcome runWorker(ConfinedServer& server, const std::vector<std::string>& args,
                  const ConfinedLimits& limits) {
    // Only runToEnd catches, so a ConfinedError thrown by start itself propagates out of this
    // helper.
    auto p = server.start(args, {}, limits, 1 << 20);
    return runToEnd(*p);
}

// SIGCHLD as an application may have it, for the length of a scope.
enum class Children { Default, Ignored, ReapedByTheApplication };

// Runs as a SIGCHLD handler: reaps every finished child without blocking, and restores errno
// because waitpid may change it under the code the signal interrupted.
extern "C" void reapAll(int) {
    const int saved = errno;
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = saved;
}

class ChildSignal {
public:
    // Installs the chosen SIGCHLD disposition and keeps the previous one in saved_, which the
    // destructor puts back, so each test scope leaves the process as it found it.
    explicit ChildSignal(Children how) {
        struct sigaction a {};
        sigemptyset(&a.sa_mask);
        a.sa_handler = how == Children::Ignored                  ? SIG_IGN
                       : how == Children::ReapedByTheApplication ? reapAll
                                                                 : SIG_DFL;
        a.sa_flags = SA_RESTART;
        ::sigaction(SIGCHLD, &a, &saved_);
    }
    ~ChildSignal() { ::sigaction(SIGCHLD, &saved_, nullptr); }

private:
    struct sigaction saved_ {};
};

// The processes whose environment holds `tag`.
std::vector<pid_t> processesTagged(const std::string& tag) {
    return tavex::testing::processes_where(
        "environ", [&](const std::string& text) { return text.find(tag) != std::string::npos; });
}

// The count includes "." and ".." and the descriptor opendir itself holds; both calls in a test
// count the same way, so only a leaked descriptor changes the difference.
int openDescriptors() {
    int n = 0;
    DIR* fds = ::opendir("/proc/self/fd");
    while (fds != nullptr && ::readdir(fds) != nullptr) ++n;
    if (fds != nullptr) ::closedir(fds);
    return n;
}

}  // namespace

TEST(ConfinedProcess, EachEndKeepsItsMessageHoweverTheApplicationTreatsChildren) {
    // Read from the messages: 128 MiB of memory, 60 s of processor time, 120 s of wall time. The
    // spin case lowers the processor limit to 1 s and the sleep case the wall limit to 2 s.
    const ConfinedLimits usual{128, 60, 120};
    struct Case {
        std::vector<std::string> args;
        ConfinedLimits limits;
        std::optional<Kind> kind;
        std::string text;
    };
    const std::vector<Case> cases{
        {{"answer", "2", "10"}, usual, std::nullopt, ""},
        {{"crash"}, usual, Kind::Crash, "the probe crashed on it (Segmentation fault)"},
        {{"abort"}, usual, Kind::Crash, "the probe crashed on it (Aborted)"},
        {{"stack"}, usual, Kind::Crash, "the probe crashed on it (Segmentation fault)"},
        {{"alloc"},
         usual,
         Kind::Memory,
         "the probe needed more than 128 MiB for it (PROBE_MEMORY)"},
        {{"spin"},
         {128, 1, 600},
         Kind::Cpu,
         "the probe took longer than 1 s of processor time on it (PROBE_CPU)"},
        {{"sleep"},
         {128, 60, 2},
         Kind::Timeout,
         "the probe took longer than 2 s on it (PROBE_TIMEOUT)"},
        {{"cut"},
         usual,
         Kind::Inconsistent,
         "the probe program's answer is inconsistent: the answer was cut short"},
        {{"flood"},
         usual,
         Kind::Inconsistent,
         "the probe program's answer is inconsistent: an answer of more than 1048576 bytes"},
        {{"exit", "3"}, usual, Kind::Status, "the probe program ended with status 3"},
    };
    // For each SIGCHLD disposition a fresh server is started after the handler is set. Every case
    // runs both spawned and as a server worker and must give the same kind and text either way.
    for (const Children how :
         {Children::Default, Children::Ignored, Children::ReapedByTheApplication}) {
        const ChildSignal children(how);
        ConfinedServer server(probe(), {"--serve"}, {}, names());
        for (const Case& c : cases) {
            for (const bool forked : {false, true}) {
                SCOPED_TRACE(c.args[0] + (forked ? " (worker)" : " (spawned)") + " children " +
                             std::to_string(static_cast<int>(how)));
                const Outcome got =
                    forked ? runWorker(server, c.args, c.limits) : runSpawned(c.args, c.limits);
                EXPECT_EQ(got.kind, c.kind);
                EXPECT_EQ(got.text, c.text);
            }
        }
    }
}

TEST(ConfinedProcess, AnswersAndInputArriveWhole) {
    ConfinedServer server(probe(), {"--serve"}, {}, names());
    // The fixed seed makes the 5,000,000 bytes of input the same on every run.
    std::mt19937 random(7);
    std::string input(5'000'000, '\0');
    for (char& c : input) c = static_cast<char>(random());
    for (const bool forked : {false, true}) {
        SCOPED_TRACE(forked ? "worker" : "spawned");
        const ConfinedLimits limits{256, 60, 120};
        // Three frames of 300,000 bytes, frame i all i.
        auto frames = forked ? server.start({"answer", "3", "300000"}, {}, limits, 1 << 20)
                             : std::make_unique<ConfinedProcess>(
                                   probe(), std::vector<std::string>{"answer", "3", "300000"},
                                   std::vector<std::string>{}, tavex::ConfinedInput{}, limits,
                                   names(), 1 << 20);
        for (int i = 0; i < 3; ++i) {
            const auto frame = frames->next_frame();
            ASSERT_TRUE(frame);
            EXPECT_EQ(frame->tag, 'A');
            ASSERT_EQ(frame->length, 300000u);
            // A count the frame cannot hold is refused before anything is read for it.
            EXPECT_THROW(frames->expect(75001, 4, "numbers"), ConfinedError);
            frames->expect(75000, 4, "numbers");
            std::string payload(300000, '\0');
            frames->read(payload.data(), payload.size());
            EXPECT_EQ(payload, std::string(300000, static_cast<char>(i)));
        }
        // After the third frame the answer is over, so next_frame yields nothing.
        EXPECT_FALSE(frames->next_frame());
        frames->finish();

        // The input sent is what the program reads.
        const tavex::ConfinedInput send{-1, true};
        // The answer cap is raised to 16 << 20 because the 5,000,000-byte echo would exceed the
        // 1048576-byte cap used elsewhere.
        auto echo = forked ? server.start({"echo"}, send, limits, 16 << 20)
                           : std::make_unique<ConfinedProcess>(
                                 probe(), std::vector<std::string>{"echo"},
                                 std::vector<std::string>{}, send, limits, names(), 16 << 20);
        echo->send_input(input);
        const auto frame = echo->next_frame();
        ASSERT_TRUE(frame);
        std::string back(static_cast<std::size_t>(frame->length), '\0');
        echo->read(back.data(), back.size());
        // EXPECT_TRUE keeps a failure from printing both 5,000,000-byte strings.
        EXPECT_TRUE(back == input);
        echo->finish();
    }
}

TEST(ConfinedServer, ThreadsShareOneServerAndNothingIsLeftOpen) {
    const int before = openDescriptors();
    {
        ConfinedServer server(probe(), {"--serve"}, {}, names());
        std::atomic<int> right{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 25; ++i) {
                    // The count cycles through 1 to 3; 8 threads × 25 runs gives the 200 expected
                    // right answers, each needing that many frames of 1000 bytes of its index.
                    const std::string count = std::to_string(1 + (t + i) % 3);
                    auto p = server.start({"answer", count, "1000"}, {}, {128, 60, 120}, 1 << 20);
                    int frames = 0;
                    bool same = true;
                    while (const auto f = p->next_frame()) {
                        std::string payload(static_cast<std::size_t>(f->length), '\0');
                        p->read(payload.data(), payload.size());
                        same = same && payload == std::string(1000, static_cast<char>(frames));
                        ++frames;
                    }
                    p->finish();
                    if (same && std::to_string(frames) == count) ++right;
                }
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(right.load(), 200);
    }
    // After the server is destroyed, the descriptor count matches the start and waitpid reports
    // that no child is left unreaped.
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // no child left to reap
}

TEST(ConfinedServer, AServerThatEndsTakesItsWorkersAndIsStartedAgain) {
    ConfinedServer server(probe(), {"--serve"}, {}, names());
    // Limits of 600 s keep the sleep from being ended by a limit, so only the kill below ends it;
    // the "running" frame shows the worker has started.
    auto sleeping = server.start({"sleep"}, {}, {128, 600, 600}, 1 << 20);
    ASSERT_TRUE(sleeping->next_frame());
    EXPECT_EQ(sleeping->read_text(64), "running");
    const pid_t first = server.pid();
    ASSERT_GT(first, 0);
    ::kill(first, SIGKILL);
    EXPECT_EQ(runToEnd(*sleeping).text, "the probe program was killed while it probed it");
    // With the old server dead, the next start gets a working worker again, from a server with a
    // new pid.
    EXPECT_FALSE(runWorker(server, {"answer", "1", "5"}, {128, 60, 120}).kind);
    EXPECT_NE(server.pid(), first);
}

TEST(ConfinedProcess, AProgramKilledMidWorkLeavesNoReader) {
    // The tag is unique per run (pid plus a random number) and set in the environment, so every
    // process started below inherits it and processesTagged can find it.
    const std::string tag = "TAVEX_CONFINED_TEST_TAG=" + std::to_string(::getpid()) + "_" +
                            std::to_string(std::random_device{}());
    const tavex::testing::EnvGuard env(tag.substr(0, tag.find('=')), tag.substr(tag.find('=') + 1));
    tavex::testing::ChildProcess parent(std::getenv("CONFINED_PARENT"), {probe()});
    ASSERT_TRUE(parent.started());
    ASSERT_TRUE(parent.wait_for("ready"));
    // The parent, the program it started, the fork server, its worker and the next worker it
    // keeps forked ahead.
    EXPECT_GE(processesTagged(tag).size(), 4u);
    const auto killed = std::chrono::steady_clock::now();
    // Killing only the parent, the test waits until every tagged process is gone, then prints how
    // long that took.
    parent.stop(SIGKILL);
    EXPECT_TRUE(tavex::testing::wait_until([&] { return processesTagged(tag).empty(); }))
        << processesTagged(tag).size() << " left";
    std::printf("readers gone %.3f s after their program was killed\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count());
}
