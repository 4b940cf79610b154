// Memory: the string arena, the tape, resizing through hooks, the parse's
// temporaries, and that every allocation of a parse goes through the
// document's hooks and comes back.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/bits.h"
#include "support.h"

using namespace ravik_test;

namespace {

const uint8_t *bytes(const std::string &text) { return reinterpret_cast<const uint8_t *>(text.data()); }

// A document straight from the parse entry with nothing in its arena: a
// blank text records no token, so neither a tape nor a string is taken, and
// this one is long enough for the largest first block.
const std::string kBlankText(4096, ' ');

struct FreshDoc {
    CountingHeap heap;
    ravik_alloc_t hooks;
    ravik_doc_t *doc;
    /** Allocations the parse made: the record, the first block and its temporaries. */
    uint64_t made;

    FreshDoc()
        : hooks(heap.hooks()),
          doc(ravik_parse_hooked(bytes(kBlankText), kBlankText.size(), &hooks)),
          made(heap.allocations) {}
    ~FreshDoc() { ravik_doc_free(doc); }

    uint64_t blocks() const {
        uint64_t n = 0;
        for (ravik_arena_block_t *b = doc->arena_head; b; b = b->next) ++n;
        return n;
    }
};

// The fields a failed allocation must leave as they were.
struct ArenaState {
    ravik_arena_block_t *head;
    uint64_t capacity;
    uint64_t used;
    uint8_t *data;
    bool operator==(const ArenaState &) const = default;
};

ArenaState arena_state(const ravik_doc_t *doc) {
    return {doc->arena_head, doc->arena_capacity, doc->arena_used, doc->arena_data};
}

struct ArenaCase {
    const char *name;
    std::vector<size_t> requests;  // made in order on a fresh document
    uint64_t blocks;               // blocks afterwards, the first included
    uint64_t capacity;             // data bytes of the newest block
    uint64_t used;                 // bytes handed out from it
};

// Block sizes: the first holds 65536 data bytes; a new block doubles the
// current one's data capacity (header included in the total), unless the
// request needs more, in which case it gets its own room plus 65536 more.
const ArenaCase kArenaCases[] = {
    {"small requests take eight bytes each", {1, 2, 3, 4, 5, 6, 7, 8}, 1, 65536, 64},
    {"a request that exactly fills the block fits", {65536}, 1, 65536, 65536},
    {"one byte past a full block opens a doubled one", {65536, 1}, 2, 131064, 8},
    {"a second request that does not fit abandons the tail", {40000, 40000}, 2, 131064, 40000},
    {"a request past the block rounds up and opens a new one", {65537}, 2, 131064, 65544},
    {"an oversized request gets its own room plus 65536", {1000000}, 2, 1065536, 1000000},
    {"doubling continues from an oversized block", {1000000, 65537}, 3, 2131064, 65544},
};

}  // namespace

// Every case also checks the invariants any sequence must keep: each
// pointer is 8-byte aligned with room for its request inside the current
// block, no two requests overlap, and the document gives everything back.
TEST(Arena, BlockSizesAndInvariants) {
    for (const ArenaCase &c : kArenaCases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<uint8_t *, size_t>> given;
        {
            FreshDoc fresh;
            ravik_doc_t *doc = fresh.doc;
            ASSERT_NE(doc, nullptr);
            ASSERT_EQ(fresh.blocks(), 1u);
            ASSERT_EQ(doc->arena_capacity, 65536u);
            for (const size_t size : c.requests) {
                auto *p = static_cast<uint8_t *>(ravik_arena_alloc(doc, size));
                ASSERT_NE(p, nullptr) << size;
                EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
                EXPECT_GE(p, doc->arena_data);
                EXPECT_LE(p + size, doc->arena_data + doc->arena_used);
                EXPECT_LE(doc->arena_used, doc->arena_capacity);
                std::memset(p, static_cast<int>(given.size() + 1), size);
                given.emplace_back(p, size);
            }
            for (size_t i = 0; i < given.size(); ++i) {
                const auto [p, size] = given[i];
                EXPECT_EQ(std::count(p, p + size, static_cast<uint8_t>(i + 1)), static_cast<ptrdiff_t>(size))
                    << "request " << i << " was overwritten by a later one";
            }
            EXPECT_EQ(fresh.blocks(), c.blocks);
            EXPECT_EQ(doc->arena_capacity, c.capacity);
            EXPECT_EQ(doc->arena_used, c.used);
            ravik_doc_free(doc);
            fresh.doc = nullptr;
            EXPECT_TRUE(fresh.heap.live.empty());
        }
    }
}

TEST(Arena, FailedOrImpossibleRequestsLeaveTheArenaAsItWas) {
    for (const ArenaCase &c : kArenaCases) {
        if (c.blocks == 1) continue;
        SCOPED_TRACE(c.name);
        FreshDoc fresh;
        // Every request but the last, then the last with its block refused.
        for (size_t i = 0; i + 1 < c.requests.size(); ++i)
            ASSERT_NE(ravik_arena_alloc(fresh.doc, c.requests[i]), nullptr);
        const ArenaState before = arena_state(fresh.doc);
        fresh.heap.fail_at = fresh.heap.allocations + 1;
        EXPECT_EQ(ravik_arena_alloc(fresh.doc, c.requests.back()), nullptr);
        EXPECT_TRUE(arena_state(fresh.doc) == before);
    }
    FreshDoc fresh;
    const ArenaState before = arena_state(fresh.doc);
    for (const size_t size : {SIZE_MAX, SIZE_MAX - 7, SIZE_MAX - 8}) {
        EXPECT_EQ(ravik_arena_alloc(fresh.doc, size), nullptr) << size;
        EXPECT_TRUE(arena_state(fresh.doc) == before) << size;
    }
}

TEST(Tape, GrowthDoublesOrTakesWhatIsNeeded) {
    const struct {
        uint64_t needed;
        uint64_t capacity;  // afterwards
    } steps[] = {{1, 128}, {129, 256}, {200, 256}, {1000, 1000}, {1001, 2000}};
    FreshDoc fresh;
    ravik_doc_t *doc = fresh.doc;
    for (const auto &step : steps) {
        ASSERT_TRUE(ravik_tape_reserve(doc, step.needed)) << step.needed;
        EXPECT_EQ(doc->tape_capacity, step.capacity) << step.needed;
        doc->tape[step.needed - 1].tag = static_cast<uint32_t>(step.needed);
    }
    // Contents survive growth.
    for (const auto &step : steps) EXPECT_EQ(doc->tape[step.needed - 1].tag, step.needed);
}

TEST(Tape, RefusedGrowthLeavesTheTapeAsItWas) {
    FreshDoc fresh;
    ravik_doc_t *doc = fresh.doc;
    ASSERT_TRUE(ravik_tape_reserve(doc, 10));
    doc->tape[9].tag = 99;
    ravik_node_t *const tape = doc->tape;
    // Past the 32-bit node limit, and a refused allocation.
    EXPECT_FALSE(ravik_tape_reserve(doc, RAVIK_TAPE_CAPACITY_LIMIT));
    fresh.heap.fail_at = fresh.heap.allocations + 1;
    EXPECT_FALSE(ravik_tape_reserve(doc, 129));
    EXPECT_EQ(doc->tape, tape);
    EXPECT_EQ(doc->tape_capacity, 128u);
    EXPECT_EQ(doc->tape[9].tag, 99u);
}

// A small first tape is carved from the first arena block, so a small parse
// makes no allocation for it; it still grows, and goes with its block.
TEST(Tape, SmallFirstTapeLivesInTheFirstBlock) {
    const struct {
        uint64_t capacity;
        bool in_arena;
    } cases[] = {{1, true}, {1024, true}, {1025, false}, {100000, false}};
    for (const auto &c : cases) {
        FreshDoc fresh;
        ASSERT_TRUE(ravik_tape_alloc(fresh.doc, c.capacity)) << c.capacity;
        EXPECT_EQ(ravik_tape_in_arena(fresh.doc), c.in_arena) << c.capacity;
        EXPECT_EQ(fresh.heap.allocations - fresh.made, c.in_arena ? 0u : 1u) << c.capacity;
        EXPECT_EQ(fresh.doc->arena_used, c.in_arena ? 16 * c.capacity : 0) << c.capacity;
    }

    FreshDoc fresh;
    ravik_doc_t *doc = fresh.doc;
    ASSERT_TRUE(ravik_tape_alloc(doc, 4));
    ASSERT_TRUE(ravik_tape_in_arena(doc));
    doc->tape[3].tag = 7;
    // A newer arena block in front does not hide where the tape lives.
    ASSERT_NE(ravik_arena_alloc(doc, 70000), nullptr);
    EXPECT_TRUE(ravik_tape_in_arena(doc));
    fresh.heap.fail_at = fresh.heap.allocations + 1;
    EXPECT_FALSE(ravik_tape_reserve(doc, 5));
    EXPECT_TRUE(ravik_tape_in_arena(doc));
    ASSERT_TRUE(ravik_tape_reserve(doc, 5));
    EXPECT_FALSE(ravik_tape_in_arena(doc));
    EXPECT_EQ(doc->tape[3].tag, 7u);
    ravik_doc_free(doc);
    fresh.doc = nullptr;
    EXPECT_TRUE(fresh.heap.live.empty());

    // Only a fresh first block: once strings are in it, the tape has its own.
    FreshDoc used;
    ASSERT_NE(ravik_arena_alloc(used.doc, 8), nullptr);
    ASSERT_TRUE(ravik_tape_alloc(used.doc, 4));
    EXPECT_FALSE(ravik_tape_in_arena(used.doc));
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

// --- What a parse allocates ----------------------------------------------------

namespace {

// `n` empty arrays in one array: every byte is an index entry, the densest
// index any text can have.
std::string every_byte_an_entry(size_t n) {
    std::string text = "[";
    for (size_t i = 0; i < n; ++i) text += i ? ",[]" : "[]";
    return text + "]";
}

// The bytes of the one block holding the index and the escape marks of a
// `len`-byte input: one offset per input byte and one mark bit per byte.
size_t scratch_bytes(size_t len) { return 8 * ravik_scan_words(len) + 4 * len; }

}  // namespace

// The temporaries are sized from the input length alone, so that they never
// grow: inputs up to 2048 bytes keep them in automatic storage, longer ones
// in one block of one entry per byte.
TEST(ParseAllocations, TemporariesAreSizedOnceFromTheLength) {
    const struct {
        const char *name;
        std::string text;
        std::vector<size_t> sizes;  // every allocation through the hooks, in order
    } cases[] = {
        // The record, the block header, four nodes and the one escaped
        // string's room (its 12-byte text and 8 more, rounded up).
        {"a small text takes only its record with the first block",
         "[1,\"a\\n\",{}]",
         {RAVIK_RECORD_BYTES + 8 + 16 * 4 + 24}},
        {"so does the longest small text, its block sized by its nodes",
         every_byte_an_entry(682) + " ",
         {RAVIK_RECORD_BYTES + 8 + 16 * 683}},
        {"one byte more takes one block for the temporaries",
         every_byte_an_entry(682) + "  ",
         {RAVIK_RECORD_BYTES + 37944, scratch_bytes(2049)}},
        // Its tape is bounded from its 60001 entries, not counted node by
        // node: half of them, and one more for each container the walk may
        // leave open, up to the depth limit.
        {"the densest index fits without growth",
         every_byte_an_entry(20000),
         {RAVIK_RECORD_BYTES + 65544, scratch_bytes(60001), 16 * ((60001 + 1 + RAVIK_MAX_DEPTH) / 2)}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CountingHeap heap;
        const ravik_alloc_t hooks = heap.hooks();
        ravik_doc_t *doc = ravik_parse_hooked(bytes(c.text), c.text.size(), &hooks);
        ASSERT_NE(doc, nullptr);
        EXPECT_TRUE(doc->valid) << ravik_error_str(doc->error);
        EXPECT_EQ(heap.sizes, c.sizes);
        ravik_doc_free(doc);
        EXPECT_TRUE(heap.live.empty());
    }
}

// The first arena block is sized from the text: for a text over 2 KiB, what
// a parse of that length can put there, up to 64 KiB; for a shorter one,
// whose first pass runs before the document is made, what that pass found:
// its tape and its escaped strings. Every text below, the densest in nodes
// and in escaped strings included, fits its tape and strings in that one
// block.
TEST(ParseAllocations, FirstBlockIsSizedFromTheLength) {
    const struct {
        uint64_t len;
        uint64_t size;
    } sizes[] = {{0, 32}, {13, 272}, {80, 1512}, {2048, 37920}, {3000, 55536}, {3600, 65544}, {1u << 20, 65544}};
    for (const auto &c : sizes) {
        EXPECT_EQ(ravik_first_block_size(c.len), c.size) << c.len;
        EXPECT_LE(ravik_first_block_size(c.len), uint64_t{RAVIK_FIRST_BLOCK_MAX_SIZE});
    }
    const struct {
        uint64_t len, nodes, escaped;
        uint64_t size;
    } found[] = {
        {0, 0, 0, 8 + 16},               // a failed pass: one node's room
        {88, 12, 0, 8 + 16 * 12},        // no escapes: the tape alone
        {12, 4, 1, 8 + 16 * 4 + 24},     // one escaped string: the text and 8 more, rounded
        {2048, 1024, 0, 8 + 16 * 1024},  // the largest tape carved from the block
        {2048, 1025, 0, 8},              // a larger one has its own allocation
        {2048, 1025, 300, 8 + 2048 + 8 * 300},
    };
    for (const auto &c : found) {
        EXPECT_EQ(ravik_first_block_size_for(c.len, c.nodes, c.escaped), c.size) << c.len << " " << c.nodes;
    }

    std::vector<std::string> texts = {"0", "[]", "\"\\n\"", "[\"\\n\"]", "{\"\\t\":\"\\t\"}", "[[[[[[]]]]]]"};
    for (const int n : {1, 7, 100, 2000}) {
        std::string zeros = "[0", escapes = "[\"\\n\"", keys = "{\"\\u00e9\":\"\\/\"";
        for (int i = 1; i < n; ++i) {
            zeros += ",0";
            escapes += ",\"\\n\"";
            keys += ",\"\\u00e9" + std::to_string(i) + "\":\"\\/\"";
        }
        texts.push_back(zeros + "]");
        texts.push_back(escapes + "]");
        texts.push_back(keys + "}");
    }
    for (const std::string &text : texts) {
        SCOPED_TRACE(text.substr(0, 40));
        ravik_doc_t *doc = ravik_parse(bytes(text), text.size());
        ASSERT_NE(doc, nullptr);
        ASSERT_TRUE(doc->valid) << ravik_error_str(doc->error);
        EXPECT_EQ(doc->arena_head->next, nullptr) << "one arena block";
        if (text.size() > 2048) {
            EXPECT_EQ(doc->arena_capacity + 8, ravik_first_block_size(text.size()));
        } else {
            EXPECT_LE(doc->arena_capacity + 8, ravik_first_block_size(text.size()));
        }
        EXPECT_TRUE(ravik_tape_in_arena(doc) || doc->tape_size * 16 > 16384) << "a small tape in the block";
        ravik_doc_free(doc);
    }
}

// An input so long that one block for its temporaries would be mapped afresh
// on every parse (glibc maps blocks of 32 MiB and more each time) takes an
// index below that size, with its marks apart, and grows the index should the
// text need more entries; a refused growth is code 1 at the end of the input.
TEST(ParseAllocations, LongTextsKeepTheIndexBelowThirtyTwoMebibytesAndGrowIt) {
    const std::string text = every_byte_an_entry(3'000'000);
    const size_t len = text.size();
    CountingHeap heap;
    const ravik_alloc_t hooks = heap.hooks();
    ravik_doc_t *doc = ravik_parse_hooked(bytes(text), len, &hooks);
    ASSERT_NE(doc, nullptr);
    EXPECT_TRUE(doc->valid) << ravik_error_str(doc->error);
    ravik_doc_free(doc);
    ASSERT_GE(heap.sizes.size(), 5u);
    EXPECT_LT(heap.sizes[1], size_t{32} << 20) << "the first index";
    EXPECT_LT(heap.sizes[1], 4 * len) << "an index of one entry per byte would pass the limit";
    EXPECT_EQ(heap.sizes[2], 8 * ravik_scan_words(len)) << "the marks";
    EXPECT_EQ(heap.sizes[3], 2 * heap.sizes[1]) << "the index doubled";
    EXPECT_TRUE(heap.live.empty());

    // The index and the marks are refused before any token, the growth at the end.
    for (const auto &[refused_allocation, offset] : {std::pair<size_t, size_t>{2, 0}, {3, 0}, {4, len}}) {
        CountingHeap refusing;
        refusing.fail_at = refused_allocation;
        const ravik_alloc_t refusing_hooks = refusing.hooks();
        DocPtr refused(ravik_parse_hooked(bytes(text), len, &refusing_hooks));
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->error, RAVIK_ERR_NOMEM) << refused_allocation;
        EXPECT_EQ(refused->error_offset, offset) << refused_allocation;
        refused.reset();
        EXPECT_TRUE(refusing.live.empty()) << refused_allocation;
    }
}

namespace {

// A text that uses every kind of allocation a parse makes: a scratch block
// (it is longer than 2048 bytes), a tape too large for the first block, an
// escaped string (arena), a string longer than the first block (a second
// block) and a long number (the fallback buffer).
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
    ravik_doc_t *doc = ravik_parse_hooked(bytes(text), text.size(), &hooks);
    ASSERT_NE(doc, nullptr);
    ASSERT_TRUE(doc->valid) << ravik_error_str(doc->error);
    // First block, scratch, tape, second arena block, number buffer.
    EXPECT_EQ(heap.allocations, 5u);
    // Only the document's own blocks remain: the two arena blocks and the tape.
    EXPECT_EQ(heap.live.size(), 3u);
    ravik_doc_free(doc);
    EXPECT_TRUE(heap.live.empty());
}

// Each allocation failed in turn: code 1 at the offset where it was needed
// (0 before any token), and nothing leaks.
TEST(Hooks, EachFailedAllocationIsOutOfMemoryAndLeaksNothing) {
    const std::string text = allocation_heavy_text();
    const uint64_t offsets[] = {
        0,              // 2: the scratch block, before the first pass
        0,              // 3: the first tape, before any token
        7,              // 4: the second arena block, for the long string
        7 + 70000 + 5,  // 5: the fallback buffer of the 600-digit number
    };
    CountingHeap probe;
    ravik_alloc_t probe_hooks = probe.hooks();
    ravik_doc_free(ravik_parse_hooked(bytes(text), text.size(), &probe_hooks));
    ASSERT_EQ(probe.allocations, 1 + std::size(offsets));

    for (size_t n = 1; n <= probe.allocations; ++n) {
        CountingHeap heap;
        heap.fail_at = n;
        ravik_alloc_t hooks = heap.hooks();
        ravik_doc_t *doc = ravik_parse_hooked(bytes(text), text.size(), &hooks);
        if (n == 1) {
            EXPECT_EQ(doc, nullptr) << "the first arena block failed";
        } else {
            ASSERT_NE(doc, nullptr) << "allocation " << n;
            EXPECT_FALSE(doc->valid) << "allocation " << n;
            EXPECT_EQ(doc->error, RAVIK_ERR_NOMEM) << "allocation " << n;
            EXPECT_EQ(doc->error_offset, offsets[n - 2]) << "allocation " << n;
            ravik_doc_free(doc);
        }
        EXPECT_TRUE(heap.live.empty()) << "allocation " << n;
    }
}

TEST(Hooks, TapeSizedFromTheFirstPassNeverGrows) {
    // Unclosed brackets write one node each: more than half the entries, yet
    // the first tape already holds them all, so the parse ends at the end of
    // the input instead of at a failed growth.
    for (const size_t depth : {200, 999}) {
        const std::string text(depth, '[');
        CountingHeap heap;
        heap.fail_at = 2;  // the first block passes; any further allocation fails
        ravik_alloc_t hooks = heap.hooks();
        DocPtr doc(ravik_parse_hooked(bytes(text), text.size(), &hooks));
        ASSERT_TRUE(doc);
        EXPECT_EQ(doc->error, RAVIK_ERR_UNCLOSED) << depth;
        EXPECT_EQ(doc->error_offset, depth);
        EXPECT_EQ(doc->tape_capacity, depth);
        doc.reset();
        EXPECT_TRUE(heap.live.empty());
    }
}

// A small text whose tape is too large for its first block (unclosed
// brackets write a node each, past the most the block holds) has it
// allocated on its own, once; refused, the parse stops with code 1 before
// any token, without asking again, and nothing leaks.
TEST(Hooks, SmallTextWithATapeTooLargeForItsBlockAllocatesItOnce) {
    const std::string text(1100, '[');
    const std::vector<size_t> sizes = {RAVIK_RECORD_BYTES + 8, 16 * 1100};
    for (const size_t refused : {0, 2}) {
        CountingHeap heap;
        heap.fail_at = refused;
        const ravik_alloc_t hooks = heap.hooks();
        DocPtr doc(ravik_parse_hooked(bytes(text), text.size(), &hooks));
        ASSERT_TRUE(doc);
        EXPECT_EQ(heap.sizes, sizes) << refused;
        EXPECT_EQ(doc->error, refused ? RAVIK_ERR_NOMEM : RAVIK_ERR_DEPTH) << refused;
        EXPECT_EQ(doc->error_offset, refused ? 0u : 1000u) << refused;
        EXPECT_FALSE(ravik_tape_in_arena(doc.get())) << refused;
        doc.reset();
        EXPECT_TRUE(heap.live.empty()) << refused;
    }
}

// A long text's tape is sized from its entry count rather than its nodes:
// still enough for the walk's worst case, containers left open to the depth
// limit with every node inside the innermost, so the walk writes the tape's
// last slot yet never grows it (hooks without realloc: growth would take a
// fourth allocation, which fails). Each text ends in a closing bracket, so
// that the walk which trusts the bound and never checks the tape runs it.
TEST(Hooks, TapeOfALongTextHoldsItsWorstWalk) {
    const auto repeat = [](const char *piece, size_t n) {
        std::string text;
        for (size_t i = 0; i < n; ++i) text += piece;
        return text;
    };
    const std::string long_enough(RAVIK_COUNTED_NODES_LEN, ' ');
    const struct {
        const char *name;
        std::string text;
        ravik_error_t error;
        size_t error_offset;  // SIZE_MAX: the input's length
        bool fills_tape;      // the last slot holds the last number
    } cases[] = {
        {"numbers in the deepest of the open arrays", repeat("[", RAVIK_MAX_DEPTH) + repeat("1,", 20000) + "1]",
         RAVIK_ERR_UNCLOSED, SIZE_MAX, true},
        {"a number under open objects", repeat("{\"k\":", RAVIK_MAX_DEPTH) + "1}" + long_enough, RAVIK_ERR_UNCLOSED,
         SIZE_MAX, false},
        {"one array too deep", repeat("[", RAVIK_MAX_DEPTH + 1) + "]" + long_enough, RAVIK_ERR_DEPTH, RAVIK_MAX_DEPTH,
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GT(c.text.size(), size_t{RAVIK_COUNTED_NODES_LEN});
        CountingHeap heap;
        heap.fail_at = 4;  // the record with its block, the temporaries and the tape pass
        ravik_alloc_t hooks = heap.hooks();
        DocPtr doc(ravik_parse_hooked(bytes(c.text), c.text.size(), &hooks));
        ASSERT_TRUE(doc);
        EXPECT_EQ(doc->error, c.error) << ravik_error_str(doc->error);
        EXPECT_EQ(doc->error_offset, c.error_offset == SIZE_MAX ? c.text.size() : c.error_offset);
        EXPECT_LE(heap.allocations, 3u);  // a small tape comes from the first block
        if (c.fills_tape) {
            ASSERT_NE(doc->tape, nullptr);
            const ravik_node_t &last = doc->tape[doc->tape_capacity - 1];
            EXPECT_EQ(ravik_node_type(&last), RAVIK_NUMBER);
            EXPECT_EQ(ravik_number_to_double(&last), 1.0);
        }
        doc.reset();
        EXPECT_TRUE(heap.live.empty());
    }
}

// --- Inputs too long for 32-bit offsets ----------------------------------------

namespace {

long peak_rss_kib() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

// Sparse files: their length is set without writing, so they take no disk
// space, and reading one whole would take gigabytes of memory.
TEST(TooLarge, FileOfFourGibibytesIsRefusedUnread) {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("ravik-core-too-large-" + std::to_string(::getpid()) + ".json");
    for (const uint64_t size : {uint64_t{1} << 32, (uint64_t{9} << 29)}) {
        FILE *file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(::ftruncate(::fileno(file), static_cast<off_t>(size)), 0) << "cannot make a sparse file";
        std::fclose(file);

        const long peak_before = peak_rss_kib();
        ravik_doc_t *doc = ravik_parse_file(path.c_str());
        ASSERT_NE(doc, nullptr) << size;
        EXPECT_FALSE(doc->valid);
        EXPECT_EQ(doc->error, RAVIK_ERR_TOO_LARGE);
        EXPECT_EQ(doc->error_offset, 0u);
        EXPECT_EQ(doc->owned_input, nullptr);
        EXPECT_EQ(doc->input_len, size);
        EXPECT_LT(peak_rss_kib() - peak_before, 64 * 1024) << "the file was read into memory";
        ravik_doc_free(doc);
    }
    std::filesystem::remove(path);
}
