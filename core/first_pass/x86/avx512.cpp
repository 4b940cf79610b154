// The first pass with AVX-512 (F, BW, VL), the kernel of avx512.h
// with offsets written by trailing-zero counts. Built with the AVX2 kernel's
// flags plus -mavx512f -mavx512bw -mavx512vl; run only when the CPU has them
// all.
#include "first_pass/x86/avx512.h"

extern "C" ravik_blocks_t ravik_first_pass_avx512(const uint8_t *in, uint64_t len, ravik_index_t *index,
                                                  ravik_scan_t *scan) {
    return blocks::run_first_pass<Avx512Kernel>(in, len, index, scan);
}

extern "C" bool ravik_utf8_check_avx512(const uint8_t *in, uint64_t len) {
    return blocks::run_utf8_check<Avx512Kernel>(in, len);
}
