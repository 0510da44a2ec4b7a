// A program that starts confined programs as an application would, for the tests that need a
// process of their own (its descriptors, its process group, its limits, its forks). PROBE is the
// confined probe; PNG a picture for the kit's image reader. Each mode prints a line per outcome:
// "<what> ok <answer>" (its unprintable bytes as '.') or "<what> <the error's text>".
//   PROBE [child]           starts a program and a worker (which starts a child of its own),
//                           prints "ready" and waits: the test kills it, and they must end with
//                           it; with "child", after forking a child that lives on holding its
//                           sockets ("ready <pid>")
//   PROBE descriptors PNG   with its descriptor 3 a pipe's write end, runs the probe and reads
//                           the picture, closes 3: "fd3 eof" when the pipe's reader sees its end,
//                           "fd3 held" when a reader still holds it
//   PROBE fork PNG          forks a child while a worker of its runs: the child reads with
//                           servers of its own and exits; the parent's work goes on
//   PROBE interrupt         sends SIGINT and SIGHUP to its own process group (which ignores
//                           them) while a program and a worker wait for their input
//   PROBE address-space     its own hard RLIMIT_AS 1200 MiB; the probe maps 2000 MiB
//   PROBE processor-time    its own hard RLIMIT_CPU equal to the soft one; the probe spins
//   PROBE processes         the server may not fork (RLIMIT_NPROC 0, as nobody when root)
//   PROBE descriptors-short the server has no descriptor to spare while six workers run at once
//   PROBE reaped            with SIGCHLD ignored ("ignored"), then reaped by a handler of its
//                           own ("handled"), runs programs to their end: "<how> answers N of M",
//                           "<how> holder gone" once what a program started has ended with it
//                           ("unreachable" where the system cannot signal a group through a
//                           pidfd), and "<how> group numbers signalled N", its kill() calls
//                           with a negative pid, counted here
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "utils/confined/confinedProcess.h"
#include "utils/media/imageFiles.h"

// Every kill() of this process, the kit's among them, passes here: those sent to a process group
// by its number are counted.
std::atomic<int> g_group_numbers{0};

extern "C" int kill(pid_t pid, int signal) {
    if (pid < -1) ++g_group_numbers;
    return static_cast<int>(::syscall(SYS_kill, pid, signal));
}

namespace {

using tavex::ConfinedLimits;
using tavex::ConfinedProcess;
using tavex::ConfinedServer;

std::string g_probe;

tavex::ConfinedNames names() {
    return {"probe program", "the probe", "probed", "PROBE_MEMORY", "PROBE_CPU", "PROBE_TIMEOUT"};
}

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Reads the answer's frames to the end (sending `input` first, when given): "ok" and the text of
// the frames, or the error's text.
std::string outcome(ConfinedProcess& p, const std::string* input = nullptr) {
    try {
        if (input != nullptr) p.send_input(*input);
        std::string text;
        while (const auto frame = p.next_frame()) text += p.read_text(1 << 20);
        p.finish();
        for (char& c : text)
            if (c < ' ' || c > '~') c = '.';
        return "ok " + text;
    } catch (const std::exception& e) {
        return e.what();
    }
}

std::string runSpawned(const std::vector<std::string>& args, const ConfinedLimits& limits) {
    try {
        ConfinedProcess p(g_probe, args, {}, {}, limits, names(), 1 << 20);
        return outcome(p);
    } catch (const std::exception& e) {
        return e.what();
    }
}

std::string runWorker(ConfinedServer& server, const std::vector<std::string>& args,
                      const ConfinedLimits& limits) {
    try {
        auto p = server.start(args, {}, limits, 1 << 20);
        return outcome(*p);
    } catch (const std::exception& e) {
        return e.what();
    }
}

std::string readPicture(const std::string& png) {
    try {
        const cv::Mat picture = tavex::read_image_file(png, cv::IMREAD_COLOR);
        return "ok " + std::to_string(picture.cols) + "x" + std::to_string(picture.rows);
    } catch (const std::exception& e) {
        return e.what();
    }
}

const ConfinedLimits kUsual{256, 60, 60};

int waitForKill(bool child) {
    ConfinedProcess spawned(g_probe, {"sleep"}, {}, {}, {256, 600, 600}, {}, 1 << 20);
    ConfinedServer server(g_probe, {"--serve"}, {}, {});
    auto worker = server.start({"sleep", "child"}, {}, {256, 600, 600}, 1 << 20);
    for (ConfinedProcess* p : {&spawned, worker.get()}) {
        p->next_frame();
        p->read_text(64);
    }
    pid_t holder = 0;
    if (child && (holder = ::fork()) == 0) {
        // Its pipes given up: the test reads its own to the end.
        const int null = ::open("/dev/null", O_WRONLY);
        for (int fd = 0; fd < 1024; ++fd) {
            if (fd == null) continue;
            const std::string target = [&] {
                char link[256] = {};
                const std::string path = "/proc/self/fd/" + std::to_string(fd);
                const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
                return n > 0 ? std::string(link, static_cast<std::size_t>(n)) : std::string();
            }();
            if (target.rfind("pipe:", 0) == 0) ::dup2(null, fd);
        }
        for (;;) ::pause();
    }
    say(child ? "ready " + std::to_string(holder) : "ready");
    for (;;) ::pause();
}

int descriptors(const std::string& png) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return 2;
    const int reader = ::fcntl(fds[0], F_DUPFD_CLOEXEC, 10);
    const int writer = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
    ::close(fds[0]);
    ::close(fds[1]);
    if (::dup2(writer, 3) != 3) return 2;  // as a program's own descriptor 3, inherited
    ::close(writer);
    ConfinedServer server(g_probe, {"--serve"}, {}, names());
    say("worker " + runWorker(server, {"answer", "1", "5"}, kUsual));
    say("spawned " + runSpawned({"answer", "1", "5"}, kUsual));
    say("picture " + readPicture(png));
    ::close(3);
    char byte;
    ::fcntl(reader, F_SETFL, O_NONBLOCK);
    say(::read(reader, &byte, 1) == 0 ? "fd3 eof" : "fd3 held");
    return 0;
}

int forks(const std::string& png) {
    // Destroyed at exit, as the kit's own image reader is.
    static ConfinedServer server(g_probe, {"--serve"}, {}, names());
    say("parent picture " + readPicture(png));
    auto inFlight = server.start({"input"}, {-1, true}, kUsual, 1 << 20);
    const std::vector<pid_t> servers = server.server_pids_for_testing();
    say("parent server " + std::to_string(servers.at(0)));
    const pid_t child = ::fork();
    if (child == 0) {
        const std::string input = "x";
        std::unique_ptr<ConfinedProcess> own = server.start({"input"}, {-1, true}, kUsual, 1 << 20);
        say("child worker " + outcome(*own, &input));
        say("child picture " + readPicture(png));
        std::exit(0);  // the parent's servers are not the child's to stop
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    const std::string input = "x";
    say("parent worker " + outcome(*inFlight, &input));
    say(server.server_pids_for_testing() == servers ? "parent servers kept"
                                                    : "parent servers changed");
    say("parent picture " + readPicture(png));
    return 0;
}

int interrupt() {
    ::setpgid(0, 0);
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    ConfinedServer server(g_probe, {"--serve"}, {}, names());
    const tavex::ConfinedInput send{-1, true};
    ConfinedProcess spawned(g_probe, {"input"}, {}, send, kUsual, names(), 1 << 20);
    auto worker = server.start({"input"}, send, kUsual, 1 << 20);
    ::kill(0, SIGINT);  // a Ctrl-C at the terminal
    ::kill(0, SIGHUP);  // the terminal closed
    const std::string input = "x";
    say("spawned " + outcome(spawned, &input));
    say("worker " + outcome(*worker, &input));
    return 0;
}

void setLimit(int resource, rlim_t hard) {
    rlimit r{};
    ::getrlimit(resource, &r);
    r.rlim_max = hard;
    r.rlim_cur = std::min(r.rlim_cur, hard);
    if (::setrlimit(resource, &r) != 0) say("cannot set a limit");
}

int addressSpace() {
    setLimit(RLIMIT_AS, rlim_t{1200} << 20);
    ConfinedServer server(g_probe, {"--serve"}, {}, names());
    say("worker " + runWorker(server, {"reserve", "2000", "0"}, kUsual));
    say("spawned " + runSpawned({"reserve", "2000", "0"}, kUsual));
    return 0;
}

int processorTime() {
    rlimit r{3, 3};
    if (::setrlimit(RLIMIT_CPU, &r) != 0) say("cannot set a limit");
    ConfinedServer server(g_probe, {"--serve"}, {}, names());
    say("worker " + runWorker(server, {"spin"}, kUsual));
    say("spawned " + runSpawned({"spin"}, kUsual));
    return 0;
}

// The server's limit on `resource` set to `value`, soft and hard.
void limitServer(ConfinedServer& server, int resource, rlim_t value) {
    const rlimit r{value, value};
    if (::prlimit(server.server_pids_for_testing().at(0), static_cast<__rlimit_resource>(resource),
                  &r, nullptr) != 0)
        say("cannot set a limit");
}

int processes() {
    // The limit on processes binds no root process: as nobody, which has no other process here.
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
         ::setresuid(65534, 65534, 65534) != 0)) {
        say("skip: cannot be nobody");
        return 0;
    }
    ConfinedServer server(g_probe, {"--serve"}, {}, names(), 1);
    say("first " + runWorker(server, {"answer", "1", "5"}, kUsual));
    limitServer(server, RLIMIT_NPROC, 0);
    // The worker forked ahead may take one more.
    for (int i = 0; i < 3; ++i) say("then " + runWorker(server, {"answer", "1", "5"}, kUsual));
    return 0;
}

int descriptorsShort() {
    ConfinedServer server(g_probe, {"--serve"}, {}, names(), 1);
    say("first " + runWorker(server, {"answer", "1", "5"}, kUsual));
    const pid_t pid = server.server_pids_for_testing().at(0);
    rlim_t open = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        (void)entry;
        ++open;
    }
    limitServer(server, RLIMIT_NOFILE, open + 1);
    // Each worker waits, once it said so, until all six have been given or refused: they run at
    // once, whatever order the server takes the requests in.
    const std::filesystem::path go = std::filesystem::temp_directory_path() /
                                     ("descriptors-short-" + std::to_string(::getpid()));
    std::vector<std::unique_ptr<ConfinedProcess>> running;
    for (int i = 0; i < 6; ++i)
        running.push_back(server.start({"await", go.string()}, {-1, true}, kUsual, 1 << 20));
    std::vector<std::string> said(running.size());
    for (std::size_t i = 0; i < running.size(); ++i) {
        try {
            if (running[i]->next_frame()) running[i]->read_text(64);
        } catch (const std::exception& e) {
            said[i] = e.what();
        }
    }
    { std::ofstream made(go); }
    for (std::size_t i = 0; i < running.size(); ++i)
        say("then " + (said[i].empty() ? outcome(*running[i]) : said[i]));
    std::filesystem::remove(go);
    return 0;
}

extern "C" void reapEvery(int) {
    const int saved = errno;
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = saved;
}

// Whether process `pid` has ended: gone, or a zombie for its parent to reap.
bool ended(pid_t pid) {
    char stat[512] = {};
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY);
    if (fd < 0) return true;
    const ssize_t n = ::read(fd, stat, sizeof stat - 1);
    ::close(fd);
    const char* end = n > 0 ? std::strrchr(stat, ')') : nullptr;
    return end == nullptr || end[1] == '\0' || end[2] == 'Z' || end[2] == 'X';
}

int reaped() {
    const int self = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
    const bool groupSignal =
        ::syscall(SYS_pidfd_send_signal, self, 0, nullptr, 1u << 2 /* process group */) == 0;
    ::close(self);
    for (const bool ignored : {true, false}) {
        const std::string how = ignored ? "ignored" : "handled";
        struct sigaction a {};
        sigemptyset(&a.sa_mask);
        a.sa_handler = ignored ? SIG_IGN : reapEvery;
        a.sa_flags = SA_RESTART;
        ::sigaction(SIGCHLD, &a, nullptr);
        g_group_numbers = 0;
        constexpr int kReads = 20;
        int answered = 0;
        for (int i = 0; i < kReads; ++i)
            if (runSpawned({"answer", "1", "5"}, kUsual) == "ok .....") ++answered;
        say(how + " answers " + std::to_string(answered) + " of " + std::to_string(kReads));
        const std::string holder = runSpawned({"holder", "done"}, kUsual);
        const pid_t left = holder.rfind("ok ", 0) == 0 ? std::atoi(holder.c_str() + 3) : 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (left > 0 && !ended(left) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (left > 0 && !ended(left)) ::syscall(SYS_kill, left, SIGKILL);
        say(how + " holder " +
            (!groupSignal              ? "unreachable"
             : left > 0 && ended(left) ? "gone"
                                       : "left " + holder));
        say(how + " group numbers signalled " + std::to_string(g_group_numbers.load()));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    g_probe = argv[1];
    const std::string mode = argc > 2 ? argv[2] : "";
    const std::string png = argc > 3 ? argv[3] : "";
    if (mode.empty() || mode == "child") return waitForKill(mode == "child");
    if (mode == "descriptors") return descriptors(png);
    if (mode == "fork") return forks(png);
    if (mode == "interrupt") return interrupt();
    if (mode == "address-space") return addressSpace();
    if (mode == "processor-time") return processorTime();
    if (mode == "processes") return processes();
    if (mode == "descriptors-short") return descriptorsShort();
    if (mode == "reaped") return reaped();
    return 64;
}
