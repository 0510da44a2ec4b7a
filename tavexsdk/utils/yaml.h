// YAML through yaml-cpp with PyYAML's safe_load / safe_dump scalar rules (yes/on are booleans,
// 1e3 is a string, 010 is octal, ~ is None, ...).
#pragma once

#include <string>
#include <string_view>

#include "utils/value.h"

namespace tavex {

Value yaml_load(std::string_view text);  // errors throw DecodeError

struct YamlDumpOptions {
    bool sort_keys = true;          // PyYAML's default
    bool default_flow_style = false;
    bool allow_unicode = false;
};
std::string yaml_dump(const Value& value, const YamlDumpOptions& options = {});

}  // namespace tavex
