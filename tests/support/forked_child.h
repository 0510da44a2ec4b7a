// A child forked while the test's other threads use the kit, and how it ended: one that waits on a
// lock it inherited held never ends, and is told apart by its alarm.
#pragma once

#include <cxxabi.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <typeinfo>

#include "test_support.h"

namespace tavex::testing {

enum class ChildEnd { Passed, Failed, Hung, NotStarted };

// This process ends, by SIGALRM, after kPatience: for a process that may hang.
inline void end_after_patience() {
    ::signal(SIGALRM, SIG_DFL);
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    ::pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
    ::alarm(static_cast<unsigned>(kPatience.count()));
}

// Forks a child that runs `body` and exits 0 where it returns true, 1 where false or where it
// throws (said on stderr); after kPatience its alarm ends it. -1 where fork failed. The child
// leaves by _exit: it runs none of the parent's exit handlers, and a throw never unwinds into the
// test that forked it, which would go on running the test program beside the parent.
template <class Body>
pid_t fork_child(Body body) {
    const pid_t child = ::fork();
    if (child != 0) return child;
    end_after_patience();
    bool passed = false;
    try {
        passed = body();
    } catch (...) {
        // The thrown type, demangled, and what() where it has one.
        const std::type_info* type = abi::__cxa_current_exception_type();
        int status = -1;
        char* name = type ? abi::__cxa_demangle(type->name(), nullptr, nullptr, &status) : nullptr;
        std::string said = status == 0 ? name : type ? type->name() : "an unknown exception";
        std::free(name);
        try {
            throw;
        } catch (const std::exception& e) {
            said += std::string(": ") + e.what();
        } catch (...) {
        }
        std::fprintf(stderr, "forked child %d threw %s\n", static_cast<int>(::getpid()),
                     said.c_str());
    }
    ::_exit(passed ? 0 : 1);
}

// Waits for a child of fork_child() and says how it ended.
inline ChildEnd reap_child(pid_t child) {
    if (child < 0) return ChildEnd::NotStarted;
    int status = 0;
    pid_t done;
    while ((done = ::waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    if (done != child) return ChildEnd::NotStarted;
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) return ChildEnd::Hung;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ChildEnd::Passed : ChildEnd::Failed;
}

// How the children of a run ended, counted.
class ChildEnds {
public:
    void add(ChildEnd end) { ++count_[static_cast<int>(end)]; }
    bool all_passed() const { return count_[0] == total(); }
    std::string text() const {
        static const char* const kNames[] = {"passed", "failed", "hung", "not started"};
        std::string text;
        for (int i = 0; i < 4; ++i)
            text += (i ? ", " : "") + std::to_string(count_[i]) + " " + kNames[i];
        return text;
    }

private:
    int total() const { return count_[0] + count_[1] + count_[2] + count_[3]; }
    int count_[4] = {};  // by ChildEnd
};

}  // namespace tavex::testing
