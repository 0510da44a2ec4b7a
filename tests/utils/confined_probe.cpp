// A confined program for the tests of confinedProcess.h: it does what its first own argument
// says, as a program started per use, or as a fork server's worker ("--serve").
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "utils/confinedChild.h"
#include "utils/confinedFrames.h"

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

void act(const std::vector<std::string>& args) {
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
    } else if (mode == "sleep") {  // says it runs, then stalls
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
    }
    answer.flush();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--serve") == 0) return confined::serve([] {}, act);
    const int first = confined::start(argc, argv);
    act(std::vector<std::string>(argv + first, argv + argc));
    confined::finish();
}
