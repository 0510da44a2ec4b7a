/*
 * Converts between Value trees and JSON text the way Python's json module does. A Writer walks the
 * Value recursively and appends to one output string, with separators and indentation taken from
 * JsonDumpOptions. A Reader parses a string_view through value, number, string, array and object,
 * which share one index passed by reference; each advances it past what it consumed. Reading first
 * rejects invalid UTF-8 and a leading BOM, then requires that only whitespace follows the
 * top-level value. Failures throw DecodeError with Python-style "line L column C (char P)"
 * positions.
 */
#include "utils/formats/json.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <unordered_map>

#include "utils/errors.h"
#include "utils/value/pyorder.h"
#include "utils/value/pytext.h"
#include "utils/value/utf8.h"

namespace tavex {

namespace {

// ---------------------------------------------------------------------------------------------
// Writer

const char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned code) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 15];
}

// Bytes below 0x80 are handled one at a time; multibyte sequences are decoded whole and then
// either copied unchanged or escaped, depending on ensure_ascii.
void write_string(std::string& out, const std::string& s, bool ensure_ascii) {
    out += '"';
    std::size_t pos = 0;
    while (pos < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[pos]);
        if (c >= 0x80) {
            char32_t cp;
            const std::size_t start = pos;
            if (!utf8::next(s, pos, cp)) utf8::decode(s);  // throws UnicodeError with the offset
            if (!ensure_ascii) {
                out.append(s, start, pos - start);
            } else if (cp >= 0x10000) {
                const char32_t v = cp - 0x10000;
                append_u_escape(out, 0xd800 | (v >> 10));
                append_u_escape(out, 0xdc00 | (v & 0x3ff));
            } else {
                append_u_escape(out, cp);
            }
            // utf8::next has already moved pos past the whole sequence, so the single-byte step
            // below must be skipped.
            continue;
        }
        // Advancing before the switch makes every branch consume exactly one byte.
        ++pos;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // ensure_ascii escapes everything outside printable ASCII, DEL included.
                if (c < 0x20 || (c == 0x7f && ensure_ascii)) {
                    append_u_escape(out, c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

// Finite values use Python's float repr, so 0.1 prints as "0.1" and 1.0 as "1.0"; NaN and the
// infinities appear only when allow_nan is set.
std::string float_text(double d, bool allow_nan) {
    if (std::isfinite(d)) return py_float_repr(d);
    if (!allow_nan) throw ValueError("Out of range float values are not JSON compliant");
    if (std::isnan(d)) return "NaN";
    return d > 0 ? "Infinity" : "-Infinity";
}

[[noreturn]] void not_serializable(const Value& v) {
    throw TypeError("Object of type " + v.type_name() + " is not JSON serializable");
}

// Holds a reference to the options, so they must outlive run; run moves the output out, so each
// Writer is used for one call.
class Writer {
public:
    // A negative indent is clamped to 0, so it still breaks lines but adds no spaces, unlike
    // having no indent at all.
    explicit Writer(const JsonDumpOptions& options) : opt_(options) {
        if (opt_.indent)
            indent_unit_.assign(static_cast<std::size_t>(std::max(*opt_.indent, 0)), ' ');
    }

    std::string run(const Value& v) {
        write(v, 0);
        return std::move(out_);
    }

private:
    // With an indent, Python ends lines with "," instead of ", ".
    void separator(int level, bool first) {
        // Without an indent, items sit on one line: [1, 2].
        if (!opt_.indent) {
            if (!first) out_ += ", ";
            return;
        }
        // With indent 2, [1, 2] at level 0 becomes "[\n  1,\n  2\n]"; each item starts on a new
        // line one level deeper.
        if (!first) out_ += ',';
        newline(level);
    }

    void newline(int level) {
        out_ += '\n';
        for (int i = 0; i < level; ++i) out_ += indent_unit_;
    }

    // Non-string keys are turned into text and then quoted by the caller, so the int key 1 is
    // written "1", None as "null" and True as "true"; a non-finite float key can throw like any
    // float.
    std::string key_text(const Value& k) {
        switch (k.kind()) {
            case Value::Kind::Str:
                return k.as_str();
            case Value::Kind::Float:
                return float_text(k.as_float(), opt_.allow_nan);
            case Value::Kind::Bool:
                return k.as_bool() ? "true" : "false";
            case Value::Kind::None:
                return "null";
            case Value::Kind::Int:
                return std::to_string(k.as_int());
            default:
                throw TypeError("keys must be str, int, float, bool or None, not " + k.type_name());
        }
    }

    void write(const Value& v, int level) {
        switch (v.kind()) {
            case Value::Kind::None:
                out_ += "null";
                return;
            case Value::Kind::Bool:
                out_ += v.as_bool() ? "true" : "false";
                return;
            case Value::Kind::Int:
                out_ += std::to_string(v.as_int());
                return;
            case Value::Kind::Float:
                out_ += float_text(v.as_float(), opt_.allow_nan);
                return;
            case Value::Kind::Str:
                write_string(out_, v.as_str(), opt_.ensure_ascii);
                return;
            case Value::Kind::List:
            case Value::Kind::Tuple: {
                const auto& items = v.items();
                if (items.empty()) {
                    out_ += "[]";
                    return;
                }
                out_ += '[';
                for (std::size_t i = 0; i < items.size(); ++i) {
                    separator(level + 1, i == 0);
                    write(items[i], level + 1);
                }
                // With an indent the closing bracket goes on its own line at the parent's level.
                if (opt_.indent) newline(level);
                out_ += ']';
                return;
            }
            case Value::Kind::Dict: {
                const auto& items = v.as_dict().items;
                if (items.empty()) {
                    out_ += "{}";
                    return;
                }
                // Sorting pointers leaves the dict untouched, and stable_sort keeps insertion
                // order among keys that py_less ranks equal.
                std::vector<const std::pair<Value, Value>*> order;
                order.reserve(items.size());
                for (const auto& item : items) order.push_back(&item);
                if (opt_.sort_keys)
                    std::stable_sort(order.begin(), order.end(),
                                     [](auto* a, auto* b) { return py_less(a->first, b->first); });
                out_ += '{';
                bool first = true;
                for (const auto* item : order) {
                    separator(level + 1, first);
                    first = false;
                    write_string(out_, key_text(item->first), opt_.ensure_ascii);
                    // The ": " key separator is the same with or without an indent.
                    out_ += ": ";
                    write(item->second, level + 1);
                }
                if (opt_.indent) newline(level);
                out_ += '}';
                return;
            }
            default:
                // not_serializable always throws, so no case falls out of the switch.
                not_serializable(v);
        }
    }

    const JsonDumpOptions& opt_;
    std::string indent_unit_;
    std::string out_;
};

// ---------------------------------------------------------------------------------------------
// Reader: the grammar, error messages and error positions of Python's json.loads.

constexpr int kMaxDepth = 1000;

// Only these four characters count as JSON whitespace; other spaces are parse errors.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    Value run() {
        // UTF-8 is checked before any parsing, and this error reports a byte offset, unlike the
        // character positions fail reports.
        if (std::size_t bad = utf8::find_invalid(s_); bad != std::string_view::npos) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned char>(s_[bad]));
            throw DecodeError(std::string("'utf-8' codec can't decode byte ") + hex +
                              " in position " + std::to_string(bad) + ": invalid UTF-8");
        }
        if (s_.substr(0, 3) == "\xEF\xBB\xBF")
            fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
        std::size_t idx = skip_ws(0);
        Value v = value(idx, 0);
        idx = skip_ws(idx);
        // For "1 2" the first value ends at index 1, whitespace is skipped, and "Extra data" is
        // reported at index 2.
        if (idx != s_.size()) fail("Extra data", idx);
        return v;
    }

private:
    // "msg: line L column C (char P)" with positions counted in characters, as Python does.
    [[noreturn]] void fail(const std::string& msg, std::size_t byte_pos) const {
        std::size_t pos = 0, line = 1, col = 1;
        for (std::size_t i = 0; i < byte_pos && i < s_.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(s_[i]);
            if ((c & 0xc0) == 0x80) continue;
            ++pos;
            if (c == '\n') {
                ++line;
                col = 1;
            } else {
                ++col;
            }
        }
        throw DecodeError(msg + ": line " + std::to_string(line) + " column " +
                          std::to_string(col) + " (char " + std::to_string(pos) + ")");
    }

    std::size_t skip_ws(std::size_t i) const {
        while (i < s_.size() && is_ws(s_[i])) ++i;
        return i;
    }

    // Bounds-checked, so callers may probe one past the end without testing the size first.
    bool at(std::size_t i, char c) const { return i < s_.size() && s_[i] == c; }
    bool word_at(std::size_t i, std::string_view w) const { return s_.substr(i, w.size()) == w; }

    // Dispatches on the first character. Literals are matched as words without looking at what
    // follows, so "truex" reads true and then fails later ("Extra data" at top level). Anything
    // else, including a '-' not followed by "Infinity", goes to number.
    Value value(std::size_t& idx, int depth) {
        if (idx >= s_.size()) fail("Expecting value", idx);
        switch (s_[idx]) {
            case '"':
                return Value(string(idx));
            case '{':
                return object(idx, depth + 1);
            case '[':
                return array(idx, depth + 1);
            case 'n':
                // The comma expression advances idx past the word before the value is returned.
                if (word_at(idx, "null")) return idx += 4, Value();
                break;
            case 't':
                if (word_at(idx, "true")) return idx += 4, Value(true);
                break;
            case 'f':
                if (word_at(idx, "false")) return idx += 5, Value(false);
                break;
            case 'N':
                if (word_at(idx, "NaN")) return idx += 3, Value(std::nan(""));
                break;
            case 'I':
                if (word_at(idx, "Infinity")) return idx += 8, Value(HUGE_VAL);
                break;
            case '-':
                if (word_at(idx, "-Infinity")) return idx += 9, Value(-HUGE_VAL);
                break;
            default:
                break;
        }
        return number(idx);
    }

    // Accepts an optional minus, then either a lone 0 or digits led by 1-9. For "01", only 0 is
    // consumed and the 1 later fails as extra data; "1." stops before the dot, because a fraction
    // needs a digit after it.
    Value number(std::size_t& idx) {
        const std::size_t start = idx;
        std::size_t i = idx;
        if (at(i, '-')) ++i;
        if (i < s_.size() && s_[i] >= '1' && s_[i] <= '9') {
            while (i < s_.size() && is_digit(s_[i])) ++i;
        } else if (at(i, '0')) {
            ++i;
        } else {
            // A bare "-" or a minus followed by a non-digit is reported at the number's start.
            fail("Expecting value", start);
        }
        bool is_float = false;
        if (at(i, '.') && i + 1 < s_.size() && is_digit(s_[i + 1])) {
            is_float = true;
            i += 2;
            while (i < s_.size() && is_digit(s_[i])) ++i;
        }
        if (at(i, 'e') || at(i, 'E')) {
            // An exponent without digits is not part of the number (Python backtracks).
            std::size_t j = i + 1;
            if (at(j, '-') || at(j, '+')) ++j;
            const std::size_t digits = j;
            while (j < s_.size() && is_digit(s_[j])) ++j;
            if (j > digits) {
                is_float = true;
                i = j;
            }
        }
        idx = i;
        const std::string_view text = s_.substr(start, i - start);
        // "1e5" and "1.0" become floats; "10" stays an integer.
        if (is_float) return Value(*parse_py_float(text));
        try {
            return Value(parse_py_int(text));
        } catch (const OverflowError&) {
            // Integers that do not fit in 64 bits are rejected at the number's start instead of
            // being widened.
            fail("Integer out of range (the kit's integers are 64 bits)", start);
        }
    }

    // Reads exactly four characters, which the caller has already shown to exist; a non-hex digit
    // is reported at u_pos, not at the digit.
    unsigned hex4(std::size_t i, std::size_t u_pos) const {
        unsigned code = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const int h = hex_value(s_[i + k]);
            if (h < 0) fail("Invalid \\uXXXX escape", u_pos);
            code = (code << 4) | static_cast<unsigned>(h);
        }
        return code;
    }

    // idx points at the opening quote; on return it is past the closing one.
    std::string string(std::size_t& idx) {
        const std::size_t begin = idx;
        std::size_t i = idx + 1;
        std::string out;
        while (true) {
            const std::size_t chunk = i;
            // Plain bytes are copied in runs; raw bytes below 0x20 (a literal tab or newline, for
            // example) are rejected where they stand.
            while (i < s_.size() && s_[i] != '"' && s_[i] != '\\') {
                if (static_cast<unsigned char>(s_[i]) < 0x20)
                    fail("Invalid control character at", i);
                ++i;
            }
            out.append(s_, chunk, i - chunk);
            if (i >= s_.size()) fail("Unterminated string starting at", begin);
            if (s_[i] == '"') break;
            ++i;  // the backslash
            // A backslash as the last byte of the text is an unterminated string.
            if (i >= s_.size()) fail("Unterminated string starting at", begin);
            const char c = s_[i];
            if (c != 'u') {
                switch (c) {
                    case '"':
                        out += '"';
                        break;
                    case '\\':
                        out += '\\';
                        break;
                    case '/':
                        out += '/';
                        break;
                    case 'b':
                        out += '\b';
                        break;
                    case 'f':
                        out += '\f';
                        break;
                    case 'n':
                        out += '\n';
                        break;
                    case 'r':
                        out += '\r';
                        break;
                    case 't':
                        out += '\t';
                        break;
                    default:
                        // An unknown escape such as \x is reported at its backslash.
                        fail("Invalid \\escape", i - 1);
                }
                ++i;
                continue;
            }
            const std::size_t u_pos = i;
            // Needs the 'u', four digits and at least one more byte (the closing quote) inside the
            // text.
            if (i + 5 >= s_.size()) fail("Invalid \\uXXXX escape", u_pos);
            char32_t cp = hex4(i + 1, u_pos);
            i += 5;
            if (cp >= 0xd800 && cp <= 0xdbff) {
                // i + 6 < size guarantees the backslash, 'u' and four digits of the second escape
                // exist; a bad digit there is reported at its 'u'.
                if (i + 6 < s_.size() && s_[i] == '\\' && s_[i + 1] == 'u') {
                    const unsigned low = hex4(i + 2, i + 1);
                    if (low >= 0xdc00 && low <= 0xdfff) {
                        cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
                        i += 6;
                    }
                }
            }
            // Python keeps a lone surrogate in its str; UTF-8 text cannot hold one.
            if (cp >= 0xd800 && cp <= 0xdfff) fail("Lone surrogate in \\uXXXX escape", u_pos);
            utf8::append(out, cp);
        }
        idx = i + 1;
        return out;
    }

    Value array(std::size_t& idx, int depth) {
        // Depth grows by one per nested array or object, so the 1001st level fails at its opening
        // bracket.
        if (depth > kMaxDepth)
            fail("Nesting deeper than " + std::to_string(kMaxDepth) + " levels", idx);
        std::vector<Value> items;
        std::size_t i = skip_ws(idx + 1);
        if (!at(i, ']')) {
            while (true) {
                // A trailing comma, as in [1,], lands value on ']' and fails with "Expecting
                // value".
                items.push_back(value(i, depth));
                i = skip_ws(i);
                if (at(i, ']')) break;
                if (!at(i, ',')) fail("Expecting ',' delimiter", i);
                i = skip_ws(i + 1);
            }
        }
        // i points at the closing bracket here, so idx moves one past it.
        idx = i + 1;
        return Value::list(std::move(items));
    }

    Value object(std::size_t& idx, int depth) {
        if (depth > kMaxDepth)
            fail("Nesting deeper than " + std::to_string(kMaxDepth) + " levels", idx);
        Dict dict;
        // Duplicate keys: the last value wins. Keys are the sender's: the hash is seeded.
        std::unordered_map<std::string, std::size_t, SeededHash> index;
        std::size_t i = skip_ws(idx + 1);
        if (!at(i, '}')) {
            while (true) {
                // This also catches a trailing comma such as {"a":1,}, since '}' is not a quote.
                if (!at(i, '"')) fail("Expecting property name enclosed in double quotes", i);
                std::string key = string(i);
                i = skip_ws(i);
                if (!at(i, ':')) fail("Expecting ':' delimiter", i);
                i = skip_ws(i + 1);
                Value v = value(i, depth);
                auto [it, inserted] = index.try_emplace(key, dict.items.size());
                if (inserted) {
                    dict.items.emplace_back(Value(std::move(key)), std::move(v));
                } else {
                    dict.items[it->second].second = std::move(v);
                }
                i = skip_ws(i);
                if (at(i, '}')) break;
                if (!at(i, ',')) fail("Expecting ',' delimiter", i);
                i = skip_ws(i + 1);
            }
        }
        idx = i + 1;
        return Value(std::move(dict));
    }

    std::string_view s_;
};

}  // namespace

// Builds one Writer per call, so the options only need to live for the duration of the call.
std::string json_dumps(const Value& value, const JsonDumpOptions& options) {
    return Writer(options).run(value);
}

// Throws DecodeError for any text that is not a single JSON value with only whitespace around it.
Value json_loads(std::string_view text) { return Reader(text).run(); }

}  // namespace tavex
