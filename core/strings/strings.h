/*
 * strings/strings.h: validation and decoding of one string token into its node.
 */
#ifndef RAVIK_STRINGS_H
#define RAVIK_STRINGS_H

#include "ravik.h"

#ifdef __cplusplus
extern "C" {
#endif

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

#ifdef __cplusplus
}
#endif

#endif /* RAVIK_STRINGS_H */
