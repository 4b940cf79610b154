// String decoding with AVX-512 (F, BW): the plain runs between escapes are
// copied 64 bytes a step, and a run's last bytes by one masked load and
// store, which touch no byte outside the mask. Built with the AVX-512
// first-pass kernel's flags; chosen only for a parse whose first pass ran an
// AVX-512 kernel.
#include <immintrin.h>

#include "strings/decode.h"
#include "strings/strings.h"

namespace {

/* Bit k set when byte k of `bytes` is a backslash or below 0x20. */
uint64_t special_bits64(__m512i bytes) {
    return _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8('\\')) |
           _mm512_cmple_epu8_mask(bytes, _mm512_set1_epi8(0x1F));
}

struct Avx512Runs {
    static uint32_t plain_run_end(const uint8_t *text, uint32_t n, uint32_t i, uint8_t *out) {
        const uint32_t start = i;
        for (; n - i >= 64; i += 64) {
            __builtin_prefetch(text + i + 1024);  // see Sse2Runs
            const __m512i bytes = _mm512_loadu_si512(text + i);
            _mm512_storeu_si512(out + (i - start), bytes);
            const uint64_t special = special_bits64(bytes);
            if (special != 0) return i + static_cast<uint32_t>(_tzcnt_u64(special));
        }
        if (i == n) return n;
        /* Fewer than 64 bytes are left. The lanes past them read as zero, a
         * control byte, so the mask leaves them out of the answer too. */
        const __mmask64 rest = _bzhi_u64(~uint64_t{0}, n - i);
        const __m512i bytes = _mm512_maskz_loadu_epi8(rest, text + i);
        _mm512_mask_storeu_epi8(out + (i - start), rest, bytes);
        const uint64_t special = special_bits64(bytes) & rest;
        return special != 0 ? i + static_cast<uint32_t>(_tzcnt_u64(special)) : n;
    }
};

}  // namespace

extern "C" ravik_error_t ravik_decode_proven_avx512(ravik_doc_t *doc, ravik_node_t *node, const uint8_t *input,
                                                    uint32_t open_offset, uint32_t close_offset) {
    return decode_proven_string<Avx512Runs>(doc, node, input, open_offset, close_offset);
}
