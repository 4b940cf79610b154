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

// Larger released blocks are kept too, up to this many bytes in all: a
// mid-sized text's index, first block and tape. Given back to the standard
// allocator, they joined the top of its heap, which it handed back to the
// system at every parse once more than 128 KiB lay free there; taking it
// again faulted every page in anew (a loop over 20 KiB texts ran four times
// slower). Texts larger than this use blocks the allocator maps and unmaps
// on their own, after which it raises its own thresholds.
constexpr std::size_t kKeptLargeBytesMost = std::size_t{1} << 20;
constexpr int kKeptLargeBlocksMost = 4;

// The kept blocks, newest last, small and large apart; see `document_hooks`
// for who may touch them.
BlockHeader *kept_blocks[kKeptBlocksMost] = {};
int kept_count = 0;
BlockHeader *kept_large_blocks[kKeptLargeBlocksMost] = {};
int kept_large_count = 0;
std::size_t kept_large_bytes = 0;

BlockHeader *header_of(void *block) { return static_cast<BlockHeader *>(block) - 1; }

// A block of `kept` that holds `size` bytes with no more than as many to
// spare, taken off the list; null when none does. The newest is asked first:
// it is the likeliest to be in the cache still.
BlockHeader *take_from(BlockHeader **kept, int *count, std::size_t size) {
    for (int i = *count - 1; i >= 0; --i) {
        BlockHeader *block = kept[i];
        if (block->capacity >= size && block->capacity / 2 <= size) {
            kept[i] = kept[--*count];
            return block;
        }
    }
    return nullptr;
}

BlockHeader *take_kept(std::size_t size) {
    if (size <= kKeptBlockBytes) {
        return take_from(kept_blocks, &kept_count, size);
    }
    BlockHeader *block = take_from(kept_large_blocks, &kept_large_count, size);
    if (block != nullptr) {
        kept_large_bytes -= block->capacity;
    }
    return block;
}

// Whether a released block goes to a list rather than back to the allocator.
bool keep(BlockHeader *block) {
    if (block->capacity <= kKeptBlockBytes) {
        if (kept_count == kKeptBlocksMost) {
            return false;
        }
        kept_blocks[kept_count++] = block;
        return true;
    }
    if (kept_large_count == kKeptLargeBlocksMost || block->capacity > kKeptLargeBytesMost - kept_large_bytes) {
        return false;
    }
    kept_large_blocks[kept_large_count++] = block;
    kept_large_bytes += block->capacity;
    return true;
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
    if (!keep(header)) {
        std::free(header);
    }
}

const ravik_alloc_t hooks{allocate_block, resize_block, release_block, nullptr};

}  // namespace

const ravik_alloc_t *document_hooks() { return &hooks; }
