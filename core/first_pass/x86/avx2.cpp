// The first pass with AVX2: a block is two 32-byte vectors, byte kinds come
// from compares against one low-nibble look-up, the prefix XOR is a
// carry-less multiplication and UTF-8 is proven by nibble look-ups on the
// blocks holding a byte from 0x80 up. Built with -mavx2 -mbmi -mbmi2
// -mpopcnt -mpclmul; run only when the CPU has them all.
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
    /** The escape logic is asked for block by block: see blocks.h. */
    static constexpr bool kEscapesBlockByBlock = true;
    struct Block {
        __m256i low;
        __m256i high;
    };

    static Block load(const uint8_t *p) { return {Avx2Vectors::load(p), Avx2Vectors::load(p + 32)}; }

    static uint64_t join(__m256i low, __m256i high) { return lane_bits(low) | (lane_bits(high) << 32); }

    /**
     * Turns blocks into masks by byte compares against one look-up of each
     * byte's low nibble, where the shared classes (blocks.h) take two look-ups
     * and a nibble split: whitespace and structural characters each have a
     * low nibble of their own, but for the brackets, which differ from the
     * braces in bit 5 only and are compared with that bit set. Set, it also
     * joins 0x0C and 0x1A to the comma and the colon: control bytes, which
     * the control mask takes back out. Its tables and byte constants are made
     * once and opaque, so that the loop keeps them in registers instead of
     * broadcasting them again for every block.
     */
    class Classifier {
    public:
        Classifier()
            : whitespace_(Avx2Vectors::opaque(table(blocks::kWhitespaceByLowNibble))),
              structurals_(Avx2Vectors::opaque(table(blocks::kStructuralByLowNibble))),
              quote_(Avx2Vectors::opaque(splat('"'))),
              backslash_(Avx2Vectors::opaque(splat('\\'))),
              bit5_(Avx2Vectors::opaque(splat(0x20))),
              control_to_top_(Avx2Vectors::opaque(splat(0x80 - 0x20))),
              brace_(Avx2Vectors::opaque(splat('{'))) {}

        blocks::BlockMasks classify(const Block &b) const {
            const __m256i low_bit5 = _mm256_or_si256(b.low, bit5_);
            const __m256i high_bit5 = _mm256_or_si256(b.high, bit5_);
            const __m256i low_quote = _mm256_cmpeq_epi8(b.low, quote_);
            const __m256i high_quote = _mm256_cmpeq_epi8(b.high, quote_);
            blocks::BlockMasks masks;
            masks.quote = join(low_quote, high_quote);
            masks.backslash = join(_mm256_cmpeq_epi8(b.low, backslash_), _mm256_cmpeq_epi8(b.high, backslash_));
            // Bytes from 0x20 up reach the top bit, saturating below 0x100.
            const uint64_t not_control =
                join(_mm256_adds_epu8(b.low, control_to_top_), _mm256_adds_epu8(b.high, control_to_top_));
            const uint64_t whitespace = join(_mm256_cmpeq_epi8(b.low, _mm256_shuffle_epi8(whitespace_, b.low)),
                                             _mm256_cmpeq_epi8(b.high, _mm256_shuffle_epi8(whitespace_, b.high)));
            const uint64_t structural = join(_mm256_cmpeq_epi8(low_bit5, _mm256_shuffle_epi8(structurals_, b.low)),
                                             _mm256_cmpeq_epi8(high_bit5, _mm256_shuffle_epi8(structurals_, b.high)));
            masks.structural = structural & not_control;
            masks.separator = masks.structural | whitespace | masks.quote;
            masks.control = ~not_control;
            // A pass that counts no nodes never reads the openers, and the
            // compiler then drops their work itself.
            masks.opener =
                masks.quote | join(_mm256_cmpeq_epi8(low_bit5, brace_), _mm256_cmpeq_epi8(high_bit5, brace_));
            return masks;
        }

    private:
        __m256i whitespace_, structurals_, quote_, backslash_, bit5_, control_to_top_, brace_;
    };

    static void write_block(uint32_t *out, uint32_t base, uint64_t bits, uint64_t n) {
        blocks::write_grouped_unless_empty<Avx2Kernel>(out, base, bits, n);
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
        /*
         * Two blocks in order: text is mostly ASCII in runs longer than a
         * pair, so one test clears both, and the second block's fold of
         * the cut-short sequences into the errors would repeat the first's.
         */
        void check_pair(const Block &first, const Block &second) {
            const __m256i either =
                _mm256_or_si256(_mm256_or_si256(first.low, first.high), _mm256_or_si256(second.low, second.high));
            if (_mm256_movemask_epi8(either) == 0) {
                checker_.ascii();
                return;
            }
            check(first);
            check(second);
        }
        bool valid() const { return checker_.valid(); }

    private:
        utf8::Checker<Avx2Vectors> checker_;
    };
};

}  // namespace

extern "C" ravik_blocks_t ravik_first_pass_avx2(const uint8_t *in, uint64_t len, ravik_index_t *index,
                                                ravik_scan_t *scan) {
    return blocks::run_first_pass<Avx2Kernel>(in, len, index, scan);
}

extern "C" bool ravik_utf8_check_avx2(const uint8_t *in, uint64_t len) {
    return blocks::run_utf8_check<Avx2Kernel>(in, len);
}
