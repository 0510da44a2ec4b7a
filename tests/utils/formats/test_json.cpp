/*
 * Checks the JSON reader and writer against results recorded from Python in the shared golden
 * fixtures, then against hand-built cases. Each fixture case holds source text, its ascii() form
 * and the expected output for several writer options. expect_outcome compares either a returned
 * string or the name of the Python exception raised. The hand-built tests cover values with no
 * JSON form, integers and text the values cannot hold, nesting beyond 1000 levels, and duplicate
 * keys.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "text_fixtures.h"
#include "utils/errors.h"
#include "utils/formats/json.h"
#include "utils/formats/yaml.h"

namespace tavex {
namespace {

using testing::ascii_repr;
using testing::field;
using testing::fixture_cases;

// Reads the case's "text" with the JSON reader when its "source" is "json", and with the YAML
// reader otherwise.
Value source_value(const Value& c) {
    return field(c, "source") == "json" ? json_loads(field(c, "text"))
                                        : yaml_load(field(c, "text"));
}

// Python's outcome of a call: {"result": text} or {"error": "TypeError"}.
template <class Fn>
void expect_outcome(const Value& expected, Fn fn, const std::string& label) {
    // get gives null when the case has no "result", so the case must then hold "error".
    if (const Value* result = expected.get("result")) {
        EXPECT_EQ(fn(), result->as_str()) << label;
        return;
    }
    const std::string& error = expected.at("error").as_str();
    try {
        // A throw that is not a PyException is not caught here and fails the whole test.
        fn();
        ADD_FAILURE() << label << ": expected " << error;
    } catch (const PyException& e) {
        EXPECT_EQ(e.py_type(), error) << label;
    }
}

TEST(Json, DumpsMatchesPython) {
    for (const Value& c : fixture_cases("json_dumps")) {
        const std::string& text = field(c, "text");
        const Value v = source_value(c);
        // ASSERT ends the case's test, since every later check relies on v having been read as
        // Python read it.
        ASSERT_EQ(ascii_repr(v), field(c, "ascii")) << text;
        EXPECT_EQ(json_dumps(v), field(c, "dumps")) << text;
        // Indent 2 with non-ASCII characters written as they are rather than escaped.
        EXPECT_EQ(json_dumps(v, {.indent = 2, .ensure_ascii = false}), field(c, "indent")) << text;
        expect_outcome(
            c.at("sorted"), [&] { return json_dumps(v, {.sort_keys = true}); }, "sorted " + text);
        expect_outcome(
            c.at("strict"), [&] { return json_dumps(v, {.allow_nan = false}); }, "strict " + text);
        if (field(c, "source") == "json") {  // what was written reads back as the same value
            EXPECT_EQ(ascii_repr(json_loads(json_dumps(v))), field(c, "ascii")) << text;
        }
    }
}

TEST(Json, LoadsMatchesPython) {
    for (const Value& c : fixture_cases("json_loads")) {
        const std::string& text = field(c, "text");
        // Refused input must give exactly the message Python's reader gave.
        if (const Value* error = c.get("error")) {
            try {
                json_loads(text);
                ADD_FAILURE() << "accepted: " << text;
            } catch (const DecodeError& e) {
                EXPECT_EQ(e.what(), error->as_str()) << text;
            }
        } else {
            EXPECT_EQ(ascii_repr(json_loads(text)), field(c, "ascii")) << text;
        }
    }
}

TEST(Json, TuplesAndConvertedKeys) {
    const Value v =
        Value::dict({{"t", Value::tuple({1, Value::tuple({})})}, {Value::tuple({}), 1}});
    // Tuple values are written as lists, but a tuple key is refused.
    EXPECT_THROW(json_dumps(v), TypeError);  // a tuple key has no JSON form
    EXPECT_EQ(json_dumps(Value::tuple({1, Value::tuple({2, "x"})})), "[1, [2, \"x\"]]");
    // Indent 0 still breaks lines, with each item on its own line and no spaces before it.
    EXPECT_EQ(json_dumps(Value::tuple({1}), {.indent = 0}), "[\n1\n]");
    const Value nan_key = Value::dict({{std::nan(""), 1}});
    // A NaN key is written as the text "NaN", unless allow_nan is off, which refuses it with
    // ValueError.
    EXPECT_EQ(json_dumps(nan_key), "{\"NaN\": 1}");
    EXPECT_THROW(json_dumps(nan_key, {.allow_nan = false}), ValueError);
}

TEST(Json, ValuesWithoutJsonFormAreRefused) {
    const std::vector<std::pair<Value, std::string>> cases = {
        {Value::bytes("ab"), "Object of type bytes is not JSON serializable"},
        {Value::set({1}), "Object of type set is not JSON serializable"},
        {Value(NdArray::from_vector<float>({1}, {1.0f})),
         "Object of type ndarray is not JSON serializable"},
        {Value::list({1, Value(Record{"pkg.mod.MarkerConfig", {}})}),
         "Object of type MarkerConfig is not JSON serializable"},
        {Value::dict({{Value::tuple({1}), 1}}),
         "keys must be str, int, float, bool or None, not tuple"},
    };
    for (const auto& [value, message] : cases) {
        try {
            json_dumps(value);
            ADD_FAILURE() << message;
        } catch (const TypeError& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
    // Bytes that are not valid UTF-8 inside a string raise UnicodeError rather than TypeError.
    EXPECT_THROW(json_dumps(Value(std::string("bad \xff utf-8"))), UnicodeError);
}

// Where Python would hand back something the kit's values cannot hold, the reader refuses.
TEST(Json, LoadsRefusesWhatValuesCannotHold) {
    // The integers lie one past each end of the 64-bit range, and the strings hold lone or
    // mispaired surrogate escapes and malformed UTF-8.
    for (const char* text :
         {"9223372036854775808", "-9223372036854775809", "[123456789012345678901234567890]",
          "\"\\ud800\"", "\"\\udc00x\"", "\"\\ud83d\\u0041\"", "\"\xff\"", "\"\xed\xa0\x80\"",
          "\"\xc0\xaf\"", "\"\xf4\x90\x80\x80\"", "\"\xe4\xb8\""}) {
        EXPECT_THROW(json_loads(text), DecodeError) << text;
    }
}

TEST(Json, NestingIsBounded) {
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // 1000 levels are accepted, and the outer list holds one item.
    EXPECT_EQ(json_loads(nested(1000)).size(), 1u);
    EXPECT_THROW(json_loads(nested(1001)), DecodeError);
    // Unclosed braces far past the bound are refused as well.
    EXPECT_THROW(json_loads(std::string(100000, '{')), DecodeError);
}

TEST(Json, DuplicateKeysInLargeObjects) {
    std::string text = "{";
    // 20000 entries over keys k0 to k9999, so each key appears twice, and its second value is its
    // first value plus 10000.
    for (int i = 0; i < 20000; ++i)
        text += "\"k" + std::to_string(i % 10000) + "\": " + std::to_string(i) + ",";
    // Replaces the last comma with the closing brace.
    text.back() = '}';
    const Value v = json_loads(text);
    ASSERT_EQ(v.size(), 10000u);
    // A repeated key keeps the place of its first occurrence but takes its last value, 10000 for
    // k0.
    EXPECT_EQ(v.as_dict().items.front().first, Value("k0"));
    EXPECT_EQ(v.at("k0"), Value(10000));
}

}  // namespace
}  // namespace tavex
