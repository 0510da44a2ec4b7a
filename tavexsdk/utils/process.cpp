/*
 * Turns SpawnOptions into posix_spawn file actions and attributes, starts the child from an
 * argument vector, and reaps it. The char* arrays passed to posix_spawn point into local string
 * copies that stay alive until the call returns. File actions run in the child in the order they
 * were added: dup2 pairs, then /dev/null opens, then the close-from.
 */
#include "utils/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "utils/errors.h"

extern char** environ;

namespace tavex {

namespace {

// The pointers alias the buffers in texts, so texts must outlive them and stay unchanged while
// they are used; the trailing nullptr ends the array.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (std::string& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

int spawn_process(const std::vector<std::string>& argv, pid_t& pid, const SpawnOptions& options) {
    if (argv.empty()) return EINVAL;
    std::vector<std::string> args = argv;
    const std::vector<char*> c_argv = pointers(args);
    std::vector<std::string> env_texts = options.environment.value_or(std::vector<std::string>{});
    const std::vector<char*> c_env = pointers(env_texts);
    // An environment given as an empty vector leaves c_env holding just nullptr, so the child gets
    // no variables rather than this process's.
    char* const* envp = options.environment ? c_env.data() : environ;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (const auto& [from, to] : options.dup2)
        posix_spawn_file_actions_adddup2(&actions, from, to);
    for (const int fd : options.null)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    // This runs after the duplicates and opens, so a target number at or above close_from is
    // closed again.
    if (options.close_from >= 0)
        posix_spawn_file_actions_addclosefrom_np(&actions, options.close_from);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    if (options.default_signals) {
        sigfillset(&defaults);
    } else {
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGTERM);
        sigaddset(&defaults, SIGPIPE);
    }
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr,
                             static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                (options.new_session ? POSIX_SPAWN_SETSID : 0)));

    const int err = options.search_path
                        ? ::posix_spawnp(&pid, c_argv[0], &actions, &attr, c_argv.data(), envp)
                        : ::posix_spawn(&pid, c_argv[0], &actions, &attr, c_argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return err;
}

int wait_process(pid_t pid) {
    int status = 0;
    // Interrupted waits are retried; any other failure, such as ECHILD, throws.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            throw OSError(std::string("cannot wait for a child: ") + std::strerror(errno));
    }
    // A child killed by SIGKILL (9) returns -9; a child that exits with status 3 returns 3.
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return WEXITSTATUS(status);
}

}  // namespace tavex
