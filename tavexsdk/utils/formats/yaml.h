// YAML through yaml-cpp with PyYAML's safe_load / safe_dump scalar rules (yes/on are booleans,
// 1e3 is a string, 010 is octal, ~ is None, ...).
#pragma once

#include <string>
#include <string_view>

#include "utils/value/value.h"

namespace tavex {

// One document of plain data, like safe_load: merge keys, aliases (copied), the tags !!str, !!int,
// !!float, !!bool, !!null, !!seq and !!map. Timestamps stay text (there is no date value); the tags
// !!binary, !!set, !!omap, !!pairs, !!timestamp and all others, integers beyond int64, recursive
// aliases and alias expansion beyond a bound set by the input size throw DecodeError, as does any
// malformed input.
Value yaml_load(std::string_view text);

struct YamlDumpOptions {
    bool sort_keys = true;  // PyYAML's default
    bool default_flow_style = false;
    bool allow_unicode = false;
};
// Writes what safe_dump writes for None, bool, int, float, str, list, tuple (as a list) and dict;
// other kinds throw TypeError.
std::string yaml_dump(const Value& value, const YamlDumpOptions& options = {});

}  // namespace tavex
