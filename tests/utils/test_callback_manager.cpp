/*
 * Tests for CallbackManager as seen from outside: a notification pass calls the registered
 * callbacks in registration order, keeps duplicates and drops their return values. A callback
 * added during a pass runs in that same pass. An exception ends the pass and reaches the caller,
 * and every callback stays registered. Registering from another thread while passes run loses no
 * callback.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "utils/callback_manager.h"

namespace tavex {
namespace {

TEST(CallbackManager, CallsInOrderKeepsDuplicatesAndIgnoresResults) {
    CallbackManager manager;
    manager._notify_callbacks();  // empty: nothing happens

    std::string trace;
    auto a = [&] { trace += "a"; };
    manager.register_callback(a);
    manager.register_callback([&] { trace += "b"; });
    manager.register_callback(a);
    // A callback returning int still registers, and its 42 is discarded; only its side effect on
    // the trace counts.
    manager.register_callback([&]() -> int {
        trace += "c";
        return 42;
    });
    manager._notify_callbacks();
    EXPECT_EQ(trace, "abac");
    manager._notify_callbacks();
    EXPECT_EQ(trace, "abacabac");
}

TEST(CallbackManager, CallbackRegisteredDuringPassRunsInThatPass) {
    CallbackManager manager;
    std::string trace;
    bool added = false;
    manager.register_callback([&] {
        trace += "1";
        if (!added) {
            added = true;
            // Guarded by `added` so only the first pass adds "n"; that pass already shows "12n",
            // so the new callback ran after "2" within the same pass.
            manager.register_callback([&] { trace += "n"; });
        }
    });
    manager.register_callback([&] { trace += "2"; });
    manager._notify_callbacks();
    EXPECT_EQ(trace, "12n");
    manager._notify_callbacks();
    EXPECT_EQ(trace, "12n12n");
}

TEST(CallbackManager, ThrowingCallbackEndsThePassAndReachesTheCaller) {
    CallbackManager manager;
    std::string trace;
    manager.register_callback([&] { trace += "1"; });
    manager.register_callback([&] {
        trace += "2";
        throw std::runtime_error("second failed");
    });
    manager.register_callback([&] { trace += "3"; });
    EXPECT_THROW(manager._notify_callbacks(), std::runtime_error);
    EXPECT_EQ(trace, "12");
    // The second pass stops at "2" again, and size() stays 3, so the throwing callback was not
    // removed.
    EXPECT_THROW(manager._notify_callbacks(), std::runtime_error);
    EXPECT_EQ(trace, "1212");
    EXPECT_EQ(manager.size(), 3u);

    CallbackManager with_empty;
    // An empty function object is accepted at registration and only fails with bad_function_call
    // when the pass calls it.
    with_empty.register_callback(CallbackManager::Callback{});
    EXPECT_THROW(with_empty._notify_callbacks(), std::bad_function_call);
}

TEST(CallbackManager, RegisteringFromAnotherThreadDuringNotificationsIsSafe) {
    CallbackManager manager;
    std::atomic<int> calls{0};
    manager.register_callback([&] { ++calls; });
    std::atomic<bool> done{false};
    std::thread notifier([&] {
        while (!done) manager._notify_callbacks();
    });
    for (int i = 0; i < 2000; ++i) manager.register_callback([&] { ++calls; });
    done = true;
    notifier.join();
    calls = 0;
    manager._notify_callbacks();
    // The counter is reset after the join, so only this last pass counts: the first callback plus
    // all 2000 added while the notifier ran gives 2001.
    EXPECT_EQ(calls.load(), 2001);
}

}  // namespace
}  // namespace tavex
