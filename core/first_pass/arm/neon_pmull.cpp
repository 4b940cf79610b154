// The first pass with NEON and PMULL: the prefix XOR is one carry-less
// multiplication. Run only where the CPU reports PMULL. The extension is
// switched on for this file's code alone, by pragma rather than by an
// architecture flag, so nothing else in the core can come to use it.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("aes"))), apply_to = function)
#else
// GCC 12 declares vmull_p64 under "+crypto", its name for AES with SHA-2;
// only the PMULL of the AES extension is used.
#pragma GCC target("+crypto")
#endif

#include "first_pass/arm/neon.h"

namespace {

struct CarrylessPrefixXor {
    /** Bit i = XOR of bits 0..i, as a carry-less product with all ones. */
    static uint64_t apply(uint64_t bits) {
        return vgetq_lane_u64(vreinterpretq_u64_p128(vmull_p64(bits, ~uint64_t{0})), 0);
    }
};

using Kernel = NeonKernel<CarrylessPrefixXor>;

}  // namespace

extern "C" ravik_blocks_t ravik_first_pass_neon_pmull(const uint8_t *in, uint64_t len, ravik_index_t *index,
                                                      ravik_scan_t *scan) {
    return blocks::run_first_pass<Kernel>(in, len, index, scan);
}

#if defined(__clang__)
#pragma clang attribute pop
#endif
