/*
 * strings/decode.h: decoding a string that holds escapes into the arena,
 * with the copy of the plain runs between escapes left to a `Runs` policy
 * of one vector width.
 *
 * Each file that includes it builds the decoder for its own instruction set
 * (strings.cpp for the x86-64 baseline, the files in strings/x86 for wider
 * vectors), so everything here is in an unnamed namespace: every file keeps
 * its own copy, and no out-of-line copy built for a wide instruction set can
 * stand in for the baseline's. For the same reason nothing from the standard
 * library that could be emitted out of line is used here.
 */
#ifndef RAVIK_STRINGS_DECODE_H
#define RAVIK_STRINGS_DECODE_H

#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/bits.h"
#include "ravik.h"

namespace {

/* The byte each two-byte escape stands for, by the letter after the
 * backslash; 0 for every letter that makes no two-byte escape (`u` among
 * them: it starts a six-byte one). None of the eight stands for a 0 byte. */
struct SimpleEscapes {
    uint8_t byte[256];
};

constexpr SimpleEscapes make_simple_escapes() {
    SimpleEscapes table{};
    table.byte['"'] = '"';
    table.byte['\\'] = '\\';
    table.byte['/'] = '/';
    table.byte['b'] = 0x08;
    table.byte['f'] = 0x0C;
    table.byte['n'] = 0x0A;
    table.byte['r'] = 0x0D;
    table.byte['t'] = 0x09;
    return table;
}

constexpr SimpleEscapes kSimpleEscapes = make_simple_escapes();

/* Value of every byte as a hex digit already shifted to each of the four
 * places of a `\uXXXX` escape, and all ones for every other byte: the four
 * look-ups of an escape are only ORed, and any non-digit leaves the result
 * above 0xFFFF. */
struct HexDigits {
    uint32_t value[4][256];
};

constexpr HexDigits make_hex_digits() {
    HexDigits table{};
    for (int place = 0; place < 4; ++place) {
        for (int b = 0; b < 256; ++b) {
            int digit = -1;
            if (b >= '0' && b <= '9') digit = b - '0';
            if (b >= 'a' && b <= 'f') digit = b - 'a' + 10;
            if (b >= 'A' && b <= 'F') digit = b - 'A' + 10;
            table.value[place][b] = digit < 0 ? ~0u : static_cast<uint32_t>(digit) << (12 - 4 * place);
        }
    }
    return table;
}

constexpr HexDigits kHexDigits = make_hex_digits();

/* The four hex digits at `text` as one number, or a number above 0xFFFF when
 * any of them is no hex digit: four look-ups and no branch, since an escape
 * mostly holds valid digits. */
inline uint32_t hex4_value(const uint8_t *text) {
    return kHexDigits.value[0][text[0]] | kHexDigits.value[1][text[1]] | kHexDigits.value[2][text[2]] |
           kHexDigits.value[3][text[3]];
}

/* True when the two bytes at `text` are a backslash and `u`: one load and
 * compare, where the backslash and the letter took one each. */
inline bool starts_unicode_escape(const uint8_t *text) {
    uint16_t pair;
    memcpy(&pair, text, sizeof pair);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return pair == (('\\' << 8) | 'u');
#else
    return pair == (('u' << 8) | '\\');
#endif
}

/* Stores the four bytes of `word` at `out`, lowest first, in one store. */
inline void store_u32(uint8_t *out, uint32_t word) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word = __builtin_bswap32(word);
#endif
    memcpy(out, &word, sizeof word);
}

/* A UTF-8 form of 1 to 3 bytes read as a big-endian number: where the code
 * point's bits go (those kept in place, those moved up by 2 and by 4), the
 * form's own bits, and the shift that brings its first byte to the top of 32
 * bits. */
struct Utf8Form {
    uint32_t kept;
    uint32_t up2;
    uint32_t up4;
    uint32_t marks;
    uint32_t shift;
};

constexpr Utf8Form kUtf8Forms[3] = {
    {0x7F, 0, 0, 0, 24}, {0x3F, 0x1F00, 0, 0xC080, 16}, {0x3F, 0x3F00, 0x0F0000, 0xE08080, 8}};

/* Writes `cp` (below 0x10000) as UTF-8 and returns its length. The form is
 * looked up by width and the code point's bits put into it by shifts and
 * masks, then the bytes reversed into memory order: no branch on the width,
 * which escaped text mixes from one escape to the next, and far fewer
 * instructions than building every form and picking one by masks. Shifts,
 * not BMI2's bit deposit: AMD's Zen 1 and Zen 2, which have the AVX2
 * decoder, run that deposit in microcode at many cycles per bit. Four bytes
 * are always stored, which the caller has room for. */
inline uint32_t write_bmp_utf8(uint32_t cp, uint8_t *out) {
    const uint32_t extra = static_cast<uint32_t>(cp >= 0x80) + static_cast<uint32_t>(cp >= 0x800);
    const Utf8Form &form = kUtf8Forms[extra];
    const uint32_t bits = (cp & form.kept) | ((cp << 2) & form.up2) | ((cp << 4) & form.up4);
    store_u32(out, __builtin_bswap32((bits | form.marks) << form.shift));
    return 1 + extra;
}

/* The four bytes of `cp` (0x10000 to 0x10FFFF) as UTF-8, in memory order. */
inline uint32_t astral_utf8(uint32_t cp) {
    return (0xF0u | (cp >> 18)) | ((0x80u | ((cp >> 12) & 0x3F)) << 8) | ((0x80u | ((cp >> 6) & 0x3F)) << 16) |
           ((0x80u | (cp & 0x3F)) << 24);
}

/* Decodes the surrogate pair `\uHHHH\uLLLL` at text[i] whose first half, a
 * high or low surrogate, is `first`; returns the raw bytes consumed, or 0 for
 * a bad escape. The caller has room for its four output bytes. */
inline uint32_t write_surrogate_pair(const uint8_t *text, uint32_t n, uint32_t i, uint32_t first, uint8_t *out) {
    if (first >= 0xDC00) return 0;
    if (n - i < 12 || text[i + 6] != '\\' || text[i + 7] != 'u') return 0;
    const uint32_t second = hex4_value(text + i + 8);
    if (second - 0xDC00u >= 0x400u) return 0; /* also any non-digit: above 0xFFFF */
    const uint32_t cp = 0x10000u + ((first - 0xD800u) << 10) + (second - 0xDC00u);
    store_u32(out, astral_utf8(cp));
    return 12;
}

/* Copies `length` bytes, 1 to 15, in two overlapping moves of the widest
 * size that fits, or three single bytes: a run's last bytes, with no loop
 * whose exit would be mispredicted. */
inline void copy_short(uint8_t *out, const uint8_t *text, uint32_t length) {
    if (length >= 8) {
        ravik_store_u64(out, ravik_load_u64(text));
        ravik_store_u64(out + length - 8, ravik_load_u64(text + length - 8));
    } else if (length >= 4) {
        uint32_t head;
        uint32_t tail;
        memcpy(&head, text, 4);
        memcpy(&tail, text + length - 4, 4);
        memcpy(out, &head, 4);
        memcpy(out + length - 4, &tail, 4);
    } else {
        out[0] = text[0];
        out[length / 2] = text[length / 2];
        out[length - 1] = text[length - 1];
    }
}

/* Lanes of a backslash or a control byte, the bytes that end a plain run. */
inline uint64_t special_lanes(uint64_t word) { return ravik_byte_lanes(word, '\\') | ravik_control_lanes(word); }

/*
 * The plain-run copy of every policy shares one contract: it returns the
 * offset of the first backslash or control byte of text[i, n), or n, and
 * copies the bytes before it to `out` (text[i] to out[0]) on the way, and
 * maybe some after it, in whole vectors or words: output never runs ahead
 * of input, so a store at the matching place always fits the n-byte block.
 * One policy object lives for the decoding of one text, so a policy may
 * keep what it learnt about the text from one run to the next; offsets only
 * grow from call to call.
 */

/* Eight bytes a step, then one: the reference the vector policies are held
 * equal to, and the copy wherever no vector unit is known. */
struct WordRuns {
    /* Whether an escape right after an escape is found by a byte test
     * instead of a call for an empty run (see decode_escapes). */
    static constexpr bool kNextEscapeByByte = true;
    static uint32_t plain_run_end(const uint8_t *text, uint32_t n, uint32_t i, uint8_t *out) {
        const uint32_t start = i;
        for (; n - i >= 8; i += 8) {
            const uint64_t word = ravik_load_u64(text + i);
            ravik_store_u64(out + (i - start), word);
            const uint64_t special = special_lanes(word);
            if (special != 0) return i + ravik_first_lane(special);
        }
        for (; i < n; ++i) {
            const uint8_t byte = text[i];
            if (byte == '\\' || byte < 0x20) return i;
            out[i - start] = byte;
        }
        return n;
    }
};

#if defined(__SSE2__)
/* Bit k set when byte k of `bytes` is a backslash or below 0x20. */
inline uint32_t special_bits16(__m128i bytes) {
    const __m128i backslash = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'));
    /* Unsigned: a byte is at most 0x1F exactly when max(byte, 0x1F) is 0x1F. */
    const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(bytes, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(backslash, control)));
}

/* Sixteen bytes a step, SSE2 being part of every x86-64: no run-time choice.
 * One vector first: runs between escapes are mostly short, and an empty run
 * then costs one step. A run that goes on past it is taken two vectors a
 * step, with one test of both: long runs, as in texts of prose, spent most
 * of the decoding in the step's own loop and its exit test. */
struct Sse2Runs {
    static constexpr bool kNextEscapeByByte = true;
    static uint32_t plain_run_end(const uint8_t *text, uint32_t n, uint32_t i, uint8_t *out) {
        const uint32_t start = i;
        if (n - i >= 16) {
            __builtin_prefetch(text + i + 512);  // see below
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + i));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out), bytes);
            const uint32_t special = special_bits16(bytes);
            if (special != 0) return i + static_cast<uint32_t>(__builtin_ctz(special));
            i += 16;
        }
        for (; n - i >= 32; i += 32) {
            __builtin_prefetch(text + i + 512);  // see below
            const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + i));
            const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + i + 16));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + (i - start)), low);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + (i - start) + 16), high);
            const uint32_t special = special_bits16(low) | (special_bits16(high) << 16);
            if (special != 0) return i + static_cast<uint32_t>(__builtin_ctz(special));
        }
        for (; n - i >= 16; i += 16) {
            /* A long text was read by the first pass long ago and has mostly
             * left the L2 cache since; the hardware alone fetches it too late
             * (measured). A prefetch never faults, so past the text is fine. */
            __builtin_prefetch(text + i + 512);
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + i));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + (i - start)), bytes);
            const uint32_t special = special_bits16(bytes);
            if (special != 0) return i + static_cast<uint32_t>(__builtin_ctz(special));
        }
        if (i < n && n >= 16) {
            /* Fewer bytes than a vector are left: the vector that ends with
             * the text holds them, and a text with escapes ends so once. */
            const uint32_t rest = n - i;
            const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + n - 16));
            const uint32_t special = special_bits16(last) >> (16 - rest);
            copy_short(out + (i - start), text + i, rest);
            return special != 0 ? i + static_cast<uint32_t>(__builtin_ctz(special)) : n;
        }
        return WordRuns::plain_run_end(text, n, i, out + (i - start));
    }
};
#endif /* __SSE2__ */

/* Decodes text[i, n) into `out` from offset o (room for n bytes in all;
 * o <= i). On success stores the output length in `out_len`; otherwise
 * returns the error code. Every escape writes fewer bytes than it reads, so
 * o stays at or below i and each store fits. */
template <class Runs>
ravik_error_t decode_escapes(const uint8_t *text, uint32_t n, uint32_t i, uint8_t *out, uint32_t o, uint32_t *out_len) {
    Runs runs{};
    while (i < n) {
        const uint32_t stop = runs.plain_run_end(text, n, i, out + o);
        o += stop - i;
        i = stop;
        if (i == n) break;
        if (text[i] != '\\') return RAVIK_ERR_CONTROL_CHAR;
        /* Escapes back to back (text outside ASCII written with escapes is
         * mostly that) are taken one after the other here: the next is then
         * found by one byte test, predicted, instead of a search whose
         * result each escape would wait for. A policy that keeps its last
         * vector's mask finds it there as fast and turns the test off: the
         * test's outcome is a coin toss on text that mixes escapes with
         * short runs. */
        do {
            /* A `\u` escape with its four digits inside the text is told by
             * one two-byte compare. Text outside ASCII written with escapes
             * is mostly such escapes back to back, so the same compare then
             * stands for the backslash test, the letter and the length test
             * of the next one. */
            if (n - i >= 6 && starts_unicode_escape(text + i)) {
                do {
                    const uint32_t unit = hex4_value(text + i + 2);
                    if (unit > 0xFFFF) return RAVIK_ERR_ESCAPE;
                    if (unit - 0xD800u < 0x800u) {
                        const uint32_t consumed = write_surrogate_pair(text, n, i, unit, out + o);
                        if (consumed == 0) return RAVIK_ERR_ESCAPE;
                        o += 4;
                        i += consumed;
                    } else {
                        o += write_bmp_utf8(unit, out + o);
                        i += 6;
                    }
                } while (Runs::kNextEscapeByByte && n - i >= 6 && starts_unicode_escape(text + i));
                continue;
            }
            /* A backslash that ends the text gets the letter 0, and a `u`
             * without room for its digits has no two-byte escape: both make
             * no escape and fail below, with no test of their own on every
             * escape's way (measured). */
            const uint8_t letter = n - i >= 2 ? text[i + 1] : 0;
            const uint8_t simple = kSimpleEscapes.byte[letter];
            if (simple == 0) return RAVIK_ERR_ESCAPE;
            out[o++] = simple;
            i += 2;
        } while (Runs::kNextEscapeByByte && i < n && text[i] == '\\');
    }
    *out_len = o;
    return RAVIK_OK;
}

inline void set_string_node(ravik_node_t *node, const uint8_t *text, uint32_t length) {
    node->tag = static_cast<uint32_t>(RAVIK_STRING) | (length << 8);
    node->payload.string = text;
}

/* Decodes a text of n raw bytes into the arena, copying its plain runs as
 * they are. A text that holds no escape after all comes out whole and is
 * pointed at in place, its block left unused: the builder only sends texts
 * with a backslash, and so needs no scan for the first one ahead of the copy. */
template <class Runs>
ravik_error_t decode_into_arena(ravik_doc_t *doc, ravik_node_t *node, const uint8_t *text, uint32_t n) {
    uint8_t *out = static_cast<uint8_t *>(ravik_arena_alloc(doc, static_cast<size_t>(n) + 1));
    if (out == nullptr) return RAVIK_ERR_NOMEM;
    uint32_t length = 0;
    const ravik_error_t code = decode_escapes<Runs>(text, n, 0, out, 0, &length);
    if (code != RAVIK_OK) return code;
    if (length == n) {
        set_string_node(node, text, n);
        return RAVIK_OK;
    }
    out[length] = 0;
    set_string_node(node, out, length);
    return RAVIK_OK;
}

/* The string between the quotes at `open` and `close` of a text proven
 * well-formed UTF-8, decoded as `ravik_parse_string` decodes it. */
template <class Runs>
ravik_error_t decode_proven_string(ravik_doc_t *doc, ravik_node_t *node, const uint8_t *input, uint32_t open,
                                   uint32_t close) {
    /* Unsigned wrap-around turns a misordered pair into an oversized text. */
    const uint32_t n = close - open - 1;
    if (n > RAVIK_MAX_COUNT) return RAVIK_ERR_TOO_LARGE;
    return decode_into_arena<Runs>(doc, node, input + open + 1, n);
}

}  // namespace

#endif /* RAVIK_STRINGS_DECODE_H */
