// String decoding with AVX2: the plain runs between escapes are copied 32
// bytes a step. Built with the AVX2 first-pass kernel's flags; chosen only
// for a parse whose first pass ran that kernel.
#include <immintrin.h>

#include "strings/decode.h"
#include "strings/strings.h"

namespace {

/* Bit k set when byte k of `bytes` is a backslash or below 0x20. */
uint32_t special_bits32(__m256i bytes) {
    const __m256i backslash = _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('\\'));
    /* Unsigned: a byte is at most 0x1F exactly when max(byte, 0x1F) is 0x1F. */
    const __m256i control = _mm256_cmpeq_epi8(_mm256_max_epu8(bytes, _mm256_set1_epi8(0x1F)), _mm256_set1_epi8(0x1F));
    return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(backslash, control)));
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

struct Avx2Runs {
    static constexpr bool kNextEscapeByByte = true;
    static uint32_t plain_run_end(const uint8_t *text, uint32_t n, uint32_t i, uint8_t *out) {
        if (n < 32) return Sse2Runs::plain_run_end(text, n, i, out);
        const uint32_t start = i;
        for (; n - i >= 32; i += 32) {
            __builtin_prefetch(text + i + 512);  // see Sse2Runs
            const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(text + i));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + (i - start)), bytes);
            const uint32_t special = special_bits32(bytes);
            if (special != 0) return i + static_cast<uint32_t>(__builtin_ctz(special));
        }
        if (i == n) return n;
        /* The vector that ends with the text holds the last bytes. */
        const uint32_t rest = n - i;
        const __m256i last = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(text + n - 32));
        const uint32_t special = special_bits32(last) >> (32 - rest);
        copy_below_32(out + (i - start), text + i, rest);
        return special != 0 ? i + static_cast<uint32_t>(__builtin_ctz(special)) : n;
    }
};

}  // namespace

extern "C" ravik_error_t ravik_decode_proven_avx2(ravik_doc_t *doc, ravik_node_t *node, const uint8_t *input,
                                                  uint32_t open_offset, uint32_t close_offset) {
    return decode_proven_string<Avx2Runs>(doc, node, input, open_offset, close_offset);
}
