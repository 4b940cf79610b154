// The first pass with AVX2: a block is two 32-byte vectors, byte kinds come
// from two nibble look-ups, the prefix XOR is a carry-less multiplication
// and UTF-8 is proven by nibble look-ups on the blocks holding a byte from
// 0x80 up. Built with -mavx2 -mbmi -mbmi2 -mpopcnt -mpclmul; run only when
// the CPU has them all.
#include <immintrin.h>

#include "first_pass/blocks.h"
#include "first_pass/x86/bit_ops.h"
#include "first_pass/utf8_proof.h"

namespace {

__m256i splat(uint8_t byte) { return _mm256_set1_epi8(static_cast<char>(byte)); }

__m256i table(const uint8_t *sixteen) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(sixteen)));
}

__m256i high_nibbles(__m256i v) { return _mm256_and_si256(_mm256_srli_epi16(v, 4), splat(0x0F)); }

__m256i low_nibbles(__m256i v) { return _mm256_and_si256(v, splat(0x0F)); }

uint64_t lane_bits(__m256i lanes) { return static_cast<uint32_t>(_mm256_movemask_epi8(lanes)); }

struct Avx2Vectors {
    using vec = __m256i;
    static constexpr int kBytes = 32;
    static vec zero() { return _mm256_setzero_si256(); }
    static vec splat(uint8_t byte) { return ::splat(byte); }
    static vec table(const uint8_t *sixteen) { return ::table(sixteen); }
    static vec load(const uint8_t *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }
    static vec lookup(vec t, vec nibbles) { return _mm256_shuffle_epi8(t, nibbles); }
    static vec high_nibbles(vec v) { return ::high_nibbles(v); }
    static vec low_nibbles(vec v) { return ::low_nibbles(v); }
    static vec both(vec a, vec b) { return _mm256_and_si256(a, b); }
    static vec either(vec a, vec b) { return _mm256_or_si256(a, b); }
    static vec differ(vec a, vec b) { return _mm256_xor_si256(a, b); }
    static vec subtract_saturated(vec a, vec b) { return _mm256_subs_epu8(a, b); }
    template <int N>
    static vec earlier(vec v, vec before) {
        // The byte shift works within 128-bit lanes; each lane takes its
        // lower neighbour, the first lane the top lane of `before`.
        return _mm256_alignr_epi8(v, _mm256_permute2x128_si256(before, v, 0x21), 16 - N);
    }
    static bool any(vec v) { return !_mm256_testz_si256(v, v); }
    static vec opaque(vec v) {
        asm("" : "+x"(v));
        return v;
    }
};

struct Avx2Kernel : X86BitOps {
    struct Block {
        __m256i low;
        __m256i high;
    };

    static Block load(const uint8_t *p) { return {Avx2Vectors::load(p), Avx2Vectors::load(p + 32)}; }

    static uint64_t join(__m256i low, __m256i high) { return lane_bits(low) | (lane_bits(high) << 32); }

    static __m256i classes(__m256i v) {
        return _mm256_and_si256(_mm256_shuffle_epi8(table(blocks::kLowNibbleClasses), low_nibbles(v)),
                                _mm256_shuffle_epi8(table(blocks::kHighNibbleClasses), high_nibbles(v)));
    }

    // Lanes whose class shares no bit with `wanted`.
    static __m256i lacks(__m256i classes, uint8_t wanted) {
        return _mm256_cmpeq_epi8(_mm256_and_si256(classes, splat(wanted)), _mm256_setzero_si256());
    }

    static __m256i is_control(__m256i v) { return _mm256_cmpeq_epi8(_mm256_min_epu8(v, splat(0x1F)), v); }

    /** The Classifier the block pass asks for; stateless, classify_block makes its own constants. */
    struct Classifier {
        blocks::BlockMasks classify(const Block &b) const { return classify_block(b); }
    };

    static blocks::BlockMasks classify_block(const Block &b) {
        const __m256i low = classes(b.low);
        const __m256i high = classes(b.high);
        blocks::BlockMasks masks;
        masks.quote = join(_mm256_cmpeq_epi8(b.low, splat('"')), _mm256_cmpeq_epi8(b.high, splat('"')));
        masks.backslash = join(_mm256_cmpeq_epi8(b.low, splat('\\')), _mm256_cmpeq_epi8(b.high, splat('\\')));
        masks.separator = ~join(lacks(low, blocks::kSeparatorClasses), lacks(high, blocks::kSeparatorClasses));
        masks.structural = ~join(lacks(low, blocks::kStructuralClasses), lacks(high, blocks::kStructuralClasses));
        masks.opener = ~join(lacks(low, blocks::kOpenerClasses), lacks(high, blocks::kOpenerClasses));
        masks.control = join(is_control(b.low), is_control(b.high));
        return masks;
    }

    class Utf8 {
    public:
        void check(const Block &b) {
            if (_mm256_movemask_epi8(_mm256_or_si256(b.low, b.high)) == 0) {
                checker_.ascii();
                return;
            }
            checker_.check(b.low);
            checker_.check(b.high);
        }
        bool valid() const { return checker_.valid(); }

    private:
        utf8::Checker<Avx2Vectors> checker_;
    };
};

}  // namespace

extern "C" ravik_blocks_t ravik_first_pass_avx2(const uint8_t *in, uint64_t len, ravik_index_t *index,
                                                ravik_scan_t *scan) {
    return blocks::run_pass<Avx2Kernel>(in, len, index, scan);
}

extern "C" bool ravik_utf8_check_avx2(const uint8_t *in, uint64_t len) {
    return blocks::run_utf8_check<Avx2Kernel>(in, len);
}
