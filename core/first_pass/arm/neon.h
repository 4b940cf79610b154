/*
 * neon.h: the NEON block kernel, shared by the files that build it:
 * neon.cpp for every aarch64 CPU, with the prefix XOR by shifts, and
 * neon_pmull.cpp, with the prefix XOR as one carry-less multiplication
 * (PMULL, an extension most but not all cores have).
 *
 * A block is loaded as four 16-byte vectors de-interleaved by LD4: vector k
 * holds bytes k, k + 4, k + 8 ... of the block. Byte kinds come from two
 * nibble look-ups (TBL), and a kind's 64 lanes become a 64-bit mask by
 * shifting the four vectors into one (SRI) and narrowing it (SHRN): the
 * de-interleaved load is what puts the bits in the bytes' order. UTF-8 is
 * proven by nibble look-ups, on the bytes in their order, for the blocks
 * holding a byte from 0x80 up.
 *
 * Like blocks.h, everything is in an unnamed namespace: each including
 * file compiles its own copy for its own instruction set.
 */
#ifndef RAVIK_FIRST_PASS_NEON_H
#define RAVIK_FIRST_PASS_NEON_H

#include <arm_neon.h>

#include "first_pass/blocks.h"
#include "first_pass/utf8_proof.h"

namespace {

/** The vector set the UTF-8 checker runs on. */
struct NeonVectors {
    using vec = uint8x16_t;
    static constexpr int kBytes = 16;
    static vec zero() { return vdupq_n_u8(0); }
    static vec splat(uint8_t byte) { return vdupq_n_u8(byte); }
    static vec table(const uint8_t *sixteen) { return vld1q_u8(sixteen); }
    static vec load(const uint8_t *p) { return vld1q_u8(p); }
    static vec lookup(vec t, vec nibbles) { return vqtbl1q_u8(t, nibbles); }
    static vec high_nibbles(vec v) { return vshrq_n_u8(v, 4); }
    static vec low_nibbles(vec v) { return vandq_u8(v, vdupq_n_u8(0x0F)); }
    static vec both(vec a, vec b) { return vandq_u8(a, b); }
    static vec either(vec a, vec b) { return vorrq_u8(a, b); }
    static vec differ(vec a, vec b) { return veorq_u8(a, b); }
    static vec subtract_saturated(vec a, vec b) { return vqsubq_u8(a, b); }
    template <int N>
    static vec earlier(vec v, vec before) {
        return vextq_u8(before, v, 16 - N);
    }
    static bool any(vec v) { return vmaxvq_u8(v) != 0; }
    static vec opaque(vec v) {
        asm("" : "+w"(v));
        return v;
    }
};

/*
 * One bit per lane of four de-interleaved vectors of 0x00 or 0xFF: lane i of
 * vector k is byte 4i + k. Each SRI keeps the top bits of its first operand
 * and shifts the second in below them, so after three the top nibble of lane
 * i holds the lane of vectors 3, 2, 1, 0; the last one copies that nibble
 * down, and the narrowing shift takes one nibble per lane, in order.
 */
inline uint64_t lane_bits(uint8x16_t v0, uint8x16_t v1, uint8x16_t v2, uint8x16_t v3) {
    const uint8x16_t low_pair = vsriq_n_u8(v1, v0, 1);
    const uint8x16_t high_pair = vsriq_n_u8(v3, v2, 1);
    const uint8x16_t nibbles = vsriq_n_u8(high_pair, low_pair, 2);
    const uint8x16_t doubled = vsriq_n_u8(nibbles, nibbles, 4);
    const uint8x8_t packed = vshrn_n_u16(vreinterpretq_u16_u8(doubled), 4);
    return vget_lane_u64(vreinterpret_u64_u8(packed), 0);
}

/** The kernel, as blocks.h asks for it; `PrefixXor` supplies the prefix XOR. */
template <class PrefixXor>
struct NeonKernel {
    /** A block de-interleaved for classification, and where its bytes are for the UTF-8 proof. */
    struct Block {
        uint8x16x4_t lanes;
        const uint8_t *bytes;
    };

    static Block load(const uint8_t *p) { return {vld4q_u8(p), p}; }

    static uint64_t prefix_xor(uint64_t bits) { return PrefixXor::apply(bits); }

    static uint64_t popcount(uint64_t bits) { return static_cast<uint64_t>(__builtin_popcountll(bits)); }

    // The top bit stands in for an empty mask, whose count is undefined.
    static uint64_t trailing_zeros(uint64_t bits) {
        return static_cast<uint64_t>(__builtin_ctzll(bits | (uint64_t{1} << 63)));
    }

    /**
     * Turns blocks into masks. Its tables and byte constants are made once
     * and opaque, so that the loop keeps them in registers.
     */
    class Classifier {
    public:
        Classifier()
            : low_classes_(NeonVectors::opaque(vld1q_u8(blocks::kLowNibbleClasses))),
              high_classes_(NeonVectors::opaque(vld1q_u8(blocks::kHighNibbleClasses))),
              nibble_(NeonVectors::opaque(vdupq_n_u8(0x0F))),
              quote_(NeonVectors::opaque(vdupq_n_u8('"'))),
              backslash_(NeonVectors::opaque(vdupq_n_u8('\\'))),
              separators_(NeonVectors::opaque(vdupq_n_u8(blocks::kSeparatorClasses))),
              structurals_(NeonVectors::opaque(vdupq_n_u8(blocks::kStructuralClasses))),
              openers_(NeonVectors::opaque(vdupq_n_u8(blocks::kOpenerClasses))) {}

        /** The masks of one block. */
        blocks::BlockMasks classify(const Block &b) const {
            uint8x16_t classes[4], quote[4], backslash[4], separator[4], structural[4], opener[4], control[4];
            for (int k = 0; k < 4; ++k) {
                const uint8x16_t v = b.lanes.val[k];
                classes[k] = vandq_u8(vqtbl1q_u8(low_classes_, vandq_u8(v, nibble_)),
                                      vqtbl1q_u8(high_classes_, vshrq_n_u8(v, 4)));
                quote[k] = vceqq_u8(v, quote_);
                backslash[k] = vceqq_u8(v, backslash_);
                separator[k] = vtstq_u8(classes[k], separators_);
                structural[k] = vtstq_u8(classes[k], structurals_);
                opener[k] = vtstq_u8(classes[k], openers_);
                // The control class is the top bit.
                control[k] = vreinterpretq_u8_s8(vshrq_n_s8(vreinterpretq_s8_u8(classes[k]), 7));
            }
            blocks::BlockMasks masks;
            masks.quote = lane_bits(quote[0], quote[1], quote[2], quote[3]);
            masks.backslash = lane_bits(backslash[0], backslash[1], backslash[2], backslash[3]);
            masks.separator = lane_bits(separator[0], separator[1], separator[2], separator[3]);
            masks.structural = lane_bits(structural[0], structural[1], structural[2], structural[3]);
            masks.opener = lane_bits(opener[0], opener[1], opener[2], opener[3]);
            masks.control = lane_bits(control[0], control[1], control[2], control[3]);
            return masks;
        }

    private:
        uint8x16_t low_classes_, high_classes_, nibble_, quote_, backslash_, separators_, structurals_, openers_;
    };

    /** Proves UTF-8 block by block; ASCII blocks take a shortcut. */
    class Utf8 {
    public:
        void check(const Block &b) {
            const uint8x16x4_t &l = b.lanes;
            if (vmaxvq_u8(vorrq_u8(vorrq_u8(l.val[0], l.val[1]), vorrq_u8(l.val[2], l.val[3]))) < 0x80) {
                checker_.ascii();
                return;
            }
            // The proof judges each byte by those before it: the bytes in order.
            for (int k = 0; k < 4; ++k) checker_.check(vld1q_u8(b.bytes + 16 * k));
        }
        bool valid() const { return checker_.valid(); }

    private:
        utf8::Checker<NeonVectors> checker_;
    };
};

}  // namespace

#endif /* RAVIK_FIRST_PASS_NEON_H */
