/*
 * Exercises a fixed-size ring whose get returns the newest item, a reader-writer lock whose holds
 * any thread may release, a pool handing out the smallest free number, a wrapping step counter,
 * and a distinct sorted set with a key function. Threaded tests use Probe to tell a blocked call
 * from a finished one. A call expected to stay blocked gets a short window; one expected to finish
 * gets the shared patience limit.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../support/test_support.h"
#include "utils/functions.h"

namespace tavex {
namespace {

using namespace std::chrono_literals;

// ---- Ring buffer

template <class T>
std::vector<std::optional<T>> opts(std::initializer_list<std::optional<T>> items) {
    // Turns the braced list into a vector of optionals so buffer() can be compared, with
    // std::nullopt for an empty slot.
    return items;
}

TEST(CircularBuffer, KeepsTheNewestItemsAndStartsWithOneEmptyItem) {
    CircularBuffer<std::string> ring(5);
    // A new ring holds one empty item, so get returns nullopt instead of throwing.
    EXPECT_EQ(ring.get(), std::nullopt);
    ring.put("a");
    EXPECT_EQ(ring.get(), "a");
    EXPECT_EQ(ring.get(), "a");
    ring.put("b");
    ring.put("c");
    ring.put("d");
    // Four puts: the empty item is still the oldest, the fourth item the newest.
    EXPECT_EQ(ring.buffer(), opts<std::string>({std::nullopt, "a", "b", "c", "d"}));
    EXPECT_EQ(ring.get(), "d");
    ring.put("e");
    // The fifth put pushes the starting empty item out.
    EXPECT_EQ(ring.buffer(), opts<std::string>({"a", "b", "c", "d", "e"}));

    // An explicit nullopt is stored like any item and becomes the newest.
    ring.put(std::nullopt);
    EXPECT_EQ(ring.get(), std::nullopt);
    ring.clear();
    // clear returns to the starting state of one empty item, not to an empty ring.
    EXPECT_EQ(ring.buffer(), opts<std::string>({std::nullopt}));
    ring.put("x");
    EXPECT_EQ(ring.get(), "x");

    CircularBuffer<std::string> two(2);
    for (const char* item : {"a", "b", "c"}) two.put(item);
    EXPECT_EQ(two.get(), "c");
    // Size 2 after three puts: "a" was pushed out, and buffer() lists the oldest first.
    EXPECT_EQ(two.buffer(), opts<std::string>({"b", "c"}));
}

TEST(CircularBuffer, ZeroSizeKeepsNothingAndNegativeSizeIsRefused) {
    CircularBuffer<int> none(0);
    // At size zero nothing is ever kept: get throws IndexError even after a put or a clear.
    EXPECT_THROW(none.get(), IndexError);
    none.put(1);
    EXPECT_THROW(none.get(), IndexError);
    none.clear();
    EXPECT_THROW(none.get(), IndexError);
    EXPECT_THROW(CircularBuffer<int>(-1), ValueError);
}

TEST(CircularBuffer, FramesAreSharedNotCopied) {
    CircularBuffer<cv::Mat> ring(5);
    cv::Mat frame(4, 4, CV_8UC3, cv::Scalar(1, 2, 3));
    ring.put(frame);
    // Same data pointer: the cv::Mat header is stored, its pixels shared with the caller's frame.
    EXPECT_EQ(ring.get()->data, frame.data);
}

TEST(CircularBuffer, ReadersNeverSeeAPartlyWrittenItem) {
    CircularBuffer<std::vector<int>> ring(2);
    std::atomic<bool> done{false};
    std::thread producer([&] {
        for (int i = 0; i < 20000; ++i) {
            ring.put(std::vector<int>(64, i));
            // Clearing now and then makes readers also meet the empty starting item, which the
            // `item &&` check skips.
            if (i % 1000 == 0) ring.clear();
        }
        done = true;
    });
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!done) {
                auto item = ring.get();
                // Every vector holds one repeated value, so a count other than 64 means a reader
                // saw a half-written item.
                if (item && std::count(item->begin(), item->end(), item->front()) != 64) ++torn;
            }
        });
    }
    producer.join();
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(torn.load(), 0);
}

// ---- Reader-writer lock

// Runs `body` on a thread and reports whether it has finished. A probe that should stay blocked
// is watched for a short while (a slow machine can only hide a fault there, never invent one); one
// that should finish is waited for until it does.
struct Probe {
    std::atomic<bool> done{false};
    std::thread thread;
    template <class F>
    explicit Probe(F body)
        : thread([this, body] {
              body();
              done = true;
          }) {}
    // Joins the thread, so a probe still blocked keeps its test waiting until its call returns.
    ~Probe() {
        if (thread.joinable()) thread.join();
    }
    // Polls every millisecond until the body is done or the limit passes; false means the body is
    // still running.
    bool finished_within(std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!done && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
        return done;
    }
    // Waits up to testing::kPatience, for bodies expected to finish.
    bool finishes() { return finished_within(testing::kPatience); }
};

TEST(ReadWriteLock, ReadersShareAndTheLastReaderFreesTheWriter) {
    ReadWriteLock lock;
    lock.acquire_write();
    lock.release_write();
    lock.acquire_read();  // thread A's hold
    // A second reader gets in while A holds a read, so reads are shared.
    Probe reader_b([&] { lock.acquire_read(); });
    ASSERT_TRUE(reader_b.finishes());

    Probe writer([&] {
        lock.acquire_write();
        lock.release_write();
    });
    EXPECT_FALSE(writer.finished_within(50ms));
    lock.release_read();  // A leaves first
    // One read hold is left, so the writer still waits.
    EXPECT_FALSE(writer.finished_within(50ms));
    lock.release_read();  // B's hold, released from another thread, frees the write side
    EXPECT_TRUE(writer.finishes());
}

TEST(ReadWriteLock, ReadersWaitForTheWriter) {
    ReadWriteLock lock;
    lock.acquire_write();
    Probe first([&] {
        lock.acquire_read();
        lock.release_read();
    });
    Probe second([&] {
        lock.acquire_read();
        lock.release_read();
    });
    EXPECT_FALSE(first.finished_within(50ms));
    // Read directly: the 50 ms just spent watching first already covers second.
    EXPECT_FALSE(second.done);
    lock.release_write();
    EXPECT_TRUE(first.finishes());
    EXPECT_TRUE(second.finishes());
}

TEST(ReadWriteLock, NestedReadHoldsNeedOneReleaseEach) {
    ReadWriteLock lock;
    lock.acquire_read();
    lock.acquire_read();
    Probe writer([&] {
        lock.acquire_write();
        lock.release_write();
    });
    lock.release_read();
    EXPECT_FALSE(writer.finished_within(50ms));
    lock.release_read();
    EXPECT_TRUE(writer.finishes());
}

TEST(ReadWriteLock, MisuseIsReportedAndCannotBreakExclusion) {
    ReadWriteLock lock;
    // Releasing a hold never taken throws RuntimeError and leaves the lock usable.
    EXPECT_THROW(lock.release_write(), RuntimeError);
    EXPECT_THROW(lock.release_read(), RuntimeError);
    lock.acquire_write();  // still usable
    lock.release_write();

    lock.acquire_read();
    EXPECT_THROW(lock.release_write(), RuntimeError);  // readers' hold stays
    Probe writer([&] {
        lock.acquire_write();
        lock.release_write();
    });
    EXPECT_FALSE(writer.finished_within(50ms));
    lock.release_read();
    EXPECT_TRUE(writer.finishes());

    // Guards release when the guarded work throws.
    try {
        // WriteGuard's destructor releases during unwinding; without it the ReadGuard below would
        // block.
        ReadWriteLock::WriteGuard hold(lock);
        throw std::runtime_error("drawing failed");
    } catch (const std::runtime_error&) {
    }
    { ReadWriteLock::ReadGuard hold(lock); }
    lock.acquire_write();
    lock.release_write();
}

// ---- Number pool and loop range

TEST(NumberPool, HandsOutTheSmallestFreeNumber) {
    NumberPool pool(3);
    for (int64_t expected : {0, 1, 2}) EXPECT_EQ(pool.gen_num(), expected);
    pool.free_num(1);
    EXPECT_EQ(pool.gen_num(), 1);
    // NumberPool(3) hands out 0 to 3, four numbers in all, so its bound is included.
    EXPECT_EQ(pool.gen_num(), 3);
    try {
        pool.gen_num();
        FAIL() << "an empty pool must throw";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "No more numbers available");
    }
    // Nothing is checked on return: out-of-range and double returns are handed out again.
    pool.free_num(7);
    pool.free_num(2);
    pool.free_num(2);
    // Freed numbers are kept with duplicates: 2 comes out twice, then 7 although it is past the
    // bound.
    EXPECT_EQ(pool.gen_num(), 2);
    EXPECT_EQ(pool.gen_num(), 2);
    EXPECT_EQ(pool.gen_num(), 7);
    pool.free_all();
    // free_all makes every number free again, so 0, the smallest, comes first.
    EXPECT_EQ(pool.gen_num(), 0);

    // A negative bound leaves no numbers at all.
    EXPECT_THROW(NumberPool(-1).gen_num(), RuntimeError);
    NumberPool single(0);
    EXPECT_EQ(single.gen_num(), 0);
    EXPECT_THROW(single.gen_num(), RuntimeError);
}

TEST(NumberPool, RacingThreadsNeverShareANumber) {
    NumberPool pool(1999);
    std::vector<std::vector<int64_t>> taken(8);
    std::vector<std::thread> threads;
    for (auto& mine : taken) {
        threads.emplace_back([&pool, &mine] {
            for (int i = 0; i < 250; ++i) mine.push_back(pool.gen_num());
        });
    }
    for (auto& t : threads) t.join();
    std::set<int64_t> all;
    for (const auto& mine : taken) all.insert(mine.begin(), mine.end());
    // 8 threads taking 250 each make 2000 requests against 0..1999; 2000 distinct values mean no
    // number went to two threads.
    EXPECT_EQ(all.size(), 2000u);
    EXPECT_EQ(*all.rbegin(), 1999);
}

TEST(LoopRange, StepsAndWrapsAround) {
    struct Case {
        int64_t start, end, step;
        std::vector<int64_t> expected;
    };
    // The end is excluded and reaching it wraps to the start: 0, 2, 4, 0. A step of zero or less
    // counts as 1, and a start not below the end is returned every time.
    for (const Case& c : {
             Case{0, 5, 2, {0, 2, 4, 0, 2, 4}},
             Case{0, 5, 0, {0, 1, 2, 3, 4, 0}},
             Case{0, 5, -3, {0, 1, 2, 3, 4, 0}},
             Case{3, 3, 1, {3, 3, 3}},
             Case{5, 2, 1, {5, 5, 5}},
             Case{-2, 2, 1, {-2, -1, 0, 1, -2}},
         }) {
        LoopRange range(c.start, c.end, c.step);
        std::vector<int64_t> got;
        for (std::size_t i = 0; i < c.expected.size(); ++i) got.push_back(range.next());
        EXPECT_EQ(got, c.expected) << c.start << ".." << c.end << " step " << c.step;
    }
    // With no step given, LoopRange(0, 32) counts by one and wraps after 31.
    LoopRange units(0, 32);
    for (int64_t i = 0; i < 32; ++i) ASSERT_EQ(units.next(), i);
    EXPECT_EQ(units.next(), 0);
}

// ---- Sorted set

using IntSet = SortedSet<int>;

TEST(SortedSet, BuildsDistinctSortedMembers) {
    // Duplicates collapse and members sort ascending; repr lists them in that order.
    EXPECT_EQ(IntSet({3, 1, 2, 3}).repr(), "SortedSet([1, 2, 3])");
    EXPECT_EQ(IntSet().repr(), "SortedSet([])");
    // The key -v orders by descending value: keys -3, -2, -1 give 3, 2, 1.
    IntSet descending(std::vector<int>{1, 3, 2}, [](const int& v) { return -v; });
    EXPECT_EQ(descending.items(), (std::vector<int>{3, 2, 1}));
    EXPECT_TRUE(descending.contains(2));
    EXPECT_FALSE(descending.contains(5));
}

TEST(SortedSet, AddRemoveAndUpdate) {
    IntSet s{1, 2, 3};
    s.add(2);
    s.add(0);
    EXPECT_EQ(s.items(), (std::vector<int>{0, 1, 2, 3}));
    // Removing an absent member does nothing and does not throw.
    s.remove(5);
    s.remove(2);
    EXPECT_EQ(s.items(), (std::vector<int>{0, 1, 3}));
    // update replaces the contents with its arguments, collapsing duplicates; called with none, it
    // empties the set.
    s.update(5, 4, 5);
    EXPECT_EQ(s.items(), (std::vector<int>{4, 5}));
    s.update();
    EXPECT_TRUE(s.items().empty());
}

TEST(SortedSet, SetOperatorsAndCopy) {
    IntSet s{1, 2, 3};
    // | builds a new set and leaves s as it was.
    IntSet u = s | std::vector<int>{3, 4};
    EXPECT_EQ(u.items(), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(s.items(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ((s & std::set<int>{2, 3, 9}).items(), (std::vector<int>{2, 3}));
    EXPECT_EQ((s | IntSet{0}).items(), (std::vector<int>{0, 1, 2, 3}));

    // |= changes s and returns s itself.
    IntSet& same = (s |= std::vector<int>{5, 4});
    EXPECT_EQ(&same, &s);
    EXPECT_EQ(s.items(), (std::vector<int>{1, 2, 3, 4, 5}));
    s &= std::vector<int>{2, 9};
    EXPECT_EQ(s.items(), (std::vector<int>{2}));

    // The copy is separate: adding to it leaves s unchanged.
    IntSet copy = s.copy();
    copy.add(7);
    EXPECT_EQ(s.items(), (std::vector<int>{2}));
    EXPECT_EQ(copy.items(), (std::vector<int>{2, 7}));
}

struct Item {
    std::string name;
    double depth;
};
using ItemPtr = std::shared_ptr<Item>;

// A group ordered by depth, as a drawing group would be; copies and unions stay groups.
struct DepthGroup : SortedSet<ItemPtr, double, DepthGroup> {
    using Base = SortedSet<ItemPtr, double, DepthGroup>;
    // The key argument is accepted but not used; every DepthGroup orders by item depth.
    explicit DepthGroup(const std::vector<ItemPtr>& items = {}, Base::KeyFunc = {})
        : Base(items, [](const ItemPtr& item) { return item->depth; }) {}
};

// Concatenates names in iteration order, e.g. "abc".
std::string names(const DepthGroup& group) {
    std::string text;
    for (const ItemPtr& item : group) text += item->name;
    return text;
}

TEST(SortedSet, OrderIsSettledWhenItemsEnter) {
    auto a = std::make_shared<Item>(Item{"a", 1});
    auto b = std::make_shared<Item>(Item{"b", 2});
    auto c = std::make_shared<Item>(Item{"c", 2});
    DepthGroup group({b, a});
    group.add(c);  // equal key: after the member already there
    EXPECT_EQ(names(group), "abc");

    a->depth = 5;  // keeps its place until the next add
    EXPECT_EQ(names(group), "abc");
    auto d = std::make_shared<Item>(Item{"d", 0});
    group.add(d);
    // Adding d sorts again by the current keys: d 0, b 2, c 2, a 5.
    EXPECT_EQ(names(group), "dbca");

    DepthGroup copy = group.copy();
    DepthGroup joined = group | std::vector<ItemPtr>{std::make_shared<Item>(Item{"e", 3})};
    EXPECT_EQ(names(copy), "dbca");
    // e at depth 3 falls between c at 2 and a at 5.
    EXPECT_EQ(names(joined), "dbcea");
}

}  // namespace
}  // namespace tavex
