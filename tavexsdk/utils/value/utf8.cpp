/*
 * Decodes and encodes UTF-8 one code point at a time. next is the single validator: find_invalid
 * and decode both walk the text with it, and it moves pos only on success, so a failure leaves pos
 * at the offending byte. append is the inverse, and encode builds on it.
 */
#include "utils/value/utf8.h"

#include <cstdio>

#include "utils/errors.h"

namespace tavex::utf8 {

bool next(std::string_view text, std::size_t& pos, char32_t& cp) {
    const std::size_t n = text.size();
    if (pos >= n) return false;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        cp = b0;
        ++pos;
        return true;
    }
    std::size_t len;
    char32_t min;
    // The lead byte's high bits give the sequence length, and its low bits start cp; min is the
    // smallest code point that length may carry.
    if ((b0 & 0xe0) == 0xc0) {
        len = 2, cp = b0 & 0x1f, min = 0x80;
    } else if ((b0 & 0xf0) == 0xe0) {
        len = 3, cp = b0 & 0x0f, min = 0x800;
    } else if ((b0 & 0xf8) == 0xf0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return false;
    }
    // A sequence cut short by the end of the text fails before any continuation byte is read.
    if (pos + len > n) return false;
    for (std::size_t i = 1; i < len; ++i) {
        const unsigned char b = byte(pos + i);
        if ((b & 0xc0) != 0x80) return false;
        // For example, C3 A9: cp starts at 0x03, and (0x03 << 6) | 0x29 gives 0xE9.
        cp = (cp << 6) | (b & 0x3f);
    }
    // This rejects overlong forms (C0 80 decodes to 0, below min 0x80), values past U+10FFFF and
    // surrogates.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    pos += len;
    return true;
}

std::size_t find_invalid(std::string_view text) {
    std::size_t pos = 0;
    char32_t cp;
    while (pos < text.size()) {
        // ASCII bytes skip the call to next.
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            ++pos;
        } else if (!next(text, pos, cp)) {
            return pos;
        }
    }
    return std::string_view::npos;
}

void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

std::u32string decode(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    char32_t cp;
    while (pos < text.size()) {
        if (!next(text, pos, cp)) {
            char hex[8];
            // pos still points at the byte next rejected, so the message names that byte and its
            // offset.
            std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned char>(text[pos]));
            throw UnicodeError(std::string("'utf-8' codec can't decode byte ") + hex +
                               " in position " + std::to_string(pos) + ": invalid UTF-8");
        }
        out += cp;
    }
    return out;
}

std::string encode(std::u32string_view text) {
    std::string out;
    // Each code point takes at least one byte, so the text's size is a lower bound.
    out.reserve(text.size());
    for (char32_t cp : text) append(out, cp);
    return out;
}

}  // namespace tavex::utf8
