/*
 * ravik_internal.h: the core's internal operations, shared between its source
 * files and visible to the core's own tests. Not part of the public interface.
 */
#ifndef RAVIK_INTERNAL_H
#define RAVIK_INTERNAL_H

#include "ravik.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Size in bytes of the first arena block, header included. */
#define RAVIK_FIRST_BLOCK_SIZE 65544u

/** Whitespace is exactly space, tab, line feed and carriage return. */
static inline bool ravik_is_space(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

/* --- Memory (memory.cpp) -------------------------------------------------- */

/** Allocates through the `alloc` hook, or malloc when it is null. */
void *ravik_hook_alloc(const ravik_alloc_t *hooks, size_t size);

/** Releases through the `free` hook, or free when it is null. */
void ravik_hook_free(const ravik_alloc_t *hooks, void *ptr);

/**
 * Gives a document without a tape its first one, of `capacity` nodes: a small
 * tape is carved from the fresh first arena block and released with it, any
 * other comes from the hooks. False, with the document unchanged, when no
 * memory can be had or the capacity reaches `RAVIK_TAPE_CAPACITY_LIMIT`.
 */
bool ravik_tape_alloc(ravik_doc_t *doc, uint64_t capacity);

/** True when the document's tape was carved from its first arena block. */
bool ravik_tape_in_arena(const ravik_doc_t *doc);

/* --- Parse entry (parse.cpp) ---------------------------------------------- */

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
    /** Tape nodes any parse of the text can write: one per token start,
     *  string and opening bracket. Exact for a well-formed text. */
    uint64_t nodes;
    /** Bit k (word k / 64, bit k % 64) set when the quote at byte k closes a
     *  string whose raw text holds a backslash. `ravik_scan_words(len)`
     *  words, zero-filled by the caller before the pass. */
    uint64_t *escaped;
    /** 1 when the whole input is proven well-formed UTF-8; 0 when unknown. */
    uint8_t utf8_valid;
} ravik_scan_t;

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

/**
 * `ravik_parse` with the given allocator hooks installed in the document
 * before its first arena block is taken. Null hooks behave as `ravik_parse`.
 * No public entry installs hooks; tests use this to watch every allocation.
 */
ravik_doc_t *ravik_parse_hooked(const uint8_t *input, size_t len, const ravik_alloc_t *hooks);

/* --- Tree builder (builder.cpp) ------------------------------------------- */

/**
 * Second pass: walks the structural index and writes the tape. Returns true
 * when the document is valid; otherwise `error` and `error_offset` are set.
 * With a `scan` from the first pass the tape is sized from its node count and
 * strings it proves plain are pointed at without reading them; a null `scan`
 * sizes the tape from the index and hands every string to the decoder.
 */
bool ravik_build_tree(ravik_doc_t *doc, const uint8_t *input, const ravik_index_t *index, const ravik_scan_t *scan);

/* --- Strings (strings.cpp) ------------------------------------------------ */

/**
 * Validates the string between the quotes at `open_offset` and `close_offset`
 * and fills `node`'s tag and payload: in place when it has no backslash, else
 * decoded into the arena. False: `doc->error` is set (1, 4, 5, 15 or 16).
 */
bool ravik_parse_string(ravik_doc_t *doc, ravik_node_t *node, const uint8_t *input, uint32_t open_offset,
                        uint32_t close_offset);

/**
 * `ravik_parse_string` for the builder. With `utf8_valid` 0 it is the same
 * operation. With 1 the caller vouches that the raw text is well-formed UTF-8
 * (it lies between two quotes of an input proven so), and the per-byte UTF-8
 * check is skipped; a raw control byte is still refused with code 4, the
 * leftmost fault winning once the first backslash is passed.
 */
bool ravik_decode_string(ravik_doc_t *doc, ravik_node_t *node, const uint8_t *input, uint32_t open_offset,
                         uint32_t close_offset, bool utf8_valid);

/** Reads exactly four hex digits at `text` into `out`; false on a non-digit. */
bool ravik_hex4(const uint8_t *text, uint16_t *out);

/* --- Numbers (numbers.cpp) ------------------------------------------------ */

/**
 * Validates and converts the number token spanning [start_offset, end_offset)
 * into `out`. False: `doc->error` is 6 (malformed) or 1 (no memory).
 */
bool ravik_parse_number(ravik_doc_t *doc, const uint8_t *input, uint64_t start_offset, uint64_t end_offset,
                        double *out);

/**
 * `ravik_parse_number` for a caller that knows more of the input may be read:
 * every byte before `readable_end` (at least `end_offset`) is, so digits can
 * be loaded a word at a time up to the token's very end.
 */
bool ravik_parse_number_within(ravik_doc_t *doc, const uint8_t *input, uint64_t start_offset, uint64_t end_offset,
                               uint64_t readable_end, double *out);

/**
 * `ravik_parse_number_within` for a caller that already tried
 * `ravik_number::convert_common_number` on the token and saw it decline:
 * starts at the general walk, so the common case is not read twice.
 */
bool ravik_parse_uncommon_number(ravik_doc_t *doc, const uint8_t *input, uint64_t start_offset, uint64_t end_offset,
                                 uint64_t readable_end, double *out);

/**
 * The double nearest to m x 10^e, without sign. False when the fast converter
 * declines and the caller must use the correctly rounding fallback.
 */
bool ravik_compute_double(uint64_t m, int32_t e, bool truncated, double *out);

#ifdef __cplusplus
}
#endif

#endif /* RAVIK_INTERNAL_H */
