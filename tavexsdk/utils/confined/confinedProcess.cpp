// The kit's side of a confined decoder (confinedProcess.h).
#include "utils/confined/confinedProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
// (This C library's header declares its functions without C linkage for C++.)
extern "C" {
#include <sys/pidfd.h>
}

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "utils/confined/confinedFrames.h"
#include "utils/confined/confinedGroup.h"
#include "utils/confined/processStatus.h"
#include "utils/confined/wholeNumber.h"
#include "utils/process.h"
#include "utils/processWide.h"

extern char** environ;

namespace tavex {

namespace {

// Whether process `pid` is on its way out, as /proc/<pid>/stat tells it (PF_EXITING in its
// flags, set before it closes its descriptors); false when that cannot be read.
bool processExiting(pid_t pid) {
    constexpr std::uint64_t kExiting = 0x4;
    const int fd = ::open(fmt::format("/proc/{}/stat", pid).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[1024];
    const ssize_t n = ::read(fd, text, sizeof text);
    ::close(fd);
    if (n <= 0) return false;
    std::string_view rest(text, static_cast<std::size_t>(n));
    // The name may hold anything: the fields follow its last ')'. The flags are the seventh.
    const std::size_t name_end = rest.rfind(')');
    if (name_end == std::string_view::npos) return false;
    rest.remove_prefix(name_end + 1);
    for (int field = 0; field < 6; ++field) {
        rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
        rest.remove_prefix(std::min(rest.find(' '), rest.size()));
    }
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    const auto flags = whole_number_prefix(rest, ~std::uint64_t{0});
    return flags && (flags->value & kExiting) != 0;
}

}  // namespace

namespace detail {

// One server process of a ConfinedServer, shared by the pool and the workers it started.
struct ServerInstance : std::enable_shared_from_this<ServerInstance> {
    pid_t owner = -1, pid = -1;
    int pidfd = -1, control = -1;
    std::atomic<int> busy{0};         // workers asked of it and not ended
    std::atomic<bool> broken{false};  // it stopped answering: no more work for it
    // The kit killed it (it stopped answering, or nothing holds it). Not set for one found ended
    // by itself (killed from outside, crashed) while work on it may still tell its end: that
    // work was killed, not ended by the kit.
    std::atomic<bool> ended{false};
    std::atomic<std::int64_t> idle_since_ns{0};  // steady clock, when busy last fell to 0

    // Work due by `deadline_ns` given to it: false when it takes no more. Its count and deadline
    // are raised together, under the lock its end is decided under, so that it is never ended
    // under work just given to it before that work's deadline.
    bool take(std::int64_t deadline_ns) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (broken || ended) return false;
        ++busy;
        latest_deadline_ns_ = std::max(latest_deadline_ns_, deadline_ns);
        return true;
    }
    // A piece of work given to it has ended, its worker let go to take other work or not. One
    // found ended then (killed by another, its work with it) takes the groups of its workers let
    // go with it now, not once other work comes upon it or the reaper looks: the kit has not
    // ended it, whatever other work on it still has to tell.
    void done(std::int64_t now_ns, bool let_go) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (--busy == 0) idle_since_ns = now_ns;
        if (!let_go && !kept_.empty() && gone()) endKeptLocked();
        settleLocked(now_ns);
    }
    // It stopped answering: it takes no more work, and is ended once no work is on it, or at the
    // latest deadline of the work on it: until then its workers may still answer, and another
    // work's deadline is not theirs.
    void retire(std::int64_t now_ns) {
        const std::lock_guard<std::mutex> lock(mutex_);
        broken = true;
        settleLocked(now_ns);
    }
    // Ended, where retire() says so by `now_ns`.
    void settle(std::int64_t now_ns) {
        const std::lock_guard<std::mutex> lock(mutex_);
        settleLocked(now_ns);
    }
    // A worker of its that the kit let go to take other work (its pidfd taken): what the worker
    // started ends with the server, should the kit kill the server first, or the server end
    // before its next work (the worker itself ends with it; its group the server no longer ends).
    void keep(pid_t worker, int worker_pidfd);
    // Its process has ended between works (killed from outside, or crashed), as the kit's reaper
    // saw: the groups of its workers let go end now, not once work comes to it.
    void lost() {
        const std::lock_guard<std::mutex> lock(mutex_);
        watched_ = false;
        endKeptLocked();
    }
    // Kills it (once), its workers let go and their groups first, and leaves it to be reaped as
    // it goes; its workers end with it.
    void end() {
        const std::lock_guard<std::mutex> lock(mutex_);
        endLocked();
    }

    bool gone() const {
        pollfd p{pidfd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }
    // Whether it has ended or is on its way out: a process closes its descriptors as it goes, a
    // moment before the system tells its end through the pidfd.
    bool ending() const {
        const bool exiting = processExiting(pid);
        // Still ours when looked at (not ended, so its number not taken again), unless gone now.
        return gone() || exiting;
    }
    // Its exit status, when it has ended and can still be told; the process is left to reap.
    std::optional<int> status() const {
        siginfo_t info{};
        if (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
            info.si_pid == 0)
            return std::nullopt;
        return info.si_code == CLD_EXITED ? info.si_status : -info.si_status;
    }
    ~ServerInstance();

private:
    void settleLocked(std::int64_t now_ns);
    void endLocked();
    void endKeptLocked();

    std::mutex mutex_;
    std::int64_t latest_deadline_ns_ = 0;  // of the work given to it
    bool end_due_ = false;                 // its end is due at latest_deadline_ns_
    struct Kept {
        pid_t pid;
        int pidfd;
    };
    std::vector<Kept> kept_;
    bool watched_ = false;  // its end watched by the kit's reaper, for kept_
};

// A confined process's memory as last seen, in the account of all the program's readers.
struct HeldMemory {
    int pidfd = -1;
    // Bytes: its own limit, the readers' bound it was started under, and what it held.
    std::uint64_t limit = 0, program_bound = 0, held = 0;
    // Stopped for the readers' bound, with what the others held and the bound then.
    bool stopped = false;
    std::uint64_t others = 0, bound = 0;
};

}  // namespace detail

namespace {

namespace frames = confined;
using detail::HeldMemory;
using detail::ServerInstance;

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr std::int64_t kSecondNs = 1'000'000'000;
// How long the kit waits for a killed program to be gone: only a process stuck in the kernel
// takes more than a moment.
constexpr std::int64_t kGoneNs = 60 * kSecondNs;
// How long a fork server may take to report the end of a worker that has ended: a server slower
// than that has stopped answering, and is replaced.
constexpr std::int64_t kServerGraceNs = 2 * kSecondNs;
// A server beyond the first that has had no work for this long is let go (at the next work given):
// each holds its own heap and a worker forked ahead.
constexpr std::int64_t kServerIdleNs = 30 * kSecondNs;
// How often a killed server that has ended but cannot be reaped yet is looked at again.
constexpr int kReapLookMs = 20;
// How often the memory a program holds is looked at while the kit waits for it.
constexpr std::int64_t kWatchNs = 10'000'000;
// How often a worker's end report is looked at while its answer is read.
constexpr std::int64_t kDoneLookNs = 50'000'000;
// The answer is read in pieces of this size; larger payloads straight into their destination.
constexpr std::size_t kBufferBytes = std::size_t{64} << 10;
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

std::string errnoText(int err) { return fmt::format("[Errno {}] {}", err, std::strerror(err)); }

// A descriptor moved above those a program is given, so that giving them cannot close it.
int lifted(int fd) {
    if (fd > confined::kReportFd) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, confined::kReportFd + 1);
    const int err = errno;
    ::close(fd);
    errno = err;
    return moved;
}

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The environment of every confined program: this process's, with `set` ("NAME=VALUE") over it.
// Its allocator is asked to back its heap with huge pages where the system gives them on request
// (the user's own GLIBC_TUNABLES kept, and their choice of that one): a new process touches every
// page it allocates for the first time, and on virtual machines each such fault is dear. This
// process's own allocator is left as it is.
std::vector<std::string> confinedEnvironment(const std::vector<std::string>& set) {
    std::vector<std::string> env;
    std::string tunables;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        if (name == "GLIBC_TUNABLES") {
            tunables = entry.substr(name.size() + 1);
            continue;
        }
        const bool replaced = std::any_of(set.begin(), set.end(), [&](const std::string& s) {
            return std::string_view(s).substr(0, s.find('=')) == name;
        });
        if (!replaced) env.emplace_back(entry);
    }
    if (tunables.find("glibc.malloc.hugetlb") == std::string::npos)
        tunables += (tunables.empty() ? "" : ":") + std::string("glibc.malloc.hugetlb=1");
    env.push_back("GLIBC_TUNABLES=" + tunables);
    env.insert(env.end(), set.begin(), set.end());
    return env;
}

// Starts `program` with descriptors `input` (-1: /dev/null), `answer` (-1: /dev/null) and
// `report`, this process's above 4, as its 0, 3 and 4; standard output and error on /dev/null,
// nothing else of this process open; no blocked signals and every signal at its default action;
// in a session of its own.
int spawnConfined(const std::filesystem::path& program, std::vector<std::string> argv,
                  const std::vector<std::string>& environment, int input, int answer, int report,
                  pid_t& pid) {
    SpawnOptions options;
    options.null = {1, 2};
    if (input >= 0) {
        options.dup2.emplace_back(input, confined::kInputFd);
    } else {
        options.null.push_back(confined::kInputFd);
    }
    if (answer >= 0) {
        options.dup2.emplace_back(answer, confined::kAnswerFd);
    } else {
        options.null.push_back(confined::kAnswerFd);
    }
    options.dup2.emplace_back(report, confined::kReportFd);
    options.close_from = confined::kReportFd + 1;
    options.default_signals = true;
    options.new_session = true;
    options.environment = confinedEnvironment(environment);
    argv.insert(argv.begin(), program.string());
    return spawn_process(argv, pid, options);
}

// A child started but not to be watched, killed and reaped: through its pidfd, or without one
// (`open_error`: why it could not be opened) by its number, unless the system said that there is
// no such process (an application that ignores SIGCHLD has reaped it: the number may be another's
// now).
void endUnwatched(pid_t pid, int pidfd, int open_error) {
    if (pidfd >= 0) {
        confined::kill_group(pidfd, pid);
        siginfo_t info{};
        while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) != 0 && errno == EINTR) {
        }
    } else if (open_error != ESRCH) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

std::string signalName(int signal) {
    const char* text = ::strsignal(signal);
    return text != nullptr ? text : "signal " + std::to_string(signal);
}

// The descriptors of one use: the kit's ends and the program's (lifted above 4).
struct Channels {
    int answer = -1, answerChild = -1;
    int report = -1, reportChild = -1;
    int input = -1, inputChild = -1;  // inputChild: the given file, or the socket's far end

    // Made for `input`; false with errno set.
    bool open(const ConfinedInput& in) {
        int fds[2];
        // The kit's end does not block: the program's end is watched beside it.
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        answer = fds[0];
        answerChild = lifted(fds[1]);
        if (::fcntl(answer, F_SETFL, O_NONBLOCK) != 0) return false;
        // A larger pipe takes a large answer in fewer steps (best effort).
        if (answerChild >= 0) ::fcntl(answerChild, F_SETPIPE_SZ, 1 << 20);
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return false;
        report = fds[0];
        reportChild = lifted(fds[1]);
        if (in.send) {
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
            input = fds[0];
            inputChild = lifted(fds[1]);
        } else if (in.fd >= 0) {
            inputChild = ::fcntl(in.fd, F_DUPFD_CLOEXEC, confined::kReportFd + 1);
        }
        return answerChild >= 0 && reportChild >= 0 && (in.send || in.fd < 0 || inputChild >= 0);
    }
    void closeChildEnds() {
        closeFd(answerChild);
        closeFd(reportChild);
        closeFd(inputChild);
    }
    void closeAll() {
        closeChildEnds();
        closeFd(answer);
        closeFd(report);
        closeFd(input);
    }
};

[[noreturn]] void throwStartFailed(const ConfinedNames& names, const std::filesystem::path& program,
                                   int err) {
    throw ConfinedError(ConfinedError::Kind::Start,
                        fmt::format("the {} '{}' cannot be started: {}", names.program,
                                    program.string(), errnoText(err)));
}

Channels openChannels(const ConfinedInput& input, const ConfinedNames& names,
                      const std::filesystem::path& program) {
    Channels ch;
    if (!ch.open(input)) {
        const int err = errno;
        ch.closeAll();
        throwStartFailed(names, program, err);
    }
    return ch;
}

// The memory every reader of this process holds, as last seen: past the readers' bound together,
// the one holding the most is killed.
struct MemoryAccount {
    explicit MemoryAccount(pid_t self) : owner(self) {}
    pid_t owner;
    std::mutex mutex;
    std::vector<HeldMemory*> live;

    static MemoryAccount& get() {
        static std::atomic<MemoryAccount*> slot{nullptr};
        return owned_by_this_process(slot);
    }
    void add(HeldMemory* h) {
        const std::lock_guard<std::mutex> lock(mutex);
        live.push_back(h);
    }
    // Whether it was stopped: once removed, it no longer is.
    bool remove(HeldMemory* h) {
        const std::lock_guard<std::mutex> lock(mutex);
        live.erase(std::remove(live.begin(), live.end(), h), live.end());
        return h->stopped;
    }
    void raise(HeldMemory* h, std::uint64_t limit) {
        const std::lock_guard<std::mutex> lock(mutex);
        h->limit = std::max(h->limit, limit);
    }
    void update(HeldMemory* h, std::uint64_t held) {
        const std::lock_guard<std::mutex> lock(mutex);
        h->held = held;
        std::uint64_t total = 0, bound = 0;
        HeldMemory* largest = nullptr;
        for (HeldMemory* x : live) {
            if (x->stopped) continue;  // on its way out
            total += x->held;
            bound = std::max({bound, x->limit, x->program_bound});
            if (largest == nullptr || x->held > largest->held) largest = x;
        }
        if (total <= bound || largest == nullptr) return;
        largest->stopped = true;
        largest->others = total - largest->held;
        largest->bound = bound;
        confined::kill_group(largest->pidfd, 0);
    }
    bool stopped(const HeldMemory* h, std::uint64_t& others, std::uint64_t& bound) {
        const std::lock_guard<std::mutex> lock(mutex);
        others = h->others;
        bound = h->bound;
        return h->stopped;
    }
};

std::size_t processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<std::size_t>(CPU_COUNT(&set));
    return 1;
}

std::string startHint(int err) {
    switch (err) {
        case EAGAIN:
            return " (no process left to this user: RLIMIT_NPROC, or the system's own limit)";
        case EMFILE:
        case ENFILE:
            return " (no descriptor left: RLIMIT_NOFILE, or the system's own limit)";
        case ENOMEM:
            return " (no memory left for a process)";
        default:
            return "";
    }
}

// Whether the process of `pidfd`, a child of this process, has been reaped now (by this call, or
// by the application: one that ignores SIGCHLD, or reaps every child itself).
bool reapedNow(int pidfd) {
    siginfo_t info{};
    return ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) != 0 ||
           info.si_pid != 0;
}

class Reaper;

// Where this process's reaper is found, once it has one: made as the library loads, with the
// fork handlers that wait for the reaper's thread (Reaper::holdForFork).
struct ReaperSlot {
    std::atomic<Reaper*> reaper{nullptr};
    // The reaper a fork waits for, from the fork's start to its end (on the forking thread).
    static thread_local Reaper* forking;
    void lockForFork();
    void unlockAfterFork();
};

// Killed servers not reaped yet: reaped by a thread of the kit's as they go, so that no read
// waits for one that takes long (held by a tracer, or stuck in the kernel). One not gone after
// kGoneNs is given up (only a process stuck in the kernel takes that long), and its pidfd closed.
// The same thread watches the servers that hold workers let go to take other work: one that ends
// between works (killed from outside, as by the OOM killer, or crashed) has those workers' groups
// ended as it goes (ServerInstance::lost), not once work comes to it. It waits on a duplicate of
// the server's pidfd, and holds the server by weak_ptr: the watch keeps no server alive.
//
// The thread is started when there is first something to watch, and then stays, asleep without a
// descriptor while there is nothing. A fork of the program waits until it waits (not while it
// starts or works), so that the child is left no lock of an allocator held by it (a sanitizer's
// allocator does not guard itself against fork).
class Reaper {
public:
    explicit Reaper(pid_t self) : owner(self) {}
    pid_t owner;

    static Reaper& get() { return owned_by_this_process(slot()); }
    // Takes the pidfd of a killed child: closed once it is reaped. Never waits.
    void take(int pidfd) {
        if (reapedNow(pidfd)) {
            ::close(pidfd);
            return;
        }
        const std::lock_guard<ForkHeldMutex> lock(mutex_);
        dying_.push_back({pidfd, nowNs(), false});
        addedLocked();
    }
    // Settles `server` at `at_ns` (steady clock): a server that stopped answering is ended at the
    // latest deadline of its work, whether or not that work is looked at then.
    void settleAt(std::weak_ptr<ServerInstance> server, std::int64_t at_ns) {
        const std::lock_guard<ForkHeldMutex> lock(mutex_);
        due_.push_back({std::move(server), at_ns});
        addedLocked();
    }
    // Watches for the end of `server` (`key`, whose pidfd is `pidfd`) until unwatch(key), or until
    // it ends: server->lost() then. False when no descriptor is left for the watch.
    bool watch(std::weak_ptr<ServerInstance> server, const ServerInstance* key, int pidfd) {
        const int own = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
        if (own < 0) return false;
        const std::lock_guard<ForkHeldMutex> lock(mutex_);
        watched_.push_back({std::move(server), key, own});
        looks_.reserve(watched_.size());
        addedLocked();
        return true;
    }
    // `key` leaves the watch (the kit ends it, or it is destroyed).
    void unwatch(const ServerInstance* key) {
        const std::lock_guard<ForkHeldMutex> lock(mutex_);
        // The thread is woken before a descriptor it may wait on is closed, so that it never
        // sleeps on the number once that is given to another.
        wakeLocked();
        std::erase_if(watched_, [&](const Watched& w) {
            if (w.key != key) return false;
            ::close(w.pidfd);
            return true;
        });
    }
    // Reaps those gone now, settles those due, and starts the thread where it could not be
    // started before; without a thread, also takes the servers watched that have ended.
    void sweep() {
        std::vector<Due> due;
        std::vector<std::weak_ptr<ServerInstance>> ended;
        {
            const std::lock_guard<ForkHeldMutex> lock(mutex_);
            if (dying_.empty() && due_.empty() && (running_ || watched_.empty())) return;
            reapLocked();
            takeDueLocked(nowNs(), due);
            if (!running_) takeEndedLocked(ended);
            startLocked();
        }
        settle(due);
        lose(ended);
    }
    // Where nothing is left to watch, waits for the thread to close its wake-up descriptor, as it
    // does once woken (for a pool that ends: it leaves no descriptor of the kit's open). Never
    // under a server's lock: the thread may need it first.
    void letGo() {
        std::unique_lock<ForkHeldMutex> lock(mutex_);
        if (!idleLocked() || wake_ < 0) return;
        wakeLocked();
        changed_.wait_for(lock, std::chrono::seconds(10),
                          [&] { return wake_ < 0 || !idleLocked(); });
    }

private:
    struct Dying {
        int pidfd;
        std::int64_t since_ns;
        bool exited = false;  // its pidfd said so
    };
    struct Due {
        std::weak_ptr<ServerInstance> server;
        std::int64_t at_ns;
    };
    struct Watched {
        std::weak_ptr<ServerInstance> server;
        const ServerInstance* key;
        int pidfd;  // the watch's own
    };
    // Starting: not yet at its first wait; Working: between waits; Waiting: asleep or polling.
    enum class Phase { Starting, Working, Waiting };

    static std::atomic<Reaper*>& slot() { return ProcessWide<ReaperSlot>::get().reaper; }
    friend struct ReaperSlot;
    // Before a fork: waits until the thread waits, and holds the lock through the fork, so that
    // the thread does not wake to work meanwhile. Taken as any use takes it, checked (the other
    // handlers' locks are not marked), and let go so after the fork.
    void holdForFork() {
        std::unique_lock<ForkHeldMutex> lock(mutex_);
        changed_.wait(lock, [this] { return !running_ || phase_ == Phase::Waiting; });
        lock.release();
    }

    bool idleLocked() const { return dying_.empty() && due_.empty() && watched_.empty(); }
    void reapLocked() {
        const std::int64_t now = nowNs();
        std::erase_if(dying_, [&](const Dying& d) {
            if (!reapedNow(d.pidfd) && now - d.since_ns < kGoneNs) return false;
            ::close(d.pidfd);
            return true;
        });
    }
    // (Into `due`, and below `ended`: the thread's own, which keep their room from one wake to
    // the next.)
    void takeDueLocked(std::int64_t now_ns, std::vector<Due>& due) {
        std::erase_if(due_, [&](Due& d) {
            if (d.at_ns > now_ns) return false;
            due.push_back(std::move(d));
            return true;
        });
    }
    // The servers watched that have ended, out of the watch. (By the thread, or where none runs:
    // nothing else closes a descriptor the thread may be waiting on unwoken.)
    void takeEndedLocked(std::vector<std::weak_ptr<ServerInstance>>& ended) {
        looks_.clear();
        for (const Watched& w : watched_) looks_.push_back({w.pidfd, POLLIN, 0});
        if (looks_.empty() || ::poll(looks_.data(), looks_.size(), 0) <= 0) return;
        std::size_t at = 0;
        std::erase_if(watched_, [&](Watched& w) {
            if (looks_[at++].revents == 0) return false;
            ::close(w.pidfd);
            ended.push_back(std::move(w.server));
            return true;
        });
    }
    // (Outside the lock: a server settled here, or let go with its last owner, ends itself
    // through take() and unwatch().)
    static void settle(const std::vector<Due>& due) {
        const std::int64_t now = nowNs();
        for (const Due& d : due)
            if (const std::shared_ptr<ServerInstance> server = d.server.lock()) server->settle(now);
    }
    static void lose(const std::vector<std::weak_ptr<ServerInstance>>& ended) {
        for (const auto& s : ended)
            if (const std::shared_ptr<ServerInstance> server = s.lock()) server->lost();
    }
    void wakeLocked() {
        const std::uint64_t one = 1;
        if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
        changed_.notify_all();
    }
    // Something new to watch: the thread started, or woken to take it in.
    void addedLocked() {
        if (running_) return wakeLocked();
        startLocked();
    }
    void startLocked() {
        if (running_ || idleLocked()) return;
        // The application's signals are for its own threads.
        sigset_t all, old;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &old);
        try {
            std::thread([this] { run(); }).detach();
            running_ = true;
            phase_ = Phase::Starting;
        } catch (const std::system_error&) {
            // No thread to be had now (RLIMIT_NPROC): the next server chosen tries again.
        }
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    // Its lists are made once, and keep their room: it allocates nothing as it waits and wakes.
    void run() {
        std::vector<pollfd> watch;
        std::vector<Due> due;
        std::vector<std::weak_ptr<ServerInstance>> ended;
        watch.reserve(16);
        due.reserve(4);
        ended.reserve(4);
        std::unique_lock<ForkHeldMutex> lock(mutex_);
        for (;;) {
            phase_ = Phase::Working;
            std::uint64_t woken;
            if (wake_ >= 0) (void)!::read(wake_, &woken, sizeof woken);
            reapLocked();
            const std::int64_t now = nowNs();
            takeDueLocked(now, due);
            takeEndedLocked(ended);
            if (!due.empty() || !ended.empty()) {
                lock.unlock();
                settle(due);
                lose(ended);
                due.clear();
                ended.clear();
                lock.lock();
                continue;  // (the time taken may have brought more)
            }
            if (idleLocked()) {
                // Nothing to watch: its wake-up descriptor goes, and it sleeps until there is.
                if (wake_ >= 0) ::close(wake_);
                wake_ = -1;
                phase_ = Phase::Waiting;
                changed_.notify_all();
                changed_.wait(lock, [&] { return !idleLocked(); });
                continue;
            }
            // Woken by a change of the lists; without that descriptor (none left), it looks now
            // and then instead.
            if (wake_ < 0) wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            watch.clear();
            watch.push_back({wake_, POLLIN, 0});
            for (const Dying& d : dying_) watch.push_back({d.exited ? -1 : d.pidfd, POLLIN, 0});
            for (const Watched& w : watched_) watch.push_back({w.pidfd, POLLIN, 0});
            // Woken as one goes, or as the next is due; one gone but not to be reaped yet (its
            // tracer's first) is looked at again now and then. Servers watched alone wake it as
            // they end.
            int ms = dying_.empty() && due_.empty() && wake_ >= 0 ? -1 : kReapLookMs;
            for (const Due& d : due_)
                ms = static_cast<int>(
                    std::min<std::int64_t>(ms, (d.at_ns - now + 999'999) / 1'000'000));
            phase_ = Phase::Waiting;
            changed_.notify_all();
            lock.unlock();
            const int ready = ::poll(watch.data(), watch.size(), ms);
            lock.lock();
            if (ready <= 0) continue;
            for (Dying& d : dying_)
                for (const pollfd& p : watch)
                    if (p.fd == d.pidfd && p.revents != 0) d.exited = true;
        }
    }

    ForkHeldMutex mutex_;
    std::condition_variable_any changed_;  // the lists, or the thread's phase
    std::vector<Dying> dying_;
    std::vector<Due> due_;
    std::vector<Watched> watched_;
    std::vector<pollfd> looks_;  // takeEndedLocked()'s
    int wake_ = -1;              // the thread's eventfd while there is something to watch
    bool running_ = false;
    Phase phase_ = Phase::Starting;
};

thread_local Reaper* ReaperSlot::forking = nullptr;

void ReaperSlot::lockForFork() {
    Reaper* r = reaper.load(std::memory_order_acquire);
    if (r == nullptr || r->owner != ::getpid()) return;
    r->holdForFork();
    forking = r;
}
// In the parent, and in the child, where that reaper is the parent's and never used again.
void ReaperSlot::unlockAfterFork() {
    if (forking != nullptr) forking->mutex_.unlock();
    forking = nullptr;
}

const ProcessWide<ReaperSlot> reaper_slot_made_at_load;

}  // namespace

void detail::ServerInstance::settleLocked(std::int64_t now_ns) {
    if (!broken || ended) return;
    if (busy <= 0 || now_ns >= latest_deadline_ns_) return endLocked();
    // No more work comes to it, so that deadline is the last: ended then.
    if (!end_due_) Reaper::get().settleAt(weak_from_this(), latest_deadline_ns_);
    end_due_ = true;
}

void detail::ServerInstance::keep(pid_t worker, int worker_pidfd) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Those ended since go, their groups with them (where the server reaped them, it ended their
    // groups first; where it was killed, not), and an earlier entry of the same worker (it has
    // not ended, so the number is still its). One look at them all.
    std::vector<pollfd> looks;
    for (const Kept& k : kept_) looks.push_back({k.pid == worker ? -1 : k.pidfd, POLLIN, 0});
    if (!looks.empty() && ::poll(looks.data(), looks.size(), 0) < 0)
        for (pollfd& p : looks) p.revents = 0;
    std::size_t at = 0;
    std::erase_if(kept_, [&](const Kept& k) {
        const pollfd& p = looks[at++];
        if (p.fd >= 0 && p.revents == 0) return false;
        if (p.fd >= 0) confined::kill_group(k.pidfd, 0);
        ::close(k.pidfd);
        return true;
    });
    kept_.push_back({worker, worker_pidfd});
    if (ended) return endLocked();  // killed meanwhile: the worker's group goes now
    // Should it end before its next work, the kit's reaper sees it go, and the group with it.
    if (!watched_) watched_ = Reaper::get().watch(weak_from_this(), this, pidfd);
}

void detail::ServerInstance::endKeptLocked() {
    for (const Kept& k : kept_) {
        confined::kill_group(k.pidfd, 0);
        ::close(k.pidfd);
    }
    kept_.clear();
}

void detail::ServerInstance::endLocked() {
    endKeptLocked();
    if (ended.exchange(true)) return;
    if (watched_) Reaper::get().unwatch(this);
    watched_ = false;
    ::pidfd_send_signal(pidfd, SIGKILL, nullptr, 0);
    const int reaped = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
    if (reaped >= 0) Reaper::get().take(reaped);
}

detail::ServerInstance::~ServerInstance() {
    if (owner != ::getpid()) return;  // a forked child's copy: the server is its parent's
    closeFd(control);
    if (pidfd >= 0) {
        // Nothing of a server's is worth waiting for; its workers end with it.
        end();
        closeFd(pidfd);
    }
}

namespace {
// Read as the library loads.
struct MachineMemory {
    std::uint64_t mib = [] {
        const long pages = ::sysconf(_SC_PHYS_PAGES), size = ::sysconf(_SC_PAGE_SIZE);
        return pages > 0 && size > 0
                   ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size) / kMiB
                   : std::uint64_t{0};
    }();
};
const ProcessWide<MachineMemory> machine_memory_made_at_load;
}  // namespace

std::uint64_t machine_memory_mib() { return ProcessWide<MachineMemory>::get().mib; }

std::uint64_t InputMemory::most_mib() const {
    return std::max(floor_mib, machine_memory_mib() / 2);
}

std::uint64_t InputMemory::for_input(std::uint64_t bytes) const {
    const std::uint64_t most = most_mib(), room = most - std::min(most, floor_mib);
    // Past the room (before bytes * per_byte could overflow): the most.
    if (per_byte != 0 && bytes > (room + 1) * kMiB / per_byte) return most;
    return std::min(most, floor_mib + bytes * per_byte / kMiB);
}

std::uint64_t address_space_mib(std::uint64_t memory_mib) {
    return std::max(memory_mib * 4, memory_mib + 4096);
}

std::uint64_t program_memory_bound_mib() {
    return whole_number_setting("TAVEX_READERS_MEMORY_MIB", machine_memory_mib() / 2, 64);
}

std::uint64_t whole_number_setting(const char* name, std::uint64_t fallback, std::uint64_t least) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    // Up to a day, or a tebibyte: any larger number is a mistake.
    constexpr std::uint64_t kMost = std::uint64_t{1} << 20;
    const std::optional<std::uint64_t> value = whole_number(text, kMost);
    if (!value || *value < least)
        throw ValueError(fmt::format("{} must be a whole number from {} to {}, not '{}'", name,
                                     least, kMost, text));
    return *value;
}

// ---------------------------------------------------------------------------------------------
// ConfinedProcess

ConfinedProcess::ConfinedProcess(ConfinedNames names, std::filesystem::path program,
                                 const ConfinedLimits& limits, std::uint64_t answer_cap)
    : names_(std::move(names)),
      program_(std::move(program)),
      limits_(limits),
      address_space_mib_(address_space_mib(std::max(limits.memory_mib, limits.memory_most_mib))),
      program_bound_mib_(program_memory_bound_mib()),
      answer_cap_(answer_cap),
      deadline_ns_(nowNs() + static_cast<std::int64_t>(limits.timeout_seconds) * kSecondNs),
      owner_(::getpid()) {}

ConfinedProcess::ConfinedProcess(const std::filesystem::path& program,
                                 const std::vector<std::string>& args,
                                 const std::vector<std::string>& environment, ConfinedInput input,
                                 const ConfinedLimits& limits, ConfinedNames names,
                                 std::uint64_t answer_cap)
    : ConfinedProcess(std::move(names), program, limits, answer_cap) {
    spawned_ = true;
    const auto startFailed = [&](int err) { throwStartFailed(names_, program, err); };
    Channels ch = openChannels(input, names_, program);
    std::vector<std::string> argv{std::to_string(::getpid()), std::to_string(address_space_mib_),
                                  std::to_string(limits.cpu_seconds)};
    argv.insert(argv.end(), args.begin(), args.end());
    const int err = spawnConfined(program, argv, environment, ch.inputChild, ch.answerChild,
                                  ch.reportChild, pid_);
    ch.closeChildEnds();
    answer_ = ch.answer;
    report_ = ch.report;
    input_ = ch.input;
    // (This constructor delegates, so the destructor runs when it throws: with no pid, it waits
    // for nothing.)
    if (err != 0) {
        pid_ = -1;
        closeAll();
        startFailed(err);
    }
    // The program waits for this byte, so it cannot have ended (and been reaped by an
    // application that ignores SIGCHLD) before its pidfd is taken. One that does not wait (a
    // stand-in, a wrapper) and has ended already has started: its end is told as any other.
    pidfd_ = ::pidfd_open(pid_, 0);
    const bool told = pidfd_ >= 0 && (::send(report_, &confined::kGo, 1, MSG_NOSIGNAL) == 1 ||
                                      errno == EPIPE || errno == ECONNRESET);
    if (!told) {
        const int e = errno;
        endUnwatched(pid_, pidfd_, e);
        pid_ = -1;
        closeAll();
        startFailed(e);
    }
    watched(pid_);
}

ConfinedProcess::~ConfinedProcess() {
    if (owner_ != ::getpid()) return;  // a forked child's copy: the program is its parent's
    if (!ended_) {
        try {
            awaitEnd(true);
        } catch (...) {  // nothing leaves a destructor
        }
    }
    closeAll();
}

void ConfinedProcess::closeAll() {
    bool signalled = signalled_;
    if (held_) {
        signalled = MemoryAccount::get().remove(held_.get()) || signalled;
        held_.reset();
    }
    // A worker that answered in full, and that nothing here signalled (nor will: the last
    // signal is behind), may take other work: its server is told so.
    const bool release =
        !spawned_ && said_done_ && pidfd_ >= 0 && !signalled && !distrusted_ && report_ >= 0;
    if (release) ::send(report_, &confined::kRelease, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    // A worker not let go ends, and what it started with it: its server sees to that, and where
    // the server has ended (its workers with it), the kit.
    if (!spawned_ && !release) confined::kill_group(pidfd_, 0);
    if (release && server_ && pidfd_ >= 0) {
        server_->keep(pid_, pidfd_);
        pidfd_ = -1;
    }
    closeFd(answer_);
    closeFd(report_);
    closeFd(input_);
    closeFd(status_fd_);
    closeFd(pidfd_);
    if (server_) {
        server_->done(nowNs(), release);
        server_.reset();
    }
}

void ConfinedProcess::watched(pid_t pid) {
    pid_ = pid;
    held_ = std::make_unique<HeldMemory>();
    held_->pidfd = pidfd_;
    held_->limit = limits_.memory_mib * kMiB;
    held_->program_bound = program_bound_mib_ * kMiB;
    MemoryAccount::get().add(held_.get());
    // Its memory is first looked at a watch from now: most work is done by then.
    next_watch_ns_ = nowNs() + kWatchNs;
}

void ConfinedProcess::watchMemory(std::int64_t now_ns) {
    if (!held_ || gone_ || now_ns < next_watch_ns_) return;
    next_watch_ns_ = now_ns + kWatchNs;
    if (status_fd_ < 0) {
        if (status_unreadable_) return;
        status_fd_ = ::open(fmt::format("/proc/{}/status", pid_).c_str(), O_RDONLY | O_CLOEXEC);
        // Opened while the process still runs, so that it is this process's (a worker's id
        // comes from its server, and may have been taken again once it has ended).
        pollfd ended{pidfd_, POLLIN, 0};
        if (status_fd_ < 0 || ::poll(&ended, 1, 0) != 0) {
            closeFd(status_fd_);
            status_unreadable_ = true;
            return;
        }
    }
    const std::optional<ProcessMemory> memory = process_memory(status_fd_);
    if (!memory) return;
    if (memory->held > held_->limit + held_before_ && !over_memory_) {
        over_memory_ = true;
        kill();
    }
    MemoryAccount::get().update(held_.get(), memory->held);
}

void ConfinedProcess::raise_memory_limit(std::uint64_t mib) {
    limits_.memory_mib = std::max(
        limits_.memory_mib, std::min(mib, std::max(limits_.memory_most_mib, limits_.memory_mib)));
    if (held_) MemoryAccount::get().raise(held_.get(), limits_.memory_mib * kMiB);
}

void ConfinedProcess::reply(const void* data, std::size_t n) {
    while (report_ >= 0 && !gone_) {
        if (::send(report_, data, n, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return;
        if (errno == EINTR) continue;
        // At most one reply is ever due, and the channel has room for hundreds: a program that
        // leaves them there asks without waiting for what it asked. (A program that has ended
        // is not told: its end says why.)
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            inconsistent("it asked again and again without taking the replies");
        return;
    }
}

void ConfinedProcess::kill() {
    if (pidfd_ >= 0 && !gone_) {
        // (A worker's group by its number is its server's to end: the kit does not reap it.)
        confined::kill_group(pidfd_, spawned_ ? pid_ : 0);
        signalled_ = true;
    }
}

bool ConfinedProcess::workerLost() {
    if (spawned_ || pidfd_ >= 0 || gone_) return gone_;
    if (server_ && server_->gone()) {
        takeReports();  // what it said before it ended
        if (pidfd_ >= 0) return false;
        server_gone_ = true;
    } else if (report_ < 0 && said_no_worker_ == 0) {
        // Its channels closed while the server is on its way out: its end comes in a moment (the
        // wait sees it). Else the server lives, but the request's channels never reached it: the
        // system discards descriptors passed to a process that has no room for them.
        if (server_ && server_->ending()) return false;
        said_no_worker_ = EMFILE;
    }
    gone_ = server_gone_ || said_no_worker_ != 0;
    return gone_;
}

ConfinedProcess::Event ConfinedProcess::wait(int fd, short events, std::int64_t until_ns,
                                             bool reports, bool start_report) {
    for (;;) {
        const std::int64_t now = nowNs();
        watchMemory(now);
        // A worker not started yet: its server's report, or the server's end, says why.
        const bool starting = !spawned_ && pidfd_ < 0;
        // (Its server's end is seen below, in the poll.)
        if (starting && report_ < 0 && workerLost()) return Event::Gone;
        if (now >= until_ns) return Event::Deadline;
        pollfd p[4];
        int n = 0, at_fd = -1, at_pidfd = -1, at_report = -1, at_server = -1;
        if (fd >= 0) p[at_fd = n++] = {fd, events, 0};
        if (pidfd_ >= 0 && !gone_) p[at_pidfd = n++] = {pidfd_, POLLIN, 0};
        if (((starting && start_report) || reports) && report_ >= 0)
            p[at_report = n++] = {report_, POLLIN, 0};
        if (starting && server_) p[at_server = n++] = {server_->pidfd, POLLIN, 0};
        std::int64_t next = until_ns;
        if (held_ && !gone_) next = std::min(next, next_watch_ns_);
        const int ms =
            static_cast<int>(std::clamp<std::int64_t>((next - now + 999'999) / 1'000'000, 0, 1000));
        const int ready = ::poll(p, static_cast<nfds_t>(n), ms);
        if (ready < 0 && errno != EINTR)
            throw OSError(
                fmt::format("cannot wait for the {}: {}", names_.program, errnoText(errno)));
        if (ready <= 0) continue;
        bool reported = false;
        if (at_report >= 0 && p[at_report].revents != 0) {
            takeReports();
            reported = true;
        }
        if (at_pidfd >= 0 && p[at_pidfd].revents != 0) gone_ = true;
        if (gone_ || (starting && at_server >= 0 && p[at_server].revents != 0 && workerLost()))
            return Event::Gone;
        if (at_fd >= 0 && p[at_fd].revents != 0) return Event::Ready;
        if (reported && reports) return Event::Reported;
    }
}

void ConfinedProcess::takeReports() {
    while (report_ >= 0) {
        // One report, or a fork server's two in one message (what its worker holds, that it
        // started it).
        char records[2 * confined::kEndReportBytes + 1];
        alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))];
        iovec iov{records, sizeof records};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = space;
        msg.msg_controllen = sizeof space;
        const ssize_t n = ::recvmsg(report_, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
            closeFd(report_);  // every end of the program's side is closed
            return;
        }
        int passed = -1;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
                c->cmsg_len >= CMSG_LEN(sizeof(int)))
                std::memcpy(&passed, CMSG_DATA(c), sizeof passed);
        if (n != static_cast<ssize_t>(confined::kEndReportBytes) &&
            n != static_cast<ssize_t>(2 * confined::kEndReportBytes)) {
            closeFd(passed);
            continue;  // not a report: what the program says of itself is a hint only
        }
        for (const char* record = records; record < records + n;
             record += confined::kEndReportBytes) {
            if (takeReport(record, passed)) {
                closeFd(passed);
                return;
            }
        }
        closeFd(passed);
    }
}

bool ConfinedProcess::takeReport(const char* record, int& passed) {
    std::int32_t value;
    std::memcpy(&value, record + 1, sizeof value);
    switch (record[0]) {
        case confined::kEndDone:
            said_done_ = true;
            // A worker's last word: its server's (that it started it) came before.
            if (!spawned_ && pidfd_ >= 0) return true;
            break;
        case confined::kEndMemory:
            said_memory_ = true;
            said_address_space_mib_ = value;
            break;
        case confined::kEndCpu:
            said_cpu_ = true;
            said_cpu_seconds_ = value;
            break;
        case confined::kEndSignal:
            said_signal_ = value;
            break;
        case confined::kEndStatus:
            status_ = value;  // a spawned program's own wait status comes after, if at all
            break;
        case confined::kEndStarted:
            if (!spawned_ && pidfd_ < 0 && passed >= 0 && value > 0) {
                std::swap(pidfd_, passed);
                watched(value);
            }
            break;
        case confined::kEndHeld:
            if (!spawned_ && pidfd_ < 0 && value > 0)
                held_before_ = static_cast<std::uint64_t>(value) << 10;
            break;
        case confined::kEndTook:
            took_ = true;
            break;
        case confined::kEndNoWorker:
            if (pidfd_ < 0) said_no_worker_ = value != 0 ? value : EAGAIN;
            break;
        case confined::kEndNoClose:
            said_no_close_ = value != 0 ? value : ENOSYS;
            break;
        default:
            break;
    }
    return false;
}

void ConfinedProcess::awaitEnd(bool kill_first) {
    // A program to be spawned that has no pid never started, whichever step of its start failed:
    // nothing to wait for.
    if (ended_ || (spawned_ && pid_ < 0)) return;
    std::int64_t until = deadline_ns_;
    takeReports();
    // A worker that has answered in full is left to take other work.
    bool killing = kill_first && (spawned_ || !said_done_);
    if (killing) {
        kill();
        until = nowNs() + kGoneNs;
    }
    for (;;) {
        if (gone_) break;
        // A worker that has answered in full is on its way out, and its server reaps it (its
        // teardown is not waited for), or it takes other work.
        if (!spawned_ && said_done_) break;
        if (!spawned_ && pidfd_ < 0) {
            if (workerLost()) break;
            // Not told started yet: no worker to kill, and a server that has not told it within
            // the deadline has stopped answering. It takes no more work, and is ended (the worker
            // it may have started for this work with it) once the other work on it is done, or
            // at the latest of their deadlines: this deadline is not theirs. (Work given up
            // earlier is passed over: its worker, if it comes, finds its channels closed.)
            if (killing) {
                if (server_ && killed_) server_->retire(nowNs());
                break;
            }
        }
        if (wait(-1, 0, until, true) != Event::Deadline) continue;
        if (killing) break;  // stuck in the kernel: given up
        killed_ = true;      // the deadline passed
        killing = true;
        kill();
        until = nowNs() + kGoneNs;
    }
    takeReports();
    // A worker its server told of but never handed the work to by the deadline: the server has
    // stopped answering (the worker is killed above).
    if (!spawned_ && killed_ && pidfd_ >= 0 && !took_ && server_) server_->retire(nowNs());
    if (spawned_ && gone_) {
        // What it started goes with it (before it is reaped, while its number is its group's).
        confined::kill_group(pidfd_, pid_);
        // An application that ignores SIGCHLD, or reaps every child itself, leaves none.
        siginfo_t info{};
        if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG) == 0 &&
            info.si_pid != 0)
            status_ = info.si_code == CLD_EXITED ? info.si_status : -info.si_status;
    } else if (!spawned_ && gone_ && pidfd_ >= 0 && !said_done_ && !status_ && said_signal_ == 0 &&
               !said_memory_ && !said_cpu_ && said_no_close_ == 0 && !killed_ && !over_memory_ &&
               !server_->ended) {
        // Its exit status (where it said nothing of its end, and was not killed by the kit)
        // comes from its server, once the server has reaped it.
        const std::int64_t grace = nowNs() + kServerGraceNs;
        while (!status_ && report_ >= 0) {
            pollfd p[2] = {{report_, POLLIN, 0}, {server_->pidfd, POLLIN, 0}};
            const std::int64_t left = grace - nowNs();
            if (left <= 0) {
                server_->retire(nowNs());
                break;
            }
            const int ready = ::poll(p, 2, static_cast<int>((left + 999'999) / 1'000'000));
            if (ready < 0 && errno != EINTR) break;
            takeReports();
            if (ready > 0 && p[1].revents != 0 && !status_) break;  // the server ended first
        }
    }
    ended_ = true;
    closeFd(answer_);
    closeFd(input_);
}

void ConfinedProcess::timedOut() {
    if (!ended_) {
        killed_ = true;
        awaitEnd(true);
    }
    // Its server never handed it to a worker (it never told of one, or the one it told of never
    // said it took it): the server stopped answering, which says nothing of the data.
    if (!spawned_ && !took_ && said_no_worker_ == 0 && said_no_close_ == 0)
        throw ConfinedError(
            ConfinedError::Kind::Start,
            fmt::format("the {} could not start a worker for it: its server did not answer within "
                        "{} s ({})",
                        names_.program, limits_.timeout_seconds, names_.timeout_setting));
    throw ConfinedError(ConfinedError::Kind::Timeout,
                        fmt::format("{} took longer than {} s on it ({})", names_.worker,
                                    limits_.timeout_seconds, names_.timeout_setting));
}

void ConfinedProcess::check_deadline() {
    if (nowNs() >= deadline_ns_) timedOut();
}

void ConfinedProcess::throwEnd(bool cut_short) {
    using Kind = ConfinedError::Kind;
    if (killed_) timedOut();
    if (said_no_close_ != 0)
        throw ConfinedError(
            Kind::Start,
            fmt::format("the {} could not start a worker for it: it cannot close the descriptors "
                        "it was not given (close_range: {}; Linux 5.9 or later is needed)",
                        names_.program, errnoText(said_no_close_)));
    if (said_no_worker_ != 0)
        throw ConfinedError(
            Kind::Start, fmt::format("the {} could not start a worker for it: {}{}", names_.program,
                                     errnoText(said_no_worker_), startHint(said_no_worker_)));
    if (!spawned_ && !took_ && answered_ == 0) {
        if (pidfd_ >= 0)
            throw ConfinedError(Kind::Start,
                                fmt::format("the {} could not start a worker for it: the worker "
                                            "its server chose ended before it took it",
                                            names_.program));
        const std::optional<int> status = server_ ? server_->status() : std::nullopt;
        throw ConfinedError(
            Kind::Start,
            fmt::format("the {} '{}' ended before it started a worker for it{}", names_.program,
                        program_.string(), status ? fmt::format(" (status {})", *status) : ""));
    }
    if (over_memory_)
        throw ConfinedError(Kind::Memory,
                            fmt::format("{} needed more than {} MiB for it ({})", names_.worker,
                                        limits_.memory_mib, names_.memory_setting));
    std::uint64_t others = 0, bound = 0;
    if (held_ && MemoryAccount::get().stopped(held_.get(), others, bound))
        throw ConfinedError(
            Kind::Memory,
            fmt::format("{} needed more than {} MiB for it while the program's other readers "
                        "held {} MiB: more than the {} MiB the readers of a program may hold "
                        "together",
                        names_.worker, (bound - others) / kMiB, others / kMiB, bound / kMiB));
    const int status = status_.value_or(0);
    if (said_memory_ || status == confined::kExitOutOfMemory) {
        // The program's own hard limit on address space applied, where lower than the kit's.
        if (said_address_space_mib_ > 0 &&
            static_cast<std::uint64_t>(said_address_space_mib_) < address_space_mib_)
            throw ConfinedError(
                Kind::Memory,
                fmt::format("{} needed more than {} MiB of address space for it (this program's "
                            "own hard limit RLIMIT_AS)",
                            names_.worker, said_address_space_mib_));
        throw ConfinedError(Kind::Memory,
                            fmt::format("{} needed more than {} MiB for it ({})", names_.worker,
                                        limits_.memory_mib, names_.memory_setting));
    }
    if (said_cpu_ || status == confined::kExitCpu || status == -SIGXCPU) {
        if (said_cpu_seconds_ > 0 &&
            static_cast<std::uint64_t>(said_cpu_seconds_) < limits_.cpu_seconds)
            throw ConfinedError(
                Kind::Cpu,
                fmt::format("{} took longer than {} s of processor time on it (this program's "
                            "own hard limit RLIMIT_CPU)",
                            names_.worker, said_cpu_seconds_));
        throw ConfinedError(Kind::Cpu,
                            fmt::format("{} took longer than {} s of processor time on it ({})",
                                        names_.worker, limits_.cpu_seconds, names_.cpu_setting));
    }
    const int fault = said_signal_ != 0                  ? said_signal_
                      : status < 0 && status != -SIGKILL ? -status
                                                         : 0;
    if (fault != 0)
        throw ConfinedError(Kind::Crash,
                            fmt::format("{} crashed on it ({})", names_.worker, signalName(fault)));
    if (status == -SIGKILL || (!status_ && !said_done_)) {
        // A worker ends with its server: one the kit ended, having stopped answering, took the
        // work with it, which says nothing of the data. (It ends such a server with work on it
        // only once that work's deadline has passed, which then says how the work ended.)
        if (!spawned_ && server_ && server_->ended) {
            if (nowNs() >= deadline_ns_) timedOut();
            throw ConfinedError(Kind::Start,
                                fmt::format("the {} could not finish it: its server stopped "
                                            "answering and was ended, and its workers with it",
                                            names_.program));
        }
        throw ConfinedError(Kind::Killed, fmt::format("the {} was killed while it {} it",
                                                      names_.program, names_.verb));
    }
    if (status != 0)
        throw ConfinedError(Kind::Status,
                            fmt::format("the {} ended with status {}", names_.program, status));
    if (cut_short) inconsistent("the answer was cut short");
}

long ConfinedProcess::refill() {
    if (!buffer_) buffer_ = std::make_unique<char[]>(kBufferBytes);
    buffered_ = taken_ = 0;
    const ssize_t r = ::read(answer_, buffer_.get(), kBufferBytes);
    if (r > 0) buffered_ = static_cast<std::size_t>(r);
    return r;
}

bool ConfinedProcess::fill(void* dst, std::size_t n, bool frame_header) {
    char* p = static_cast<char*>(dst);
    std::size_t got = 0;
    while (got < n) {
        if (taken_ < buffered_) {
            const std::size_t k = std::min(buffered_ - taken_, n - got);
            std::memcpy(p + got, buffer_.get() + taken_, k);
            taken_ += k;
            got += k;
            continue;
        }
        ssize_t r = 0;
        if (answer_ >= 0) {
            // A large piece goes straight into its destination; small ones come from the buffer.
            r = n - got >= kBufferBytes ? ::read(answer_, p + got, n - got) : refill();
            if (r > 0) {
                if (n - got >= kBufferBytes) got += static_cast<std::size_t>(r);
                continue;
            }
            if (r < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN)
                    throw OSError(fmt::format("cannot read the {}'s answer: {}", names_.program,
                                              errnoText(errno)));
                // Nothing yet. Once the program has ended, or a worker said it answered in full
                // (after its last write), what it wrote is all there: another process may hold
                // the channel open, but nothing more comes. A worker's reports (that its server
                // started it, that it answered in full) are looked at here, and now and then,
                // not woken for: a wake-up costs every answer a turn.
                if (!spawned_ && !said_done_) {
                    takeReports();
                    if (said_done_) continue;  // what it wrote before it said so is there now
                }
                if (!gone_ && (spawned_ || !said_done_)) {
                    const std::int64_t look = pidfd_ < 0 ? kWatchNs : kDoneLookNs;
                    const std::int64_t until =
                        spawned_ ? deadline_ns_ : std::min(deadline_ns_, nowNs() + look);
                    if (wait(answer_, POLLIN, until, false, spawned_) == Event::Deadline &&
                        until == deadline_ns_)
                        timedOut();
                    continue;
                }
            }
            closeFd(answer_);
        }
        if (frame_header && got == 0) return false;  // the answer's end
        awaitEnd(false);
        throwEnd(true);
    }
    return true;
}

std::optional<ConfinedProcess::Frame> ConfinedProcess::next_frame() {
    if (frame_left_ != 0) inconsistent("a frame was not read whole");
    char header[confined::kFrameHeaderBytes];
    if (!fill(header, sizeof header, true)) return std::nullopt;
    Frame frame{header[0], 0};
    std::memcpy(&frame.length, header + 1, sizeof frame.length);
    answered_ += sizeof header;
    if (answered_ > answer_cap_ || frame.length > answer_cap_ - answered_)
        inconsistent(fmt::format("an answer of more than {} bytes", answer_cap_));
    answered_ += frame.length;
    frame_left_ = frame.length;
    return frame;
}

void ConfinedProcess::read(void* dst, std::size_t n) {
    if (n > frame_left_) inconsistent("a frame cut short");
    fill(dst, n, false);
    frame_left_ -= n;
}

std::string ConfinedProcess::read_text(std::size_t cap) {
    if (frame_left_ > cap)
        inconsistent(fmt::format("a text of {} bytes, more than {}", frame_left_, cap));
    std::string text(static_cast<std::size_t>(frame_left_), '\0');
    read(text.data(), text.size());
    return text;
}

void ConfinedProcess::expect(std::uint64_t count, std::uint64_t size, const char* what) {
    if (size != 0 && count > frame_left_ / size)
        inconsistent(
            fmt::format("{} {} of {} bytes, {} bytes left", count, what, size, frame_left_));
}

void ConfinedProcess::inconsistent(const std::string& what) const {
    distrusted_ = true;  // a worker that answers so takes no other work
    throw ConfinedError(ConfinedError::Kind::Inconsistent,
                        fmt::format("the {}'s answer is inconsistent: {}", names_.program, what));
}

void ConfinedProcess::send_input(std::string_view bytes) {
    std::size_t sent = 0;
    while (input_ >= 0 && sent < bytes.size()) {
        const ssize_t n =
            ::send(input_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const Event e = wait(input_, POLLOUT, deadline_ns_);
            if (e == Event::Deadline) timedOut();
            if (e == Event::Ready) continue;
        }
        if (n < 0) {
            // It ended, or stopped reading: its end says why.
            awaitEnd(false);
            throwEnd(true);
        }
        sent += static_cast<std::size_t>(n);
    }
    closeFd(input_);
}

void ConfinedProcess::finish() {
    // What the caller did not read is passed over, within the cap.
    char sink[1 << 16];
    while (answer_ >= 0 || taken_ < buffered_) {
        if (frame_left_ == 0) {
            if (!next_frame()) break;
            continue;
        }
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(frame_left_, sizeof sink));
        read(sink, n);
    }
    awaitEnd(false);
    throwEnd(false);
}

// ---------------------------------------------------------------------------------------------
// ConfinedServer

struct ConfinedServer::Pool {
    explicit Pool(pid_t self) : owner(self) {}
    // Its servers that no work holds end here, and are waited for (within kGoneNs): the program
    // is left with none of its children to reap. Those that work still holds end with it.
    ~Pool() {
        std::vector<std::shared_ptr<ServerInstance>> own;
        for (auto* list : {&servers, &retired})
            for (auto& s : *list)
                if (s.use_count() == 1 && !s->ended) own.push_back(std::move(s));
        for (const auto& s : own) s->end();
        const std::int64_t until = nowNs() + kGoneNs;
        for (const auto& s : own) {
            pollfd p{s->pidfd, POLLIN, 0};
            for (std::int64_t left; (left = until - nowNs()) > 0;)
                if (::poll(&p, 1, static_cast<int>((left + 999'999) / 1'000'000)) != -1 ||
                    errno != EINTR)
                    break;
        }
        Reaper::get().sweep();
        Reaper::get().letGo();
    }
    pid_t owner;
    std::mutex mutex;
    std::vector<std::shared_ptr<ServerInstance>> servers;
    // Those that stopped answering, until they are ended.
    std::vector<std::shared_ptr<ServerInstance>> retired;
};

ConfinedServer::ConfinedServer(std::filesystem::path program, std::vector<std::string> args,
                               std::vector<std::string> environment, ConfinedNames names,
                               std::size_t most)
    : program_(std::move(program)),
      args_(std::move(args)),
      environment_(std::move(environment)),
      names_(std::move(names)),
      most_(most != 0 ? most : processors()) {}

ConfinedServer::~ConfinedServer() {
    // A forked child's copy of the servers is its parent's: left alone, and the exit immediate.
    Pool* pool = pool_.load();
    if (pool != nullptr && pool->owner == ::getpid()) delete pool;
}

ConfinedServer::Pool& ConfinedServer::pool() const { return owned_by_this_process(pool_); }

std::vector<pid_t> ConfinedServer::server_pids_for_testing() const {
    Pool& p = pool();
    const std::lock_guard<std::mutex> lock(p.mutex);
    std::vector<pid_t> pids;
    for (const auto& s : p.servers)
        if (!s->broken && !s->gone()) pids.push_back(s->pid);
    return pids;
}

std::shared_ptr<ServerInstance> ConfinedServer::choose(Pool& pool, std::int64_t deadline_ns) {
    Reaper::get().sweep();
    // Those let go here end, and are reaped, once the lock is released: nothing waits under it.
    std::vector<std::shared_ptr<ServerInstance>> dropped;
    const std::lock_guard<std::mutex> lock(pool.mutex);
    // A server found retired as the work is given (another thread's work found it stopped
    // answering) is passed over, and another chosen.
    for (;;) {
        const std::int64_t now = nowNs();
        // Those that stopped answering take no more work: each is ended once the work on it is
        // done, or at the latest deadline of that work. (Those found killed go with them.)
        for (auto it = pool.servers.begin(); it != pool.servers.end();) {
            if (!(*it)->broken && !(*it)->ended) {
                ++it;
                continue;
            }
            pool.retired.push_back(std::move(*it));
            it = pool.servers.erase(it);
        }
        for (auto it = pool.retired.begin(); it != pool.retired.end();) {
            (*it)->settle(now);
            if (!(*it)->ended && !(*it)->gone()) {
                ++it;
                continue;
            }
            dropped.push_back(std::move(*it));
            it = pool.retired.erase(it);
        }
        // Those idle for long are let go, the longest idle first, one kept.
        const auto idleSince = [](const std::shared_ptr<ServerInstance>& s) {
            return s->busy > 0 ? INT64_MAX : s->idle_since_ns.load();
        };
        while (pool.servers.size() > 1) {
            const auto oldest = std::min_element(
                pool.servers.begin(), pool.servers.end(),
                [&](const auto& a, const auto& b) { return idleSince(a) < idleSince(b); });
            if (now - idleSince(*oldest) <= kServerIdleNs) break;
            dropped.push_back(std::move(*oldest));
            pool.servers.erase(oldest);
        }
        std::shared_ptr<ServerInstance> best;
        for (;;) {
            best.reset();
            for (const auto& s : pool.servers)
                if (!best || s->busy < best->busy) best = s;
            if (!best || !best->gone()) break;
            std::erase(pool.servers, best);
            dropped.push_back(std::move(best));
        }
        if (!best || (best->busy > 0 && pool.servers.size() < most_)) {
            int fds[2];
            if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
                throwStartFailed(names_, program_, errno);
            auto s = std::make_shared<ServerInstance>();
            s->owner = pool.owner;
            s->idle_since_ns = now;
            s->control = fds[0];
            int child = lifted(fds[1]);
            if (child < 0) throwStartFailed(names_, program_, errno);
            int err = spawnConfined(program_, args_, environment_, -1, -1, child, s->pid);
            closeFd(child);
            if (err == 0) {
                // It serves until its socket closes, so it cannot be gone unless it failed to
                // start.
                s->pidfd = ::pidfd_open(s->pid, 0);
                if (s->pidfd < 0) {
                    err = errno;
                    endUnwatched(s->pid, -1, err);
                }
            }
            if (err != 0) throwStartFailed(names_, program_, err);
            pool.servers.push_back(s);
            best = std::move(s);
        }
        if (best->take(deadline_ns)) return best;
    }
}

std::unique_ptr<ConfinedProcess> ConfinedServer::start(const std::vector<std::string>& args,
                                                       ConfinedInput input,
                                                       const ConfinedLimits& limits,
                                                       std::uint64_t answer_cap) {
    std::unique_ptr<ConfinedProcess> process(
        new ConfinedProcess(names_, program_, limits, answer_cap));
    Channels ch = openChannels(input, names_, program_);
    process->answer_ = ch.answer;
    process->report_ = ch.report;
    process->input_ = ch.input;
    ch.answer = ch.report = ch.input = -1;  // the process's now
    // The request (confinedChild.cpp reads it).
    std::string request;
    const auto put = [&](const auto& value) {
        request.append(reinterpret_cast<const char*>(&value), sizeof value);
    };
    put(static_cast<std::uint64_t>(process->address_space_mib_));
    put(static_cast<std::uint64_t>(limits.cpu_seconds));
    put(static_cast<std::uint8_t>(ch.inputChild >= 0 ? 1 : 0));
    put(static_cast<std::uint32_t>(args.size()));
    for (const std::string& a : args) {
        put(static_cast<std::uint32_t>(a.size()));
        request += a;
    }
    const int given[3] = {ch.reportChild, ch.answerChild, ch.inputChild};
    const std::size_t nfds = ch.inputChild >= 0 ? 3 : 2;
    Pool& servers = pool();
    for (int attempt = 0;; ++attempt) {
        std::shared_ptr<ServerInstance> server;
        try {
            server = choose(servers, process->deadline_ns_);
        } catch (...) {
            ch.closeAll();
            throw;
        }
        process->server_ = server;
        int err = 0;
        for (;;) {
            if (frames::send_with_fds(server->control, request.data(), request.size(), given, nfds,
                                      MSG_DONTWAIT) >= 0) {
                err = 0;
                break;
            }
            err = errno;
            if (err == EINTR) continue;
            if (err != EAGAIN && err != EWOULDBLOCK) break;
            // Its queue is full: it has stopped taking requests, or is about to end.
            const std::int64_t left = process->deadline_ns_ - nowNs();
            if (left <= 0) {
                ch.closeChildEnds();
                process->timedOut();  // and the server let go
            }
            pollfd p[2] = {{server->control, POLLOUT, 0}, {server->pidfd, POLLIN, 0}};
            const int ms =
                static_cast<int>(std::min<std::int64_t>((left + 999'999) / 1'000'000, 1000));
            if (::poll(p, 2, ms) > 0 && p[1].revents != 0) {
                err = EPIPE;
                break;
            }
        }
        if (err == 0) break;
        // It has ended: started again once.
        server->retire(nowNs());
        server->done(nowNs(), false);
        process->server_.reset();
        if (attempt > 0 || (err != EPIPE && err != ECONNRESET && err != ECONNREFUSED)) {
            ch.closeAll();
            throwStartFailed(names_, program_, err);
        }
    }
    ch.closeChildEnds();
    return process;
}

}  // namespace tavex
