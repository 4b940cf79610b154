/*
 * strings.cpp: validation and decoding of string tokens.
 *
 * A string without backslashes is the common case and costs one word-wide
 * read of its raw text: the node then points straight into the input. Only a
 * string with escapes is decoded, in one pass, into an arena block sized by
 * its raw length (decoding never makes a text longer).
 */
#include <string.h>

#include "common/bits.h"
#include "strings/decode.h"
#include "strings/strings.h"
#include "tables/utf8_tables.h"

namespace {

/* Raw texts of 2^24 bytes or more cannot have their length in a tag. */
constexpr uint32_t kMaxRawLength = RAVIK_MAX_COUNT;

uint64_t backslash_lanes(uint64_t word) { return ravik_byte_lanes(word, '\\'); }

struct PreScan {
    bool high_bit;  /* some byte is 0x80 or above */
    bool backslash; /* some byte is a backslash */
    bool control;   /* a byte below 0x20 before (or in the word of) the first backslash */
};

/* One pass over the raw text. Control bytes are looked for only up to the
 * first backslash; the decoder catches any later one. */
PreScan pre_scan(const uint8_t *text, uint32_t n) {
    uint64_t all_bytes = 0;
    bool backslash = false;
    bool control = false;
    uint32_t i = 0;
    for (; i + 8 <= n && !backslash; i += 8) {
        uint64_t word = ravik_load_u64(text + i);
        all_bytes |= word;
        control |= ravik_control_lanes(word) != 0;
        backslash = backslash_lanes(word) != 0;
    }
    for (; i + 8 <= n; i += 8) {
        all_bytes |= ravik_load_u64(text + i);
    }
    for (; i < n; ++i) {
        uint8_t byte = text[i];
        all_bytes |= byte;
        if (!backslash) {
            if (byte == '\\') {
                backslash = true;
            } else if (byte < 0x20) {
                control = true;
            }
        }
    }
    return PreScan{(all_bytes & RAVIK_HIGHS) != 0, backslash, control};
}

/* The automaton stepped two bytes at a time: for every state and pair of
 * byte classes, the state after both bytes, stored as its row offset
 * (state x 256). Each pair then costs one dependent load instead of two,
 * which nearly halves the time on non-ASCII text. Derived from the generated
 * table at compile time, so the two cannot disagree. */
struct PairTransitions {
    uint16_t next[9 * 256];
};

constexpr PairTransitions make_pair_transitions() {
    PairTransitions pairs{};
    for (int state = 0; state < 9; ++state) {
        for (int first = 0; first < 16; ++first) {
            for (int second = 0; second < 16; ++second) {
                const int middle = ravik_utf8_transition[state][first];
                pairs.next[state * 256 + first * 16 + second] =
                    static_cast<uint16_t>(ravik_utf8_transition[middle][second] * 256);
            }
        }
    }
    return pairs;
}

constexpr PairTransitions kPairTransitions = make_pair_transitions();

/* Escapes are ASCII and leave the automaton between characters, so it can run
 * over the raw text as it is. The reject state is a sink: no early exit. */
bool is_well_formed_utf8(const uint8_t *text, uint32_t n) {
    uint32_t row = RAVIK_UTF8_ACCEPT * 256;
    uint32_t i = 0;
    for (; i + 2 <= n; i += 2) {
        const uint32_t pair = static_cast<uint32_t>(ravik_utf8_class[text[i]]) * 16 + ravik_utf8_class[text[i + 1]];
        row = kPairTransitions.next[row + pair];
    }
    uint32_t state = row / 256;
    if (i < n) state = ravik_utf8_transition[state][ravik_utf8_class[text[i]]];
    return state == RAVIK_UTF8_ACCEPT;
}

#if defined(__SSE2__)
/* The decoder the parse runs when no wider one is chosen. */
using BaselineRuns = Sse2Runs;
#else
using BaselineRuns = WordRuns;
#endif

}  // namespace

extern "C" bool ravik_hex4(const uint8_t *text, uint16_t *out) {
    const uint32_t value = hex4_value(text);
    if (value > 0xFFFF) return false;
    *out = static_cast<uint16_t>(value);
    return true;
}

extern "C" ravik_error_t ravik_parse_string(ravik_doc_t *doc, ravik_node_t *node, const uint8_t *input,
                                            uint32_t open_offset, uint32_t close_offset, bool utf8_proven) {
    /* Unsigned wrap-around turns a misordered pair into an oversized text. */
    uint32_t n = close_offset - open_offset - 1;
    if (n > kMaxRawLength) return RAVIK_ERR_TOO_LARGE;
    const uint8_t *text = input + open_offset + 1;
    if (utf8_proven) return decode_into_arena<BaselineRuns>(doc, node, text, n);
    PreScan scan = pre_scan(text, n);
    if (scan.control) return RAVIK_ERR_CONTROL_CHAR;
    if (scan.high_bit && !is_well_formed_utf8(text, n)) return RAVIK_ERR_UTF8;
    if (!scan.backslash) {
        set_string_node(node, text, n);
        return RAVIK_OK;
    }
    return decode_into_arena<BaselineRuns>(doc, node, text, n);
}

extern "C" ravik_error_t ravik_decode_proven_words(ravik_doc_t *doc, ravik_node_t *node, const uint8_t *input,
                                                   uint32_t open_offset, uint32_t close_offset) {
    return decode_proven_string<WordRuns>(doc, node, input, open_offset, close_offset);
}

extern "C" ravik_error_t ravik_decode_proven_baseline(ravik_doc_t *doc, ravik_node_t *node, const uint8_t *input,
                                                      uint32_t open_offset, uint32_t close_offset) {
    return decode_proven_string<BaselineRuns>(doc, node, input, open_offset, close_offset);
}

extern "C" ravik_proven_decoder_t ravik_proven_decoder_for(ravik_kernel_t kernel) {
    switch (kernel) {
#if defined(__x86_64__)
        case RAVIK_KERNEL_AVX2: return ravik_decode_proven_avx2;
        case RAVIK_KERNEL_AVX512:
        case RAVIK_KERNEL_AVX512_VBMI2: return ravik_decode_proven_avx512;
#endif
        default: return ravik_decode_proven_baseline;
    }
}
