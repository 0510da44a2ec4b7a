// Process-wide state of the kit, as a child forked at any moment finds it.
//
// A function-local static is made on first use under a guard: a child forked while another thread
// makes it finds the guard taken by a thread it does not have, and its own first use waits for
// ever. Worse, pthread_atfork, which such an initialiser would call to register its handlers,
// waits for the lock that fork() holds while it runs, so a fork during a first use is all but
// sure to catch it. So whatever a forked child may use is made while the library loads, with its
// fork handlers: a namespace-scope ProcessWide<T>. And every lock of it that a child may take is
// held by the forking thread across fork(), so that the child finds it free.
//
// A lock held across fork is a leaf: under it the kit takes no other such lock, and a handler
// waits for nothing that needs one, so the handlers never wait on each other, whatever order they
// run in. ForkHeldMutex checks the first half where each is taken.
#pragma once

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <concepts>
#include <cstdlib>
#include <mutex>

namespace tavex {

// The lock of process-wide state held across fork(). A thread that takes one while it holds
// another ends the program, in every build: the forking thread takes them all, one after another,
// so such a nesting is a hang of fork() waiting to happen, however seldom a fork meets it. So
// nothing whose release may take another such lock (a value, an array, a buffer) is let go under
// one: it is swapped out under the lock and let go after.
class ForkHeldMutex {
public:
    ForkHeldMutex() = default;
    ForkHeldMutex(const ForkHeldMutex&) = delete;
    ForkHeldMutex& operator=(const ForkHeldMutex&) = delete;

    void lock() {
        if (held_ != nullptr) nested();
        mutex_.lock();
        held_ = this;
    }
    void unlock() {
        held_ = nullptr;
        mutex_.unlock();
    }
    // The forking thread's: it takes every such lock before fork() (so not checked), and lets
    // them go after, in the parent and in the child.
    void lockForFork() { mutex_.lock(); }
    void unlockAfterFork() { mutex_.unlock(); }

private:
    [[noreturn]] static void nested() {
        static constexpr char kSays[] =
            "tavex: a lock held across fork() was taken under another: a fork could hang\n";
        (void)!::write(STDERR_FILENO, kSays, sizeof kSays - 1);
        std::abort();
    }

    std::mutex mutex_;
    // The one this thread holds. Constant-initialised: no guard, no initialiser to run.
    static inline constinit thread_local const ForkHeldMutex* held_ = nullptr;
};

// Whether T's locks are held across fork(): lockForFork() in the forking thread before it forks,
// unlockAfterFork() in the parent and in the child after.
template <class T>
concept HeldAcrossFork = requires(T& t) {
    t.lockForFork();
    t.unlockAfterFork();
};

// The one T of the process, made as the library loads and never destroyed (what it hands out may
// outlive everything else). Declare one at namespace scope:
//     const ProcessWide<Pool> pool_made_at_load;
// and reach it anywhere through ProcessWide<Pool>::get(). Used by another object's initialiser
// before its own has run, it is made there, still as the library loads, on the one thread.
template <class T>
class ProcessWide {
public:
    ProcessWide() { get(); }

    static T& get() {
        T* made = made_.load(std::memory_order_acquire);
        return made != nullptr ? *made : make();
    }

private:
    static T& make() {
        T* fresh = new T;
        T* first = nullptr;
        if (!made_.compare_exchange_strong(first, fresh, std::memory_order_acq_rel)) {
            delete fresh;
            return *first;
        }
        if constexpr (HeldAcrossFork<T>) ::pthread_atfork(&prepare, &after, &after);
        return *fresh;
    }
    static void prepare() { made_.load(std::memory_order_acquire)->lockForFork(); }
    static void after() { made_.load(std::memory_order_acquire)->unlockAfterFork(); }

    // Constant-initialised: no guard of its own.
    static constinit inline std::atomic<T*> made_{nullptr};
};

}  // namespace tavex
