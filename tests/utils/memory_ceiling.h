// Runs a decode in a child process whose address space may grow only a little: a decoder that
// allocates what its input merely claims (or builds what a small input fans out to) runs out of
// memory there, and the test sees it, instead of the test process paying for it.
#pragma once

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <new>
#include <string>

#include "peak_rss.h"
#include "utils/errors.h"
#include "utils/sanitizers.h"

namespace tavex::testing {

enum class DecodeOutcome { Returned, DecodeError, OutOfMemory, OtherError, Crashed };

inline const char* outcome_name(DecodeOutcome o) {
    switch (o) {
        case DecodeOutcome::Returned:
            return "returned";
        case DecodeOutcome::DecodeError:
            return "DecodeError";
        case DecodeOutcome::OutOfMemory:
            return "out of memory";
        case DecodeOutcome::OtherError:
            return "another error";
        case DecodeOutcome::Crashed:
            return "crashed";
    }
    return "?";
}

// Sanitizers reserve terabytes of address space up front, so no ceiling can be set under them.
inline constexpr bool kCanCapMemory = !kSanitized;

// `decode` runs with at most `headroom` bytes of address space beyond what the process maps now.
inline DecodeOutcome decode_under_memory_ceiling(const std::function<void()>& decode,
                                                 std::size_t headroom) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        long pages = 0;
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
            std::fclose(f);
        }
        const rlim_t limit = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + headroom;
        const rlimit r{limit, limit};
        if (pages == 0 || ::setrlimit(RLIMIT_AS, &r) != 0) ::_exit(90);
        int code = 0;
        try {
            decode();
        } catch (const DecodeError&) {
            code = 1;
        } catch (const std::bad_alloc&) {
            code = 2;
        } catch (...) {
            code = 3;
        }
        ::_exit(code);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return DecodeOutcome::Crashed;
    switch (WEXITSTATUS(status)) {
        case 0:
            return DecodeOutcome::Returned;
        case 1:
            return DecodeOutcome::DecodeError;
        case 2:
            return DecodeOutcome::OutOfMemory;
        case 3:
            return DecodeOutcome::OtherError;
        default:
            return DecodeOutcome::Crashed;
    }
}

// Expects `decode` to end in DecodeError within `headroom` bytes of new address space. Run this
// before anything large is decoded in the test process: memory the allocator keeps mapped after
// a big decode would be reused by the child without counting against the ceiling.
inline void expect_refused_within(std::size_t headroom, const std::function<void()>& decode,
                                  const std::string& what) {
    if (!kCanCapMemory) {  // the refusal at least
        EXPECT_THROW(decode(), DecodeError) << what;
        return;
    }
    const DecodeOutcome outcome = decode_under_memory_ceiling(decode, headroom);
    EXPECT_EQ(outcome, DecodeOutcome::DecodeError) << what << ": " << outcome_name(outcome);
}

// What `work` returned in a child process, and how far the child's peak resident size grew
// while it ran (kib -1 when the child could not say, as where the peak cannot be reset: a test
// checks the growth only where peak_measured()). The child's allocator first gives back what it
// holds free, and the peak is reset, so that the growth is the work's own.
struct PeakGrowth {
    long kib = -1;
    bool ok = false;
};

inline PeakGrowth peak_growth(const std::function<bool()>& work) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::malloc_trim(0);
        const bool reset = reset_peak_rss();
        const long before = status_kib("VmRSS");
        bool ok = false;
        try {
            ok = work();
        } catch (...) {
        }
        const long after = status_kib("VmHWM");
        const PeakGrowth got{!reset || before < 0 || after < 0 ? -1 : after - before, ok};
        ::_exit(::write(fds[1], &got, sizeof got) == sizeof got ? 0 : 1);
    }
    ::close(fds[1]);
    PeakGrowth got;
    if (pid < 0 || ::read(fds[0], &got, sizeof got) != sizeof got) got = {};
    ::close(fds[0]);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    return got;
}

}  // namespace tavex::testing
