// The kit's side of a confined decoder (confinedProcess.h).
#include "utils/confinedProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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
#include <cstdlib>

#include "utils/confinedFrames.h"

// Copied by environmentWith as the base of each program's environment.
extern char** environ;

namespace tavex {

namespace {

namespace frames = confined;

// Nanoseconds on the monotonic clock: every deadline here is a value of it, so a change of the
// wall clock never moves one.
std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// How long the kit waits for a killed program to be gone: only a process stuck in the kernel
// takes more than a moment.
constexpr std::int64_t kGoneNs = std::int64_t{60} * 1'000'000'000;

// Gives "[Errno N] " and the system's text for that number.
std::string errnoText(int err) { return fmt::format("[Errno {}] {}", err, std::strerror(err)); }

// A descriptor moved above those a program is given, so that giving them cannot close it.
int lifted(int fd) {
    // A descriptor already above kReportFd is returned as it is. Any other is copied to the lowest
    // free number above kReportFd with close-on-exec, and the original is closed. errno from the
    // copy is kept across the close, so a caller that gets -1 still reads why. On failure the
    // original is closed too.
    if (fd > confined::kReportFd) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, confined::kReportFd + 1);
    const int err = errno;
    ::close(fd);
    errno = err;
    return moved;
}

// Leaves -1 behind, so closing the same member again is harmless; closeAll and closeChildEnds rely
// on that.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// This process's environment with `set` ("NAME=VALUE") over it.
std::vector<std::string> environmentWith(const std::vector<std::string>& set) {
    // An entry's name is its text before the first '=' (the whole text when it has none). Entries
    // named in `set` are dropped and `set` is appended. Example: environ "A=1", "B=2" and set
    // {"A=9"} give "B=2", "A=9".
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        const bool replaced = std::any_of(set.begin(), set.end(), [&](const std::string& s) {
            return std::string_view(s).substr(0, s.find('=')) == name;
        });
        if (!replaced) env.emplace_back(entry);
    }
    env.insert(env.end(), set.begin(), set.end());
    return env;
}

// Points into the strings' own buffers and ends with the null that argv and envp need: valid only
// while `texts` lives unchanged.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (std::string& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// posix_spawn with descriptors `given` (this process's descriptor, above 4, or -1 for /dev/null)
// as the program's 0, 3 and 4 (standard output and error on /dev/null, nothing else open), no
// blocked signals and every signal at its default action.
int spawn(const std::filesystem::path& program, std::vector<std::string> argv,
          const std::vector<std::string>& environment, int input, int answer, int report,
          pid_t& pid) {
    // File actions run in the child in the order they are added, so the copies onto 0, 3 and 4
    // happen before the close of everything above 4.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input >= 0) {
        posix_spawn_file_actions_adddup2(&actions, input, confined::kInputFd);
    } else {
        posix_spawn_file_actions_addopen(&actions, confined::kInputFd, "/dev/null", O_RDONLY, 0);
    }
    // Standard output goes to /dev/null, then standard error is made a copy of it.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // With no answer descriptor (a fork server's start) the program's descriptor 3 is left
    // unopened; report is always given, so it must be valid.
    if (answer >= 0) posix_spawn_file_actions_adddup2(&actions, answer, confined::kAnswerFd);
    posix_spawn_file_actions_adddup2(&actions, report, confined::kReportFd);
    // Whatever else this process has open (without close-on-exec) stays here.
    posix_spawn_file_actions_addclosefrom_np(&actions, confined::kReportFd + 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // The path is both argv[0] and, through args[0], the file executed; posix_spawn does no PATH
    // search. argv is a copy, so the caller's vector is not changed.
    argv.insert(argv.begin(), program.string());
    std::vector<char*> args = pointers(argv);
    std::vector<std::string> envText = environmentWith(environment);
    std::vector<char*> env = pointers(envText);
    // Returns an error number (0 on success) rather than setting errno; pid is written on success.
    const int err = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return err;
}

// strsignal may give null; then "signal N" is used.
std::string signalName(int signal) {
    const char* text = ::strsignal(signal);
    return text != nullptr ? text : "signal " + std::to_string(signal);
}

// The descriptors of one use: the kit's ends and the program's (lifted above 4).
struct Channels {
    // Each pair is the kit's end and the program's end, -1 when absent.
    int answer = -1, answerChild = -1;
    int report = -1, reportChild = -1;
    int input = -1, inputChild = -1;  // inputChild: the given file, or the socket's far end

    // Made for `input`; false with errno set.
    bool open(const ConfinedInput& in) {
        // Steps run in order: answer pipe, report socket, then input. A failing step returns false
        // at once and leaves what was opened for the caller's closeAll.
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        // The kit reads fds[0]; the program writes its answer into fds[1].
        answer = fds[0];
        answerChild = lifted(fds[1]);
        // A larger pipe takes a large answer in fewer steps (best effort).
        if (answerChild >= 0) ::fcntl(answerChild, F_SETPIPE_SZ, 1 << 20);
        // A SOCK_SEQPACKET socket keeps each report a separate record, which readReports relies on
        // when it checks a record's size.
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return false;
        report = fds[0];
        reportChild = lifted(fds[1]);
        // Sent input gets a stream socket the kit writes to; a given file is copied above 4; with
        // neither, inputChild stays -1 and the program's 0 is /dev/null.
        if (in.send) {
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
            input = fds[0];
            inputChild = lifted(fds[1]);
        } else if (in.fd >= 0) {
            inputChild = ::fcntl(in.fd, F_DUPFD_CLOEXEC, confined::kReportFd + 1);
        }
        // A failed lift leaves a child end at -1, which this result catches.
        return answerChild >= 0 && reportChild >= 0 && (in.send || in.fd < 0 || inputChild >= 0);
    }
    // The kit's copies of the program's ends must be closed after handing them over. Otherwise a
    // read of the answer pipe would never see its end, since a pipe reports its end only once
    // every write end is closed.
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

// errno is taken before closeAll, whose closes may change it, so the error thrown names the
// failing step.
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

}  // namespace

// An unset or empty variable gives `fallback`. Digits are read only while the value is at most
// kMost, so it stays below about eleven million and cannot overflow. Example: "2000000" reaches
// 2000000 > kMost and is refused. "12a" stops at 'a' and is refused too, as is any sign or blank.
std::uint64_t whole_number_setting(const char* name, std::uint64_t fallback, std::uint64_t least) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    // Up to a day, or a tebibyte: any larger number is a mistake, and must not overflow below.
    constexpr std::uint64_t kMost = std::uint64_t{1} << 20;
    std::uint64_t value = 0;
    const char* p = text;
    for (; *p >= '0' && *p <= '9' && value <= kMost; ++p) value = value * 10 + (*p - '0');
    if (*p != '\0' || value < least || value > kMost)
        throw ValueError(fmt::format("{} must be a whole number from {} to {}, not '{}'", name,
                                     least, kMost, text));
    return value;
}

// ---------------------------------------------------------------------------------------------
// ConfinedProcess

ConfinedProcess::ConfinedProcess(ConfinedNames names, const ConfinedLimits& limits,
                                 std::uint64_t answer_cap)
    : names_(std::move(names)),
      limits_(limits),
      answer_cap_(answer_cap),
      deadline_ns_(nowNs() + static_cast<std::int64_t>(limits.timeout_seconds) * 1'000'000'000) {}

// A program spawned directly; each program gets the kit's pid, its memory limit in MiB and its CPU
// seconds ahead of `args`.
ConfinedProcess::ConfinedProcess(const std::filesystem::path& program,
                                 const std::vector<std::string>& args,
                                 const std::vector<std::string>& environment, ConfinedInput input,
                                 const ConfinedLimits& limits, ConfinedNames names,
                                 std::uint64_t answer_cap)
    : ConfinedProcess(std::move(names), limits, answer_cap) {
    // Marks a program of its own, not a fork server's worker: it decides whether this process
    // reaps it and where its pidfd comes from.
    spawned_ = true;
    const auto startFailed = [&](int err) { throwStartFailed(names_, program, err); };
    Channels ch = openChannels(input, names_, program);
    std::vector<std::string> argv{std::to_string(::getpid()), std::to_string(limits.memory_mib),
                                  std::to_string(limits.cpu_seconds)};
    argv.insert(argv.end(), args.begin(), args.end());
    const int err =
        spawn(program, argv, environment, ch.inputChild, ch.answerChild, ch.reportChild, pid_);
    // Child ends are closed whether or not the spawn worked; only the kit's ends are kept in
    // members, so closeAll covers them.
    ch.closeChildEnds();
    answer_ = ch.answer;
    report_ = ch.report;
    input_ = ch.input;
    if (err != 0) {
        pid_ = -1;
        closeAll();  // no destructor runs for a constructor that throws
        startFailed(err);
    }
    // The program waits for this byte, so it cannot have ended (and been reaped by an
    // application that ignores SIGCHLD) before its pidfd is taken.
    pidfd_ = ::pidfd_open(pid_, 0);
    // A failed pidfd_open is reported by its errno; a failed send of the go byte is reported as
    // EPIPE.
    if (pidfd_ < 0 || ::send(report_, &confined::kGo, 1, MSG_NOSIGNAL) != 1) {
        const int e = pidfd_ < 0 ? errno : EPIPE;
        // Without a pidfd the program is killed by number. It has not been waited for yet, so its
        // number still names it. It is then reaped before the throw.
        if (pidfd_ >= 0) {
            kill();
        } else {
            ::kill(pid_, SIGKILL);
        }
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        ended_ = true;
        closeAll();
        startFailed(e);
    }
}

// An unfinished process is killed and waited for, and any error is dropped.
ConfinedProcess::~ConfinedProcess() {
    if (!ended_) {
        try {
            awaitEnd(true);
        } catch (...) {  // nothing leaves a destructor
        }
    }
    closeAll();
}

void ConfinedProcess::closeAll() {
    closeFd(answer_);
    closeFd(report_);
    closeFd(input_);
    closeFd(pidfd_);
}

// A worker whose pidfd has not come yet is given up to kGoneNs to send it. If the report socket
// closes first, no signal is sent.
void ConfinedProcess::kill() {
    // A worker's pidfd comes with its server's first report, sent as it starts.
    if (!spawned_ && pidfd_ < 0) readReports(nowNs() + kGoneNs, true, false);
    if (pidfd_ >= 0) ::pidfd_send_signal(pidfd_, SIGKILL, nullptr, 0);
}

// Returns true on any readiness, hangup or error included, and false only once `until_ns` has
// passed. Each poll waits at most a second, rounded up to a whole millisecond so it never spins on
// a zero timeout. Example: 300000 ns left gives 1 ms; 2.5 s left gives 1000 ms. EINTR is retried.
bool ConfinedProcess::waitFor(int fd, short events, std::int64_t until_ns) {
    for (;;) {
        const std::int64_t left = until_ns - nowNs();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        const int ms = static_cast<int>(std::min<std::int64_t>((left + 999'999) / 1'000'000, 1000));
        const int ready = ::poll(&p, 1, ms);
        if (ready < 0 && errno != EINTR)
            throw OSError(
                fmt::format("cannot wait for the {}: {}", names_.program, errnoText(errno)));
        if (ready > 0) return true;
    }
}

// Stops when the report socket closes, when `pidfd_only` is set and a pidfd is held, when
// `until_done` is set and done was said, or when the deadline passes.
void ConfinedProcess::readReports(std::int64_t until_ns, bool pidfd_only, bool until_done) {
    while (report_ >= 0 && !(pidfd_only && pidfd_ >= 0) && !(until_done && said_done_)) {
        if (!waitFor(report_, POLLIN, until_ns)) return;
        // One byte more than a report, so an over-long record arrives with a size other than
        // kEndReportBytes and is dropped below.
        char record[confined::kEndReportBytes + 1];
        alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))];
        iovec iov{record, sizeof record};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = space;
        msg.msg_controllen = sizeof space;
        // MSG_CMSG_CLOEXEC keeps a received descriptor from leaking into programs spawned later.
        const ssize_t n = ::recvmsg(report_, &msg, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        // Zero, or an error other than EINTR, both count as the program's side being gone.
        if (n <= 0) {
            closeFd(report_);  // every end of the program's side is closed: it is gone
            return;
        }
        int passed = -1;
        // The last SCM_RIGHTS header wins, and only its first descriptor is taken.
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
                c->cmsg_len >= CMSG_LEN(sizeof(int)))
                std::memcpy(&passed, CMSG_DATA(c), sizeof passed);
        if (n != static_cast<ssize_t>(confined::kEndReportBytes)) {
            closeFd(passed);
            continue;  // not a report: what the program says of itself is a hint only
        }
        // Byte 0 is the kind and bytes 1 to 4 hold a 32-bit value, copied with memcpy because the
        // record is unaligned.
        std::int32_t value;
        std::memcpy(&value, record + 1, sizeof value);
        switch (record[0]) {
            case confined::kEndDone:
                said_done_ = true;
                break;
            case confined::kEndMemory:
                said_memory_ = true;
                break;
            case confined::kEndCpu:
                said_cpu_ = true;
                break;
            case confined::kEndSignal:
                said_signal_ = value;
                break;
            case confined::kEndStatus:
                status_ = value;  // a spawned program's own wait status comes after, if at all
                break;
            case confined::kEndStarted:
                // The swap hands the descriptor to pidfd_ and leaves -1 in passed, so the close
                // below does nothing. Any other passed descriptor is closed.
                if (!spawned_ && pidfd_ < 0 && passed >= 0) std::swap(pidfd_, passed);
                break;
            default:
                break;
        }
        closeFd(passed);
    }
}

// Unless killed first, reports are read until the deadline, and for a worker only until it says
// done. A report socket still open after that means the deadline passed (killed_) or the kill was
// asked for, and the reports are drained for up to kGoneNs.
void ConfinedProcess::awaitEnd(bool kill_first) {
    if (ended_) return;
    if (kill_first) {
        kill();
    } else {
        readReports(deadline_ns_, false, !spawned_);
        if (!spawned_ && said_done_) {
            // A worker that has answered in full is on its way out, and its server reaps it:
            // its teardown is not waited for.
            ended_ = true;
            closeFd(answer_);
            closeFd(input_);
            return;
        }
    }
    if (report_ >= 0) {  // the deadline passed, or killed first
        // killed_ marks only a deadline kill, so throwEnd reports it as a timeout; a kill asked
        // for by the caller is not one.
        if (!kill_first) killed_ = true;
        kill();
        readReports(nowNs() + kGoneNs, false, false);
    }
    if (spawned_ && pidfd_ >= 0) {
        // It has closed its side; it may still be on its way out.
        if (!waitFor(pidfd_, POLLIN, deadline_ns_)) {
            killed_ = killed_ || !kill_first;
            kill();
            waitFor(pidfd_, POLLIN, nowNs() + kGoneNs);
        }
        // An application that ignores SIGCHLD, or reaps every child itself, leaves none.
        siginfo_t info{};
        // WNOHANG with si_pid 0 means no child was left to reap. Otherwise status_ is the exit
        // code, or the negated signal number: killed by SIGKILL gives -9. This replaces any status
        // the program reported. Workers are never reaped here.
        if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG) == 0 &&
            info.si_pid != 0)
            status_ = info.si_code == CLD_EXITED ? info.si_status : -info.si_status;
    }
    pid_ = -1;
    ended_ = true;
    closeFd(answer_);
    closeFd(input_);
}

// The timeout is thrown even when the process has already ended, for example from throwEnd after a
// deadline kill.
void ConfinedProcess::timedOut() {
    if (!ended_) {
        killed_ = true;
        awaitEnd(true);
    }
    throw ConfinedError(ConfinedError::Kind::Timeout,
                        fmt::format("{} took longer than {} s on it ({})", names_.worker,
                                    limits_.timeout_seconds, names_.timeout_setting));
}

void ConfinedProcess::check_deadline() {
    if (nowNs() >= deadline_ns_) timedOut();
}

// Checks run in order: timeout, memory, CPU, crash, killed, status, then cut short. An unknown
// status counts as 0. Examples: -11 is a crash; -9, or no status and no done, is Killed; 3 is
// Status. Passing `cut_short` means this always throws.
void ConfinedProcess::throwEnd(bool cut_short) {
    using Kind = ConfinedError::Kind;
    if (killed_) timedOut();
    const int status = status_.value_or(0);
    if (said_memory_ || status == confined::kExitOutOfMemory)
        throw ConfinedError(Kind::Memory,
                            fmt::format("{} needed more than {} MiB for it ({})", names_.worker,
                                        limits_.memory_mib, names_.memory_setting));
    if (said_cpu_ || status == confined::kExitCpu || status == -SIGXCPU)
        throw ConfinedError(Kind::Cpu,
                            fmt::format("{} took longer than {} s of processor time on it ({})",
                                        names_.worker, limits_.cpu_seconds, names_.cpu_setting));
    // A signal the program reported comes before one read from its wait status.
    const int fault = said_signal_ != 0                  ? said_signal_
                      : status < 0 && status != -SIGKILL ? -status
                                                         : 0;
    if (fault != 0)
        throw ConfinedError(Kind::Crash,
                            fmt::format("{} crashed on it ({})", names_.worker, signalName(fault)));
    if (status == -SIGKILL || (!status_ && !said_done_))
        throw ConfinedError(Kind::Killed, fmt::format("the {} was killed while it {} it",
                                                      names_.program, names_.verb));
    if (status != 0)
        throw ConfinedError(Kind::Status,
                            fmt::format("the {} ended with status {}", names_.program, status));
    if (cut_short) inconsistent("the answer was cut short");
}

// Reads exactly `n` bytes or throws. The only quiet return short of `n` is an end met before the
// first byte of a frame header, which is the answer's normal end and leaves answer_ at -1.
void ConfinedProcess::fill(void* dst, std::size_t n, bool frame_header) {
    char* p = static_cast<char*>(dst);
    std::size_t got = 0;
    while (got < n) {
        if (answer_ < 0) inconsistent("read past its end");
        if (!waitFor(answer_, POLLIN, deadline_ns_)) timedOut();
        const ssize_t r = ::read(answer_, p + got, n - got);
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            throw OSError(
                fmt::format("cannot read the {}'s answer: {}", names_.program, errnoText(errno)));
        }
        if (r == 0) {
            closeFd(answer_);
            if (frame_header && got == 0) return;  // the answer's end
            // An end inside a frame: the process's own account of its end is thrown if there is
            // one, else the cut-short answer.
            awaitEnd(false);
            throwEnd(true);
        }
        got += static_cast<std::size_t>(r);
    }
}

// The whole previous frame must have been read first. Returns nothing at the answer's end.
std::optional<ConfinedProcess::Frame> ConfinedProcess::next_frame() {
    if (frame_left_ != 0) inconsistent("a frame was not read whole");
    if (answer_ < 0) return std::nullopt;
    char header[confined::kFrameHeaderBytes];
    fill(header, sizeof header, true);
    if (answer_ < 0) return std::nullopt;
    Frame frame{header[0], 0};
    std::memcpy(&frame.length, header + 1, sizeof frame.length);
    answered_ += sizeof header;
    // Checked without overflow by comparing with what is left of the cap. Example: cap 100, 90
    // used after this header and a length of 11: 11 > 10 is refused.
    if (answered_ > answer_cap_ || frame.length > answer_cap_ - answered_)
        inconsistent(fmt::format("an answer of more than {} bytes", answer_cap_));
    answered_ += frame.length;
    frame_left_ = frame.length;
    return frame;
}

void ConfinedProcess::read(void* dst, std::size_t n) {
    // A read never goes past the current frame.
    if (n > frame_left_) inconsistent("a frame cut short");
    fill(dst, n, false);
    frame_left_ -= n;
}

// The rest of the current frame as a string; refused when longer than `cap`.
std::string ConfinedProcess::read_text(std::size_t cap) {
    if (frame_left_ > cap)
        inconsistent(fmt::format("a text of {} bytes, more than {}", frame_left_, cap));
    std::string text(static_cast<std::size_t>(frame_left_), '\0');
    read(text.data(), text.size());
    return text;
}

void ConfinedProcess::expect(std::uint64_t count, std::uint64_t size, const char* what) {
    // Division instead of multiplication, so count times size cannot overflow. Example: 10 bytes
    // left, size 4, count 3: 10 / 4 = 2 < 3 is refused. A size of 0 always passes.
    if (size != 0 && count > frame_left_ / size)
        inconsistent(
            fmt::format("{} {} of {} bytes, {} bytes left", count, what, size, frame_left_));
}

void ConfinedProcess::inconsistent(const std::string& what) const {
    throw ConfinedError(ConfinedError::Kind::Inconsistent,
                        fmt::format("the {}'s answer is inconsistent: {}", names_.program, what));
}

// Closing input_ after the last byte is how the program sees the end of its input. With no input
// socket nothing is sent. MSG_NOSIGNAL turns a closed far end into an error instead of SIGPIPE.
void ConfinedProcess::send_input(std::string_view bytes) {
    std::size_t sent = 0;
    while (input_ >= 0 && sent < bytes.size()) {
        if (!waitFor(input_, POLLOUT, deadline_ns_)) timedOut();
        const ssize_t n = ::send(input_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            // It stopped reading: its end says why.
            awaitEnd(false);
            throwEnd(true);
        }
        sent += static_cast<std::size_t>(n);
    }
    closeFd(input_);
}

// The 64 KiB sink drains frames the caller skipped; next_frame still holds the answer to its cap.
// Only a clean end returns normally.
void ConfinedProcess::finish() {
    // What the caller did not read is passed over, within the cap.
    char sink[1 << 16];
    while (answer_ >= 0) {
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

ConfinedServer::ConfinedServer(std::filesystem::path program, std::vector<std::string> args,
                               std::vector<std::string> environment, ConfinedNames names)
    : program_(std::move(program)),
      args_(std::move(args)),
      environment_(std::move(environment)),
      names_(std::move(names)) {}

ConfinedServer::~ConfinedServer() {
    // Takes the lock that start holds while it may restart or send.
    const std::lock_guard<std::mutex> lock(mutex_);
    stopServer();
}

pid_t ConfinedServer::pid() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return pid_;
}

// Called with mutex_ held. The server gets the control socket as its descriptor 4 and /dev/null as
// input. Its limits and arguments come with each request, not its command line.
bool ConfinedServer::startServer(int& err) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
        err = errno;
        return false;
    }
    control_ = fds[0];
    int child = lifted(fds[1]);
    if (child < 0) {
        err = errno;
        closeFd(control_);
        return false;
    }
    err = spawn(program_, args_, environment_, -1, -1, child, pid_);
    closeFd(child);
    if (err == 0) {
        // It serves until its socket closes, so it cannot be gone unless it failed to start.
        pidfd_ = ::pidfd_open(pid_, 0);
        if (pidfd_ < 0) err = errno;
    }
    // stopServer frees whatever was made, killing and reaping a started server that has no pidfd.
    if (err != 0) {
        stopServer();
        return false;
    }
    return true;
}

void ConfinedServer::stopServer() {
    // A server gets 5 s to end after its socket closes, and after SIGKILL up to 60 s more; it is
    // then reaped without blocking.
    closeFd(control_);  // it ends when it reads the end of its socket; its workers end with it
    if (pidfd_ >= 0) {
        pollfd p{pidfd_, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) {
            ::pidfd_send_signal(pidfd_, SIGKILL, nullptr, 0);
            p.revents = 0;
            ::poll(&p, 1, 60000);
        }
        siginfo_t info{};
        ::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG);
    } else if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    closeFd(pidfd_);
    pid_ = -1;
}

// A worker's process object gets its pidfd later, from its first report (readReports).
std::unique_ptr<ConfinedProcess> ConfinedServer::start(const std::vector<std::string>& args,
                                                       ConfinedInput input,
                                                       const ConfinedLimits& limits,
                                                       std::uint64_t answer_cap) {
    std::unique_ptr<ConfinedProcess> process(new ConfinedProcess(names_, limits, answer_cap));
    const auto startFailed = [&](int err) { throwStartFailed(names_, program_, err); };
    Channels ch = openChannels(input, names_, program_);
    // The request (confinedChild.cpp reads it).
    std::string request;
    const auto put = [&](const auto& value) {
        request.append(reinterpret_cast<const char*>(&value), sizeof value);
    };
    put(static_cast<std::uint64_t>(limits.memory_mib));
    put(static_cast<std::uint64_t>(limits.cpu_seconds));
    put(static_cast<std::uint8_t>(ch.inputChild >= 0 ? 1 : 0));
    put(static_cast<std::uint32_t>(args.size()));
    for (const std::string& a : args) {
        put(static_cast<std::uint32_t>(a.size()));
        request += a;
    }
    const int given[3] = {ch.answerChild, ch.reportChild, ch.inputChild};
    const std::size_t nfds = ch.inputChild >= 0 ? 3 : 2;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // A server found ended is stopped and started again. A send that fails with EPIPE or
        // ECONNRESET means the server went away after that check, and gets one retry on a fresh
        // server. Any other failure, or a second one, throws. The lock keeps starts and requests
        // from interleaving.
        for (int attempt = 0;; ++attempt) {
            int err = 0;
            if (pidfd_ >= 0) {
                pollfd p{pidfd_, POLLIN, 0};
                if (::poll(&p, 1, 0) > 0) stopServer();  // it has ended: started again
            }
            if (control_ < 0 && !startServer(err)) {
                ch.closeAll();
                startFailed(err);
            }
            if (frames::send_with_fds(control_, request.data(), request.size(), given, nfds) >= 0)
                break;
            err = errno;
            stopServer();
            if (attempt > 0 || (err != EPIPE && err != ECONNRESET)) {
                ch.closeAll();
                startFailed(err);
            }
        }
    }
    // Closed only after sending, so the worker's own closing of its ends is what the kit sees as
    // their end.
    ch.closeChildEnds();
    process->answer_ = ch.answer;
    process->report_ = ch.report;
    process->input_ = ch.input;
    return process;
}

}  // namespace tavex
