// The program's side of a confined decoder (confinedProcess.h): compiled into each reader program
// (confinedChild.cpp), which links no kit library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tavex::confined {

// For a program started by ConfinedProcess, first thing in main: takes the arguments the kit put
// before the program's own (its pid and the limits), ends with the parent (or at once when the
// parent is already another), sets the limits (hard ones: the program cannot lift them) and the
// end reports, and waits for the kit to watch it. Returns the index in argv of the program's first
// own argument. Arguments it cannot take end the process with kExitUsage.
int start(int argc, char** argv);

// For a fork server: `prepare` once (load and set up what every worker shares), then for each
// request of the kit a worker process that sets up as start() does and calls `work` with the
// request's arguments, its input on descriptor 0 and its answer on 3; a worker that returns from
// `work` has answered in full (finish()). A worker that cannot be started is reported to the kit
// with the reason. Returns when the kit closes the socket or the process that started the server
// ends (a forked child of that process may still hold the socket), its workers ended first, each
// with its process group.
// Each worker is forked ahead of its request, and while it waits makes `reserve` bytes of heap
// its own, so that neither the fork nor the first writes to that memory are on the request's way.
// A worker whose `work` returns true (it left nothing behind that could change the next piece of
// work) may take further requests with the same limits, one after another: forks are dear where
// the system serialises them, as virtual machines do. The worker can only decline; the server
// decides from what the system says of the worker (its memory, stack and processor time, against
// a fresh worker's and its limit); a heap grown by up to `reserve` more is kept for the next
// request and counted as a fresh worker's. Before each request, the stack below `work` is cleared.
int serve(const std::function<void()>& prepare,
          const std::function<bool(const std::vector<std::string>&)>& work,
          std::size_t reserve = 0);

// The answer on descriptor 3, buffered. Large blocks are written straight from their memory.
class Answer {
public:
    Answer();
    ~Answer();
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;

    void put(const void* data, std::size_t n);
    template <class T>
    void put(T value) {
        put(&value, sizeof value);
    }
    // A frame header: the tag and the payload length that follows.
    void frame(char tag, std::uint64_t length);
    // A whole frame of text.
    void text(char tag, std::string_view text);
    void flush();

private:
    std::string buffer_;
};

// Answered in full: says so and ends the process with status 0 (the answer flushed by the
// caller). Nothing is freed: the process ends here.
[[noreturn]] void finish();

// Ends the process as out of its address space (a new-handler, or a library's own report of a
// failed allocation), saying which limit on it applied.
[[noreturn]] void out_of_memory();

}  // namespace tavex::confined
