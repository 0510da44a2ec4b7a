// Third-party decoders of outside data (the model importer, OpenCV's image codecs) run in a
// process of the kit's own, under limits, so that whatever a file makes them do (crash, abort,
// recurse without end, allocate what a few bytes claim, work for minutes) ends there and not in
// the program. This is the kit's side; confinedChild.h is the program's, confinedFrames.h what
// they say to each other. It is confinement, not a sandbox: a limit on memory, time and crashes,
// not a wall against code that a decoder's bug lets a file run (that code runs as the user).
//
// - A program is started with posix_spawn (ConfinedProcess), or forked ahead of its work by a
//   fork server started so once (ConfinedServer): a program that loads many libraries then
//   starts in a millisecond. A worker whose work left nothing behind takes the next work with
//   the same limits (confinedChild.h: serve), once the kit has let it go: a worker it signalled,
//   or stopped waiting for, is never given other work.
// - It holds none of the program's descriptors but its own channels, runs in a session of its
//   own (a Ctrl-C or a hang-up sent to the terminal's process group does not reach it), and ends
//   with the program: a parent-death signal (a fork server: the program's pidfd), then a check
//   that the parent is still the one that started it.
// - It sets its own limits before it reads anything, hard ones that it cannot lift: address
//   space (a far backstop), processor time, stack, no core file; the kernel's OOM killer takes it
//   first. The memory it really holds is watched by the kit as it waits: past the limit it is
//   killed, and so is the largest of the program's readers when together they hold more than the
//   program-wide bound (program_memory_bound_mib()).
// - The kit waits for it and kills it through a pidfd, within a wall-clock deadline that covers
//   the whole use, reading the answer and building from it included. Its end is seen from the
//   pidfd, whoever else holds its channels (a child the program forks holds them all).
// - How it ended is told by the program itself on a socket of its own (done, out of memory, out
//   of processor time, a fault signal), and by its exit status where the kit can still wait for
//   it: an application that ignores SIGCHLD, or reaps every child itself, loses no end.
//
// It needs Linux 5.9 or later (pidfd_open, waitid on a pidfd, close_range).
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "utils/errors.h"

namespace tavex {

// A program can be given no more than this process's own hard limits.
struct ConfinedLimits {
    // The memory it may hold, MiB: resident and swapped, but the pages of files (its libraries'
    // code). Its address space may reach address_space_mib() of it.
    std::uint64_t memory_mib = 2048;
    std::uint64_t cpu_seconds = 60;       // processor time
    std::uint64_t timeout_seconds = 120;  // wall clock, from the start to the end of the use
    // For a limit that follows the input (InputMemory): the most memory_mib may become, as the
    // kit learns what the program reads (ConfinedProcess::raise_memory_limit); the hard limit on
    // its address space is set for that. 0: memory_mib, which stays.
    std::uint64_t memory_most_mib = 0;
};

// The machine's memory, MiB.
std::uint64_t machine_memory_mib();
// A default limit on the memory a reader holds that follows its input: `floor_mib`, and `per_byte`
// bytes more for each byte of the input (a file and the files it names), at most half the
// machine's memory, never below the floor. A file of a few bytes that claims much is refused at
// the floor, soon, and a large one is given room in proportion, so that what the library reads on
// a machine that has the memory is read.
struct InputMemory {
    std::uint64_t floor_mib;
    std::uint64_t per_byte;
    // MiB, for `bytes` of input.
    std::uint64_t for_input(std::uint64_t bytes) const;
    // The most it may be, MiB.
    std::uint64_t most_mib() const;
};
// The address space of a reader that may hold `memory_mib`: four times that, and at least 4 GiB
// more. Libraries reserve far more than they use (an importer: three to four times); this only
// stops an allocation that would run ahead of the watch of what the reader holds.
std::uint64_t address_space_mib(std::uint64_t memory_mib);
// What the readers of one program may hold together, MiB: TAVEX_READERS_MEMORY_MIB (from 64),
// by default half the machine's memory; a reader's own limit where that is larger. Past it, the
// one holding the most is stopped. Read as each reader starts.
std::uint64_t program_memory_bound_mib();

// A whole-number setting from the environment: `fallback` when unset or empty; ValueError
// "<name> must be a whole number from <least> to 1048576, not '<text>'" otherwise.
std::uint64_t whole_number_setting(const char* name, std::uint64_t fallback, std::uint64_t least);

// How messages name the program, its work and the settings of its limits.
struct ConfinedNames {
    std::string program = "reader";      // "model reader": "the model reader was killed ..."
    std::string worker = "the library";  // "the importer": "the importer crashed on it ..."
    std::string verb = "read";           // "imported": "... was killed while it imported it"
    std::string memory_setting, cpu_setting, timeout_setting;  // named after the limit reached
};

// A failure of the confined program or of its answer. The text says what happened, "on it" or
// "for it" standing for the data, for the caller to put its own name of the data around it:
//   Crash         "<worker> crashed on it (Segmentation fault)"
//   Memory        "<worker> needed more than N MiB for it (<memory setting>)", or with the
//                 limit that applied instead: the program's own hard RLIMIT_AS, or what the
//                 program's readers may hold together
//   Cpu           "<worker> took longer than N s of processor time on it (<cpu setting>)", or
//                 the program's own hard RLIMIT_CPU
//   Timeout       "<worker> took longer than N s on it (<timeout setting>)"
//   Killed        "the <program> was killed while it <verb> it"
//   Status        "the <program> ended with status N"
//   Start         "the <program> '<path>' cannot be started: [Errno N] <text>", or "the <program>
//                 could not start a worker for it: ..." saying why (its server short of processes
//                 or descriptors, or not answering within the deadline), or "the <program> could
//                 not finish it: its server stopped answering and was ended, and its workers with
//                 it": the program's installation or the system, not the data
//   Inconsistent  "the <program>'s answer is inconsistent: <what>"
class ConfinedError : public ValueError {
public:
    enum class Kind { Start, Crash, Memory, Cpu, Timeout, Killed, Status, Inconsistent };
    ConfinedError(Kind kind, const std::string& message) : ValueError(message), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// A reader that cannot start (ConfinedError Start), where the caller tells it apart from a
// failure of the data: its installation (a wrong TAVEX_PACKAGE_DIR) or the system (no process or
// descriptor left) is at fault, and the next use tries again.
class ReaderStartError : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

// The input a program reads on its descriptor 0.
struct ConfinedInput {
    // A descriptor of this process (a regular file, say) that the program reads; it is shared,
    // not taken: the caller closes it. -1: none.
    int fd = -1;
    // Or bytes sent over a socket as the program reads them (send_input()).
    bool send = false;
};

// This process's own object of type T (made from its pid, which it keeps as `owner`), made anew
// in a forked child: the parent's is left to the parent (its mutex may be held by a thread the
// child does not have, its descriptors may have been reused by the child), never used, closed or
// freed by the child.
template <class T>
T& owned_by_this_process(std::atomic<T*>& slot) {
    const pid_t self = ::getpid();
    T* current = slot.load(std::memory_order_acquire);
    while (current == nullptr || current->owner != self) {
        T* fresh = new T(self);
        if (slot.compare_exchange_strong(current, fresh, std::memory_order_acq_rel)) return *fresh;
        delete fresh;
    }
    return *current;
}

namespace detail {
struct ServerInstance;
struct HeldMemory;
}  // namespace detail

// One running program, or fork-server worker, and its answer. A started program ends with the
// thread that started it (the parent-death signal is the thread's): use it on that thread.
class ConfinedProcess {
public:
    // Starts `program` with `args` (its own arguments; the kit puts its own before them), the
    // environment of this process with `environment` ("NAME=VALUE") set over it, and `input`.
    // The deadline runs from here. The answer may hold at most `answer_cap` bytes.
    // ConfinedError Start when it cannot be started.
    ConfinedProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& environment, ConfinedInput input,
                    const ConfinedLimits& limits, ConfinedNames names, std::uint64_t answer_cap);
    // Kills the program when it still runs, and reaps it.
    ~ConfinedProcess();
    ConfinedProcess(const ConfinedProcess&) = delete;
    ConfinedProcess& operator=(const ConfinedProcess&) = delete;

    // The memory limit now, MiB, and its raise: to `mib`, at most ConfinedLimits::memory_most_mib
    // (a lower figure leaves it as it is). What is watched from then on, and named when it is
    // passed.
    std::uint64_t memory_limit_mib() const { return limits_.memory_mib; }
    void raise_memory_limit(std::uint64_t mib);
    // Sends `n` bytes to a program that waits for the kit's word in the middle of its work, as one
    // message on its end-report channel (descriptor 4). A program that has ended is not told. It
    // never waits: one reply at most is due at a time, so a program whose channel has no room
    // left has not taken those before, and its answer is Inconsistent.
    void reply(const void* data, std::size_t n);

    // Sends the input (ConfinedInput::send) as the program reads it, then closes it. A program
    // that ends or stops reading first: the failure its end says (as finish()).
    void send_input(std::string_view bytes);

    // The next frame of the answer: its tag and payload length, or nothing at the answer's end,
    // however the program ended there (finish() says how). The previous frame must have been
    // read whole. The program's end, a frame cut short or a length past the answer's cap:
    // ConfinedError (of the end, else Inconsistent); past the deadline: Timeout, the program
    // killed. The answer is read in large pieces; a large payload straight into its destination.
    struct Frame {
        char tag;
        std::uint64_t length;
    };
    std::optional<Frame> next_frame();
    // The payload bytes of the current frame not read yet.
    std::uint64_t frame_left() const { return frame_left_; }
    // `n` bytes of the current frame's payload, straight into `dst`: Inconsistent past its end;
    // end and deadline as next_frame().
    void read(void* dst, std::size_t n);
    template <class T>
    T get(const char* what) {
        static_assert(std::is_trivially_copyable_v<T>);
        if (frame_left_ < sizeof(T)) inconsistent(std::string("a frame cut short in its ") + what);
        T value;
        if (buffered_ - taken_ >= sizeof(T)) {  // the usual case: no call beyond this
            std::memcpy(&value, buffer_.get() + taken_, sizeof value);
            taken_ += sizeof value;
            frame_left_ -= sizeof value;
        } else {
            read(&value, sizeof value);
        }
        return value;
    }
    // The rest of the current frame as text; Inconsistent when longer than `cap`.
    std::string read_text(std::size_t cap);
    // `count` items of `size` bytes in what is left of the current frame: Inconsistent if not.
    // Every count the answer gives is checked so before anything is reserved for it.
    void expect(std::uint64_t count, std::uint64_t size, const char* what);

    [[noreturn]] void inconsistent(const std::string& what) const;
    // Timeout (the program killed first, when it still runs) once the deadline has passed.
    void check_deadline();
    // After the answer's end: waits for the program's end and throws its failure unless it
    // answered in full and exited cleanly. The deadline still holds for the caller's building
    // afterwards (check_deadline()).
    void finish();

private:
    friend class ConfinedServer;
    ConfinedProcess(ConfinedNames names, std::filesystem::path program,
                    const ConfinedLimits& limits, std::uint64_t answer_cap);

    enum class Event { Ready, Gone, Deadline, Reported };
    // Until `fd` is ready for `events` (-1: none), the program is gone, `until_ns`, or (with
    // `reports`) an end report came; the program's memory watched meanwhile. A worker not started
    // yet is lost when its server ends, or (with `start_report`) when its server says so.
    Event wait(int fd, short events, std::int64_t until_ns, bool reports = false,
               bool start_report = true);
    // The end reports there are now, without waiting.
    void takeReports();
    // One report of the program's or its server's (`passed`: the descriptor that came with its
    // message, taken when the report uses it); true when it is a worker's last word.
    bool takeReport(const char* record, int& passed);
    // A worker not started yet that will not be (its server said why, or ended, or never got
    // its channels): gone_ set.
    bool workerLost();
    void watchMemory(std::int64_t now_ns);
    // `n` bytes of the answer; false at its end before the first (a frame header only).
    bool fill(void* dst, std::size_t n, bool frame_header);
    // Reads what the answer channel has now into the buffer: its bytes, 0 at its end, -1 for
    // none yet.
    long refill();
    // Until the program is gone, its reports read and its exit status taken where it can be:
    // within the deadline (then killed), or killed at once.
    void awaitEnd(bool kill_first);
    [[noreturn]] void timedOut();
    // The failure its end says, if any; else Inconsistent when the answer was cut short.
    void throwEnd(bool cut_short);
    void kill();
    void watched(pid_t pid);
    void closeAll();

    ConfinedNames names_;
    std::filesystem::path program_;
    ConfinedLimits limits_;
    std::uint64_t address_space_mib_;
    std::uint64_t program_bound_mib_;
    std::uint64_t answer_cap_;
    std::uint64_t answered_ = 0;  // frame bytes so far, headers included
    std::uint64_t frame_left_ = 0;
    std::int64_t deadline_ns_ = 0;  // steady clock
    std::int64_t next_watch_ns_ = 0;
    pid_t owner_;  // the process this one belongs to
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int answer_ = -1;
    int report_ = -1;
    int input_ = -1;      // the kit's end of the input socket
    int status_fd_ = -1;  // the program's /proc/<pid>/status, opened at the first watch
    bool status_unreadable_ = false;
    std::unique_ptr<char[]> buffer_;
    std::size_t buffered_ = 0, taken_ = 0;
    std::shared_ptr<detail::ServerInstance> server_;  // a worker's
    std::unique_ptr<detail::HeldMemory> held_;
    bool spawned_ = false;
    bool gone_ = false;   // its pidfd said it has ended
    bool ended_ = false;  // its end taken
    // What the program (and its server) said of its end, and its exit status.
    bool said_done_ = false, said_memory_ = false, said_cpu_ = false, killed_ = false;
    bool took_ = false;                // a worker said it has the work (it began)
    bool signalled_ = false;           // a kill was sent
    mutable bool distrusted_ = false;  // its answer was found inconsistent
    bool over_memory_ = false;
    int said_signal_ = 0, said_no_worker_ = 0, said_no_close_ = 0;
    std::int32_t said_address_space_mib_ = 0, said_cpu_seconds_ = 0;
    // What a worker that took other work before held beyond a fresh worker as it was given this
    // work, bytes: not counted against this work's memory limit.
    std::uint64_t held_before_ = 0;
    bool server_gone_ = false;  // a worker's server ended before it started the worker
    std::optional<int> status_;
};

// A program run as fork servers (confinedChild.h: serve): each started with posix_spawn, it
// gives each start() a worker, which then runs as a ConfinedProcess does. Safe to use from
// several threads: up to one server a processor serves them side by side. A server that has
// ended, or stops answering, is replaced. One that stops answering (work given to it not started
// within the work's deadline) takes no more work, and is ended once the work on it is done, or at
// the latest deadline of that work (by a thread of the kit's, whether or not that work is looked
// at then): a deadline ends its own work only. Nothing waits for a server ended so to go (a
// tracer may hold it): it is reaped as it goes. However a server ends, what its workers started
// ends with them, those waiting for other work included: a server that ends between works
// (killed from outside, as by the OOM killer) has its waiting workers' groups ended within a
// second, by the kit's reaper thread, with no further work given.
//
// The servers belong to the process that started them: a forked child of it neither uses nor
// stops them (it starts its own), and its exit is immediate. A server takes no limit of its own
// and does no work on outside data; it ends when this process closes its socket or ends, and its
// workers end with it.
class ConfinedServer {
public:
    // `most`: the servers at most (0: one a processor).
    ConfinedServer(std::filesystem::path program, std::vector<std::string> args,
                   std::vector<std::string> environment, ConfinedNames names, std::size_t most = 0);
    ~ConfinedServer();
    ConfinedServer(const ConfinedServer&) = delete;
    ConfinedServer& operator=(const ConfinedServer&) = delete;

    // A worker for one piece of work, given `args`; as the ConfinedProcess constructor.
    std::unique_ptr<ConfinedProcess> start(const std::vector<std::string>& args,
                                           ConfinedInput input, const ConfinedLimits& limits,
                                           std::uint64_t answer_cap);

    // For tests only: the process ids of this process's servers that take work now.
    std::vector<pid_t> server_pids_for_testing() const;

private:
    struct Pool;
    Pool& pool() const;
    // A server for work due by `deadline_ns` (steady clock).
    std::shared_ptr<detail::ServerInstance> choose(Pool& pool, std::int64_t deadline_ns);

    std::filesystem::path program_;
    std::vector<std::string> args_, environment_;
    ConfinedNames names_;
    std::size_t most_;
    mutable std::atomic<Pool*> pool_{nullptr};
};

}  // namespace tavex
