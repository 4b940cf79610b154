// The first pass with NEON, on every aarch64 CPU: the prefix XOR by shifts,
// since carry-less multiplication is an extension that not every core has.
#include "first_pass/arm/neon.h"

namespace {

struct ShiftedPrefixXor {
    static uint64_t apply(uint64_t x) {
        x ^= x << 1;
        x ^= x << 2;
        x ^= x << 4;
        x ^= x << 8;
        x ^= x << 16;
        x ^= x << 32;
        return x;
    }
};

using Kernel = NeonKernel<ShiftedPrefixXor>;

}  // namespace

extern "C" ravik_blocks_t ravik_first_pass_neon(const uint8_t *in, uint64_t len, ravik_index_t *index,
                                                ravik_scan_t *scan) {
    return blocks::run_first_pass<Kernel>(in, len, index, scan);
}

extern "C" bool ravik_utf8_check_neon(const uint8_t *in, uint64_t len) {
    return blocks::run_utf8_check<Kernel>(in, len);
}
