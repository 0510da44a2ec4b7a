/*
 * Decodes UTF-8 one code point at a time, rejecting malformed sequences, and prints float32 values
 * through the double formatter used for Python-style text.
 */
#include "utils/text.h"

#include "utils/value.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tavex::detail {

bool utf8_next(std::string_view text, std::size_t& pos, char32_t& code_point) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(pos);
    int extra = 0;
    // cp collects the payload bits: the lead's low bits, then six bits per continuation byte; min
    // is the smallest value that needs this length.
    char32_t cp = 0;
    char32_t min = 0;
    if (lead < 0x80) {
        code_point = lead;
        ++pos;
        return true;
    } else if ((lead & 0xE0) == 0xC0) {
        extra = 1, cp = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2, cp = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3, cp = lead & 0x07, min = 0x10000;
    } else {
        ++pos;
        return false;
    }
    // A sequence cut short by the end of the text is malformed, for example a three-byte lead as
    // the last byte.
    if (pos + extra >= text.size()) {
        ++pos;
        return false;
    }
    for (int k = 1; k <= extra; ++k) {
        unsigned char next = byte(pos + k);
        if ((next & 0xC0) != 0x80) {
            ++pos;
            return false;
        }
        cp = (cp << 6) | (next & 0x3F);
    }
    // Example: C0 80 decodes to 0, below min 0x80, so this overlong form is rejected.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++pos;
        return false;
    }
    code_point = cp;
    pos += extra + 1;
    return true;
}

bool utf8_valid(std::string_view text) {
    std::size_t pos = 0;
    char32_t cp;
    while (pos < text.size()) {
        if (!utf8_next(text, pos, cp)) return false;
    }
    return true;
}

std::string float32_repr(float value) {
    if (!std::isfinite(value)) return py_float_repr(value);
    // The shortest float32 digits have at most 9 significant digits, so the double nearest to them
    // prints as exactly those digits.
    char buffer[32];
    // One byte is held back for the terminator that strtod needs.
    auto result =
        std::to_chars(buffer, buffer + sizeof buffer - 1, value, std::chars_format::scientific);
    *result.ptr = '\0';
    return py_float_repr(std::strtod(buffer, nullptr));
}

}  // namespace tavex::detail
