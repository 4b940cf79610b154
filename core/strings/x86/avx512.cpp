// String decoding with AVX-512 (F, BW): the plain runs between escapes are
// copied 64 bytes a step, and a run's last bytes by one masked load and
// store, which touch no byte outside the mask. The mask of the vector a run
// ended in is kept, and the runs after the escapes within that vector end
// where it says. Built with the AVX-512 first-pass kernel's flags; chosen
// only for a parse whose first pass ran an AVX-512 kernel.
#include <immintrin.h>

#include "strings/decode.h"
#include "strings/strings.h"

namespace {

/* Bit k set when byte k of `bytes` is a backslash or below 0x20. */
uint64_t special_bits64(__m512i bytes) {
    return _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8('\\')) |
           _mm512_cmple_epu8_mask(bytes, _mm512_set1_epi8(0x1F));
}

/* A run's last bytes, fewer than 64, by one masked load and store. */
void copy_below_64(uint8_t *out, const uint8_t *text, uint32_t length) {
    const __mmask64 run = _bzhi_u64(~uint64_t{0}, length);
    _mm512_mask_storeu_epi8(out, run, _mm512_maskz_loadu_epi8(run, text));
}

struct Avx512Runs {
    /* An empty run is found in the kept mask, with no branch of its own. */
    static constexpr bool kNextEscapeByByte = false;

    /* The specials of the vector the last run ended in: bit k for
     * text[window + k], exact over [window, window_end). Escapes mostly come
     * several to a vector, and the run after one then ends where this mask
     * says, without a load and compare waited for behind each escape. */
    uint64_t window_specials = 0;
    uint32_t window = 0;
    uint32_t window_end = 0;

    uint32_t plain_run_end(const uint8_t *text, uint32_t n, uint32_t i, uint8_t *out) {
        if (i - window < window_end - window) {
            const uint64_t ahead = window_specials >> (i - window);
            if (ahead != 0 || window_end == n) {
                const uint32_t stop = ahead != 0 ? i + static_cast<uint32_t>(_tzcnt_u64(ahead)) : n;
                copy_below_64(out, text + i, stop - i);
                return stop;
            }
        }
        const uint32_t start = i;
        for (; n - i >= 64; i += 64) {
            __builtin_prefetch(text + i + 1024);  // see Sse2Runs
            const __m512i bytes = _mm512_loadu_si512(text + i);
            _mm512_storeu_si512(out + (i - start), bytes);
            const uint64_t special = special_bits64(bytes);
            if (special != 0) return remember(i, i + 64, special);
        }
        if (i == n) return n;
        /* Fewer than 64 bytes are left. The lanes past them read as zero, a
         * control byte, so the mask leaves them out of the answer too. */
        const __mmask64 rest = _bzhi_u64(~uint64_t{0}, n - i);
        const __m512i bytes = _mm512_maskz_loadu_epi8(rest, text + i);
        _mm512_mask_storeu_epi8(out + (i - start), rest, bytes);
        const uint64_t special = special_bits64(bytes) & rest;
        return special != 0 ? remember(i, n, special) : n;
    }

    /* Keeps the specials of text[from, to), the first of them set, and
     * returns its offset. */
    uint32_t remember(uint32_t from, uint32_t to, uint64_t specials) {
        window_specials = specials;
        window = from;
        window_end = to;
        return from + static_cast<uint32_t>(_tzcnt_u64(specials));
    }
};

}  // namespace

extern "C" ravik_error_t ravik_decode_proven_avx512(ravik_doc_t *doc, ravik_node_t *node, const uint8_t *input,
                                                    uint32_t open_offset, uint32_t close_offset) {
    return decode_proven_string<Avx512Runs>(doc, node, input, open_offset, close_offset);
}
