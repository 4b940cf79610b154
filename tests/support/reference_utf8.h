// A reference check of UTF-8 well-formedness and a reference encoder for the
// tests and fuzz harnesses, written independently of the core's
// table-driven automaton and its decoder.
#ifndef RAVIK_TEST_REFERENCE_UTF8_H
#define RAVIK_TEST_REFERENCE_UTF8_H

#include <cstdint>
#include <string>

// Well-formed UTF-8 by decoding code points, independent of the core's
// table-driven automaton: no stray continuation bytes, no overlong forms, no
// surrogates, nothing above U+10FFFF, nothing cut short.
inline bool well_formed_utf8(const uint8_t *s, uint64_t n) {
    uint64_t i = 0;
    while (i < n) {
        const uint8_t lead = s[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        uint64_t length;
        uint32_t cp;
        uint32_t smallest;
        if ((lead & 0xE0) == 0xC0) {
            length = 2, cp = lead & 0x1F, smallest = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, cp = lead & 0x0F, smallest = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, cp = lead & 0x07, smallest = 0x10000;
        } else {
            return false;
        }
        if (n - i < length) return false;
        for (uint64_t k = 1; k < length; ++k) {
            const uint8_t c = s[i + k];
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        if (cp < smallest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

// Appends the UTF-8 form of the code point `cp`, written out form by form as
// the standard lays them down.
inline void append_utf8(std::string &out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

#endif
