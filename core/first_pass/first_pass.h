/*
 * first_pass.h: the first pass and its kernels. The parse entry calls
 * `ravik_first_pass`, which picks the widest kernel this CPU runs; the core's
 * tests, fuzz harnesses and benchmark force each kernel through
 * `ravik_first_pass_with` to hold it equal to the byte-by-byte pass.
 */
#ifndef RAVIK_FIRST_PASS_H
#define RAVIK_FIRST_PASS_H

#include "ravik.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Outcome of the first pass. */
typedef enum ravik_pass_t {
    RAVIK_PASS_COMPLETE = 0, /* ran to the end outside any string */
    RAVIK_PASS_FAILED = 1,   /* a raw control byte in a string, or a string left open */
    RAVIK_PASS_NOMEM = 2     /* the index could not grow */
} ravik_pass_t;

/**
 * What the first pass learns besides the index, so that the second pass need
 * not read it again. Filled only when the pass completes.
 */
typedef struct ravik_scan_t {
    /** A bound on the tape nodes any parse of the text can write. For a
     *  text of up to `RAVIK_COUNTED_NODES_LEN` bytes, one per token start,
     *  string and opening bracket: exact for a well-formed text. For a
     *  longer one, `ravik_nodes_bound` of the entries this pass recorded. */
    uint64_t nodes;
    /** Bit k (word k / 64, bit k % 64) set when the quote at byte k closes a
     *  string whose raw text holds a backslash. `ravik_scan_words(len)`
     *  words, zero-filled by the caller before the pass. */
    uint64_t *escaped;
    /** 1 when the whole input is proven well-formed UTF-8; 0 when unknown. */
    uint8_t utf8_valid;
    /** The `ravik_kernel_t` the pass was run with: the instruction sets the
     *  rest of the parse may use too. Set by `ravik_first_pass_with`. */
    uint8_t kernel;
} ravik_scan_t;

/**
 * Longest text whose first pass counts its tape nodes one by one (see
 * `ravik_scan_t::nodes`): the texts whose tape may fit in the first arena
 * block (1024 nodes), where a tape sized for more than its nodes would need
 * an allocation of its own.
 */
#define RAVIK_COUNTED_NODES_LEN 32768

/**
 * The most tape nodes any parse of a text with `entries` index entries can
 * write. Each node starts at an entry of its own. Each but the root also
 * owns the comma or colon before it or, when it comes first in its
 * container, the container's closing bracket, which only a container still
 * open when the walk stops lacks: at most `RAVIK_MAX_DEPTH` of them. So n
 * nodes take at least 2n - 1 - open entries. Well-formed text needs about
 * half its entries (a string owns its closing quote as well).
 */
static inline uint64_t ravik_nodes_bound(uint64_t entries) {
    const uint64_t open = entries < RAVIK_MAX_DEPTH ? entries : RAVIK_MAX_DEPTH;
    return (entries + 1 + open) / 2;
}

/** Words of the `escaped` bitmap for an input of `len` bytes. */
static inline uint64_t ravik_scan_words(uint64_t len) { return len / 64 + 1; }

/** True when the string closed by the quote at `close` holds a backslash. */
static inline bool ravik_scan_escaped(const ravik_scan_t *scan, uint32_t close) {
    return (scan->escaped[close / 64] >> (close % 64)) & 1;
}

/**
 * First pass: records into `index` the offset of every structural character,
 * every string quote and the first byte of every other token, and fills
 * `scan`.
 */
ravik_pass_t ravik_first_pass(const uint8_t *input, uint64_t len, ravik_index_t *index, ravik_scan_t *scan);

/**
 * The same pass one byte at a time: the reference the block pass is tested
 * against, and its fallback for input the block pass does not model. It
 * leaves `utf8_valid` at 0.
 */
ravik_pass_t ravik_first_pass_scalar(const uint8_t *input, uint64_t len, ravik_index_t *index, ravik_scan_t *scan);

/** The ways to run the first pass, narrowest first. */
typedef enum ravik_kernel_t {
    RAVIK_KERNEL_REFERENCE = 0,    /* byte by byte, on every CPU */
    RAVIK_KERNEL_SSE2 = 1,         /* 64-byte blocks, x86-64 baseline */
    RAVIK_KERNEL_SSE42 = 2,        /* 64-byte blocks, x86-64-v2: SSSE3, SSE4.2, PCLMULQDQ and POPCNT */
    RAVIK_KERNEL_AVX2 = 3,         /* 64-byte blocks, AVX2 with BMI1/2, POPCNT and PCLMULQDQ */
    RAVIK_KERNEL_AVX512 = 4,       /* 64-byte blocks, AVX-512 F/BW/VL with the above */
    RAVIK_KERNEL_AVX512_VBMI2 = 5, /* the same with VBMI and VBMI2: one-look-up classes, vector writes */
    RAVIK_KERNEL_NEON = 6,         /* 64-byte blocks, aarch64 baseline */
    RAVIK_KERNEL_NEON_PMULL = 7    /* the same with PMULL for the prefix XOR */
} ravik_kernel_t;

/** Number of `ravik_kernel_t` values. */
#define RAVIK_KERNEL_COUNT 8

/** Outcome of a block kernel: the pass outcomes, or a hand-over to the reference. */
typedef enum ravik_blocks_t {
    RAVIK_BLOCKS_COMPLETE = RAVIK_PASS_COMPLETE,
    RAVIK_BLOCKS_FAILED = RAVIK_PASS_FAILED,
    RAVIK_BLOCKS_NOMEM = RAVIK_PASS_NOMEM,
    /* a backslash outside any string: the block logic does not model it */
    RAVIK_BLOCKS_NEEDS_REFERENCE = 3
} ravik_blocks_t;

/** Bit k set when this CPU (and this build) can run kernel k; bit 0 always. */
uint32_t ravik_first_pass_kernels(void);

/** The widest kernel in `ravik_first_pass_kernels()`. */
ravik_kernel_t ravik_first_pass_best_kernel(void);

/**
 * Longest text, in bytes, that the block kernels take by a pass of its own,
 * without their loop: two blocks.
 */
#define RAVIK_FIRST_PASS_FEW_BLOCKS 128u

/**
 * True when `kernel`, over a text of at most `RAVIK_FIRST_PASS_FEW_BLOCKS`
 * bytes, loads the last, partial block straight from the text (a masked
 * load). The others copy it into a padded block first, which a caller that
 * copies a small text into whole blocks itself saves them. Either way the
 * pass records the same.
 */
static inline bool ravik_first_pass_loads_partial_blocks(ravik_kernel_t kernel) {
    return kernel == RAVIK_KERNEL_AVX512 || kernel == RAVIK_KERNEL_AVX512_VBMI2;
}

/**
 * Short lower-case name of a kernel ("reference", "sse2", "sse42", "avx2", "avx512", "avx512vbmi2", "neon",
 * "neon_pmull").
 */
const char *ravik_kernel_name(ravik_kernel_t kernel);

/**
 * The first pass with the given kernel, which the caller has checked is in
 * `ravik_first_pass_kernels()`. When the kernel hands the input over to the
 * reference, the index and bitmap are reset and the reference runs instead;
 * `fell_back`, when not null, is set to 1 in that case and 0 otherwise.
 */
ravik_pass_t ravik_first_pass_with(ravik_kernel_t kernel, const uint8_t *input, uint64_t len, ravik_index_t *index,
                                   ravik_scan_t *scan, uint8_t *fell_back);

/**
 * Grows the index by doubling (64 entries from none). False when it is
 * borrowed, the new size is past the limit, or the allocation fails; the
 * index is then unchanged.
 */
bool ravik_index_grow(ravik_index_t *index);

/* The block kernels, each built for its own instruction set (x86-64 or
 * aarch64). They fill `scan` (nodes, escaped bits, utf8_valid) on completion. */

/** SSE2 kernel; proves UTF-8 with the table automaton on non-ASCII blocks. */
ravik_blocks_t ravik_first_pass_sse2(const uint8_t *input, uint64_t len, ravik_index_t *index, ravik_scan_t *scan);

/** x86-64-v2 kernel; proves UTF-8 with nibble look-ups on non-ASCII blocks. */
ravik_blocks_t ravik_first_pass_sse42(const uint8_t *input, uint64_t len, ravik_index_t *index, ravik_scan_t *scan);

/** AVX2 kernel; proves UTF-8 with nibble look-ups on non-ASCII blocks. */
ravik_blocks_t ravik_first_pass_avx2(const uint8_t *input, uint64_t len, ravik_index_t *index, ravik_scan_t *scan);

/** AVX-512 kernel; proves UTF-8 with nibble look-ups on non-ASCII blocks. */
ravik_blocks_t ravik_first_pass_avx512(const uint8_t *input, uint64_t len, ravik_index_t *index, ravik_scan_t *scan);

/** AVX-512 kernel with VBMI2 offset writes; proves UTF-8 with 64-entry look-ups on non-ASCII blocks. */
ravik_blocks_t ravik_first_pass_avx512vbmi2(const uint8_t *input, uint64_t len, ravik_index_t *index,
                                            ravik_scan_t *scan);

/** NEON kernel (aarch64); proves UTF-8 with nibble look-ups on non-ASCII blocks. */
ravik_blocks_t ravik_first_pass_neon(const uint8_t *input, uint64_t len, ravik_index_t *index, ravik_scan_t *scan);

/** NEON kernel with PMULL; proves UTF-8 as the NEON kernel does. */
ravik_blocks_t ravik_first_pass_neon_pmull(const uint8_t *input, uint64_t len, ravik_index_t *index,
                                           ravik_scan_t *scan);

/** Each kernel's UTF-8 proof alone, over the whole input, as its pass runs it. */
bool ravik_utf8_check_sse2(const uint8_t *input, uint64_t len);
/** See `ravik_utf8_check_sse2`. */
bool ravik_utf8_check_sse42(const uint8_t *input, uint64_t len);
/** See `ravik_utf8_check_sse2`. */
bool ravik_utf8_check_avx2(const uint8_t *input, uint64_t len);
/** See `ravik_utf8_check_sse2`. */
bool ravik_utf8_check_avx512(const uint8_t *input, uint64_t len);
/** See `ravik_utf8_check_sse2`. */
bool ravik_utf8_check_avx512vbmi2(const uint8_t *input, uint64_t len);
/** See `ravik_utf8_check_sse2`; also the PMULL kernel's, whose UTF-8 code is the same. */
bool ravik_utf8_check_neon(const uint8_t *input, uint64_t len);

/**
 * True when the given kernel's UTF-8 check proves the input well-formed; the
 * reference proves nothing and answers false.
 */
bool ravik_utf8_proven_with(ravik_kernel_t kernel, const uint8_t *input, uint64_t len);

#ifdef __cplusplus
}
#endif

#endif /* RAVIK_FIRST_PASS_H */
