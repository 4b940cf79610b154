// The first pass with AVX-512 (F, BW, VL): a block is one 64-byte vector,
// byte kinds come from two nibble look-ups straight into mask registers, the
// prefix XOR is a carry-less multiplication and UTF-8 is proven by nibble
// look-ups on the blocks holding a byte from 0x80 up. Built with the AVX2
// kernel's flags plus -mavx512f -mavx512bw -mavx512vl; run only when the CPU
// has them all.
#include <immintrin.h>

#include "first_pass_blocks.h"
#include "utf8_lookup.h"

namespace {

__m512i splat(uint8_t byte) { return _mm512_set1_epi8(static_cast<char>(byte)); }

__m512i table(const uint8_t *sixteen) {
    // The zero-masking forms, with every lane kept, spare GCC's headers an
    // undefined source operand that they warn about.
    return _mm512_maskz_broadcast_i32x4(0xFFFF, _mm_loadu_si128(reinterpret_cast<const __m128i *>(sixteen)));
}

__m512i high_nibbles(__m512i v) { return _mm512_and_si512(_mm512_srli_epi16(v, 4), splat(0x0F)); }

__m512i low_nibbles(__m512i v) { return _mm512_and_si512(v, splat(0x0F)); }

struct Avx512Vectors {
    using vec = __m512i;
    static constexpr int kBytes = 64;
    static vec zero() { return _mm512_setzero_si512(); }
    static vec splat(uint8_t byte) { return ::splat(byte); }
    static vec table(const uint8_t *sixteen) { return ::table(sixteen); }
    static vec load(const uint8_t *p) { return _mm512_loadu_si512(p); }
    static vec lookup(vec t, vec nibbles) { return _mm512_shuffle_epi8(t, nibbles); }
    static vec high_nibbles(vec v) { return ::high_nibbles(v); }
    static vec low_nibbles(vec v) { return ::low_nibbles(v); }
    static vec both(vec a, vec b) { return _mm512_and_si512(a, b); }
    static vec either(vec a, vec b) { return _mm512_or_si512(a, b); }
    static vec differ(vec a, vec b) { return _mm512_xor_si512(a, b); }
    static vec subtract_saturated(vec a, vec b) { return _mm512_subs_epu8(a, b); }
    template <int N>
    static vec earlier(vec v, vec before) {
        // The byte shift works within 128-bit lanes; each lane takes its
        // lower neighbour, the first lane the top lane of `before`.
        const __m512i neighbours = _mm512_maskz_alignr_epi64(0xFF, v, before, 6);
        return _mm512_alignr_epi8(v, neighbours, 16 - N);
    }
    static bool any(vec v) { return _mm512_test_epi8_mask(v, v) != 0; }
};

struct Avx512Kernel {
    using Block = __m512i;

    static Block load(const uint8_t *p) { return _mm512_loadu_si512(p); }

    static blocks::BlockMasks classify(const Block &v) {
        const __m512i classes = _mm512_and_si512(_mm512_shuffle_epi8(table(blocks::kLowNibbleClasses), low_nibbles(v)),
                                                 _mm512_shuffle_epi8(table(blocks::kHighNibbleClasses), high_nibbles(v)));
        blocks::BlockMasks masks;
        masks.quote = _mm512_cmpeq_epi8_mask(v, splat('"'));
        masks.backslash = _mm512_cmpeq_epi8_mask(v, splat('\\'));
        masks.separator = _mm512_test_epi8_mask(classes, splat(blocks::kSeparatorClasses));
        masks.structural = _mm512_test_epi8_mask(classes, splat(blocks::kStructuralClasses));
        masks.opener = _mm512_test_epi8_mask(classes, splat(blocks::kOpenerClasses));
        masks.control = _mm512_cmplt_epu8_mask(v, splat(0x20));
        return masks;
    }

    static uint64_t prefix_xor(uint64_t bits) {
        const __m128i product = _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<int64_t>(bits)),
                                                     _mm_set1_epi8(static_cast<char>(0xFF)), 0);
        return static_cast<uint64_t>(_mm_cvtsi128_si64(product));
    }

    static uint64_t popcount(uint64_t bits) { return static_cast<uint64_t>(_mm_popcnt_u64(bits)); }
    static uint64_t trailing_zeros(uint64_t bits) { return _tzcnt_u64(bits); }

    class Utf8 {
    public:
        void check(const Block &v) {
            if (_mm512_movepi8_mask(v) == 0) {
                checker_.ascii();
            } else {
                checker_.check(v);
            }
        }
        bool valid() const { return checker_.valid(); }

    private:
        utf8::Checker<Avx512Vectors> checker_;
    };
};

}  // namespace

extern "C" ravik_blocks_t ravik_first_pass_avx512(const uint8_t *in, uint64_t len, ravik_index_t *index,
                                                  ravik_scan_t *scan) {
    return blocks::run_pass<Avx512Kernel>(in, len, index, scan);
}

extern "C" bool ravik_utf8_check_avx512(const uint8_t *in, uint64_t len) {
    return blocks::run_utf8_check<Avx512Kernel>(in, len);
}
