// Third-party decoders of outside data (the model importer, OpenCV's image codecs) run in a
// process of the kit's own, under limits, so that whatever a file makes them do (crash, abort,
// recurse without end, allocate what a few bytes claim, work for minutes) ends there and not in
// the program. This is the kit's side; confinedChild.h is the program's, confinedFrames.h what
// they say to each other.
//
// - A program is started with posix_spawn (ConfinedProcess), or forked for each piece of work by
//   a fork server started so once (ConfinedServer): a program that loads many libraries then
//   starts in a millisecond.
// - It sets its own limits before it reads anything: address space, processor time, stack, no
//   core file; the kernel's OOM killer takes it first. It ends with its parent: a parent-death
//   signal, then a check that the parent is still the one that started it.
// - The kit waits for it and kills it through a pidfd, within a wall-clock deadline that covers
//   the whole use, reading the answer and building from it included.
// - How it ended is told by the program itself on a socket of its own (done, out of memory, out
//   of processor time, a fault signal), and by its exit status where the kit can still wait for
//   it: an application that ignores SIGCHLD, or reaps every child itself, loses no end.
#pragma once

#include <sys/types.h>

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
    std::uint64_t memory_mib = 2048;      // address space
    std::uint64_t cpu_seconds = 60;       // processor time
    std::uint64_t timeout_seconds = 120;  // wall clock, from the start to the end of the use
};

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
//   Memory        "<worker> needed more than N MiB for it (<memory setting>)"
//   Cpu           "<worker> took longer than N s of processor time on it (<cpu setting>)"
//   Timeout       "<worker> took longer than N s on it (<timeout setting>)"
//   Killed        "the <program> was killed while it <verb> it"
//   Status        "the <program> ended with status N"
//   Start         "the <program> '<path>' cannot be started: [Errno N] <text>"
//   Inconsistent  "the <program>'s answer is inconsistent: <what>"
class ConfinedError : public ValueError {
public:
    enum class Kind { Start, Crash, Memory, Cpu, Timeout, Killed, Status, Inconsistent };
    ConfinedError(Kind kind, const std::string& message) : ValueError(message), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// The input a program reads on its descriptor 0.
struct ConfinedInput {
    // A descriptor of this process (a regular file, say) that the program reads; it is shared,
    // not taken: the caller closes it. -1: none.
    int fd = -1;
    // Or bytes sent over a socket as the program reads them (send_input()).
    bool send = false;
};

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

    // Sends the input (ConfinedInput::send) as the program reads it, then closes it. A program
    // that ends or stops reading first: the failure its end says (as finish()).
    void send_input(std::string_view bytes);

    // The next frame of the answer: its tag and payload length, or nothing at the answer's end,
    // however the program ended there (finish() says how). The previous frame must have been
    // read whole. The program's end, a frame cut short or a
    // length past the answer's cap: ConfinedError (of the end, else Inconsistent); past the
    // deadline: Timeout, the program killed.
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
        read(&value, sizeof value);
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
    ConfinedProcess(ConfinedNames names, const ConfinedLimits& limits, std::uint64_t answer_cap);
    void fill(void* dst, std::size_t n, bool frame_header);
    bool waitFor(int fd, short events, std::int64_t until_ns);
    // Takes the end reports there are until `until_ns`, the report channel's end, or (with
    // `pidfd_only`) a worker's pidfd, or (with `until_done`) the program's word that it is done.
    void readReports(std::int64_t until_ns, bool pidfd_only, bool until_done);
    // Until the program is gone, its reports read and its exit status taken where it can be:
    // within the deadline (then killed), or killed at once.
    void awaitEnd(bool kill_first);
    [[noreturn]] void timedOut();
    // The failure its end says, if any; else Inconsistent when the answer was cut short.
    void throwEnd(bool cut_short);
    void kill();
    void closeAll();

    ConfinedNames names_;
    ConfinedLimits limits_;
    std::uint64_t answer_cap_;
    std::uint64_t answered_ = 0;  // frame bytes so far, headers included
    std::uint64_t frame_left_ = 0;
    std::int64_t deadline_ns_ = 0;  // steady clock
    pid_t pid_ = -1;                // a spawned program's; a worker's is not ours to wait for
    int pidfd_ = -1;
    int answer_ = -1;
    int report_ = -1;
    int input_ = -1;  // the kit's end of the input socket
    bool spawned_ = false;
    bool ended_ = false;
    // What the program (and its server) said of its end, and its exit status.
    bool said_done_ = false, said_memory_ = false, said_cpu_ = false, killed_ = false;
    int said_signal_ = 0;
    std::optional<int> status_;
};

// A program run as a fork server (confinedChild.h: serve): started once with posix_spawn, it
// forks one worker for each start(), which then runs as a ConfinedProcess does. Safe to use
// from several threads; a server that has ended is started again.
//
// The server takes no limit of its own and does no work on outside data. It ends when this
// process closes its socket (this process's end, however it comes), and its workers end with
// it; it has no parent-death signal, which would tie it to the thread that started it.
class ConfinedServer {
public:
    ConfinedServer(std::filesystem::path program, std::vector<std::string> args,
                   std::vector<std::string> environment, ConfinedNames names);
    ~ConfinedServer();
    ConfinedServer(const ConfinedServer&) = delete;
    ConfinedServer& operator=(const ConfinedServer&) = delete;

    // A worker for one piece of work, given `args`; as the ConfinedProcess constructor.
    std::unique_ptr<ConfinedProcess> start(const std::vector<std::string>& args,
                                           ConfinedInput input, const ConfinedLimits& limits,
                                           std::uint64_t answer_cap);
    // The server's process id while it runs (for tests), else -1.
    pid_t pid() const;

private:
    bool startServer(int& err);
    void stopServer();

    std::filesystem::path program_;
    std::vector<std::string> args_, environment_;
    ConfinedNames names_;
    mutable std::mutex mutex_;
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int control_ = -1;
};

}  // namespace tavex
