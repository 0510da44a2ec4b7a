// Shared by the JSON and YAML tests: the golden file written by tests/data/gen_text_fixtures.py
// and the form in which it records values.
#pragma once

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "utils/formats/json.h"
#include "utils/value/utf8.h"
#include "utils/value/value.h"

namespace tavex::testing {

// Python's ascii(): repr with every non-ASCII character escaped.
inline std::string ascii_repr(const Value& v) {
    std::string out;
    for (char32_t cp : utf8::decode(py_repr(v))) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
            continue;
        }
        char buf[16];
        std::snprintf(buf, sizeof buf,
                      cp <= 0xff     ? "\\x%02x"
                      : cp <= 0xffff ? "\\u%04x"
                                     : "\\U%08x",
                      static_cast<unsigned>(cp));
        out += buf;
    }
    return out;
}

inline const Value& text_fixtures() {
    static const Value fixtures = [] {
        std::ifstream in(TAVEX_TEST_DATA_DIR "/text_fixtures.json", std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return json_loads(ss.str());
    }();
    return fixtures;
}

inline const std::vector<Value>& fixture_cases(const char* section) {
    return text_fixtures().at(section).items();
}

inline const std::string& field(const Value& c, const char* name) { return c.at(name).as_str(); }

}  // namespace tavex::testing
