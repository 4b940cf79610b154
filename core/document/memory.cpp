// Memory of a document: allocator hooks, node tape growth, the string arena
// and the release of everything a document owns.
#include <cstdlib>
#include <cstring>

#include "common/bits.h"
#include "document/document.h"

namespace {

constexpr uint64_t kFirstTapeCapacity = 128;
constexpr uint64_t kBlockHeader = sizeof(ravik_arena_block_t);
constexpr uint64_t kFreshBlockData = 65536;

static_assert(sizeof(ravik_arena_block_t) == 8, "an arena block header is 8 bytes");

}  // namespace

extern "C" void *ravik_hook_alloc(const ravik_alloc_t *hooks, size_t size) {
    if (hooks && hooks->alloc) return hooks->alloc(size, hooks->user);
    return std::malloc(size);
}

extern "C" void ravik_hook_free(const ravik_alloc_t *hooks, void *ptr) {
    if (hooks && hooks->free) {
        hooks->free(ptr, hooks->user);
        return;
    }
    std::free(ptr);
}

extern "C" void *ravik_realloc(const ravik_alloc_t *hooks, void *ptr, size_t old_size, size_t new_size) {
    if (!hooks) return std::realloc(ptr, new_size);
    if (hooks->realloc) return hooks->realloc(ptr, new_size, hooks->user);
    if (!hooks->alloc) return std::realloc(ptr, new_size);

    void *fresh = hooks->alloc(new_size, hooks->user);
    if (!fresh) return nullptr;
    if (ptr) {
        std::memcpy(fresh, ptr, old_size < new_size ? old_size : new_size);
        // Without a free hook the old block goes back to the standard
        // allocator, like every other release in the core.
        ravik_hook_free(hooks, ptr);
    }
    return fresh;
}

namespace {

// Largest tape carved from the first arena block, which every document holds
// anyway: a small parse then makes no allocation for its tape (a malloc and
// free pair is a fifth of a 20-byte parse). A block sized for its text has
// room for that text's tape beside its decoded strings; in the largest block
// three quarters stay free for strings.
constexpr uint64_t kArenaTapeBytes = kFreshBlockData / 4;

ravik_arena_block_t *oldest_block(const ravik_doc_t *doc) {
    ravik_arena_block_t *block = doc->arena_head;
    while (block && block->next) block = block->next;
    return block;
}

// Moves a tape carved from the arena into a block of its own; the arena's
// copy is abandoned with the rest of the block.
void *move_tape_out_of_arena(ravik_doc_t *doc, uint64_t bytes) {
    void *tape = ravik_hook_alloc(&doc->hooks, static_cast<size_t>(bytes));
    if (tape) std::memcpy(tape, doc->tape, doc->tape_capacity * sizeof(ravik_node_t));
    return tape;
}

}  // namespace

// A tape carved from the arena starts the oldest block's data area, which no
// separately allocated tape can do while that block is alive.
extern "C" bool ravik_tape_in_arena(const ravik_doc_t *doc) {
    const ravik_arena_block_t *first = oldest_block(doc);
    return doc->tape && first &&
           reinterpret_cast<const uint8_t *>(doc->tape) == reinterpret_cast<const uint8_t *>(first) + kBlockHeader;
}

extern "C" uint64_t ravik_first_block_size(uint64_t len) {
    const uint64_t most_data = kFreshBlockData;
    if (len >= most_data) return kBlockHeader + most_data;
    // Tape: a node per byte at most (unclosed brackets write one each), and
    // one more. Decoded strings: an escaped string of n raw bytes spans
    // n + 2 >= 4 input bytes and takes at most n + 8 arena bytes, so all of
    // them take at most 2.5 * len.
    const uint64_t tape = 16 * (len + 1);
    const uint64_t strings = len * 5 / 2 + 8;
    const uint64_t data = (tape + strings + 7) & ~uint64_t{7};
    return kBlockHeader + (data < most_data ? data : most_data);
}

extern "C" uint64_t ravik_first_block_size_for(uint64_t len, uint64_t nodes, uint64_t escaped) {
    const uint64_t tape_bytes = 16 * (nodes ? nodes : 1);
    const uint64_t tape = tape_bytes <= kArenaTapeBytes ? tape_bytes : 0;
    const uint64_t strings = escaped ? len + 8 * escaped : 0;
    const uint64_t data = (tape + strings + 7) & ~uint64_t{7};
    return kBlockHeader + (data < kFreshBlockData ? data : kFreshBlockData);
}

namespace {

// Whether a first tape of `bytes` is carved from the document's first arena
// block. Only from a fresh one: its data area then starts with the tape.
// Only when it fits: a tape in a second block could not be told apart from
// one allocated on its own.
bool carves_first_tape(const ravik_doc_t *doc, uint64_t bytes) {
    const bool fresh_arena = doc->arena_head && !doc->arena_head->next && doc->arena_used == 0;
    return fresh_arena && bytes <= kArenaTapeBytes && bytes <= doc->arena_capacity;
}

}  // namespace

extern "C" bool ravik_tape_alloc(ravik_doc_t *doc, uint64_t capacity) {
    if (capacity >= RAVIK_TAPE_CAPACITY_LIMIT) return false;
    const uint64_t bytes = capacity * sizeof(ravik_node_t);
    void *tape = carves_first_tape(doc, bytes) ? ravik_arena_alloc(doc, static_cast<size_t>(bytes))
                                               : ravik_hook_alloc(&doc->hooks, static_cast<size_t>(bytes));
    if (!tape) return false;
    doc->tape = static_cast<ravik_node_t *>(tape);
    doc->tape_capacity = capacity;
    return true;
}

// --- Creation -------------------------------------------------------------------

namespace {

// A record with nothing in it yet but its input, hooks and first arena
// block, an empty one of `block_size` bytes right after the record. Written
// field by field rather than cleared as a block: the compiler clears a block
// this size with a string store, whose start-up costs more than all these
// stores, a tenth of a small parse.
static_assert(sizeof(ravik_doc_t) == 152, "a field added to the record needs its blank value below");
void blank_record(ravik_doc_t *doc, const uint8_t *input, uint64_t len, const ravik_alloc_t &hooks,
                  uint64_t block_size) {
    auto *block = ravik_record_block(doc);
    block->next = nullptr;
    doc->root = ravik_value_t{nullptr, 0};
    doc->tape = nullptr;
    doc->tape_size = 0;
    doc->tape_capacity = 0;
    doc->input = input;
    doc->input_len = len;
    doc->valid = 0;
    doc->error = RAVIK_OK;
    doc->error_offset = 0;
    doc->arena_head = block;
    doc->arena_capacity = block_size - sizeof(ravik_arena_block_t);
    doc->arena_used = 0;
    doc->arena_data = reinterpret_cast<uint8_t *>(block) + sizeof(ravik_arena_block_t);
    doc->hooks = hooks;
    doc->external_storage = 0;
    doc->owned_input = nullptr;
}

}  // namespace

extern "C" ravik_doc_t *ravik_doc_new_with_block(const uint8_t *input, uint64_t len, const ravik_alloc_t *hooks,
                                                 uint64_t block_size) {
    // The record and its first arena block are one allocation: the record
    // first, the block's header after it.
    const ravik_alloc_t installed = hooks ? *hooks : ravik_alloc_t{};
    void *memory = ravik_hook_alloc(&installed, static_cast<size_t>(RAVIK_RECORD_BYTES + block_size));
    if (!memory) return nullptr;
    auto *doc = static_cast<ravik_doc_t *>(memory);
    blank_record(doc, input, len, installed, block_size);
    return doc;
}

extern "C" ravik_doc_t *ravik_doc_new(const uint8_t *input, uint64_t len, const ravik_alloc_t *hooks) {
    return ravik_doc_new_with_block(input, len, hooks, ravik_first_block_size(len));
}

extern "C" ravik_doc_t *ravik_doc_new_with_tape(const uint8_t *input, uint64_t len, const ravik_alloc_t *hooks,
                                                uint64_t nodes, uint64_t escaped) {
    ravik_doc_t *doc = ravik_doc_new_with_block(input, len, hooks, ravik_first_block_size_for(len, nodes, escaped));
    if (!doc) return nullptr;
    // The tape the builder would carve for a document without one (a node
    // at least), carved where the block is known to be fresh: through the
    // builder it took two calls that tested that again. A tape too large for
    // the block is left to the builder, which allocates it once.
    const uint64_t capacity = nodes ? nodes : 1;
    const uint64_t bytes = capacity * sizeof(ravik_node_t);
    if (carves_first_tape(doc, bytes)) {
        doc->tape = reinterpret_cast<ravik_node_t *>(doc->arena_data);
        doc->tape_capacity = capacity;
        doc->arena_used = bytes;
    }
    return doc;
}

extern "C" bool ravik_tape_reserve(ravik_doc_t *doc, uint64_t needed) {
    if (needed <= doc->tape_capacity) return true;
    if (doc->external_storage) return false;

    uint64_t capacity = doc->tape_capacity ? 2 * doc->tape_capacity : kFirstTapeCapacity;
    if (capacity < needed) capacity = needed;
    if (capacity >= RAVIK_TAPE_CAPACITY_LIMIT) return false;

    const uint64_t bytes = capacity * sizeof(ravik_node_t);
    void *tape = ravik_tape_in_arena(doc)
                     ? move_tape_out_of_arena(doc, bytes)
                     : ravik_realloc(&doc->hooks, doc->tape, doc->tape_capacity * sizeof(ravik_node_t), bytes);
    if (!tape) return false;
    doc->tape = static_cast<ravik_node_t *>(tape);
    doc->tape_capacity = capacity;
    return true;
}

namespace {

// Total bytes (header included) of the block that must follow the current
// one to satisfy a request of `rounded` bytes, or 0 when it overflows.
uint64_t next_block_total(uint64_t current_capacity, uint64_t rounded) {
    if (rounded > UINT64_MAX - kBlockHeader) return 0;
    uint64_t total = current_capacity ? 2 * current_capacity : kFreshBlockData;
    if (total < rounded + kBlockHeader) {
        const uint64_t with_room = rounded + kBlockHeader + kFreshBlockData;
        total = with_room < rounded ? rounded + kBlockHeader : with_room;
    }
    return total;
}

}  // namespace

extern "C" void *ravik_arena_alloc(ravik_doc_t *doc, size_t size) {
    if (size > UINT64_MAX - 7) return nullptr;
    const uint64_t rounded = (static_cast<uint64_t>(size) + 7) & ~uint64_t{7};

    if (doc->arena_data && doc->arena_used + rounded <= doc->arena_capacity && doc->arena_used + rounded >= rounded) {
        void *result = doc->arena_data + doc->arena_used;
        doc->arena_used += rounded;
        return result;
    }
    if (doc->external_storage) return nullptr;

    const uint64_t total = next_block_total(doc->arena_capacity, rounded);
    if (total == 0 || total > SIZE_MAX) return nullptr;
    auto *block = static_cast<ravik_arena_block_t *>(ravik_hook_alloc(&doc->hooks, total));
    if (!block) return nullptr;

    block->next = doc->arena_head;
    doc->arena_head = block;
    doc->arena_capacity = total - kBlockHeader;
    doc->arena_data = reinterpret_cast<uint8_t *>(block) + kBlockHeader;
    doc->arena_used = rounded;
    return doc->arena_data;
}

namespace {

// Whether all that `doc` holds is the one allocation of its record: a small
// text's document, its tape carved from the record's block, which is given
// back at once.
bool held_in_record(const ravik_doc_t *doc) {
    const ravik_arena_block_t *block = ravik_record_block(doc);
    const auto *tape = reinterpret_cast<const uint8_t *>(doc->tape);
    return doc->arena_head == block && !doc->owned_input && !doc->external_storage &&
           (!tape || tape == reinterpret_cast<const uint8_t *>(block) + kBlockHeader);
}

}  // namespace

extern "C" void ravik_doc_free(ravik_doc_t *doc) {
    if (!doc) return;
    const ravik_alloc_t hooks = doc->hooks;
    if (held_in_record(doc)) {
        ravik_hook_free(&hooks, doc);
        return;
    }
    // A tape carved from the arena goes with its block.
    if (doc->tape && !doc->external_storage && !ravik_tape_in_arena(doc)) ravik_hook_free(&hooks, doc->tape);
    if (doc->owned_input) ravik_hook_free(&hooks, doc->owned_input);
    if (doc->external_storage) return;

    // The oldest block shares the record's allocation, released last.
    const ravik_arena_block_t *in_record = ravik_record_block(doc);
    ravik_arena_block_t *block = doc->arena_head;
    while (block) {
        ravik_arena_block_t *older = block->next;
        if (block != in_record) ravik_hook_free(&hooks, block);
        block = older;
    }
    ravik_hook_free(&hooks, doc);
}
