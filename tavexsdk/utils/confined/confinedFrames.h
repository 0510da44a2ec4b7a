// What a confined program (confinedProcess.h) and the kit say to each other, on both sides of the
// process boundary. Both are built from this one description and run on the same machine, so
// numbers are in host order.
//
// Descriptors of the program:
//   0  its input: a file the kit opened for it, the kit's end of a socket the input is sent on,
//      or /dev/null
//   3  its answer (a pipe): a series of frames, each a tag byte, a payload length (uint64) and the
//      payload; the tags are the program's own
//   4  its end report (a socket): the one line the program says of how it ends, written by
//      itself as it ends; a fork server adds the worker's descriptor and exit status
//   5  a fork server's worker: its socket to its server, on which its requests come
// and nothing else of the kit's program. A fork server has its control socket on 4 and /dev/null
// on 0 to 3.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <cstring>

namespace tavex::confined {

inline constexpr int kInputFd = 0;
inline constexpr int kAnswerFd = 3;
inline constexpr int kReportFd = 4;

// Every frame starts so.
inline constexpr std::size_t kFrameHeaderBytes = 1 + sizeof(std::uint64_t);

// Tags the kit uses in every program's answer.
inline constexpr char kWarningFrame = 'W';  // a warning for the user (text)
inline constexpr char kErrorFrame = 'E';    // the work failed; the payload is the library's text

// End reports: a kind byte and a 32-bit value.
inline constexpr char kEndDone = 'D';      // answered in full, exits with status 0
inline constexpr char kEndMemory = 'M';    // ran out of its address space (the value: the limit
                                           // on it that applied, MiB)
inline constexpr char kEndCpu = 'C';       // reached its processor-time limit (the value: the
                                           // limit that applied, s)
inline constexpr char kEndSignal = 'S';    // a fault signal (the value) ended it
inline constexpr char kEndStatus = 'X';    // an exit status (said by exit(), and by a fork
                                           // server of its worker: minus a signal's number)
inline constexpr char kEndStarted = 'P';   // from a fork server, before it hands the request to
                                           // the worker: the worker that takes it (the value:
                                           // its process id; its pidfd comes with this report)
inline constexpr char kEndHeld = 'H';      // from a fork server, before kEndStarted in its
                                           // message (reports may come two in one): what the
                                           // worker (which took other work before) holds beyond
                                           // a fresh worker (the value, KiB): not this work's
inline constexpr char kEndNoWorker = 'F';  // from a fork server: no worker could be started for
                                           // the request (the value: the errno of the failure)
inline constexpr char kEndTook = 'T';      // from a worker, first: it has the request, and works
                                           // on it (before, only its server can be at fault)
inline constexpr char kEndNoClose = 'Q';   // a worker could not close the descriptors it was
                                           // not given (close_range; the value: the errno)
inline constexpr std::size_t kEndReportBytes = 1 + sizeof(std::int32_t);

// The byte the kit sends on descriptor 4 once it watches the program: nothing is read before.
inline constexpr char kGo = 'G';
// The byte the kit sends on a worker's end report once it is done with the worker and never
// signalled it: a worker that answered in full may then take other work.
inline constexpr char kRelease = 'R';

// Exit statuses of a program that reports them itself as well.
inline constexpr int kExitOutOfMemory = 86;
inline constexpr int kExitCpu = 87;
inline constexpr int kExitUsage = 64;
inline constexpr int kExitParentGone = 65;

// Sends `bytes` with up to three descriptors `fds` on a socket (sendmsg's result): how a fork
// server is given a request's descriptors (the end report's first, so that it arrives even when
// the server is short of descriptors), and how it passes them on to a worker.
inline long send_with_fds(int fd, const void* bytes, std::size_t size, const int* fds,
                          std::size_t nfds, int flags = 0) {
    alignas(cmsghdr) char space[CMSG_SPACE(3 * sizeof(int))] = {};
    iovec iov{const_cast<void*>(bytes), size};
    msghdr out{};
    out.msg_iov = &iov;
    out.msg_iovlen = 1;
    if (nfds > 0) {
        out.msg_control = space;
        out.msg_controllen = CMSG_SPACE(nfds * sizeof(int));
        cmsghdr* c = CMSG_FIRSTHDR(&out);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(nfds * sizeof(int));
        std::memcpy(CMSG_DATA(c), fds, nfds * sizeof(int));
    }
    return ::sendmsg(fd, &out, MSG_NOSIGNAL | flags);
}

}  // namespace tavex::confined
