// Parse entries: the document, its structural index (recorded by the first
// pass, first_pass/) and the tree built from it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "document/document.h"
#include "first_pass/first_pass.h"
#include "builder/builder.h"
#include "common/text.h"

namespace {

// Offsets are 32-bit, so longer inputs cannot be described.
constexpr uint64_t kMaxInputLen = 0xFFFFFFFFull;

bool all_whitespace(const uint8_t *in, uint64_t len) {
    for (uint64_t i = 0; i < len; ++i) {
        if (!ravik_is_space(in[i])) return false;
    }
    return true;
}

void fail_document(ravik_doc_t *doc, ravik_error_t code, uint64_t offset) {
    doc->valid = 0;
    doc->error = code;
    doc->error_offset = offset;
}

}  // namespace

namespace {

// Inputs up to this length keep the parse's temporaries in automatic storage,
// so that a small parse allocates only what the document keeps.
constexpr uint64_t kLocalScratchInput = 2048;

// Mark words of the texts whose marks are cleared without a call: up to three blocks.
constexpr uint64_t kFewMarkWords = 4;

// Automatic storage for the temporaries of a small input; left uninitialised,
// since the pass writes the index and only the marks are cleared. `blocks`
// holds the input padded to whole blocks and the builder's room after them
// (`whole_blocks`), a block of it kept for that room so that the record's
// size stays whole blocks.
static_assert(RAVIK_BUILD_COPY_ROOM <= 64, "the builder's room fits in the block kept for it");
struct LocalScratch {
    uint64_t escaped[kLocalScratchInput / 64 + 1];
    uint32_t offsets[kLocalScratchInput];
    alignas(64) uint8_t blocks[kLocalScratchInput + 64];
};

// The temporaries of one parse: the structural index and the first pass's
// escape marks. The index has one entry per input byte, since every entry
// takes a byte of its own, so it is never outgrown; the pages the pass does
// not reach are never touched and cost no memory. It is marked borrowed
// because it never owns its array: the marks and the offsets share one block
// (or the caller's automatic storage) and are released together.
//
// One block that never grows is also what keeps a loop of parses free of
// page faults: it is the largest block a parse frees, so after the first
// parse the allocator's dynamic mmap threshold rises past it, later parses
// take it from the heap, and everything a parse gives back stays below the
// trim threshold (twice that block), so the heap keeps its pages.
struct Scratch {
    ravik_index_t index{};
    ravik_scan_t scan{};
    void *block = nullptr;  // the hooks block holding the marks (and the offsets, when borrowed)
};

// The largest block glibc's allocator takes from its heap once it has freed
// one as large: its dynamic mmap threshold follows freed mapped blocks only
// while they stay below 32 MiB (on 64-bit hosts), and a larger block is
// mapped afresh, its pages faulted in again, on every parse. Two pages less,
// for the allocator's header and its rounding to whole pages.
constexpr uint64_t kLargestHeapBlock = (uint64_t{32} << 20) - 8192;

// Whether an input's temporaries fit in automatic storage (`LocalScratch`).
bool fits_local_scratch(uint64_t len) {
    return len <= kLocalScratchInput && ravik_scan_words(len) <= sizeof(LocalScratch::escaped) / 8;
}

// Points `scratch` at `local`, for an input that fits it, read by the pass as
// `pass_len` bytes (`whole_blocks`). The index is given all of `local`'s
// entries, more than the input can need, so that the pass writes every block
// the fast way, with room for the junk past its last entry.
void take_local_scratch(const ravik_alloc_t *hooks, uint64_t pass_len, LocalScratch *local, Scratch *scratch) {
    ravik_index_t &index = scratch->index;
    index.hooks = hooks;
    index.capacity = kLocalScratchInput;
    index.borrowed = 1;
    index.offsets = local->offsets;
    scratch->scan.escaped = local->escaped;
    // A text of a few blocks has its marks cleared by two stores rather than
    // a call whose start-up costs more than the clearing.
    const uint64_t words = ravik_scan_words(pass_len);
    if (words <= kFewMarkWords) {
        std::memset(scratch->scan.escaped, 0, 8 * kFewMarkWords);
    } else {
        std::memset(scratch->scan.escaped, 0, 8 * words);
    }
}

// Points `scratch` at room for an input too long for automatic storage: one
// block from the document's hooks, or, for an input so long that one block
// would pass `kLargestHeapBlock`, an index of its own that stays below it and
// grows should the text need more. False when a block cannot be had.
bool take_heap_scratch(ravik_doc_t *doc, uint64_t len, Scratch *scratch) {
    const uint64_t words = ravik_scan_words(len);
    const uint64_t one_block = 8 * words + 4 * len;
    ravik_index_t &index = scratch->index;
    index.hooks = &doc->hooks;
    index.capacity = len;
    index.borrowed = 1;
    if (one_block <= kLargestHeapBlock) {
        scratch->block = ravik_hook_alloc(&doc->hooks, static_cast<size_t>(one_block));
        if (!scratch->block) return false;
        scratch->scan.escaped = static_cast<uint64_t *>(scratch->block);
        index.offsets = reinterpret_cast<uint32_t *>(scratch->scan.escaped + words);
    } else {
        index.capacity = len < kLargestHeapBlock / 4 ? len : kLargestHeapBlock / 4;
        index.borrowed = 0;
        index.offsets = static_cast<uint32_t *>(ravik_hook_alloc(&doc->hooks, static_cast<size_t>(4 * index.capacity)));
        if (!index.offsets) return false;
        scratch->block = ravik_hook_alloc(&doc->hooks, static_cast<size_t>(8 * words));
        if (!scratch->block) {
            ravik_hook_free(&doc->hooks, index.offsets);
            return false;
        }
        scratch->scan.escaped = static_cast<uint64_t *>(scratch->block);
    }
    std::memset(scratch->scan.escaped, 0, 8 * words);
    return true;
}

void release_scratch(ravik_doc_t *doc, Scratch *scratch) {
    if (!scratch->index.borrowed) ravik_hook_free(&doc->hooks, scratch->index.offsets);
    if (scratch->block) ravik_hook_free(&doc->hooks, scratch->block);
}

// Runs both passes into `doc` with the temporaries in `scratch`, which the caller releases.
void build_into(ravik_doc_t *doc, const uint8_t *input, uint64_t len, ravik_pass_t pass, Scratch *scratch) {
    if (pass == RAVIK_PASS_COMPLETE && scratch->index.count > 0) {
        ravik_build_tree(doc, input, &scratch->index, &scratch->scan);
    } else if (pass == RAVIK_PASS_NOMEM) {
        fail_document(doc, RAVIK_ERR_NOMEM, len);
    } else {
        fail_document(doc, all_whitespace(input, len) ? RAVIK_ERR_EMPTY : RAVIK_ERR_UNEXPECTED, len);
    }
}

// The input as the first pass with `kernel` reads it: where it ends inside a
// block, a copy padded with spaces to the block's end, which neither start a
// token nor close a string, so that the pass records what it would from the
// input itself. Kernels that copy a last partial block themselves do it
// right before loading it, in a call around which they save their vector
// registers: for a small text, whose every block is read once, one copy
// ahead of the pass costs less. A text of one or two blocks is read as it is
// by the kernels that load its last block masked. `*pass_len` is the length
// the pass is given. The spaces run on past the last block for the builder,
// which reads a number near the text's end from the copy (`parse_small`).
const uint8_t *whole_blocks(const uint8_t *input, uint64_t len, ravik_kernel_t kernel, LocalScratch *local,
                            uint64_t *pass_len) {
    const uint64_t padded = (len + 63) & ~uint64_t{63};
    *pass_len = len;
    if (padded == len || (len <= RAVIK_FIRST_PASS_FEW_BLOCKS && ravik_first_pass_loads_partial_blocks(kernel))) {
        return input;
    }
    *pass_len = padded;
    // The last block and the builder's room are filled with spaces first,
    // by stores of a known size, and the text copied over them: one call
    // instead of two.
    std::memset(local->blocks + padded - 64, ' ', 64 + RAVIK_BUILD_COPY_ROOM);
    std::memcpy(local->blocks, input, len);
    return local->blocks;
}

// Strings whose raw text holds a backslash: the only ones decoded into the arena.
uint64_t escaped_strings(const ravik_scan_t &scan, uint64_t len) {
    uint64_t count = 0;
    for (uint64_t w = 0; w < ravik_scan_words(len); ++w) {
        // Marks are few, and the module is built for any x86-64: no popcount instruction.
        for (uint64_t marks = scan.escaped[w]; marks != 0; marks &= marks - 1) ++count;
    }
    return count;
}

// A text whose temporaries fit in automatic storage: the first pass runs
// before the document exists, so that its first block is sized from what the
// pass found (nodes and escaped strings) rather than from the length alone.
// A small document held for long then holds little more than its tape.
ravik_doc_t *parse_small(const uint8_t *input, uint64_t len, ravik_kernel_t kernel, const ravik_alloc_t *hooks) {
    LocalScratch local;
    Scratch scratch;
    const ravik_alloc_t no_hooks{};
    uint64_t pass_len = 0;
    const uint8_t *blocks = whole_blocks(input, len, kernel, &local, &pass_len);
    take_local_scratch(hooks ? hooks : &no_hooks, pass_len, &local, &scratch);
    const ravik_pass_t pass = ravik_first_pass_with(kernel, blocks, pass_len, &scratch.index, &scratch.scan, nullptr);
    // Only a text the builder will walk needs a tape.
    ravik_doc_t *doc =
        pass == RAVIK_PASS_COMPLETE && scratch.index.count > 0
            ? ravik_doc_new_with_tape(input, len, hooks, scratch.scan.nodes, escaped_strings(scratch.scan, len))
            : ravik_doc_new_with_block(input, len, hooks, ravik_first_block_size_for(len, 0, 0));
    if (!doc) return nullptr;
    scratch.index.hooks = &doc->hooks;
    // The builder reads a number too near the text's end for its window in
    // place from the padded copy, which it finds as the document's input
    // while it builds (`ravik_build_tree`); without a copy, that is the text.
    doc->input = blocks;
    build_into(doc, input, len, pass, &scratch);
    doc->input = input;
    return doc;
}

// A text too long for automatic storage: the document first, sized from the
// length, then both passes with temporaries from its hooks. Out of line, so
// that the entry a small text goes through saves no registers for it and
// calls parse_small as its last act.
[[gnu::noinline]] ravik_doc_t *parse_large(const uint8_t *input, uint64_t len, ravik_kernel_t kernel,
                                           const ravik_alloc_t *hooks) {
    ravik_doc_t *doc = ravik_doc_new(input, len, hooks);
    if (!doc) return nullptr;
    Scratch scratch;
    if (!take_heap_scratch(doc, len, &scratch)) {
        fail_document(doc, RAVIK_ERR_NOMEM, 0);
        return doc;
    }
    const ravik_pass_t pass = ravik_first_pass_with(kernel, input, len, &scratch.index, &scratch.scan, nullptr);
    build_into(doc, input, len, pass, &scratch);
    release_scratch(doc, &scratch);
    return doc;
}

// The document for an input too long for 32-bit offsets: refused on its
// length alone, before anything is read or allocated for it.
ravik_doc_t *too_large_document(const uint8_t *input, uint64_t len, const ravik_alloc_t *hooks) {
    ravik_doc_t *doc = ravik_doc_new(input, len, hooks);
    if (doc) fail_document(doc, RAVIK_ERR_TOO_LARGE, 0);
    return doc;
}

}  // namespace

extern "C" ravik_doc_t *ravik_parse_with_kernel(const uint8_t *input, size_t len, ravik_kernel_t kernel,
                                                const ravik_alloc_t *hooks) {
    if (static_cast<uint64_t>(len) > kMaxInputLen) return too_large_document(input, len, hooks);
    if (fits_local_scratch(len)) return parse_small(input, len, kernel, hooks);
    return parse_large(input, len, kernel, hooks);
}

extern "C" ravik_doc_t *ravik_parse_hooked(const uint8_t *input, size_t len, const ravik_alloc_t *hooks) {
    return ravik_parse_with_kernel(input, len, ravik_first_pass_best_kernel(), hooks);
}

extern "C" ravik_doc_t *ravik_parse(const uint8_t *input, size_t len) {
    return ravik_parse_hooked(input, len, nullptr);
}

namespace {

// Opens a regular file for binary reading and tells the size it reports.
// Anything else is refused before it is read: a FIFO would block forever and
// a directory has no content to read.
FILE *open_regular_file(const char *path, uint64_t *reported_size) {
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    FILE *file = ::fdopen(fd, "rb");
    if (!file) {
        ::close(fd);
        return nullptr;
    }
    *reported_size = info.st_size > 0 ? static_cast<uint64_t>(info.st_size) : 0;
    return file;
}

// The first buffer for a file that reports no size, as files under /proc do:
// one page, the unit in which such files are produced.
constexpr uint64_t kUnknownSizeBuffer = 4096;

// The most a buffer holds: one byte past the longest input, which tells that
// a file is too long without reading any more of it, and the NUL after it.
constexpr uint64_t kLargestFileBuffer = kMaxInputLen + 2;

enum class FileRead { kComplete, kTooLarge, kFailed };

// Reads `file` to its end into a malloc'd buffer with a NUL after the last
// byte. The reported size is only the first guess: /proc reports 0, sysfs a
// page, and FUSE or network file systems whatever they like. A file that
// tells the truth is read in one call, one byte more than its size being
// asked for so that its end shows without a second buffer; any other grows
// the buffer by doubling. Stops with kTooLarge, the buffer released, as soon
// as more than kMaxInputLen bytes have been read.
FileRead read_to_end(FILE *file, uint64_t reported_size, uint8_t **buffer_out, uint64_t *length_out) {
    uint64_t capacity = reported_size + 2 > kUnknownSizeBuffer ? reported_size + 2 : kUnknownSizeBuffer;
    auto *buffer = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(capacity)));
    if (!buffer) return FileRead::kFailed;
    uint64_t length = 0;
    for (;;) {
        const size_t wanted = static_cast<size_t>(capacity - 1 - length);  // the last byte is kept for the NUL
        const size_t got = std::fread(buffer + length, 1, wanted, file);
        length += got;
        if (got < wanted) break;  // end of file, or an error told apart below
        if (length > kMaxInputLen) {
            std::free(buffer);
            *length_out = length;
            return FileRead::kTooLarge;
        }
        capacity = capacity > kLargestFileBuffer / 2 ? kLargestFileBuffer : 2 * capacity;
        auto *grown = static_cast<uint8_t *>(std::realloc(buffer, static_cast<size_t>(capacity)));
        if (!grown) {
            std::free(buffer);
            return FileRead::kFailed;
        }
        buffer = grown;
    }
    if (std::ferror(file)) {
        std::free(buffer);
        return FileRead::kFailed;
    }
    buffer[length] = 0;
    *buffer_out = buffer;
    *length_out = length;
    return FileRead::kComplete;
}

}  // namespace

extern "C" ravik_doc_t *ravik_parse_file(const char *path) {
    uint64_t reported_size = 0;
    FILE *file = open_regular_file(path, &reported_size);
    if (!file) return nullptr;
    if (reported_size > kMaxInputLen) {
        // Refused on its size, before any of it is allocated or read.
        std::fclose(file);
        return too_large_document(nullptr, reported_size, nullptr);
    }

    uint8_t *buffer = nullptr;
    uint64_t length = 0;
    const FileRead read = read_to_end(file, reported_size, &buffer, &length);
    std::fclose(file);
    if (read == FileRead::kFailed) return nullptr;
    if (read == FileRead::kTooLarge) return too_large_document(nullptr, length, nullptr);

    ravik_doc_t *doc = ravik_parse(buffer, static_cast<size_t>(length));
    if (!doc) {
        std::free(buffer);
        return nullptr;
    }
    doc->owned_input = buffer;
    return doc;
}
