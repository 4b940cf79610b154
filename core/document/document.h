/*
 * document/document.h: the document record's private operations: its creation
 * with the first arena block, its tape, and the parse entries that install
 * hooks or name the first pass's kernel.
 */
#ifndef RAVIK_DOCUMENT_H
#define RAVIK_DOCUMENT_H

#include "first_pass/first_pass.h"
#include "ravik.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Largest size in bytes of the first arena block, header included: that of every text of 3.5 KiB or more. */
#define RAVIK_FIRST_BLOCK_MAX_SIZE 65544u

/**
 * Size in bytes, header included, of the first arena block of a parse of
 * `len` bytes: room for all that such a parse can put in it, its tape when
 * carved from the block (16 bytes a node, at most a node per byte and one
 * more) and its decoded strings (each no longer than its raw text, plus
 * a NUL, rounded up to 8 bytes), but never more than
 * `RAVIK_FIRST_BLOCK_MAX_SIZE`; a larger need grows the arena as usual. A
 * small text thus takes a small block instead of 64 KiB.
 */
uint64_t ravik_first_block_size(uint64_t len);

/**
 * Size in bytes, header included, of the first arena block of a parse of
 * `len` bytes whose first pass found `nodes` tape nodes and `escaped` strings
 * holding a backslash: its tape when that is carved from the block, and room
 * for the escaped strings decoded (each no longer than its raw text, plus a
 * NUL, rounded up to 8 bytes), never more than `RAVIK_FIRST_BLOCK_MAX_SIZE`.
 * Other strings point into the input and take nothing.
 */
uint64_t ravik_first_block_size_for(uint64_t len, uint64_t nodes, uint64_t escaped);

/** Bytes of the document record at the start of its first block's allocation, rounded up to 8. */
#define RAVIK_RECORD_BYTES ((sizeof(ravik_doc_t) + 7) / 8 * 8)

/** The first arena block of a record made by `ravik_doc_new`: right after the record, in the same allocation. */
static inline ravik_arena_block_t *ravik_record_block(const ravik_doc_t *doc) {
    return (ravik_arena_block_t *)((uint8_t *)doc + RAVIK_RECORD_BYTES);
}

/**
 * The document record as every parse entry makes it, with its first arena
 * block of `block_size` bytes (header included) in one allocation through
 * the hooks: `hooks` (null: none) installed, the input recorded, the block
 * attached, every other field zero. Null when the allocation fails.
 */
ravik_doc_t *ravik_doc_new_with_block(const uint8_t *input, uint64_t len, const ravik_alloc_t *hooks,
                                      uint64_t block_size);

/**
 * The record of a text whose first pass found `nodes` tape nodes and
 * `escaped` strings holding a backslash, for the builder to fill: its first
 * block sized by `ravik_first_block_size_for`, and its tape, of `nodes` (at
 * least one), carved from the start of that block when it fits there, as
 * `ravik_tape_alloc` would carve it; else the builder allocates the tape.
 * Null when the allocation fails.
 */
ravik_doc_t *ravik_doc_new_with_tape(const uint8_t *input, uint64_t len, const ravik_alloc_t *hooks, uint64_t nodes,
                                     uint64_t escaped);

/**
 * `ravik_doc_new_with_block` with a block sized by `ravik_first_block_size`.
 * Benchmarks build a tree into one without running a parse.
 */
ravik_doc_t *ravik_doc_new(const uint8_t *input, uint64_t len, const ravik_alloc_t *hooks);

/**
 * Gives a document without a tape its first one, of `capacity` nodes: a small
 * tape is carved from the fresh first arena block and released with it, any
 * other comes from the hooks. False, with the document unchanged, when no
 * memory can be had or the capacity reaches `RAVIK_TAPE_CAPACITY_LIMIT`.
 */
bool ravik_tape_alloc(ravik_doc_t *doc, uint64_t capacity);

/** True when the document's tape was carved from its first arena block. */
bool ravik_tape_in_arena(const ravik_doc_t *doc);

/**
 * `ravik_parse` with the given allocator hooks installed in the document
 * before its first arena block is taken, and its first pass run by `kernel`,
 * which the caller has checked is in `ravik_first_pass_kernels()`. Null hooks
 * are the standard allocator. Tests use it to hold every kernel's documents
 * equal and to watch every allocation of a parse.
 */
ravik_doc_t *ravik_parse_with_kernel(const uint8_t *input, size_t len, ravik_kernel_t kernel,
                                     const ravik_alloc_t *hooks);

#ifdef __cplusplus
}
#endif

#endif /* RAVIK_DOCUMENT_H */
