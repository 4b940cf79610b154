// Memory of the documents the module parses.
//
// A loop over many small texts (JSON Lines, one request after another) makes
// and releases a document for each, of about the same size each time. The
// standard allocator serves such a block in a few dozen instructions, but
// with its bookkeeping and the calls into it, that is a tenth of a short
// line's parse. The module therefore hands the core allocator hooks that keep
// a few released blocks and give them to the next document that fits them.
#ifndef RAVIK_BINDINGS_DOCUMENT_BLOCKS_H
#define RAVIK_BINDINGS_DOCUMENT_BLOCKS_H

#include "ravik.h"

/**
 * The hooks every parse of the module installs. Every block comes from the
 * standard allocator with its size noted in front of it; a released block
 * of up to 4 KiB is kept (eight at most) rather than freed, and so are
 * larger ones up to 1 MiB in all (four at most); a kept block is taken
 * again for a request it can hold without wasting more than half of it.
 * Blocks are only taken and released under the interpreter lock, by the one
 * interpreter that may import the module: the module never releases the
 * lock around a parse, and a document is released by its Python object.
 */
const ravik_alloc_t *document_hooks();

#endif
