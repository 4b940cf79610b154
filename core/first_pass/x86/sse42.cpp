// The first pass for x86-64-v2 CPUs (SSSE3, SSE4.1/4.2, PCLMULQDQ, POPCNT),
// the baseline of current enterprise distributions: a block is four 16-byte
// vectors, byte kinds come from compares against one low-nibble look-up
// (pshufb), the prefix XOR is a carry-less multiplication and UTF-8 is
// proven by nibble look-ups on the blocks holding a byte from 0x80 up. Built
// with -mssse3 -msse4.2 -mpclmul -mpopcnt and nothing wider (no BMI: trailing
// zeros by bsf); run only when the CPU has them all.
#include <nmmintrin.h>
#include <wmmintrin.h>

#include "first_pass/blocks.h"
#include "first_pass/x86/bit_ops.h"
#include "first_pass/utf8_proof.h"

namespace {

__m128i splat(uint8_t byte) { return _mm_set1_epi8(static_cast<char>(byte)); }

__m128i high_nibbles(__m128i v) { return _mm_and_si128(_mm_srli_epi16(v, 4), splat(0x0F)); }

__m128i low_nibbles(__m128i v) { return _mm_and_si128(v, splat(0x0F)); }

uint64_t lane_bits(__m128i lanes) { return static_cast<uint32_t>(_mm_movemask_epi8(lanes)); }

/** The vector set the UTF-8 checker runs on. */
struct Sse42Vectors {
    using vec = __m128i;
    static constexpr int kBytes = 16;
    static vec zero() { return _mm_setzero_si128(); }
    static vec splat(uint8_t byte) { return ::splat(byte); }
    static vec table(const uint8_t *sixteen) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(sixteen)); }
    static vec load(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
    static vec lookup(vec t, vec nibbles) { return _mm_shuffle_epi8(t, nibbles); }
    static vec high_nibbles(vec v) { return ::high_nibbles(v); }
    static vec low_nibbles(vec v) { return ::low_nibbles(v); }
    static vec both(vec a, vec b) { return _mm_and_si128(a, b); }
    static vec either(vec a, vec b) { return _mm_or_si128(a, b); }
    static vec differ(vec a, vec b) { return _mm_xor_si128(a, b); }
    static vec subtract_saturated(vec a, vec b) { return _mm_subs_epu8(a, b); }
    template <int N>
    static vec earlier(vec v, vec before) {
        return _mm_alignr_epi8(v, before, 16 - N);
    }
    static bool any(vec v) { return !_mm_testz_si128(v, v); }
    static vec opaque(vec v) {
        asm("" : "+x"(v));
        return v;
    }
};

struct Sse42Kernel {
    /*
     * A block is where its bytes are: each step loads the four vectors it
     * needs when it needs them. Held in registers across the steps of a
     * pair, two blocks' eight vectors left too few of the sixteen for the
     * work, and the loop spilled more than it computed; a load from the L1
     * cache costs less.
     */
    struct Block {
        const uint8_t *bytes;
        // The OR of the four parts, left by the classifier, which has each
        // part in a register: the UTF-8 check then asks whether a byte is
        // from 0x80 up without loading the block again.
        mutable __m128i either;
        mutable bool classified;
        __m128i part(int i) const { return Sse42Vectors::load(bytes + 16 * i); }
    };

    static Block load(const uint8_t *p) { return Block{p, _mm_setzero_si128(), false}; }

    /**
     * Turns blocks into masks by byte compares against one low-nibble
     * look-up, as the AVX2 kernel does (see there): no nibble split and no
     * class tests, where each such step also took a register copy in SSE's
     * two-operand form. Its tables are loaded once per pass.
     */
    class Classifier {
    public:
        Classifier()
            : whitespace_(Sse42Vectors::table(blocks::kWhitespaceByLowNibble)),
              structurals_(Sse42Vectors::table(blocks::kStructuralByLowNibble)) {}

        blocks::BlockMasks classify(const Block &block) const {
            blocks::BlockMasks masks{};
            __m128i either = _mm_setzero_si128();
            for (int part = 0; part < 4; ++part) {
                const __m128i v = block.part(part);
                either = _mm_or_si128(either, v);
                const __m128i bit5 = _mm_or_si128(v, splat(0x20));
                const __m128i quote = _mm_cmpeq_epi8(v, splat('"'));
                const int shift = 16 * part;
                masks.quote |= lane_bits(quote) << shift;
                masks.backslash |= lane_bits(_mm_cmpeq_epi8(v, splat('\\'))) << shift;
                masks.separator |= lane_bits(whitespace(v)) << shift;
                masks.structural |= lane_bits(structural(v, bit5)) << shift;
                masks.opener |= lane_bits(_mm_or_si128(quote, _mm_cmpeq_epi8(bit5, splat('{')))) << shift;
                masks.control |= lane_bits(not_control(v)) << shift;
                // Each part's bits join the masks before the next part is
                // classified. Left free, the compiler gathered each mask's
                // four parts together, which kept all four parts' compare
                // vectors alive at once and spilled them.
                asm(""
                    : "+r"(masks.quote), "+r"(masks.backslash), "+r"(masks.separator), "+r"(masks.structural),
                      "+r"(masks.opener), "+r"(masks.control));
            }
            block.either = either;
            block.classified = true;
            return finish(masks);
        }

        /**
         * The masks but the openers, which a pass that does not count nodes
         * never reads. Mask by mask over the four parts, one general
         * register at a time: part by part, all the masks were, and were
         * spilled between the parts.
         */
        blocks::BlockMasks classify_without_openers(const Block &block) const {
            __m128i parts[4];
            __m128i either = _mm_setzero_si128();
            for (int part = 0; part < 4; ++part) {
                parts[part] = block.part(part);
                either = _mm_or_si128(either, parts[part]);
            }
            blocks::BlockMasks masks{};
            masks.quote = gather([&](int p) { return _mm_cmpeq_epi8(parts[p], splat('"')); });
            masks.backslash = gather([&](int p) { return _mm_cmpeq_epi8(parts[p], splat('\\')); });
            masks.separator = gather([&](int p) { return whitespace(parts[p]); });
            masks.structural = gather([&](int p) { return structural(parts[p], _mm_or_si128(parts[p], splat(0x20))); });
            masks.control = gather([&](int p) { return not_control(parts[p]); });
            block.either = either;
            block.classified = true;
            return finish(masks);
        }

    private:
        // A byte from 0x80 up looks up 0 (pshufb reads the top bit as "zero
        // this lane"), which it never equals.
        __m128i whitespace(__m128i v) const { return _mm_cmpeq_epi8(_mm_shuffle_epi8(whitespace_, v), v); }

        // With 0x0C and 0x1A, which `finish` takes back out.
        __m128i structural(__m128i v, __m128i bit5) const {
            return _mm_cmpeq_epi8(_mm_shuffle_epi8(structurals_, v), bit5);
        }

        // Bytes from 0x20 up reach the top bit, saturating below 0x100.
        static __m128i not_control(__m128i v) { return _mm_adds_epu8(v, splat(0x80 - 0x20)); }

        // The masks as they are gathered (whitespace for separators, bytes
        // other than control bytes for control bytes) made what the pass
        // reads.
        static blocks::BlockMasks finish(blocks::BlockMasks masks) {
            const uint64_t not_control = masks.control;
            masks.structural &= not_control;
            masks.separator |= masks.structural | masks.quote;
            masks.control = ~not_control;
            return masks;
        }

        // One mask of a block from its four parts' lanes, `lanes(part)`,
        // finished before the next mask is begun.
        template <class Lanes>
        static uint64_t gather(Lanes lanes) {
            uint64_t bits = lane_bits(lanes(0));
            bits |= lane_bits(lanes(1)) << 16;
            bits |= lane_bits(lanes(2)) << 32;
            bits |= lane_bits(lanes(3)) << 48;
            asm("" : "+r"(bits));
            return bits;
        }

        __m128i whitespace_;
        __m128i structurals_;
    };

    /** Bit i = XOR of bits 0..i, as a carry-less product with all ones. */
    static uint64_t prefix_xor(uint64_t bits) {
        const __m128i product = _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<int64_t>(bits)),
                                                     _mm_set1_epi8(static_cast<char>(0xFF)), 0);
        return static_cast<uint64_t>(_mm_cvtsi128_si64(product));
    }

    static uint64_t popcount(uint64_t bits) { return static_cast<uint64_t>(_mm_popcnt_u64(bits)); }

    static uint64_t trailing_zeros(uint64_t bits) { return tzcnt_in_place(bits); }

    static void write_block(uint32_t *out, uint32_t base, uint64_t bits, uint64_t n) {
        blocks::write_grouped_unless_empty<Sse42Kernel>(out, base, bits, n);
    }

    /** Proves UTF-8 block by block; ASCII blocks, and ASCII pairs, take a shortcut. */
    class Utf8 {
    public:
        void check(const Block &b) {
            if (!has_high_byte(b)) {
                checker_.ascii();
                return;
            }
            check_parts(b);
        }
        void check_pair(const Block &first, const Block &second) {
            if (_mm_movemask_epi8(_mm_or_si128(either(first), either(second))) == 0) {
                checker_.ascii();
                return;
            }
            check(first);
            check(second);
        }
        bool valid() const { return checker_.valid(); }

    private:
        static __m128i either(const Block &b) {
            if (b.classified) return b.either;
            return _mm_or_si128(_mm_or_si128(b.part(0), b.part(1)), _mm_or_si128(b.part(2), b.part(3)));
        }
        static bool has_high_byte(const Block &b) { return _mm_movemask_epi8(either(b)) != 0; }

        void check_parts(const Block &b) {
            for (int i = 0; i < 4; ++i) checker_.check(b.part(i));
        }

        utf8::Checker<Sse42Vectors> checker_;
    };
};

}  // namespace

extern "C" ravik_blocks_t ravik_first_pass_sse42(const uint8_t *in, uint64_t len, ravik_index_t *index,
                                                 ravik_scan_t *scan) {
    return blocks::run_first_pass<Sse42Kernel>(in, len, index, scan);
}

extern "C" bool ravik_utf8_check_sse42(const uint8_t *in, uint64_t len) {
    return blocks::run_utf8_check<Sse42Kernel>(in, len);
}
