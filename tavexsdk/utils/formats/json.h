// JSON exactly as Python's json module writes and reads it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "utils/value/value.h"

namespace tavex {

struct JsonDumpOptions {
    // none: one line with ", " and ": "; n: a line per item, n spaces a level, "," and ": "
    std::optional<int> indent{};
    bool ensure_ascii = true;  // \uXXXX escapes (surrogate pairs beyond U+FFFF)
    bool allow_nan = true;     // NaN, Infinity, -Infinity as bare words; false: ValueError
    bool sort_keys = false;
};

// Dicts need str keys (int, float, bool and None keys are converted as Python does); tuples are
// written as lists; bytes, sets, arrays, enum members and records throw TypeError like json.dumps.
// Text that is not UTF-8 throws UnicodeError.
std::string json_dumps(const Value& value, const JsonDumpOptions& options = {});
// Parses like json.loads (NaN/Infinity accepted, ints stay ints, the last of duplicate keys wins,
// same messages and positions); errors throw DecodeError. Where Python would return what a Value
// cannot hold, DecodeError too: integers beyond int64 (rather than a float that silently changes
// type and loses digits) and lone surrogate escapes. Nesting is limited to 1000 levels.
Value json_loads(std::string_view text);

}  // namespace tavex
