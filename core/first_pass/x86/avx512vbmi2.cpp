// The first pass with AVX-512 and VBMI2: the kernel of avx512.h,
// whose offsets are written by compressing the positions of a block's
// entries into consecutive bytes (vpcompressb) and widening sixteen at a
// time, instead of one trailing-zero count per entry. That write costs the
// same for any block of up to sixteen entries, with no branch on the count.
// Bytes are classified by one 128-entry look-up (vpermi2b), and the UTF-8
// proof looks nibbles up by 64-entry ones (vpermb), which every CPU with
// VBMI2 has through VBMI. Built with the AVX-512 kernel's flags plus
// -mavx512vbmi -mavx512vbmi2; run only when the CPU has them all.
#include "first_pass/x86/avx512.h"

namespace {

/** The class of every byte below 0x80, as the two nibble look-ups give it. */
struct AsciiClasses {
    alignas(64) uint8_t bytes[128];
    constexpr AsciiClasses() : bytes{} {
        for (int b = 0; b < 128; ++b) bytes[b] = blocks::kLowNibbleClasses[b & 15] & blocks::kHighNibbleClasses[b >> 4];
    }
};
constexpr AsciiClasses kAsciiClasses;
// Bytes from 0x80 up are looked up as 0x7F, which is of no class, as they are.
static_assert(kAsciiClasses.bytes[0x7F] == 0);

/** Byte i holds i / 4. */
struct Quarters {
    alignas(64) uint8_t bytes[64];
    constexpr Quarters() : bytes{} {
        for (int i = 0; i < 64; ++i) bytes[i] = static_cast<uint8_t>(i >> 2);
    }
};
constexpr Quarters kQuarters;

/**
 * The AVX-512 vectors, with nibbles looked up by a 64-entry byte permute
 * (vpermb), which reads only an index's low six bits: a low nibble's entry
 * is the byte itself looked up in the 16 entries repeated four times, and a
 * high nibble's is the byte shifted down two in a table of each entry four
 * times over. Neither masks its nibble first, as 16-entry look-ups must.
 */
struct Vbmi2Vectors : Avx512Vectors {
    static vec high_table(const uint8_t *sixteen) {
        // One permute of the sixteen entries: a byte loop here, run once a
        // pass, cost small texts about 1%.
        return _mm512_maskz_permutexvar_epi8(~0ull, _mm512_load_si512(kQuarters.bytes), table(sixteen));
    }
    static vec low_table(const uint8_t *sixteen) { return table(sixteen); }
    // The zero-masking forms, with every byte kept, spare GCC's headers an
    // undefined source operand that they warn about.
    static vec lookup_high(vec t, vec v) {
        // A 16-bit shift: the bits it brings into a byte's top two are above the six read.
        return _mm512_maskz_permutexvar_epi8(~0ull, _mm512_srli_epi16(v, 2), t);
    }
    static vec lookup_low(vec t, vec v) { return _mm512_maskz_permutexvar_epi8(~0ull, v, t); }
};

/** The AVX-512 kernel with bytes classified by one look-up and offsets written sixteen at a time. */
struct Avx512Vbmi2Kernel : Avx512Kernel {
    using Utf8 = Utf8Of<Vbmi2Vectors>;

    /**
     * Turns blocks into masks: one look-up over the 128 ASCII classes after
     * the bytes from 0x80 up are brought down to 0x7F, instead of two nibble
     * look-ups and their shifts and masks.
     */
    class Classifier {
    public:
        Classifier()
            : low_half_(Avx512Vectors::opaque(_mm512_load_si512(kAsciiClasses.bytes))),
              high_half_(Avx512Vectors::opaque(_mm512_load_si512(kAsciiClasses.bytes + 64))),
              last_ascii_(Avx512Vectors::opaque(splat(0x7F))) {}

        blocks::BlockMasks classify(const Block &v) const {
            return masks_.of(v, _mm512_permutex2var_epi8(low_half_, _mm512_min_epu8(v, last_ascii_), high_half_));
        }

    private:
        __m512i low_half_, high_half_, last_ascii_;
        ClassMasks masks_;
    };

    /**
     * Writes blocks' offsets, carrying the base of the next block in every
     * dword lane from one block to the next: an add, where broadcasting it
     * from a general register took a shuffle on the port the loop waits for
     * (4-6% of the pass on files of dense blocks).
     */
    class Writer {
    public:
        Writer()
            : bases_(Avx512Vectors::opaque(_mm512_set1_epi32(-static_cast<int>(blocks::kBlockBytes)))),
              step_(Avx512Vectors::opaque(_mm512_set1_epi32(static_cast<int>(blocks::kBlockBytes)))) {}

        void write(uint32_t *out, uint64_t bits, uint64_t n) {
            const __m512i positions = _mm512_maskz_compress_epi8(bits, byte_positions());
            write_lane<0>(out, positions, bases_);
            if (__builtin_expect(n > 16, 0)) {
                write_lane<1>(out + 16, positions, bases_);
                if (n > 32) {
                    write_lane<2>(out + 32, positions, bases_);
                    write_lane<3>(out + 48, positions, bases_);
                }
            }
            skip();
        }

        void skip() { bases_ = _mm512_add_epi32(bases_, step_); }

    private:
        __m512i bases_;  // the next block's base
        __m512i step_;
    };

private:
    // Byte i holds i.
    static __m512i byte_positions() {
        return _mm512_set_epi8(63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46, 45, 44, 43, 42,
                               41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20,
                               19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    }

    // Writes the 16 positions in 128-bit lane `Lane` of `positions`, plus `bases`.
    template <int Lane>
    static void write_lane(uint32_t *out, __m512i positions, __m512i bases) {
        // The zero-masking forms, with every lane kept, spare GCC's headers
        // an undefined source operand that they warn about.
        const __m128i sixteen = _mm512_maskz_extracti32x4_epi32(0xF, positions, Lane);
        const __m512i widened = _mm512_maskz_cvtepu8_epi32(0xFFFF, sixteen);
        _mm512_storeu_si512(out, _mm512_add_epi32(widened, bases));
    }
};

}  // namespace

extern "C" ravik_blocks_t ravik_first_pass_avx512vbmi2(const uint8_t *in, uint64_t len, ravik_index_t *index,
                                                       ravik_scan_t *scan) {
    return blocks::run_first_pass<Avx512Vbmi2Kernel>(in, len, index, scan);
}

extern "C" bool ravik_utf8_check_avx512vbmi2(const uint8_t *in, uint64_t len) {
    return blocks::run_utf8_check<Avx512Vbmi2Kernel>(in, len);
}
