// A confined process (confinedProcess.h) ends with whatever it started: each leads a process group
// of its own (a spawned program its session, a fork server's worker a group in its server's
// session), and whoever ends it, or finds it ended, ends that group. Both sides use this: the
// reader programs link no kit library, so it needs nothing but the C library.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace tavex::confined {

// SIGKILL to the process of `pidfd` and to the process group it leads. The group is reached
// through the pidfd where the system can (Linux 6.9 and later): then it is the group the process
// led, even once the process has been reaped. Else by its number, when `pid` is given: only by
// the process's parent before it reaps it, while the number cannot have been taken again.
inline void kill_group(int pidfd, pid_t pid) {
    constexpr unsigned kProcessGroup = 1u << 2;  // PIDFD_SIGNAL_PROCESS_GROUP
    if (pidfd < 0) return;
    ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0u);
    if (::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, kProcessGroup) != 0 && pid > 0)
        ::kill(-pid, SIGKILL);
}

}  // namespace tavex::confined
