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

/** Spaces after the text in the copy a parse may record as `doc->input` for `ravik_build_tree`. */
#define RAVIK_BUILD_COPY_ROOM 32

/**
 * Second pass: walks the structural index and writes the tape. Returns true
 * when the document is valid; otherwise `error` and `error_offset` are set.
 * With a `scan` from the first pass the tape is sized from its node count and
 * strings it proves plain are pointed at without reading them; a null `scan`
 * sizes the tape from the index and hands every string to the decoder.
 * The text is read at `input`. When `doc->input` is not `input`, it is a
 * copy of the text followed by at least `RAVIK_BUILD_COPY_ROOM` spaces, from
 * which a number too near the text's end to be read in place the fast way
 * is read; no node points into it.
 */
bool ravik_build_tree(ravik_doc_t *doc, const uint8_t *input, const ravik_index_t *index, const ravik_scan_t *scan);

#ifdef __cplusplus
}
#endif

#endif /* RAVIK_BUILDER_H */
