// A confined process (confinedProcess.h) ends with whatever it started: each leads a process group
// of its own (a spawned program its session, a fork server's worker a group in its server's
// session), and whoever ends it, or finds it ended, ends that group. Both sides use this: the
// reader programs link no kit library, so it needs nothing but the C library.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace tavex::confined {

// SIGKILL to the process group that the process of `pidfd` leads, and to the process. The group
// is reached through the pidfd where the system can (Linux 6.9 and later): it is then the group
// the process led, even once the process has been reaped, and a group with no process left in it
// ("no such process") is left at that. A system without that signal reaches the group by its
// number, when `pid` is given: the caller gives it only for its own child that it has not reaped,
// and it is used only while the process is still there (not reaped by an application that ignores
// SIGCHLD or reaps every child), so that the number is still that group's.
inline void kill_group(int pidfd, pid_t pid) {
    constexpr unsigned kProcessGroup = 1u << 2;  // PIDFD_SIGNAL_PROCESS_GROUP
    if (pidfd < 0) return;
    const auto send = [pidfd](int sig, unsigned flags) {
        return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, flags) == 0;
    };
    // (Unknown flags are EINVAL; a system without pidfd_send_signal at all says ENOSYS.)
    if (!send(SIGKILL, kProcessGroup) && (errno == EINVAL || errno == ENOSYS) && pid > 0 &&
        send(0, 0))
        ::kill(-pid, SIGKILL);
    send(SIGKILL, 0);  // one that left its group for another is not in it
}

}  // namespace tavex::confined
