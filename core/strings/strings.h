/*
 * strings/strings.h: validation and decoding of one string token into its node.
 */
#ifndef RAVIK_STRINGS_H
#define RAVIK_STRINGS_H

#include "first_pass/first_pass.h"
#include "ravik.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Validates the string between the quotes at `open_offset` and `close_offset`
 * and fills `node`'s tag and payload: in place when it has no backslash, else
 * decoded into the document's arena. Returns RAVIK_OK, or the code of the
 * failure (1, 4, 5, 15 or 16) with the node untouched; the document's error
 * is the caller's to set.
 *
 * `utf8_proven`: the caller vouches that the raw text is well-formed UTF-8
 * (it lies between two quotes of an input proven so), and the per-byte UTF-8
 * check is skipped; a raw control byte is still refused with code 4, the
 * leftmost fault winning. The text is then decoded into the arena at once,
 * since such a caller only sends texts holding a backslash: one without any
 * is still pointed at in place, but its block is taken (and code 1 possible).
 */
ravik_error_t ravik_parse_string(ravik_doc_t *doc, ravik_node_t *node, const uint8_t *input, uint32_t open_offset,
                                 uint32_t close_offset, bool utf8_proven);

/**
 * Decodes the string between the quotes at `open_offset` and `close_offset`
 * of a text proven well-formed UTF-8, as `ravik_parse_string` with
 * `utf8_proven` set does.
 */
typedef ravik_error_t (*ravik_proven_decoder_t)(ravik_doc_t *doc, ravik_node_t *node, const uint8_t *input,
                                                uint32_t open_offset, uint32_t close_offset);

/**
 * The proven-text decoder for a parse whose first pass ran with `kernel`:
 * its plain runs are copied with the widest vectors that kernel's
 * instruction sets have (which the caller has checked this CPU runs).
 */
ravik_proven_decoder_t ravik_proven_decoder_for(ravik_kernel_t kernel);

/* Each width of proven-text decoder, for the tests that hold them equal:
 * eight-byte words then single bytes (the reference), the x86-64 baseline
 * (SSE2; the words elsewhere), and on x86-64 the 32-byte AVX2 one and the
 * 64-byte AVX-512 (F, BW) one. */
ravik_error_t ravik_decode_proven_words(ravik_doc_t *doc, ravik_node_t *node, const uint8_t *input,
                                        uint32_t open_offset, uint32_t close_offset);
ravik_error_t ravik_decode_proven_baseline(ravik_doc_t *doc, ravik_node_t *node, const uint8_t *input,
                                           uint32_t open_offset, uint32_t close_offset);
#if defined(__x86_64__)
ravik_error_t ravik_decode_proven_avx2(ravik_doc_t *doc, ravik_node_t *node, const uint8_t *input, uint32_t open_offset,
                                       uint32_t close_offset);
ravik_error_t ravik_decode_proven_avx512(ravik_doc_t *doc, ravik_node_t *node, const uint8_t *input,
                                         uint32_t open_offset, uint32_t close_offset);
#endif

/** Reads exactly four hex digits at `text` into `out`; false on a non-digit. */
bool ravik_hex4(const uint8_t *text, uint16_t *out);

#ifdef __cplusplus
}
#endif

#endif /* RAVIK_STRINGS_H */
