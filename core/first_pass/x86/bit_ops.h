/*
 * bit_ops.h: the bit operations the x86-64 kernels share. `X86BitOps` is
 * built on PCLMULQDQ, POPCNT and BMI1, and only files compiled with those
 * instruction sets use it; `tzcnt_in_place` runs on every x86-64.
 * Like blocks.h it lives in an unnamed namespace, so each kernel file keeps
 * its own copy.
 */
#ifndef RAVIK_FIRST_PASS_X86_H
#define RAVIK_FIRST_PASS_X86_H

#include <immintrin.h>

#include <cstdint>

namespace {

/**
 * Clear bits below the lowest set one, for kernels that may run without
 * BMI1: the tzcnt encoding, which such CPUs run as bsf. An empty mask only
 * fills a junk slot, so its count may be anything: tzcnt gives 64, bsf
 * leaves the mask, 0, and no bit need stand in for it.
 *
 * The count replaces the mask in its register. Both instructions wait for
 * their destination's old value (bsf for an empty mask, tzcnt on Intel
 * before Skylake by a false dependency), and the mask is ready by then
 * anyway; a register of its own made them wait for the slot written before,
 * and the compiler's guard against that, a zeroing before each count, cost
 * an instruction per slot. Callers take the cleared mask first
 * (`blocks::write_lowest`), so the mask is not copied either.
 */
inline uint64_t tzcnt_in_place(uint64_t bits) {
    asm("rep bsf %0, %0" : "+r"(bits) : : "cc");
    return bits;
}

/** Scalar steps of a kernel that has carry-less multiplication and bit counts. */
struct X86BitOps {
    /** Bit i = XOR of bits 0..i, as a carry-less product with all ones. */
    static uint64_t prefix_xor(uint64_t bits) {
        const __m128i product = _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<int64_t>(bits)),
                                                     _mm_set1_epi8(static_cast<char>(0xFF)), 0);
        return static_cast<uint64_t>(_mm_cvtsi128_si64(product));
    }

    /** Set bits. */
    static uint64_t popcount(uint64_t bits) { return static_cast<uint64_t>(_mm_popcnt_u64(bits)); }

    /** Clear bits below the lowest set one; 64 for none (see `tzcnt_in_place`). */
    static uint64_t trailing_zeros(uint64_t bits) { return tzcnt_in_place(bits); }
};

}  // namespace

#endif
