#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "../../support/crafted_keys.h"
#include "../../support/equal_keys.h"
#include "../../support/hostile_pickles.h"
#include "../../support/test_support.h"
#include "../memory_ceiling.h"
#include "../size_refusal.h"
#include "utils/errors.h"
#include "utils/formats/json.h"
#include "utils/pickle/pickle.h"
#include "utils/value/hashSeedForTests.h"

// The fixtures come from tests/data/gen_pickle_fixtures.py; the expected values below mirror the
// functions of the same names there.

namespace tavex {
namespace {

using testing::key_work_of;
using testing::total_work_of;

const std::string kDataDir = TAVEX_TEST_DATA_DIR;
const std::string kPython = "/usr/bin/python3";

std::string read_fixture(const std::string& name) {
    std::ifstream in(kDataDir + "/pickle/" + name + ".pkl", std::ios::binary);
    EXPECT_TRUE(in) << "missing fixture " << name;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

std::string byte_range(int times) {
    std::string one;
    for (int i = 0; i < 256; ++i) one += static_cast<char>(i);
    return repeat(one, times);
}

Value int_range(int n) {
    std::vector<Value> items;
    for (int i = 0; i < n; ++i) items.emplace_back(i);
    return Value::list(std::move(items));
}

Value basic_value() {
    const double inf = std::numeric_limits<double>::infinity();
    const Value shared = Value::list({1, "two"});
    return Value::dict({
        {"none", Value()},
        {"bools", Value::list({true, false})},
        {"ints", Value::list({0, 1, -1, 255, 256, 65535, 65536, int64_t{-2147483648LL}, 2147483647,
                              int64_t{2147483648LL}, std::numeric_limits<int64_t>::max(),
                              std::numeric_limits<int64_t>::min()})},
        {"floats", Value::list({0.0, -1.5, 1e300, 5e-324, inf, -inf})},
        {"text",
         Value::list({"", "plain", "üñí ✓ 𝄞", std::string("back\\slash\nnew\rline\0\x1a'\"", 23),
                      std::string(300, 'x')})},
        {"bytes", Value::list({Value::bytes(""), Value::bytes(std::string("\0\xff\n", 3)),
                               Value::bytes(byte_range(2))})},
        {"bytearray", Value::bytes("ba")},
        {"tuples", Value::list({Value::tuple(), Value::tuple({1}), Value::tuple({1, 2}),
                                Value::tuple({1, 2, 3}), Value::tuple({1, 2, 3, 4})})},
        {"sets", Value::list({Value::set(), Value::set({1, 2}), Value::set({}, true),
                              Value::set({"a"}, true)})},
        {"nested",
         Value::dict(
             {{"k",
               Value::list({Value::dict(
                   {{"deep", Value::tuple({1, Value::list({2, Value::dict({{3, "x"}})})})}})})}})},
        {"shared", Value::list({shared, shared})},
        {"ordered", Value::dict({{"z", 1}, {"a", 2}})},
        {"keys", Value::dict({{Value::tuple({1, "a"}), 1},
                              {2, "two"},
                              {3.5, Value()},
                              {Value::bytes("k"), 4},
                              {Value::set({5}, true), 5},
                              {Value(), 6},
                              {true, 7}})},
    });
}

Value arrays_value() {
    std::vector<float> f32;
    for (int i = 0; i < 6; ++i) f32.push_back(static_cast<float>(i) * 0.5f);
    std::vector<uint8_t> image;
    for (int i = 0; i < 60; ++i) image.push_back(static_cast<uint8_t>(i * 7 % 256));
    std::vector<int32_t> fortran;
    for (int i = 0; i < 24; ++i) fortran.push_back(i);
    return Value::dict({
        {"f32", NdArray::from_vector<float>({2, 3}, f32)},
        {"f64",
         NdArray::from_vector<double>({3}, {1.5, -2.25, std::numeric_limits<double>::infinity()})},
        {"f16", NdArray::from_vector<float>({3}, {0.5f, -1.0f, 65504.0f}).astype(DType::F16)},
        {"i64", NdArray::from_vector<int64_t>({3}, {std::numeric_limits<int64_t>::min(),
                                                    std::numeric_limits<int64_t>::max(), 0})},
        {"i32", NdArray::from_vector<int32_t>({2}, {-7, 7})},
        {"u16", NdArray::from_vector<uint16_t>({2}, {0, 65535})},
        {"i8", NdArray::from_vector<int8_t>({2}, {-128, 127})},
        {"u32", NdArray::from_vector<uint32_t>({1}, {4000000000u})},
        {"bool", NdArray::from_vector<bool>({2, 2}, {true, false, false, true})},
        {"image", NdArray::from_vector<uint8_t>({4, 5, 3}, image)},
        {"zero_d", NdArray::from_vector<double>({}, {7.5})},
        {"empty", NdArray(DType::I16, {0, 3})},
        {"fortran", NdArray::from_vector<int32_t>({2, 3, 4}, fortran)},
        {"scalars",
         Value::list({1.5, -0.25, 2.0, -3, 200, std::numeric_limits<int64_t>::max(), true, -7})},
    });
}

void allow_kit_classes() {
    pickle_allow_enum("__main__.Mode", {{"Idle", 0}, {"Run", 1}});
    pickle_allow_enum("__main__.Level", {{"Low", "low"}, {"High", "high"}});
    // A dataclass: its instances compare by their fields.
    pickle_allow_record("__main__.Config", {"name", "size", "mode", "level", "weights", "extra"},
                        true);
}

Value kit_value() {
    return Value::list({
        Value::enum_member("__main__.Mode", "Run", 1),
        Value::enum_member("__main__.Level", "High", "high"),
        Value(Record{"__main__.Config",
                     {{"name", "gel"},
                      {"size", Value::tuple({240, 144})},
                      {"mode", Value::enum_member("__main__.Mode", "Idle", 0)},
                      {"level", Value::enum_member("__main__.Level", "Low", "low")},
                      {"weights", NdArray::from_vector<float>({2}, {0.25f, 0.75f})},
                      {"extra", Value::dict({{"k", Value::list({1, 2})}})}},
                     true}),
    });
}

// Python's == treats True as 1 and ignores dict order; the repr does not, so both are compared.
void expect_same(const Value& got, const Value& want, const std::string& what) {
    EXPECT_EQ(py_repr(got), py_repr(want)) << what;
    EXPECT_TRUE(got == want) << what;
}

void expect_same_dict(const Value& got, const Value& want, const std::string& what) {
    ASSERT_TRUE(got.is_dict()) << what;
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < want.as_dict().items.size(); ++i) {
        const auto& [key, value] = want.as_dict().items[i];
        expect_same(got.as_dict().items[i].first, key, what);
        expect_same(got.at(key), value, what + " [" + py_repr(key) + "]");
    }
}

// What reading a pickle counts against its work bound (kUnpickleWorkPerByte for each byte),
// printed beside the bound: the pickles writers make stay far below it.
void expect_far_within_the_work_bound(const std::string& name, const std::string& data,
                                      const std::function<void()>& read) {
    const std::size_t work = total_work_of(read);
    std::printf("%-22s %9zu bytes, work %9zu: %5.2f a byte (bound %zu a byte)\n", name.c_str(),
                data.size(), work, static_cast<double>(work) / static_cast<double>(data.size()),
                kUnpickleWorkPerByte);
    EXPECT_LE(work, data.size() * kUnpickleWorkPerByte / 16);
}

std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

TEST(Pickle, DecodesPlainValuesOfEveryProtocol) {
    for (int p = 0; p <= 5; ++p) {
        const std::string name = "basic_p" + std::to_string(p);
        expect_same_dict(pickle_loads(read_fixture(name)), basic_value(), name);
    }
}

TEST(Pickle, DecodesNumpyArraysAndScalarsOfBothNumpyGenerations) {
    for (const char* name :
         {"arrays_p0", "arrays_p2", "arrays_p4", "arrays_p5", "arrays_np2_p2", "arrays_np2_p5"}) {
        const Value got = pickle_loads(read_fixture(name));
        expect_same_dict(got, arrays_value(), name);
        EXPECT_EQ(got.at("image").as_array().shape(), (std::vector<int64_t>{4, 5, 3})) << name;
        EXPECT_EQ(got.at("zero_d").as_array().ndim(), 0) << name;
    }
}

TEST(Pickle, DecodesRegisteredEnumsAndRecords) {
    allow_kit_classes();
    for (const char* name : {"kit_p0", "kit_p2", "kit_p4"}) {
        Value got;
        const std::string data = read_fixture(name);
        expect_far_within_the_work_bound(name, data, [&] { got = pickle_loads(data); });
        expect_same(got, kit_value(), name);
        // Enum members carry their names, records their fields in declaration order.
        EXPECT_EQ(got.items()[0].as_enum().name, "Run") << name;
        EXPECT_EQ(got.items()[1].as_enum().name, "High") << name;
        EXPECT_EQ(got.items()[2].as_record().fields[4].first, "weights") << name;
    }
}

TEST(Pickle, DecodesOpcodesPython3NoLongerWrites) {
    using namespace std::string_literals;
    allow_kit_classes();
    const std::vector<std::pair<std::string, Value>> cases = {
        {"S'a\\n\\x41\\101\\'b'\n.", "a\nAA'b"},
        {"U\x03"
         "abc.",
         "abc"},
        {"T\x02\x00\x00\x00hi."s, "hi"},
        {"I01\n.", true},
        {"I-7\n.", -7},
        {"F-1.5e3\n.", -1500.0},
        {"\x80\x02\x8a\x01\xff.", -1},
        {"\x80\x02K\x01K\x02"
         "0(K\x03"
         "12\x86.",
         Value::tuple({1, 1})},
        {"ccollections\nOrderedDict\n((l(Va\nI1\nlatR.", Value::dict({{"a", 1}})},
        {"(i__main__\nConfig\n(dS'name'\nS'x'\nsb.",
         Value(Record{"__main__.Config", {{"name", "x"}}, true})},
        {"(c__main__\nConfig\no.", Value(Record{"__main__.Config", {}, true})},
        {"\x80\x04\x8c\x08__main__\x8c\x08Mode.Run\x93.",
         Value::enum_member("__main__.Mode", "Run", 1)},
    };
    for (const auto& [data, want] : cases) expect_same(pickle_loads(data), want, data);
}

TEST(Pickle, RefusesClassesOffTheAllowList) {
    allow_kit_classes();
    const std::vector<std::pair<std::string, Value>> cases = {
        {"unregistered record", Value(Record{"__main__.Unknown", {{"a", 1}}})},
        {"unregistered enum", Value::enum_member("__main__.Colour", "Red", 1)},
        {"value outside the enum", Value::enum_member("__main__.Mode", "", 7)},
        {"record class called like an enum", Value::enum_member("__main__.Config", "", 1)},
    };
    for (const auto& [what, value] : cases)
        EXPECT_THROW(pickle_loads(pickle_dumps(value)), DecodeError) << what;
    // Registration makes the same bytes readable.
    const std::string late = pickle_dumps(Value::enum_member("__main__.LateEnum", "A", 5));
    EXPECT_THROW(pickle_loads(late), DecodeError);
    pickle_allow_enum("__main__.LateEnum", {{"A", 5}});
    EXPECT_EQ(pickle_loads(late).as_enum().name, "A");
    // A long path is named by its first 200 characters.
    try {
        pickle_loads("c" + std::string(300, 'm') + "\nX\n.");
        ADD_FAILURE() << "a long path was read";
    } catch (const DecodeError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "pickle refers to '" + std::string(200, 'm') + "...', which is not allowed");
    }
}

TEST(Pickle, DecodesTheModelStoreMapInOrder) {
    const Value got = pickle_loads(read_fixture("store_p4"));
    ASSERT_TRUE(got.is_dict());
    const auto& items = got.as_dict().items;
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].first.as_str(), "model.onnx");
    EXPECT_EQ(items[0].second.as_bytes(), byte_range(4));
    EXPECT_EQ(items[1].first.as_str(), "model.onnx.config");
    EXPECT_EQ(items[1].second.as_bytes(), "depth: 1\n");
    EXPECT_EQ(items[2].second.as_bytes(), "");
}

TEST(Pickle, RefusesHostilePickles) {
    // Code execution through globals, unbounded nesting and sizes, values beyond the kit's types.
    const UnpickleLimits limits{.max_bytes = std::size_t{64} << 20};
    for (const char* name :
         {"evil_system_p0", "evil_system_p4", "evil_os_global", "evil_eval_p2", "evil_getattr",
          "evil_object_array", "evil_deep_lists", "evil_deep_tuples", "evil_huge_binbytes8",
          "evil_huge_binunicode", "evil_huge_frame", "evil_huge_long4", "evil_huge_shape",
          "evil_big_int", "evil_out_of_band"}) {
        EXPECT_THROW(pickle_loads(read_fixture(name), limits), DecodeError) << name;
    }
}

TEST(Pickle, MemoFanOutIsHeldOnce) {
    // CPython's pickle of a list nested six deep, each level 64 references to the level below,
    // over 1000 characters: 2 KB that CPython reads into seven objects, but that a walk of it
    // (repr, ==, JSON) visits as 64^6 copies of the text. Held once, it would cost little memory
    // and yet take any walk of it past the machine: it is refused for its walk, the figure (1 for
    // the root, and at each level 64 x (1 + what a walk of the level below visits), down to the
    // 1 + 1000 of the text), the field and the setting named, within a few MiB.
    const std::string laughs = read_fixture("evil_laughs");
    const std::string walk = "68858006474817";
    for (const UnpickleLimits& limits :
         {UnpickleLimits{}, UnpickleLimits{.max_bytes = 64 << 10, .max_walk = 1 << 30}}) {
        std::string message;
        EXPECT_EQ(testing::decode_under_memory_ceiling([&] { pickle_loads(laughs, limits); },
                                                       std::size_t{16} << 20),
                  testing::DecodeOutcome::DecodeError);
        try {
            pickle_loads(laughs, limits);
        } catch (const DecodeError& e) {
            message = e.what();
        }
        EXPECT_EQ(message.rfind("pickle exceeds the walk limit: ", 0), 0u) << message;
        EXPECT_NE(message.find("visits " + walk + " items and bytes of text, "), std::string::npos)
            << message;
        const std::string field =
            limits.max_walk ? "raise max_walk of the UnpickleLimits to "
                            : "raise max_bytes of the UnpickleLimits (max_walk follows it) to ";
        EXPECT_NE(message.find(field), std::string::npos) << message;
    }
    // A fan-out that can be walked: three levels of four references to "abc", held once each
    // (the places of a level are one list), and written back so: 1 + 4 x (1 + 4 x (1 + 4 x
    // (1 + 3))) = 277 items and bytes for a walk.
    std::string small =
        "\x80\x04\x8c\x03"
        "abc\x94";
    for (char level = 0; level < 3; ++level)
        small += "(" + repeat(std::string("h") + level, 4) + "l\x94";
    small += ".";
    Value want("abc");
    for (int level = 0; level < 3; ++level) want = Value::list({want, want, want, want});
    EXPECT_THROW(pickle_loads(small, {.max_bytes = 1024, .max_walk = 276}), DecodeError);
    for (const Value& got : {pickle_loads(small, {.max_bytes = 1024, .max_walk = 277}),
                             pickle_loads(pickle_dumps(pickle_loads(small)))}) {
        expect_same(got, want, "three levels of four");
        EXPECT_EQ(&got.items()[0].items(), &got.items()[3].items());
        EXPECT_EQ(&got.items()[0].items()[0].items(), &got.items()[3].items()[2].items());
    }
    EXPECT_LT(pickle_dumps(pickle_loads(small)).size(), small.size() + 16);
}

// `levels` lists nested in one another, each `width` references to the one below (memo gets),
// over the text 'abc': the pickle CPython writes of x = 'abc'; x = [x] * width, `levels` times.
std::string fan_out(int levels, int width) {
    std::string out =
        "\x80\x04\x8c\x03"
        "abc\x94";
    for (char level = 0; level < levels; ++level)
        out += "(" + repeat(std::string("h") + level, width) + "l\x94";
    return out + ".";
}

// 216 bytes for 10^9 copies of 'abc': refused at the middleware's limit and at the default, so
// that no repr, == or JSON of it can run; a fan-out its limit affords reads, and those walks of it
// give what they give of the same value built apart.
TEST(Pickle, AWalkOfTheValueStaysWithinTheLimit) {
    const std::string billion = fan_out(9, 10);
    ASSERT_EQ(billion.size(), 216u);
    for (std::size_t max_bytes :
         {std::size_t{64} << 20, std::size_t{512} << 20, std::size_t{1} << 31}) {
        const testing::SizeRefusal named =
            testing::size_refusal([&] { pickle_loads(billion, {.max_bytes = max_bytes}); });
        // 1 + 10 x (1 + 10 x (... 10 x (1 + 3))) over nine levels.
        EXPECT_EQ(named.needed, 4111111111u);
        EXPECT_FALSE(named.at_least);
    }
    const std::string thousand = fan_out(3, 10);
    const Value got = pickle_loads(thousand, {.max_bytes = 4111});
    EXPECT_THROW(pickle_loads(thousand, {.max_bytes = 4110}), DecodeError);
    Value want("abc");
    std::string text = "'abc'", json = "\"abc\"";
    for (int level = 0; level < 3; ++level) {
        want = Value::list(std::vector<Value>(10, want));
        std::string t = "[" + text, j = "[" + json;
        for (int i = 1; i < 10; ++i) {
            t += ", " + text;
            j += ", " + json;
        }
        text = t + "]";
        json = j + "]";
    }
    EXPECT_TRUE(got == want);
    EXPECT_TRUE(got == pickle_loads(thousand));  // two reads, no block in common
    EXPECT_EQ(py_str(got), text);
    EXPECT_EQ(json_dumps(got), json);
}

// The numbers a repr of an array shows, up to its dtype or shape: runs of digits, with the signs,
// points and exponents around them.
std::size_t numbers_shown(const std::string& repr) {
    const std::string data = repr.substr(0, std::min(repr.find(", dtype"), repr.find(", shape")));
    std::size_t n = 0;
    for (std::size_t i = 0; i < data.size(); ++i)
        if (std::isdigit(static_cast<unsigned char>(data[i])) &&
            (i == 0 || !std::strchr("0123456789.e+-", data[i - 1])))
            ++n;
    return n;
}

// An array counts in a walk by the elements its repr shows, at each place it appears, as numpy's
// repr shows them: all of an array of up to 1,000, or of any axes no longer than six (8,192 of
// shape (2,)*13); of a larger one six of each longer axis; one of a 0-d array, none of an empty
// one. CPython's pickles of [a] * n (one array, shared) and of n copies, protocols 2 and 5: the
// walk of each is 1 for the list and n x (1 + the numbers numpy's repr shows of a), which a
// refusal at one less names and a read at it reads, and the kit's repr shows those numbers too.
// An array counted as one item: 10,000 places of the (2,)*13 one (28 KB) read at max_walk 20,000
// and gave a repr of 1.27 GB; 20,000 of a row of 1,000 floats (48 KB), a str of 520 MB.
TEST(Pickle, ArraysCountInTheWalkAsTheirReprShowsThem) {
    testing::TempDir dir;
    TAVEX_PYTHON_CHECK(
        run,
        "import os, pickle, re, sys\n"
        "import numpy as np\n"
        "cube = (np.arange(2 ** 13) % 7).astype(np.uint8).reshape((2,) * 13)\n"
        "cases = {'cube': (cube, 10000), 'row': (np.full(1000, 0.25), 20000),\n"
        "         'wide': (np.arange(2000.).reshape(10, 200), 3),\n"
        "         'rows': (np.arange(1200, dtype=np.int32).reshape(3, 400), 3),\n"
        "         'long': (np.arange(10 ** 6, dtype=np.int16), 3),\n"
        "         'scalar': (np.array(7.5), 3), 'empty': (np.zeros((0, 5)), 3)}\n"
        "for name, (a, n) in cases.items():\n"
        "    text = np.array2string(a, separator=', ')\n"
        "    shown = len(re.findall(r'-?\\d+\\.?\\d*(?:e[-+]?\\d+)?', text))\n"
        "    for protocol in (2, 5):\n"
        "        for shared in (True, False):\n"
        "            if not shared and n > 3: continue\n"
        "            value = [a] * n if shared else [a.copy() for _ in range(n)]\n"
        "            path = os.path.join(sys.argv[1], '%s_%d_%d' % (name, protocol, shared))\n"
        "            open(path, 'wb').write(pickle.dumps(value, protocol=protocol))\n"
        "            print(path, n, shown)\n",
        {dir.path().string()});
    ASSERT_EQ(run.status, 0) << run.output;
    std::istringstream lines(run.output);
    std::string path;
    std::size_t n = 0, shown = 0, cases = 0;
    while (lines >> path >> n >> shown) {
        SCOPED_TRACE(path);
        ++cases;
        const std::string data = testing::read_bytes(path);
        const std::size_t walk = 1 + n * (1 + shown);
        try {
            pickle_loads(data, {.max_walk = walk - 1});
            ADD_FAILURE() << "read";
        } catch (const DecodeError& e) {
            const std::string m = e.what();
            EXPECT_NE(m.find("visits " + std::to_string(walk) +
                             " items and bytes of text, 1 more "
                             "than the " +
                             std::to_string(walk - 1) + " allowed; raise max_walk"),
                      std::string::npos)
                << m;
        }
        const Value got = pickle_loads(data, {.max_walk = walk});
        ASSERT_EQ(got.size(), n);
        EXPECT_EQ(numbers_shown(py_repr(got.items()[n - 1])), shown);
    }
    EXPECT_EQ(cases, 24u);
    // 28 KB within 1 MiB, its walk named as what reading it needs while max_walk follows
    // max_bytes: 1 + 10,000 x (1 + 8,192).
    const std::string cube = testing::read_bytes(dir / "cube_5_1");
    EXPECT_LT(cube.size(), 30000u);
    const testing::SizeRefusal named =
        testing::size_refusal([&] { pickle_loads(cube, {.max_bytes = std::size_t{1} << 20}); });
    EXPECT_EQ(named.needed, 81930001u);
    EXPECT_EQ(pickle_loads(cube, {.max_bytes = named.raise_to}).size(), 10000u);
}

// Runs `read`, which must be refused for size with a message that names max_bytes of the
// `limits` struct and the figure to raise it to, and returns that figure (0 when it is missing).
std::size_t refused_for_size(const std::function<void()>& read, const std::string& limits) {
    try {
        read();
        ADD_FAILURE() << "read";
    } catch (const DecodeError& e) {
        const std::string m = e.what();
        EXPECT_EQ(m.rfind("pickle exceeds the size limit: ", 0), 0u) << m;
        const std::string raise = "raise max_bytes of the " + limits + " to ";
        const std::size_t at = m.find(raise);
        EXPECT_NE(at, std::string::npos) << m;
        if (at != std::string::npos && m.size() > at + raise.size())
            return std::stoull(m.substr(at + raise.size()));
    }
    return 0;
}

TEST(Pickle, OpcodeFloodsAreCharged) {
    // Opcodes that build nothing but still fill the machine's own structures: 200000 of them cost
    // at least 1.6 MB, which a 1 MiB budget refuses; without a tight budget they are harmless.
    const int n = 200000;
    const std::vector<std::pair<const char*, std::string>> floods = {
        {"MARK", repeat("(", n) + "N."},
        {"DUP", "N" + repeat("2", n) + "."},
        {"MEMOIZE", "\x80\x04N" + repeat("\x94", n) + "."},
        {"BINGET", "N\x94" + repeat(std::string("h\0", 2), n) + "."},
    };
    for (const auto& [what, data] : floods) {
        EXPECT_TRUE(pickle_loads(data).is_none()) << what;
        // The refusal says what to raise and to what: what the whole pickle needs, so that the
        // limit raised so holds it.
        const std::size_t limit = refused_for_size(
            [&] { pickle_loads(data, {.max_bytes = std::size_t{1} << 20}); }, "UnpickleLimits");
        EXPECT_GT(limit, std::size_t{1} << 20) << what;
        EXPECT_TRUE(pickle_loads(data, {.max_bytes = limit}).is_none()) << what;
    }
}

using testing::size_refusal;

// CPython's pickles of 400,000 lists, each shared by a pair: in a list (5.9 MB) and as the values
// of a dict (7.7 MB). At 64 MiB they are refused while they are read, and the copies of the
// shared lists come on top once they are read. The refusal names what the whole pickle needs,
// counted without building it (within the limit's memory), and one retry with the max_bytes it
// names reads the pickle. The list took six retries when a refusal named only the charge it
// stopped at.
TEST(Pickle, ARetryWithTheFigureARefusalNamesReads) {
    testing::TempDir dir;
    TAVEX_PYTHON_CHECK(run,
                       "import pickle, sys\n"
                       "pairs = [([i],) * 2 for i in range(400000)]  # one list twice\n"
                       "for path, value in zip(sys.argv[1:], (pairs, dict(enumerate(pairs)))):\n"
                       "    with open(path, 'wb') as f:\n"
                       "        f.write(pickle.dumps(value, protocol=4))\n",
                       {(dir / "list").string(), (dir / "dict").string()});
    ASSERT_EQ(run.status, 0) << run.output;
    const std::size_t limit = std::size_t{64} << 20;
    for (const char* name : {"list", "dict"}) {
        SCOPED_TRACE(name);
        const std::string data = testing::read_bytes(dir / name);
        const testing::SizeRefusal named =
            size_refusal([&] { pickle_loads(data, {.max_bytes = limit}); });
        EXPECT_FALSE(named.at_least);
        EXPECT_GT(named.needed, limit);
        const Value got = pickle_loads(data, {.max_bytes = named.raise_to});
        ASSERT_EQ(got.size(), 400000u);
        for (int i : {0, 1, 399999}) {
            const std::string item = "[" + std::to_string(i) + "]";
            EXPECT_EQ(py_repr(got.is_dict() ? got.at(i) : got.items()[i]),
                      "(" + item + ", " + item + ")");
        }
        // To the byte: the read needs that figure and no less.
        EXPECT_NO_THROW(pickle_loads(data, {.max_bytes = named.needed}));
        EXPECT_THROW(pickle_loads(data, {.max_bytes = named.needed - 1}), DecodeError);
        testing::expect_refused_within(
            data.size() + limit, [&] { pickle_loads(data, {.max_bytes = limit}); }, "the count");
    }
}

// Ordinary pickles CPython writes, refused at 64 KiB, read on the first retry at the figure the
// refusal names, however far beyond the limit the need is (some 2,000 times here): a figure at
// which the count would have all the memory it may take, which the read then fits (the count
// holds more than the limit and 64 MiB here, so the figure is not exact). Sets of tuples at
// protocols 0-3 (a call of set() on a list) stopped the count: 3 to 11 retries, each named
// figure 15-25 % above the last.
TEST(Pickle, OrdinaryPicklesReadOnTheFirstRetry) {
    testing::TempDir dir;
    TAVEX_PYTHON_CHECK(run,
                       "import os, pickle, random, sys\n"
                       "random.seed(7)\n"
                       "cases = {\n"
                       "  'texts': (['s%d' % i for i in range(10**6)], 4),\n"
                       "  'ints': (list(range(3 * 10**6)), 4),\n"
                       "  'pairs': ([[i, str(i)] for i in range(10**6)], 4),\n"
                       "  'set_then_floats': ([{(i, i + 1) for i in range(100)},\n"
                       "                       [random.random() for _ in range(10**6)]], 3),\n"
                       "  'floats': ([random.random() for _ in range(10**6)], 4),\n"
                       "}\n"
                       "for name, (value, protocol) in cases.items():\n"
                       "    path = os.path.join(sys.argv[1], name)\n"
                       "    open(path, 'wb').write(pickle.dumps(value, protocol=protocol))\n"
                       "    last = value[-1] if name != 'set_then_floats' else value[1][-1]\n"
                       "    print(path, len(value), repr(last))\n",
                       {dir.path().string()});
    ASSERT_EQ(run.status, 0) << run.output;
    const std::size_t limit = 64 << 10;
    std::istringstream lines(run.output);
    std::string path, last;
    std::size_t size = 0, cases = 0;
    while (lines >> path >> size && std::getline(lines, last)) {
        SCOPED_TRACE(path);
        ++cases;
        const std::string data = testing::read_bytes(path);
        const testing::SizeRefusal named =
            size_refusal([&] { pickle_loads(data, {.max_bytes = limit}); });
        EXPECT_GT(named.raise_to, 500 * limit);
        const Value got = pickle_loads(data, {.max_bytes = named.raise_to});
        ASSERT_EQ(got.size(), size);
        const Value& tail = got.items().size() == 2 ? got.items()[1] : got;
        EXPECT_EQ(" " + py_repr(tail.items().back()), last);
        if (got.items().size() == 2) {
            EXPECT_EQ(got.items()[0].size(), 100u);
            EXPECT_TRUE(got.items()[0].as_set().items.end() !=
                        std::find(got.items()[0].as_set().items.begin(),
                                  got.items()[0].as_set().items.end(), Value::tuple({99, 100})));
        }
    }
    EXPECT_EQ(cases, 5u);
}

// Bytes and arrays of every protocol read on the first retry at the figure named: protocols 0-2
// write bytes as _codecs.encode(text, 'latin1'), whose protocol 0 text the count did not copy,
// and then stopped at it: 1,500 bytes objects took 6 retries, each figure a few KB above the
// last, and a 640x480x3 frame 2.
TEST(Pickle, BytesAndArraysOfEveryProtocolReadOnTheFirstRetry) {
    testing::TempDir dir;
    TAVEX_PYTHON_CHECK(run,
                       "import numpy, os, pickle, random, sys\n"
                       "random.seed(3)\n"
                       "blobs = [random.randbytes(1400) for _ in range(1500)]\n"
                       "frame = {'frame': numpy.frombuffer(random.randbytes(640 * 480 * 3),\n"
                       "                                   numpy.uint8).reshape(480, 640, 3)}\n"
                       "for p in range(6):\n"
                       "    for name, value in (('blobs', blobs), ('frame', frame)):\n"
                       "        path = os.path.join(sys.argv[1], '%s_p%d' % (name, p))\n"
                       "        open(path, 'wb').write(pickle.dumps(value, protocol=p))\n"
                       "        print(path)\n"
                       "print(sum(blobs[-1]), int(frame['frame'].sum()))\n",
                       {dir.path().string()});
    ASSERT_EQ(run.status, 0) << run.output;
    std::istringstream lines(run.output);
    std::vector<std::string> paths(12);
    for (std::string& path : paths) lines >> path;
    long blob_sum = 0, frame_sum = 0;
    lines >> blob_sum >> frame_sum;
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        const std::string data = testing::read_bytes(path);
        const testing::SizeRefusal named =
            size_refusal([&] { pickle_loads(data, {.max_bytes = std::size_t{256} << 10}); });
        EXPECT_FALSE(named.at_least);
        const Value got = pickle_loads(data, {.max_bytes = named.raise_to});
        long sum = 0;
        if (got.is_list()) {
            ASSERT_EQ(got.size(), 1500u);
            for (char c : got.items().back().as_bytes()) sum += static_cast<uint8_t>(c);
            EXPECT_EQ(sum, blob_sum);
        } else {
            const NdArray& frame = got.at("frame").as_array();
            ASSERT_EQ(frame.shape(), (std::vector<int64_t>{480, 640, 3}));
            const auto* p = static_cast<const uint8_t*>(frame.data());
            for (std::size_t i = 0; i < frame.nbytes(); ++i) sum += p[i];
            EXPECT_EQ(sum, frame_sum);
        }
        EXPECT_NO_THROW(pickle_loads(data, {.max_bytes = named.needed}));
        EXPECT_THROW(pickle_loads(data, {.max_bytes = named.needed - 1}), DecodeError);
    }
}

// A frame's array holds the pickle's bytes object, as numpy's does, rather than a copy of it:
// a 640x480x3 frame of protocols 3-5 reads within little more than its pixels (it took twice
// them, and twice the time), and its array outlives the input and the rest of the message.
TEST(PickleMemory, AFramesArrayHoldsItsBytesWithoutACopy) {
    testing::TempDir dir;
    TAVEX_PYTHON_CHECK(run,
                       "import numpy, os, pickle, random, sys\n"
                       "random.seed(5)\n"
                       "frame = numpy.frombuffer(random.randbytes(640 * 480 * 3), numpy.uint8)\n"
                       "value = {'frame': frame.reshape(480, 640, 3), 'stamp': 1.5,\n"
                       "         'depth': numpy.arange(12, dtype='<f8').reshape(3, 4)}\n"
                       "for p in range(3, 6):\n"
                       "    path = os.path.join(sys.argv[1], str(p))\n"
                       "    open(path, 'wb').write(pickle.dumps(value, protocol=p))\n"
                       "    print(path)\n"
                       "print(int(frame.sum()))\n",
                       {dir.path().string()});
    ASSERT_EQ(run.status, 0) << run.output;
    std::istringstream lines(run.output);
    std::vector<std::string> paths(3);
    for (std::string& path : paths) lines >> path;
    long want = 0;
    lines >> want;
    const std::size_t pixels = 640 * 480 * 3;
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        NdArray frame, depth;
        {
            std::string data = testing::read_bytes(path);
            EXPECT_LT(size_refusal([&] { pickle_loads(data, {.max_bytes = 4096}); }).needed,
                      pixels + (64 << 10));
            const Value got = pickle_loads(data);
            frame = got.at("frame").as_array();
            depth = got.at("depth").as_array();
            data.assign(data.size(), '\0');
        }
        ASSERT_EQ(frame.shape(), (std::vector<int64_t>{480, 640, 3}));
        long sum = 0;
        const auto* p = static_cast<const uint8_t*>(frame.data());
        for (std::size_t i = 0; i < pixels; ++i) sum += p[i];
        EXPECT_EQ(sum, want);
        EXPECT_EQ(py_repr(Value(depth)).substr(0, 25), "array([[0., 1., 2., 3.],\n");
    }
}

// Pickles written by hand, opcode by opcode.
std::string le32(uint32_t n) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(n >> (8 * i));
    return out;
}
std::string bin_bytes(const std::string& b) {
    return "B" + le32(static_cast<uint32_t>(b.size())) + b;
}
std::string bin_text(const std::string& s) {
    return "X" + le32(static_cast<uint32_t>(s.size())) + s;
}
std::string global(const std::string& module, const std::string& name) {
    return "c" + module + "\n" + name + "\n";
}
std::string put(int i) { return std::string("q") + static_cast<char>(i); }
std::string get(int i) { return std::string("h") + static_cast<char>(i); }
const std::string kNaN = std::string("G\x7f\xf8\0\0\0\0\0\0", 9);  // BINFLOAT nan
// numpy.dtype('f8', False, True)
const std::string kFloat64 = global("numpy", "dtype") + bin_text("f8") + "\x89\x88\x87R";

// A pickle that memoises its arguments, calls one allowed callable on them `times` times and drops
// each result, then returns the result of one more call.
struct CallLoop {
    const char* what;
    std::string prelude, call;
    int times;
    Value want;
    std::string build() const { return prelude + repeat(call + "0", times) + call + "."; }
};

// Each reduce of these copies its argument in Python (or, for numpy, views it). Read as CPython
// reads them, they hold one result, whatever the number of calls.
std::vector<CallLoop> calls_on_one_argument() {
    const std::string mib_x(std::size_t{1} << 20, 'x');
    std::string latin1_text;  // "é" 2^20 times: 2 MiB of UTF-8, 1 MiB of latin-1
    for (int i = 0; i < (1 << 20); ++i) latin1_text += "\xc3\xa9";
    std::vector<double> counting(1 << 17);  // 0.0, 1.0, ...: a megabyte of float64
    for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<double>(i);
    const std::string mib_doubles(reinterpret_cast<const char*>(counting.data()), 1 << 20);
    const std::string shape = "J" + le32(1 << 17) + "\x85";  // (131072,)
    const Value doubles(NdArray::from_vector<double>({1 << 17}, counting));
    return {
        {"bytearray(b)",
         "\x80\x03" + global("builtins", "bytearray") + put(0) + bin_bytes(mib_x) + put(1) + "0",
         get(0) + get(1) + "\x85R", 2000, Value::bytes(mib_x)},
        {"_codecs.encode(s, 'latin1')",
         "\x80\x03" + global("_codecs", "encode") + put(0) + bin_text(latin1_text) + put(1) + "0" +
             bin_text("latin1") + put(2) + "0",
         get(0) + get(1) + get(2) + "\x86R", 2000,
         Value::bytes(std::string(std::size_t{1} << 20, '\xe9'))},
        {"numpy's _frombuffer(b, dtype, shape, 'C')",
         "\x80\x03" + global("numpy.core.numeric", "_frombuffer") + put(0) + "(" +
             bin_bytes(mib_doubles) + kFloat64 + shape + bin_text("C") + "t" + put(1) + "0",
         get(0) + get(1) + "R", 2000, doubles},
        {"numpy's _reconstruct, then BUILD with (1, shape, dtype, False, b)",
         "\x80\x03" + global("numpy.core.multiarray", "_reconstruct") + put(0) +
             global("numpy", "ndarray") + std::string("K\0\x85", 3) + bin_bytes("b") + "\x87" +
             put(1) + "0" + "(K\x01" + shape + kFloat64 + "\x89" + bin_bytes(mib_doubles) + "t" +
             put(2) + "0",
         get(0) + get(1) + "R" + get(2) + "b", 2000, doubles},
    };
}

// The same pickles read by CPython: the type, length and second element of each result.
TEST(Pickle, CallLoopsReadAsCPythonReadsThem) {
    testing::TempDir dir;
    std::vector<std::string> paths;
    for (const CallLoop& loop : calls_on_one_argument()) {
        paths.push_back((dir / std::to_string(paths.size())).string());
        testing::write_bytes(paths.back(), loop.build());
    }
    TAVEX_PYTHON_CHECK(run,
                       "import pickle, sys\n"
                       "try:\n    import numpy\nexcept ImportError:\n    sys.exit(77)\n"
                       "for path in sys.argv[1:]:\n"
                       "    v = pickle.load(open(path, 'rb'))\n"
                       "    print(type(v).__name__, len(v), bytes(v[1:2]).hex())\n",
                       paths);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output,
              "bytearray 1048576 78\nbytes 1048576 e9\nndarray 131072 000000000000f03f\n"
              "ndarray 131072 000000000000f03f\n");
}

// Dicts and sets keyed by NaN, read as CPython reads them: it finds a key by identity before
// equality and hashes NaN by identity, so one NaN object is one key, distinct NaN objects are
// distinct keys, and tuples or frozensets of one NaN object are equal.
std::vector<std::pair<const char*, std::string>> nan_keyed() {
    const std::string nan_memo = "\x80\x04}" + kNaN + "\x94" + "0(";  // {} on the stack, NaN at 0
    return {
        {"one NaN object as 60000 keys", nan_memo + repeat(get(0) + "N", 60000) + "u."},
        {"60000 NaN objects as keys", "\x80\x04}(" + repeat(kNaN + "N", 60000) + "u."},
        {"tuples of one NaN object, and of another", "\x80\x04}" + kNaN + "\x94\x85\x94" + "0(" +
                                                         repeat(get(0) + "\x85N", 3) + get(1) +
                                                         "N" + kNaN + "\x85N" + "u."},
        {"frozensets of one NaN object",
         "\x80\x04}" + kNaN + "\x94" + "0(" + repeat("(" + get(0) + "\x91N", 3) + "u."},
        {"a set of one NaN object added 1000 times, then of another",
         "\x80\x04\x8f" + kNaN + "\x94" + "0(" + repeat(get(0), 1000) + kNaN + "\x90."},
        {"1, 1.0 and True: one key, the first, with the last value",
         "\x80\x04}(K\x01" + bin_text("a") + "G?\xf0" + std::string(6, '\0') + bin_text("b") +
             "\x88" + bin_text("c") + "u."},
    };
}

// `decode` in a process of its own whose address space may grow `headroom` bytes: it returns.
void expect_read_within(std::size_t headroom, const std::function<void()>& decode) {
    if (!testing::kCanCapMemory) {
        EXPECT_NO_THROW(decode());
        return;
    }
    const auto outcome = testing::decode_under_memory_ceiling(decode, headroom);
    EXPECT_EQ(outcome, testing::DecodeOutcome::Returned) << testing::outcome_name(outcome);
}

// Each call loop read within 64 MiB beyond the pickle, as CPython reads it (the last call's
// result), at the default size limit and at 64 MiB, by the plain reader and by the weight-file
// reader. Each loop copied its megabyte 2000 times and kept the copies, uncharged, to the end.
TEST(PickleMemory, CallLoopsHoldOneResult) {
    const TorchRecords no_records{
        .size = [](const std::string& key) -> std::size_t {
            throw DecodeError("no record " + key);
        },
        .read = [](const std::string& key, char*) { throw DecodeError("no record " + key); },
    };
    for (const CallLoop& loop : calls_on_one_argument()) {
        const std::string data = loop.build();
        for (std::size_t max_bytes : {UnpickleLimits{}.max_bytes, std::size_t{64} << 20}) {
            SCOPED_TRACE(std::string(loop.what) + ", limit " + std::to_string(max_bytes));
            const UnpickleLimits limits{.max_bytes = max_bytes};
            expect_read_within(data.size() + (std::size_t{64} << 20), [&] {
                if (pickle_loads(data, limits) != loop.want)
                    throw std::runtime_error("wrong value");
            });
            expect_read_within(data.size() + (std::size_t{64} << 20), [&] {
                if (torch_weights_loads(data, no_records, limits) != loop.want)
                    throw std::runtime_error("wrong value");
            });
        }
    }
}

// The NaN-keyed pickles read in linear time: 60000 uses of one NaN key took seconds, every key
// compared with every other (some 1.8e9 comparisons). Each key costs the reader a few probes of
// its index of keys, and each key takes at least two bytes of the pickle.
TEST(PickleMemory, NanKeysReadInLinearTime) {
    for (const auto& [what, data] : nan_keyed()) {
        SCOPED_TRACE(what);
        EXPECT_LE(key_work_of([&] { pickle_loads(data); }), 4 * data.size());
        expect_read_within(data.size() + (std::size_t{64} << 20), [&] { pickle_loads(data); });
    }
}

// A dict of the given keys, each with the value None, as one SETITEMS: ints as LONG1 of 8 bytes,
// texts as SHORT_BINUNICODE.
std::string dict_of_keys(const std::vector<Value>& keys) {
    std::string out = "\x80\x04}(";
    for (const Value& key : keys) {
        if (key.is_int()) {
            out += "\x8a\x08";
            const auto u = static_cast<uint64_t>(key.as_int());
            for (int i = 0; i < 8; ++i) out += static_cast<char>(u >> (8 * i));
        } else {
            out += "\x8c" + std::string(1, static_cast<char>(key.as_str().size())) + key.as_str();
        }
        out += "N";
    }
    return out + "u.";
}

// Keys a sender chose to collide read in linear work, as many probes and comparisons as a few
// per key: 80,000 ints crafted against another seed of the hash, and 20,000 texts that share the
// value of the unseeded hash the index used before. A dict of 40,000 such ints took 800 million
// comparisons (5 s) when ints hashed through a fixed mix. Under the seed they were crafted for,
// 4,000 of the ints would cost every key compared with every other: the read stops at its work
// bound.
TEST(Pickle, KeysChosenToCollideReadInLinearWork) {
    constexpr uint64_t kOurs[] = {0x0123456789abcdefULL, 0x0fedcba987654321ULL};
    constexpr uint64_t kTheirs[] = {17, 42};
    std::vector<Value> ints, texts;
    for (int64_t i : testing::colliding_ints(80000, kTheirs[0], kTheirs[1])) ints.emplace_back(i);
    const std::vector<std::string> crafted = testing::colliding_texts(20000);
    for (const std::string& t : crafted) {
        ASSERT_EQ(std::hash<std::string>{}(t), std::hash<std::string>{}(crafted[0]));
        texts.emplace_back(t);
    }
    set_hash_seed(kOurs[0], kOurs[1]);
    for (const std::vector<Value>* keys : {&ints, &texts}) {
        const std::string data = dict_of_keys(*keys);
        Value got;
        EXPECT_LE(key_work_of([&] { got = pickle_loads(data); }), 8 * keys->size());
        ASSERT_EQ(got.size(), keys->size());
        EXPECT_EQ(got.as_dict().items.back().first, keys->back());
    }
    set_hash_seed(kTheirs[0], kTheirs[1]);
    const std::string few = dict_of_keys(std::vector<Value>(ints.begin(), ints.begin() + 4000));
    std::string refusal;
    const std::size_t work = total_work_of([&] {
        try {
            pickle_loads(few);
        } catch (const DecodeError& e) {
            refusal = e.what();
        }
    });
    set_hash_seed(kOurs[0], kOurs[1]);
    EXPECT_EQ(refusal.rfind("pickle exceeds the work bound: ", 0), 0u) << refusal;
    EXPECT_GE(work, unpickle_work_bound(few.size()));
    EXPECT_LE(work, unpickle_work_bound(few.size()) + 4000);
}

// Frozensets as dict keys, in pickles that made the reader hash a set item by item at each use
// and compare two equal sets by a linear search (n^2 / 2 comparisons), and the count after a
// refusal do the same: two equal sets of n ints, the second one's index dropped (TUPLE1; POP),
// then a dict that sets them as a key by turns m times (17 s for n = 5,000, m = 100; CPython
// 0.04 s); one set of 40,000 ints hashed again 20,000 times (12 s); and a tower of nested
// frozensets of seven items each, whose hash the reader worked out anew at every level
// (7^levels). (Two such towers, equal and apart, take CPython too as many comparisons as the
// tower is wide to the power of its height.) Read, and refused at 4 KiB
// with the exact figure named, each costs probes and comparisons in proportion to the pickle
// (some 10 a byte where the dict compares 5,000 items 100 times, as CPython does too).
std::string frozenset_of_ints(int n, int first) {
    std::string out = "(";
    for (int i = 0; i < n; ++i) out += "J" + le32(static_cast<uint32_t>(first + i));
    return out + "\x91\x94";  // FROZENSET, MEMOIZE
}

std::string dict_keyed_by_turns(int m, int sets) {
    std::string out = "}(";
    for (int k = 0; k < m; ++k) out += std::string("h") + static_cast<char>(k % sets) + "N";
    return out + "u.";
}

// A tower of frozensets: level 0 the ints 0..7, each set of a level the eight sets of seven
// items of the level below (all but one), memoised; its top a key of a dict `uses` times, the
// dict then dropped (the tower's sets, shared, would be copied at each place into a value).
std::string frozenset_tower(int levels, int uses) {
    std::string out = "\x80\x04";
    uint32_t memo = 0;
    std::vector<uint32_t> below;
    for (int i = 0; i < 8; ++i) {
        out += "K" + std::string(1, static_cast<char>(i)) + "\x94";
        below.push_back(memo++);
    }
    for (int level = 0; level < levels; ++level) {
        std::vector<uint32_t> made;
        for (std::size_t skip = 0; skip < 8; ++skip) {
            out += "(";
            for (std::size_t i = 0; i < 8; ++i)
                if (i != skip) out += "j" + le32(below[i]);
            out += "\x91\x94";
            made.push_back(memo++);
        }
        below = made;
    }
    out += "}(";
    for (int k = 0; k < uses; ++k) out += "j" + le32(below[0]) + "N";
    return out + "u0N.";
}

TEST(Pickle, FrozensetKeysReadInLinearWork) {
    std::vector<std::pair<std::string, std::string>> cases;
    for (const auto& [n, m] : {std::pair{5000, 100}, {10000, 20}, {40000, 2}}) {
        cases.emplace_back("two sets of " + std::to_string(n) + ", " + std::to_string(m) + " uses",
                           "\x80\x04" + frozenset_of_ints(n, 0) + frozenset_of_ints(n, 0) + "\x85" +
                               "0" + dict_keyed_by_turns(m, 2));
    }
    cases.emplace_back(
        "one set of 40000, 20000 uses",
        "\x80\x04" + frozenset_of_ints(40000, 0) + "\x85" + "0" + dict_keyed_by_turns(20000, 1));
    cases.emplace_back("a tower of 12 levels", frozenset_tower(12, 2));
    for (const auto& [what, data] : cases) {
        SCOPED_TRACE(what);
        Value got;
        EXPECT_LE(key_work_of([&] { got = pickle_loads(data); }), 16 * data.size());
        if (!got.is_none()) {
            EXPECT_EQ(got.size(), 1u);  // the sets are equal: one key
        }
        testing::SizeRefusal named;
        EXPECT_LE(key_work_of([&] {
                      named = size_refusal([&] { pickle_loads(data, {.max_bytes = 4096}); });
                  }),
                  16 * data.size());
        EXPECT_FALSE(named.at_least);
        EXPECT_NO_THROW(pickle_loads(data, {.max_bytes = named.needed}));
        EXPECT_THROW(pickle_loads(data, {.max_bytes = named.needed - 1}), DecodeError);
    }
}

// Keys equal but made apart, each level of them the pair of the level below (c = (c, c) from
// ('x',), twice; frozenset({(0, f), (1, f)}) from frozenset(), twice), as the keys of a dict or
// the items of a frozenset: the read compared the two halves of each level apart, 2^levels steps
// (24 levels 2.4 s, 40 levels for ever), before the walk bound could refuse the value. Each reads
// or is refused in work in proportion to the pickle, a pair of blocks gone through once: 8 levels
// read, the two keys one; 40 levels are refused for the walk the one key stands for, the figure
// worked out apart, and read at the figure named, two reads equal (== as linear); 90 levels are
// beyond what a count of the walk holds, refused at any limit.
TEST(Pickle, EqualKeysMadeApartCompareInLinearWork) {
    // What 8 levels read as.
    Value chain = Value::tuple({"x"}), frozen = Value::set(std::vector<Value>{}, true);
    for (int i = 0; i < 8; ++i) {
        chain = Value::tuple({chain, chain});
        frozen = Value::set({Value::tuple({0, frozen}), Value::tuple({1, frozen})}, true);
    }
    const Value want[] = {Value::dict({{chain, Value()}}),
                          Value::set(std::vector<Value>{chain}, true),
                          Value::dict({{frozen, Value()}})};
    for (const int levels : {8, 40, 90}) {
        const std::vector<testing::EqualKeys> shapes = testing::equal_keys(levels);
        for (std::size_t i = 0; i < shapes.size(); ++i) {
            const testing::EqualKeys& shape = shapes[i];
            SCOPED_TRACE(std::string(shape.what) + ", " + std::to_string(levels) + " levels");
            const std::string data = "\x80\x04" + shape.opcodes + ".";
            if (levels == 40) {
                EXPECT_LT(data.size(), i < 2 ? 200u : 1200u);
            }
            std::string refusal;
            Value got;
            EXPECT_LE(key_work_of([&] {
                          try {
                              got = pickle_loads(data);
                          } catch (const DecodeError& e) {
                              refusal = e.what();
                          }
                      }),
                      2 * data.size());
            if (levels == 8) {
                EXPECT_EQ(refusal, "");
                EXPECT_EQ(got.size(), 1u);
                expect_same(got, want[i], "the keys made one");
                continue;
            }
            if (levels == 90) {
                EXPECT_NE(refusal.find("visits more than 18446744073709551614 items and bytes of "
                                       "text, more than any limit allows"),
                          std::string::npos)
                    << refusal;
                EXPECT_THROW(pickle_loads(data, {.max_walk = SIZE_MAX}), DecodeError);
                continue;
            }
            const testing::SizeRefusal named = size_refusal([&] { pickle_loads(data); });
            EXPECT_EQ(named.needed, shape.walk);
            EXPECT_FALSE(named.at_least);
            Value again;
            EXPECT_LE(key_work_of([&] {
                          got = pickle_loads(data, {.max_bytes = named.raise_to});
                          again = pickle_loads(data, {.max_bytes = named.raise_to});
                          EXPECT_TRUE(got == again);
                          EXPECT_EQ(
                              key_hash(got.is_set() ? got : got.as_dict().items[0].first),
                              key_hash(again.is_set() ? again : again.as_dict().items[0].first));
                      }),
                      8 * data.size());
            EXPECT_EQ(got.size(), 1u);
        }
    }
}

// Records whose class compares its fields, as keys: a chain of them, each level a record whose
// two fields are the level below, is hashed in a step a level, and two such chains made apart
// compare so, where going through both fields at each level took 2^levels steps. Such a key's
// fields stay as they were when it was hashed: a pickle that changes them afterwards is refused.
TEST(Pickle, RecordChainsAsKeysHashAndCompareInLinearWork) {
    pickle_allow_record("__main__.Pair", {"a", "b"}, true);
    const std::string pair_class = "c__main__\nPair\n\x94";  // memo 0
    const auto text = [](const std::string& s) {             // SHORT_BINUNICODE
        return "\x8c" + std::string(1, static_cast<char>(s.size())) + s;
    };
    // A record of fields a and b, each pushed by `field`: the class, NEWOBJ, its state, BUILD.
    const auto pair = [&](const std::string& field) {
        return get(0) + ")\x81}" + text("a") + field + "s" + text("b") + field + "sb";
    };
    // `levels` records over Pair('x', 'x'), its memo indices from `memo` on.
    const auto chain = [&](int levels, int memo) {
        std::string out = pair(text("x")) + "\x94";
        for (int i = 0; i < levels; ++i) out += "0" + pair(get(memo + i)) + "\x94";
        return out;
    };
    for (const int levels : {2, 20, 60}) {
        SCOPED_TRACE(std::to_string(levels) + " levels");
        const std::string data = "\x80\x04" + pair_class + "}(" + chain(levels, 1) + "N" +
                                 chain(levels, levels + 2) + "Nu.";
        Value got;
        std::string refusal;
        EXPECT_LE(key_work_of([&] {
                      try {
                          got = pickle_loads(data);
                      } catch (const DecodeError& e) {
                          refusal = e.what();
                      }
                  }),
                  data.size());
        if (levels == 60) {  // its walk: 2^61 and more
            EXPECT_NE(refusal.find("items and bytes of text"), std::string::npos) << refusal;
            continue;
        }
        ASSERT_EQ(refusal, "");
        ASSERT_EQ(got.size(), 1u);  // the two keys are one
        Value want = Value("x");
        for (int i = 0; i <= levels; ++i)
            want = Value(Record{"__main__.Pair", {{"a", want}, {"b", want}}, true});
        EXPECT_TRUE(got.as_dict().items[0].first == want);
        EXPECT_EQ(key_hash(got.as_dict().items[0].first), key_hash(want));
    }
    // A key changed after it was hashed: BUILD again on the record that keys the dict.
    const std::string changed = "\x80\x04" + pair_class + "}" + pair(text("x")) + "\x94Ns" +
                                get(1) + "}" + text("a") + text("y") + "sb0.";
    EXPECT_THROW(
        {
            try {
                pickle_loads(changed);
            } catch (const DecodeError& e) {
                EXPECT_STREQ(e.what(), "a record used as a key is changed afterwards in a pickle");
                throw;
            }
        },
        DecodeError);
    // CPython's pickle of k = K(1, owner), K a frozen dataclass (x, and owner, which it does not
    // compare), owner = {k: 'v'}: the dict in k's state hashes k before that state is set, which
    // CPython does through K's defaults. Refused alike.
    pickle_allow_record("__main__.K", {"x", "owner"}, true);
    EXPECT_THROW(
        {
            try {
                pickle_loads(
                    from_hex("80049531000000000000008c085f5f6d61696e5f5f948c014b94939429"
                             "81947d94288c0178944b018c056f776e6572947d9468038c0176947375"
                             "622e"));
            } catch (const DecodeError& e) {
                EXPECT_STREQ(e.what(), "a record used as a key is changed afterwards in a pickle");
                throw;
            }
        },
        DecodeError);
}

// Records as set items and dict keys, in pickles CPython writes with protocols 0, 2 and 4: two
// instances of equal fields stay two, as in CPython (they became one), unless their class
// defines equality (a frozen dataclass); one instance named twice is one. == follows the same
// rule: in a list, how many items equal the first is what CPython finds (== compared the fields
// of any record).
TEST(Pickle, RecordsAsKeysKeepTheirIdentityAsInCPython) {
    pickle_allow_record("__main__.Plain", {"x"});
    pickle_allow_record("__main__.Frozen", {"x"}, true);
    testing::TempDir dir;
    TAVEX_PYTHON_CHECK(run,
                       "import dataclasses, os, pickle, sys\n"
                       "class Plain:\n"
                       "    def __init__(self, x): self.x = x\n"
                       "@dataclasses.dataclass(frozen=True)\n"
                       "class Frozen:\n"
                       "    x: int\n"
                       "a, b, f, g = Plain(1), Plain(1), Frozen(1), Frozen(1)\n"
                       "cases = {'set': {a, b}, 'dict': {a: 1, b: 2}, 'once': {a: 1, (a,): 2},\n"
                       "         'tuples': {(a,), (b,)}, 'frozen': {f, g}, 'mixed': {a, f, b, g},\n"
                       "         'equal': [a, b, a, (a,), (b,)], 'equal_frozen': [f, g, a]}\n"
                       "def measure(v):\n"
                       "    return sum(x == v[0] for x in v) if isinstance(v, list) else len(v)\n"
                       "for name, value in cases.items():\n"
                       "    for protocol in (0, 2, 4):\n"
                       "        path = os.path.join(sys.argv[1], '%s_%d' % (name, protocol))\n"
                       "        open(path, 'wb').write(pickle.dumps(value, protocol=protocol))\n"
                       "        print(path, measure(pickle.loads(open(path, 'rb').read())))\n",
                       {dir.path().string()});
    ASSERT_EQ(run.status, 0) << run.output;
    std::istringstream lines(run.output);
    std::string path, ours;
    std::size_t size = 0, cases = 0;
    while (lines >> path >> size) {
        const Value v = pickle_loads(testing::read_bytes(path));
        std::size_t measure = v.size();
        if (v.is_list())
            measure = static_cast<std::size_t>(
                std::count(v.items().begin(), v.items().end(), v.items()[0]));
        ours += path + " " + std::to_string(measure) + "\n";
        ++cases;
    }
    EXPECT_EQ(cases, 24u);
    EXPECT_EQ(ours, run.output);
}

// Pickles that use a few long objects at very many places (see hostile_pickles.h): a text key set
// again through the memo, a tuple of references to one text as a key, sets of one text, two
// tuple keys of references to equal texts made apart, two wide records met in many dicts: a read
// that hashes or compares the whole text or record again at each use takes the square of their
// size. Each reads, or is refused for the walk its value stands for, in work in proportion to its
// size (the bytes of keys hashed and compared counted), at two sizes 32 times apart; read with the
// walk allowed, it is what it stands for.
TEST(Pickle, LongObjectsUsedAtManyPlacesReadInLinearWork) {
    pickle_allow_record(testing::kWideRecord, testing::wide_record_fields(131072 / 4 + 1), true);
    for (const std::size_t units : {4096u, 131072u}) {
        for (const testing::HostilePickle& shape : testing::hostile_pickles(units)) {
            SCOPED_TRACE(std::string(shape.what) + ", " + std::to_string(shape.data.size()) +
                         " bytes");
            Value got;
            std::string refusal;
            EXPECT_LE(total_work_of([&] {
                          try {
                              got = pickle_loads(shape.data);
                          } catch (const DecodeError& e) {
                              refusal = e.what();
                          }
                      }),
                      4 * shape.data.size());
            if (shape.walk > UnpickleLimits{}.max_bytes) {
                EXPECT_EQ(refusal.rfind("pickle exceeds the walk limit: ", 0), 0u) << refusal;
                got = pickle_loads(shape.data, {.max_walk = SIZE_MAX - 1});
            } else {
                EXPECT_EQ(refusal, "");
            }
            EXPECT_TRUE(got == shape.want);
        }
    }
}

// CPython's own writer with one change: the dict `outer` is written with the pairs of `pairs`, as
// given (a dict made in CPython has merged keys it finds equal already).
const std::string kPairsAsGiven =
    "outer = {}\n"
    "class Writer(pickle._Pickler):\n"
    "    def save_dict(self, obj):\n"
    "        if obj is not outer:\n"
    "            return pickle._Pickler.save_dict(self, obj)\n"
    "        self.write(pickle.EMPTY_DICT)\n"
    "        self.memoize(obj)\n"
    "        self._batch_setitems(iter(pairs))\n"
    "    dispatch = dict(pickle._Pickler.dispatch)\n"
    "    dispatch[dict] = save_dict\n";

// {P(x=1, t=2): 'a', P(t=2, x=1): 'b'}, P a frozen dataclass whose second instance's state lists
// its fields in another order, made by CPython's own writer: one key, 'b', as CPython reads it,
// the fields hashed and compared in their declared order (in their state's order, two keys).
TEST(Pickle, RecordsEqualInAnotherOrderOfTheirStateAreOneKey) {
    pickle_allow_record("__main__.P", {"x", "t"}, true);
    TAVEX_PYTHON_CHECK(run,
                       "import dataclasses, io, pickle\n"
                       "@dataclasses.dataclass(frozen=True)\n"
                       "class P:\n"
                       "    x: int\n"
                       "    t: int\n"
                       "p, q = P(1, 2), P.__new__(P)\n"
                       "object.__setattr__(q, 't', 2)\n"
                       "object.__setattr__(q, 'x', 1)\n"
                       "pairs = [(p, 'a'), (q, 'b')]\n" +
                           kPairsAsGiven +
                           "for protocol in (0, 2, 4):\n"
                           "    f = io.BytesIO()\n"
                           "    Writer(f, protocol).dump(outer)\n"
                           "    print(f.getvalue().hex(), repr(pickle.loads(f.getvalue())))\n",
                       {});
    ASSERT_EQ(run.status, 0) << run.output;
    std::istringstream lines(run.output);
    std::string hex, python;
    std::size_t cases = 0;
    const Value p(Record{"__main__.P", {{"x", 1}, {"t", 2}}, true});
    while (lines >> hex && std::getline(lines, python)) {
        const Value got = pickle_loads(from_hex(hex));
        EXPECT_EQ(" " + py_repr(got), python);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(got.as_dict().items[0].first == p);
        EXPECT_EQ(key_hash(got.as_dict().items[0].first), key_hash(p));
        EXPECT_EQ(got.at(p), Value("b"));
        ++cases;
    }
    EXPECT_EQ(cases, 3u);
}

// ((x, y), {x: 'a', y: 'b'}) as CPython's writer pickles it, x and y records of R, a frozen
// dataclass of fields a, b and c, or of Plain, a class of the same fields without an equality of
// its own; x, and y in some cases, carries d, which neither class declares (a newer writer's). A
// dataclass compares and hashes its declared fields only: where those agree the two keys are one,
// whatever d holds, a list too, and the record keeps d after its declared fields, wherever its
// state listed it. Read as CPython reads them, and the kit's own dicts agree.
TEST(Pickle, RecordsCompareOnlyTheFieldsTheirClassDeclares) {
    pickle_allow_record("__main__.R", {"a", "b", "c"}, true);
    pickle_allow_record("__main__.Plain", {"a", "b", "c"});
    TAVEX_PYTHON_CHECK(
        run,
        "import dataclasses, io, pickle\n"
        "DECLARED = ('a', 'b', 'c')\n"
        "@dataclasses.dataclass(frozen=True)\n"
        "class R:\n"
        "    a: int\n"
        "    b: int\n"
        "    c: int\n"
        "class Plain:\n"
        "    def __init__(self, a, b, c): self.a, self.b, self.c = a, b, c\n"
        "def make(cls, **attrs):  # its state in the order given\n"
        "    r = cls.__new__(cls)\n"
        "    for name, value in attrs.items(): object.__setattr__(r, name, value)\n"
        "    return r\n"
        "cases = {\n"
        "    'extra': (make(R, a=1, b=2, c=3, d=4), R(1, 2, 3)),\n"
        "    'extra_first': (make(R, d=4, c=3, a=1, b=2), R(1, 2, 3)),\n"
        "    'extras_differ': (make(R, a=1, b=2, c=3, d=4), make(R, a=1, b=2, c=3, d=5)),\n"
        "    'unhashable_extra': (make(R, a=1, b=2, c=3, d=[4]), R(1, 2, 3)),\n"
        "    'declared_differ': (make(R, a=1, b=2, c=3, d=4), make(R, a=1, b=2, c=9, d=4)),\n"
        "    'not_comparing': (make(Plain, a=1, b=2, c=3, d=4), Plain(1, 2, 3)),\n"
        "}\n"
        "pairs = []\n" +
            kPairsAsGiven +
            "for name, (x, y) in cases.items():\n"
            "    pairs[:] = [(x, 'a'), (y, 'b')]\n"
            "    for protocol in (0, 2, 4):\n"
            "        f = io.BytesIO()\n"
            "        Writer(f, protocol).dump(((x, y), outer))\n"
            "        data = f.getvalue()\n"
            "        (x2, y2), d = pickle.loads(data)\n"
            "        names = [n for n in DECLARED if n in vars(x2)]\n"
            "        names += [n for n in vars(x2) if n not in DECLARED]\n"
            "        print(name, data.hex(), len(d), ','.join(d.values()), int(x2 == y2),\n"
            "              ','.join(names))\n",
        {});
    ASSERT_EQ(run.status, 0) << run.output;
    std::istringstream lines(run.output);
    std::string line, ours;
    std::size_t cases = 0;
    while (std::getline(lines, line)) {
        std::string name, hex;
        std::istringstream(line) >> name >> hex;
        SCOPED_TRACE(name);
        Value got;
        try {
            got = pickle_loads(from_hex(hex));
        } catch (const DecodeError& e) {
            ADD_FAILURE() << e.what();
            continue;
        }
        const Value& x = got.items()[0].items()[0];
        const Value& y = got.items()[0].items()[1];
        const Value& d = got.items()[1];
        std::string values, names;
        for (const auto& [key, value] : d.as_dict().items)
            values += (values.empty() ? "" : ",") + value.as_str();
        for (const auto& [field, value] : x.as_record().fields)
            names += (names.empty() ? "" : ",") + field;
        ours += name + " " + hex + " " + std::to_string(d.size()) + " " + values + " " +
                std::to_string(x == y) + " " + names + "\n";
        EXPECT_EQ(Value::dict({{x, "a"}, {y, "b"}}).size(), d.size());
        if (x == y) {
            EXPECT_EQ(key_hash(x), key_hash(y));
        }
        ++cases;
    }
    EXPECT_EQ(cases, 18u);
    EXPECT_EQ(ours, run.output);
}

// Protocol 0's text lines (V, S) and the names of GLOBAL and INST are charged before they are
// decoded or copied, and copied once: at 64 MiB, lines and names of 60 to 100 MiB are refused,
// or read when their text fits, within 64 MiB beyond the message. They peaked at up to three
// times their length before (a 100 MiB name at 299 MiB).
TEST(PickleMemory, Protocol0TextIsChargedBeforeItIsDecoded) {
    const std::size_t mib = std::size_t{1} << 20;
    const UnpickleLimits limits{.max_bytes = 64 * mib};
    const struct {
        const char* what;
        std::function<std::string()> data;
    } refused[] = {
        {"100 MiB V line", [&] { return "V" + std::string(100 * mib, 'a') + "\n."; }},
        {"60 MiB V line of latin-1 letters, 120 MiB as UTF-8",
         [&] { return "V" + std::string(60 * mib, '\xe9') + "\n."; }},
        {"100 MiB S string", [&] { return "S'" + std::string(100 * mib, 'a') + "'\n."; }},
        {"60 MiB GLOBAL module", [&] { return "c" + std::string(60 * mib, 'm') + "\nx\n."; }},
        {"100 MiB GLOBAL name", [&] { return "cm\n" + std::string(100 * mib, 'x') + "\n."; }},
        {"60 MiB INST class", [&] { return "(im\n" + std::string(60 * mib, 'x') + "\n."; }},
        {"60 MiB INT line", [&] { return "I" + std::string(60 * mib, '9') + "\n."; }},
    };
    for (const auto& c : refused) {
        const std::string data = c.data();
        testing::expect_refused_within(
            64 * mib, [&] { pickle_loads(data, limits); }, c.what);
    }
    // Text that fits is read: a line of plain letters, and one of escapes, which is charged for
    // what it decodes to (20 MiB), not for its 60 MiB.
    const std::string plain = "V" + std::string(60 * mib, 'a') + "\n.";
    expect_read_within(64 * mib, [&] {
        const Value v = pickle_loads(plain, limits);
        const std::string& got = v.as_str();
        if (got.size() != 60 * mib || got.find_first_not_of('a') != std::string::npos)
            throw std::runtime_error("wrong value");
    });
    std::string escapes = "V";
    for (std::size_t i = 0; i < 10 * mib; ++i) escapes += "\\u00e9";
    escapes += "\n.";
    expect_read_within(64 * mib, [&] {
        if (pickle_loads(escapes, limits).size() != 10 * mib)
            throw std::runtime_error("wrong value");
    });
}

// Calls whose results Python makes afresh each time (mutable containers, instances), each on one
// memoised argument 20,000 times.
struct Copies {
    const char* what;
    std::string data;
};
std::vector<Copies> calls_that_copy() {
    pickle_allow_record("__main__.Wide", {});
    std::string ints = "(", pairs = "(", attrs = "}(";
    for (uint32_t i = 0; i < 10000; ++i) {
        ints += "J" + le32(i);
        pairs += "J" + le32(i) + "N\x86";
    }
    for (int i = 0; i < 2000; ++i)
        attrs += bin_text("attribute_" + std::to_string(100000 + i)) + "N";
    return {
        {"OrderedDict(pairs)", "\x80\x02" + global("collections", "OrderedDict") + put(0) + pairs +
                                   "l\x85" + put(1) + "0" + repeat(get(0) + get(1) + "R0", 20000) +
                                   "N."},
        // Each copy made to hold itself, then dropped: a cycle that only a collection frees.
        {"OrderedDict(pairs) holding itself",
         "\x80\x02" + global("collections", "OrderedDict") + put(0) + pairs + "l\x85" + put(1) +
             "0" + repeat(get(0) + get(1) + "R" + put(2) + "K\x01" + get(2) + "s0", 20000) + "N."},
        {"frozenset(items)", "\x80\x02" + global("builtins", "frozenset") + put(0) + ints +
                                 "l\x85" + put(1) + "0" + repeat(get(0) + get(1) + "R0", 20000) +
                                 "N."},
        {"a record's state", "\x80\x02" + global("__main__", "Wide") + put(0) + attrs + "u" +
                                 put(1) + "0" + repeat(get(0) + ")\x81" + get(1) + "b0", 20000) +
                                 "N."},
    };
}

// Each copy is charged, so that repeating the call is refused within the limit, and the copies
// dropped are freed (cycles among them too), so that at the default limit too the reader holds
// little.
TEST(PickleMemory, CopiesThatCallsMakeAreCharged) {
    for (const Copies& c : calls_that_copy()) {
        for (std::size_t max_bytes : {std::size_t{64} << 20, UnpickleLimits{}.max_bytes}) {
            testing::expect_refused_within(
                c.data.size() + (std::size_t{64} << 20),
                [&] { pickle_loads(c.data, {.max_bytes = max_bytes}); },
                std::string(c.what) + ", limit " + std::to_string(max_bytes));
        }
    }
}

// The count that follows a refusal is bounded whatever the pickle: its memory by the limit and
// 64 MiB, its steps by the pickle's own size. 2,000,000 lists all got again at the end (no part
// of the result is finished before the end, so the count holds all of it) need more than that
// at 64 MiB: the refusal names what is needed at least, and a figure that reads. The calls that
// copy an argument 20,000 times would have the count look up keys hundreds of millions of times
// (2,000 to 10,000 keys each time): it stops, and the refusal says what is needed at least.
TEST(PickleMemory, TheCountOfWhatAPickleNeedsIsBounded) {
    const std::size_t limit = std::size_t{64} << 20;
    const uint32_t lists = 2000000;
    std::string gets;
    for (uint32_t i = 0; i < lists; ++i) gets += "j" + le32(i);
    const std::string kept = "\x80\x04(" + repeat("]\x94", lists) + "l(" + gets + "l\x86.";
    testing::expect_refused_within(
        limit + (std::size_t{64} << 20), [&] { pickle_loads(kept, {.max_bytes = limit}); },
        "kept lists");
    const testing::SizeRefusal named =
        size_refusal([&] { pickle_loads(kept, {.max_bytes = limit}); });
    EXPECT_TRUE(named.at_least);
    EXPECT_GT(named.needed, limit);
    EXPECT_EQ(pickle_loads(kept, {.max_bytes = named.raise_to}).items()[1].size(), lists);
    for (const Copies& c : calls_that_copy()) {
        testing::SizeRefusal named;
        const std::size_t work = key_work_of(
            [&] { named = size_refusal([&] { pickle_loads(c.data, {.max_bytes = limit}); }); });
        EXPECT_TRUE(named.at_least) << c.what;
        EXPECT_LE(work, 200 * c.data.size()) << c.what;
    }
    // A memoised tuple of 20,000 lists in each of 20,000 lists: each of those lists put into the
    // outer one went through the whole tuple again (400 million steps, or as many as the cap let).
    const std::string shared = "\x80\x02](" + repeat("]", 20000) + "t" + put(0) + "0" +
                               repeat("(" + get(0) + "la", 20000) + ".";
    const std::size_t work = key_work_of([&] {
        EXPECT_GT(size_refusal([&] { pickle_loads(shared, {.max_bytes = 256 << 10}); }).needed,
                  std::size_t{256} << 10);
    });
    EXPECT_LE(work, 4 * shared.size());
}

// A refusal costs at most its limit and 64 MiB, whatever the pickle: 30 Mi EMPTY_LIST opcodes and
// 20 Mi MEMOIZE opcodes refused at 64 MiB were counted in 2.0 GB and 610 MB. Where the count
// does not fit that, the refusal names what is needed at least and a figure that reads within
// two retries: at it, the read reads, or its refusal's count has the memory to name the exact
// figure (the densest flood, empty sets left on the stack, needs some 100 bytes a byte).
TEST(PickleMemory, ARefusalCostsAtMostItsLimitAndALittle) {
    const std::size_t limit = std::size_t{64} << 20;
    const std::vector<std::pair<const char*, std::string>> floods = {
        {"30 Mi EMPTY_LIST", "\x80\x04" + std::string(30u << 20, ']') + "."},
        {"20 Mi MEMOIZE", "\x80\x04N" + std::string(20u << 20, '\x94') + "."},
    };
    for (const auto& [what, data] : floods) {
        testing::expect_refused_within(
            limit + (std::size_t{64} << 20), [&] { pickle_loads(data, {.max_bytes = limit}); },
            what);
        const testing::SizeRefusal named =
            size_refusal([&] { pickle_loads(data, {.max_bytes = limit}); });
        EXPECT_TRUE(named.at_least) << what;
        EXPECT_GT(named.needed, limit) << what;
        EXPECT_GE(named.raise_to, 2 * limit) << what;
    }
    const int n = 1 << 21;
    const struct {
        const char* what;
        std::string data;
        Value::Kind kind;  // of the last object, which the pickle returns
    } retried[] = {
        {"2 Mi EMPTY_SET", "\x80\x04" + std::string(n, '\x8f') + ".", Value::Kind::Set},
        {"2 Mi EMPTY_LIST", "\x80\x04" + std::string(n, ']') + ".", Value::Kind::List},
        {"512 Ki EMPTY_SET", "\x80\x04" + std::string(n / 4, '\x8f') + ".", Value::Kind::Set},
        {"2 Mi MEMOIZE", "\x80\x04N" + std::string(n, '\x94') + ".", Value::Kind::None},
    };
    for (const auto& r : retried) {
        SCOPED_TRACE(r.what);
        std::size_t at = std::size_t{1} << 20;
        int retries = 0;
        for (; retries < 4; ++retries) {
            try {
                EXPECT_EQ(pickle_loads(r.data, {.max_bytes = at}).kind(), r.kind);
                break;
            } catch (const DecodeError&) {
                const std::size_t next =
                    size_refusal([&] { pickle_loads(r.data, {.max_bytes = at}); }).raise_to;
                ASSERT_GT(next, at);
                at = next;
            }
        }
        EXPECT_LE(retries, 2);
    }
}

// 400,000 uses of one memoised array of 32 dimensions are one array in 400,000 places, as in
// CPython: they read within the room of those places, 32 MiB (they were charged a shape each,
// over 100 MiB), and are written back as one array got again.
TEST(PickleMemory, AnArrayUsedAgainIsOneArray) {
    const std::string shape = "(" + repeat("K\x01", 32) + "t";
    const std::string data = "\x80\x03" + global("numpy.core.numeric", "_frombuffer") + "(" +
                             bin_bytes(std::string(8, '\0')) + kFloat64 + shape + bin_text("C") +
                             "tR" + put(0) + "0]" + "(" + repeat(get(0), 400000) + "e.";
    const Value got = pickle_loads(data, {.max_bytes = 32 << 20});
    ASSERT_EQ(got.items().size(), 400000u);
    EXPECT_EQ(got.items()[399999].as_array().shape(), std::vector<int64_t>(32, 1));
    EXPECT_LT(pickle_dumps(got).size(), 3 * 400000u);
}

// Freeing what a pickle drops keeps what it still refers to: through the memo, inside a memoised
// list it keeps filling, and what calls make of memoised arguments, before and after (a result
// dropped meanwhile is made again, not taken from a freed object).
TEST(Pickle, FreeingDroppedObjectsKeepsTheRest) {
    std::string pairs = "(";
    for (uint32_t i = 0; i < 1000; ++i) pairs += "J" + le32(i) + "N\x86";
    const std::vector<double> counting = {0, 1, 2, 3, 4, 5, 6, 7};
    const std::string data(reinterpret_cast<const char*>(counting.data()), 64);
    const std::string encode = get(2) + get(3) + get(4) + "\x86R";
    const std::string frombuffer = get(5) + get(6) + "R";
    const std::string pickle =
        "\x80\x03" + global("collections", "OrderedDict") + put(0) + pairs + "l\x85" + put(1) +
        "0" + global("_codecs", "encode") + put(2) + bin_text("\xc3\xa9t\xc3\xa9") + put(3) + "0" +
        bin_text("latin1") + put(4) + "0" + global("numpy.core.numeric", "_frombuffer") + put(5) +
        "(" + bin_bytes(data) + kFloat64 + "K\x08\x85" + bin_text("C") + "t" + put(6) + "0" +
        encode + "0" + frombuffer + put(8) + "0" + "]" + put(9) + "0" +
        // 800 dicts of 1000 entries made and dropped: tens of megabytes charged, within the
        // work a read of this size may take.
        repeat(get(0) + get(1) + "R0" + get(9) +
                   "K\x07"
                   "a0",
               800) +
        "(" + get(8) + get(9) + encode + frombuffer + "t.";
    const Value bytes = Value::bytes("\xe9t\xe9");
    const Value array(NdArray::from_vector<double>({8}, counting));
    const Value sevens = Value::list(std::vector<Value>(800, Value(7)));
    expect_same(pickle_loads(pickle), Value::tuple({array, sevens, bytes, array}),
                "after collections");
}

// One list reached three ways through the memo reads as three lists of the same items, each its
// own: changing one leaves the others as they were.
TEST(Pickle, SharedContainersReadAsIndependentValues) {
    const std::string data = "\x80\x02](]" + put(1) + "K\x01" + "a" + get(1) + "}" + bin_text("k") +
                             get(1) + "s" + get(1) + "\x85" + "e.";
    Value got = pickle_loads(data);
    EXPECT_EQ(py_repr(got), "[[1], [1], {'k': [1]}, ([1],)]");
    got.items()[0].items().push_back(2);
    got.items()[2].as_dict().items[0].second.items().push_back(3);
    EXPECT_EQ(py_repr(got), "[[1, 2], [1], {'k': [1, 3]}, ([1],)]");
}

TEST(Pickle, NanKeysAreFoundByIdentity) {
    testing::TempDir dir;
    std::vector<std::string> paths;
    std::string ours;
    for (const auto& [what, data] : nan_keyed()) {
        paths.push_back((dir / std::to_string(paths.size())).string());
        testing::write_bytes(paths.back(), data);
        const Value v = pickle_loads(data);
        ours += std::to_string(v.size()) + " " + py_repr(v).substr(0, 40) + "\n";
    }
    TAVEX_PYTHON_CHECK(run,
                       "import pickle, sys\n"
                       "for path in sys.argv[1:]:\n"
                       "    v = pickle.load(open(path, 'rb'))\n"
                       "    print(len(v), repr(v)[:40])\n",
                       paths);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(ours, run.output);
    EXPECT_EQ(run.output,
              "1 {nan: None}\n"
              "60000 {nan: None, nan: None, nan: None, nan: N\n"
              "2 {(nan,): None, (nan,): None}\n"
              "1 {frozenset({nan}): None}\n"
              "2 {nan, nan}\n"
              "1 {1: 'c'}\n");
}

TEST(Pickle, BigEndianArraysAreSwappedOnReading) {
    const Value want = Value::dict({
        {"f8",
         NdArray::from_vector<double>({3}, {1.5, -2.25, std::numeric_limits<double>::infinity()})},
        {"f4", NdArray::from_vector<float>({2, 2}, {0.5f, -1.0f, 2.0f, 3.5f})},
        {"i4", NdArray::from_vector<int32_t>({2, 3}, {-2, -1, 0, 1, 2, 3})},
        {"u2", NdArray::from_vector<uint16_t>({3}, {1, 258, 65535})},
        {"i8", NdArray::from_vector<int64_t>({2}, {-(int64_t{1} << 40), 7})},
        {"u1", NdArray::from_vector<uint8_t>({2}, {1, 255})},
    });
    for (const char* name : {"big_endian_p0", "big_endian_p2", "big_endian_p5"})
        expect_same_dict(pickle_loads(read_fixture(name)), want, name);
}

TEST(Pickle, RefusesMalformedInput) {
    using namespace std::string_literals;
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty input", ""},
        {"no STOP", "\x80\x04N"s},
        {"unknown opcode", "\x80\x04\xff."s},
        {"protocol 6", "\x80\x06N."s},
        {"stack underflow", "\x80\x04]a."s},
        {"APPEND below a MARK",
         "\x80\x04](K\x01"
         "a."s},
        {"missing memo entry", "\x80\x04h\x05."s},
        {"negative GET", "g-1\n."s},
        {"MARK missing", "\x80\x04Ne."s},
        {"list holding itself",
         "\x80\x02]r\x01\x00\x00\x00j\x01\x00\x00\x00"
         "a."s},
        // As CPython writes them: a dict holding itself, a list in a tuple it holds.
        {"dict holding itself", "\x80\x04}\x94\x8c\x02me\x94h\x00s."s},
        {"list holding a tuple of itself",
         "\x80\x02]q\x00h\x00\x85q\x01"
         "a0h\x01."s},
        {"odd SETITEMS", "\x80\x04}(K\x01u."s},
        {"list as dict key", "\x80\x04}]K\x01s."s},
        {"APPEND to a dict",
         "\x80\x04}K\x01"
         "a."s},
        {"ADDITEMS to a frozenset", "\x80\x04(\x91(K\x01\x90."s},
        {"invalid UTF-8 text", "\x80\x04\x8c\x02\xc3\x28."s},
        {"lone surrogate escape", "V\\ud800\n."s},
        {"surrogate in UTF-8 text", "\x80\x04\x8c\x03\xed\xa0\x80."s},
        {"non-ASCII Python 2 string", "U\x01\xe9."s},
        {"unquoted STRING", "Sabc\n."s},
        {"read across a frame end", "\x80\x04\x95\x02\x00\x00\x00\x00\x00\x00\x00M\x01\x00."s},
        {"new frame inside a frame",
         "\x80\x04\x95\x0a\x00\x00\x00\x00\x00\x00\x00N\x95\x01\x00\x00\x00\x00\x00\x00\x00.."s},
        {"LONG1 beyond 64 bits", "\x80\x02\x8a\x09\x00\x00\x00\x00\x00\x00\x00\x80\x00."s},
        {"text LONG beyond 64 bits", "L9223372036854775808L\n."s},
        {"persistent id", "Pid\n."s},
        {"extension code", "\x80\x02\x82\x01."s},
        {"out-of-band buffer", "\x80\x05\x97."s},
        {"REDUCE on data", "\x80\x04K\x01)R."s},
        {"NEWOBJ of a builtin",
         "\x80\x04\x8c\x08"
         "builtins\x8c\x03set\x93)\x81."s},
        {"bytes() with an argument", "c__builtin__\nbytes\n(K\x01tR."s},
        {"encode with another codec", "c_codecs\nencode\n(Vx\nVutf-8\ntR."s},
        {"latin-1 text beyond latin-1", "c_codecs\nencode\n(V\\u0100\nVlatin1\ntR."s},
        {"class as a value",
         "\x80\x04\x8c\x0b"
         "collections\x8c\x0bOrderedDict\x93."s},
        {"BUILD on an int",
         "\x80\x04K\x01}(\x8c\x01"
         "aK\x01ub."s},
    };
    for (const auto& [what, data] : cases) EXPECT_THROW(pickle_loads(data), DecodeError) << what;
}

TEST(Pickle, TruncatedOrCorruptedInputFailsCleanly) {
    allow_kit_classes();
    // Every strict prefix misses its STOP; every single-byte change either still decodes or throws
    // DecodeError. Nothing else may escape (and the sanitizer build watches memory).
    for (const char* name : {"basic_p0", "basic_p4", "arrays_p2", "arrays_p5", "kit_p4"}) {
        const std::string data = read_fixture(name);
        for (std::size_t n = 0; n < data.size(); ++n)
            EXPECT_THROW(pickle_loads(data.substr(0, n)), DecodeError) << name << " prefix " << n;
        for (std::size_t i = 0; i < data.size(); ++i) {
            for (unsigned char flip : {0x01, 0x80, 0xff}) {
                std::string bad = data;
                bad[i] = static_cast<char>(bad[i] ^ flip);
                try {
                    pickle_loads(bad);
                } catch (const DecodeError&) {
                } catch (const std::exception& e) {
                    ADD_FAILURE() << name << " byte " << i << " ^ " << int(flip) << ": "
                                  << e.what();
                }
            }
        }
    }
}

TEST(Pickle, LimitsBoundDepthAndSize) {
    Value nested = Value::list();
    for (int i = 0; i < 10; ++i) nested = Value::list({nested});  // 11 lists deep
    const std::string deep = pickle_dumps(nested);
    EXPECT_NO_THROW(pickle_loads(deep, {.max_depth = 10}));
    EXPECT_THROW(pickle_loads(deep, {.max_depth = 9}), DecodeError);

    const std::string blob = pickle_dumps(Value::bytes(std::string(1000, 'x')));
    EXPECT_NO_THROW(pickle_loads(blob, {.max_bytes = 2000}));
    EXPECT_THROW(pickle_loads(blob, {.max_bytes = 900}), DecodeError);

    // Every decoded object counts, so a long list of small numbers is bounded too.
    const std::string numbers = pickle_dumps(int_range(100000));
    EXPECT_NO_THROW(pickle_loads(numbers));
    EXPECT_THROW(pickle_loads(numbers, {.max_bytes = 1 << 20}), DecodeError);

    const std::string array = pickle_dumps(Value(NdArray(DType::F64, {100, 10})));
    EXPECT_THROW(pickle_loads(array, {.max_bytes = 4000}), DecodeError);

    // A list of memo references to one big bytes object holds it once: its 100 places and
    // the object fit in 10,000 bytes, which its 100 copies would not. A walk of it visits the
    // bytes at each place, 100,101 items and bytes: that is what max_walk bounds, which follows
    // max_bytes unless set.
    const std::string shared =
        "\x80\x04]\x8e" + std::string("\xe8\x03\x00\x00\x00\x00\x00\x00", 8) +
        std::string(1000, 'y') + "\x94" + "0(" + repeat(std::string("h\x00", 2), 100) + "e.";
    EXPECT_EQ(pickle_loads(shared, {.max_bytes = 10000, .max_walk = 100101}).items()[99].as_bytes(),
              std::string(1000, 'y'));
    EXPECT_THROW(pickle_loads(shared, {.max_bytes = 10000, .max_walk = 100100}), DecodeError);
    EXPECT_EQ(pickle_loads(shared, {.max_bytes = 100101}).size(), 100u);
    EXPECT_THROW(pickle_loads(shared, {.max_bytes = 900, .max_walk = 1 << 20}), DecodeError);
}

Value writer_value() {
    return Value::dict({
        {"name", "tavex"},
        {"size", Value::tuple({240, 144})},
        {"ratio", 0.5},
        {"flags", Value::list({true, false, Value()})},
        {"blob", Value::bytes(std::string("\0\x01", 2))},
        {"big", int64_t{1} << 40},
        {"neg", -70000},
        {"small", -1},
        {"mid", 60000},
        {"text", repeat("ü", 200)},
        {"long", int_range(1001)},
        {"nothing", Value::dict()},
        {"quad", Value::tuple({1, 2, 3, 4})},
        {"single", Value::set({7}, true)},
        {"bag", Value::set({8})},
        {"one", Value::list({9})},
    });
}

TEST(Pickle, WriterMatchesCPythonByteForByte) {
    EXPECT_EQ(pickle_dumps(writer_value()), read_fixture("writer_p4"));
}

Value everything() {
    allow_kit_classes();
    return Value::dict({
        {"basic", basic_value()},
        {"arrays", arrays_value()},
        {"kit", kit_value()},
        {"big_bytes", Value::bytes(byte_range(300))},  // beyond a frame: written unframed
        {"big_text", repeat("é", 40000)},
        {"long", int_range(2500)},
    });
}

TEST(Pickle, RoundTripsItsOwnOutput) {
    const Value value = everything();
    const std::string data = pickle_dumps(value);
    EXPECT_EQ(data.substr(0, 3), "\x80\x04\x95");
    expect_same_dict(pickle_loads(data), value, "round trip");
    EXPECT_THROW(pickle_dumps(Value(std::string("\xff"))), ValueError);
    EXPECT_THROW(pickle_dumps(Value(Record{"NoModule", {}})), ValueError);
}

// Writing over a kept buffer gives the same bytes, whatever the buffer held before.
TEST(Pickle, ReusedBufferGivesTheSameBytes) {
    const std::string golden = read_fixture("writer_p4");
    const std::string large = pickle_dumps(everything());  // its big items are written unframed
    for (const std::string& before : {std::string(1 << 20, 'x'), std::string("ab"), large}) {
        std::string out = before;
        pickle_dumps(writer_value(), out);
        EXPECT_EQ(out, golden) << before.size();
        out = before;
        pickle_dumps(everything(), out);
        EXPECT_EQ(out, large) << before.size();
    }
}

// What is one object in a value stays one when it is written: a record (of a class that does
// not compare fields) in a list twice and as a dict key is written once and got again, as
// CPython's writer memoises it, so that CPython reading the kit's bytes, and the kit reading its
// own or CPython's, finds one instance in all three places, and the bytes are CPython's own
// (optimised: the memo entries never got left out). Each place held an instance of its own.
TEST(Pickle, WriterKeepsOneObjectOne) {
    pickle_allow_record("__main__.Plain", {"x"});
    const Value a(Record{"__main__.Plain", {{"x", 5}}});
    const Value text("shared text of some length");
    const Value value =
        Value::dict({{"objs", Value::list({a, a, text, text})}, {"index", Value::dict({{a, 0}})}});
    testing::TempDir dir;
    testing::write_bytes(dir / "kit", pickle_dumps(value));
    TAVEX_PYTHON_CHECK(run,
                       "import pickle, pickletools, sys\n"
                       "class Plain:\n"
                       "    def __init__(self, x): self.x = x\n"
                       "kit = open(sys.argv[1], 'rb').read()\n"
                       "v = pickle.loads(kit)\n"
                       "o = v['objs']\n"
                       "print(o[0] is o[1], o[0] in v['index'], v['index'].get(o[0]), o[0].x,\n"
                       "      o[2] is o[3], Plain(5) in v['index'])\n"
                       "a, t = Plain(5), 'shared text of some length'\n"
                       "mine = pickle.dumps({'objs': [a, a, t, t], 'index': {a: 0}}, protocol=4)\n"
                       "open(sys.argv[2], 'wb').write(mine)\n"
                       "print(pickletools.optimize(mine) == kit)\n",
                       {(dir / "kit").string(), (dir / "cpython").string()});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, "True True 0 5 True False\nTrue\n");
    for (const char* name : {"kit", "cpython"}) {
        SCOPED_TRACE(name);
        const Value got = pickle_loads(testing::read_bytes(dir / name));
        const std::vector<Value>& objs = got.at("objs").items();
        ASSERT_EQ(objs.size(), 4u);
        EXPECT_EQ(objs[0], objs[1]);  // the same instance
        EXPECT_NE(objs[0], a);        // another one than the writer's
        EXPECT_EQ(got.at("index").at(objs[0]), Value(0));
        EXPECT_EQ(py_repr(objs[0]), "Plain(x=5)");
    }
}

// Containers a pickle shares (lists, tuples, dicts, sets, frozensets) are one object each
// through a read and a write, as CPython keeps them: the pickles of every protocol CPython
// writes, read by the kit and written back, read in CPython with the same identities. They took
// a copy at each place. A value the kit made of copies of one list, dict or set reaches CPython
// as that many objects, as copies of a Value are independent (a peer that changes one changes
// only that one); tuples and frozensets, immutable, stay one.
TEST(Pickle, SharedContainersStayOneThroughARoundTrip) {
    testing::TempDir dir;
    const std::string shared =
        "row, t, d, s, fs = [1, 2], (3, [4]), {'k': 5}, {6}, frozenset({7})\n"
        "value = {'rows': [row, row], 'tuples': [t, t], 'dicts': [d, d], 'sets': [s, s],\n"
        "         'keys': {(fs, 0): fs, (fs, 1): 0}}\n";
    const std::string check =
        "def same(v):\n"
        "    k = list(v['keys'])\n"
        "    return [v['rows'][0] is v['rows'][1], v['tuples'][0] is v['tuples'][1],\n"
        "            v['tuples'][0][1] is v['tuples'][1][1], v['dicts'][0] is v['dicts'][1],\n"
        "            v['sets'][0] is v['sets'][1], k[0][0] is k[1][0] is v['keys'][k[0]],\n"
        "            v == value]\n";
    TAVEX_PYTHON_CHECK(written,
                       "import pickle, sys\n" + shared +
                           "for p in range(6):\n"
                           "    open(sys.argv[1] + str(p), 'wb').write(pickle.dumps(value, p))\n",
                       {(dir / "cpython").string()});
    ASSERT_EQ(written.status, 0) << written.output;
    for (int p = 0; p < 6; ++p) {
        const Value got = pickle_loads(testing::read_bytes(dir / ("cpython" + std::to_string(p))));
        testing::write_bytes(dir / ("kit" + std::to_string(p)), pickle_dumps(got));
    }
    Value made = Value::dict({});
    {
        const Value row = Value::list({1, 2}), t = Value::tuple({3, Value::list({4})});
        const Value d = Value::dict({{"k", 5}}), s = Value::set({6});
        const Value fs = Value::set({7}, true);
        made = Value::dict(
            {{"rows", Value::list({row, row})},
             {"tuples", Value::list({t, t})},
             {"dicts", Value::list({d, d})},
             {"sets", Value::list({s, s})},
             {"keys", Value::dict({{Value::tuple({fs, 0}), fs}, {Value::tuple({fs, 1}), 0}})}});
    }
    testing::write_bytes(dir / "made", pickle_dumps(made));
    const Value d = Value::dict({{"k", 5}});
    testing::write_bytes(dir / "pair", pickle_dumps(Value::dict({{"left", d}, {"right", d}})));
    TAVEX_PYTHON_CHECK(read,
                       "import pickle, sys\n" + shared + check +
                           "for path in sys.argv[1:7]:\n"
                           "    print(all(same(pickle.load(open(path, 'rb')))), end=' ')\n"
                           "print(same(pickle.load(open(sys.argv[7], 'rb'))))\n"
                           "m = pickle.load(open(sys.argv[8], 'rb'))\n"
                           "m['left']['k'] = 6\n"
                           "print(m)\n",
                       {(dir / "kit0").string(), (dir / "kit1").string(), (dir / "kit2").string(),
                        (dir / "kit3").string(), (dir / "kit4").string(), (dir / "kit5").string(),
                        (dir / "made").string(), (dir / "pair").string()});
    ASSERT_EQ(read.status, 0) << read.output;
    EXPECT_EQ(read.output,
              "True True True True True True [False, True, True, False, False, True, True]\n"
              "{'left': {'k': 6}, 'right': {'k': 5}}\n");
}

// A numpy float16 scalar reads as the float CPython makes of it, bit for bit: a signalling NaN
// stays signalling (it got its quiet bit set on the way through the processor's float), a NaN
// keeps its payload and sign.
TEST(Pickle, Float16ScalarsKeepTheirBits) {
    testing::TempDir dir;
    TAVEX_PYTHON_CHECK(run,
                       "import os, pickle, struct, sys\n"
                       "try:\n"
                       "    import numpy as np\n"
                       "except ImportError:\n"
                       "    sys.exit(77)\n"
                       "for i, bits in enumerate((0x7c01, 0x7dff, 0xfc01, 0x7e00, 0x7c00, 0x0001,"
                       " 0x3c00)):\n"
                       "    x = np.frombuffer(struct.pack('<H', bits), dtype=np.float16)[0]\n"
                       "    for protocol in (2, 4):\n"
                       "        path = os.path.join(sys.argv[1], '%d_%d' % (i, protocol))\n"
                       "        open(path, 'wb').write(pickle.dumps(x, protocol=protocol))\n"
                       "        print(path, struct.pack('>d', float(x)).hex())\n",
                       {dir.path().string()});
    ASSERT_EQ(run.status, 0) << run.output;
    std::istringstream lines(run.output);
    std::string path, want, ours;
    std::size_t cases = 0;
    while (lines >> path >> want) {
        const double d = pickle_loads(testing::read_bytes(path)).as_float();
        uint64_t bits;
        std::memcpy(&bits, &d, 8);
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(bits));
        ours += path + " " + hex + "\n";
        ++cases;
    }
    EXPECT_EQ(cases, 14u);
    EXPECT_EQ(ours, run.output);
}

TEST(Pickle, CPythonReadsWhatItWrites) {
    if (std::system((kPython + " -c 'import numpy' >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << kPython << " with numpy is not available";
    const std::string path = std::string(TAVEX_TEST_BINARY_DIR) + "/from_cpp.pkl";
    {
        std::ofstream out(path, std::ios::binary);
        out << pickle_dumps(everything());
    }
    const std::string cmd = kPython + " " + kDataDir + "/check_cpp_pickle.py " + path + " 2>&1";
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
    EXPECT_EQ(pclose(pipe), 0) << output;
    EXPECT_EQ(output, "ok\n");
    std::remove(path.c_str());
}

// Messages of seven common shapes as CPython writes them, with CPython's peak growth while it
// reads each when measured.

// The value each message holds, worked out here.
Value message_value(const std::string& kind) {
    std::vector<Value> items;
    if (kind == "detections") {
        for (int i = 0; i < 40000; ++i)
            items.push_back(Value::dict({{"id", i},
                                         {"pos", Value::dict({{"x", i * 0.5}, {"y", i * 0.25}})},
                                         {"score", (i % 100) / 100.0}}));
    } else if (kind == "nested") {
        for (int i = 0; i < 100000; ++i)
            items.push_back(Value::dict({{"a", Value::dict({{"b", Value::dict({{"c", i}})}})}}));
    } else if (kind == "tuples") {
        for (int i = 0; i < 50000; ++i) items.push_back(Value::tuple({i, i * 0.5, "x"}));
    } else if (kind == "floats") {
        for (int i = 0; i < 100000; ++i) items.emplace_back(i * 0.5);
    } else if (kind == "rows") {
        const Value row = int_range(10000);
        const Value col = Value::tuple(row.items());
        return Value::dict({{"rows", Value::list(std::vector<Value>(3000, row))},
                            {"cols", Value::list(std::vector<Value>(3000, col))}});
    } else if (kind == "fsetkeys") {
        const Value fs = Value::set(int_range(10000).items(), true);
        std::vector<std::pair<Value, Value>> pairs;
        for (int i = 0; i < 7000; ++i) pairs.emplace_back(Value::tuple({fs, i}), i);
        return Value::dict(std::move(pairs));
    } else {
        std::vector<std::pair<Value, Value>> pairs;
        for (int i = 0; i < 20000; ++i)
            pairs.emplace_back("key" + std::to_string(i), "value" + std::to_string(i));
        return Value::dict(std::move(pairs));
    }
    return Value::list(std::move(items));
}

struct Message {
    std::string name, kind, data;
    long python_kib = 0;  // CPython's growth, when measured
};

std::vector<Message> cpython_messages(const testing::TempDir& dir, bool measure) {
    auto run = testing::run_python(testing::read_bytes(kDataDir + "/pickle_messages.py"),
                                   {dir.path().string(), measure ? "measure" : "-"});
    std::vector<Message> out;
    if (!run || run->status != 0) {
        ADD_FAILURE() << "the messages were not written: " << (run ? run->output : "no python3");
        return out;
    }
    std::istringstream lines(run->output);
    Message m;
    while (lines >> m.name >> m.python_kib) {
        m.kind = m.name.substr(0, m.name.find('_'));
        m.data = testing::read_bytes(dir / m.name);
        out.push_back(m);
    }
    EXPECT_EQ(out.size(), 14u) << run->output;
    return out;
}

// At the middleware's limit of 512 MiB, the messages read whole. The detections and the nested
// dicts were refused there: every container reserved 64 slots, all charged.
TEST(Pickle, CPythonMessagesReadAtTheMiddlewaresLimit) {
    testing::TempDir dir;
    for (const Message& m : cpython_messages(dir, false)) {
        SCOPED_TRACE(m.name);
        Value got;
        expect_far_within_the_work_bound(m.name, m.data, [&] {
            got = pickle_loads(m.data, {.max_bytes = std::size_t{512} << 20});
        });
        const Value want = message_value(m.kind);
        EXPECT_TRUE(got == want);
        // The repr spells a shared object out at each place (hundreds of megabytes for the rows
        // and the frozenset keys): the object is compared once, and its places by identity.
        if (m.kind == "rows") {
            for (const char* key : {"rows", "cols"}) {
                const auto& places = got.at(key).items();
                EXPECT_EQ(py_repr(places[0]), py_repr(want.at(key).items()[0]));
                EXPECT_TRUE(std::all_of(places.begin(), places.end(), [&](const Value& p) {
                    return &p.items() == &places[0].items();
                }));
            }
        } else if (m.kind == "fsetkeys") {
            const auto& pairs = got.as_dict().items;
            EXPECT_EQ(py_repr(pairs[0].first.items()[0]),
                      py_repr(want.as_dict().items[0].first.items()[0]));
            EXPECT_TRUE(std::all_of(pairs.begin(), pairs.end(), [&](const auto& p) {
                return &p.first.items()[0].items() == &pairs[0].first.items()[0].items();
            }));
        } else {
            EXPECT_EQ(py_repr(got), py_repr(want));
        }
    }
}

// The figure a refusal names is what the read needs, to the byte, whatever the pickle holds and
// wherever the read was stopped: CPython's messages and fixtures of every protocol (numpy arrays,
// records and enums, sets, shared objects, protocol-0 text), and the call loops, whose megabytes
// of text, bytes and arrays the count does not copy.
TEST(Pickle, TheFigureARefusalNamesIsWhatTheReadNeeds) {
    allow_kit_classes();
    std::vector<std::pair<std::string, std::string>> cases;
    for (const char* name :
         {"basic_p0", "basic_p2", "basic_p5", "arrays_p0", "arrays_p2", "arrays_np2_p5",
          "big_endian_p2", "kit_p0", "kit_p2", "kit_p4", "store_p4", "writer_p4"})
        cases.emplace_back(name, read_fixture(name));
    for (const CallLoop& loop : calls_on_one_argument())
        cases.emplace_back(loop.what, loop.build());
    testing::TempDir dir;
    for (const Message& m : cpython_messages(dir, false)) cases.emplace_back(m.name, m.data);
    for (const auto& [what, data] : cases) {
        SCOPED_TRACE(what);
        const testing::SizeRefusal named =
            size_refusal([&] { pickle_loads(data, {.max_bytes = 64}); });
        EXPECT_FALSE(named.at_least);
        // Refused later on, the read is named the same figure.
        const testing::SizeRefusal later =
            size_refusal([&] { pickle_loads(data, {.max_bytes = named.needed / 2}); });
        EXPECT_EQ(later.needed, named.needed);
        EXPECT_NO_THROW(pickle_loads(data, {.max_bytes = named.needed}));
        EXPECT_THROW(pickle_loads(data, {.max_bytes = named.needed - 1}), DecodeError);
    }
}

// Reading a message takes at most twice the memory CPython's pickle.loads takes for it (it took
// up to 25 times as much, and the nested dicts, which CPython reads in 123 MiB, were refused past
// 2 GiB; the shared rows and frozenset keys were refused at the middleware's 512 MiB). What a
// forked child's growth counts besides the read (some 1.4 MiB of pages it first writes, as a read
// of None shows) is taken off: it is no part of the read, and would outweigh the small ones.
TEST(PickleMemory, CPythonMessagesTakeAtMostTwiceCPythonsMemory) {
    if (!testing::peak_measured())
        GTEST_SKIP() << "resident sizes mean little under sanitizers, or the peak cannot be reset";
    testing::TempDir dir;
    const std::string none = "\x80\x04N.";
    // The growth of the peak while a read runs in a child process of its own.
    const auto growth_kib = [](const std::function<void()>& read) {
        return testing::peak_growth([&] {
                   read();
                   return true;
               })
            .kib;
    };
    const long idle = growth_kib([&] { pickle_loads(none); });
    ASSERT_GE(idle, 0);
    for (const Message& m : cpython_messages(dir, true)) {
        SCOPED_TRACE(m.name);
        const long kit =
            growth_kib([&] { pickle_loads(m.data, {.max_bytes = std::size_t{512} << 20}); }) - idle;
        ASSERT_GT(m.python_kib, 0);
        EXPECT_GT(kit, 0);
        EXPECT_LE(kit, 2 * m.python_kib)
            << "kit " << kit << " KiB, CPython " << m.python_kib << " KiB";
    }
}

}  // namespace
}  // namespace tavex
