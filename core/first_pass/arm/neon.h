/*
 * neon.h: the NEON block kernel, shared by the files that build it:
 * neon.cpp for every aarch64 CPU, with the prefix XOR by shifts, and
 * neon_pmull.cpp, with the prefix XOR as one carry-less multiplication
 * (PMULL, an extension most but not all cores have).
 *
 * A block is loaded as four 16-byte vectors de-interleaved by LD4: vector k
 * holds bytes k, k + 4, k + 8 ... of the block. Byte kinds come from two
 * nibble look-ups (TBL), and a kind's 64 lanes become a 64-bit mask by
 * shifting the four vectors into one (SRI or SLI) and narrowing it (SHRN):
 * the de-interleaved load is what puts the bits in the bytes' order. The
 * quote and control classes are the class byte's bottom and top bits, which
 * those shifts read straight from the look-up, with no test. UTF-8 is
 * proven by nibble look-ups, on the bytes in their order, for the blocks
 * holding a byte from 0x80 up.
 *
 * Like blocks.h, everything is in an unnamed namespace: each including
 * file compiles its own copy for its own instruction set.
 */
#ifndef RAVIK_FIRST_PASS_NEON_H
#define RAVIK_FIRST_PASS_NEON_H

#include <arm_acle.h>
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
    // Opaque: the compiler would load a known table again at every use.
    static vec table(const uint8_t *sixteen) { return opaque(vld1q_u8(sixteen)); }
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
 * Packs one nibble per lane, in lane order, into 64 bits: the narrowing
 * shift takes the top nibble of each even lane and the bottom one of each
 * odd lane, so both halves of a lane must hold it.
 */
inline uint64_t packed_nibbles(uint8x16_t doubled) {
    return vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(doubled), 4)), 0);
}

/*
 * One bit per lane of four de-interleaved vectors, from each lane's top bit
 * (the other bits do not matter): lane i of vector k is byte 4i + k. Each SRI
 * keeps the top bits of its first operand and shifts the second in below
 * them, so after three the top nibble of lane i holds the top bits of vectors
 * 3, 2, 1, 0; the last one copies that nibble down for the narrowing shift.
 */
inline uint64_t top_bits(uint8x16_t v0, uint8x16_t v1, uint8x16_t v2, uint8x16_t v3) {
    const uint8x16_t low_pair = vsriq_n_u8(v1, v0, 1);
    const uint8x16_t high_pair = vsriq_n_u8(v3, v2, 1);
    const uint8x16_t nibbles = vsriq_n_u8(high_pair, low_pair, 2);
    return packed_nibbles(vsriq_n_u8(nibbles, nibbles, 4));
}

/** The same from each lane's bottom bit, by SLI, which keeps the bottom bits and shifts in above them. */
inline uint64_t bottom_bits(uint8x16_t v0, uint8x16_t v1, uint8x16_t v2, uint8x16_t v3) {
    const uint8x16_t low_pair = vsliq_n_u8(v0, v1, 1);
    const uint8x16_t high_pair = vsliq_n_u8(v2, v3, 1);
    const uint8x16_t nibbles = vsliq_n_u8(low_pair, high_pair, 2);
    return packed_nibbles(vsliq_n_u8(nibbles, nibbles, 4));
}

/** The kernel, as blocks.h asks for it; `PrefixXor` supplies the prefix XOR. */
template <class PrefixXor>
struct NeonKernel {
    /**
     * A block de-interleaved, the OR of its bytes and where they are. The
     * UTF-8 proof comes at the end of the step: the OR tells an ASCII block
     * then without keeping the four vectors alive till then, and a block
     * holding a high byte is loaded again, from the cache.
     */
    struct Block {
        uint8x16x4_t lanes;
        uint8x16_t either;
        const uint8_t *bytes;
    };

    static Block load(const uint8_t *p) {
        const uint8x16x4_t lanes = vld4q_u8(p);
        return {lanes, vorrq_u8(vorrq_u8(lanes.val[0], lanes.val[1]), vorrq_u8(lanes.val[2], lanes.val[3])), p};
    }

    static uint64_t prefix_xor(uint64_t bits) { return PrefixXor::apply(bits); }

    // By CNT and ADDV, whose byte result needs no sign extension.
    static uint64_t popcount(uint64_t bits) { return vaddv_u8(vcnt_u8(vcreate_u8(bits))); }

    // RBIT and CLZ give 64 for an empty mask. Written out, since the
    // builtin leaves that case undefined, and asked to define it the
    // compiler adds a branch per entry.
    static uint64_t trailing_zeros(uint64_t bits) {
        uint64_t count;
        asm("rbit %0, %1\n\tclz %0, %0" : "=r"(count) : "r"(bits));
        return count;
    }

    /*
     * A block's offsets, with junk after them in up to 64 slots. Each entry
     * costs a leading-zero count and the clearing of the bit found, in two
     * chains that do not wait for each other: the lowest eight come from the
     * mask bit-reversed once, the highest four or eight from the mask itself,
     * written back from the last slot. Up to sixteen entries, the two cover
     * them all, and a block of nine to twelve, common in dense text, pays
     * for four entries fewer; the rare block with more than sixteen writes
     * the ones between before the highest eight, whose slots its junk may
     * reach.
     */
    static void write_block(uint32_t *out, uint32_t base, uint64_t bits, uint64_t n) {
        write_lowest_eight(out, base, bits);
        if (n > 8) {
            if (__builtin_expect(n > 16, 0)) write_exact_from(out, base, bits, 8, n - 8);
            if (n > 12) {
                write_highest<8>(out + n - 8, base, bits);
            } else {
                write_highest<4>(out + n - 4, base, bits);
            }
        }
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
              backslash_(NeonVectors::opaque(vdupq_n_u8('\\'))),
              separators_(NeonVectors::opaque(vdupq_n_u8(blocks::kSeparatorClasses))),
              structurals_(NeonVectors::opaque(vdupq_n_u8(blocks::kStructuralClasses))),
              openers_(NeonVectors::opaque(vdupq_n_u8(blocks::kOpenerClasses))) {}

        /** The masks of one block. */
        blocks::BlockMasks classify(const Block &b) const {
            static_assert(blocks::kQuote == 0x01 && blocks::kControl == 0x80, "classes read without a test");
            uint8x16_t classes[4], backslash[4], separator[4], structural[4], opener[4];
            for (int k = 0; k < 4; ++k) {
                const uint8x16_t v = b.lanes.val[k];
                classes[k] = vandq_u8(vqtbl1q_u8(low_classes_, vandq_u8(v, nibble_)),
                                      vqtbl1q_u8(high_classes_, vshrq_n_u8(v, 4)));
                backslash[k] = vceqq_u8(v, backslash_);
                separator[k] = vtstq_u8(classes[k], separators_);
                structural[k] = vtstq_u8(classes[k], structurals_);
                opener[k] = vtstq_u8(classes[k], openers_);
            }
            blocks::BlockMasks masks;
            masks.quote = bottom_bits(classes[0], classes[1], classes[2], classes[3]);
            masks.backslash = top_bits(backslash[0], backslash[1], backslash[2], backslash[3]);
            masks.separator = top_bits(separator[0], separator[1], separator[2], separator[3]);
            masks.structural = top_bits(structural[0], structural[1], structural[2], structural[3]);
            masks.opener = top_bits(opener[0], opener[1], opener[2], opener[3]);
            masks.control = top_bits(classes[0], classes[1], classes[2], classes[3]);
            return masks;
        }

    private:
        uint8x16_t low_classes_, high_classes_, nibble_, backslash_, separators_, structurals_, openers_;
    };

    /**
     * Proves UTF-8 block by block; ASCII blocks, and ASCII pairs, take a
     * shortcut. The checker's verdict on a run of ASCII blocks is the same
     * after one of them as after all, and its final answer already counts a
     * sequence the last checked block left unfinished; so an ASCII block only
     * notes that it came, and the checker hears of it when the next block
     * holding a high byte does.
     */
    class Utf8 {
    public:
        void check(const Block &b) {
            if (!has_high_byte(b.either)) {
                after_ascii_ = true;
                return;
            }
            check_bytes(b.bytes);
        }
        void check_pair(const Block &first, const Block &second) {
            if (!has_high_byte(vorrq_u8(first.either, second.either))) {
                after_ascii_ = true;
                return;
            }
            check(first);
            check(second);
        }
        bool valid() const { return checker_.valid(); }

    private:
        static bool has_high_byte(uint8x16_t either) { return vmaxvq_u8(either) >= 0x80; }

        // The proof judges each byte by those before it: the bytes in order.
        void check_bytes(const uint8_t *bytes) {
            if (after_ascii_) checker_.ascii();
            after_ascii_ = false;
            for (int k = 0; k < 4; ++k) checker_.check(vld1q_u8(bytes + 16 * k));
        }

        utf8::Checker<NeonVectors> checker_;
        bool after_ascii_ = false;  // an ASCII block came after the last one checked
    };

private:
    static constexpr uint64_t kTopBit = uint64_t{1} << 63;

    // CLZ gives 64 for zero, which the builtin leaves undefined.
    static uint64_t leading_zeros(uint64_t bits) {
        uint64_t count;
        asm("clz %0, %1" : "=r"(count) : "r"(bits));
        return count;
    }

    // Two offsets to one 64-bit store: the pair is packed, then the base
    // is added to both halves at once. A half carries into the next only
    // past 2^32, which only junk reaches, and junk is never followed by an
    // offset.
    static void store_pair(uint32_t *out, uint64_t bases, uint64_t first, uint64_t second) {
        const uint64_t pair = bases + (first | (second << 32));
        memcpy(out, &pair, sizeof pair);
    }

    static void store_pair_back(uint32_t *out, uint64_t bases, uint64_t first, uint64_t second) {
        const uint64_t pair = bases - (first | (second << 32));
        memcpy(out, &pair, sizeof pair);
    }

    static uint64_t both_halves(uint64_t value) { return value | (value << 32); }

    // The eight lowest offsets, from the mask bit-reversed: each bit found
    // is cleared from the top. A spent mask counts 64 zeros, junk that lies
    // past the block; the shift by 64 (taken modulo 64) clears nothing.
    static void write_lowest_eight(uint32_t *out, uint32_t base, uint64_t bits) {
        uint64_t reversed = __rbitll(bits);
        uint64_t zeros[8];
        for (int i = 0; i < 8; ++i) {
            zeros[i] = leading_zeros(reversed);
            reversed &= ~(kTopBit >> (zeros[i] & 63));
        }
        const uint64_t bases = both_halves(base);
        for (int i = 0; i < 8; i += 2) store_pair(out + i, bases, zeros[i], zeros[i + 1]);
    }

    // The N highest offsets of a mask holding at least N, the highest in
    // the last slot.
    template <int N>
    static void write_highest(uint32_t *out, uint32_t base, uint64_t bits) {
        uint64_t zeros[N];
        for (int i = N - 1; i >= 0; --i) {
            zeros[i] = leading_zeros(bits);
            bits &= ~(kTopBit >> zeros[i]);
        }
        const uint64_t tops = both_halves(base + 63);
        for (int i = 0; i < N; i += 2) store_pair_back(out + i, tops, zeros[i], zeros[i + 1]);
    }

    // Offsets `from` to `to` (exclusive), exactly.
    static void write_exact_from(uint32_t *out, uint32_t base, uint64_t bits, uint64_t from, uint64_t to) {
        for (uint64_t i = 0; i < from; ++i) bits &= bits - 1;
        for (uint64_t i = from; i < to; ++i) {
            out[i] = base + static_cast<uint32_t>(trailing_zeros(bits));
            bits &= bits - 1;
        }
    }
};

}  // namespace

#endif /* RAVIK_FIRST_PASS_NEON_H */
