// A deliberately plain recursive-descent reader of strict RFC 8259 JSON, with
// the core's limits (1000 open containers, 24-bit counts and string lengths)
// and its refusal of escaped lone surrogates. It shares no code with the
// core, so the parse harness can hold the core's verdict and tape against it.
#ifndef RAVIK_FUZZ_REFERENCE_JSON_H
#define RAVIK_FUZZ_REFERENCE_JSON_H

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "support/reference_utf8.h"
#include "ravik.h"

namespace ravik_fuzz {

/** One node as the reference expects to find it on the tape. */
struct ExpectedNode {
    ravik_type_t type = RAVIK_NULL;
    // Elements of an array, pairs of an object or decoded bytes of a string; 0 for the other
    // types.
    uint32_t count = 0;
    // Index just past this node's subtree: own index + 1 for a leaf, 3 for [1,2] at index 0.
    uint32_t next = 0;
    bool boolean = false;
    double number = 0;
    bool has_integer = false;  // an int64_t reading exists
    int64_t integer = 0;       // that reading: an integer token exactly, else the double truncated
    std::string text;          // decoded string bytes
    bool escaped = false;      // the raw text held a backslash
    uint64_t raw_start = 0;    // offset of the first raw byte after the quote
};

// The reading methods share the cursor pos_ and append nodes in document order, a container before
// its children. A failure leaves pos_, depth_ and nodes as they stood, so use an object for one
// parse() and read nodes only after it returned true.
class ReferenceJson {
public:
    // Keeps the pointer without copying the bytes, so the input must outlive parse().
    ReferenceJson(const uint8_t *input, uint64_t length) : p_(input), n_(length) {}

    /** True when the whole input is one valid document; `nodes` then holds it. */
    bool parse() {
        skip_space();
        if (!value()) return false;
        skip_space();
        // Anything but white space after the value, such as the 2 in "1 2", makes the input
        // invalid.
        return pos_ == n_;
    }

    std::vector<ExpectedNode> nodes;

private:
    static bool is_space(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    static bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

    // False at the end of the input, so callers need no bounds check of their own.
    bool at(uint8_t c) const { return pos_ < n_ && p_[pos_] == c; }
    void skip_space() {
        while (pos_ < n_ && is_space(p_[pos_])) ++pos_;
    }

    bool value() {
        // Reached by empty or blank input and by text cut off where a value is due, such as "[1,".
        if (pos_ >= n_) return false;
        switch (p_[pos_]) {
            case '{': return container(true);
            case '[': return container(false);
            case '"': return string();
            case 't': return literal("true", RAVIK_BOOL, true);
            case 'f': return literal("false", RAVIK_BOOL, false);
            case 'n': return literal("null", RAVIK_NULL, false);
            default: return number();
        }
    }

    // Looks no further than the word itself: in "truex" the x is left for the caller, which finds
    // neither a separator nor the end there.
    bool literal(const char *word, ravik_type_t type, bool truth) {
        for (const char *w = word; *w; ++w, ++pos_) {
            if (!at(static_cast<uint8_t>(*w))) return false;
        }
        ExpectedNode node;
        node.type = type;
        node.boolean = truth;
        node.next = static_cast<uint32_t>(nodes.size() + 1);
        nodes.push_back(node);
        return true;
    }

    bool container(bool is_object) {
        // depth_ counts the containers already open, so one more is refused here even if it is
        // empty.
        if (depth_ == RAVIK_MAX_DEPTH) return false;
        ++depth_;
        // An index rather than a reference, because adding the children can reallocate nodes.
        const size_t self = nodes.size();
        nodes.push_back(ExpectedNode{});
        nodes[self].type = is_object ? RAVIK_OBJECT : RAVIK_ARRAY;
        const uint8_t close = is_object ? '}' : ']';
        ++pos_;
        skip_space();
        uint64_t count = 0;
        // Emptiness is settled before the loop, where a member must follow each comma; that is how
        // "[1,]" and {"a":1,} are refused.
        if (at(close)) {
            ++pos_;
        } else {
            for (;;) {
                skip_space();
                if (is_object) {
                    // string() steps over its first byte without looking at it, so the quote has
                    // to be confirmed first.
                    if (!at('"') || !string()) return false;
                    skip_space();
                    if (!at(':')) return false;
                    ++pos_;
                    skip_space();
                }
                if (!value()) return false;
                ++count;
                skip_space();
                if (at(',')) {
                    ++pos_;
                    continue;
                }
                if (!at(close)) return false;
                ++pos_;
                break;
            }
        }
        if (count > RAVIK_MAX_COUNT) return false;
        nodes[self].count = static_cast<uint32_t>(count);
        // All descendants have been appended by now, so the size is the index just past them: 3
        // for {"a":1} at index 0.
        nodes[self].next = static_cast<uint32_t>(nodes.size());
        --depth_;
        return true;
    }

    bool hex4(uint64_t at_offset, uint32_t *out) const {
        // With at_offset past n_ the unsigned subtraction wraps to a huge value and passes the
        // first test; the second one catches it before any byte is read.
        if (n_ - at_offset < 4 || at_offset > n_) return false;
        uint32_t v = 0;
        for (uint64_t i = at_offset; i < at_offset + 4; ++i) {
            const uint8_t c = p_[i];
            uint32_t d;
            if (is_digit(c))
                d = c - '0';
            else if (c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            else
                return false;
            v = v * 16 + d;
        }
        *out = v;
        return true;
    }

    // A string: find its end first (the raw length limit applies before any
    // decoding), check its raw bytes, then decode its escapes.
    bool string() {
        const uint64_t start = ++pos_;
        uint64_t end = start;
        bool escaped = false;
        while (end < n_ && p_[end] != '"') {
            if (p_[end] < 0x20) return false;
            if (p_[end] == '\\') {
                escaped = true;
                // Steps over the escaped byte so that \" does not end the string. The loop's own
                // control byte test never sees that byte, so it is tested here.
                ++end;
                if (end < n_ && p_[end] < 0x20) return false;
            }
            ++end;
        }
        // A backslash as the last input byte takes end to n_ + 1, hence >= and not ==.
        if (end >= n_) return false;
        if (end - start > RAVIK_MAX_COUNT) return false;
        if (!well_formed_utf8(p_ + start, end - start)) return false;
        ExpectedNode node;
        node.type = RAVIK_STRING;
        node.escaped = escaped;
        node.raw_start = start;
        for (uint64_t i = start; i < end;) {
            const uint8_t c = p_[i];
            if (c != '\\') {
                node.text += static_cast<char>(c);
                ++i;
                continue;
            }
            const uint8_t e = p_[i + 1];  // inside the raw text: the end quote cannot be escaped
            switch (e) {
                case '"': node.text += '"'; break;
                case '\\': node.text += '\\'; break;
                case '/': node.text += '/'; break;
                case 'b': node.text += '\b'; break;
                case 'f': node.text += '\f'; break;
                case 'n': node.text += '\n'; break;
                case 'r': node.text += '\r'; break;
                case 't': node.text += '\t'; break;
                case 'u': {
                    uint32_t unit;
                    // hex4 stops only at the end of the input, so this bound keeps the four digits
                    // from running past the closing quote.
                    if (i + 6 > end || !hex4(i + 2, &unit)) return false;
                    i += 6;
                    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
                    if (unit >= 0xD800 && unit <= 0xDBFF) {
                        uint32_t low;
                        if (i + 6 > end || p_[i] != '\\' || p_[i + 1] != 'u' || !hex4(i + 2, &low)) return false;
                        if (low < 0xDC00 || low > 0xDFFF) return false;
                        i += 6;
                        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                    }
                    append_utf8(node.text, unit);
                    // i has already moved past the escape, so the two-byte step below must be
                    // skipped.
                    continue;
                }
                default: return false;
            }
            i += 2;
        }
        // Decoding never lengthens the text, so the count stays within the limit checked on the
        // raw bytes.
        node.count = static_cast<uint32_t>(node.text.size());
        node.next = static_cast<uint32_t>(nodes.size() + 1);
        nodes.push_back(node);
        pos_ = end + 1;
        return true;
    }

    bool digits() {
        if (pos_ >= n_ || !is_digit(p_[pos_])) return false;
        while (pos_ < n_ && is_digit(p_[pos_])) ++pos_;
        return true;
    }

    bool number() {
        const uint64_t start = pos_;
        if (at('-')) ++pos_;
        // A leading zero stands alone: in "01" the 1 is left unread and the caller refuses it.
        if (at('0')) {
            ++pos_;
        } else if (!digits()) {
            return false;
        }
        if (at('.')) {
            ++pos_;
            if (!digits()) return false;
        }
        if (at('e') || at('E')) {
            ++pos_;
            if (at('+') || at('-')) ++pos_;
            if (!digits()) return false;
        }
        // strtod and strtoll need a terminated string, which the input does not promise, so the
        // token is copied.
        const std::string text(reinterpret_cast<const char *>(p_ + start), pos_ - start);
        ExpectedNode node;
        node.type = RAVIK_NUMBER;
        node.number = std::strtod(text.c_str(), nullptr);
        if (text.find_first_of(".eE") == std::string::npos) {
            // strtoll sets errno only on failure, so an older ERANGE, perhaps from the strtod
            // above, must be cleared. 9223372036854775808 is out of range and gets no integer
            // reading.
            errno = 0;
            node.integer = std::strtoll(text.c_str(), nullptr, 10);
            node.has_integer = errno != ERANGE;
        } else {
            // The upper bound is exclusive because 2^63 is a double but not an int64_t, while
            // -2^63 is both. Converting outside this range is undefined, so the cast waits for the
            // test; 2.9 reads as 2 and 1.5e3 as 1500.
            node.has_integer = node.number >= -9223372036854775808.0 && node.number < 9223372036854775808.0;
            if (node.has_integer) node.integer = static_cast<int64_t>(node.number);
        }
        node.next = static_cast<uint32_t>(nodes.size() + 1);
        nodes.push_back(node);
        return true;
    }

    const uint8_t *p_;
    uint64_t n_;
    uint64_t pos_ = 0;
    int depth_ = 0;
};

}  // namespace ravik_fuzz

#endif
