/*
 * bit_ops.h: the bit operations the x86-64 kernels share. `X86BitOps` is
 * built on PCLMULQDQ, POPCNT and BMI1, and only files compiled with those
 * instruction sets use it; `trailing_zeros_any_cpu` runs on every x86-64.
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
 * leaves whatever the register held, and no bit need stand in for it. The
 * count has a register of its own, not a copy of the mask: a copy cost one
 * move per slot written, eight a block even where a block has no entry.
 */
inline uint64_t trailing_zeros_any_cpu(uint64_t bits) {
    uint64_t count;
    asm("rep bsf %1, %0" : "=r"(count) : "r"(bits) : "cc");
    return count;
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

    /** Clear bits below the lowest set one; 64 for none. */
    static uint64_t trailing_zeros(uint64_t bits) { return _tzcnt_u64(bits); }
};

}  // namespace

#endif
