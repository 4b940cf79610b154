// The first pass with SSE2, the x86-64 baseline: byte kinds by comparisons
// (SSE2 has no byte shuffle to look nibbles up with), the prefix XOR by
// shifts, and UTF-8 proven by the table automaton on the blocks that hold a
// byte from 0x80 up.
#include <emmintrin.h>

#include "first_pass/blocks.h"
#include "first_pass/x86/bit_ops.h"
#include "tables/utf8_tables.h"

namespace {

uint64_t lane_bits(__m128i lanes) { return static_cast<uint32_t>(_mm_movemask_epi8(lanes)); }

struct Sse2Kernel {
    struct Block {
        __m128i part[4];
        const uint8_t *bytes;
    };

    static Block load(const uint8_t *p) {
        Block block;
        for (int i = 0; i < 4; ++i) block.part[i] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * i));
        block.bytes = p;
        return block;
    }

    /** The Classifier the block pass asks for; stateless, classify_block makes its own constants. */
    struct Classifier {
        blocks::BlockMasks classify(const Block &b) const { return classify_block(b); }
    };

    static blocks::BlockMasks classify_block(const Block &block) {
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        const __m128i space = _mm_set1_epi8(' ');
        const __m128i tab = _mm_set1_epi8('\t');
        const __m128i line_feed = _mm_set1_epi8('\n');
        const __m128i carriage_return = _mm_set1_epi8('\r');
        // '[' and '{', and ']' and '}', differ only in bit 0x20.
        const __m128i case_bit = _mm_set1_epi8(0x20);
        const __m128i open_brace = _mm_set1_epi8('{');
        const __m128i close_brace = _mm_set1_epi8('}');
        const __m128i comma = _mm_set1_epi8(',');
        const __m128i colon = _mm_set1_epi8(':');
        const __m128i last_control = _mm_set1_epi8(0x1F);

        blocks::BlockMasks masks{};
        for (int part = 0; part < 4; ++part) {
            const __m128i v = block.part[part];
            const __m128i folded = _mm_or_si128(v, case_bit);
            const __m128i is_space =
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, space), _mm_cmpeq_epi8(v, tab)),
                             _mm_or_si128(_mm_cmpeq_epi8(v, line_feed), _mm_cmpeq_epi8(v, carriage_return)));
            const __m128i is_open = _mm_cmpeq_epi8(folded, open_brace);
            const __m128i is_structural =
                _mm_or_si128(_mm_or_si128(is_open, _mm_cmpeq_epi8(folded, close_brace)),
                             _mm_or_si128(_mm_cmpeq_epi8(v, comma), _mm_cmpeq_epi8(v, colon)));
            const __m128i is_control = _mm_cmpeq_epi8(_mm_max_epu8(v, last_control), last_control);
            const __m128i is_quote = _mm_cmpeq_epi8(v, quote);
            const int shift = 16 * part;
            masks.quote |= lane_bits(is_quote) << shift;
            masks.backslash |= lane_bits(_mm_cmpeq_epi8(v, backslash)) << shift;
            masks.separator |= lane_bits(_mm_or_si128(_mm_or_si128(is_space, is_quote), is_structural)) << shift;
            masks.structural |= lane_bits(is_structural) << shift;
            masks.opener |= lane_bits(_mm_or_si128(is_open, is_quote)) << shift;
            masks.control |= lane_bits(is_control) << shift;
        }
        return masks;
    }

    static uint64_t prefix_xor(uint64_t x) {
        x ^= x << 1;
        x ^= x << 2;
        x ^= x << 4;
        x ^= x << 8;
        x ^= x << 16;
        x ^= x << 32;
        return x;
    }

    // Without POPCNT the builtin is a call into the compiler's runtime; the
    // same sums of bit fields inline cost less than the call.
    static uint64_t popcount(uint64_t x) {
        x -= (x >> 1) & 0x5555555555555555ull;
        x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
        x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
        return (x * 0x0101010101010101ull) >> 56;
    }

    static uint64_t trailing_zeros(uint64_t x) { return tzcnt_in_place(x); }

    // The automaton's state carries across blocks; an ASCII block is only
    // wrong when a sequence was left open before it.
    class Utf8 {
    public:
        void check(const Block &block) {
            const __m128i any =
                _mm_or_si128(_mm_or_si128(block.part[0], block.part[1]), _mm_or_si128(block.part[2], block.part[3]));
            if (_mm_movemask_epi8(any) == 0) {
                failed_ |= state_ != RAVIK_UTF8_ACCEPT;
                return;
            }
            uint8_t state = state_;
            for (uint64_t i = 0; i < blocks::kBlockBytes; ++i) {
                state = ravik_utf8_transition[state][ravik_utf8_class[block.bytes[i]]];
            }
            state_ = state;
        }
        bool valid() const { return !failed_ && state_ == RAVIK_UTF8_ACCEPT; }

    private:
        uint8_t state_ = RAVIK_UTF8_ACCEPT;
        bool failed_ = false;
    };
};

}  // namespace

extern "C" ravik_blocks_t ravik_first_pass_sse2(const uint8_t *in, uint64_t len, ravik_index_t *index,
                                                ravik_scan_t *scan) {
    return blocks::run_first_pass<Sse2Kernel>(in, len, index, scan);
}

extern "C" bool ravik_utf8_check_sse2(const uint8_t *in, uint64_t len) {
    return blocks::run_utf8_check<Sse2Kernel>(in, len);
}
