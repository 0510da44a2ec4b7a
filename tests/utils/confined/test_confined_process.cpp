// Confined programs: their answers, every way they end (also when the application ignores
// SIGCHLD or reaps every child itself), the fork servers shared by threads, started again and
// replaced, and a program that is killed taking its readers with it. And the readers as the
// application's good guests: their end seen whoever holds their channels, none of the program's
// descriptors held, out of the terminal's reach, servers that a forked child neither uses nor
// stops, limits they cannot lift, on the memory they hold (each, and together), and messages
// that name the limit that applied or why a worker could not start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <latch>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "../../support/child_process.h"
#include "../../support/ctest_env.h"
#include "../../support/forked_child.h"
#include "../../support/test_support.h"
#include "utils/confined/confinedProcess.h"
#include "utils/media/imageFiles.h"
#include "utils/paths.h"
#include "utils/sanitizers.h"

using tavex::ConfinedError;
using tavex::ConfinedLimits;
using tavex::ConfinedProcess;
using tavex::ConfinedServer;
using Kind = ConfinedError::Kind;

namespace {

std::string probe() { return tavex::testing::ctest_path("CONFINED_PROBE"); }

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
        while (const auto frame = p.next_frame()) {
            std::string payload(static_cast<std::size_t>(frame->length), '\0');
            p.read(payload.data(), payload.size());
        }
        p.finish();
        return {};
    } catch (const ConfinedError& e) {
        return {e.kind(), e.what()};
    }
}

Outcome runSpawned(const std::vector<std::string>& args, const ConfinedLimits& limits) {
    try {
        ConfinedProcess p(probe(), args, {}, {}, limits, names(), 1 << 20);
        return runToEnd(p);
    } catch (const ConfinedError& e) {
        return {e.kind(), e.what()};
    }
}

Outcome runWorker(ConfinedServer& server, const std::vector<std::string>& args,
                  const ConfinedLimits& limits) {
    auto p = server.start(args, {}, limits, 1 << 20);
    return runToEnd(*p);
}

// SIGCHLD as an application may have it, for the length of a scope.
enum class Children { Default, Ignored, ReapedByTheApplication };

extern "C" void reapAll(int) {
    const int saved = errno;
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = saved;
}

class ChildSignal {
public:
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

// Runs confined_parent with `args` (the probe's path put first) to its end: its output's lines.
std::vector<std::string> parentSays(const std::vector<std::string>& args) {
    std::vector<std::string> all{probe()};
    all.insert(all.end(), args.begin(), args.end());
    tavex::testing::ChildProcess parent(tavex::testing::ctest_path("CONFINED_PARENT"), all);
    EXPECT_TRUE(parent.started());
    EXPECT_EQ(parent.stop(0), 0) << parent.output();
    std::vector<std::string> lines;
    std::istringstream text(parent.output());
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
}

// The line that starts with `prefix`, without it; "(none)" when there is none.
std::string line(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const std::string& l : lines)
        if (l.rfind(prefix, 0) == 0) return l.substr(prefix.size());
    return "(none)";
}

// A picture for the kit's image reader.
std::filesystem::path writePicture(const tavex::testing::TempDir& dir) {
    const std::filesystem::path path = dir / "picture.png";
    cv::Mat picture(48, 64, CV_8UC3, cv::Scalar(10, 20, 30));
    EXPECT_TRUE(cv::imwrite(path.string(), picture));
    return path;
}

// Whether process `pid` is stopped (by a signal), as /proc says.
bool stopped(pid_t pid) {
    const std::optional<std::string> stat = tavex::testing::read_proc(pid, "stat");
    const std::size_t end = stat ? stat->rfind(") ") : std::string::npos;
    return end != std::string::npos && end + 2 < stat->size() && (*stat)[end + 2] == 'T';
}

// Whether process `pid` is on its way out (PF_EXITING in its flags), as /proc says.
bool exiting(pid_t pid) {
    const std::optional<std::string> stat = tavex::testing::read_proc(pid, "stat");
    const std::size_t end = stat ? stat->rfind(") ") : std::string::npos;
    if (end == std::string::npos) return false;
    std::istringstream fields(stat->substr(end + 2));
    std::string field;
    for (int i = 0; i < 7 && fields >> field; ++i) {
    }
    return !fields.fail() && (std::stoul(field) & 0x4) != 0;
}

// Whether process `pid` has been killed: a SIGKILL pending (set as it is sent), on its way out,
// ended or gone.
bool killed(pid_t pid) {
    const std::optional<std::string> status = tavex::testing::read_proc(pid, "status");
    if (!status) return true;
    std::istringstream lines(*status);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("State:\t", 0) == 0 && (line[7] == 'Z' || line[7] == 'X')) return true;
        if ((line.rfind("SigPnd:\t", 0) == 0 || line.rfind("ShdPnd:\t", 0) == 0) &&
            (std::stoull(line.substr(8), nullptr, 16) & (1ull << (SIGKILL - 1))) != 0)
            return true;
    }
    return exiting(pid);
}

// Whether process `pid` waits in poll, as /proc says where it sleeps.
bool inPoll(pid_t pid) {
    const std::optional<std::string> where = tavex::testing::read_proc(pid, "wchan");
    return where && where->find("poll") != std::string::npos;
}

// Whether process `pid` of the probe has ended: gone, a zombie, or another program's now (a
// process of that number that runs another program is another).
bool probeEnded(pid_t pid) {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return ec || exe != std::filesystem::path(probe()) || tavex::testing::process_ended(pid);
}

// Whether process `pid` is gone, reaped.
bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A tracer of process `pid`, as a debugger attaches: once the process is killed, it holds it at
// its exit until let go (its end of a pipe closed, or the test's end).
class Tracer {
public:
    explicit Tracer(pid_t pid) {
        int ready[2], hold[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(hold[1]);
            const char said =
                ::ptrace(PTRACE_SEIZE, pid, nullptr, PTRACE_O_TRACEEXIT) == 0 ? 'y' : 'n';
            (void)!::write(ready[1], &said, 1);
            char c;
            (void)!::read(hold[0], &c, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        hold_ = hold[1];
        char said = 0;
        attached_ = pid_ > 0 && ::read(ready[0], &said, 1) == 1 && said == 'y';
        ::close(ready[0]);
    }
    ~Tracer() { release(); }
    Tracer(const Tracer&) = delete;
    Tracer& operator=(const Tracer&) = delete;
    bool attached() const { return attached_; }
    void release() {
        if (hold_ >= 0) ::close(hold_);
        hold_ = -1;
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int hold_ = -1;
    bool attached_ = false;
};

// The environment of servers of which the first holds itself at its first hand-over of work to a
// worker (held_server.c; `once` a file it makes): `at` "told" (it told the kit which worker takes
// the work, which the worker has not yet) or "after".
std::vector<std::string> heldAtTheHandOver(const std::string& at,
                                           const std::filesystem::path& once) {
    return {std::string("LD_PRELOAD=") + tavex::testing::ctest_path("HELD_SERVER"),
            "HELD_SERVER_AT=" + at, "HELD_SERVER_ONCE=" + once.string()};
}

// What `work` gives; past the guard, the test fails and the server `held` is killed, which ends
// the work.
Outcome outcomeWithinGuard(std::future<Outcome>& work, pid_t held) {
    if (work.wait_for(tavex::testing::kPatience) != std::future_status::ready) {
        ::kill(held, SIGKILL);
        ADD_FAILURE() << "no answer within the guard";
    }
    return work.get();
}

// Work given to `server` while its one server, `held`, is stopped: it fails at its deadline (2 s)
// as work for which no worker could be started, which is not the work's fault but the reader's.
void expectNoWorkerStarts(ConfinedServer& server, pid_t held) {
    auto late = std::async(std::launch::async, [&] {
        return runWorker(server, {"answer", "1", "5"}, {128, 60, 2});
    });
    const Outcome got = outcomeWithinGuard(late, held);
    EXPECT_EQ(got.kind, Kind::Start);
    EXPECT_EQ(got.text,
              "the probe program could not start a worker for it: its server did not answer "
              "within 2 s (PROBE_TIMEOUT)");
}

// Pipes made, checked and closed one after another on a thread of their own, as another part of
// the program uses descriptors: one closed or replaced under it by another's close is lost.
class PipesOfAnother {
public:
    PipesOfAnother() : thread_([this] { run(); }) {}
    ~PipesOfAnother() {
        stop_ = true;
        thread_.join();
    }
    PipesOfAnother(const PipesOfAnother&) = delete;
    PipesOfAnother& operator=(const PipesOfAnother&) = delete;
    // Those lost so far; -1 where none has been checked yet.
    int lost() const { return checked_ > 0 ? lost_.load() : -1; }

private:
    void run() {
        while (!stop_) {
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC) != 0) continue;
            struct stat made[2]{}, now[2]{};
            for (int i = 0; i < 2; ++i) ::fstat(fds[i], &made[i]);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            for (int i = 0; i < 2; ++i)
                if (::fstat(fds[i], &now[i]) != 0 || now[i].st_ino != made[i].st_ino) ++lost_;
            ++checked_;
            ::close(fds[0]);
            ::close(fds[1]);
        }
    }
    std::atomic<bool> stop_{false};
    std::atomic<int> checked_{0}, lost_{0};
    std::thread thread_;
};

// Runs `jobs` at once, each on a thread of its own; what one throws fails the test.
void atOnce(const std::vector<std::function<void()>>& jobs) {
    std::latch go(static_cast<std::ptrdiff_t>(jobs.size()));
    std::vector<std::thread> threads;
    for (const auto& job : jobs)
        threads.emplace_back([&go, &job] {
            go.arrive_and_wait();
            try {
                job();
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
        });
    for (auto& t : threads) t.join();
}

}  // namespace

TEST(ConfinedProcess, EachEndKeepsItsMessageHoweverTheApplicationTreatsChildren) {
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
        EXPECT_FALSE(frames->next_frame());
        frames->finish();

        // The input sent is what the program reads.
        const tavex::ConfinedInput send{-1, true};
        auto echo = forked ? server.start({"echo"}, send, limits, 16 << 20)
                           : std::make_unique<ConfinedProcess>(
                                 probe(), std::vector<std::string>{"echo"},
                                 std::vector<std::string>{}, send, limits, names(), 16 << 20);
        echo->send_input(input);
        const auto frame = echo->next_frame();
        ASSERT_TRUE(frame);
        std::string back(static_cast<std::size_t>(frame->length), '\0');
        echo->read(back.data(), back.size());
        EXPECT_TRUE(back == input);
        echo->finish();
    }
}

TEST(ConfinedServer, ThreadsShareTheServersAndNothingIsLeftOpen) {
    const tavex::testing::LeftBehind left;
    {
        ConfinedServer server(probe(), {"--serve"}, {}, names());
        std::atomic<int> right{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 25; ++i) {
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
    EXPECT_EQ(left.new_descriptors(), std::vector<std::string>{});
    EXPECT_EQ(left.new_children(), std::vector<pid_t>{});  // none left, running or to reap
}

// A server killed from outside (as the OOM killer would) with work on it: every work on it ends
// as killed, and the server is started again. Also with two works at once beside a worker that
// earlier work let go: whichever work's end comes first, before or after the kit's reaper has
// seen the server go, no work of that one death reads as ended by the kit (many rounds: the
// order differs from one to the next).
TEST(ConfinedServer, AServerThatEndsTakesItsWorkersAndIsStartedAgain) {
    const struct {
        const char* what;
        bool kept;  // a worker let go by earlier work waits on the server
        int works, rounds;
    } cases[] = {{"one work", false, 1, 1}, {"two works beside a kept worker", true, 2, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ConfinedServer server(probe(), {"--serve"}, {}, names(), 1);
        for (int round = 0; round < c.rounds; ++round) {
            SCOPED_TRACE(round);
            if (c.kept) {
                const Outcome got = runWorker(server, {"pid"}, {128, 600, 600});
                ASSERT_FALSE(got.kind) << got.text;
            }
            std::vector<std::unique_ptr<ConfinedProcess>> sleeping;
            for (int i = 0; i < c.works; ++i) {
                sleeping.push_back(server.start({"sleep"}, {}, {128, 600, 600}, 1 << 20));
                ASSERT_TRUE(sleeping.back()->next_frame());
                ASSERT_EQ(sleeping.back()->read_text(64), "running");
            }
            const std::vector<pid_t> first = server.server_pids_for_testing();
            ASSERT_EQ(first.size(), 1u);
            // Each work waits for its end, and lets its server go, on a thread of its own, as
            // readers do.
            std::vector<std::future<Outcome>> ends;
            for (auto& work : sleeping)
                ends.push_back(std::async(std::launch::async, [&work] {
                    const Outcome got = runToEnd(*work);
                    work.reset();
                    return got;
                }));
            ASSERT_EQ(::kill(first[0], SIGKILL), 0);
            for (auto& end : ends) {
                const Outcome got = outcomeWithinGuard(end, first[0]);
                EXPECT_EQ(got.kind, Kind::Killed);
                EXPECT_EQ(got.text, "the probe program was killed while it probed it");
            }
            EXPECT_FALSE(runWorker(server, {"answer", "1", "5"}, {128, 60, 120}).kind);
            const std::vector<pid_t> again = server.server_pids_for_testing();
            ASSERT_EQ(again.size(), 1u);
            EXPECT_NE(again[0], first[0]);
        }
    }
}

// A program killed mid-work leaves no reader: the programs it started, its servers, their workers
// and what a worker started end with it.
TEST(ConfinedProcess, AProgramKilledMidWorkLeavesNoReader) {
    // Also when a child it forked lives on, holding the program's sockets (the servers' among
    // them).
    for (const bool child : {false, true}) {
        SCOPED_TRACE(child ? "with a child" : "alone");
        const std::string tag = "TAVEX_CONFINED_TEST_TAG=" + std::to_string(::getpid()) + "_" +
                                std::to_string(std::random_device{}());
        const tavex::testing::EnvGuard env(tag.substr(0, tag.find('=')),
                                           tag.substr(tag.find('=') + 1));
        // The readers: the probe's processes of this run.
        const auto readers = [&] {
            std::vector<pid_t> out;
            for (const pid_t pid : processesTagged(tag)) {
                std::error_code ec;
                const auto exe =
                    std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
                if (!ec && exe == std::filesystem::path(probe())) out.push_back(pid);
            }
            return out;
        };
        tavex::testing::ChildProcess parent(
            tavex::testing::ctest_path("CONFINED_PARENT"),
            child ? std::vector<std::string>{probe(), "child"} : std::vector<std::string>{probe()});
        ASSERT_TRUE(parent.started());
        ASSERT_TRUE(parent.wait_for("ready"));
        ASSERT_TRUE(parent.wait_for("\n"));
        // The program it started, the fork server, its worker, the worker's child and the next
        // worker it keeps forked ahead (forked once the request is handed over: it may come a
        // little later).
        EXPECT_TRUE(tavex::testing::wait_until([&] { return readers().size() >= 5; }))
            << readers().size() << " readers";
        const auto killed = std::chrono::steady_clock::now();
        parent.stop(SIGKILL);
        EXPECT_TRUE(tavex::testing::wait_until([&] { return readers().empty(); }))
            << readers().size() << " left";
        std::printf(
            "readers gone %.3f s after their program was killed\n",
            std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count());
        if (child) {
            const std::string text = parent.output();
            const pid_t holder = std::atoi(text.substr(text.find("ready ") + 6).c_str());
            ASSERT_GT(holder, 0);
            ::kill(holder, SIGKILL);
        }
    }
}

// A reader's end is seen from its pidfd, whoever else holds its channels: here a child of the
// reader's own keeps them (as a child the application forks keeps every channel open at the
// time). Its answer and its crash come at once, not at the deadline (60 s: the hang guard). And
// the child ends with the reader, program or worker: each leads a process group of its own, which
// ends with it (the child is gone, or a zombie for its new parent to reap, within the guard).
TEST(ConfinedProcess, ItsEndIsSeenWhoeverElseHoldsItsChannels) {
    ConfinedServer server(probe(), {"--serve"}, {}, names());
    const ConfinedLimits limits{128, 60, 60};
    std::vector<pid_t> holders;
    for (const bool forked : {false, true}) {
        for (const char* then : {"done", "crash"}) {
            SCOPED_TRACE(std::string(forked ? "worker, " : "spawned, ") + then);
            const std::vector<std::string> args{"holder", then};
            auto p = forked ? server.start(args, {}, limits, 1 << 20)
                            : std::make_unique<ConfinedProcess>(
                                  probe(), args, std::vector<std::string>{}, tavex::ConfinedInput{},
                                  limits, names(), 1 << 20);
            const auto frame = p->next_frame();
            ASSERT_TRUE(frame);
            holders.push_back(std::stoi(p->read_text(64)));
            const Outcome end = runToEnd(*p);
            if (std::string(then) == "done") {
                EXPECT_FALSE(end.kind) << end.text;
            } else {
                EXPECT_EQ(end.text, "the probe crashed on it (Segmentation fault)");
            }
        }
    }
    for (const pid_t holder : holders) {
        EXPECT_TRUE(tavex::testing::wait_until([&] { return probeEnded(holder); })) << holder;
        if (!probeEnded(holder)) ::kill(holder, SIGKILL);
    }
}

// The answer is read in large pieces: 100,000 numbers of a frame cost a few reads, not one each;
// a large payload goes straight into its destination. The deadline still holds while a frame
// is read: a program that stalls in the middle of one is stopped at it.
TEST(ConfinedProcess, TheAnswerIsReadInLargePieces) {
    const auto readCalls = [] {
        std::ifstream io("/proc/self/io");
        for (std::string name; io >> name;) {
            long long value = 0;
            io >> value;
            if (name == "syscr:") return value;
        }
        return -1LL;
    };
    ConfinedServer server(probe(), {"--serve"}, {}, names());
    for (const bool forked : {false, true}) {
        SCOPED_TRACE(forked ? "worker" : "spawned");
        const std::vector<std::string> args{"answer", "2", "400000"};
        auto p = forked ? server.start(args, {}, {128, 60, 120}, 1 << 20)
                        : std::make_unique<ConfinedProcess>(
                              probe(), args, std::vector<std::string>{}, tavex::ConfinedInput{},
                              ConfinedLimits{128, 60, 120}, names(), 1 << 20);
        const long long before = readCalls();
        ASSERT_TRUE(p->next_frame());
        std::string first(400000, '\x7f');
        p->read(first.data(), first.size());
        EXPECT_EQ(first, std::string(400000, '\0'));
        ASSERT_TRUE(p->next_frame());
        std::uint64_t sum = 0;
        for (int i = 0; i < 100000; ++i) sum += p->get<std::uint32_t>("number");
        EXPECT_EQ(sum, 100000ull * 0x01010101u);
        EXPECT_FALSE(p->next_frame());
        p->finish();
        EXPECT_LT(readCalls() - before, 100) << "read calls";

        const std::vector<std::string> stall{"stall"};
        auto stalled = forked
                           ? server.start(stall, {}, {128, 60, 2}, 1 << 21)
                           : std::make_unique<ConfinedProcess>(
                                 probe(), stall, std::vector<std::string>{}, tavex::ConfinedInput{},
                                 ConfinedLimits{128, 60, 2}, names(), 1 << 21);
        ASSERT_TRUE(stalled->next_frame());
        std::string frame(1 << 20, '\0');
        try {
            stalled->read(frame.data(), frame.size());
            ADD_FAILURE() << "read whole";
        } catch (const ConfinedError& e) {
            EXPECT_EQ(e.what(),
                      std::string("the probe took longer than 2 s on it (PROBE_TIMEOUT)"));
        }
    }
}

// A server that stops answering (stopped as a debugger, a frozen group or a fork stuck under
// memory pressure stop it): the work given to it fails at its deadline as work for which no
// worker could be started, and the next work gets a working server; the stopped one is ended.
TEST(ConfinedServer, AServerThatStopsAnsweringIsReplaced) {
    ConfinedServer server(probe(), {"--serve"}, {}, names());
    ASSERT_FALSE(runWorker(server, {"answer", "1", "5"}, {128, 60, 2}).kind);
    const std::vector<pid_t> stopped = server.server_pids_for_testing();
    ASSERT_EQ(stopped.size(), 1u);
    ASSERT_EQ(::kill(stopped[0], SIGSTOP), 0);
    expectNoWorkerStarts(server, stopped[0]);
    EXPECT_FALSE(runWorker(server, {"answer", "1", "5"}, {128, 60, 2}).kind);
    const std::vector<pid_t> now = server.server_pids_for_testing();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0], stopped[0]);
    EXPECT_TRUE(tavex::testing::wait_until([&] { return ::kill(stopped[0], 0) != 0; }));
}

// A server held at its first hand-over of work to a worker (as a debugger or a frozen group may
// hold it): held just after, its worker answers in full and the answer is the work's; held after
// it told the kit which worker takes the work but before the worker has it, the work fails at its
// deadline as work for which no worker could start, not as the work's fault, and the held server
// is killed. The next work is served.
TEST(ConfinedServer, AServerHeldAtTheHandOverIsNotTheWorksFault) {
    const struct {
        std::string at;
        std::optional<Kind> kind;
        std::string text;
    } cases[] = {
        {"after", std::nullopt, ""},
        {"told", Kind::Start,
         "the probe program could not start a worker for it: its server did not answer within 2 "
         "s (PROBE_TIMEOUT)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        tavex::testing::TempDir dir;
        ConfinedServer server(probe(), {"--serve"}, heldAtTheHandOver(c.at, dir / "held"), names(),
                              1);
        auto work = std::async(std::launch::async, [&] {
            // The unanswered work's deadline is what it is about; the answered work's is not
            // (it is read long before any deadline, however busy the machine).
            return runWorker(server, {"answer", "1", "5"},
                             {128, 60, std::uint64_t{c.kind ? 2u : 600u}});
        });
        std::vector<pid_t> pids;
        ASSERT_TRUE(tavex::testing::wait_until([&] {
            pids = server.server_pids_for_testing();
            return !pids.empty() && stopped(pids[0]);
        }));
        const Outcome got = outcomeWithinGuard(work, pids[0]);
        EXPECT_EQ(got.kind, c.kind);
        EXPECT_EQ(got.text, c.text);
        if (c.kind) {
            // Past the deadline the held server is killed (the worker it chose, by the kit).
            EXPECT_TRUE(tavex::testing::wait_until([&] {
                const std::optional<std::string> stat = tavex::testing::read_proc(pids[0], "stat");
                return !stat || stat->find(") Z") != std::string::npos;
            }));
        }
        ::kill(pids[0], SIGCONT);
        EXPECT_FALSE(runWorker(server, {"answer", "1", "5"}, {128, 60, 60}).kind);
    }
}

// A worker that ends after its server told the kit that it takes the work, before the server
// hands the work over (the OOM killer takes idle workers first): the work fails as work for which
// no worker could start, not as the work's fault. The next work is served.
TEST(ConfinedServer, AWorkerThatEndsBeforeItTakesTheWorkIsNotTheWorksFault) {
    tavex::testing::TempDir dir;
    ConfinedServer server(probe(), {"--serve"}, heldAtTheHandOver("told", dir / "held"), names(),
                          1);
    auto work = std::async(std::launch::async, [&] {
        return runWorker(server, {"answer", "1", "5"}, {128, 60, 600});
    });
    std::vector<pid_t> pids, workers;
    ASSERT_TRUE(tavex::testing::wait_until([&] {
        pids = server.server_pids_for_testing();
        return !pids.empty() && stopped(pids[0]);
    }));
    // Its one child: the worker it chose (the next is forked once the work is handed over).
    workers = tavex::testing::children_of(pids[0]);
    ASSERT_EQ(workers.size(), 1u);
    ASSERT_EQ(::kill(workers[0], SIGKILL), 0);
    ASSERT_TRUE(
        tavex::testing::wait_until([&] { return tavex::testing::process_ended(workers[0]); }));
    ASSERT_EQ(::kill(pids[0], SIGCONT), 0);
    const Outcome got = outcomeWithinGuard(work, pids[0]);
    EXPECT_EQ(got.kind, Kind::Start);
    EXPECT_EQ(got.text,
              "the probe program could not start a worker for it: the worker its server chose "
              "ended before it took it");
    EXPECT_FALSE(runWorker(server, {"answer", "1", "5"}, {128, 60, 60}).kind);
}

// A server stopped while a worker of its works (as a debugger or a stalled machine stops it): work
// given to it then fails at its deadline as work for which no worker could start, and the server
// takes no more work; but the work already on it is not that deadline's to end: its worker goes
// on and answers. The stopped server is ended once its last work is done.
TEST(ConfinedServer, ADeadlineOnAStoppedServerEndsOnlyItsOwnWork) {
    tavex::testing::TempDir dir;
    const std::string go = (dir / "go").string();
    ConfinedServer server(probe(), {"--serve"}, {}, names(), 1);
    auto running = server.start({"await", go}, {}, {128, 600, 600}, 1 << 20);
    ASSERT_TRUE(running->next_frame());
    ASSERT_EQ(running->read_text(64), "waiting");
    const std::vector<pid_t> held = server.server_pids_for_testing();
    ASSERT_EQ(held.size(), 1u);
    ASSERT_EQ(::kill(held[0], SIGSTOP), 0);
    expectNoWorkerStarts(server, held[0]);
    EXPECT_FALSE(killed(held[0]));
    std::ofstream(go) << "go";
    std::string rest;
    try {
        while (const auto frame = running->next_frame()) rest += running->read_text(64);
        running->finish();
    } catch (const ConfinedError& e) {
        rest = e.what();
    }
    EXPECT_EQ(rest, "done");
    running.reset();
    EXPECT_TRUE(tavex::testing::wait_until([&] { return reaped(held[0]); }));
    EXPECT_FALSE(runWorker(server, {"answer", "1", "5"}, {128, 60, 60}).kind);
}

// Work on a stopped server that does not answer is ended by its own deadline (a worker told
// started: as work that took too long); the server is ended at the latest deadline of its work,
// though neither that work is looked at again nor other work given, and not before.
TEST(ConfinedServer, AStoppedServerIsEndedAtTheLatestDeadlineOfItsWork) {
    tavex::testing::TempDir dir;
    ConfinedServer server(probe(), {"--serve"}, {}, names(), 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    auto running = server.start({"await", (dir / "never").string()}, {}, {128, 600, 4}, 1 << 20);
    ASSERT_TRUE(running->next_frame());
    ASSERT_EQ(running->read_text(64), "waiting");
    const pid_t held = server.server_pids_for_testing().at(0);
    // Back in its poll, it has told that it started the worker.
    ASSERT_TRUE(tavex::testing::wait_until([&] { return inPoll(held); }));
    ASSERT_EQ(::kill(held, SIGSTOP), 0);
    expectNoWorkerStarts(server, held);
    // (Seen before the deadline, where the clock says so after the look.)
    const bool early = killed(held);
    if (std::chrono::steady_clock::now() < deadline) {
        EXPECT_FALSE(early);
    }
    EXPECT_TRUE(tavex::testing::wait_until([&] { return reaped(held); }));
    EXPECT_GE(std::chrono::steady_clock::now(), deadline);
    EXPECT_FALSE(runWorker(server, {"answer", "1", "5"}, {128, 60, 60}).kind);
    EXPECT_EQ(runToEnd(*running).text, "the probe took longer than 4 s on it (PROBE_TIMEOUT)");
}

// A worker let go to take other work may have left a process of its own running (in its group,
// as a library's helper would be): that ends with the worker's server, whether the kit kills the
// server (it stopped answering), finds it killed as the next work comes, sees it killed with no
// work to come (as the OOM killer would kill it; also where it was killed before the kit let the
// worker go), or ends it with the program's readers.
TEST(ConfinedServer, WhatAWaitingWorkerStartedEndsWithItsServer) {
    enum class End { Stopped, Killed, KilledIdle, KilledBeforeLetGo, Destroyed };
    for (const End end :
         {End::Stopped, End::Killed, End::KilledIdle, End::KilledBeforeLetGo, End::Destroyed}) {
        SCOPED_TRACE(static_cast<int>(end));
        auto server = std::make_unique<ConfinedServer>(probe(), std::vector<std::string>{"--serve"},
                                                       std::vector<std::string>{}, names(), 1);
        auto work = server->start({"leave"}, {}, {128, 60, 60}, 1 << 20);
        ASSERT_TRUE(work->next_frame());
        const pid_t left = std::stoi(work->read_text(64));
        work->finish();
        const auto gone = [&] { return probeEnded(left); };
        EXPECT_FALSE(gone());
        const pid_t held = server->server_pids_for_testing().at(0);
        if (end == End::KilledBeforeLetGo) {
            ASSERT_EQ(::kill(held, SIGKILL), 0);
            ASSERT_TRUE(
                tavex::testing::wait_until([&] { return tavex::testing::process_ended(held); }));
        }
        work.reset();
        switch (end) {
            case End::Stopped:
                ASSERT_EQ(::kill(held, SIGSTOP), 0);
                expectNoWorkerStarts(*server, held);
                break;
            case End::Killed:
                ASSERT_EQ(::kill(held, SIGKILL), 0);
                ASSERT_TRUE(tavex::testing::wait_until(
                    [&] { return tavex::testing::process_ended(held); }));
                EXPECT_FALSE(runWorker(*server, {"answer", "1", "5"}, {128, 60, 60}).kind);
                break;
            case End::KilledIdle:  // and nothing more asked of the kit
                ASSERT_EQ(::kill(held, SIGKILL), 0);
                break;
            case End::KilledBeforeLetGo:
                break;
            case End::Destroyed:
                server.reset();
                break;
        }
        EXPECT_TRUE(tavex::testing::wait_until(gone)) << left;
        if (!gone()) ::kill(left, SIGKILL);
    }
}

// The kit's reaper watches a server that holds workers let go from the thread that let them go,
// and the watch goes with the server on whichever thread drops its last owner, while the reaper
// may be looking at it: servers killed from outside, ended with their pool, and let go with the
// last work on them, all at once from several threads. Each round, what the workers left running
// ends with its server (no watch is lost); no descriptor of another's is closed meanwhile (pipes
// made and checked on a thread of their own throughout); and nothing is left open or unreaped.
TEST(ConfinedServer, AServerWatchedOnOneThreadAndLetGoOnAnotherLosesNoWatch) {
    constexpr int kThreads = 4, kRounds = 40;
    const tavex::testing::LeftBehind left;
    std::optional<PipesOfAnother> pipes(std::in_place);
    const ConfinedLimits usual{128, 600, 600};
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        auto server = std::make_unique<ConfinedServer>(probe(), std::vector<std::string>{"--serve"},
                                                       std::vector<std::string>{}, names(), 2);
        // Each thread gives the servers work that stays on them, then, once all have, lets a
        // worker go (its server watched from that thread) that leaves a process of its own
        // running. (In that order: a worker let go would take the next work with its limits.)
        std::vector<std::unique_ptr<ConfinedProcess>> inFlight(kThreads);
        std::vector<std::function<void()>> jobs;
        for (auto& work : inFlight)
            jobs.push_back([&server, &work, &usual] {
                work = server->start({"sleep"}, {}, usual, 1 << 20);
                EXPECT_TRUE(work->next_frame() && work->read_text(64) == "running");
            });
        atOnce(jobs);
        std::vector<pid_t> leftRunning(kThreads);
        jobs.clear();
        for (pid_t& pid : leftRunning)
            jobs.push_back([&server, &pid, &usual] {
                auto work = server->start({"leave"}, {}, usual, 1 << 20);
                if (work->next_frame()) pid = std::stoi(work->read_text(64));
                work->finish();
            });
        atOnce(jobs);
        for (const pid_t pid : leftRunning) ASSERT_TRUE(pid > 0 && !probeEnded(pid)) << pid;
        // How the servers go: none, the first or all of them killed from outside as the pool
        // and the works on them are dropped; or the works dropped first, then all killed, with
        // the pool kept until what their workers left has ended (the reaper's alone to see, as
        // no work comes), or dropped as they are killed.
        const int how = round % 5;
        std::vector<pid_t> kill = server->server_pids_for_testing();
        kill.resize(how == 0 ? 0 : how == 1 ? 1 : kill.size());
        jobs.clear();
        for (auto& work : inFlight) jobs.push_back([&work] { work.reset(); });
        if (how >= 3) {
            atOnce(jobs);
            jobs.clear();
        }
        jobs.push_back([&] {
            for (const pid_t pid : kill) ::kill(pid, SIGKILL);
        });
        if (how != 3) jobs.push_back([&] { server.reset(); });
        atOnce(jobs);
        ASSERT_TRUE(tavex::testing::wait_until(
            [&] { return std::all_of(leftRunning.begin(), leftRunning.end(), probeEnded); }));
        server.reset();
    }
    EXPECT_EQ(pipes->lost(), 0);
    pipes.reset();
    EXPECT_TRUE(tavex::testing::wait_until(
        [&] { return left.new_descriptors().empty() && left.new_children().empty(); }));
    EXPECT_EQ(left.new_descriptors(), std::vector<std::string>{});
    EXPECT_EQ(left.new_children(), std::vector<pid_t>{});
}

// Work queued on a stopped server that is then killed (as the OOM killer would) fails as work
// whose reader ended: its channels close as the server goes, a moment before the system tells
// the server's end, which is no shortage of descriptors.
TEST(ConfinedServer, WorkOnAServerKilledBeforeItTookItBlamesTheServersEnd) {
    ConfinedServer server(probe(), {"--serve"}, {}, names(), 1);
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        ASSERT_FALSE(runWorker(server, {"answer", "1", "5"}, {128, 60, 60}).kind);
        const pid_t held = server.server_pids_for_testing().at(0);
        ASSERT_EQ(::kill(held, SIGSTOP), 0);
        // The server and the thread that waits for it on one processor: woken as the channels
        // close, the thread runs before the server has gone on to its end.
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(static_cast<int>(::sched_getcpu()), &one);
        ::sched_setaffinity(held, sizeof one, &one);
        auto queued = std::async(std::launch::async, [&] {
            ::sched_setaffinity(0, sizeof one, &one);
            return runWorker(server, {"answer", "1", "5"}, {128, 60, 60});
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
        ASSERT_EQ(::kill(held, SIGKILL), 0);
        const Outcome got = outcomeWithinGuard(queued, held);
        if (!got.kind) continue;  // given to a new server: it came after the end was seen
        EXPECT_EQ(got.kind, Kind::Start);
        const std::string ended =
            "the probe program '" + probe() + "' ended before it started a worker for it";
        EXPECT_EQ(got.text.substr(0, ended.size()), ended);
    }
}

// An application that ignores SIGCHLD, or reaps every child itself, has reaped a reader program
// by the time the kit ends it: what the program started ends with it all the same (its group is
// reached through its pidfd), and no signal goes to the group's number, which the system may
// have given to another group by then.
TEST(ConfinedProcess, AProgramTheApplicationReapedIsEndedWithoutItsGroupsNumber) {
    const std::vector<std::string> says = parentSays({"reaped"});
    for (const std::string how : {"ignored ", "handled "}) {
        EXPECT_EQ(line(says, how + "answers "), "20 of 20");
        const std::string holder = line(says, how + "holder ");
        if (holder != "unreachable") {
            EXPECT_EQ(holder, "gone");
        }
        EXPECT_EQ(line(says, how + "group numbers signalled "), "0");
    }
}

// A server the kit ended that does not go at once (a tracer holds it at its exit, as a debugger
// may; or it is stuck in the kernel) holds up no other work: work given from two threads at once
// meanwhile is served by a new server, within deadlines shorter than the kit gives a killed
// process to go. The held one is reaped once let go.
TEST(ConfinedServer, AnEndedServerThatDoesNotGoHoldsUpNoOtherWork) {
    ConfinedServer server(probe(), {"--serve"}, {}, names(), 1);
    ASSERT_FALSE(runWorker(server, {"answer", "1", "5"}, {128, 60, 60}).kind);
    const pid_t held = server.server_pids_for_testing().at(0);
    Tracer tracer(held);
    if (!tracer.attached()) GTEST_SKIP() << "this process may not trace its children";
    ASSERT_EQ(::kill(held, SIGSTOP), 0);
    expectNoWorkerStarts(server, held);
    // Ended, as no work is left on it; held on its way out.
    ASSERT_TRUE(killed(held));
    std::vector<std::future<Outcome>> works;
    for (int i = 0; i < 2; ++i)
        works.push_back(std::async(std::launch::async, [&] {
            return runWorker(server, {"answer", "1", "5"}, {128, 60, 30});
        }));
    for (auto& work : works) {
        if (work.wait_for(tavex::testing::kPatience) != std::future_status::ready) {
            tracer.release();
            FAIL() << "no answer within the guard";
        }
        const Outcome got = work.get();
        EXPECT_FALSE(got.kind) << got.text;
    }
    EXPECT_FALSE(reaped(held));  // still held: nothing waited for it
    tracer.release();
    EXPECT_TRUE(tavex::testing::wait_until([&] { return reaped(held); }));
}

// A worker whose work left nothing behind takes the next work with the same limits (forks are
// dear where the system serialises them): its end, when it comes, is told as a fresh worker's.
// Work with other limits, or after a failure, gets a worker of its own.
TEST(ConfinedServer, AWorkerThatLeftNothingBehindTakesTheNextWork) {
    ConfinedServer server(probe(), {"--serve"}, {}, names(), 1);
    const ConfinedLimits usual{128, 60, 60};
    // The text of `args` run to its end.
    const auto ran = [&](const std::vector<std::string>& args, const ConfinedLimits& limits) {
        auto p = server.start(args, {}, limits, 1 << 20);
        const auto frame = p->next_frame();
        EXPECT_TRUE(frame);
        const std::string text = frame ? p->read_text(64) : "";
        p->finish();
        return text;
    };
    const auto pid = [&](const ConfinedLimits& limits) {
        const Outcome got = runWorker(server, {"pid"}, {limits});
        EXPECT_FALSE(got.kind) << got.text;
        return ran({"pid"}, limits);
    };
    const std::string first = pid(usual);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(pid(usual), first);
    EXPECT_NE(pid({128, 30, 60}), first);
    // A crash on a worker that served before is told as such, and that worker serves no more.
    const std::string before = pid(usual);
    EXPECT_EQ(runWorker(server, {"crash"}, usual).text,
              "the probe crashed on it (Segmentation fault)");
    const std::string after = pid(usual);
    EXPECT_NE(after, before);
    EXPECT_EQ(pid(usual), after);
    // Nor does one whose answer the caller found inconsistent.
    {
        auto p = server.start({"pid"}, {}, usual, 1 << 20);
        ASSERT_TRUE(p->next_frame());
        EXPECT_EQ(p->read_text(64), after);
        EXPECT_THROW(p->inconsistent("a made-up fault"), ConfinedError);
    }
    EXPECT_NE(pid(usual), after);
    // Whether a worker goes on is judged by its server from what the system says of it, not by
    // the worker: one that keeps memory (here mapped apart from its heap) or that has used a
    // hundredth of its processor-time limit (here 300 ms) takes no other work, though it would.
    // The worker spins until its own processor time (a few ms when fresh, more on a busy machine)
    // reaches half that, then half as much again beyond it.
    const std::string keeper = pid(usual);
    EXPECT_EQ(ran({"pid", "40"}, usual), keeper);
    EXPECT_NE(pid(usual), keeper);
    // One whose heap kept what its work freed gives that back first, and goes on.
    const std::string freer = pid(usual);
    EXPECT_EQ(ran({"pid", "0", "0", "24"}, usual), freer);
    EXPECT_EQ(ran({"pid"}, usual), freer);
    const ConfinedLimits thirtySeconds{128, 30, 60};
    const std::string spinner = ran({"pid"}, thirtySeconds);
    EXPECT_EQ(ran({"pid", "0", "150"}, thirtySeconds), spinner);
    EXPECT_EQ(ran({"pid", "0", "450"}, thirtySeconds), spinner);
    EXPECT_NE(ran({"pid"}, thirtySeconds), spinner);

    // A burst of work at once leaves no more workers waiting than a server keeps (two, besides
    // the one forked ahead).
    {
        std::vector<std::unique_ptr<ConfinedProcess>> burst;
        for (int i = 0; i < 8; ++i) burst.push_back(server.start({"pid"}, {}, usual, 1 << 20));
        std::set<std::string> workers;
        for (auto& p : burst) {
            ASSERT_TRUE(p->next_frame());
            workers.insert(p->read_text(64));
            p->finish();
        }
        EXPECT_EQ(workers.size(), 8u);
    }
    const pid_t serverPid = server.server_pids_for_testing().at(0);
    const auto children = [&] { return tavex::testing::children_of(serverPid).size(); };
    EXPECT_TRUE(tavex::testing::wait_until([&] { return children() <= 3; })) << children();

    // From several threads at once, each answer is its worker's own.
    std::atomic<int> right{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                auto p = server.start({"pid"}, {}, usual, 1 << 20);
                const auto frame = p->next_frame();
                const std::string text = frame ? p->read_text(64) : "";
                p->finish();
                if (!text.empty() && std::stoi(text) > 0) ++right;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(right.load(), 100);
}

// Work given from several threads at once is spread over servers, each forking its workers
// beside the others, up to the number the server may have.
TEST(ConfinedServer, WorkAtOnceIsSpreadOverServers) {
    tavex::testing::TempDir dir;
    const std::string go = (dir / "go").string();
    ConfinedServer server(probe(), {"--serve"}, {}, names(), 3);
    std::vector<std::unique_ptr<ConfinedProcess>> running;
    for (int i = 0; i < 4; ++i)
        running.push_back(server.start({"hold", "0", go}, {}, {128, 60, 60}, 1 << 20));
    std::ofstream(go) << "go";
    std::set<std::string> parents;
    for (auto& p : running) {
        ASSERT_TRUE(p->next_frame());
        const std::string text = p->read_text(64);
        parents.insert(text.substr(0, text.find(' ')));
        p->finish();
    }
    EXPECT_EQ(parents.size(), 3u);
    EXPECT_EQ(server.server_pids_for_testing().size(), 3u);
}

// The limits are hard: nothing in a reader can lift them again. Its memory limit is on what it
// holds: it may map far more (libraries reserve three or four times what they use), and is
// stopped once what it writes passes the limit.
TEST(ConfinedProcess, LimitsAreHardAndOnTheMemoryHeld) {
    ConfinedServer server(probe(), {"--serve"}, {}, names());
    const ConfinedLimits limits{256, 60, 60};
    const std::string addressSpace = std::to_string(std::uint64_t{256 + 4096} << 20);
    for (const bool forked : {false, true}) {
        SCOPED_TRACE(forked ? "worker" : "spawned");
        const auto run = [&](const std::vector<std::string>& args) {
            return forked ? runWorker(server, args, limits) : runSpawned(args, limits);
        };
        auto p = forked
                     ? server.start({"limits"}, {}, limits, 1 << 20)
                     : std::make_unique<ConfinedProcess>(
                           probe(), std::vector<std::string>{"limits"}, std::vector<std::string>{},
                           tavex::ConfinedInput{}, limits, names(), 1 << 20);
        ASSERT_TRUE(p->next_frame());
        EXPECT_EQ(p->read_text(1024), "AS " + addressSpace + " " + addressSpace +
                                          " held\nCPU 60 61 held\nSTACK 67108864 67108864 "
                                          "held\nCORE 0 0 held\n");
        p->finish();
        EXPECT_FALSE(run({"reserve", "1000", "100"}).kind);
        const Outcome over = run({"reserve", "1000", "400"});
        EXPECT_EQ(over.text, "the probe needed more than 256 MiB for it (PROBE_MEMORY)");
    }
}

// Together the readers of a program hold no more than their bound: three workers of 200 MiB
// each under a bound of 500 MiB, the one holding the most is stopped (and says why), the two
// others answer.
TEST(ConfinedProcess, TheReadersOfAProgramHoldNoMoreThanTheirBoundTogether) {
    const tavex::testing::EnvGuard bound("TAVEX_READERS_MEMORY_MIB", "500");
    tavex::testing::TempDir dir;
    const std::string go = (dir / "go").string();
    ConfinedServer server(probe(), {"--serve"}, {}, names());
    std::vector<std::future<Outcome>> reads;
    for (int i = 0; i < 3; ++i)
        reads.push_back(std::async(std::launch::async, [&] {
            return runWorker(server, {"hold", "200", go}, {300, 60, 60});
        }));
    // The first to end is the one stopped; then the others may answer.
    std::vector<Outcome> ends;
    while (ends.size() < 3) {
        for (auto& r : reads) {
            if (r.valid() && r.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready)
                ends.push_back(r.get());
        }
        if (!ends.empty()) std::ofstream(go) << "go";
    }
    int stopped = 0;
    for (const Outcome& end : ends) {
        if (!end.kind) continue;
        ++stopped;
        EXPECT_EQ(end.kind, Kind::Memory);
        EXPECT_EQ(end.text.rfind("the probe needed more than ", 0), 0u) << end.text;
        EXPECT_NE(end.text.find("more than the 500 MiB the readers of a program may hold "
                                "together"),
                  std::string::npos)
            << end.text;
    }
    EXPECT_EQ(stopped, 1);
}

// A reader holds none of the program's descriptors: a pipe whose write end is the program's
// descriptor 3 reaches its end once the program closes it, readers and servers running.
TEST(ConfinedProcess, ReadersHoldNoneOfTheProgramsDescriptors) {
    tavex::testing::TempDir dir;
    const std::vector<std::string> says = parentSays({"descriptors", writePicture(dir).string()});
    EXPECT_EQ(line(says, "worker "), "ok .....");
    EXPECT_EQ(line(says, "spawned "), "ok .....");
    EXPECT_EQ(line(says, "picture "), "ok 64x48");
    EXPECT_EQ(line(says, "fd3 "), "eof");
}

// The servers belong to the process that started them. A child it forks, while a worker of its
// runs, reads with servers of its own, and its exit (which runs the destructors of its copies)
// neither waits for nor stops the parent's: the parent's work in flight and its next go on.
TEST(ConfinedServer, AForkedChildNeitherStopsNorSharesItsParentsServers) {
    tavex::testing::TempDir dir;
    const std::vector<std::string> says = parentSays({"fork", writePicture(dir).string()});
    const std::string parentServer = line(says, "parent server ");
    EXPECT_EQ(line(says, "parent worker "), "ok " + parentServer);
    const std::string childWorker = line(says, "child worker ");
    EXPECT_EQ(childWorker.rfind("ok ", 0), 0u) << childWorker;
    EXPECT_NE(childWorker, "ok " + parentServer);
    EXPECT_EQ(line(says, "child picture "), "ok 64x48");
    EXPECT_EQ(line(says, "parent servers "), "kept");
    EXPECT_EQ(std::count(says.begin(), says.end(), "parent picture ok 64x48"), 2);
}

// The readers are out of the terminal's reach: a Ctrl-C or a hang-up sent to the program's
// process group, which the program ignores, does not end them.
TEST(ConfinedProcess, TheTerminalsSignalsToTheProgramsGroupDoNotReachItsReaders) {
    const std::vector<std::string> says = parentSays({"interrupt"});
    EXPECT_EQ(line(says, "spawned ").rfind("ok ", 0), 0u) << line(says, "spawned ");
    EXPECT_EQ(line(says, "worker ").rfind("ok ", 0), 0u) << line(says, "worker ");
}

// Where the program's own hard limit is lower than the reader's, the message names it: its
// address space, and its processor time (whose hard limit would otherwise kill without a word).
// (Under the sanitizers, the program itself cannot run within such an address space: their shadow
// memory is mapped as it needs it.)
TEST(ConfinedProcess, MessagesNameTheLimitThatApplied) {
    const struct {
        const char* mode;
        const char* text;
    } cases[] = {
        {"address-space",
         "the probe needed more than 1200 MiB of address space for it (this program's own hard "
         "limit RLIMIT_AS)"},
        {"processor-time",
         "the probe took longer than 2 s of processor time on it (this program's own hard limit "
         "RLIMIT_CPU)"},
    };
    for (const auto& c : cases) {
        if (tavex::kSanitized && std::string(c.mode) == "address-space") continue;
        SCOPED_TRACE(c.mode);
        const std::vector<std::string> says = parentSays({c.mode});
        EXPECT_EQ(line(says, "worker "), c.text);
        EXPECT_EQ(line(says, "spawned "), c.text);
    }
}

// In a process of its own, which its alarm ends after kPatience: starts `program` (with all but
// one descriptor taken, where `exhausted`), and exits 0 where that throws the start error.
[[noreturn]] void startFailing(const std::string& program, bool exhausted) {
    tavex::testing::end_after_patience();
    if (exhausted) {
        const rlimit few{64, 64};
        ::setrlimit(RLIMIT_NOFILE, &few);
        int last = -1;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) last = fd;
        if (last >= 0) ::close(last);
    }
    try {
        { ConfinedProcess started(program, {}, {}, {}, ConfinedLimits{}, names(), 1 << 20); }
        std::fprintf(stderr, "started\n");
    } catch (const ConfinedError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        ::_exit(e.kind() == Kind::Start ? 0 : 1);
    }
    ::_exit(1);
}

// A program that cannot start fails at once, whichever step of its start failed: it has no pid,
// so nothing is waited for (a wait for its end would last kGoneNs, past the alarm).
TEST(ConfinedProcess, AProgramThatCannotStartIsWaitedForByNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const tavex::testing::TempDir dir;
    const struct {
        const char* what;
        std::string program;
        bool exhausted;
        const char* says;
    } cases[] = {
        {"missing program", (dir / "missing").string(), false,
         "cannot be started: \\[Errno 2\\] No such file or directory"},
        {"descriptors exhausted", probe(), true,
         "cannot be started: \\[Errno 24\\] Too many open files"},
    };
    for (const auto& c : cases) {
        // UBSan checks the error's type as it is made through a pipe of its own: with no
        // descriptor left, it takes the error for a bad object.
        if (tavex::kSanitized && c.exhausted) continue;
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(startFailing(c.program, c.exhausted), ::testing::ExitedWithCode(0), c.says);
    }
}

// A server that cannot start a worker (no process, or no descriptor, left to it) says so and
// why; the work is not taken for killed.
TEST(ConfinedServer, AWorkerThatCannotBeStartedSaysWhy) {
    const struct {
        const char* mode;
        std::string why;
    } cases[] = {
        {"processes",
         "the probe program could not start a worker for it: [Errno 11] Resource temporarily "
         "unavailable (no process left to this user: RLIMIT_NPROC, or the system's own limit)"},
        {"descriptors-short",
         "the probe program could not start a worker for it: [Errno 24] Too many open files (no "
         "descriptor left: RLIMIT_NOFILE, or the system's own limit)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const std::vector<std::string> says = parentSays({c.mode});
        if (line(says, "skip") != "(none)") continue;
        EXPECT_EQ(line(says, "first "), "ok .....");
        int refused = 0;
        for (const std::string& l : says) {
            if (l.rfind("then ", 0) != 0) continue;
            const std::string got = l.substr(5);
            if (got.rfind("ok ", 0) == 0) continue;
            EXPECT_EQ(got, c.why);
            ++refused;
        }
        EXPECT_GE(refused, 1);
    }
}

// The text of the ReaderStartError a read of `picture` raises (a failure where it reads, or
// where it is taken for a bad picture).
static std::string startErrorOf(const std::filesystem::path& picture) {
    try {
        tavex::read_image_file(picture, cv::IMREAD_COLOR);
        ADD_FAILURE() << "read";
    } catch (const tavex::DecodeError& e) {
        ADD_FAILURE() << "a bad picture: " << e.what();
    } catch (const tavex::ReaderStartError& e) {
        return e.what();
    }
    return "";
}

// A reader that cannot start (a wrong package folder) is an error of its own kind, not a picture
// that cannot be decoded; the next picture reads the setting again, and reads.
TEST(ImageReader, AReaderThatCannotStartIsNotABadPictureAndIsTriedAgain) {
    tavex::testing::TempDir dir;
    const std::filesystem::path picture = writePicture(dir);
    {
        const tavex::testing::EnvGuard wrong("TAVEX_PACKAGE_DIR", (dir / "nothing").string());
        const std::string said = startErrorOf(picture);
        EXPECT_NE(said.find("cannot be started: [Errno 2]"), std::string::npos) << said;
    }
    EXPECT_EQ(tavex::read_image_file(picture, cv::IMREAD_COLOR).cols, 64);
}

// Nor is a server that stopped answering: the picture given to it fails at its deadline as one
// for which no worker could start, and the next picture gets a new server.
TEST(ImageReader, AServerThatStopsAnsweringIsNotABadPicture) {
    tavex::testing::TempDir dir;
    const std::filesystem::path picture = writePicture(dir);
    ASSERT_EQ(tavex::read_image_file(picture, cv::IMREAD_COLOR).cols, 64);
    const std::vector<pid_t> servers = tavex::testing::children_of(::getpid(), "tavex_image_rea");
    ASSERT_FALSE(servers.empty());
    for (const pid_t server : servers) ASSERT_EQ(::kill(server, SIGSTOP), 0);
    {
        const tavex::testing::EnvGuard deadline("TAVEX_IMAGE_TIMEOUT_SECONDS", "2");
        EXPECT_EQ(startErrorOf(picture),
                  "image '" + picture.string() +
                      "' cannot be read: the image reader could not start a worker for it: its "
                      "server did not answer within 2 s (TAVEX_IMAGE_TIMEOUT_SECONDS)");
    }
    EXPECT_EQ(tavex::read_image_file(picture, cv::IMREAD_COLOR).cols, 64);
}

// The image reader of a package folder of its own (a link to the kit's), made by the next read: its
// servers are new, started with the environment of that read, whatever read pictures before in
// this process (the reader is shared by a process's threads).
class OwnImageReader {
public:
    explicit OwnImageReader(const tavex::testing::TempDir& dir)
        : before_(all()), link_(dir / "package") {
        std::filesystem::create_directory_symlink(tavex::package_dir(), link_);
        folder_.emplace("TAVEX_PACKAGE_DIR", link_.string());
    }
    // Its servers that run now.
    std::vector<pid_t> servers() const {
        std::vector<pid_t> out;
        for (const pid_t pid : all())
            if (std::find(before_.begin(), before_.end(), pid) == before_.end()) out.push_back(pid);
        return out;
    }

private:
    static std::vector<pid_t> all() {
        return tavex::testing::children_of(::getpid(), "tavex_image_rea");
    }
    std::vector<pid_t> before_;
    std::filesystem::path link_;
    std::optional<tavex::testing::EnvGuard> folder_;
};

// Nor is a server held right after it hands the picture to a worker: the picture the worker
// decoded is read.
TEST(ImageReader, AServerHeldAfterTheHandOverIsNotABadPicture) {
    tavex::testing::TempDir dir;
    const std::filesystem::path picture = writePicture(dir);
    const cv::Mat want = cv::imread(picture.string(), cv::IMREAD_COLOR);
    const OwnImageReader reader(dir);
    {
        // Its server, started by this read, holds itself at its first hand-over.
        const tavex::testing::EnvGuard held("LD_PRELOAD",
                                            tavex::testing::ctest_path("HELD_SERVER"));
        const cv::Mat read = tavex::read_image_file(picture, cv::IMREAD_COLOR);
        ASSERT_EQ(read.size(), want.size());
        EXPECT_EQ(cv::norm(read, want, cv::NORM_INF), 0.0);
    }
    const std::vector<pid_t> servers = reader.servers();
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_TRUE(stopped(servers[0]));
    ::kill(servers[0], SIGCONT);
    EXPECT_EQ(cv::norm(tavex::read_image_file(picture, cv::IMREAD_COLOR), want, cv::NORM_INF), 0.0);
}

// A picture whose worker decodes while its server is stopped (one server: one processor allowed)
// is read, from a file or from memory, though another picture given to that server meanwhile
// fails at its deadline, as one for which no worker could start (ReaderStartError, not a bad
// picture). The stopped server is ended once its last picture is done.
TEST(ImageReader, APictureInFlightOnAStoppedServerIsRead) {
    tavex::testing::TempDir dir;
    const std::filesystem::path picture = writePicture(dir);
    const cv::Mat want = cv::imread(picture.string(), cv::IMREAD_COLOR);
    std::ifstream file(picture, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), {}};
    for (const bool fromMemory : {false, true}) {
        SCOPED_TRACE(fromMemory ? "from memory" : "from a file");
        tavex::testing::TempDir own;
        const std::string go = (own / "go").string();
        const OwnImageReader reader(own);
        std::optional<tavex::testing::EnvGuard> held;
        held.emplace("LD_PRELOAD", tavex::testing::ctest_path("HELD_ANSWER"));
        const tavex::testing::EnvGuard until("HELD_ANSWER_UNTIL", go);
        // The reader is made, and its one server started, by this read: its worker holds the
        // answer until `go`.
        auto inFlight = std::async(std::launch::async, [&] {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(static_cast<int>(::sched_getcpu()), &one);
            ::sched_setaffinity(0, sizeof one, &one);
            try {
                cv::Mat read;
                if (fromMemory) {
                    tavex::decode_image(bytes, cv::IMREAD_COLOR, "picture", read);
                } else {
                    read = tavex::read_image_file(picture, cv::IMREAD_COLOR);
                }
                return read.size() == want.size() && cv::norm(read, want, cv::NORM_INF) == 0.0
                           ? std::string("the picture")
                           : std::string("another picture");
            } catch (const std::exception& e) {
                return std::string(e.what());
            }
        });
        ASSERT_TRUE(
            tavex::testing::wait_until([&] { return std::filesystem::exists(go + ".held"); }));
        held.reset();
        const std::vector<pid_t> servers = reader.servers();
        ASSERT_EQ(servers.size(), 1u);
        ASSERT_EQ(::kill(servers[0], SIGSTOP), 0);
        {
            const tavex::testing::EnvGuard deadline("TAVEX_IMAGE_TIMEOUT_SECONDS", "2");
            EXPECT_EQ(startErrorOf(picture),
                      "image '" + picture.string() +
                          "' cannot be read: the image reader could not start a worker for it: "
                          "its server did not answer within 2 s (TAVEX_IMAGE_TIMEOUT_SECONDS)");
        }
        EXPECT_FALSE(killed(servers[0]));
        std::ofstream(go) << "go";
        if (inFlight.wait_for(tavex::testing::kPatience) != std::future_status::ready) {
            ::kill(servers[0], SIGKILL);
            FAIL() << "no answer within the guard";
        }
        EXPECT_EQ(inFlight.get(), "the picture");
        EXPECT_TRUE(tavex::testing::wait_until([&] { return reaped(servers[0]); }));
        EXPECT_EQ(cv::norm(tavex::read_image_file(picture, cv::IMREAD_COLOR), want, cv::NORM_INF),
                  0.0);
    }
}

// A process reaped between the open of its /proc file and the read reads as nothing (an
// std::ifstream would throw there): processes_where passes it over.
TEST(TestSupport, AProcessReapedBeforeItsProcFileIsReadIsPassedOver) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    const int fd =
        ::open(("/proc/" + std::to_string(child) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(tavex::testing::read_to_end(fd));
}
