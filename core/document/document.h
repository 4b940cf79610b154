/*
 * document/document.h: the document record's private operations: its first arena
 * block, its tape, and the parse entry with hooks installed.
 */
#ifndef RAVIK_DOCUMENT_H
#define RAVIK_DOCUMENT_H

#include "ravik.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Size in bytes of the first arena block, header included. */
#define RAVIK_FIRST_BLOCK_SIZE 65544u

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
 * before its first arena block is taken. Null hooks behave as `ravik_parse`.
 * No public entry installs hooks; tests use this to watch every allocation.
 */
ravik_doc_t *ravik_parse_hooked(const uint8_t *input, size_t len, const ravik_alloc_t *hooks);

#ifdef __cplusplus
}
#endif

#endif /* RAVIK_DOCUMENT_H */
