/*
 * Reads and writes YAML by the rules of safe_load and safe_dump. yaml_load checks the characters,
 * turns each line break into LF and lets yaml-cpp's parser drive a Composer, which records every
 * node in a flat vector; an alias adds its anchored node's index a second time. A NullHandler pass
 * then only checks that no second document follows. Constructor walks the graph from the root into
 * Values, resolving plain scalars by the YAML 1.1 patterns, expanding merge keys and bounding both
 * depth and the number of values built. yaml_dump hands the Value to an Emitter, which tracks
 * column, indentation and flow level while it picks a layout and a scalar style for each node.
 */
#include "utils/formats/yaml.h"

#include <yaml-cpp/anchor.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "utils/errors.h"
#include "utils/value/pyorder.h"
#include "utils/value/pytext.h"
#include "utils/value/utf8.h"

namespace tavex {

namespace {

// Constructor::build and flatten both refuse a depth above this, and the root is built at depth 0,
// so depth 1000 still passes and 1001 fails.
constexpr int kMaxDepth = 1000;
// Prefix of the standard tags: "!!int" resolves to this prefix plus "int", and is_std_tag compares
// full tags against it.
const std::string kStdTag = "tag:yaml.org,2002:";

// ---------------------------------------------------------------------------------------------
// Implicit types of plain scalars, by the YAML 1.1 patterns that safe_load and safe_dump share.

enum class Implicit { Null, Bool, Int, Float, Merge, Value, Timestamp, Str };

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

template <class Pred>
bool all_chars(std::string_view s, Pred pred) {
    return std::all_of(s.begin(), s.end(), pred);
}

// Only one sign goes: "+-5" leaves "-5", which match_int and match_float then reject because it
// starts with neither a digit nor a point.
std::string_view drop_sign(std::string_view s) {
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    return s;
}

// (:[0-5]?[0-9])+ starting at i; returns the end of the last whole group, or npos without one.
std::size_t sexagesimal_groups(std::string_view s, std::size_t i) {
    // Each group is a colon and one digit, or two digits when the first is 0 to 5. From index 1 of
    // "1:30:5" the groups ":30" and ":5" end at 6, the full length; in "1:75" the group takes only
    // the 7 and ends at 3, so callers comparing with the size reject it.
    std::size_t groups = 0;
    while (i < s.size() && s[i] == ':') {
        std::size_t j = i + 1;
        if (j >= s.size() || !is_digit(s[j])) break;
        j += (s[j] <= '5' && j + 1 < s.size() && is_digit(s[j + 1])) ? 2 : 1;
        i = j;
        ++groups;
    }
    return groups ? i : std::string_view::npos;
}

// [eE][-+][0-9]+ at i when present; returns the index after it (or i).
std::size_t exponent_end(std::string_view s, std::size_t i) {
    // The sign is required: in "1.0e5" no + or - follows the 'e', so the index of 'e' comes back,
    // match_float's comparison with the size fails, and the text stays a string.
    if (i + 2 < s.size() && (s[i] == 'e' || s[i] == 'E') && (s[i + 1] == '+' || s[i + 1] == '-') &&
        is_digit(s[i + 2])) {
        std::size_t j = i + 2;
        while (j < s.size() && is_digit(s[j])) ++j;
        return j;
    }
    return i;
}

// Underscores are skipped like digits, so "1_000" scans to its end; construct_int and
// construct_float strip them before converting.
std::size_t skip_digits(std::string_view s, std::size_t i) {
    while (i < s.size() && (is_digit(s[i]) || s[i] == '_')) ++i;
    return i;
}

// Tries, in order, binary "0b", hex "0x", a lone "0", octal (a leading 0 followed only by 0-7 and
// underscores) and decimal starting with 1-9 with optional base-60 groups. "09" fails the octal
// test and is no int; "0x" alone is too short for the hex test and then fails the octal one.
bool match_int(std::string_view s) {
    const std::string_view t = drop_sign(s);
    if (t.empty()) return false;
    const auto rest = t.size() > 2 ? t.substr(2) : std::string_view();
    if (t.size() > 2 && t.substr(0, 2) == "0b")
        return all_chars(rest, [](char c) { return c == '0' || c == '1' || c == '_'; });
    if (t.size() > 2 && t.substr(0, 2) == "0x")
        return all_chars(rest, [](char c) { return is_hex(c) || c == '_'; });
    if (t == "0") return true;
    if (t[0] == '0')
        return all_chars(t.substr(1), [](char c) { return (c >= '0' && c <= '7') || c == '_'; });
    if (t[0] < '1' || t[0] > '9') return false;
    const std::size_t i = skip_digits(t, 1);
    // "190:20:30" ends through its groups; "12" already ends at skip_digits.
    return i == t.size() || sexagesimal_groups(t, i) == t.size();
}

// "1." is a float, since an empty fraction and a missing exponent both leave the index at the end;
// "1:30.5" is one through the base-60 branch.
bool match_float(std::string_view s) {
    // The NaN spellings are tested before the sign is dropped, so "-.nan" does not match and stays
    // a string.
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
    const std::string_view t = drop_sign(s);
    if (t == ".inf" || t == ".Inf" || t == ".INF") return true;
    if (s.size() > 1 && s[0] == '.' && is_digit(s[1]))  // no sign on this form
        return exponent_end(s, skip_digits(s, 2)) == s.size();
    if (t.empty() || !is_digit(t[0])) return false;
    std::size_t i = skip_digits(t, 1);
    if (i < t.size() && t[i] == '.') return exponent_end(t, skip_digits(t, i + 1)) == t.size();
    // Here at least one group is required and the fraction takes no exponent: "1:30.5e+1" stays a
    // string.
    i = sexagesimal_groups(t, i);
    return i != std::string_view::npos && i < t.size() && t[i] == '.' &&
           skip_digits(t, i + 1) == t.size();
}

// Accepts an exact ten-character "YYYY-MM-DD", or a date with one- or two-digit month and day,
// then 'T', 't' or blanks, H(H):MM:SS, an optional fraction and an optional zone (Z, or a sign and
// hour with optional ":MM", blanks allowed before it). "2001-12-14" takes the short path;
// "2001-12-14 21:59:43.10 -5" the long one.
bool match_timestamp(std::string_view s) {
    std::size_t i = 0;
    const auto digits = [&](std::size_t min, std::size_t max) {
        std::size_t n = 0;
        while (n < max && i < s.size() && is_digit(s[i])) ++i, ++n;
        return n >= min;
    };
    const auto lit = [&](char c) { return i < s.size() && s[i] == c ? (++i, true) : false; };
    if (!digits(4, 4) || !lit('-')) return false;
    // When the short form fails part way, i is left inside the text; setting it back to 5, just
    // past "YYYY-", restarts with the long form.
    if (s.size() == 10 && digits(2, 2) && lit('-') && digits(2, 2)) return true;
    i = 5;
    if (!digits(1, 2) || !lit('-') || !digits(1, 2)) return false;
    if (!lit('T') && !lit('t')) {
        const std::size_t before = i;
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        if (i == before) return false;
    }
    if (!digits(1, 2) || !lit(':') || !digits(2, 2) || !lit(':') || !digits(2, 2)) return false;
    // The fraction may be empty: digits(0, npos) accepts zero digits, so a time ending in "43."
    // still passes.
    if (lit('.')) digits(0, std::string_view::npos);
    if (i == s.size()) return true;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (lit('Z')) return i == s.size();
    if (!lit('+') && !lit('-')) return false;
    if (!digits(1, 2)) return false;
    // A colon after the zone hour needs exactly two digits after it: "+5:" is rejected.
    if (lit(':') && !digits(2, 2)) return false;
    return i == s.size();
}

// The first matching rule decides. The empty text is Null, so an empty plain node reads back as
// None; "<<" and "=" are only reached when no number pattern matches; anything unmatched is a
// string.
Implicit resolve_plain(std::string_view s) {
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Implicit::Null;
    static const std::string_view bools[] = {"yes",  "Yes",  "YES",  "no",    "No",    "NO",
                                             "true", "True", "TRUE", "false", "False", "FALSE",
                                             "on",   "On",   "ON",   "off",   "Off",   "OFF"};
    // Only these three casings resolve to Bool; "yEs" stays a string here even though
    // construct_bool, used under an explicit !!bool, lower-cases its text first.
    if (std::find(std::begin(bools), std::end(bools), s) != std::end(bools)) return Implicit::Bool;
    if (match_float(s)) return Implicit::Float;
    if (match_int(s)) return Implicit::Int;
    if (s == "<<") return Implicit::Merge;
    if (s == "=") return Implicit::Value;
    if (match_timestamp(s)) return Implicit::Timestamp;
    return Implicit::Str;
}

// ---------------------------------------------------------------------------------------------
// Scalar constructors, as safe_load converts the text of a resolved or explicitly tagged scalar.

std::string without_underscores(std::string_view s) {
    std::string out;
    for (char c : s)
        if (c != '_') out += c;
    return out;
}

std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Underscores go first, then the sign; binary, hex and octal text goes to parse_py_int in its base
// with the sign put back, and base-60 text is summed group by group: "-1:30" gives 1*60 + 30 = 90,
// then -90.
int64_t construct_int(std::string_view text) {
    std::string value = without_underscores(text);
    if (value.empty()) throw ValueError("invalid literal for int(): ''");
    int64_t sign = value[0] == '-' ? -1 : 1;
    if (value[0] == '+' || value[0] == '-') value.erase(0, 1);
    // Negating after parsing the magnitude would overflow for the most negative value, so the
    // sign goes back into the text.
    const std::string signed_prefix = sign < 0 ? "-" : "";
    // "0", "-0", "+0" and "0_" all end here as 0.
    if (value == "0") return 0;
    // rfind at position 0 tests the prefix: "-0b101" is handed over as "-101" in base 2.
    if (value.rfind("0b", 0) == 0) return parse_py_int(signed_prefix + value.substr(2), 2);
    if (value.rfind("0x", 0) == 0) return parse_py_int(signed_prefix + value.substr(2), 16);
    // Any other leading zero means octal; the zero stays in the text given to parse_py_int.
    if (!value.empty() && value[0] == '0') return parse_py_int(signed_prefix + value, 8);
    if (value.find(':') != std::string::npos) {
        int64_t total = 0;
        std::stringstream parts(value);
        std::string part;
        while (std::getline(parts, part, ':')) {
            // The groups carry no sign of their own, so total stays between 0 and INT64_MAX, and
            // multiplying by the sign afterwards cannot overflow.
            const int64_t digit = parse_py_int(part, 10);
            if (__builtin_mul_overflow(total, int64_t{60}, &total) ||
                __builtin_add_overflow(total, digit, &total))
                throw OverflowError("integer beyond 64 bits: '" + std::string(text) + "'");
        }
        return sign * total;
    }
    return parse_py_int(signed_prefix + value, 10);
}

// Turns parse_py_float's empty result into the ValueError text of Python's float().
double py_float(const std::string& text) {
    if (auto d = parse_py_float(text)) return *d;
    throw ValueError("could not convert string to float: '" + text + "'");
}

// Lower-casing lets ".NaN", ".Inf" and "1E+3" reach the same branches. The base-60 form adds each
// group's float to 60 times the running total: "1:30.5" gives 60 + 30.5 = 90.5, and "-1:30.5"
// gives -90.5.
double construct_float(std::string_view text) {
    std::string value = ascii_lower(without_underscores(text));
    if (value.empty()) throw ValueError("could not convert string to float: ''");
    const double sign = value[0] == '-' ? -1.0 : 1.0;
    if (value[0] == '+' || value[0] == '-') value.erase(0, 1);
    if (value == ".inf") return sign * std::numeric_limits<double>::infinity();
    // NaN takes no sign: "-.nan" under !!float gives the same quiet NaN as ".nan".
    if (value == ".nan") return std::numeric_limits<double>::quiet_NaN();
    if (value.find(':') != std::string::npos) {
        double total = 0.0;
        std::stringstream parts(value);
        std::string part;
        while (std::getline(parts, part, ':')) total = total * 60.0 + py_float(part);
        return sign * total;
    }
    return sign * py_float(value);
}

// Case-insensitive, unlike resolve_plain's list: "!!bool yEs" gives true. Text outside the six
// words throws ValueError.
bool construct_bool(std::string_view text) {
    const std::string v = ascii_lower(std::string(text));
    if (v == "yes" || v == "true" || v == "on") return true;
    if (v == "no" || v == "false" || v == "off") return false;
    throw ValueError("not a boolean: '" + std::string(text) + "'");
}

// ---------------------------------------------------------------------------------------------
// Composer: yaml-cpp's parse events into a node graph in which an alias is a second reference to
// its anchored node (as in the YAML representation model).

struct Node {
    enum class Kind { Scalar, Sequence, Mapping } kind;
    std::string tag;  // "?" plain and untagged, "!" quoted or block, else the full tag
    std::string value;
    // Indices into the Composer's node vector. An alias puts an index already listed elsewhere
    // into a second list, so nodes can be shared and a node can even reach itself.
    std::vector<std::size_t> children;  // a mapping holds key, value, key, value, ...
    // Start of the node in the normalised text; the Composer rereads properties and quoted bodies
    // from its offset, and its line and column end up in error messages.
    YAML::Mark mark;
};

const char* kind_word(Node::Kind k) {
    switch (k) {
        case Node::Kind::Scalar:
            return "scalar";
        case Node::Kind::Sequence:
            return "sequence";
        case Node::Kind::Mapping:
            return "mapping";
    }
    return "?";
}

std::string where(const YAML::Mark& mark) {
    if (mark.is_null()) return "";
    return " (line " + std::to_string(mark.line + 1) + ", column " +
           std::to_string(mark.column + 1) + ")";
}

// ---------------------------------------------------------------------------------------------
// Where yaml-cpp and safe_load part ways, the composer looks at the source text itself (marks are
// byte offsets into it): the properties before a node, and the body of quoted scalars.

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

// Skips the anchor, tag, blanks, line breaks and comments that may stand between a node's mark
// and its content; returns the content's offset. Sets `tag` to the node's tag as written.
std::size_t skip_properties(std::string_view text, std::size_t pos, std::string* tag = nullptr) {
    // after_blank starts true and turns true again after each blank or line break, so '#', '!' and
    // '&' open a comment or property only there; any other character ends the scan. From offset 0
    // of "&x !!str 'v'" the anchor and tag are passed, tag becomes "!!str", and the quote's offset
    // comes back.
    bool after_blank = true;
    while (pos < text.size()) {
        const char c = text[pos];
        if (is_space_or_tab(c) || c == '\n') {
            ++pos;
            after_blank = true;
        } else if (c == '#' && after_blank) {
            while (pos < text.size() && text[pos] != '\n') ++pos;
        } else if ((c == '!' || c == '&') && after_blank) {
            const std::size_t start = pos;
            while (pos < text.size() && !is_space_or_tab(text[pos]) && text[pos] != '\n') ++pos;
            // When several tags are written, the last one is kept.
            if (c == '!' && tag) *tag = std::string(text.substr(start, pos - start));
            after_blank = false;
        } else {
            break;
        }
    }
    return pos;
}

// A tag as written ("!", "!!str", "!<tag:...>", "!local") in the composer's full form.
std::string resolve_tag(const std::string& written) {
    // "!<tag:yaml.org,2002:str>" loses its brackets, "!!int" becomes kStdTag plus "int", and a
    // local tag such as "!x" or the bare "!" comes back as written.
    if (written.rfind("!<", 0) == 0 && written.size() > 2 && written.back() == '>')
        return written.substr(2, written.size() - 3);
    if (written.rfind("!!", 0) == 0) return kStdTag + written.substr(2);
    return written;
}

// The length of the line break at `k` (LF, U+2028 or U+2029), 0 when there is none.
std::size_t break_length(std::string_view t, std::size_t k) {
    if (k < t.size() && t[k] == '\n') return 1;
    if (t.substr(k, 3) == "\xE2\x80\xA8" || t.substr(k, 3) == "\xE2\x80\xA9") return 3;
    return 0;
}

// The value of the single- or double-quoted scalar whose opening quote is at `pos`, folded the
// way safe_load folds it: a line break between words is a space, each further break a line break,
// and the escapes of double quotes are decoded. (yaml-cpp's own value loses trailing line breaks.)
// Line breaks were normalised beforehand; all syntax is ASCII, so the scan goes byte by byte.
std::string scan_quoted(std::string_view t, std::size_t pos, const YAML::Mark& mark) {
    // Alternates until the closing quote between a run of text, where '' and backslash escapes are
    // decoded, and a run of blanks and breaks, which is folded. Inside quotes "a\n b" becomes "a
    // b" and "a\n\n b" becomes "a\nb": the first LF is dropped when more breaks follow. Every
    // error carries the scalar's mark, not that of the offending character.
    const char quote = t[pos];
    const bool dbl = quote == '"';
    const auto bad = [&](const std::string& what) {
        return DecodeError("while scanning a quoted scalar: " + what + where(mark));
    };
    const auto at = [&](std::size_t k) { return k < t.size() ? t[k] : '\0'; };
    std::string out;
    std::size_t i = pos + 1;
    // Blank lines inside the scalar: each gives its line break.
    const auto breaks = [&](std::string& chunks) {
        for (;;) {
            const std::string_view head = t.substr(i, 3);
            const char after = at(i + 3);
            if ((head == "---" || head == "...") &&
                (i + 3 >= t.size() || is_space_or_tab(after) || break_length(t, i + 3)))
                throw bad("found unexpected document separator");
            while (is_space_or_tab(at(i))) ++i;
            const std::size_t n = break_length(t, i);
            if (n == 0) return;
            chunks.append(t.substr(i, n));
            i += n;
        }
    };
    for (;;) {
        // Text up to the next blank, line break or quote.
        for (;;) {
            if (i >= t.size()) throw bad("found unexpected end of stream");
            const char c = t[i];
            if (is_space_or_tab(c) || break_length(t, i)) break;
            if (!dbl && c == '\'') {
                if (at(i + 1) != '\'') break;
                out += '\'';
                i += 2;
            } else if (dbl && c == '"') {
                break;
            } else if (dbl && c == '\\') {
                const char e = at(++i);
                static const std::pair<char, char32_t> named[] = {
                    {'0', 0},    {'a', 0x07},   {'b', 0x08},   {'t', 0x09},   {'\t', 0x09},
                    {'n', 0x0a}, {'v', 0x0b},   {'f', 0x0c},   {'r', 0x0d},   {'e', 0x1b},
                    {' ', U' '}, {'"', U'"'},   {'/', U'/'},   {'\\', U'\\'}, {'N', 0x85},
                    {'_', 0xa0}, {'L', 0x2028}, {'P', 0x2029},
                };
                const auto it = std::find_if(std::begin(named), std::end(named),
                                             [&](const auto& p) { return p.first == e; });
                if (it != std::end(named)) {
                    utf8::append(out, it->second);
                    ++i;
                } else if (e == 'x' || e == 'u' || e == 'U') {
                    const std::size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
                    char32_t code = 0;
                    for (std::size_t k = 1; k <= n; ++k) {
                        const char h = at(i + k);
                        if (!is_hex(h))
                            throw bad("expected escape sequence of hexadecimal numbers");
                        // OR-ing 0x20 lower-cases an ASCII letter, so 'F' and 'f' both give 15.
                        const int d = is_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10;
                        code = code * 16 + static_cast<char32_t>(d);
                    }
                    // Values past U+10FFFF and surrogate halves are refused, since neither can be
                    // written as UTF-8.
                    if (code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
                        throw bad("escape sequence out of range");
                    utf8::append(out, code);
                    i += n + 1;
                } else if (const std::size_t n = break_length(t, i)) {
                    i += n;  // an escaped line break joins the lines without a space
                    breaks(out);
                } else {
                    throw bad("found unknown escape character");
                }
            } else {
                out += c;
                ++i;
            }
        }
        // The inner loop only stops on a character inside the text, so t[i] is in range; for
        // single quotes it stopped at a lone quote, for double quotes at an unescaped one.
        if (t[i] == quote) break;  // the closing quote ('' was taken above)
        // Blanks, and the line breaks among them.
        const std::size_t blanks = i;
        while (is_space_or_tab(at(i))) ++i;
        if (i >= t.size()) throw bad("found unexpected end of stream");
        if (const std::size_t n = break_length(t, i)) {
            const std::string_view first = t.substr(i, n);
            i += n;
            std::string more;
            breaks(more);
            // A first break of U+2028 or U+2029 is kept as text; only an LF turns into a space or
            // vanishes.
            if (first != "\n") {
                out += first;
            } else if (more.empty()) {
                out += ' ';
            }
            out += more;
        } else {
            // Blanks followed by more text on the line are copied as written, so "a  b" keeps both
            // spaces; blanks before a line break are dropped.
            out.append(t.substr(blanks, i - blanks));
        }
    }
    return out;
}

// Builds the node graph from yaml-cpp's events. Each node is appended to nodes, and add attaches
// its index to the innermost collection still open, or makes it the root; a collection stays on
// open_ until its end event. anchors_ maps the parser's anchor numbers to node indices, so an
// alias just repeats an index.
class Composer : public YAML::EventHandler {
public:
    // text_ views the normalised source, which must outlive the composer; marks are offsets into
    // it.
    explicit Composer(std::string_view text) : text_(text) {}

    std::vector<Node> nodes;
    // Stays empty when the document yields no node; yaml_load then returns None.
    std::optional<std::size_t> root;

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        // yaml-cpp takes a plain key that never meets its ':' for a key with an empty value (at
        // the key's own mark); safe_load refuses it.
        if (!open_.empty()) {
            const Node& parent = nodes[open_.back()];
            // A mapping with an odd number of children is waiting for a value; a null at the very
            // position of that pending key is one yaml-cpp supplied for a key that had no ':'.
            if (parent.kind == Node::Kind::Mapping && parent.children.size() % 2 == 1 &&
                nodes[parent.children.back()].mark.pos == mark.pos && !mark.is_null())
                throw DecodeError("while scanning a simple key: could not find expected ':'" +
                                  where(mark));
        }
        // A tagged node with nothing after it at the end of the stream comes without its tag.
        std::string tag;
        // An explicit tag such as "!!str" with no content becomes an empty scalar under that tag,
        // so "k: !!str" later yields "" rather than None.
        if (!mark.is_null() && static_cast<std::size_t>(mark.pos) < text_.size())
            skip_properties(text_, static_cast<std::size_t>(mark.pos), &tag);
        if (!tag.empty() && tag != "!") {  // "!" alone leaves the empty node plain: None
            add(make(Node::Kind::Scalar, mark, resolve_tag(tag), anchor, ""));
            return;
        }
        add(make(Node::Kind::Scalar, mark, "?", anchor, ""));
    }
    // The anchor must already be defined; the alias adds the same index again rather than a copy,
    // so the Constructor meets that node twice.
    void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        auto it = anchors_.find(anchor);
        if (it == anchors_.end()) throw DecodeError("found undefined alias" + where(mark));
        add(it->second);
    }
    void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  const std::string& value) override {
        // A plain scalar ("?") never starts with a quote. For other tags the body is found past
        // the properties, and a quoted body is reread with scan_quoted so trailing line breaks
        // survive; block scalars keep yaml-cpp's value.
        if (tag != "?" && !mark.is_null() && static_cast<std::size_t>(mark.pos) < text_.size()) {
            const std::size_t body = skip_properties(text_, static_cast<std::size_t>(mark.pos));
            if (body < text_.size() && (text_[body] == '\'' || text_[body] == '"')) {
                add(make(Node::Kind::Scalar, mark, tag, anchor, scan_quoted(text_, body, mark)));
                return;
            }
        }
        add(make(Node::Kind::Scalar, mark, tag, anchor, value));
    }
    void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        open(make(Node::Kind::Sequence, mark, tag, anchor, ""));
    }
    void OnSequenceEnd() override { open_.pop_back(); }
    void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
        open(make(Node::Kind::Mapping, mark, tag, anchor, ""));
    }
    void OnMapEnd() override { open_.pop_back(); }
    // A second "&a" anywhere in the document throws DecodeError.
    void OnAnchor(const YAML::Mark& mark, const std::string& name) override {
        if (!anchor_names_.insert(name).second)
            throw DecodeError("found duplicate anchor '" + name + "'" + where(mark));
    }

private:
    // An empty tag from the parser is stored as "?", so the node resolves like a plain one; an
    // anchored node is registered under its number, and a later node with the same number replaces
    // it.
    std::size_t make(Node::Kind kind, const YAML::Mark& mark, const std::string& tag,
                     YAML::anchor_t anchor, const std::string& value) {
        nodes.push_back(Node{kind, tag.empty() ? "?" : tag, value, {}, mark});
        if (anchor != YAML::NullAnchor) anchors_[anchor] = nodes.size() - 1;
        return nodes.size() - 1;
    }
    // With no collection open, the node is the document's top node.
    void add(std::size_t index) {
        if (open_.empty()) {
            root = index;
        } else {
            nodes[open_.back()].children.push_back(index);
        }
    }
    // Attached to its parent first, then pushed, so its own children land in it until the matching
    // end event pops it.
    void open(std::size_t index) {
        add(index);
        open_.push_back(index);
    }

    std::string_view text_;
    std::unordered_map<YAML::anchor_t, std::size_t> anchors_;   // numbered by the parser
    std::unordered_set<std::string, SeededHash> anchor_names_;  // named by the text
    std::vector<std::size_t> open_;
};

// safe_load reads a lone CR, CR LF and NEL as one line break; yaml-cpp knows only LF (and CR LF).
std::string normalise_breaks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r') {
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
            out += '\n';
        } else if (c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\x85') {
            ++i;  // the input is well-formed UTF-8, so this pair is always U+0085
            out += '\n';
        } else {
            out += c;
        }
    }
    return out;
}

// Ignores a second document; its only purpose is to tell whether there is one.
class NullHandler : public YAML::EventHandler {
public:
    // Every event is dropped; yaml_load only asks whether HandleNextDocument found another
    // document.
    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  const std::string&) override {}
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                         YAML::EmitterStyle::value) override {}
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                    YAML::EmitterStyle::value) override {}
    void OnMapEnd() override {}
};

// ---------------------------------------------------------------------------------------------
// Constructor: the node graph into values, with safe_load's rules (merge keys, last duplicate key
// wins, unhashable keys refused). Aliases copy their node's value, so the number of values built
// is bounded to keep alias bombs from exhausting memory.

using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;

// Turns the node graph into Values from the root. building_ and flattening_ hold one flag per node
// index for the nodes on the current path, so a node containing itself is refused, while a node
// reached twice side by side is built twice. budget_ is spent once per node built and once per
// mapping pair visited, so alias expansion ends with an error when it runs out.
class Constructor {
public:
    // nodes_ is a reference: the vector must outlive the Constructor, which yaml_load uses within
    // one expression.
    Constructor(const std::vector<Node>& nodes, std::size_t budget)
        : nodes_(nodes),
          building_(nodes.size(), 0),
          flattening_(nodes.size(), 0),
          budget_(budget) {}

    // The flag is not reset when build_node throws, as the exception ends the whole construction.
    // "&a [*a]" reaches node a again while its flag is set and fails as recursive.
    Value build(std::size_t index, int depth) {
        const Node& n = nodes_[index];
        if (depth > kMaxDepth)
            fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels", n);
        spend(n);
        if (building_[index]) fail("found unconstructable recursive node", n);
        building_[index] = 1;
        Value v = build_node(n, depth);
        building_[index] = 0;
        return v;
    }

private:
    [[noreturn]] static void fail(const std::string& message, const Node& n) {
        throw DecodeError(message + where(n.mark));
    }

    // The check comes before the decrement, so budget_ stops at zero and never wraps.
    void spend(const Node& n) {
        if (budget_ == 0) fail("the document expands to too many values (through aliases)", n);
        --budget_;
    }

    // Compares the full tag by length, prefix and name, so "tag:yaml.org,2002:strx" does not match
    // "str".
    static bool is_std_tag(const std::string& tag, const char* name) {
        return tag.size() == kStdTag.size() + std::strlen(name) && tag.rfind(kStdTag, 0) == 0 &&
               tag.compare(kStdTag.size(), std::string::npos, name) == 0;
    }

    // Standard tags that safe_load knows but this loader does not build get "not supported"; any
    // other tag, local ones included, gets "could not determine a constructor". An explicit
    // !!timestamp therefore fails while an implicit timestamp stays text.
    [[noreturn]] static void no_constructor(const std::string& tag, const Node& n) {
        for (const char* known : {"binary", "timestamp", "omap", "pairs", "set"})
            if (is_std_tag(tag, known)) fail("the tag '" + tag + "' is not supported", n);
        fail("could not determine a constructor for the tag '" + tag + "'", n);
    }

    static void expect(const Node& n, Node::Kind kind) {
        if (n.kind != kind)
            fail(std::string("expected a ") + kind_word(kind) + " node, but found " +
                     kind_word(n.kind),
                 n);
    }

    Value build_node(const Node& n, int depth) {
        const std::string& tag = n.tag;
        // On collections "?" and "!" mean the same: a plain list or dict.
        const bool natural = tag == "?" || tag == "!";
        if (n.kind == Node::Kind::Sequence && (natural || is_std_tag(tag, "seq"))) {
            std::vector<Value> items;
            items.reserve(n.children.size());
            for (std::size_t child : n.children) items.push_back(build(child, depth + 1));
            return Value::list(std::move(items));
        }
        if (n.kind == Node::Kind::Mapping && (natural || is_std_tag(tag, "map")))
            return mapping(n, depth);
        // An untagged plain scalar takes its type from its text: "12" an int, "yes" a bool.
        if (n.kind == Node::Kind::Scalar && tag == "?") return scalar(resolve_plain(n.value), n);
        // A quoted or block scalar is always a string: '12' stays "12".
        if (n.kind == Node::Kind::Scalar && tag == "!") return Value(n.value);

        static const std::pair<const char*, Implicit> scalar_tags[] = {
            {"str", Implicit::Str},   {"int", Implicit::Int},   {"float", Implicit::Float},
            {"bool", Implicit::Bool}, {"null", Implicit::Null},
        };
        // A standard scalar tag on a collection is refused: "!!int [1]" fails with "expected a
        // scalar node, but found sequence".
        for (const auto& [name, type] : scalar_tags) {
            if (!is_std_tag(tag, name)) continue;
            expect(n, Node::Kind::Scalar);
            return scalar(type, n);
        }
        // !!seq and !!map on the right kind were taken above, so here they mean a mismatch and get
        // the kind error.
        if (is_std_tag(tag, "seq")) expect(n, Node::Kind::Sequence);
        if (is_std_tag(tag, "map")) expect(n, Node::Kind::Mapping);
        // no_constructor never returns, so no value follows it.
        no_constructor(tag, n);
    }

    // Under an explicit tag the text is converted whatever it says; errors of the conversion other
    // than DecodeError are rethrown with this node's position.
    static Value scalar(Implicit type, const Node& n) {
        try {
            switch (type) {
                case Implicit::Null:
                    return Value();
                case Implicit::Bool:
                    return Value(construct_bool(n.value));
                case Implicit::Int:
                    return Value(construct_int(n.value));
                case Implicit::Float:
                    return Value(construct_float(n.value));
                // The kit has no date values: a timestamp stays the text it was written as.
                case Implicit::Timestamp:
                case Implicit::Str:
                    return Value(n.value);
                // Reached by a plain "<<" that is not a mapping key, such as a list item; as a key
                // it is handled by flatten.
                case Implicit::Merge:
                    no_constructor(kStdTag + "merge", n);
                // Likewise a plain "=" anywhere but a key; mapping turns such a key into the text
                // "=".
                case Implicit::Value:
                    no_constructor(kStdTag + "value", n);
            }
        } catch (const DecodeError&) {
            // A DecodeError, such as no_constructor's, already has its position, so it leaves
            // unchanged instead of reaching the general handler.
            throw;
        } catch (const std::exception& e) {  // malformed text under an explicit tag
            fail(e.what(), n);
        }
        return Value();
    }

    // A quoted "<<" has the tag "!" and is an ordinary key; only the plain spelling or an explicit
    // !!merge merges.
    bool is_merge_key(std::size_t index) const {
        const Node& k = nodes_[index];
        return k.kind == Node::Kind::Scalar &&
               ((k.tag == "?" && k.value == "<<") || is_std_tag(k.tag, "merge"));
    }

    // The mapping's pairs with merge keys replaced by the pairs they merge in, placed first.
    Pairs flatten(std::size_t index, int depth) {
        const Node& n = nodes_[index];
        if (depth > kMaxDepth)
            fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels", n);
        // "&m {<<: *m}" merges a mapping into itself and meets its own flag here.
        if (flattening_[index]) fail("found unconstructable recursive node", n);
        flattening_[index] = 1;
        Pairs merged, own;
        // Children alternate key and value.
        for (std::size_t i = 0; i + 1 < n.children.size(); i += 2) {
            const std::size_t key = n.children[i], value = n.children[i + 1];
            // Each pair visited costs one unit, so a large mapping merged many times through
            // aliases still drains the budget.
            spend(n);
            if (!is_merge_key(key)) {
                own.emplace_back(key, value);
                continue;
            }
            const Node& v = nodes_[value];
            // A merged mapping is flattened itself, so its own "<<" pairs are expanded too.
            if (v.kind == Node::Kind::Mapping) {
                Pairs sub = flatten(value, depth + 1);
                merged.insert(merged.end(), sub.begin(), sub.end());
            } else if (v.kind == Node::Kind::Sequence) {
                // Earlier mappings in the list win: they go last, so their values are set last.
                std::vector<Pairs> subs;
                for (std::size_t child : v.children) {
                    if (nodes_[child].kind != Node::Kind::Mapping)
                        fail(std::string("expected a mapping for merging, but found ") +
                                 kind_word(nodes_[child].kind),
                             nodes_[child]);
                    subs.push_back(flatten(child, depth + 1));
                }
                // For "<<: [{a: 1}, {a: 2}]" the pairs go out as a:2 then a:1, and the later a:1
                // wins.
                for (auto it = subs.rbegin(); it != subs.rend(); ++it)
                    merged.insert(merged.end(), it->begin(), it->end());
            } else {
                fail(std::string("expected a mapping or list of mappings for merging, but found ") +
                         kind_word(v.kind),
                     v);
            }
        }
        // Cleared once this mapping is done, so sibling merges may use the same mapping again.
        flattening_[index] = 0;
        // Own pairs follow all merged ones, so they override them: "{<<: {a: 1}, a: 3}" gives a:
        // 3.
        merged.insert(merged.end(), own.begin(), own.end());
        return merged;
    }

    // n is a reference into nodes_ (build passes nodes_[index]), so the pointer difference
    // recovers its index for flatten.
    Value mapping(const Node& n, int depth) {
        const std::size_t self = static_cast<std::size_t>(&n - nodes_.data());
        std::vector<std::pair<Value, Value>> pairs;
        std::optional<std::size_t> nan_key;  // PyYAML's .nan is one object: one key
        for (const auto& [k, v] : flatten(self, depth)) {
            const Node& kn = nodes_[k];
            // A plain "=" is the YAML 1.1 value key; as a key it is the text "=".
            Value key = kn.kind == Node::Kind::Scalar && kn.tag == "?" && kn.value == "="
                            ? Value("=")
                            : build(k, depth + 1);
            // The key is built before this check, and the error points at the key node.
            if (key.is_list() || key.is_dict()) fail("found unhashable key", kn);
            Value value = build(v, depth + 1);
            // The first NaN key's slot is remembered and later ones only replace its value:
            // "{.nan: 1, .NaN: 2}" gives one key with value 2.
            if (key.is_float() && std::isnan(key.as_float())) {
                if (nan_key) {
                    pairs[*nan_key].second = std::move(value);
                    continue;
                }
                nan_key = pairs.size();
            }
            pairs.emplace_back(std::move(key), std::move(value));
        }
        // Later duplicates replace the value and keep the first place, like a Python dict.
        return Value::dict(std::move(pairs));
    }

    const std::vector<Node>& nodes_;
    std::vector<char> building_, flattening_;
    std::size_t budget_;
};

// Characters a YAML stream may hold (tab, line ends and the printable ranges of YAML 1.1).
void check_characters(std::string_view text) {
    if (std::size_t bad = utf8::find_invalid(text); bad != std::string_view::npos)
        throw DecodeError("'utf-8' codec can't decode the byte at position " + std::to_string(bad));
    std::size_t pos = 0, index = 0;
    char32_t cp;
    while (pos < text.size()) {
        utf8::next(text, pos, cp);
        const bool ok = cp == 0x09 || cp == 0x0a || cp == 0x0d || (cp >= 0x20 && cp <= 0x7e) ||
                        cp == 0x85 || (cp >= 0xa0 && cp <= 0xd7ff) ||
                        (cp >= 0xe000 && cp <= 0xfffd) || cp >= 0x10000;
        if (!ok) {
            char buf[96];
            std::snprintf(
                buf, sizeof buf,
                "unacceptable character #x%04x: special characters are not allowed (position %zu)",
                static_cast<unsigned>(cp), index);
            throw DecodeError(buf);
        }
        ++index;
    }
}

// ---------------------------------------------------------------------------------------------
// Emitter: the block and flow layouts of safe_dump, its choice among plain, single- and
// double-quoted scalars, and its line folding at 80 columns. Columns count characters.

bool is_break(char32_t c) { return c == U'\n' || c == 0x85 || c == 0x2028 || c == 0x2029; }
// 0 counts as the end of the text and thus as blank; analyze uses this for the character next to
// an indicator.
bool is_blank_or_end(char32_t c) {
    return c == 0 || c == U' ' || c == U'\t' || c == U'\r' || is_break(c);
}
bool contains(std::u32string_view set, char32_t c) {
    return set.find(c) != std::u32string_view::npos;
}

// The styles a text may take: plain inside [] or {}, plain in a block, and single-quoted; double
// quotes are always possible.
struct Analysis {
    bool empty = false, multiline = false;
    bool allow_flow_plain = true, allow_block_plain = true, allow_single_quoted = true;
};

// Scans the text once in code points. "a,b" may be plain in a block but not in a flow; "a: b" and
// "- a" are never plain; " a" and "a\nb" need quotes; "a \nb" needs double quotes. With
// allow_unicode off, any non-ASCII character is special and forces double quotes.
Analysis analyze(const std::u32string& s, bool allow_unicode) {
    Analysis a;
    if (s.empty()) {
        a.empty = true;
        a.allow_flow_plain = false;
        return a;
    }
    bool block_indicators = false, flow_indicators = false, line_breaks = false, special = false;
    bool leading_space = false, leading_break = false, trailing_space = false,
         trailing_break = false;
    bool break_space = false, space_break = false;
    // A leading "---" or "..." would read as a document marker, so neither plain style is allowed.
    if (s.rfind(U"---", 0) == 0 || s.rfind(U"...", 0) == 0)
        block_indicators = flow_indicators = true;
    bool preceded_by_ws = true;
    // followed_by_ws always describes the character after the current one; each step therefore
    // computes it for i + 2, the successor of the next character.
    bool followed_by_ws = s.size() == 1 || is_blank_or_end(s[1]);
    bool previous_space = false, previous_break = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char32_t ch = s[i];
        if (i == 0) {
            if (contains(U"#,[]{}&*!|>'\"%@`", ch)) flow_indicators = block_indicators = true;
            if (ch == U'?' || ch == U':') {
                flow_indicators = true;
                if (followed_by_ws) block_indicators = true;
            }
            if (ch == U'-' && followed_by_ws) flow_indicators = block_indicators = true;
        } else {
            if (contains(U",?[]{}", ch)) flow_indicators = true;
            if (ch == U':') {
                flow_indicators = true;
                if (followed_by_ws) block_indicators = true;
            }
            // A '#' after a blank would open a comment: "a #b" is quoted, "a#b" stays plain.
            if (ch == U'#' && preceded_by_ws) flow_indicators = block_indicators = true;
        }
        if (is_break(ch)) line_breaks = true;
        if (!(ch == U'\n' || (ch >= 0x20 && ch <= 0x7e))) {
            const bool unicode =
                (ch == 0x85 || (ch >= 0xa0 && ch <= 0xd7ff) || (ch >= 0xe000 && ch <= 0xfffd) ||
                 (ch >= 0x10000 && ch < 0x10ffff)) &&
                ch != 0xfeff;
            if (!unicode || !allow_unicode) special = true;
        }
        if (ch == U' ') {
            if (i == 0) leading_space = true;
            if (i == s.size() - 1) trailing_space = true;
            if (previous_break) break_space = true;
            previous_space = true;
            previous_break = false;
        } else if (is_break(ch)) {
            if (i == 0) leading_break = true;
            if (i == s.size() - 1) trailing_break = true;
            if (previous_space) space_break = true;
            previous_space = false;
            previous_break = true;
        } else {
            previous_space = previous_break = false;
        }
        preceded_by_ws = is_blank_or_end(ch);
        followed_by_ws = i + 2 >= s.size() || is_blank_or_end(s[i + 2]);
    }
    if (leading_space || leading_break || trailing_space || trailing_break)
        a.allow_flow_plain = a.allow_block_plain = false;
    // Blanks right after a break are skipped on reading, as in scan_quoted's breaks, so such text
    // needs double quotes.
    if (break_space) a.allow_flow_plain = a.allow_block_plain = a.allow_single_quoted = false;
    if (space_break || special)
        a.allow_flow_plain = a.allow_block_plain = a.allow_single_quoted = false;
    if (line_breaks) a.allow_flow_plain = a.allow_block_plain = false;
    if (flow_indicators) a.allow_flow_plain = false;
    if (block_indicators) a.allow_block_plain = false;
    a.multiline = line_breaks;
    return a;
}

struct Scalar {
    std::u32string text;
    bool plain_resolves = true;  // read back plain, the text gives the same type
};

// ".nan", ".inf" and "-.inf" are the spellings resolve_plain maps back to Float. For 1e16,
// py_float_repr's "1e+16" gets ".0" before the 'e', giving "1.0e+16", which match_float accepts
// since its exponent has a sign.
std::string float_scalar(double d) {
    if (std::isnan(d)) return ".nan";
    if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
    std::string r = py_float_repr(d);
    // "1e+16" would read back as text: YAML 1.1 floats need a point.
    if (r.find('.') == std::string::npos) {
        if (auto e = r.find('e'); e != std::string::npos) r.insert(e, ".0");
    }
    return r;
}

// None, bools, ints and floats get texts that resolve_plain maps back to their type. A string
// keeps its text, with plain_resolves false whenever it would read back as something else: "true",
// "12", "", "~" and "2001-12-14" get quoted. Other kinds yield nullopt and are written as
// collections or refused by node.
std::optional<Scalar> scalar_of(const Value& v) {
    // Widens byte by byte, which is right only for ASCII, as the number texts are.
    const auto ascii = [](const std::string& s) { return std::u32string(s.begin(), s.end()); };
    switch (v.kind()) {
        case Value::Kind::None:
            return Scalar{U"null"};
        case Value::Kind::Bool:
            return Scalar{v.as_bool() ? U"true" : U"false"};
        case Value::Kind::Int:
            return Scalar{ascii(std::to_string(v.as_int()))};
        case Value::Kind::Float:
            return Scalar{ascii(float_scalar(v.as_float()))};
        case Value::Kind::Str:
            return Scalar{utf8::decode(v.as_str()), resolve_plain(v.as_str()) == Implicit::Str};
        default:
            return std::nullopt;
    }
}

struct Context {
    bool root = false, sequence = false, mapping = false, simple_key = false;
};

// Writes one Value tree into out_. column_ counts characters on the current line, whitespace_ says
// the last character was a blank or break, and indention_ that the line holds only indentation so
// far. indent_ is empty until the first node, and indents_ saves it around each nested node.
// open_ended_ marks a top-level plain scalar, which run closes with a "..." line.
class Emitter {
public:
    // opt_ is a reference, so the options must outlive the Emitter; yaml_dump uses it within one
    // call.
    explicit Emitter(const YamlDumpOptions& options) : opt_(options) {}

    // The int 5 comes out as "5\n...\n": write_plain sets open_ended_, the first write_indent ends
    // the line and the marker line follows. {a: 1} gives "a: 1\n" and an empty dict "{}\n".
    std::string run(const Value& v) {
        node(v, Context{.root = true});
        write_indent();
        if (open_ended_) {
            write_indicator(U"...", true);
            write_indent();
        }
        return std::move(out_);
    }

private:
    static constexpr int kBestIndent = 2;
    static constexpr int kBestWidth = 80;

    void write(std::u32string_view data) {
        column_ += static_cast<int>(data.size());
        for (char32_t c : data) utf8::append(out_, c);
    }

    // need_whitespace adds a space unless one precedes; whitespace says whether the next token may
    // follow with no space ("[" and "{" pass true); indention survives only while every indicator
    // on the line is an indentation one, such as a block "-". Any indicator ends the open-ended
    // state.
    void write_indicator(std::u32string_view indicator, bool need_whitespace,
                         bool whitespace = false, bool indention = false) {
        if (!whitespace_ && need_whitespace) write(U" ");
        write(indicator);
        whitespace_ = whitespace;
        indention_ = indention_ && indention;
        open_ended_ = false;
    }

    // A new line starts unless the line so far is indentation not past the target; spaces then
    // fill up to it. After "- " the line still counts as indentation, so [{a: 1}] becomes "- a:
    // 1".
    void write_indent() {
        const int indent = indent_.value_or(0);
        if (!indention_ || column_ > indent || (column_ == indent && !whitespace_))
            write_line_break();
        if (column_ < indent) {
            whitespace_ = true;
            out_.append(static_cast<std::size_t>(indent - column_), ' ');
            column_ = indent;
        }
    }

    // br may be a break taken from the text, such as U+2028 in write_folding.
    void write_line_break(char32_t br = U'\n') {
        whitespace_ = indention_ = true;
        column_ = 0;
        utf8::append(out_, br);
    }

    // The first level gets 2 for flow and 0 for block; deeper levels add 2. indentless keeps the
    // indent for a sequence under a mapping key, so with block layout {a: [1]} becomes "a:\n- 1".
    void increase_indent(bool flow, bool indentless = false) {
        indents_.push_back(indent_);
        if (!indent_) {
            indent_ = flow ? kBestIndent : 0;
        } else if (!indentless) {
            *indent_ += kBestIndent;
        }
    }

    void pop_indent() {
        indent_ = indents_.back();
        indents_.pop_back();
    }

    // --- nodes

    static bool is_collection(const Value& v) { return v.is_list() || v.is_tuple() || v.is_dict(); }

    static bool empty_collection(const Value& v) {
        return v.is_dict() ? v.as_dict().items.empty() : v.items().empty();
    }

    // Pointers into d.items, valid while d lives. Sorting a copy keeps the insertion order
    // available for when py_less throws.
    std::vector<const std::pair<Value, Value>*> ordered(const Dict& d) const {
        std::vector<const std::pair<Value, Value>*> order;
        for (const auto& item : d.items) order.push_back(&item);
        if (!opt_.sort_keys) return order;
        auto sorted = order;
        try {
            std::stable_sort(sorted.begin(), sorted.end(),
                             [](auto* a, auto* b) { return py_less(a->first, b->first); });
        } catch (const TypeError&) {
            return order;  // keys of mixed types stay in their own order, as safe_dump does
        }
        return sorted;
    }

    // Empty collections fit before ':' in flow form; other collections, and texts that are empty,
    // span lines or have 128 or more code points, use the "? key" form. An empty string key is
    // written "? ''" with ": " and its value on the next line.
    bool simple_key(const Value& key) const {
        if (is_collection(key)) return empty_collection(key);
        const auto s = scalar_of(key);
        if (!s) return false;
        const Analysis a = analyze(s->text, opt_.allow_unicode);
        return s->text.size() < 128 && !a.empty && !a.multiline;
    }

    // A scalar is wrapped in one flow indent step, where its folded continuation lines go.
    // Collections go flow inside a flow, with default_flow_style, or when empty; any other kind
    // throws TypeError.
    void node(const Value& v, Context ctx) {
        if (auto s = scalar_of(v)) {
            increase_indent(true);
            scalar(*s, ctx);
            pop_indent();
            return;
        }
        if (!is_collection(v))
            throw TypeError("cannot represent an object of type " + v.type_name() + " in YAML");
        const bool flow = flow_level_ > 0 || opt_.default_flow_style || empty_collection(v);
        if (v.is_dict()) {
            flow ? flow_mapping(v.as_dict()) : block_mapping(v.as_dict());
        } else {
            flow ? flow_sequence(v.items()) : block_sequence(v.items(), ctx);
        }
    }

    // Items follow "[" and ", " on one line; once the column passes 80, the next item starts a new
    // line at the flow indent, so [1, 2] stays "[1, 2]" and long lists wrap after a comma.
    void flow_sequence(const std::vector<Value>& items) {
        write_indicator(U"[", true, true);
        ++flow_level_;
        increase_indent(true);
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i) write_indicator(U",", false);
            if (column_ > kBestWidth) write_indent();
            node(items[i], Context{.sequence = true});
        }
        pop_indent();
        --flow_level_;
        write_indicator(U"]", false);
    }

    // Same layout with "k: v" pairs; a key that is not simple is written "? key", and its ':'
    // moves to a new line when the line is past 80.
    void flow_mapping(const Dict& d) {
        write_indicator(U"{", true, true);
        ++flow_level_;
        increase_indent(true);
        bool first = true;
        for (const auto* item : ordered(d)) {
            if (!first) write_indicator(U",", false);
            first = false;
            if (column_ > kBestWidth) write_indent();
            if (simple_key(item->first)) {
                node(item->first, Context{.mapping = true, .simple_key = true});
                write_indicator(U":", false);
            } else {
                write_indicator(U"?", true);
                node(item->first, Context{.mapping = true});
                if (column_ > kBestWidth) write_indent();
                write_indicator(U":", true);
            }
            node(item->second, Context{.mapping = true});
        }
        pop_indent();
        --flow_level_;
        write_indicator(U"}", false);
    }

    void block_sequence(const std::vector<Value>& items, Context ctx) {
        // A sequence that is a mapping's value starts at the key's column.
        increase_indent(false, ctx.mapping && !indention_);
        for (const Value& item : items) {
            write_indent();
            // The "-" keeps the line counted as indentation, so the item's content can start after
            // it.
            write_indicator(U"-", true, false, true);
            node(item, Context{.sequence = true});
        }
        pop_indent();
    }

    void block_mapping(const Dict& d) {
        increase_indent(false);
        for (const auto* item : ordered(d)) {
            write_indent();
            if (simple_key(item->first)) {
                node(item->first, Context{.mapping = true, .simple_key = true});
                write_indicator(U":", false);
            } else {
                // "?" and ":" act as indentation indicators here: the key sits on the "?" line,
                // the value after ":" on the next.
                write_indicator(U"?", true, false, true);
                node(item->first, Context{.mapping = true});
                write_indent();
                write_indicator(U":", true, false, true);
            }
            node(item->second, Context{.mapping = true});
        }
        pop_indent();
    }

    // --- scalars

    void scalar(const Scalar& s, Context ctx) {
        const Analysis a = analyze(s.text, opt_.allow_unicode);
        // Keys are never folded across lines.
        const bool split = !ctx.simple_key;
        // Plain only when the text reads back as a string and its analysis allows it in the
        // current context; single quotes next; double quotes for the rest. The string "12" thus
        // becomes '12', and "a" followed by U+0001 becomes "a\x01".
        if (s.plain_resolves && !(ctx.simple_key && (a.empty || a.multiline)) &&
            (flow_level_ > 0 ? a.allow_flow_plain : a.allow_block_plain)) {
            write_plain(s.text, split, ctx.root);
        } else if (a.allow_single_quoted && !(ctx.simple_key && a.multiline)) {
            write_single_quoted(s.text, split);
        } else {
            write_double_quoted(s.text, split);
        }
    }

    void write_plain(const std::u32string& text, bool split, bool root) {
        // Only a top-level plain scalar sets this; run then writes the "..." line.
        if (root) open_ended_ = true;
        if (text.empty()) return;
        // A space separates the text from a preceding indicator such as ':' or '-'.
        if (!whitespace_) write(U" ");
        whitespace_ = indention_ = false;
        write_folding(text, split, false);
    }

    void write_single_quoted(const std::u32string& text, bool split) {
        write_indicator(U"'", true);
        write_folding(text, split, true);
        write_indicator(U"'", false);
    }

    // The body of a plain or single-quoted scalar: a lone space past the width becomes a line
    // break, and line breaks are doubled (a single one would read back as a space).
    void write_folding(const std::u32string& text, bool split, bool quoted) {
        const std::u32string_view view(text);
        bool spaces = false, breaks = false;
        std::size_t start = 0;
        for (std::size_t end = 0; end <= text.size(); ++end) {
            const bool at_end = end == text.size();
            const char32_t ch = at_end ? 0 : text[end];
            if (spaces) {
                if (at_end || ch != U' ') {
                    // A single space past column 80 in splittable text becomes a line break plus
                    // indentation; in quotes a space at the very start or end is never replaced,
                    // as reading would lose it.
                    if (start + 1 == end && column_ > kBestWidth && split &&
                        (!quoted || (start != 0 && !at_end))) {
                        write_indent();
                        if (!quoted) whitespace_ = indention_ = false;
                    } else {
                        write(view.substr(start, end - start));
                    }
                    start = end;
                }
            } else if (breaks) {
                if (at_end || !is_break(ch)) {
                    // A run starting with LF gets one extra break, since a lone LF folds into a
                    // space; a run starting with U+2028 or U+2029 is written as is, matching
                    // scan_quoted, which keeps such a first break.
                    if (text[start] == U'\n') write_line_break();
                    for (char32_t br : view.substr(start, end - start)) write_line_break(br);
                    write_indent();
                    if (!quoted) whitespace_ = indention_ = false;
                    start = end;
                }
            } else if (at_end || ch == U' ' || is_break(ch) || (quoted && ch == U'\'')) {
                write(view.substr(start, end - start));
                start = end;
            }
            // A quote is written doubled and skipped: the text 'a' comes out as '''a'''.
            if (quoted && ch == U'\'' && !at_end) {
                write(U"''");
                start = end + 1;
            }
            if (!at_end) {
                spaces = ch == U' ';
                breaks = is_break(ch);
            }
        }
    }

    // Escapes quote, backslash, NEL, U+2028, U+2029, U+FEFF and anything unprintable; with
    // allow_unicode off that includes all non-ASCII, so "é" becomes "\xE9". Long lines end in a
    // backslash, which scan_quoted reads as joining the lines without a space.
    void write_double_quoted(const std::u32string& text, bool split) {
        write_indicator(U"\"", true);
        std::size_t start = 0;
        for (std::size_t end = 0; end <= text.size(); ++end) {
            const bool at_end = end == text.size();
            const char32_t ch = at_end ? 0 : text[end];
            const bool printable = (ch >= 0x20 && ch <= 0x7e) ||
                                   (opt_.allow_unicode && ((ch >= 0xa0 && ch <= 0xd7ff) ||
                                                           (ch >= 0xe000 && ch <= 0xfffd)));
            if (at_end || contains(U"\"\\\x85\u2028\u2029\uFEFF", ch) || !printable) {
                if (start < end) {
                    write(std::u32string_view(text).substr(start, end - start));
                    start = end;
                }
                if (!at_end) {
                    write(escape(ch));
                    start = end + 1;
                }
            }
            // Right after an escape `start` is end + 1: the pending text is empty then (the
            // raw remainder of the string must not be written again).
            const std::size_t pending = start < end ? end - start : 0;
            // Breaks only between the first and last characters, at a space or right after an
            // escape, when the pending text would pass column 80, and never in a key.
            if (end > 0 && end + 1 < text.size() && (ch == U' ' || start >= end) &&
                column_ + static_cast<int>(end) - static_cast<int>(start) > kBestWidth && split) {
                std::u32string data = text.substr(start, pending) + U"\\";
                if (start < end) start = end;
                write(data);
                write_indent();
                whitespace_ = indention_ = false;
                if (text[start] == U' ') write(U"\\");
            }
        }
        write_indicator(U"\"", false);
    }

    static std::u32string escape(char32_t ch) {
        static const std::pair<char32_t, char32_t> named[] = {
            {0, U'0'},      {0x07, U'a'}, {0x08, U'b'}, {0x09, U't'},   {0x0a, U'n'},
            {0x0b, U'v'},   {0x0c, U'f'}, {0x0d, U'r'}, {0x1b, U'e'},   {U'"', U'"'},
            {U'\\', U'\\'}, {0x85, U'N'}, {0xa0, U'_'}, {0x2028, U'L'}, {0x2029, U'P'},
        };
        for (const auto& [c, letter] : named)
            if (c == ch) return std::u32string{U'\\', letter};
        char buf[16];
        if (ch <= 0xff) {
            std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(ch));
        } else if (ch <= 0xffff) {
            std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(ch));
        } else {
            std::snprintf(buf, sizeof buf, "\\U%08X", static_cast<unsigned>(ch));
        }
        return std::u32string(buf, buf + std::strlen(buf));
    }

    const YamlDumpOptions& opt_;
    std::string out_;
    int column_ = 0;
    bool whitespace_ = true, indention_ = true, open_ended_ = false;
    std::optional<int> indent_;
    std::vector<std::optional<int>> indents_;
    int flow_level_ = 0;
};

}  // namespace

// Characters are checked on the caller's text so error positions refer to it; parsing then runs on
// the normalised copy, which the composer views and so must outlive.
Value yaml_load(std::string_view text) {
    check_characters(text);
    const std::string source = normalise_breaks(text);
    Composer composer(source);
    try {
        std::istringstream in{source};
        YAML::Parser parser(in);
        if (!parser.HandleNextDocument(composer)) return Value();
        NullHandler rest;
        if (parser.HandleNextDocument(rest))
            throw DecodeError("expected a single document in the stream");
    } catch (const YAML::DeepRecursion& e) {
        // Caught before the general yaml-cpp exception so it gets its own message.
        throw DecodeError("nesting too deep" + where(e.mark));
    } catch (const YAML::Exception& e) {
        throw DecodeError(e.msg + where(e.mark));
    }
    if (!composer.root) return Value();
    // Without aliases a document holds fewer values than characters; the margin lets aliases
    // repeat parts of it while keeping alias bombs out.
    const std::size_t budget = 100000 + 8 * text.size();
    return Constructor(composer.nodes, budget).build(*composer.root, 0);
}

// A fresh Emitter per call, so no column or indent state carries over between dumps.
std::string yaml_dump(const Value& value, const YamlDumpOptions& options) {
    return Emitter(options).run(value);
}

}  // namespace tavex
