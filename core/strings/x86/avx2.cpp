// String decoding with AVX2: the plain runs between escapes are copied 32
// bytes a step. Built with the AVX2 first-pass kernel's flags; chosen only
// for a parse whose first pass ran that kernel.
#include <immintrin.h>

#include "strings/decode.h"
#include "strings/strings.h"

namespace {

/* Bit k set when byte k of `bytes` is a backslash or below 0x20, given the
 * two bytes compared with in every lane. */
uint32_t special_bits32(__m256i bytes, __m256i backslash, __m256i control_top) {
    const __m256i at_backslash = _mm256_cmpeq_epi8(bytes, backslash);
    /* Unsigned: a byte is at most 0x1F exactly when max(byte, 0x1F) is 0x1F. */
    const __m256i control = _mm256_cmpeq_epi8(_mm256_max_epu8(bytes, control_top), control_top);
    return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(at_backslash, control)));
}

/* Copies `length` bytes, 1 to 31, without a loop: two overlapping 16-byte
 * moves, or the narrower moves of `copy_short`. */
void copy_below_32(uint8_t *out, const uint8_t *text, uint32_t length) {
    if (length >= 16) {
        const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text));
        const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + length - 16));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), head);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + length - 16), tail);
    } else {
        copy_short(out, text, length);
    }
}

/* `v`, as a value the compiler cannot make again where it is used: a
 * constant vector is otherwise rebuilt at each use inside the loop over
 * escapes. */
__m256i kept_in_register(__m256i v) {
    asm("" : "+x"(v));
    return v;
}

/* The run is walked by pointers to its bytes and to their place in the
 * output, each moved by a vector a step and tested against the vector that
 * ends the text: through offsets from the run's start, each step formed both
 * addresses again and took three more instructions, as many as the test of
 * the vector's bytes. The two vectors of the test's bytes are made once a
 * text and kept: made at every run, the first vector's test waited for
 * them. */
struct Avx2Runs {
    static constexpr bool kNextEscapeByByte = true;
    const __m256i backslash = kept_in_register(_mm256_set1_epi8('\\'));
    const __m256i control_top = kept_in_register(_mm256_set1_epi8(0x1F));

    uint32_t plain_run_end(const uint8_t *text, uint32_t n, uint32_t i, uint8_t *out) const {
        if (n < 32) return Sse2Runs::plain_run_end(text, n, i, out);
        const uint8_t *p = text + i;
        const uint8_t *const last = text + n - 32;
        for (; p <= last; p += 32, out += 32) {
            __builtin_prefetch(p + 512);  // see Sse2Runs
            const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), bytes);
            const uint32_t special = special_bits32(bytes, backslash, control_top);
            if (special != 0) return static_cast<uint32_t>(p - text) + static_cast<uint32_t>(__builtin_ctz(special));
        }
        /* Fewer bytes than a vector are left: the vector that ends with the
         * text holds them. */
        const uint32_t rest = static_cast<uint32_t>(text + n - p);
        if (rest == 0) return n;
        const __m256i tail = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(last));
        const uint32_t special = special_bits32(tail, backslash, control_top) >> (32 - rest);
        copy_below_32(out, p, rest);
        return special != 0 ? n - rest + static_cast<uint32_t>(__builtin_ctz(special)) : n;
    }
};

}  // namespace

extern "C" ravik_error_t ravik_decode_proven_avx2(ravik_doc_t *doc, ravik_node_t *node, const uint8_t *input,
                                                  uint32_t open_offset, uint32_t close_offset) {
    return decode_proven_string<Avx2Runs>(doc, node, input, open_offset, close_offset);
}
