// The contract a first-pass kernel signs: the block template accepts a kernel
// with every member it needs, refuses one that lacks any of them or gives one
// another type, and takes the optional members only when they are there.
// All of it is decided by the compiler, so these checks fail the build.
#include <cstdint>

#include "first_pass/blocks.h"

namespace {

using blocks::BlockKernel;
using blocks::BlockMasks;
using blocks::BlockWriter;
using blocks::PairedUtf8Check;

// One bit per member a kernel may have.
enum Member : unsigned {
    kLoad = 1u << 0,
    kClassify = 1u << 1,
    kPrefixXor = 1u << 2,
    kPopcount = 1u << 3,
    kTrailingZeros = 1u << 4,
    kCheck = 1u << 5,
    kValid = 1u << 6,
    kEveryMember = (1u << 7) - 1,
    kCheckPair = 1u << 7,
    kWriteBlock = 1u << 8,
    kIntPopcount = 1u << 9,  // popcount as int rather than uint64_t
};

// A kernel with the members named in `M`; bodies are never run.
template <unsigned M>
struct FakeKernel {
    struct Block {
        uint8_t bytes[64];
    };
    static Block load(const uint8_t *) requires((M & kLoad) != 0) { return {}; }
    struct Classifier {
        BlockMasks classify(const Block &) requires((M & kClassify) != 0) { return {}; }
    };
    static uint64_t prefix_xor(uint64_t bits) requires((M & kPrefixXor) != 0) { return bits; }
    static uint64_t popcount(uint64_t bits) requires((M & kPopcount) != 0 && (M & kIntPopcount) == 0) { return bits; }
    static int popcount(uint64_t) requires((M & kIntPopcount) != 0) { return 0; }
    static uint64_t trailing_zeros(uint64_t bits) requires((M & kTrailingZeros) != 0) { return bits; }
    struct Utf8 {
        void check(const Block &) requires((M & kCheck) != 0) {}
        void check_pair(const Block &, const Block &) requires((M & kCheckPair) != 0) {}
        bool valid() const requires((M & kValid) != 0) { return true; }
    };
    static void write_block(uint32_t *, uint32_t, uint64_t, uint64_t) requires((M & kWriteBlock) != 0) {}
};

static_assert(BlockKernel<FakeKernel<kEveryMember>>);
static_assert(BlockKernel<FakeKernel<kEveryMember | kCheckPair | kWriteBlock>>);

// Every required member, each missing in turn.
static_assert(!BlockKernel<FakeKernel<kEveryMember & ~kLoad>>);
static_assert(!BlockKernel<FakeKernel<kEveryMember & ~kClassify>>);
static_assert(!BlockKernel<FakeKernel<kEveryMember & ~kPrefixXor>>);
static_assert(!BlockKernel<FakeKernel<kEveryMember & ~kPopcount>>);
static_assert(!BlockKernel<FakeKernel<kEveryMember & ~kTrailingZeros>>);
static_assert(!BlockKernel<FakeKernel<kEveryMember & ~kCheck>>);
static_assert(!BlockKernel<FakeKernel<kEveryMember & ~kValid>>);
static_assert(!BlockKernel<FakeKernel<kEveryMember | kIntPopcount>>, "a count of another type is refused");
static_assert(!BlockKernel<int>);

// The optional members are seen exactly when they are there.
using Plain = FakeKernel<kEveryMember>;
using Full = FakeKernel<kEveryMember | kCheckPair | kWriteBlock>;
static_assert(!PairedUtf8Check<Plain::Utf8, Plain::Block>);
static_assert(PairedUtf8Check<Full::Utf8, Full::Block>);
static_assert(!BlockWriter<Plain>);
static_assert(BlockWriter<Full>);

}  // namespace
