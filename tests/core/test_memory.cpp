// Memory: arena block sizes, tape growth, resizing through hooks, and that
// every allocation of a parse goes through the document's hooks and comes back.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support.h"

using namespace ravik_test;

namespace {

// A parsed document of a trivial text, used as a fresh arena.
class FreshDoc : public ::testing::Test {
protected:
    void SetUp() override {
        doc_ = parse(text_);
        ASSERT_TRUE(doc_ && doc_->valid);
    }
    uint64_t blocks() const {
        uint64_t n = 0;
        for (ravik_arena_block_t *b = doc_->arena_head; b; b = b->next) ++n;
        return n;
    }
    std::string text_ = "0";
    DocPtr doc_;
};

}  // namespace

TEST_F(FreshDoc, FirstBlockHoldsSixtyFourKibibytes) {
    EXPECT_EQ(doc_->arena_capacity, 65536u);
    EXPECT_EQ(doc_->arena_used, 0u);
    EXPECT_EQ(blocks(), 1u);
}

TEST_F(FreshDoc, TwoRequestsOpenADoubledBlock) {
    uint8_t *first = static_cast<uint8_t *>(ravik_arena_alloc(doc_.get(), 40000));
    EXPECT_EQ(first, doc_->arena_data);
    uint8_t *second = static_cast<uint8_t *>(ravik_arena_alloc(doc_.get(), 40000));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(blocks(), 2u);
    EXPECT_EQ(doc_->arena_capacity, 131064u);  // 131072 in total, header included
    EXPECT_EQ(doc_->arena_used, 40000u);
    EXPECT_EQ(second, doc_->arena_data);
}

TEST_F(FreshDoc, ExactFitStaysInBlockOneMoreByteDoesNot) {
    ASSERT_NE(ravik_arena_alloc(doc_.get(), 65536), nullptr);
    EXPECT_EQ(blocks(), 1u);
    EXPECT_EQ(doc_->arena_used, 65536u);
    ASSERT_NE(ravik_arena_alloc(doc_.get(), 1), nullptr);
    EXPECT_EQ(blocks(), 2u);
}

TEST_F(FreshDoc, OversizedRequestGetsItsOwnRoomPlusFreshSpace) {
    ASSERT_NE(ravik_arena_alloc(doc_.get(), 65537), nullptr);
    EXPECT_EQ(doc_->arena_used, 65544u);
    EXPECT_EQ(doc_->arena_capacity, 131064u);  // the doubled block is large enough

    DocPtr other = parse(text_);
    ASSERT_NE(ravik_arena_alloc(other.get(), 1000000), nullptr);
    EXPECT_EQ(other->arena_capacity, 1065536u);
    EXPECT_EQ(other->arena_capacity - other->arena_used, 65536u);
    ASSERT_NE(ravik_arena_alloc(other.get(), 65537), nullptr);
    EXPECT_EQ(other->arena_capacity, 2131072u - 8u);
}

TEST_F(FreshDoc, SmallRequestsTakeEightAlignedBytes) {
    for (size_t size = 1; size <= 8; ++size) {
        const uint64_t before = doc_->arena_used;
        void *p = ravik_arena_alloc(doc_.get(), size);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
        EXPECT_EQ(doc_->arena_used - before, 8u);
    }
    EXPECT_EQ(ravik_arena_alloc(doc_.get(), SIZE_MAX), nullptr);
    EXPECT_EQ(ravik_arena_alloc(doc_.get(), SIZE_MAX - 8), nullptr);
}

TEST_F(FreshDoc, TapeGrowthDoubles) {
    ravik_doc_t *doc = doc_.get();
    ravik_hook_free(&doc->hooks, doc->tape);
    doc->tape = nullptr;
    doc->tape_capacity = 0;
    ASSERT_TRUE(ravik_tape_reserve(doc, 1));
    EXPECT_EQ(doc->tape_capacity, 128u);
    ASSERT_TRUE(ravik_tape_reserve(doc, 129));
    EXPECT_EQ(doc->tape_capacity, 256u);
    ASSERT_TRUE(ravik_tape_reserve(doc, 200));
    EXPECT_EQ(doc->tape_capacity, 256u);
    ASSERT_TRUE(ravik_tape_reserve(doc, 1000));
    EXPECT_EQ(doc->tape_capacity, 1000u);
    EXPECT_FALSE(ravik_tape_reserve(doc, 0xFFFFFFFEull));
    EXPECT_EQ(doc->tape_capacity, 1000u);
}

TEST(ExternalStorage, RefusesGrowthAndReleasesOnlyOwnedInput) {
    alignas(8) static uint8_t arena_bytes[64];
    static ravik_node_t tape[4];
    CountingHeap heap;
    auto *doc = static_cast<ravik_doc_t *>(std::calloc(1, sizeof(ravik_doc_t)));
    doc->hooks = heap.hooks();
    doc->external_storage = 1;
    doc->tape = tape;
    doc->tape_capacity = 4;
    doc->arena_data = arena_bytes;
    doc->arena_capacity = sizeof arena_bytes;
    doc->owned_input = static_cast<uint8_t *>(heap.take(16));
    EXPECT_NE(ravik_arena_alloc(doc, 64), nullptr);
    EXPECT_EQ(ravik_arena_alloc(doc, 1), nullptr);
    EXPECT_TRUE(ravik_tape_reserve(doc, 4));
    EXPECT_FALSE(ravik_tape_reserve(doc, 5));
    ravik_doc_free(doc);
    EXPECT_TRUE(heap.live.empty());
    EXPECT_EQ(heap.releases, 1u);
    std::free(doc);
    ravik_doc_free(nullptr);
}

TEST(Realloc, AllocHookAloneCopiesTheSmallerSize) {
    CountingHeap heap;
    ravik_alloc_t hooks = heap.hooks();
    auto *block = static_cast<uint8_t *>(heap.take(8));
    std::memcpy(block, "abcdefgh", 8);
    auto *grown = static_cast<uint8_t *>(ravik_realloc(&hooks, block, 8, 16));
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(std::memcmp(grown, "abcdefgh", 8), 0);
    auto *shrunk = static_cast<uint8_t *>(ravik_realloc(&hooks, grown, 16, 4));
    EXPECT_EQ(std::memcmp(shrunk, "abcd", 4), 0);
    EXPECT_EQ(heap.live.size(), 1u);

    heap.fail_at = heap.allocations + 1;
    EXPECT_EQ(ravik_realloc(&hooks, shrunk, 4, 32), nullptr);
    EXPECT_EQ(std::memcmp(shrunk, "abcd", 4), 0);
    heap.give(shrunk);
    EXPECT_TRUE(heap.live.empty());
}

TEST(Realloc, AllocHookWithoutFreeHookReleasesThroughFree) {
    ravik_alloc_t hooks{};
    hooks.alloc = [](size_t size, void *) { return std::malloc(size); };
    void *block = std::malloc(4);
    std::memcpy(block, "wxyz", 4);
    void *moved = ravik_realloc(&hooks, block, 4, 64);
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(std::memcmp(moved, "wxyz", 4), 0);
    std::free(moved);  // a leak checker run of these tests would flag a lost old block
}

TEST(Realloc, ReallocHookWinsAndNullHooksUseTheStandardAllocator) {
    struct Seen {
        int calls = 0;
    } seen;
    ravik_alloc_t hooks{};
    hooks.realloc = [](void *ptr, size_t size, void *user) {
        ++static_cast<Seen *>(user)->calls;
        return std::realloc(ptr, size);
    };
    hooks.user = &seen;
    void *block = ravik_realloc(&hooks, nullptr, 0, 8);
    block = ravik_realloc(nullptr, block, 8, 32);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(seen.calls, 1);
    std::free(block);
}

namespace {

// A text that uses every kind of allocation a parse makes: an escaped
// string (arena), a string longer than the first block (a second block), a
// long number (the fallback buffer), and enough tokens to grow the index
// exactly once.
std::string allocation_heavy_text() {
    std::string text = "[\"a\\n\",\"" + std::string(70000, 'x') + "\\t\"," + std::string(600, '7');
    for (int i = 0; i < 5000; ++i) text += ",[]";
    return text + "]";
}

}  // namespace

TEST(Hooks, EveryAllocationGoesThroughHooksAndComesBack) {
    const std::string text = allocation_heavy_text();
    CountingHeap heap;
    ravik_alloc_t hooks = heap.hooks();
    ravik_doc_t *doc = ravik_parse_hooked(reinterpret_cast<const uint8_t *>(text.data()), text.size(), &hooks);
    ASSERT_NE(doc, nullptr);
    ASSERT_TRUE(doc->valid) << ravik_error_str(doc->error);
    // First block, index, index growth (through alloc + copy), tape, second
    // arena block, and the number fallback buffer.
    EXPECT_GE(heap.allocations, 6u);
    // Only the document's own blocks remain: first and second arena block, tape.
    EXPECT_EQ(heap.live.size(), 3u);
    ravik_doc_free(doc);
    EXPECT_TRUE(heap.live.empty());
}

TEST(Hooks, EachFailedAllocationIsOutOfMemoryAndLeaksNothing) {
    const std::string text = allocation_heavy_text();
    CountingHeap probe;
    ravik_alloc_t probe_hooks = probe.hooks();
    ravik_doc_free(ravik_parse_hooked(reinterpret_cast<const uint8_t *>(text.data()), text.size(), &probe_hooks));
    ASSERT_GE(probe.allocations, 6u);

    for (size_t n = 1; n <= probe.allocations; ++n) {
        CountingHeap heap;
        heap.fail_at = n;
        ravik_alloc_t hooks = heap.hooks();
        ravik_doc_t *doc = ravik_parse_hooked(reinterpret_cast<const uint8_t *>(text.data()), text.size(), &hooks);
        if (n == 1) {
            EXPECT_EQ(doc, nullptr) << "the first arena block failed";
        } else {
            ASSERT_NE(doc, nullptr) << "allocation " << n;
            EXPECT_FALSE(doc->valid) << "allocation " << n;
            EXPECT_EQ(doc->error, RAVIK_ERR_NOMEM) << "allocation " << n;
            ravik_doc_free(doc);
        }
        EXPECT_TRUE(heap.live.empty()) << "allocation " << n;
    }
}

TEST(Hooks, OutOfMemoryOffsets) {
    const std::string text = allocation_heavy_text();
    auto failing_at = [&](size_t n) {
        CountingHeap heap;
        heap.fail_at = n;
        ravik_alloc_t hooks = heap.hooks();
        DocPtr doc(ravik_parse_hooked(reinterpret_cast<const uint8_t *>(text.data()), text.size(), &hooks));
        return std::make_pair(doc->error, doc->error_offset);
    };
    // 2: the index itself and 3: the first pass's escape marks, before any
    // token; 4: the index growth, found at the end of the first pass; 5: the
    // first tape, again before any token.
    EXPECT_EQ(failing_at(2), std::make_pair(RAVIK_ERR_NOMEM, uint64_t{0}));
    EXPECT_EQ(failing_at(3), std::make_pair(RAVIK_ERR_NOMEM, uint64_t{0}));
    EXPECT_EQ(failing_at(4), std::make_pair(RAVIK_ERR_NOMEM, uint64_t{text.size()}));
    EXPECT_EQ(failing_at(5), std::make_pair(RAVIK_ERR_NOMEM, uint64_t{0}));
    // 6: the arena copy of the second string (the first fits the first block).
    EXPECT_EQ(failing_at(6), std::make_pair(RAVIK_ERR_NOMEM, uint64_t{7}));
    // 7: the fallback buffer of the 600-digit number.
    EXPECT_EQ(failing_at(7), std::make_pair(RAVIK_ERR_NOMEM, uint64_t{7 + 70005}));
}

TEST(Hooks, TapeSizedFromTheFirstPassNeverGrows) {
    // Unclosed brackets write one node each: more than half the entries, yet
    // the first tape already holds them all, so the parse ends at the end of
    // the input instead of at a failed growth.
    const std::string text(200, '[');
    CountingHeap heap;
    heap.fail_at = 6;  // block, index, escape marks, first tape, then any growth
    ravik_alloc_t hooks = heap.hooks();
    DocPtr doc(ravik_parse_hooked(reinterpret_cast<const uint8_t *>(text.data()), text.size(), &hooks));
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->error, RAVIK_ERR_UNCLOSED);
    EXPECT_EQ(doc->error_offset, 200u);
    EXPECT_EQ(doc->tape_capacity, 200u);
    doc.reset();
    EXPECT_TRUE(heap.live.empty());
}
