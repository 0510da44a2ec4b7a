// Child processes started from an argument vector: no shell ever sees the arguments, so a file
// name or option can never turn into a command.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace tavex {

struct SpawnOptions {
    // Look argv[0] up on the executable search path (PATH) instead of taking it as a path.
    bool search_path = false;
    // Descriptors duplicated in the child: (descriptor of this process, number in the child).
    std::vector<std::pair<int, int>> dup2{};
};

// Starts argv[0] with the arguments `argv` (argv[0] included). The child inherits the
// environment and the standard streams, and starts with no blocked signals and the default
// actions of the terminate and broken-pipe signals, whatever the calling thread has set up.
// Returns 0 and stores the child's id in `pid`, or returns the errno value of the failure
// (ENOENT: no such program). An empty `argv` is EINVAL.
int spawn_process(const std::vector<std::string>& argv, pid_t& pid,
                  const SpawnOptions& options = {});

// Waits for the child to end and reaps it: its exit status, or minus the number of the signal
// that ended it. OSError when it cannot be waited for (not a child of this process).
int wait_process(pid_t pid);

}  // namespace tavex
