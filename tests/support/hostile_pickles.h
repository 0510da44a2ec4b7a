// Pickles whose read would cost the square of their size where a key's text is hashed again at
// each use, equal texts made apart are compared byte by byte at each meeting, or records meet
// without their kept hash: each uses a few long objects at very many places. Written opcode by
// opcode (protocol 4); `units` sets their size, 131,072 making each about 1 MB.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "utils/value/value.h"

namespace tavex::testing {

// The record class the wide records are made of: its attributes a0, a1, ... compare as keys.
inline const char* const kWideRecord = "__main__.Wide";
inline std::vector<std::string> wide_record_fields(std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back("a" + std::to_string(i));
    return out;
}

struct HostilePickle {
    const char* what;
    std::string data;
    Value want;     // what it reads as, built apart
    uint64_t walk;  // what a walk of it visits (UnpickleLimits::max_walk)
};

namespace hostile_detail {
inline std::string le32(uint32_t n) {
    std::string out;
    for (int i = 0; i < 4; ++i) out += static_cast<char>(n >> (8 * i));
    return out;
}
inline std::string text(const std::string& s) {  // BINUNICODE
    return "X" + le32(static_cast<uint32_t>(s.size())) + s;
}
inline std::string get(uint32_t i) { return "j" + le32(i); }  // LONG_BINGET
inline std::string repeat(const std::string& s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}
// A record of `cls` (a memo index) whose state is `fields` names a0... with the values given.
inline std::string wide_record(uint32_t cls, const std::vector<uint8_t>& values) {
    std::string out = get(cls) + ")\x81}(";
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::string name = "a" + std::to_string(i);
        out += "\x8c" + std::string(1, static_cast<char>(name.size())) + name + "K" +
               std::string(1, static_cast<char>(values[i]));
    }
    return out + "ub";
}
}  // namespace hostile_detail

inline std::vector<HostilePickle> hostile_pickles(std::size_t units) {
    using namespace hostile_detail;
    const std::string long_text(4 * units, 's');  // 512 KiB at 1 MB
    const std::string half_text(2 * units, 'h');
    const std::string mib_text(8 * units, 'm');
    const std::size_t quarter = units / 4;
    std::vector<HostilePickle> out;

    // {S: None}, S set again `units` times through the memo.
    out.push_back({"one long text set again as a dict's key through the memo",
                   "\x80\x04}(" + text(long_text) + "\x94N" + repeat(get(0) + "N", units) + "u.",
                   Value::dict({{Value(long_text), Value()}}), 3 + long_text.size()});

    // {(S, S, ...): None}, a tuple of `units` references to one text.
    const Value half(half_text);
    out.push_back({"a dict keyed by a tuple of references to one long text",
                   "\x80\x04}" + text(half_text) + "\x94" + "0(" + repeat(get(0), units) + "tNs.",
                   Value::dict({{Value::tuple(std::vector<Value>(units, half)), Value()}}),
                   3 + units * (1 + half_text.size())});

    // {S} made `units` times and dropped, then None.
    out.push_back({"sets of one long text, pushed and popped",
                   "\x80\x04" + text(long_text) + "\x94" + "0" +
                       repeat("\x8f(" + get(0) + "\x90" + "0", units) + "N.",
                   Value(), 1});

    // {(A, A, ...): None, (B, B, ...): None}: A and B equal texts made apart, so the two tuples
    // are one key.
    const Value mib(mib_text);
    out.push_back({"a dict keyed by two tuples of references to equal texts made apart",
                   "\x80\x04" + text(mib_text) + "\x94" + "0" + text(mib_text) + "\x94" + "0}((" +
                       repeat(get(0), quarter) + "tN(" + repeat(get(1), quarter) + "tNu.",
                   Value::dict({{Value::tuple(std::vector<Value>(quarter, mib)), Value()}}),
                   3 + quarter * (1 + mib_text.size())});

    // Two records of `quarter` attributes, equal but the last, met in `quarter` dicts
    // {Ra: 0, Rb: 0}, then None.
    std::vector<uint8_t> a(quarter + 1, 0), b(quarter + 1, 0);
    const std::string zero("K\0", 2);
    b.back() = 1;
    out.push_back({"two wide records, equal but the last attribute, met in many dicts",
                   "\x80\x04"
                   "c__main__\nWide\n\x94"
                   "0" +
                       wide_record(0, a) + "\x94" + "0" + wide_record(0, b) + "\x94" + "0" +
                       repeat("}(" + get(1) + zero + get(2) + zero + "u0", quarter) + "N.",
                   Value(), 1});
    return out;
}

}  // namespace tavex::testing
