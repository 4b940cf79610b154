#include "document_blocks.h"

#include <cstddef>
#include <cstdlib>

namespace {

// In front of every block: its usable size. Two words, so that the block
// keeps the standard allocator's alignment.
struct BlockHeader {
    std::size_t capacity;
    std::size_t unused;
};

// Released blocks up to this size are kept: a small text's document (its
// record, tape and strings in one block) and a small object's key index.
constexpr std::size_t kKeptBlockBytes = 4096;
constexpr int kKeptBlocksMost = 8;

// The kept blocks, newest last; see `document_hooks` for who may touch them.
BlockHeader *kept_blocks[kKeptBlocksMost] = {};
int kept_count = 0;

BlockHeader *header_of(void *block) { return static_cast<BlockHeader *>(block) - 1; }

// A kept block that holds `size` bytes with no more than as many to spare,
// taken off the list; null when none does. The newest is asked first: it is
// the likeliest to be in the cache still.
BlockHeader *take_kept(std::size_t size) {
    for (int i = kept_count - 1; i >= 0; --i) {
        BlockHeader *kept = kept_blocks[i];
        if (kept->capacity >= size && kept->capacity / 2 <= size) {
            kept_blocks[i] = kept_blocks[--kept_count];
            return kept;
        }
    }
    return nullptr;
}

void *allocate_block(std::size_t size, void *) {
    BlockHeader *header = take_kept(size);
    if (header == nullptr) {
        if (size > SIZE_MAX - sizeof(BlockHeader) - 15) {
            return nullptr;
        }
        const std::size_t capacity = (size + 15) & ~std::size_t{15};
        header = static_cast<BlockHeader *>(std::malloc(sizeof(BlockHeader) + capacity));
        if (header == nullptr) {
            return nullptr;
        }
        header->capacity = capacity;
    }
    return header + 1;
}

// Grown in place where the standard allocator can (a large text's tape), its
// header moving with it.
void *resize_block(void *block, std::size_t size, void *user) {
    if (block == nullptr) {
        return allocate_block(size, user);
    }
    if (size > SIZE_MAX - sizeof(BlockHeader) - 15) {
        return nullptr;
    }
    const std::size_t capacity = (size + 15) & ~std::size_t{15};
    auto *header = static_cast<BlockHeader *>(std::realloc(header_of(block), sizeof(BlockHeader) + capacity));
    if (header == nullptr) {
        return nullptr;
    }
    header->capacity = capacity;
    return header + 1;
}

void release_block(void *block, void *) {
    if (block == nullptr) {
        return;
    }
    BlockHeader *header = header_of(block);
    if (header->capacity <= kKeptBlockBytes && kept_count < kKeptBlocksMost) {
        kept_blocks[kept_count++] = header;
        return;
    }
    std::free(header);
}

const ravik_alloc_t hooks{allocate_block, resize_block, release_block, nullptr};

}  // namespace

const ravik_alloc_t *document_hooks() { return &hooks; }
