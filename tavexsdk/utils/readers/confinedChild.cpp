// The program's side of a confined decoder (confinedChild.h). It runs in the reader programs,
// which link no kit library: only the C library and the standard library here.
#include "utils/confinedChild.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
// (This C library's header declares its functions without C linkage for C++.)
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "utils/confinedFrames.h"
#include "utils/wholeNumber.h"

namespace tavex::confined {

namespace {

// The stack a deep file may take: generous for real files, and a recursion without end still
// stops quickly instead of filling the address space.
constexpr rlim_t kStackBytes = rlim_t{64} << 20;
constexpr std::size_t kAnswerBuffer = std::size_t{1} << 20;

// The end report, written once; from a signal handler too, so by send() alone.
void report(char kind, std::int32_t value) {
    char record[kEndReportBytes];
    record[0] = kind;
    std::memcpy(record + 1, &value, sizeof value);
    while (::send(kReportFd, record, sizeof record, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

// The limits that apply, for the end reports: the address space in MiB, processor time in s.
std::int32_t g_address_space_mib = 0;
std::int32_t g_cpu_seconds = 0;

std::int32_t reported(rlim_t value) {
    return static_cast<std::int32_t>(std::min<rlim_t>(value, INT32_MAX));
}

void onFault(int signal) {
    report(kEndSignal, signal);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

void onCpuLimit(int) {
    report(kEndCpu, g_cpu_seconds);
    ::_exit(kExitCpu);
}

// Sets `resource` to `value`, the hard limit too, so that nothing in this process can lift it
// again; never above the hard limit this process was given (the program's own). Processor time:
// SIGXCPU at the soft limit, which is reported, and SIGKILL a second later at the hard one; the
// soft limit stays below a hard limit of the program's own, whose SIGKILL would say nothing.
// Returns the soft limit that applies.
rlim_t limit(int resource, rlim_t value) {
    rlimit r{};
    if (::getrlimit(resource, &r) != 0) r.rlim_max = RLIM_INFINITY;
    const bool cpu = resource == RLIMIT_CPU;
    if (r.rlim_max != RLIM_INFINITY)
        value = std::min(value, cpu && r.rlim_max > 1 ? r.rlim_max - 1 : r.rlim_max);
    r.rlim_cur = value;
    r.rlim_max = cpu ? std::min(r.rlim_max, value + 1) : value;
    ::setrlimit(resource, &r);
    return value;
}

// What every confined process does before it reads outside data.
void setUp(pid_t parent, std::uint64_t address_space_mib, std::uint64_t cpu_seconds) {
    // Ends with its parent; a parent that ended before this line leaves another one.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(kExitParentGone);
    // The first process the kernel's OOM killer takes.
    const int adj = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
    if (adj >= 0) {
        (void)!::write(adj, "1000", 4);
        ::close(adj);
    }

    // A stack overflow is reported too: its handler runs on a stack of its own.
    static char altStack[1 << 16];
    stack_t ss{};
    ss.ss_sp = altStack;
    ss.ss_size = sizeof altStack;
    ::sigaltstack(&ss, nullptr);
    struct sigaction fault {};
    fault.sa_handler = onFault;
    fault.sa_flags = SA_ONSTACK | SA_NODEFER | SA_RESETHAND;
    sigemptyset(&fault.sa_mask);
    for (const int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGTRAP})
        ::sigaction(s, &fault, nullptr);
    struct sigaction cpu {};
    cpu.sa_handler = onCpuLimit;
    cpu.sa_flags = SA_ONSTACK;
    sigemptyset(&cpu.sa_mask);
    ::sigaction(SIGXCPU, &cpu, nullptr);
    // Most of what a library allocates goes through operator new: running out of the address
    // space is then said as such, not taken for a failure of the work.
    std::set_new_handler([] { out_of_memory(); });
    // A library that ends the process through exit() says its status this way too.
    ::on_exit([](int status, void*) { report(kEndStatus, status); }, nullptr);

    // The memory the process holds is watched by the kit; its address space is a backstop far
    // above that, against an allocation that runs ahead of the watch.
    g_address_space_mib =
        reported(limit(RLIMIT_AS, static_cast<rlim_t>(address_space_mib) << 20) >> 20);
    g_cpu_seconds = reported(limit(RLIMIT_CPU, static_cast<rlim_t>(cpu_seconds)));
    limit(RLIMIT_STACK, kStackBytes);
    limit(RLIMIT_CORE, 0);
}

void writeAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t done = ::write(fd, p, n);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) ::_exit(74);  // the kit stopped listening
        p += done;
        n -= static_cast<std::size_t>(done);
    }
}

// ---------------------------------------------------------------------------------------------
// The fork server

// A request: uint64 address space MiB, uint64 processor seconds, uint8 has input, uint32
// argument count, then each argument as uint32 length and bytes; with it the descriptors of the
// end report, the answer and (when it has one) the input, in this order.
struct Request {
    std::uint64_t address_space_mib = 0, cpu_seconds = 0;
    bool has_input = false;
    std::vector<std::string> args;
};

bool parseRequest(const char* p, std::size_t n, Request& r) {
    std::size_t at = 0;
    const auto take = [&](void* dst, std::size_t size) {
        if (size > n - at) return false;
        std::memcpy(dst, p + at, size);
        at += size;
        return true;
    };
    std::uint8_t hasInput = 0;
    std::uint32_t count = 0;
    if (!take(&r.address_space_mib, 8) || !take(&r.cpu_seconds, 8) || !take(&hasInput, 1) ||
        !take(&count, 4) || r.address_space_mib == 0 || r.cpu_seconds == 0)
        return false;
    r.has_input = hasInput != 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t length = 0;
        if (!take(&length, 4) || length > n - at) return false;
        r.args.emplace_back(p + at, length);
        at += length;
    }
    return at == n;
}

void closeFds(const int* fds, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) ::close(fds[i]);
}

void sendReport(int fd, char kind, std::int32_t value) {
    char record[kEndReportBytes];
    record[0] = kind;
    std::memcpy(record + 1, &value, sizeof value);
    ::send(fd, record, sizeof record, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// A request as it came: its bytes and the descriptors passed with it (fewer than sent when this
// process was short of descriptors).
struct Message {
    std::vector<char> bytes = std::vector<char>(std::size_t{1} << 16);
    std::size_t size = 0;
    int fds[3] = {-1, -1, -1};
    std::size_t nfds = 0;
};

// The next message on `fd`: 1, 0 at its end, -1 for one to pass over (its descriptors closed).
int receive(int fd, Message& m) {
    alignas(cmsghdr) char control[CMSG_SPACE(3 * sizeof(int))];
    iovec iov{m.bytes.data(), m.bytes.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) return -1;
    if (n <= 0) return 0;
    m.size = static_cast<std::size_t>(n);
    m.nfds = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t k = 0; k < count; ++k) {
            int passed;
            std::memcpy(&passed, CMSG_DATA(c) + k * sizeof(int), sizeof passed);
            if (m.nfds < 3) {
                m.fds[m.nfds++] = passed;
            } else {
                ::close(passed);
            }
        }
    }
    if ((msg.msg_flags & MSG_TRUNC) != 0) {
        closeFds(m.fds, m.nfds);
        return -1;
    }
    return 1;
}

[[noreturn]] void runWorker(const Request& r, const int* fds, pid_t server, int closeError,
                            const std::function<void(const std::vector<std::string>&)>& work) {
    // Out of the way of the numbers they take, then into place.
    const int reportFd = ::fcntl(fds[0], F_DUPFD, 10), answerFd = ::fcntl(fds[1], F_DUPFD, 10);
    const int inputFd =
        r.has_input ? ::fcntl(fds[2], F_DUPFD, 10) : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (answerFd < 0 || reportFd < 0 || inputFd < 0) ::_exit(kExitUsage);
    ::dup2(inputFd, kInputFd);
    ::dup2(answerFd, kAnswerFd);
    ::dup2(reportFd, kReportFd);
    // Nothing of the server's (other workers' channels, its socket) stays open here; a system
    // that cannot close them is said so, and the worker does no work.
    if (closeError == 0 && ::close_range(kReportFd + 1, ~0U, 0) != 0) closeError = errno;
    if (closeError != 0) {
        report(kEndNoClose, closeError);
        ::_exit(kExitUsage);
    }
    setUp(server, r.address_space_mib, r.cpu_seconds);
    work(r.args);
    finish();
}

// A worker forked ahead of its request, so that the fork is not on the request's way: it waits
// for the request on a socket of its own, and ends when the server does.
struct Spare {
    pid_t pid = -1;
    int pidfd = -1;
    int socket = -1;  // the server's end

    void drop() {
        if (socket >= 0) ::close(socket);
        if (pidfd >= 0) {
            ::pidfd_send_signal(pidfd, SIGKILL, nullptr, 0);
            siginfo_t info{};
            ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED);
            ::close(pidfd);
        }
        *this = Spare{};
    }
};

// Touches `bytes` of heap and gives it back to the allocator, kept: a forked process's first
// writes each cost a page fault, dear on virtual machines (a megapixel picture: 800 faults, four
// times its decoding), and this way they come before the request. Stops early when the request
// comes on `socket`.
void reserveHeap(std::size_t bytes, int socket) {
    if (bytes == 0) return;
    // Blocks up to the largest the allocator takes from its heap come from it, and what is
    // freed stays there.
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(std::min<std::size_t>(bytes * 2, INT_MAX)));
    auto* block = static_cast<volatile char*>(std::malloc(bytes));
    if (block == nullptr) return;
    // In huge pages where the system gives them: a fault per 2 MiB instead of per 4 KiB.
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t aligned = (start + kHuge - 1) & ~(kHuge - 1);
    if (aligned + kHuge <= start + bytes)
        ::madvise(reinterpret_cast<void*>(aligned), (start + bytes - aligned) & ~(kHuge - 1),
                  MADV_HUGEPAGE);
    constexpr std::size_t kPage = 4096, kStep = 64 * kPage;
    for (std::size_t at = 0; at < bytes; at += kPage) {
        block[at] = 0;
        if (at % kStep == 0) {
            pollfd p{socket, POLLIN, 0};
            if (::poll(&p, 1, 0) > 0) break;
        }
    }
    std::free(const_cast<char*>(block));
}

Spare forkSpare(pid_t server, const std::function<void(const std::vector<std::string>&)>& work,
                std::size_t reserve) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Nothing of the server's but its own socket: not the kit's socket, not other workers'.
        // A failure to close them is said once the request (and its report channel) comes.
        ::dup2(sv[1], kAnswerFd);
        const int closeError = ::close_range(kAnswerFd + 1, ~0U, 0) != 0 ? errno : 0;
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != server) ::_exit(kExitParentGone);
        Message m;
        reserveHeap(reserve, kAnswerFd);
        int got;
        while ((got = receive(kAnswerFd, m)) < 0) {
        }
        Request request;
        if (got == 0 || !parseRequest(m.bytes.data(), m.size, request) ||
            m.nfds != (request.has_input ? 3u : 2u))
            ::_exit(0);
        ::close(kAnswerFd);
        runWorker(request, m.fds, server, closeError, work);
    }
    ::close(sv[1]);
    const int pidfd = pid > 0 ? ::pidfd_open(pid, 0) : -1;
    if (pidfd < 0) {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ::close(sv[0]);
        return {};
    }
    return {pid, pidfd, sv[0]};
}

// A worker running: its pidfd, and the channel its end is reported on once the server reaped it.
struct Worker {
    int pidfd;
    int report;
};

// Descriptors kept open, and closed just before a request is received, so that its descriptors
// (the end report's first) arrive even when the server's descriptors run short: it can then say
// why it starts no worker.
struct DescriptorReserve {
    static constexpr int kCount = 3;
    int fds[kCount] = {-1, -1, -1};
    void take() {
        for (int& fd : fds)
            if (fd < 0) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    void release() {
        for (int& fd : fds) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    }
};

}  // namespace

int start(int argc, char** argv) {
    constexpr std::uint64_t kMostPid = 1u << 22, kMostMib = std::uint64_t{1} << 40;
    std::optional<std::uint64_t> parent, address_space_mib, cpu_seconds;
    if (argc >= 4) {
        parent = whole_number(argv[1], kMostPid);
        address_space_mib = whole_number(argv[2], kMostMib);
        cpu_seconds = whole_number(argv[3], INT32_MAX);
    }
    if (!parent || !address_space_mib || !cpu_seconds || *parent == 0 || *address_space_mib == 0 ||
        *cpu_seconds == 0)
        ::_exit(kExitUsage);
    setUp(static_cast<pid_t>(*parent), *address_space_mib, *cpu_seconds);
    // Nothing is read before the kit watches this process (it may not wait for it otherwise).
    char go = 0;
    ssize_t got;
    while ((got = ::recv(kReportFd, &go, 1, 0)) < 0 && errno == EINTR) {
    }
    if (got != 1 || go != kGo) ::_exit(kExitParentGone);
    return 4;
}

int serve(const std::function<void()>& prepare,
          const std::function<void(const std::vector<std::string>&)>& work, std::size_t reserve) {
    const pid_t self = ::getpid();
    // The server lives as long as the process that started it, and no longer: that process's
    // forked children may hold its socket, and keep it open after that process has ended.
    const pid_t owner = ::getppid();
    const int ownerFd = ::pidfd_open(owner, 0);
    if (ownerFd < 0 || ::getppid() != owner) return 1;
    const int adj = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
    if (adj >= 0) {
        (void)!::write(adj, "1000", 4);
        ::close(adj);
    }
    // As many descriptors as the system lets it have: each running worker takes two.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    prepare();
    // What the loop below needs is made here: what the server writes after a fork costs it a
    // copy of the page, while the worker shares it.
    std::vector<Worker> workers;
    workers.reserve(256);
    std::vector<pollfd> fds;
    fds.reserve(256 + 3);
    DescriptorReserve spareFds;
    spareFds.take();
    Spare spare = forkSpare(self, work, reserve);
    Message m;
    for (;;) {
        fds.clear();
        fds.push_back({kReportFd, POLLIN, 0});
        fds.push_back({ownerFd, POLLIN, 0});
        fds.push_back({spare.pidfd, POLLIN, 0});
        for (const Worker& w : workers) fds.push_back({w.pidfd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        if (fds[1].revents != 0) {  // the process that started it has ended
            spare.drop();
            return 0;
        }
        for (std::size_t i = 3; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            const auto w = std::find_if(workers.begin(), workers.end(),
                                        [&](const Worker& x) { return x.pidfd == fds[i].fd; });
            siginfo_t info{};
            if (w == workers.end() ||
                ::waitid(P_PIDFD, static_cast<id_t>(w->pidfd), &info, WEXITED) != 0)
                continue;
            sendReport(w->report, kEndStatus,
                       info.si_code == CLD_EXITED ? info.si_status : -info.si_status);
            ::close(w->report);
            ::close(w->pidfd);
            *w = workers.back();
            workers.pop_back();
        }
        if (fds[2].revents != 0) spare.drop();  // it ended unasked: another is forked below
        if (fds[0].revents != 0) {
            spareFds.release();
            const int got = receive(kReportFd, m);
            spareFds.take();
            if (got == 0) {  // the kit has closed its end: its process has ended
                spare.drop();
                return 0;
            }
            Request request;
            if (got > 0 && !parseRequest(m.bytes.data(), m.size, request)) {
                closeFds(m.fds, m.nfds);
            } else if (got > 0 && m.nfds != (request.has_input ? 3u : 2u)) {
                // Its descriptors did not all come: the server has too few.
                if (m.nfds > 0) sendReport(m.fds[0], kEndNoWorker, EMFILE);
                closeFds(m.fds, m.nfds);
            } else if (got > 0) {
                // The spare takes the request as it came; else a worker is forked for it now.
                pid_t pid = -1;
                int pidfd = -1, err = 0;
                if (spare.pid > 0 && send_with_fds(spare.socket, m.bytes.data(), m.size, m.fds,
                                                   m.nfds) == static_cast<long>(m.size)) {
                    pid = spare.pid;
                    pidfd = spare.pidfd;
                    ::close(spare.socket);
                    spare = Spare{};
                } else {
                    spare.drop();
                    pid = ::fork();
                    if (pid == 0) runWorker(request, m.fds, self, 0, work);
                    err = errno;
                    pidfd = pid > 0 ? ::pidfd_open(pid, 0) : -1;
                    if (pidfd < 0 && pid > 0) {
                        err = errno;
                        ::kill(pid, SIGKILL);
                        ::waitpid(pid, nullptr, 0);
                    }
                }
                const int report = m.fds[0];
                if (pidfd >= 0) {
                    // The kit kills the worker through this pidfd at its deadline.
                    char started[kEndReportBytes] = {kEndStarted};
                    const std::int32_t value = pid;
                    std::memcpy(started + 1, &value, sizeof value);
                    send_with_fds(report, started, sizeof started, &pidfd, 1, MSG_DONTWAIT);
                    workers.push_back({pidfd, report});
                } else {
                    sendReport(report, kEndNoWorker, err != 0 ? err : EAGAIN);
                    ::close(report);
                }
                closeFds(m.fds + 1, m.nfds - 1);
            }
        }
        if (spare.pid < 0) spare = forkSpare(self, work, reserve);
    }
}

Answer::Answer() { buffer_.reserve(kAnswerBuffer); }

Answer::~Answer() { flush(); }

void Answer::put(const void* data, std::size_t n) {
    if (buffer_.size() + n > kAnswerBuffer) flush();
    if (n >= kAnswerBuffer) {
        writeAll(kAnswerFd, static_cast<const char*>(data), n);
    } else {
        buffer_.append(static_cast<const char*>(data), n);
    }
}

void Answer::frame(char tag, std::uint64_t length) {
    put(tag);
    put(length);
}

void Answer::text(char tag, std::string_view text) {
    frame(tag, text.size());
    put(text.data(), text.size());
}

void Answer::flush() {
    writeAll(kAnswerFd, buffer_.data(), buffer_.size());
    buffer_.clear();
}

void finish() {
    // The answer ends here, before the process does: the kit need not wait for its teardown.
    ::close(kAnswerFd);
    report(kEndDone, 0);
    ::_exit(0);
}

void out_of_memory() {
    report(kEndMemory, g_address_space_mib);
    ::_exit(kExitOutOfMemory);
}

}  // namespace tavex::confined
