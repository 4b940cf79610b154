/*
 * builder/builder.h: the second pass, which walks the structural index and writes
 * the tape.
 */
#ifndef RAVIK_BUILDER_H
#define RAVIK_BUILDER_H

#include "first_pass/first_pass.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Second pass: walks the structural index and writes the tape. Returns true
 * when the document is valid; otherwise `error` and `error_offset` are set.
 * With a `scan` from the first pass the tape is sized from its node count and
 * strings it proves plain are pointed at without reading them; a null `scan`
 * sizes the tape from the index and hands every string to the decoder.
 */
bool ravik_build_tree(ravik_doc_t *doc, const uint8_t *input, const ravik_index_t *index, const ravik_scan_t *scan);

#ifdef __cplusplus
}
#endif

#endif /* RAVIK_BUILDER_H */
