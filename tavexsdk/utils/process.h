// Child processes started from an argument vector: no shell ever sees the arguments, so a file
// name or option can never turn into a command. The one posix_spawn of the kit: the confined
// readers (confinedProcess.h), the camera probe, gifsicle and the tools start their programs here.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavex {

struct SpawnOptions {
    // Look argv[0] up on the executable search path (PATH) instead of taking it as a path.
    bool search_path = false;
    // Descriptors duplicated in the child, in this order: (descriptor of this process, number in
    // the child).
    std::vector<std::pair<int, int>> dup2{};
    // Descriptors of the child opened on /dev/null (for reading and writing), after dup2.
    std::vector<int> null{};
    // Every descriptor from this number up closed in the child (close_range, else the C
    // library's own way; the spawn fails when neither can): the child holds none of this
    // process's descriptors but those given. -1: they stay as they are (close-on-exec aside).
    int close_from = -1;
    // Every signal at its default action in the child; else SIGTERM and SIGPIPE only.
    bool default_signals = false;
    // The child starts a session of its own: out of the terminal's process group, so that a
    // Ctrl-C or a hang-up sent to the group does not reach it.
    bool new_session = false;
    // The child's whole environment ("NAME=VALUE"); nothing: this process's.
    std::optional<std::vector<std::string>> environment{};
};

// Starts argv[0] with the arguments `argv` (argv[0] included). The child inherits the
// environment and the standard streams (unless `options` say otherwise), and starts with no
// blocked signals and the default actions of the terminate and broken-pipe signals, whatever the
// calling thread has set up. Returns 0 and stores the child's id in `pid`, or returns the errno
// value of the failure (ENOENT: no such program). An empty `argv` is EINVAL.
int spawn_process(const std::vector<std::string>& argv, pid_t& pid,
                  const SpawnOptions& options = {});

// Waits for the child to end and reaps it: its exit status, or minus the number of the signal
// that ended it. OSError when it cannot be waited for (not a child of this process).
int wait_process(pid_t pid);

}  // namespace tavex
