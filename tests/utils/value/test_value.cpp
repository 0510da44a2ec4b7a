#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "utils/errors.h"
#include "utils/sanitizers.h"
#include "utils/value/hashSeedForTests.h"
#include "utils/value/value.h"
#include "utils/value/valueBlocks.h"
#include "utils/value/valueConvert.h"

#include "../../support/equal_keys.h"

namespace tavex {
namespace {

using testing::key_work_of;
using testing::total_work_of;

TEST(Value, ReprFollowsPython) {
    const std::vector<std::pair<Value, std::string>> cases = {
        {Value(), "None"},
        {Value(true), "True"},
        {Value(-42), "-42"},
        {Value(0.1), "0.1"},
        {Value(1.0), "1.0"},
        {Value(1e16), "1e+16"},
        {Value(1e15), "1000000000000000.0"},
        {Value(1.5e-5), "1.5e-05"},
        {Value(0.0001), "0.0001"},
        {Value(-0.0), "-0.0"},
        {Value(std::numeric_limits<double>::infinity()), "inf"},
        {Value(std::nan("")), "nan"},
        {Value("a"), "'a'"},
        {Value("it's"), "\"it's\""},
        {Value("tab\there\\"), "'tab\\there\\\\'"},
        {Value::bytes(std::string("\x00\xff"
                                  "a",
                                  3)),
         "b'\\x00\\xffa'"},
        {Value::list({1, "x"}), "[1, 'x']"},
        {Value::tuple({1}), "(1,)"},
        {Value::tuple(), "()"},
        {Value::dict({{"a", 1}, {2, Value::list()}}), "{'a': 1, 2: []}"},
        {Value::set(), "set()"},
        {Value::set({1, 2, 1}), "{1, 2}"},
        {Value::set({1}, true), "frozenset({1})"},
        {Value::enum_member("tavexsdk.tavexInterface.sensorEnum.OutputType", "Depth", 3),
         "<OutputType.Depth: 3>"},
        {Value(Record{"pkg.mod.RectifyConfig", {{"width", 400}, {"name", "x"}}}),
         "RectifyConfig(width=400, name='x')"},
        {Value(NdArray::from_vector<float>({2}, {1.0f, 2.5f})), "array([1., 2.5], dtype=float32)"},
        {Value(NdArray::from_vector<int64_t>({2, 2}, {1, 2, 3, 4})),
         "array([[1, 2],\n       [3, 4]])"},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(py_repr(value), expected);
}

TEST(Value, LargeArraysAreSummarisedLikeNumpy) {
    // Expected texts from numpy's repr; digits of one width, so its column padding plays no part.
    NdArray rows(DType::U8, {20, 100});
    for (std::size_t i = 0; i < rows.size(); ++i) rows.ptr<uint8_t>()[i] = (i * 7) % 10;
    const std::string row = "[0, 7, 4, ..., 9, 6, 3]";
    std::string expected = "array([" + row;
    for (int i = 0; i < 6; ++i) expected += ",\n       " + std::string(i == 2 ? "..." : row);
    expected += "], dtype=uint8)";
    EXPECT_EQ(py_repr(Value(rows)), expected);

    std::vector<int64_t> small(24);
    for (int i = 0; i < 24; ++i) small[i] = i % 10;
    EXPECT_EQ(py_repr(Value(NdArray::from_vector<int64_t>({2, 3, 4}, small))),
              "array([[[0, 1, 2, 3],\n        [4, 5, 6, 7],\n        [8, 9, 0, 1]],\n\n"
              "       [[2, 3, 4, 5],\n        [6, 7, 8, 9],\n        [0, 1, 2, 3]]])");
    // At most 1000 elements: every one is written.
    NdArray exact(DType::I32, {1000});
    EXPECT_EQ(py_repr(Value(exact)).find("..."), std::string::npos);
    EXPECT_EQ(py_str(Value("abc")), "abc");
    EXPECT_EQ(py_str(Value::list({"abc"})), "['abc']");
}

TEST(Value, EqualityFollowsPython) {
    EXPECT_EQ(Value(1), Value(1.0));
    EXPECT_EQ(Value(true), Value(1));
    EXPECT_NE(Value(int64_t{9007199254740993}),
              Value(9007199254740992.0));  // no rounding via double
    EXPECT_NE(Value::list({1}), Value::tuple({1}));
    EXPECT_EQ(Value::dict({{"a", 1}, {"b", 2}}), Value::dict({{"b", 2}, {"a", 1}}));
    EXPECT_EQ(Value::set({1, 2}), Value::set({2, 1}));
    EXPECT_NE(Value("1"), Value(1));
    EXPECT_NE(Value::bytes("a"), Value("a"));
    EXPECT_NE(Value::enum_member("m.OutputType", "Depth", 3), Value(3));
    EXPECT_EQ(Value::enum_member("m.OutputType", "", 3),
              Value::enum_member("m.OutputType", "Depth", 3));
    // A container is equal to itself (a copy is the same object until written), as Python's
    // `l == l` compares items by identity first; two lists of a NaN each are not equal.
    const Value nans = Value::list({std::nan(""), Value::dict({{"k", std::nan("")}})});
    EXPECT_EQ(nans, Value(nans));
    EXPECT_NE(Value::list({std::nan("")}), Value::list({std::nan("")}));
    // A value that shares a list 2^40 ways over 40 levels compares with itself at once.
    Value wide = Value::list({1});
    for (int i = 0; i < 40; ++i) wide = Value::list({wide, wide});
    EXPECT_TRUE(wide == Value(wide));
}

// Chains made apart, each level the pair of the level below: tuples (c = (c, c) from ('x',)),
// frozensets (f = frozenset({(0, f), (1, f)}) from frozenset()) and lists (l = [l, l] from [1]).
// A walk of one meets 2^levels places, but levels + 1 blocks: ==, key_equal, key_hash and the
// keys of a dict or set made of two of them take work in proportion to the blocks, where they
// took 2^levels (64 levels for ever). Chains that differ only at their foot are not equal.
TEST(Value, ChainsMadeApartCompareAndHashInLinearWork) {
    const int levels = 64;
    const auto tuples = [&](const char* foot) {
        Value c = Value::tuple({foot});
        for (int i = 0; i < levels; ++i) c = Value::tuple({c, c});
        return c;
    };
    const auto frozensets = [&](const char* foot) {
        Value f = Value::set({foot}, true);
        for (int i = 0; i < levels; ++i)
            f = Value::set({Value::tuple({0, f}), Value::tuple({1, f})}, true);
        return f;
    };
    const auto lists = [&](const char* foot) {
        Value l = Value::list({foot});
        for (int i = 0; i < levels; ++i) l = Value::list({l, l});
        return l;
    };
    const std::size_t bound = 16 * levels;
    for (const auto& make : std::vector<std::function<Value(const char*)>>{tuples, frozensets}) {
        const Value a = make("x"), b = make("x"), other = make("y");
        std::size_t hash = 0;
        EXPECT_LE(key_work_of([&] { hash = key_hash(a); }), bound);
        EXPECT_EQ(key_hash(b), hash);
        EXPECT_NE(key_hash(other), hash);
        EXPECT_LE(key_work_of([&] {
                      EXPECT_TRUE(a == b);
                      EXPECT_TRUE(key_equal(a, b));
                      EXPECT_FALSE(a == other);
                      EXPECT_TRUE(Value::list({a, other}) == Value::list({b, other}));
                  }),
                  4 * bound);
        EXPECT_LE(key_work_of([&] {
                      const Value d = Value::dict({{a, 1}, {other, 2}, {b, 3}});
                      ASSERT_EQ(d.size(), 2u);
                      EXPECT_EQ(d.at(b), Value(3));
                      EXPECT_EQ(Value::set({a, other, b}, true).size(), 2u);
                      EXPECT_TRUE(Value::set({a, other}) == Value::set({other, b}));
                  }),
                  16 * bound);
    }
    const Value a = lists("x"), b = lists("x");
    EXPECT_LE(key_work_of([&] { EXPECT_TRUE(a == b); }), bound);
    EXPECT_FALSE(a == lists("y"));
}

// Text and bytes of 16 bytes or more keep their hash, and equal ones made apart are compared once
// however often they meet: two tuples, each 20,000 references to its own 1 MiB text, the texts
// equal but made apart, hash, compare and make one key in work in proportion to the texts and the
// references, where each reference hashed or compared the whole text again (20 GiB). Texts that
// differ, by their last byte or by their kind, are not equal, and hash apart.
TEST(Value, LongTextsHashOnceAndEqualOnesCompareOnce) {
    const std::string mib(std::size_t{1} << 20, 'm');
    std::string last = mib;
    last.back() = 'n';
    const std::size_t n = 20000, bound = 2 * mib.size() + 8 * n;
    for (const bool bytes : {false, true}) {
        SCOPED_TRACE(bytes ? "bytes" : "text");
        const auto make = [&](const std::string& s) { return bytes ? Value::bytes(s) : Value(s); };
        const Value a = make(mib), b = make(mib), other = make(last);
        const Value ta = Value::tuple(std::vector<Value>(n, a));
        const Value tb = Value::tuple(std::vector<Value>(n, b));
        EXPECT_LE(total_work_of([&] { EXPECT_EQ(key_hash(ta), key_hash(tb)); }), bound);
        EXPECT_LE(total_work_of([&] { EXPECT_EQ(key_hash(a), key_hash(b)); }), 0u);  // kept
        EXPECT_LE(total_work_of([&] {
                      EXPECT_TRUE(ta == tb);
                      EXPECT_TRUE(key_equal(ta, tb));
                      EXPECT_EQ(Value::dict({{ta, 1}, {tb, 2}}).size(), 1u);
                      EXPECT_EQ(Value::set({ta, tb, ta}, true).size(), 1u);
                  }),
                  4 * bound);
        EXPECT_FALSE(a == other);
        EXPECT_NE(key_hash(a), key_hash(other));
        EXPECT_FALSE(Value::tuple(std::vector<Value>(n, other)) == ta);
    }
    EXPECT_FALSE(Value(mib) == Value::bytes(mib));
    EXPECT_NE(key_hash(Value(mib)), key_hash(Value::bytes(mib)));
    EXPECT_EQ(Value::set({Value(mib), Value::bytes(mib), Value(mib)}).size(), 2u);
}

// Dicts and sets made from many keys (a peer's key-value pairs, say) and compared, in linear
// time: 80000 keys took seconds, each compared with every other (some 3e9 comparisons); now each
// key costs a few probes of an index of hashes. Python's equality holds: 1, 1.0 and True are one
// key (the first, with the last value), and NaN keys are all distinct.
TEST(Value, LargeDictsAndSetsTakeLinearTime) {
    const int n = 40000;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<std::pair<Value, Value>> pairs, reversed;
    std::vector<Value> items;
    for (int i = 0; i < n; ++i) {
        pairs.emplace_back(i, i);
        reversed.emplace_back(n - 1 - i, n - 1 - i);
        items.emplace_back(Value::tuple({i, "x"}));
    }
    std::vector<std::pair<Value, Value>> with_nan = pairs;
    with_nan.emplace_back(1.0, "float");
    with_nan.emplace_back(true, "bool");
    for (int i = 0; i < n; ++i) with_nan.emplace_back(nan, i);
    Value d;
    EXPECT_LE(key_work_of([&] { d = Value::dict(with_nan); }), 4 * with_nan.size());
    EXPECT_EQ(d.size(), std::size_t{2 * n});
    EXPECT_EQ(py_repr(d.as_dict().items[1].first), "1");
    EXPECT_EQ(d.at(1), Value("bool"));
    EXPECT_EQ(py_repr(d.as_dict().items[n + 7].first), "nan");
    EXPECT_NE(d, Value::dict(with_nan));  // its NaN keys equal no other key
    EXPECT_TRUE(d == d);                  // the same dict, as Python's `d == d`

    const Value forward = Value::dict(pairs), backward = Value::dict(reversed);
    EXPECT_LE(key_work_of([&] { EXPECT_EQ(forward, backward); }), 4 * std::size_t{n});
    reversed[5].second = -1;
    EXPECT_NE(Value::dict(pairs), Value::dict(reversed));
    std::vector<Value> twice = items;
    twice.insert(twice.end(), items.rbegin(), items.rend());
    Value set;
    EXPECT_LE(key_work_of([&] { set = Value::set(twice, true); }), 4 * twice.size());
    EXPECT_EQ(set.size(), std::size_t{n});
    const Value same = Value::set(items);
    EXPECT_LE(key_work_of([&] { EXPECT_EQ(set, same); }), 4 * std::size_t{n});
    items.back() = Value::tuple({n, "x"});
    EXPECT_NE(set, Value::set(items));

    EXPECT_THROW(Value::dict({{Value::list({1}), 1}}), TypeError);
    EXPECT_THROW(Value::set({Value::dict()}), TypeError);
}

// A NaN the unpickler read is an object, as in Python: equal to itself where Python compares by
// identity first (dict keys, set items, the items of containers), to no other NaN, and `x == x`
// is False. One such key given twice is one key; many are found by identity, in linear time.
TEST(Value, ANaNObjectIsOneKeyAsInPython) {
    using detail::ValueAccess;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Value x = ValueAccess::boxed_float(nan), y = ValueAccess::boxed_float(nan);
    EXPECT_FALSE(x == Value(x));
    const Value d = Value::dict({{x, 1}, {Value(x), 2}, {y, 3}});
    EXPECT_EQ(d.size(), 2u);
    EXPECT_EQ(d.at(x), Value(2));
    EXPECT_EQ(Value::set({x, x, y}).size(), 2u);
    // (x,) == (x,), two tuples of one NaN object; a NaN without identity is a key of its own.
    EXPECT_EQ(Value::dict({{Value::tuple({x}), 1}, {Value::tuple({x}), 2}}).size(), 1u);
    const Value t = Value::tuple({nan});
    EXPECT_EQ(Value::dict({{t, 1}, {t, 2}}).size(), 1u);
    EXPECT_EQ(Value::dict({{nan, 1}, {nan, 2}}).size(), 2u);
    EXPECT_TRUE(Value::list({x}) == Value::list({x}));
    EXPECT_TRUE(Value::set({x, t}) == Value::set({t, x}));
    EXPECT_FALSE(Value::set({x}) == Value::set({y}));
    EXPECT_TRUE(Value::dict({{"k", x}}) == Value::dict({{"k", x}}));

    const int n = 20000;
    std::vector<Value> nans;
    for (int i = 0; i < n; ++i) nans.push_back(ValueAccess::boxed_float(nan));
    std::vector<Value> twice = nans;
    twice.insert(twice.end(), nans.rbegin(), nans.rend());
    Value set;
    EXPECT_LE(key_work_of([&] { set = Value::set(twice); }), 4 * twice.size());
    EXPECT_EQ(set.size(), std::size_t{n});
    EXPECT_LE(key_work_of([&] { EXPECT_EQ(set, Value::set(nans)); }), 8 * std::size_t{n});
}

// Tuples of a few items take blocks that the thread freeing them keeps for its next ones: values
// made on one thread and freed on another, which then ends, and values made again from what a
// thread kept, all hold what they were given.
// Copies of a container share its block until one is written: the writer gets a block of its
// own, one level at a time, and every other copy keeps what it had.
TEST(Value, CopiesShareContainersUntilOneIsWritten) {
    using detail::ValueAccess;
    const Value row = Value::list({1, 2, 3});
    const Value table = Value::dict({{"rows", Value::list({row, row})}, {"set", Value::set({7})}});
    Value copy = table;
    EXPECT_EQ(ValueAccess::body(copy), ValueAccess::body(table));
    const Value& rows = table.at("rows");
    EXPECT_EQ(ValueAccess::body(rows.items()[0]), ValueAccess::body(rows.items()[1]));

    // Written through the copy, two levels down: only the copy's path is copied.
    copy.as_dict().items[0].second.items()[1].items().push_back(4);
    copy.set("set", Value::set({8}));
    EXPECT_EQ(py_repr(table), "{'rows': [[1, 2, 3], [1, 2, 3]], 'set': {7}}");
    EXPECT_EQ(py_repr(copy), "{'rows': [[1, 2, 3], [1, 2, 3, 4]], 'set': {8}}");
    EXPECT_EQ(ValueAccess::body(copy.at("rows").items()[0]), ValueAccess::body(row));
    EXPECT_NE(ValueAccess::body(copy), ValueAccess::body(table));

    // A copy made while a reference from a non-const accessor is held is a copy of its own: what
    // is written through the reference afterwards is not seen in it.
    Value list = Value::list({1});
    std::vector<Value>& items = list.items();
    const Value before = list;
    items.push_back(2);
    EXPECT_EQ(py_repr(before), "[1]");
    EXPECT_EQ(py_repr(list), "[1, 2]");
    // So a container put into itself holds a copy of what it was, never itself.
    list.items().push_back(list);
    EXPECT_EQ(py_repr(list), "[1, 2, [1, 2]]");
    Value dict = Value::dict({{"a", 1}});
    dict.set("self", dict);
    EXPECT_EQ(py_repr(dict), "{'a': 1, 'self': {'a': 1}}");
}

// Threads that copy one shared value and write their copies each see their own writes only.
TEST(Value, ThreadsWriteTheirCopiesOfOneValue) {
    const Value shared = Value::list({Value::list({0}), Value::dict({{"k", 0}})});
    std::vector<std::thread> threads;
    std::vector<std::string> seen(8);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                Value mine = shared;
                mine.items()[0].items().push_back(t);
                mine.items()[1].set("k", t);
                if (i == 1999) seen[t] = py_repr(mine);
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < 8; ++t)
        EXPECT_EQ(seen[t], "[[0, " + std::to_string(t) + "], {'k': " + std::to_string(t) + "}]");
    EXPECT_EQ(py_repr(shared), "[[0], {'k': 0}]");
}

TEST(Value, SmallValuesMadeAndFreedOnOtherThreads) {
    const auto make = [](int from) {
        std::vector<Value> made;
        for (int i = from; i < from + 3000; ++i)
            made.push_back(Value::tuple({i, std::string(20, 'a' + i % 26), Value::list({i})}));
        return made;
    };
    const auto check = [](const std::vector<Value>& made, int from) {
        for (int i = 0; i < static_cast<int>(made.size()); ++i) {
            const std::string want = "(" + std::to_string(from + i) + ", '" +
                                     std::string(20, 'a' + (from + i) % 26) + "', [" +
                                     std::to_string(from + i) + "])";
            ASSERT_EQ(py_repr(made[i]), want);
        }
    };
    std::vector<Value> first;
    std::thread([&] { first = make(0); }).join();
    check(first, 0);
    first.clear();  // into this thread's store
    std::vector<Value> second = make(5000);
    std::thread([&] {
        std::vector<Value> third = make(10000);
        second.clear();  // into the other thread's store, given back when it ends
        check(third, 10000);
        first = std::move(third);
    }).join();
    check(make(20000), 20000);
    check(first, 10000);
}

// What all threads keep of freed blocks is bounded for the process: eight threads that each
// free some 9 MB of small blocks and then wait keep at most 4 MiB together (each kept up to
// 20 MiB before), and give it back when they end. Under the sanitizers nothing is kept, so that
// a block used after it is freed is seen.
TEST(Value, FreedBlocksKeptAreBoundedForTheProcess) {
    const std::size_t before = detail::kept_block_room();
    constexpr int kThreads = 8;
    std::atomic<int> freed{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            {
                std::vector<Value> made;
                for (int i = 0; i < 100000; ++i)
                    made.push_back(Value::tuple({i, Value::list({i}), "some text of its own"}));
            }
            ++freed;
            while (!done) std::this_thread::yield();
        });
    while (freed < kThreads) std::this_thread::yield();
    const std::size_t kept = detail::kept_block_room();
    done = true;
    for (std::thread& t : threads) t.join();
    EXPECT_LE(kept, std::size_t{4} << 20);
    if (kSanitized)
        EXPECT_EQ(kept, 0u);
    else
        EXPECT_GE(kept, std::size_t{2} << 20);  // the allowance is drawn on, not left unused
    EXPECT_EQ(detail::kept_block_room(), before);
}

// Records compare as Python compares instances, under == as dict keys and set items alike: those
// of a class without an equality of its own each by identity (copies of one Value are one
// instance), those of a class with one by their fields. == compared fields whatever the class.
TEST(Value, RecordsKeepTheirIdentity) {
    const Record fields{"m.Plain", {{"x", 1}}};
    const Value a(fields), b(fields), a_again = a;
    EXPECT_NE(a, b);
    EXPECT_EQ(a, a_again);
    EXPECT_EQ(Value::list({a, 1}), Value::list({a_again, 1}));
    EXPECT_NE(Value::list({a, 1}), Value::list({b, 1}));
    EXPECT_EQ(Value::set({a, b, a_again}).size(), 2u);
    EXPECT_EQ(Value::dict({{a, 1}, {b, 2}, {a_again, 3}}).size(), 2u);
    EXPECT_EQ(Value::dict({{a, 1}, {b, 2}}).at(a_again), Value(1));
    EXPECT_EQ(Value::set({Value::tuple({a}), Value::tuple({b})}).size(), 2u);
    EXPECT_NE(Value::set({a}), Value::set({b}));
    EXPECT_EQ(Value::set({a}), Value::set({a_again}));
    const Record by_fields{"m.Frozen", {{"x", 1}}, true};
    EXPECT_EQ(Value(by_fields), Value(by_fields));
    EXPECT_NE(Value(by_fields), Value(Record{"m.Frozen", {{"x", 2}}, true}));
    EXPECT_NE(Value(by_fields), Value(Record{"m.Frozen", {{"x", 1}}}));  // one compares by identity
    EXPECT_EQ(Value::set({Value(by_fields), Value(by_fields)}).size(), 1u);
    EXPECT_EQ(Value::set({Value(by_fields), Value(Record{"m.Frozen", {{"x", 2}}, true})}).size(),
              2u);
    EXPECT_THROW(Value::set({Value(Record{"m.Frozen", {{"x", Value::list()}}, true})}), TypeError);
    // A field the class does not declare is neither compared nor hashed, unhashable as it is.
    const Value newer(Record{"m.Frozen", {{"x", 1}, {"y", Value::list()}}, true, 1});
    EXPECT_EQ(newer, Value(by_fields));
    EXPECT_EQ(Value::set({newer, Value(by_fields)}).size(), 1u);
    EXPECT_NE(newer, Value(Record{"m.Frozen", {{"x", 2}, {"y", Value::list()}}, true, 1}));
}

// SipHash as its paper gives it, with `c` compression and `d` finalisation rounds, a byte at a
// time.
uint64_t reference_siphash(int c, int d, uint64_t k0, uint64_t k1, const std::string& m) {
    uint64_t v0 = k0 ^ 0x736f6d6570736575ULL, v1 = k1 ^ 0x646f72616e646f6dULL;
    uint64_t v2 = k0 ^ 0x6c7967656e657261ULL, v3 = k1 ^ 0x7465646279746573ULL;
    const auto rotl = [](uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
    const auto round = [&] {
        v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
        v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
        v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
        v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
    };
    std::string padded = m;
    padded.resize((m.size() / 8 + 1) * 8, '\0');
    padded.back() = static_cast<char>(m.size() & 0xff);
    for (std::size_t at = 0; at < padded.size(); at += 8) {
        uint64_t word = 0;
        for (int i = 7; i >= 0; --i) word = (word << 8) | static_cast<uint8_t>(padded[at + i]);
        v3 ^= word;
        for (int i = 0; i < c; ++i) round();
        v0 ^= word;
    }
    v2 ^= 0xff;
    for (int i = 0; i < d; ++i) round();
    return v0 ^ v1 ^ v2 ^ v3;
}

// Text and bytes hash with SipHash-1-3 keyed by the process's seed, whatever their length: the
// reference above, checked first against the published SipHash-2-4 vectors (key 00 01 ... 0f,
// messages 00 01 ... of each length), and the kit's hash against it for every length of the last
// partial word, after one, two and five whole words.
TEST(Value, TextHashesWithKeyedSipHash) {
    const uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
    std::string m;
    for (int i = 0; i < 48; ++i) m += static_cast<char>(i);
    const std::vector<std::pair<std::size_t, uint64_t>> published = {{0, 0x726fdb47dd0e0e31ULL},
                                                                     {1, 0x74f839c593dc67fdULL},
                                                                     {2, 0x0d6c8009d9a94f5aULL},
                                                                     {3, 0x85676696d7fb7e2dULL},
                                                                     {15, 0xa129ca6149be45e5ULL}};
    for (const auto& [n, want] : published)
        EXPECT_EQ(reference_siphash(2, 4, k0, k1, m.substr(0, n)), want) << n;
    set_hash_seed(k0, k1);
    for (std::size_t n = 0; n <= 48; ++n)
        EXPECT_EQ(hash_bytes(m.substr(0, n)), reference_siphash(1, 3, k0, k1, m.substr(0, n))) << n;
}

TEST(Value, MappingAndAccessErrors) {
    Value d = Value::dict({{"a", 1}, {"a", 2}});
    EXPECT_EQ(d.size(), 1u);
    EXPECT_EQ(d.at("a"), Value(2));
    d.set("b", "x");
    EXPECT_EQ(py_repr(d), "{'a': 2, 'b': 'x'}");
    EXPECT_THROW(d.at("zz"), KeyError);
    EXPECT_THROW(Value("s").as_int(), TypeError);
    EXPECT_EQ(Value("héllo").size(), 5u);
    EXPECT_THROW(Value(NdArray(DType::U8, {2})).truthy(), ValueError);
}

// numpy.array of nested lists: int64 when every leaf is whole, float64 otherwise, ragged nesting
// refused; nesting that shares its rows is sized from its shape before any leaf is looked at.
TEST(NdArray, FromNestedListsAsNumpyMakesThem) {
    const NdArray ints =
        array_from_value(Value::list({Value::list({1, true}), Value::tuple({3, 4})}));
    EXPECT_EQ(ints.dtype(), DType::I64);
    EXPECT_EQ(ints.shape(), (std::vector<int64_t>{2, 2}));
    EXPECT_EQ(std::vector<int64_t>(ints.ptr<int64_t>(), ints.ptr<int64_t>() + 4),
              (std::vector<int64_t>{1, 1, 3, 4}));
    const NdArray floats = array_from_value(Value::list({1, 2.5}));
    EXPECT_EQ(floats.dtype(), DType::F64);
    EXPECT_EQ(floats.ptr<double>()[1], 2.5);
    for (const Value& ragged :
         {Value::list({Value::list({1, 2}), Value::list({3})}), Value::list({1, Value::list({2})}),
          Value::list({Value::list({1}), 2}), Value::list({"a"})})
        EXPECT_THROW(array_from_value(ragged), ValueError) << py_repr(ragged);
    Value chain = Value::list({1, 2});
    for (int level = 0; level < 30; ++level) chain = Value::list(std::vector<Value>(10, chain));
    EXPECT_THROW(array_from_value(chain), ValueError);
}

TEST(NdArray, AstypeFollowsNumpyButStaysDefined) {
    NdArray f = NdArray::from_vector<double>({6}, {1.9, -1.9, 300.7, -1e30, 1e30, std::nan("")});
    NdArray u8 = f.astype(DType::U8);
    NdArray i32 = f.astype(DType::I32);
    // float -> int truncates toward zero and saturates out of range; int -> u8 then wraps
    EXPECT_EQ(i32.ptr<int32_t>()[0], 1);
    EXPECT_EQ(i32.ptr<int32_t>()[1], -1);
    EXPECT_EQ(i32.ptr<int32_t>()[3], std::numeric_limits<int32_t>::min());
    EXPECT_EQ(i32.ptr<int32_t>()[4], std::numeric_limits<int32_t>::max());
    EXPECT_EQ(i32.ptr<int32_t>()[5], 0);
    EXPECT_EQ(u8.ptr<uint8_t>()[2], 255);
    EXPECT_EQ(i32.astype(DType::U8).ptr<uint8_t>()[2], 44);  // 300 wraps
    NdArray h = NdArray::from_vector<float>({4}, {1.0f, -2.5f, 65504.0f, 1e-7f}).astype(DType::F16);
    EXPECT_EQ(h.ptr<uint16_t>()[0], 0x3c00);
    EXPECT_EQ(h.ptr<uint16_t>()[2], 0x7bff);
    NdArray back = h.astype(DType::F32);
    EXPECT_FLOAT_EQ(back.ptr<float>()[1], -2.5f);
    EXPECT_FLOAT_EQ(back.ptr<float>()[3], 1.1920929e-07f);  // what numpy gives for a subnormal half
}

TEST(NdArray, MatViewsShareTheBufferAndKeepItAlive) {
    cv::Mat view;
    {
        NdArray a(DType::U8, {2, 3, 3});
        view = a.to_mat();
        a.ptr<uint8_t>()[0] = 7;
        EXPECT_EQ(view.at<cv::Vec3b>(0, 0)[0], 7);
    }
    EXPECT_EQ(view.channels(), 3);
    EXPECT_EQ(view.at<cv::Vec3b>(0, 0)[0], 7);  // the array is gone, the data is not
    cv::Mat copy = view;
    view.release();
    EXPECT_EQ(copy.at<cv::Vec3b>(0, 0)[0], 7);

    cv::Mat m(4, 5, CV_32FC2, cv::Scalar(1.5f, 2.0f));
    NdArray wrapped = NdArray::from_mat(m);
    EXPECT_EQ(wrapped.shape(), (std::vector<int64_t>{4, 5, 2}));
    EXPECT_EQ(wrapped.data(), static_cast<void*>(m.data));
    EXPECT_EQ(wrapped.to_mat().data, m.data);
    EXPECT_THROW(NdArray(DType::I64, {2}).to_mat(), TypeError);
    EXPECT_THROW(NdArray(DType::U8, {2}).reshape({3}), ValueError);
}

TEST(NdArray, StridedCopiesMatchAnElementWalk) {
    // Random views of up to 7 axes (many of one or two elements, strides 0 to 3, so that some
    // axes merge and some repeat), for every item size, against a walk of one element at a time.
    std::mt19937 rng(11);
    for (int round = 0; round < 2000; ++round) {
        const std::size_t item = std::vector<std::size_t>{1, 2, 3, 4, 8}[rng() % 5];
        const std::size_t ndim = rng() % 8;
        std::vector<int64_t> shape(ndim), strides(ndim);
        std::size_t count = 1, reach = 0;
        for (std::size_t k = 0; k < ndim; ++k) {
            shape[k] = static_cast<int64_t>(rng() % 4);
            if (rng() % 3) shape[k] = std::min<int64_t>(shape[k], 2) + 1;
            strides[k] = static_cast<int64_t>(rng() % 4);
            count *= static_cast<std::size_t>(shape[k]);
            if (shape[k] > 0) reach += static_cast<std::size_t>((shape[k] - 1) * strides[k]);
        }
        // Contiguous now and then, the common case.
        if (round % 5 == 0)
            for (std::size_t k = ndim, step = 1; k-- > 0;
                 step *= static_cast<std::size_t>(shape[k]))
                strides[k] = static_cast<int64_t>(step);
        if (round % 5 == 0) reach = count ? count - 1 : 0;
        std::vector<uint8_t> src((reach + 1) * item);
        for (uint8_t& b : src) b = static_cast<uint8_t>(rng());
        std::vector<uint8_t> want(count * item), got(count * item + 1, 0xA5);
        std::vector<int64_t> index(ndim, 0);
        for (std::size_t n = 0; n < count; ++n) {
            std::size_t at = 0;
            for (std::size_t k = 0; k < ndim; ++k)
                at += static_cast<std::size_t>(index[k] * strides[k]);
            std::memcpy(&want[n * item], &src[at * item], item);
            for (std::size_t k = ndim; k-- > 0;) {
                if (++index[k] < shape[k]) break;
                index[k] = 0;
            }
        }
        copy_strided(src.data(), got.data(), item, shape, strides);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin())) << "round " << round;
        EXPECT_EQ(got.back(), 0xA5) << "round " << round;  // nothing written past the view
    }
}

TEST(NdArray, DescrRoundTrip) {
    for (DType d : {DType::Bool, DType::U8, DType::I8, DType::U16, DType::I16, DType::I32,
                    DType::I64, DType::U32, DType::U64, DType::F16, DType::F32, DType::F64}) {
        EXPECT_EQ(dtype_from_descr(dtype_descr(d)), d);
        EXPECT_EQ(dtype_from_descr(dtype_name(d)), d);
    }
    EXPECT_THROW(dtype_from_descr("|O"), DecodeError);
    EXPECT_THROW(dtype_from_descr(">f4"), DecodeError);
}

}  // namespace
}  // namespace tavex
