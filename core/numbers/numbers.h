/*
 * numbers/numbers.h: validation and conversion of one number token.
 */
#ifndef RAVIK_NUMBERS_H
#define RAVIK_NUMBERS_H

#include "ravik.h"

#ifdef __cplusplus
extern "C" {
#endif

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

#endif /* RAVIK_NUMBERS_H */
