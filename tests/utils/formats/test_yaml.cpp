#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "../../support/crafted_keys.h"
#include "text_fixtures.h"
#include "utils/errors.h"
#include "utils/formats/json.h"
#include "utils/formats/yaml.h"
#include "utils/value/hashSeedForTests.h"

namespace tavex {
namespace {

using testing::ascii_repr;
using testing::field;
using testing::fixture_cases;

TEST(Yaml, LoadMatchesSafeLoad) {
    for (const Value& c : fixture_cases("yaml_load")) {
        const std::string& text = field(c, "text");
        if (c.contains("error")) {
            EXPECT_THROW(yaml_load(text), DecodeError) << text;
        } else {
            try {
                EXPECT_EQ(ascii_repr(yaml_load(text)), field(c, "ascii")) << text;
            } catch (const std::exception& e) {
                ADD_FAILURE() << text << ": " << e.what();
            }
        }
    }
}

TEST(Yaml, DumpMatchesSafeDump) {
    for (const Value& c : fixture_cases("yaml_dump")) {
        const std::string& text = field(c, "text");
        const Value v = field(c, "source") == "json" ? json_loads(text) : yaml_load(text);
        ASSERT_EQ(ascii_repr(v), field(c, "ascii")) << text;
        const std::pair<const char*, YamlDumpOptions> variants[] = {
            {"dump", {}},
            {"unsorted", {.sort_keys = false}},
            {"flow", {.default_flow_style = true}},
            {"unicode", {.allow_unicode = true}},
        };
        for (const auto& [name, options] : variants) {
            const std::string out = yaml_dump(v, options);
            EXPECT_EQ(out, field(c, name)) << name << " of " << text;
            // What was written reads back as the same value (keys in written order).
            const Value back = yaml_load(out);
            if (!options.sort_keys) {
                EXPECT_EQ(ascii_repr(back), field(c, "ascii")) << name << " of " << text;
            } else if (field(c, "ascii").find("nan") == std::string::npos) {
                EXPECT_EQ(back, v) << name << " of " << text;
            }
        }
    }
}

TEST(Yaml, TimestampsStayText) {
    // safe_load makes dates of these; the kit has no date value and keeps the text.
    EXPECT_EQ(yaml_load("d: 2020-01-02\nt: 2001-12-14 21:59:43.10 -5\n"),
              Value::dict({{"d", "2020-01-02"}, {"t", "2001-12-14 21:59:43.10 -5"}}));
    EXPECT_THROW(yaml_load("!!timestamp 2020-01-02"), DecodeError);
    EXPECT_EQ(yaml_dump(Value("2020-01-02")), "'2020-01-02'\n");
}

TEST(Yaml, UnsupportedAndUnsafeInputIsRefused) {
    for (const char* text : {
             "&a [*a]",      // a list holding itself
             "&a {k: *a}",   //
             "&a {<<: *a}",  // merging itself
             "!!binary aGk=", "!!set {a}", "!!omap [a: 1]", "!!python/object:os.system x",
             "a: \"\xff\"",                                       // not UTF-8
             "9223372036854775808", "!!int 0x10000000000000000",  // beyond 64 bits
         }) {
        EXPECT_THROW(yaml_load(text), DecodeError) << text;
    }
}

TEST(Yaml, AliasExpansionAndNestingAreBounded) {
    // Each level doubles the values an alias stands for: 2^40 values if expanded.
    std::string bomb = "l0: &l0 [x, x]\n";
    for (int i = 1; i <= 40; ++i)
        bomb += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [*l" +
                std::to_string(i - 1) + ", *l" + std::to_string(i - 1) + "]\n";
    EXPECT_THROW(yaml_load(bomb), DecodeError);

    // Depth through aliases, with no nesting in the text itself.
    std::string chain = "a0: &a0 [1]\n";
    for (int i = 1; i <= 1500; ++i)
        chain += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" +
                 std::to_string(i - 1) + "]\n";
    EXPECT_THROW(yaml_load(chain), DecodeError);
    EXPECT_THROW(yaml_load(std::string(100000, '[') + std::string(100000, ']')), DecodeError);
    EXPECT_EQ(yaml_load(std::string(400, '[') + std::string(400, ']')).size(), 1u);
}

// Keys other than text were each compared with every other: 80000 of them took seconds (some
// 3e9 comparisons). Now each key costs a few probes of an index of hashes.
TEST(Yaml, MappingsOfManyKeysTakeLinearTime) {
    const int n = 40000;
    std::string text;
    for (int i = 0; i < n; ++i) text += std::to_string(i) + ": x\n.nan: y\n";
    const KeyWork before = key_work();
    const Value map = yaml_load(text);
    const KeyWork after = key_work();
    EXPECT_LE(after.probes - before.probes + after.comparisons - before.comparisons,
              std::size_t{8} * n);
    ASSERT_EQ(map.size(), std::size_t{n + 1});
    EXPECT_EQ(py_repr(map.as_dict().items[1].first), "nan");
    EXPECT_EQ(map.at(n - 1), Value("x"));
}

// Keys a sender chose to collide read in linear work: 80,000 ints crafted against another seed of
// the hash and 20,000 texts that share the value of the unseeded hash used before. A mapping of
// 20,000 such keys made 200 million comparisons.
TEST(Yaml, KeysChosenToCollideReadInLinearWork) {
    set_hash_seed(0x0123456789abcdefULL, 0x0fedcba987654321ULL);
    std::string ints, texts;
    const std::vector<int64_t> int_keys = testing::colliding_ints(80000, 17, 42);
    for (int64_t k : int_keys) ints += std::to_string(k) + ": x\n";
    const std::vector<std::string> text_keys = testing::colliding_texts(20000);
    for (const std::string& k : text_keys) texts += '"' + k + "\": x\n";
    for (const auto& [text, n, last] :
         {std::tuple{ints, int_keys.size(), Value(int_keys.back())},
          std::tuple{texts, text_keys.size(), Value(text_keys.back())}}) {
        const KeyWork before = key_work();
        const Value map = yaml_load(text);
        const KeyWork after = key_work();
        EXPECT_LE(after.probes - before.probes + after.comparisons - before.comparisons, 8 * n);
        ASSERT_EQ(map.size(), n);
        EXPECT_EQ(map.as_dict().items.back().first, last);
    }
}

TEST(Yaml, DumpWritesTuplesAsListsAndRefusesOtherKinds) {
    EXPECT_EQ(yaml_dump(Value::dict({{"t", Value::tuple({1, "yes"})}})), "t:\n- 1\n- 'yes'\n");
    EXPECT_EQ(yaml_dump(Value::dict({{Value::tuple({1, 2}), 3}})), "? - 1\n  - 2\n: 3\n");
    for (const Value& v :
         {Value::bytes("ab"), Value::set({1}), Value(NdArray::from_vector<int32_t>({1}, {1})),
          Value::enum_member("m.OutputType", "Depth", 3)})
        EXPECT_THROW(yaml_dump(Value::list({v})), TypeError) << py_repr(v);
}

}  // namespace
}  // namespace tavex
