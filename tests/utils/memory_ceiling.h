// Runs a decode in a child process whose address space may grow only a little: a decoder that
// allocates what its input merely claims (or builds what a small input fans out to) runs out of
// memory there, and the test sees it, instead of the test process paying for it.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <new>
#include <string>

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

}  // namespace tavex::testing
