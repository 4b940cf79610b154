// Parse entries: the document, its structural index (recorded by the first
// pass, first_pass.cpp) and the tree built from it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ravik_internal.h"

namespace {

constexpr uint64_t kMinIndexCapacity = 256;
// Offsets are 32-bit, so longer inputs cannot be described.
constexpr uint64_t kMaxInputLen = 0xFFFFFFFFull;

using Pass = ravik_pass_t;

}  // namespace

namespace {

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

// Creates the zero-filled record with its first arena block; null on failure.
ravik_doc_t *create_document(const uint8_t *input, size_t len, const ravik_alloc_t *hooks) {
    auto *doc = static_cast<ravik_doc_t *>(std::calloc(1, sizeof(ravik_doc_t)));
    if (!doc) return nullptr;
    if (hooks) doc->hooks = *hooks;
    doc->input = input;
    doc->input_len = len;

    auto *block = static_cast<ravik_arena_block_t *>(ravik_hook_alloc(&doc->hooks, RAVIK_FIRST_BLOCK_SIZE));
    if (!block) {
        ravik_doc_free(doc);
        return nullptr;
    }
    block->next = nullptr;
    doc->arena_head = block;
    doc->arena_data = reinterpret_cast<uint8_t *>(block) + sizeof(ravik_arena_block_t);
    doc->arena_capacity = RAVIK_FIRST_BLOCK_SIZE - sizeof(ravik_arena_block_t);
    doc->arena_used = 0;
    return doc;
}

void parse_into(ravik_doc_t *doc, const uint8_t *input, uint64_t len) {
    ravik_index_t index{};
    index.hooks = &doc->hooks;
    index.capacity = len / 8 < kMinIndexCapacity ? kMinIndexCapacity : len / 8;
    index.offsets = static_cast<uint32_t *>(ravik_hook_alloc(&doc->hooks, 4 * index.capacity));
    if (!index.offsets) {
        fail_document(doc, RAVIK_ERR_NOMEM, 0);
        return;
    }

    ravik_scan_t scan{};
    const uint64_t scan_bytes = 8 * ravik_scan_words(len);
    scan.escaped = static_cast<uint64_t *>(ravik_hook_alloc(&doc->hooks, scan_bytes));
    if (!scan.escaped) {
        ravik_hook_free(index.hooks, index.offsets);
        fail_document(doc, RAVIK_ERR_NOMEM, 0);
        return;
    }
    std::memset(scan.escaped, 0, scan_bytes);

    const Pass pass = ravik_first_pass(input, len, &index, &scan);
    if (pass == RAVIK_PASS_COMPLETE && index.count > 0) {
        ravik_build_tree(doc, input, &index, &scan);
    } else if (pass == RAVIK_PASS_NOMEM) {
        fail_document(doc, RAVIK_ERR_NOMEM, len);
    } else {
        fail_document(doc, all_whitespace(input, len) ? RAVIK_ERR_EMPTY : RAVIK_ERR_UNEXPECTED, len);
    }

    ravik_hook_free(&doc->hooks, scan.escaped);
    if (!index.borrowed) ravik_hook_free(index.hooks, index.offsets);
}

}  // namespace

extern "C" ravik_doc_t *ravik_parse_hooked(const uint8_t *input, size_t len, const ravik_alloc_t *hooks) {
    ravik_doc_t *doc = create_document(input, len, hooks);
    if (!doc) return nullptr;
    if (static_cast<uint64_t>(len) > kMaxInputLen) {
        fail_document(doc, RAVIK_ERR_TOO_LARGE, 0);
        return doc;
    }
    parse_into(doc, input, len);
    return doc;
}

extern "C" ravik_doc_t *ravik_parse(const uint8_t *input, size_t len) {
    return ravik_parse_hooked(input, len, nullptr);
}

namespace {

// Size of an open file by seeking to its end; -1 when it cannot be taken
// (directories, pipes and the like).
long file_size(FILE *file) {
    if (std::fseek(file, 0, SEEK_END) != 0) return -1;
    const long size = std::ftell(file);
    if (size < 0 || std::fseek(file, 0, SEEK_SET) != 0) return -1;
    return size;
}

// Opens a regular file for binary reading. Anything else is refused before it
// is read: a FIFO would block forever and a directory has no size to take.
FILE *open_regular_file(const char *path) {
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    FILE *file = ::fdopen(fd, "rb");
    if (!file) ::close(fd);
    return file;
}

}  // namespace

extern "C" ravik_doc_t *ravik_parse_file(const char *path) {
    FILE *file = open_regular_file(path);
    if (!file) return nullptr;

    const long size = file_size(file);
    if (size < 0) {
        std::fclose(file);
        return nullptr;
    }
    auto *buffer = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(size) + 1));
    if (!buffer) {
        std::fclose(file);
        return nullptr;
    }
    const size_t got = std::fread(buffer, 1, static_cast<size_t>(size), file);
    const bool read_error = std::ferror(file) != 0;
    std::fclose(file);
    if (got != static_cast<size_t>(size) || read_error) {
        std::free(buffer);
        return nullptr;
    }
    buffer[size] = 0;

    ravik_doc_t *doc = ravik_parse(buffer, static_cast<size_t>(size));
    if (!doc) {
        std::free(buffer);
        return nullptr;
    }
    doc->owned_input = buffer;
    return doc;
}
