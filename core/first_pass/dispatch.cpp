// The run-time choice of first-pass kernel: which kernels this CPU runs, and
// the pass with the widest of them or with one the caller names.
#include <cstring>

#if defined(__aarch64__) && defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#include "first_pass/first_pass.h"

namespace {

#if defined(__x86_64__)
// The x86-64-v2 level: byte shuffles, carry-less products and bit counts.
bool cpu_has_sse42_kernel() {
    return __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("pclmul") &&
           __builtin_cpu_supports("popcnt");
}

// Asked at every parse rather than remembered: the core keeps no writable
// global state, and the answers are a few loads from the runtime's table.
bool cpu_has_avx2_kernel() {
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
           __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("pclmul");
}

bool cpu_has_avx512_kernel() {
    return cpu_has_avx2_kernel() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl");
}

bool cpu_has_avx512_vbmi2_kernel() {
    return cpu_has_avx512_kernel() && __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2");
}
#endif

#if defined(__aarch64__)
// NEON is part of every aarch64 CPU; PMULL is optional. The answer is the
// operating system's record of the CPU, asked at every parse like the x86
// ones above; elsewhere PMULL is not asked for.
bool cpu_has_pmull() {
#if defined(__linux__)
    return (getauxval(AT_HWCAP) & HWCAP_PMULL) != 0;
#else
    return false;
#endif
}
#endif

// A kernel this build does not have is the reference's.
ravik_blocks_t run_blocks(ravik_kernel_t kernel, [[maybe_unused]] const uint8_t *in, [[maybe_unused]] uint64_t len,
                          [[maybe_unused]] ravik_index_t *index, [[maybe_unused]] ravik_scan_t *scan) {
    switch (kernel) {
#if defined(__x86_64__)
        case RAVIK_KERNEL_SSE2: return ravik_first_pass_sse2(in, len, index, scan);
        case RAVIK_KERNEL_SSE42: return ravik_first_pass_sse42(in, len, index, scan);
        case RAVIK_KERNEL_AVX2: return ravik_first_pass_avx2(in, len, index, scan);
        case RAVIK_KERNEL_AVX512: return ravik_first_pass_avx512(in, len, index, scan);
        case RAVIK_KERNEL_AVX512_VBMI2: return ravik_first_pass_avx512vbmi2(in, len, index, scan);
#endif
#if defined(__aarch64__)
        case RAVIK_KERNEL_NEON: return ravik_first_pass_neon(in, len, index, scan);
        case RAVIK_KERNEL_NEON_PMULL: return ravik_first_pass_neon_pmull(in, len, index, scan);
#endif
        default: return RAVIK_BLOCKS_NEEDS_REFERENCE;
    }
}

}  // namespace

extern "C" uint32_t ravik_first_pass_kernels(void) {
    uint32_t kernels = 1u << RAVIK_KERNEL_REFERENCE;
#if defined(__x86_64__)
    kernels |= 1u << RAVIK_KERNEL_SSE2;
    if (cpu_has_sse42_kernel()) kernels |= 1u << RAVIK_KERNEL_SSE42;
    if (cpu_has_avx2_kernel()) kernels |= 1u << RAVIK_KERNEL_AVX2;
    if (cpu_has_avx512_kernel()) kernels |= 1u << RAVIK_KERNEL_AVX512;
    if (cpu_has_avx512_vbmi2_kernel()) kernels |= 1u << RAVIK_KERNEL_AVX512_VBMI2;
#endif
#if defined(__aarch64__)
    kernels |= 1u << RAVIK_KERNEL_NEON;
    if (cpu_has_pmull()) kernels |= 1u << RAVIK_KERNEL_NEON_PMULL;
#endif
    return kernels;
}

// Asked at every parse: the widest kernel first, so that a CPU that has it
// is not asked about the narrower ones.
extern "C" ravik_kernel_t ravik_first_pass_best_kernel(void) {
#if defined(__x86_64__)
    if (cpu_has_avx512_vbmi2_kernel()) return RAVIK_KERNEL_AVX512_VBMI2;
    if (cpu_has_avx512_kernel()) return RAVIK_KERNEL_AVX512;
    if (cpu_has_avx2_kernel()) return RAVIK_KERNEL_AVX2;
    if (cpu_has_sse42_kernel()) return RAVIK_KERNEL_SSE42;
    return RAVIK_KERNEL_SSE2;
#elif defined(__aarch64__)
    return cpu_has_pmull() ? RAVIK_KERNEL_NEON_PMULL : RAVIK_KERNEL_NEON;
#else
    return RAVIK_KERNEL_REFERENCE;
#endif
}

extern "C" const char *ravik_kernel_name(ravik_kernel_t kernel) {
    switch (kernel) {
        case RAVIK_KERNEL_REFERENCE: return "reference";
        case RAVIK_KERNEL_SSE2: return "sse2";
        case RAVIK_KERNEL_SSE42: return "sse42";
        case RAVIK_KERNEL_AVX2: return "avx2";
        case RAVIK_KERNEL_AVX512: return "avx512";
        case RAVIK_KERNEL_AVX512_VBMI2: return "avx512vbmi2";
        case RAVIK_KERNEL_NEON: return "neon";
        case RAVIK_KERNEL_NEON_PMULL: return "neon_pmull";
    }
    return "unknown";
}

extern "C" ravik_pass_t ravik_first_pass_with(ravik_kernel_t kernel, const uint8_t *in, uint64_t len,
                                              ravik_index_t *index, ravik_scan_t *scan, uint8_t *fell_back) {
    if (fell_back) *fell_back = 0;
    scan->kernel = static_cast<uint8_t>(kernel);
    if (kernel == RAVIK_KERNEL_REFERENCE) return ravik_first_pass_scalar(in, len, index, scan);
    const ravik_blocks_t outcome = run_blocks(kernel, in, len, index, scan);
    if (outcome != RAVIK_BLOCKS_NEEDS_REFERENCE) return static_cast<ravik_pass_t>(outcome);
    // Everything recorded so far is what the reference records too, so the
    // index already has the room the reference would have grown to by then.
    if (fell_back) *fell_back = 1;
    index->count = 0;
    std::memset(scan->escaped, 0, 8 * ravik_scan_words(len));
    return ravik_first_pass_scalar(in, len, index, scan);
}

extern "C" bool ravik_utf8_proven_with(ravik_kernel_t kernel, [[maybe_unused]] const uint8_t *in,
                                       [[maybe_unused]] uint64_t len) {
    switch (kernel) {
#if defined(__x86_64__)
        case RAVIK_KERNEL_SSE2: return ravik_utf8_check_sse2(in, len);
        case RAVIK_KERNEL_SSE42: return ravik_utf8_check_sse42(in, len);
        case RAVIK_KERNEL_AVX2: return ravik_utf8_check_avx2(in, len);
        case RAVIK_KERNEL_AVX512: return ravik_utf8_check_avx512(in, len);
        case RAVIK_KERNEL_AVX512_VBMI2: return ravik_utf8_check_avx512vbmi2(in, len);
#endif
#if defined(__aarch64__)
        case RAVIK_KERNEL_NEON:
        case RAVIK_KERNEL_NEON_PMULL: return ravik_utf8_check_neon(in, len);
#endif
        default: return false;
    }
}

extern "C" ravik_pass_t ravik_first_pass(const uint8_t *in, uint64_t len, ravik_index_t *index, ravik_scan_t *scan) {
    return ravik_first_pass_with(ravik_first_pass_best_kernel(), in, len, index, scan, nullptr);
}
