/*
 * avx512.h: the AVX-512 (F, BW, VL) block kernel, shared by the
 * files that build it: avx512.cpp as it is, and
 * avx512vbmi2.cpp with a faster way to write offsets. A block is
 * one 64-byte vector, byte kinds come from two nibble look-ups straight into
 * mask registers, the prefix XOR is a carry-less multiplication and UTF-8 is
 * proven by nibble look-ups on the blocks holding a byte from 0x80 up.
 *
 * Like blocks.h, everything is in an unnamed namespace: each
 * including file compiles its own copy for its own instruction set.
 */
#ifndef RAVIK_FIRST_PASS_AVX512_H
#define RAVIK_FIRST_PASS_AVX512_H

#include <immintrin.h>

#include "first_pass/blocks.h"
#include "first_pass/x86/bit_ops.h"
#include "first_pass/utf8_proof.h"

namespace {

/** `byte` in every lane. */
__m512i splat(uint8_t byte) { return _mm512_set1_epi8(static_cast<char>(byte)); }

/** A 16-entry look-up table in every 128-bit lane. */
__m512i table(const uint8_t *sixteen) {
    // The zero-masking forms, with every lane kept, spare GCC's headers an
    // undefined source operand that they warn about.
    return _mm512_maskz_broadcast_i32x4(0xFFFF, _mm_loadu_si128(reinterpret_cast<const __m128i *>(sixteen)));
}

/** Each byte's high nibble. */
__m512i high_nibbles(__m512i v) { return _mm512_and_si512(_mm512_srli_epi16(v, 4), splat(0x0F)); }

/** Each byte's low nibble. */
__m512i low_nibbles(__m512i v) { return _mm512_and_si512(v, splat(0x0F)); }

/** The vector set the UTF-8 checker runs on. */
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
    static vec opaque(vec v) {
        asm("" : "+v"(v));
        return v;
    }
};

/** The kernel, as blocks.h asks for it. */
struct Avx512Kernel : X86BitOps {
    /**
     * The escape logic is asked for block by block (see blocks.h): holding
     * a pair's twelve masks at once, the loop kept its state in memory.
     */
    static constexpr bool kEscapesBlockByBlock = true;
    using Block = __m512i;

    /** Loads 64 bytes. */
    static Block load(const uint8_t *p) { return _mm512_loadu_si512(p); }

    /**
     * Loads the `n` bytes (below 64) of a last block and spaces after them.
     * The bytes past them are masked off, so they are neither read nor
     * able to fault, wherever the text ends.
     */
    static Block load_partial(const uint8_t *p, uint64_t n) {
        return _mm512_mask_loadu_epi8(splat(' '), _bzhi_u64(~0ull, static_cast<unsigned>(n)), p);
    }

    /**
     * The masks of a block from its bytes and their classes, the step both
     * AVX-512 classifiers end with. Its byte constants are made once and
     * opaque, so that the loop keeps them in registers.
     */
    class ClassMasks {
    public:
        ClassMasks()
            : quote_(Avx512Vectors::opaque(splat('"'))),
              backslash_(Avx512Vectors::opaque(splat('\\'))),
              separators_(Avx512Vectors::opaque(splat(blocks::kSeparatorClasses))),
              structurals_(Avx512Vectors::opaque(splat(blocks::kStructuralClasses))),
              openers_(Avx512Vectors::opaque(splat(blocks::kOpenerClasses))) {}

        blocks::BlockMasks of(const __m512i &v, const __m512i &classes) const {
            blocks::BlockMasks masks;
            masks.quote = _mm512_cmpeq_epi8_mask(v, quote_);
            masks.backslash = _mm512_cmpeq_epi8_mask(v, backslash_);
            masks.separator = _mm512_test_epi8_mask(classes, separators_);
            masks.structural = _mm512_test_epi8_mask(classes, structurals_);
            masks.opener = _mm512_test_epi8_mask(classes, openers_);
            masks.control = _mm512_movepi8_mask(classes);
            return masks;
        }

    private:
        __m512i quote_, backslash_, separators_, structurals_, openers_;
    };

    /**
     * Turns blocks into masks. Its tables and byte constants are made once
     * and opaque, so that the loop keeps them in registers.
     */
    class Classifier {
    public:
        Classifier()
            : low_classes_(Avx512Vectors::opaque(table(blocks::kLowNibbleClasses))),
              high_classes_(Avx512Vectors::opaque(table(blocks::kHighNibbleClasses))),
              nibble_(Avx512Vectors::opaque(splat(0x0F))) {}

        /** The masks of one block. */
        blocks::BlockMasks classify(const Block &v) const {
            const __m512i low = _mm512_shuffle_epi8(low_classes_, _mm512_and_si512(v, nibble_));
            const __m512i high = _mm512_shuffle_epi8(high_classes_, _mm512_and_si512(_mm512_srli_epi16(v, 4), nibble_));
            return masks_.of(v, _mm512_and_si512(low, high));
        }

    private:
        __m512i low_classes_, high_classes_, nibble_;
        ClassMasks masks_;
    };

    /** Proves UTF-8 block by block with vector set V; ASCII blocks take a shortcut. */
    template <class V>
    class Utf8Of {
    public:
        void check(const Block &v) {
            if (_mm512_movepi8_mask(v) == 0) {
                checker_.ascii();
            } else {
                checker_.check(v);
            }
        }
        /** Two blocks in order, with one test for ASCII. */
        void check_pair(const Block &first, const Block &second) {
            if (_mm512_movepi8_mask(_mm512_or_si512(first, second)) == 0) {
                checker_.ascii();
            } else {
                check(first);
                check(second);
            }
        }
        bool valid() const { return checker_.valid(); }

    private:
        utf8::Checker<V> checker_;
    };
    using Utf8 = Utf8Of<Avx512Vectors>;
};

}  // namespace

#endif /* RAVIK_FIRST_PASS_AVX512_H */
