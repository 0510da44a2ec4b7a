// The program's side of a confined decoder (confinedChild.h). It runs in the reader programs,
// which link no kit library: only the C library and the standard library here.
#include "utils/confined/confinedChild.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
// (This C library's header declares its functions without C linkage for C++.)
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "utils/confined/confinedFrames.h"
#include "utils/confined/confinedGroup.h"
#include "utils/confined/processStatus.h"
#include "utils/confined/wholeNumber.h"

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
// Returns the soft limit that applies (applied(): without setting it, `r` the limits now).
rlim_t applied(int resource, rlim_t value, rlimit& r) {
    if (::getrlimit(resource, &r) != 0) r.rlim_max = RLIM_INFINITY;
    const bool cpu = resource == RLIMIT_CPU;
    if (r.rlim_max != RLIM_INFINITY)
        value = std::min(value, cpu && r.rlim_max > 1 ? r.rlim_max - 1 : r.rlim_max);
    return value;
}

rlim_t limit(int resource, rlim_t value) {
    rlimit r{};
    value = applied(resource, value, r);
    r.rlim_cur = value;
    r.rlim_max = resource == RLIMIT_CPU ? std::min(r.rlim_max, value + 1) : value;
    ::setrlimit(resource, &r);
    return value;
}

// Makes this process the first the kernel's OOM killer takes.
void firstForTheOomKiller() {
    const int adj = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
    if (adj >= 0) {
        (void)!::write(adj, "1000", 4);
        ::close(adj);
    }
}

// What every confined process does before it reads outside data.
void setUp(pid_t parent, std::uint64_t address_space_mib, std::uint64_t cpu_seconds) {
    // Ends with its parent; a parent that ended before this line leaves another one.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(kExitParentGone);
    firstForTheOomKiller();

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

using Work = std::function<bool(const std::vector<std::string>&)>;

// A worker's socket to its server: its requests come there, and it says there whether it was
// made ready for work in full (forked ahead, its heap made its own: kReady, else kPartly; a
// request may come first) and that it would take another piece of work.
constexpr int kServerFd = kReportFd + 1;
constexpr char kReady = 'Y';
constexpr char kPartly = 'N';
constexpr char kAgain = 'A';
// And /dev/null, which takes the numbers of a request's channels once it is done.
constexpr int kNullFd = kServerFd + 1;

// Puts a request's channels in their places: the end report on 4, the answer on 3, the input (or
// /dev/null) on 0; the copies it came with are closed with the rest.
void placeChannels(const Request& r, const int* fds) {
    // Out of the way of the numbers they take (where they came on one of those), then into place.
    const std::size_t n = r.has_input ? 3 : 2;
    const bool clear = std::all_of(fds, fds + n, [](int fd) { return fd > kNullFd; });
    const auto away = [&](int fd) { return clear ? fd : ::fcntl(fd, F_DUPFD, 10); };
    const int reportFd = away(fds[0]), answerFd = away(fds[1]);
    const int inputFd = r.has_input ? away(fds[2]) : kNullFd;
    if (answerFd < 0 || reportFd < 0 || inputFd < 0) ::_exit(kExitUsage);
    ::dup2(inputFd, kInputFd);
    ::dup2(answerFd, kAnswerFd);
    ::dup2(reportFd, kReportFd);
}

// The lowest address of the stack a fork server's workers start with: the start of its mapping
// once the server has set up (0: not known).
std::uintptr_t g_stack_bottom = 0;

std::uintptr_t stackBottom() {
    const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::string maps;
    char chunk[1 << 14];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        maps.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const std::size_t mark = maps.find(" [stack]\n");
    if (mark == std::string::npos) return 0;
    const std::size_t line = maps.rfind('\n', mark);
    const std::size_t from = line == std::string::npos ? 0 : line + 1;
    return std::strtoull(maps.c_str() + from, nullptr, 16);
}

// Clears the stack below the caller down to g_stack_bottom: what a worker's earlier work left
// there (a decoder's buffer it never wrote whole) does not reach the next. (The cleared span is
// made the frame of this function, so that nothing it calls runs there.)
[[gnu::noinline]] void clearStack() {
    // Room below the span for what memset itself puts on the stack.
    constexpr std::uintptr_t kRoom = 4096;
    char here = 0;
    const auto top = reinterpret_cast<std::uintptr_t>(&here);
    if (g_stack_bottom == 0 || top < g_stack_bottom + 4 * kRoom) return;
    const std::size_t span = top - g_stack_bottom - 2 * kRoom;
    char* below = static_cast<char*>(__builtin_alloca(span));
    std::memset(below, 0, span);
    asm volatile("" : : "r"(below) : "memory");
}

// The heap a worker makes its own before its first request (reserveHeap): its size (the server's
// for all its workers), and where it ended then.
std::size_t g_reserve = 0;
std::uintptr_t g_ready_heap_end = 0;
std::uintptr_t g_heap_start = 0;

void noteReadyHeap() {
    g_ready_heap_end = reinterpret_cast<std::uintptr_t>(::sbrk(0));
    g_heap_start = g_ready_heap_end - ::mallinfo2().arena;
}

// A piece of work that grew the heap past where it ended when the worker was made ready (a
// picture of more than its reserve, say) leaves what it freed there, resident, where the
// allocator keeps it for later. Grown by up to the reserve's size (for a camera frame of 8
// megapixels in colour), the heap stays as it is: its server counts that much as a fresh
// worker's (see kReuseBeyondFreshBytes), and the next picture of that size writes no page anew
// (a page fault costs more than the page's writing, most of all on virtual machines: a heap
// given back would be faulted in anew for each picture). (Below the end it had when made
// ready, what was freed is the reserve's, which a fresh worker holds too.) Grown further, what it
// freed goes back to the system, but for the reserve, so that the worker holds what a fresh one
// holds, as its server sees it from outside. The allocator's trim may give back free pages inside
// the reserve as well, which the next large picture takes again. It shortens a heap it backs with
// huge pages by whole huge pages only: what is left of its free top past the reserve's size is
// given back too, where the heap is still the one run of memory that ends at the break (else that
// top is not where it is reckoned, and is left alone).
void giveBackFreed() {
    if (reinterpret_cast<std::uintptr_t>(::sbrk(0)) <= g_ready_heap_end + g_reserve) return;
    ::malloc_trim(g_reserve);
    constexpr std::uintptr_t kPage = 4096;
    const auto end = reinterpret_cast<std::uintptr_t>(::sbrk(0));
    const struct mallinfo2 heap = ::mallinfo2();
    if (heap.arena != end - g_heap_start) return;
    // The free top of the heap, past its header (which the allocator reads).
    const std::uintptr_t top = end - heap.keepcost + 2 * sizeof(std::size_t);
    const std::uintptr_t from = (top + g_reserve + kPage - 1) & ~(kPage - 1);
    if (end > from) ::madvise(reinterpret_cast<void*>(from), end - from, MADV_DONTNEED);
}

// A worker: takes its requests from its server one after another, each answered in full before
// the next, and ends after the first that its `work` says it cannot follow, or that its server
// does not let it follow (see Worker::mayTakeMore): a worker may decline other work, never decide
// that it takes it.
[[noreturn]] void serveRequests(pid_t server, int closeError, const Work& work) {
    Message m;
    for (bool first = true;; first = false) {
        int got;
        while ((got = receive(kServerFd, m)) < 0) {
        }
        Request request;
        if (got == 0 || !parseRequest(m.bytes.data(), m.size, request) ||
            m.nfds != (request.has_input ? 3u : 2u))
            ::_exit(0);
        placeChannels(request, m.fds);
        // Before, a deadline is its server's fault; from here on, the work's.
        report(kEndTook, 0);
        // Nothing of the server's (other workers' channels, its socket) stays open here; a system
        // that cannot close them is said so, and the worker does no work.
        if (closeError == 0 && ::close_range(kNullFd + 1, ~0U, 0) != 0) closeError = errno;
        if (closeError != 0) {
            report(kEndNoClose, closeError);
            ::_exit(kExitUsage);
        }
        if (first) setUp(server, request.address_space_mib, request.cpu_seconds);
        const bool more = work(request.args);
        // What the work freed goes back to the system before the worker says it would take
        // another: its server then sees it hold what it still uses.
        if (more) giveBackFreed();
        // That the worker would take another is said to the server before the kit hears the end
        // (its server looks once the kit lets the worker go); the end is said before the answer
        // ends, so that the kit has it as it reads the answer's end.
        const bool again = more && ::send(kServerFd, &kAgain, 1, MSG_NOSIGNAL) == 1;
        report(kEndDone, 0);
        ::close(kAnswerFd);
        if (!again) ::_exit(0);
        // This work's channels go; /dev/null keeps their numbers.
        for (const int fd : {kInputFd, kAnswerFd, kReportFd}) ::dup2(kNullFd, fd);
        // What this work left on the stack goes before the next comes (a spare is cleared as it
        // is forked): here, once the answer has ended, it costs the kit no wait.
        clearStack();
    }
}

// Touches `bytes` of heap and gives it back to the allocator, kept: a forked process's first
// write to each page costs a page fault, dear on virtual machines and many for a picture's
// buffers, and this way they come before the request. Stops early when the request
// comes on `socket`: false then.
bool reserveHeap(std::size_t bytes, int socket) {
    if (bytes == 0) return true;
    // Blocks up to the largest the allocator takes from its heap come from it, and what is
    // freed stays there.
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(std::min<std::size_t>(bytes * 2, INT_MAX)));
    auto* block = static_cast<volatile char*>(std::malloc(bytes));
    if (block == nullptr) return false;
    // In huge pages where the system gives them: a fault per 2 MiB instead of per 4 KiB.
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t aligned = (start + kHuge - 1) & ~(kHuge - 1);
    if (aligned + kHuge <= start + bytes)
        ::madvise(reinterpret_cast<void*>(aligned), (start + bytes - aligned) & ~(kHuge - 1),
                  MADV_HUGEPAGE);
    constexpr std::size_t kPage = 4096, kStep = 64 * kPage;
    bool whole = true;
    for (std::size_t at = 0; at < bytes && whole; at += kPage) {
        block[at] = 0;
        if (at % kStep == 0) {
            pollfd p{socket, POLLIN, 0};
            whole = ::poll(&p, 1, 0) == 0;
        }
    }
    std::free(const_cast<char*>(block));
    return whole;
}

// A worker may be given other work only while it has used less than this share of its
// processor-time limit (a later piece of work gets at least 99 % of it), and while it holds at
// most this much more memory than a fresh worker: what its first piece of work set up once (its
// libraries' pages it wrote); besides a heap grown by up to its reserve's size and kept for the
// next piece (giveBackFreed), which is counted as a fresh worker's. Its kit does not count what
// it holds beyond a fresh worker against the next piece's limit.
constexpr std::uint64_t kReuseCpuShare = 100;
constexpr std::uint64_t kReuseBeyondFreshBytes = std::uint64_t{1} << 20;

// A worker: its pidfd and its socket; once given a request, that request's end report (its exit
// status is said there once the server has reaped it) and the limits it took with its first
// request, which a request must have to be given to it again. One forked ahead of its request
// (the spare) has no request yet: the fork is not on the request's way.
struct Worker {
    pid_t pid = -1;
    int pidfd = -1;
    int report = -1;
    int socket = -1;
    int status = -1;  // its /proc/<pid>/status, opened as it is first read
    std::uint64_t address_space_mib = 0, cpu_seconds = 0;
    std::uint64_t cpu_limit_ns = 0;  // the processor-time limit that applies to it
    clockid_t clock{};               // its processor-time clock, when has_clock
    bool has_clock = false;
    std::uint64_t beyond_fresh = 0;  // what it held beyond a fresh worker when let go, bytes
    bool ended = false;
    bool ready = false;  // a spare that said it is ready (or ended)

    bool fits(const Request& r) const {
        return r.address_space_mib == address_space_mib && r.cpu_seconds == cpu_seconds;
    }
    // Its /proc/<pid>/status, opened once: the server has not reaped it, so the id is still its.
    int statusFd() {
        if (status < 0)
            status =
                ::open(("/proc/" + std::to_string(pid) + "/status").c_str(), O_RDONLY | O_CLOEXEC);
        return status;
    }
    std::optional<ProcessMemory> memory() {
        const int fd = statusFd();
        return fd < 0 ? std::nullopt : process_memory(fd);
    }
    // Whether it said it would take another piece of work (passing over how it was made ready).
    bool saidAgain() const {
        bool again = false;
        char said = 0;
        while (!again && ::recv(socket, &said, 1, MSG_DONTWAIT) == 1) again = said == kAgain;
        return again;
    }
    // Whether it may be given other work: it said it would, and the system, not the worker, says
    // that it holds little more memory than a fresh worker holds (`fresh`, with a heap grown by
    // its reserve; nothing of its work kept: see kReuseBeyondFreshBytes) and no larger stack
    // (which it clears between pieces of work), and that it has used less than a hundredth of its
    // processor-time limit.
    bool mayTakeMore(const ProcessMemory& fresh) {
        if (fresh.held == 0 || !saidAgain()) return false;
        const std::optional<ProcessMemory> now = memory();
        // Its processor time, all its threads', from the system's clock of it (a read of
        // /proc/<pid>/stat would cost twice as much, on the way of every request).
        timespec used{};
        if (!now || now->held > fresh.held + g_reserve + kReuseBeyondFreshBytes ||
            now->stack > fresh.stack || !has_clock || ::clock_gettime(clock, &used) != 0)
            return false;
        beyond_fresh = now->held > fresh.held ? now->held - fresh.held : 0;
        const auto usedNs = static_cast<std::uint64_t>(used.tv_sec) * 1'000'000'000 +
                            static_cast<std::uint64_t>(used.tv_nsec);
        return usedNs * kReuseCpuShare < cpu_limit_ns;
    }
    // Reaped, with what it started; its end said on the report, when it has one.
    void reap() {
        kill_group(pidfd, pid);
        siginfo_t info{};
        if (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) == 0 && report >= 0)
            sendReport(report, kEndStatus,
                       info.si_code == CLD_EXITED ? info.si_status : -info.si_status);
        close();
    }
    void drop() {
        if (pidfd < 0) return close();
        reap();
    }
    void close() {
        for (int* fd : {&pidfd, &report, &socket, &status}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
        pid = -1;
    }
};

// A worker forked ahead of its request, waiting for it on a socket of its own; none, with `error`
// set, when it cannot be forked.
Worker forkSpare(pid_t server, const Work& work, std::size_t reserve, int& error) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        error = errno;
        return {};
    }
    const pid_t pid = ::fork();
    // A group of its own, set on both sides so that it is set before either goes on.
    if (pid >= 0) ::setpgid(pid == 0 ? 0 : pid, 0);
    if (pid == 0) {
        // Nothing of the server's but its own socket: not the kit's socket (/dev/null takes its
        // number, so that what the requests bring comes above the worker's socket), not other
        // workers'. A failure to close them is said once a request (and its report channel) comes.
        ::dup2(sv[1], kServerFd);
        // The server's /dev/null (its descriptor 3): a server short of descriptors has no other.
        if (::dup2(kAnswerFd, kNullFd) < 0) ::_exit(kExitUsage);
        ::dup2(kNullFd, kReportFd);
        const int closeError = ::close_range(kNullFd + 1, ~0U, 0) != 0 ? errno : 0;
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != server) ::_exit(kExitParentGone);
        // Set as a fresh worker is, its stack cleared (as between pieces of work) and its
        // heap its own: what it then holds is what its server lets a worker hold that takes
        // other work.
        clearStack();
        const char ready = reserveHeap(reserve, kServerFd) ? kReady : kPartly;
        noteReadyHeap();
        ::send(kServerFd, &ready, 1, MSG_NOSIGNAL);
        serveRequests(server, closeError, work);
    }
    const int forkError = errno;
    ::close(sv[1]);
    if (pid < 0) {
        ::close(sv[0]);
        error = forkError;
        return {};
    }
    const int pidfd = ::pidfd_open(pid, 0);
    if (pidfd < 0) {
        error = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ::close(sv[0]);
        return {};
    }
    Worker w{.pid = pid, .pidfd = pidfd, .socket = sv[0]};
    w.has_clock = ::clock_getcpuclockid(pid, &w.clock) == 0;
    return w;
}

// Workers that take other work, kept for the next requests at most: more would only hold memory.
constexpr std::size_t kIdleMost = 2;

std::size_t openDescriptors() {
    std::size_t n = 0;
    if (DIR* fds = ::opendir("/proc/self/fd")) {
        while (const dirent* e = ::readdir(fds))
            if (e->d_name[0] != '.') ++n;
        ::closedir(fds);
    }
    return n;
}

// Descriptors kept open, and closed just before a request is received, so that its descriptors
// (the end report's first) arrive even when the server's descriptors run short: it can then say
// why it starts no worker.
struct DescriptorReserve {
    static constexpr int kCount = 3;
    int fds[kCount] = {-1, -1, -1};
    void take() {
        for (int& fd : fds)
            if (fd < 0) fd = ::fcntl(kAnswerFd, F_DUPFD_CLOEXEC, 0);  // the server's /dev/null
    }
    void release() {
        for (int& fd : fds) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    }
};

// The workers the kit has let go: each kept for the next request when it said it takes another
// (before its end, so that it is there now) and its server lets it (Worker::mayTakeMore), else
// ended. (A worker whose report the kit closed without letting it go may have been signalled: it
// is ended too.) Looked at as the kit says it, so that a worker is judged while the kit goes on
// with its answer, not on the way of the next request; and as a request comes, for a word not
// looked at yet.
void letGo(std::vector<Worker>& workers, std::vector<Worker>& idle, const ProcessMemory& fresh) {
    std::erase_if(workers, [&](Worker& w) {
        char said = 0;
        ssize_t n = ::recv(w.report, &said, 1, MSG_DONTWAIT);
        // The kit closes its end once it has the answer, leaving unread what came after the
        // report it stopped at: the socket then says ECONNRESET once, ahead of the word the kit
        // sent before closing, which is still there to read.
        if (n < 0 && errno == ECONNRESET) n = ::recv(w.report, &said, 1, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
        if (n == 1 && said == kRelease && idle.size() < kIdleMost && w.mayTakeMore(fresh)) {
            ::close(w.report);
            w.report = -1;
            idle.push_back(w);
        } else {
            w.drop();
        }
        return true;
    });
}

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

int serve(const std::function<void()>& prepare, const Work& work, std::size_t reserve) {
    const pid_t self = ::getpid();
    g_reserve = reserve;
    // The server lives as long as the process that started it, and no longer: that process's
    // forked children may hold its socket, and keep it open after that process has ended.
    const pid_t owner = ::getppid();
    const int ownerFd = ::pidfd_open(owner, 0);
    if (ownerFd < 0 || ::getppid() != owner) return 1;
    firstForTheOomKiller();
    // As many descriptors as the system lets it have: each running worker takes three.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    prepare();
    g_stack_bottom = stackBottom();
    // What the loop below needs is made here: what the server writes after a fork costs it a
    // copy of the page, while the worker shares it.
    std::vector<Worker> workers, idle;
    workers.reserve(256);
    idle.reserve(kIdleMost + 1);
    enum class Source { Worker, Kit, Idle };
    std::vector<pollfd> fds;
    std::vector<std::pair<Source, std::size_t>> from;
    fds.reserve(3 * 256 + kIdleMost + 4);
    from.reserve(fds.capacity());
    DescriptorReserve spareFds;
    spareFds.take();
    int spareError = 0;
    Worker spare = forkSpare(self, work, reserve, spareError);
    // As it ends (the program that started it has): its workers end, and what they started with
    // them, which their parent-death signal alone would leave running.
    const auto endAll = [&](int status) {
        spare.drop();
        for (auto* list : {&workers, &idle})
            for (Worker& w : *list) w.drop();
        return status;
    };
    // What a fresh worker holds, read once one has said it is ready in full: the first spare is
    // waited for, so that work that comes at once finds it known.
    ProcessMemory fresh;
    const auto sampleFresh = [&] {
        char said = 0;
        spare.ready = true;
        if (::recv(spare.socket, &said, 1, MSG_DONTWAIT) == 1 && said == kReady) {
            if (const std::optional<ProcessMemory> now = spare.memory()) fresh = *now;
        }
    };
    if (spare.pid > 0) {
        pollfd ready[2] = {{spare.socket, POLLIN, 0}, {ownerFd, POLLIN, 0}};
        while (::poll(ready, 2, -1) < 0 && errno == EINTR) {
        }
        if (ready[1].revents != 0) return endAll(0);
        sampleFresh();
    }
    // The descriptors it holds but its workers': those it has now, the spare's among them.
    const std::size_t held = openDescriptors();
    Message m;
    for (;;) {
        fds.clear();
        from.clear();
        fds.push_back({kReportFd, POLLIN, 0});
        fds.push_back({ownerFd, POLLIN, 0});
        fds.push_back({spare.pidfd, POLLIN, 0});
        fds.push_back({spare.ready ? -1 : spare.socket, POLLIN, 0});
        const auto watch = [&](int fd, Source s, std::size_t i) {
            fds.push_back({fd, POLLIN, 0});
            from.emplace_back(s, i);
        };
        for (std::size_t i = 0; i < workers.size(); ++i) {
            const Worker& w = workers[i];
            watch(w.pidfd, Source::Worker, i);
            watch(w.report, Source::Kit, i);  // the kit's word that it let the worker go
        }
        for (std::size_t i = 0; i < idle.size(); ++i) watch(idle[i].pidfd, Source::Idle, i);
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return endAll(1);
        }
        if (fds[1].revents != 0) return endAll(0);  // the process that started it has ended
        // Workers that ended are reaped; those the kit let go, looked at.
        bool kitSaid = false;
        for (std::size_t k = 0; k < from.size(); ++k) {
            if (fds[4 + k].revents == 0) continue;
            const auto [source, i] = from[k];
            if (source == Source::Kit) {
                kitSaid = true;
            } else {
                (source == Source::Idle ? idle[i] : workers[i]).ended = true;
            }
        }
        for (auto* list : {&workers, &idle}) {
            std::erase_if(*list, [](Worker& w) {
                if (w.ended) w.reap();
                return w.ended;
            });
        }
        if (kitSaid) letGo(workers, idle, fresh);
        if (fds[2].revents != 0) spare.drop();  // it ended unasked: another is forked below
        if (fds[3].revents != 0 && spare.pid > 0) sampleFresh();
        if (fds[0].revents != 0) {
            // The reserve is let go only when the request's descriptors might not find room.
            rlimit files{};
            const bool tight = ::getrlimit(RLIMIT_NOFILE, &files) != 0 ||
                               held + 5 * workers.size() + 4 * idle.size() + 8 > files.rlim_cur;
            if (tight) spareFds.release();
            const int got = receive(kReportFd, m);
            if (tight) spareFds.take();
            if (got == 0) return endAll(0);  // the kit has closed its end: its process has ended
            Request request;
            if (got > 0 && !parseRequest(m.bytes.data(), m.size, request)) {
                closeFds(m.fds, m.nfds);
            } else if (got > 0 && m.nfds != (request.has_input ? 3u : 2u)) {
                // Its descriptors did not all come: the server has too few.
                if (m.nfds > 0) sendReport(m.fds[0], kEndNoWorker, EMFILE);
                closeFds(m.fds, m.nfds);
            } else if (got > 0) {
                letGo(workers, idle, fresh);
                // The request goes as it came to a worker that takes another with its limits
                // (those set up for other limits are let go), else to the spare, else to a
                // worker forked for it now; one that has ended is passed over.
                const auto ended = [](const Worker& w) {
                    pollfd p{w.pidfd, POLLIN, 0};
                    return ::poll(&p, 1, 0) != 0;
                };
                std::optional<Worker> taker;
                bool spareTook = false;
                while (!taker && !idle.empty()) {
                    Worker w = idle.back();
                    idle.pop_back();
                    if (w.fits(request) && !ended(w)) {
                        taker = w;
                    } else {
                        w.drop();
                    }
                }
                int err = 0;
                for (int tries = 0; !taker && tries < 2; ++tries) {
                    if (spare.pid < 0) spare = forkSpare(self, work, reserve, spareError);
                    if (spare.pid < 0) {
                        err = spareError;
                        break;
                    }
                    if (!ended(spare)) {
                        taker = spare;
                        spare = Worker{};
                        spareTook = true;
                    } else {
                        err = ECHILD;
                        spare.drop();
                    }
                }
                const int report = m.fds[0];
                if (taker) {
                    // The kit is told which worker takes it (what it holds beyond a fresh
                    // worker, that it runs, and its pidfd, through which the kit kills it at its
                    // deadline) before the worker has it: the worker's own reports come after
                    // on the same channel, so the kit knows the worker, and can end what it
                    // starts, from its first step, whenever this server stops or ends.
                    char started[2 * kEndReportBytes] = {kEndHeld};
                    const auto held = static_cast<std::int32_t>(taker->beyond_fresh >> 10);
                    std::memcpy(started + 1, &held, sizeof held);
                    started[kEndReportBytes] = kEndStarted;
                    const std::int32_t value = taker->pid;
                    std::memcpy(started + kEndReportBytes + 1, &value, sizeof value);
                    const bool told =
                        send_with_fds(report, started, sizeof started, &taker->pidfd, 1,
                                      MSG_DONTWAIT) == static_cast<long>(sizeof started);
                    if (!told) {
                        // The kit has given the work up: the worker waits for the next.
                        if (spareTook) {
                            spare = *taker;
                        } else {
                            idle.push_back(*taker);
                        }
                        ::close(report);
                    } else {
                        // The processor-time limit that applies to it (fixed by its first
                        // request: a later one has the same limits).
                        std::uint64_t cpuLimitNs = taker->cpu_limit_ns;
                        if (cpuLimitNs == 0) {
                            rlimit r{};
                            cpuLimitNs = static_cast<std::uint64_t>(
                                             applied(RLIMIT_CPU, request.cpu_seconds, r)) *
                                         1'000'000'000;
                        }
                        taker->report = report;
                        if (send_with_fds(taker->socket, m.bytes.data(), m.size, m.fds, m.nfds) !=
                            static_cast<long>(m.size)) {
                            // It ended since it was looked at: its end is said to the kit, which
                            // knows that it never took the work.
                            taker->drop();
                        } else {
                            taker->address_space_mib = request.address_space_mib;
                            taker->cpu_seconds = request.cpu_seconds;
                            taker->cpu_limit_ns = cpuLimitNs;
                            workers.push_back(*taker);
                        }
                    }
                } else {
                    sendReport(report, kEndNoWorker, err != 0 ? err : EAGAIN);
                    ::close(report);
                }
                closeFds(m.fds + 1, m.nfds - 1);
            }
        }
        if (spare.pid < 0) spare = forkSpare(self, work, reserve, spareError);
    }
}

// The buffer grows with what is put (up to kAnswerBuffer): a small answer costs a small block.
Answer::Answer() = default;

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
