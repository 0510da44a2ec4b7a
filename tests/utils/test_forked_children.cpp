// A child forked at any moment uses the kit: while another thread makes the process's first load of
// arrays or its first pooled buffer, and while other threads hold the kit's locks (warning through
// a sink, reading pickles). A child that finds a lock or a static's guard held by a thread it does
// not have waits for ever: its alarm ends it, and it counts as hung. Nor does the parent's fork
// wait for ever on a thread that lets a value go under such a lock; and a lock held across fork
// taken under another ends the program, checked.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/forked_child.h"
#include "../support/test_support.h"
#include "utils/archive/npz.h"
#include "utils/errors.h"
#include "utils/media/bufferPool.h"
#include "utils/pickle/pickle.h"
#include "utils/processWide.h"
#include "utils/sanitizers.h"

namespace tavex {
namespace {

using namespace tavex::testing;

// GCC 12's AddressSanitizer does not lock its allocator around fork: a child forked while another
// thread allocates may wait for ever on a lock of the runtime's, not of the kit's.
constexpr const char* kNotUnderSanitizers = "the sanitizers' allocator is not fork-safe";

// State made on first use instead of at load hangs some of 10 children in every round: a few rounds
// of 16 are plenty, and each round is a fresh process, which costs on a busy machine.
constexpr int kFirstUseRounds = 6, kFirstUseChildren = 16;
// A lock not held across fork hangs a child within the first few dozen.
constexpr int kChildrenBesideLockers = 100;

// In a process of its own: a thread makes the process's first use of the kit while this thread
// forks children that use it too; exits 0 where every child passed, and says how they ended.
[[noreturn]] void fork_during_first_use(const std::function<bool()>& first,
                                        const std::function<bool()>& in_child) {
    std::thread thread([&] { (void)first(); });
    std::vector<pid_t> children;
    for (int i = 0; i < kFirstUseChildren; ++i) children.push_back(fork_child(in_child));
    thread.join();
    ChildEnds ends;
    for (const pid_t child : children) ends.add(reap_child(child));
    std::fprintf(stderr, "children: %s\n", ends.text().c_str());
    ::_exit(ends.all_passed() ? 0 : 1);
}

// A first use happens once a process: each round is a fresh process, a death test's.
void fork_during_first_uses(const char* what, const std::function<bool()>& first,
                            const std::function<bool()>& in_child) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int round = 0; round < kFirstUseRounds; ++round)
        EXPECT_EXIT(fork_during_first_use(first, in_child), ::testing::ExitedWithCode(0), "")
            << what << ", round " << round;
}

const NpzEntries kFirstArrays = {{"a", NdArray::from_vector<int32_t>({2}, {7, -7})},
                                 {"b", NdArray::from_vector<double>({3}, {0.5, 1.5, 2.5})}};
const NpzEntries kOtherArrays = {{"c", NdArray::from_vector<int16_t>({4}, {1, 2, 3, 4})}};

bool reads(const std::string& bytes, const NpzEntries& expected) {
    const NpzEntries got = npz_loads(bytes);
    if (got.size() != expected.size()) return false;
    for (std::size_t i = 0; i < got.size(); ++i)
        if (got[i].first != expected[i].first || !got[i].second.equals(expected[i].second))
            return false;
    return true;
}

bool pooled(int bytes, uchar value) {
    cv::Mat m = pooled_mat(1, bytes, CV_8UC1);
    m.setTo(value);
    return cv::countNonZero(m == value) == bytes;
}

// One entry a kind of first use, each a few fresh processes.
TEST(ForkedChildren, UseArraysWhileAnotherThreadMakesTheFirstLoad) {
    if (kSanitized) GTEST_SKIP() << kNotUnderSanitizers;
    const std::string first = npz_dumps(kFirstArrays), other = npz_dumps(kOtherArrays);
    fork_during_first_uses(
        "arrays", [&] { return reads(first, kFirstArrays); },
        [&] { return reads(other, kOtherArrays); });
}

TEST(ForkedChildren, UsePooledBuffersWhileAnotherThreadMakesTheFirst) {
    if (kSanitized) GTEST_SKIP() << kNotUnderSanitizers;
    fork_during_first_uses(
        "pooled buffers", [] { return pooled(70001, 3); }, [] { return pooled(80001, 9); });
}

// While other threads go on using the kit, children forked one after another use it too: each
// finds the locks free that a thread of the parent held at the fork.
void fork_beside_threads_that(const std::function<bool()>& use) {
    ASSERT_TRUE(use());
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            while (!stop) (void)use();
        });
    ChildEnds ends;
    for (int k = 0; k < kChildrenBesideLockers && ends.all_passed(); ++k)
        ends.add(reap_child(fork_child(use)));
    stop = true;
    for (std::thread& thread : threads) thread.join();
    EXPECT_TRUE(ends.all_passed()) << ends.text();
}

TEST(ForkedChildren, WarnWhileOtherThreadsHoldTheSinksLock) {
    if (kSanitized) GTEST_SKIP() << kNotUnderSanitizers;
    // A sink whose copy allocates (its text is too long to be kept inside the string), as a
    // lambda capturing a name does: each warning copies it under the sink's lock.
    auto warned = std::make_shared<std::atomic<int>>(0);
    const WarnSink previous =
        set_warn_sink([warned, name = std::string(200, 'w')](std::string_view, std::string_view) {
            if (name.size() == 200) ++*warned;
        });
    fork_beside_threads_that([&] {
        const int before = warned->load();
        warn("UserWarning", "forked");
        return warned->load() == before + 1;
    });
    set_warn_sink(previous);
}

TEST(ForkedChildren, ReadPicklesWhileOtherThreadsHoldTheRegistrysLock) {
    if (kSanitized) GTEST_SKIP() << kNotUnderSanitizers;
    // A pickle naming an allowed enumeration: its class is looked up under the registry's lock.
    pickle_allow_enum("forked_children.Colour", {{"RED", Value(1)}, {"BLUE", Value(2)}});
    const std::string blue =
        "\x80\x02"
        "cforked_children\nColour\nK\x02\x85R.";
    fork_beside_threads_that([&] {
        const Value v = pickle_loads(blue);
        return v.is_enum() && v.as_enum().name == "BLUE";
    });
}

// In a process of its own, which its alarm ends should a fork hang: a thread registers the
// arrays of `bytes` as an enumeration's members again and again, each time letting go of the last
// owners of the arrays before (slab arrays, whose release takes the slab pool's lock), while this
// thread forks children that load arrays too; exits 0 where every child passed.
[[noreturn]] void fork_while_registering(const std::string& bytes, const std::string& other) {
    end_after_patience();
    std::atomic<int> registered{0};
    std::atomic<bool> stop{false};
    std::thread thread([&] {
        while (!stop) {
            std::vector<std::pair<std::string, Value>> members;
            for (auto& [name, array] : npz_loads(bytes))
                members.emplace_back(name, std::move(array));
            pickle_allow_enum("forked_children.Arrays", members);
            ++registered;
        }
    });
    while (registered < 2) std::this_thread::yield();
    ChildEnds ends;
    for (int k = 0; k < 300 && ends.all_passed(); ++k)
        ends.add(reap_child(fork_child([&] { return npz_loads(other).size() == 1; })));
    stop = true;
    thread.join();
    std::fprintf(stderr, "children: %s, registrations: %d\n", ends.text().c_str(),
                 registered.load());
    ::_exit(ends.all_passed() ? 0 : 1);
}

TEST(ForkedChildren, TheParentForksWhileAnotherThreadLetsRegisteredArraysGo) {
    if (kSanitized) GTEST_SKIP() << kNotUnderSanitizers;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    NpzEntries arrays;
    for (int32_t i = 0; i < 2000; ++i)
        arrays.emplace_back("m" + std::to_string(i), NdArray::from_vector<int32_t>({1}, {i}));
    const std::string other = npz_dumps({{"c", NdArray::from_vector<int16_t>({4}, {1, 2, 3, 4})}});
    EXPECT_EXIT(fork_while_registering(npz_dumps(arrays), other), ::testing::ExitedWithCode(0), "");
}

// Every lock held across fork is a leaf, and each is checked where it is taken.
TEST(ForkHeldLocks, OneTakenUnderAnotherEndsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ForkHeldMutex outer, inner;
    EXPECT_DEATH(
        {
            const std::lock_guard held(outer);
            const std::lock_guard nested(inner);
        },
        "a lock held across fork\\(\\) was taken under another");
    // One after the other, and one under those the forking thread holds, is no nesting.
    { const std::lock_guard first(outer); }
    { const std::lock_guard second(inner); }
    outer.lockForFork();
    { const std::lock_guard held(inner); }
    outer.unlockAfterFork();
}

}  // namespace
}  // namespace tavex
