// The buffer pool: released image buffers come back for the next matrix of the same byte size,
// never while a matrix still uses them.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "../../support/forked_child.h"
#include "../../support/hand_off.h"
#include "../../support/test_support.h"
#include "utils/media/bufferPool.h"
#include "utils/sanitizers.h"

namespace tavex {
namespace {

TEST(BufferPool, AReleasedBufferComesBackForTheSameSizeOnly) {
    const cv::Size size(400, 700);
    const uchar* first = nullptr;
    {
        cv::Mat a = pooled_mat(size, CV_8UC3);
        first = a.data;
        a.setTo(cv::Scalar::all(7));
    }
    // Same bytes, another shape: the same buffer.
    cv::Mat b = pooled_mat(700 * 3, 400, CV_8UC1);
    EXPECT_EQ(b.data, first);
    // While b holds it, nothing else gets it; another size gets another buffer.
    cv::Mat c = pooled_mat(size, CV_8UC3);
    EXPECT_NE(c.data, first);
    cv::Mat d = pooled_mat(size, CV_32FC3);
    EXPECT_NE(d.data, first);
    EXPECT_NE(d.data, c.data);
}

TEST(BufferPool, OutputsOfOpenCvFunctionsComeFromThePool) {
    const cv::Mat src(240, 144, CV_32FC3, cv::Scalar(0.25, 0.5, 0.75));
    const uchar* used = nullptr;
    {
        cv::Mat out = pooled_output();
        cv::resize(src, out, {400, 700});
        EXPECT_EQ(out.at<cv::Vec3f>(350, 200), cv::Vec3f(0.25f, 0.5f, 0.75f));
        used = out.data;
    }
    // A copy of a header shares the buffer; a clone does not come from the pool.
    cv::Mat again = pooled_mat(700, 400, CV_32FC3);
    EXPECT_EQ(again.data, used);
    cv::Mat header = again;
    const cv::Mat copy = again.clone();
    again.release();
    EXPECT_NE(pooled_mat(700, 400, CV_32FC3).data, header.data);
    EXPECT_NE(copy.data, used);
}

TEST(BufferPool, KeepsOnlyLargeBuffersAndABoundedNumber) {
    const std::size_t before = pooled_free_bytes();
    { cv::Mat small = pooled_mat(10, 10, CV_8UC1); }  // 100 bytes go back to the heap
    EXPECT_EQ(pooled_free_bytes(), before);

    const std::size_t bytes = 123 * 1024;  // a size nothing else uses
    {
        std::vector<cv::Mat> many;
        for (int k = 0; k < 20; ++k)
            many.push_back(pooled_mat(1, static_cast<int>(bytes), CV_8UC1));
    }
    EXPECT_EQ(pooled_free_bytes(), before + 8 * bytes);
    EXPECT_LE(pooled_free_bytes(), kPoolMaxFreeBytes);
}

TEST(BufferPool, AKeptBufferIsNoMatrixAnyMoreUnderAddressSanitizer) {
    if (!kAddressSanitized) GTEST_SKIP() << "needs the AddressSanitizer build";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            const volatile uchar* data = nullptr;
            {
                cv::Mat m = pooled_mat(300, 400, CV_8UC1);
                data = m.data;
            }
            static_cast<void>(data[0]);
        },
        "use-after-poison");
    // Handed out again, it is a matrix's: its whole buffer may be used.
    { cv::Mat m = pooled_mat(300, 400, CV_8UC1); }
    cv::Mat again = pooled_mat(300, 400, CV_8UC1);
    again.setTo(cv::Scalar::all(9));
    EXPECT_EQ(cv::countNonZero(again), 300 * 400);
}

// How many buffers of `width` int32s the pool keeps (up to one past its bound): each is taken,
// then one more (from the heap), and all are given back. The addresses of all go into `seen`.
std::size_t kept_buffers(int width, std::set<const uchar*>& seen) {
    std::vector<cv::Mat> taken;
    std::size_t kept = 0;
    for (; kept <= 8; ++kept) {
        const std::size_t free = pooled_free_bytes();
        taken.push_back(pooled_mat(1, width, CV_32SC1));
        seen.insert(taken.back().data);
        if (pooled_free_bytes() == free) break;
    }
    return kept;
}

// A pipeline's matrices: made on two threads, checked and dropped on three others, a third of them
// also held by their maker until later, so that the last release lands on either side while the
// pool hands buffers out to all. Half are made by an OpenCV function into a pooled output. No
// buffer is with two matrices at once, each keeps what was written in it, and every release comes
// back: a size keeps as many buffers as it ever had, up to its bound.
TEST(BufferPool, MatricesMadeOnSomeThreadsAreReleasedOnOthers) {
    // Byte sizes no other test uses (int32 rows of 17,411, 33,331 and 51,203).
    const std::vector<int> widths = {17411, 33331, 51203};
    std::vector<cv::Mat> zeros;
    std::map<int, std::set<const uchar*>> distinct;  // every buffer of each width
    for (int w : widths) {
        zeros.emplace_back(1, w, CV_32SC1, cv::Scalar(0));
        kept_buffers(w, distinct[w]);
    }

    struct Item {
        cv::Mat m;
        int stamp;
    };
    testing::HandOff<Item> items(12, 2);
    std::mutex mutex;             // of `live` and `distinct`
    std::set<const uchar*> live;  // buffers of matrices not yet dropped
    std::atomic<int> shared{0}, wrong{0}, checked{0};

    const auto intact = [&](const cv::Mat& m, int stamp) {
        const int* v = m.ptr<int>(0);
        return std::all_of(v, v + m.cols, [&](int x) { return x == stamp; });
    };
    constexpr int kPerProducer = 600;
    const auto produce = [&](int p) {
        std::deque<Item> held;
        for (int k = 0; k < kPerProducer; ++k) {
            const int w = widths[static_cast<std::size_t>(k + p) % widths.size()];
            const int stamp = p * 100000 + k + 1;
            cv::Mat m;
            if (k % 2 == 0) {
                m = pooled_mat(1, w, CV_32SC1);
            } else {
                m = pooled_output();
                cv::add(zeros[static_cast<std::size_t>(k + p) % widths.size()], cv::Scalar(stamp),
                        m);
            }
            {
                const std::lock_guard lock(mutex);
                if (!live.insert(m.data).second) ++shared;
                distinct[w].insert(m.data);
            }
            if (k % 2 == 0) m.setTo(cv::Scalar(stamp));
            if (k % 3 == 0) held.push_back({m, stamp});
            items.push({std::move(m), stamp});
            if (held.size() > 4 || (k + 1 == kPerProducer && !held.empty())) {
                while (!held.empty()) {
                    if (!intact(held.front().m, held.front().stamp)) ++wrong;
                    held.pop_front();
                }
            }
        }
        items.done();
    };
    const auto consume = [&] {
        while (std::optional<Item> taken = items.take()) {
            Item& item = *taken;
            if (!intact(item.m, item.stamp)) ++wrong;
            ++checked;
            {
                const std::lock_guard lock(mutex);
                live.erase(item.m.data);
            }
            item.m.release();
        }
    };
    std::vector<std::thread> threads;
    for (int p = 0; p < 2; ++p) threads.emplace_back(produce, p);
    for (int c = 0; c < 3; ++c) threads.emplace_back(consume);
    for (std::thread& t : threads) t.join();

    EXPECT_EQ(shared.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(checked.load(), 2 * kPerProducer);
    for (int w : widths) {
        std::set<const uchar*> ignored;
        EXPECT_EQ(kept_buffers(w, ignored), std::min<std::size_t>(8, distinct[w].size())) << w;
    }
}

// A child forked while other threads take and release buffers uses the pool too: it finds its
// lock free, not held for ever by a thread the child does not have.
TEST(BufferPool, AChildForkedWhileOtherThreadsUseThePoolUsesItToo) {
    // GCC 12's AddressSanitizer does not lock its allocator around fork: a child forked while
    // another thread allocates may wait for ever on a lock of the runtime's, not of the pool's.
    if (kSanitized) GTEST_SKIP() << "the sanitizers' allocator is not fork-safe";
    constexpr int kBytes = 70001;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            while (!stop) {
                cv::Mat m = pooled_mat(1, kBytes, CV_8UC1);
                m.data[0] = 1;
            }
        });
    const auto uses_the_pool = [] {
        cv::Mat m = pooled_mat(1, kBytes, CV_8UC1);
        std::memset(m.data, 5, kBytes);
        return std::all_of(m.data, m.data + kBytes, [](uchar c) { return c == 5; });
    };
    testing::ChildEnds ends;
    for (int k = 0; k < 200 && ends.all_passed(); ++k)
        ends.add(testing::reap_child(testing::fork_child(uses_the_pool)));
    stop = true;
    for (std::thread& t : threads) t.join();
    EXPECT_TRUE(ends.all_passed()) << ends.text();
}

}  // namespace
}  // namespace tavex
