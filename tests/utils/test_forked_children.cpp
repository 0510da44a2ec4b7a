// A child forked at any moment uses the kit: while another thread makes the process's first load of
// arrays or its first pooled buffer, and while other threads hold the kit's locks (warning through
// a sink, reading pickles). A child that finds a lock or a static's guard held by a thread it does
// not have waits for ever: its alarm ends it, and it counts as hung.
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
#include "utils/sanitizers.h"

namespace tavex {
namespace {

using namespace tavex::testing;

// GCC 12's AddressSanitizer does not lock its allocator around fork: a child forked while another
// thread allocates may wait for ever on a lock of the runtime's, not of the kit's.
constexpr const char* kNotUnderSanitizers = "the sanitizers' allocator is not fork-safe";

// In a process of its own: a thread makes the process's first use of the kit while this thread
// forks children that use it too; exits 0 where every child passed, and says how they ended.
[[noreturn]] void fork_during_first_use(const std::function<bool()>& first,
                                        const std::function<bool()>& in_child) {
    std::thread thread([&] { (void)first(); });
    std::vector<pid_t> children;
    for (int i = 0; i < 40; ++i) children.push_back(fork_child(in_child));
    thread.join();
    ChildEnds ends;
    for (const pid_t child : children) ends.add(reap_child(child));
    std::fprintf(stderr, "children: %s\n", ends.text().c_str());
    ::_exit(ends.all_passed() ? 0 : 1);
}

// A first use happens once a process: each round is a fresh process, a death test's.
TEST(ForkedChildren, UseTheKitWhileAnotherThreadMakesItsFirstUse) {
    if (kSanitized) GTEST_SKIP() << kNotUnderSanitizers;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const NpzEntries first_arrays = {{"a", NdArray::from_vector<int32_t>({2}, {7, -7})},
                                     {"b", NdArray::from_vector<double>({3}, {0.5, 1.5, 2.5})}};
    const NpzEntries other_arrays = {{"c", NdArray::from_vector<int16_t>({4}, {1, 2, 3, 4})}};
    const std::string first_bytes = npz_dumps(first_arrays), other_bytes = npz_dumps(other_arrays);
    const auto reads = [](const std::string& bytes, const NpzEntries& expected) {
        const NpzEntries got = npz_loads(bytes);
        if (got.size() != expected.size()) return false;
        for (std::size_t i = 0; i < got.size(); ++i)
            if (got[i].first != expected[i].first || !got[i].second.equals(expected[i].second))
                return false;
        return true;
    };
    const auto pooled = [](int bytes, uchar value) {
        cv::Mat m = pooled_mat(1, bytes, CV_8UC1);
        m.setTo(value);
        return cv::countNonZero(m == value) == bytes;
    };
    const struct {
        const char* what;
        std::function<bool()> first, in_child;
    } cases[] = {
        {"arrays", [&] { return reads(first_bytes, first_arrays); },
         [&] { return reads(other_bytes, other_arrays); }},
        {"pooled buffers", [&] { return pooled(70001, 3); }, [&] { return pooled(80001, 9); }},
    };
    for (const auto& c : cases) {
        for (int round = 0; round < 12; ++round) {
            EXPECT_EXIT(fork_during_first_use(c.first, c.in_child), ::testing::ExitedWithCode(0),
                        "")
                << c.what << ", round " << round;
        }
    }
}

// While other threads go on using the kit, children forked one after another use it too: each
// finds the locks free that a thread of the parent held at the fork.
TEST(ForkedChildren, UseTheKitWhileOtherThreadsHoldItsLocks) {
    if (kSanitized) GTEST_SKIP() << kNotUnderSanitizers;
    // A sink whose copy allocates (its text is too long to be kept inside the string), as a
    // lambda capturing a name does: each warning copies it under the sink's lock.
    auto warned = std::make_shared<std::atomic<int>>(0);
    const WarnSink previous =
        set_warn_sink([warned, name = std::string(200, 'w')](std::string_view, std::string_view) {
            if (name.size() == 200) ++*warned;
        });
    const auto warns = [&] {
        const int before = warned->load();
        warn("UserWarning", "forked");
        return warned->load() == before + 1;
    };
    // A pickle naming an allowed enumeration: its class is looked up under the registry's lock.
    pickle_allow_enum("forked_children.Colour", {{"RED", Value(1)}, {"BLUE", Value(2)}});
    const std::string blue =
        "\x80\x02"
        "cforked_children\nColour\nK\x02\x85R.";
    const auto reads_pickle = [&] {
        const Value v = pickle_loads(blue);
        return v.is_enum() && v.as_enum().name == "BLUE";
    };
    ASSERT_TRUE(warns());
    ASSERT_TRUE(reads_pickle());
    const struct {
        const char* what;
        std::function<bool()> use;
    } cases[] = {{"warnings", warns}, {"pickles", reads_pickle}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; ++t)
            threads.emplace_back([&] {
                while (!stop) (void)c.use();
            });
        ChildEnds ends;
        for (int k = 0; k < 300 && ends.all_passed(); ++k) ends.add(reap_child(fork_child(c.use)));
        stop = true;
        for (std::thread& thread : threads) thread.join();
        EXPECT_TRUE(ends.all_passed()) << ends.text();
    }
    set_warn_sink(previous);
}

}  // namespace
}  // namespace tavex
