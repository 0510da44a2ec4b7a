// A confined program for the tests of confinedProcess.h: it does what its first own argument
// says, as a program started per use, or as a fork server's worker ("--serve").
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "utils/confined/confinedChild.h"
#include "utils/confined/confinedFrames.h"

namespace confined = tavex::confined;

namespace {

// Deeper without end, as a hostile file can make a recursive parser go.
volatile bool deeper = true;
int recurse(int depth) {
    volatile char block[4096];
    block[0] = static_cast<char>(depth);
    if (deeper) return recurse(depth + 1) + block[0];
    return block[0];
}

// True where the worker may take further work: "pid" and "leave" only, so that every other mode
// is what it was alone in its process.
bool act(const std::vector<std::string>& args) {
    const std::string mode = args.empty() ? "" : args[0];
    const auto arg = [&](std::size_t i) {
        return i < args.size() ? std::atoll(args[i].c_str()) : 0;
    };
    confined::Answer answer;
    if (mode == "answer") {  // COUNT frames 'A' of SIZE bytes, frame i filled with i
        for (long long i = 0; i < arg(1); ++i) {
            answer.frame('A', static_cast<std::uint64_t>(arg(2)));
            const std::string payload(static_cast<std::size_t>(arg(2)), static_cast<char>(i));
            answer.put(payload.data(), payload.size());
        }
    } else if (mode == "pid") {  // its own process id, having kept KEEP MiB, spun until its
                                 // processor time reached MS ms, and used and freed HEAP MiB
        // Kept mapped apart from the heap, as a library's own mapping is.
        if (const std::size_t keep = static_cast<std::size_t>(arg(1)) << 20; keep > 0) {
            void* block =
                ::mmap(nullptr, keep, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (block != MAP_FAILED) std::memset(block, 1, keep);
        }
        // Taken from the heap, which keeps it once freed (as the image reader's heap keeps blocks
        // of up to 32 MiB).
        if (const std::size_t heap = static_cast<std::size_t>(arg(3)) << 20; heap > 0) {
            ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
            ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
            auto* block = static_cast<volatile char*>(std::malloc(heap));
            if (block != nullptr) {
                for (std::size_t at = 0; at < heap; at += 4096) block[at] = 1;
                std::free(const_cast<char*>(block));
            }
        }
        const auto used = [] {
            timespec t{};
            ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
            return t.tv_sec * 1000 + t.tv_nsec / 1000000;
        };
        while (used() < arg(2)) {
        }
        answer.text('A', std::to_string(::getpid()));
    } else if (mode == "echo") {  // the input back, as one frame
        std::string input;
        char buffer[1 << 16];
        for (ssize_t n; (n = ::read(confined::kInputFd, buffer, sizeof buffer)) != 0;)
            if (n > 0) input.append(buffer, static_cast<std::size_t>(n));
        answer.frame('A', input.size());
        answer.put(input.data(), input.size());
    } else if (mode == "crash") {
        answer.flush();
        *static_cast<volatile int*>(nullptr) = 1;
    } else if (mode == "abort") {
        std::abort();
    } else if (mode == "stack") {
        recurse(0);
    } else if (mode == "alloc") {  // more than any address space the tests give
        std::vector<char*> blocks;
        for (;;) {
            char* block = new char[std::size_t{16} << 20];
            std::memset(block, 1, std::size_t{16} << 20);
            blocks.push_back(block);
        }
    } else if (mode == "spin") {
        volatile unsigned long turns = 0;
        for (;;) turns = turns + 1;
    } else if (mode == "sleep") {  // says it runs, then stalls; with "child", a child of its own
                                   // (none of its descriptors held) stalls too
        if (args.size() > 1 && args[1] == "child" && ::fork() == 0) {
            ::close_range(0, ~0U, 0);
            for (;;) ::pause();
        }
        answer.text('A', "running");
        answer.flush();
        for (;;) ::pause();
    } else if (mode == "cut") {  // a frame that ends before its length
        answer.frame('A', 100);
        answer.put("0123456789", 10);
    } else if (mode == "flood") {  // a frame longer than any answer the kit takes
        answer.frame('A', std::uint64_t{1} << 40);
        answer.put("0123456789", 10);
    } else if (mode == "exit") {  // as a library that gives up may end its process
        answer.flush();
        std::exit(static_cast<int>(arg(1)));
    } else if (mode == "stall") {  // a long frame, stalled a fifth of the way
        answer.frame('A', 1 << 20);
        const std::string part(200000, 'a');
        answer.put(part.data(), part.size());
        answer.flush();
        for (;;) ::pause();
    } else if (mode == "holder") {  // a child of its own holds its channels, then "done"/"crash"
        const pid_t holder = ::fork();
        if (holder == 0) {
            for (;;) ::pause();
        }
        answer.text('H', std::to_string(holder));
        answer.flush();
        if (args.size() > 1 && args[1] == "crash") *static_cast<volatile int*>(nullptr) = 1;
    } else if (mode == "leave") {  // leaves a child of its own running (none of its descriptors
                                   // held), says its pid, and would take further work
        const pid_t left = ::fork();
        if (left == 0) {
            ::close_range(0, ~0U, 0);
            for (;;) ::pause();
        }
        answer.text('A', std::to_string(left));
    } else if (mode == "input") {  // its parent's pid, once the input has ended
        char buffer[4096];
        for (ssize_t n; (n = ::read(confined::kInputFd, buffer, sizeof buffer)) != 0;)
            if (n < 0 && errno != EINTR) break;
        answer.text('A', std::to_string(::getppid()));
    } else if (mode == "hold") {  // holds MIB of memory, and its parent's pid once PATH exists
        const std::size_t bytes = static_cast<std::size_t>(arg(1)) << 20;
        char* block = static_cast<char*>(std::malloc(bytes + 1));
        std::memset(block, 1, bytes + 1);
        struct stat st {};
        while (::stat(args.at(2).c_str(), &st) != 0) ::usleep(10000);
        answer.text('A', std::to_string(::getppid()) + " " + std::to_string(block[bytes / 2]));
    } else if (mode == "await") {  // says it waits, then "done" once PATH exists
        answer.text('A', "waiting");
        answer.flush();
        struct stat st {};
        while (::stat(args.at(1).c_str(), &st) != 0) ::usleep(10000);
        answer.text('A', "done");
    } else if (mode == "reserve") {  // maps RESERVE MiB and writes TOUCH MiB of it
        const std::size_t reserve = static_cast<std::size_t>(arg(1)) << 20;
        void* block = ::mmap(nullptr, reserve, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (block == MAP_FAILED) confined::out_of_memory();
        std::memset(block, 1, static_cast<std::size_t>(arg(2)) << 20);
        answer.text('A', "held");
    } else if (mode == "limits") {  // its limits, soft and hard; and whether it can lift them
        std::string text;
        for (const auto& [name, resource] :
             {std::pair{"AS", RLIMIT_AS}, std::pair{"CPU", RLIMIT_CPU},
              std::pair{"STACK", RLIMIT_STACK}, std::pair{"CORE", RLIMIT_CORE}}) {
            rlimit r{};
            ::getrlimit(resource, &r);
            const rlimit lifted{r.rlim_max, RLIM_INFINITY};
            const bool lifts = r.rlim_max != RLIM_INFINITY && ::setrlimit(resource, &lifted) == 0;
            text += std::string(name) + " " + std::to_string(r.rlim_cur) + " " +
                    std::to_string(r.rlim_max) + (lifts ? " lifted\n" : " held\n");
        }
        answer.text('A', text);
    }
    answer.flush();
    return mode == "pid" || mode == "leave";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--serve") == 0) return confined::serve([] {}, act);
    const int first = confined::start(argc, argv);
    act(std::vector<std::string>(argv + first, argv + argc));
    confined::finish();
}
