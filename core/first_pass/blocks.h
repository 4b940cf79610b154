/*
 * blocks.h: the first pass over 64-byte blocks, written once and
 * specialised per instruction set. A kernel's file supplies how a block is
 * loaded and turned into bit masks, a prefix XOR, a population count, a
 * trailing-zero count and a UTF-8 checker; everything else (quotes and
 * escapes, token starts, the index and its growth, nodes, escaped strings) is
 * here, so that every kernel records exactly what the byte-by-byte pass does.
 *
 * Everything sits in an unnamed namespace on purpose: each kernel's file
 * compiles its own copy for its own instruction set. A shared inline copy
 * would let the linker keep the one built for the widest set and run it on
 * CPUs that lack it.
 *
 * The pass takes blocks two at a time and writes each block's entries one
 * block late, after the next block is classified, without a bounds check per
 * entry: the room for that is checked once per pair, and a block that stops
 * the pass (or the index running short) sends the pair to an exact path.
 *
 * Tape nodes are counted block by block only in a text of up to
 * `RAVIK_COUNTED_NODES_LEN` bytes; a longer one's bound on them comes from
 * its entry count, which the pass has anyway (see `NodeCount`).
 *
 * What a kernel provides is the concept `BlockKernel` below, which the pass
 * checks where a kernel's file instantiates it; `PairedUtf8Check`,
 * `BlockWriter` or `OrderedBlockWriter`, `EscapesBlockByBlock` and
 * `OpenerFreeClassify` are what it may provide besides.
 */
#ifndef RAVIK_FIRST_PASS_BLOCKS_H
#define RAVIK_FIRST_PASS_BLOCKS_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <concepts>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#include "first_pass/first_pass.h"

namespace {
namespace blocks {

constexpr uint64_t kBlockBytes = 64;

/** One bit per byte of a block, the first byte in the lowest bit. */
struct BlockMasks {
    uint64_t quote;
    uint64_t backslash;
    uint64_t separator;   // ends a token: whitespace, a quote or a structural character
    uint64_t structural;  // { } [ ] , :
    uint64_t opener;      // [ { and the quote: outside a string, each stands for a tape node
    uint64_t control;     // below 0x20
};

/*
 * A kernel K: how a block is loaded and turned into masks, three bit
 * operations, and a UTF-8 checker that sees every block in order.
 *   K::Block                   one 64-byte block, loaded by K::load(const uint8_t *)
 *   K::Classifier              default-constructed; classify(const Block &) gives the BlockMasks
 *   K::prefix_xor(bits)        bit i = XOR of bits 0..i
 *   K::popcount(bits)          set bits
 *   K::trailing_zeros(bits)    index of the lowest set bit; anything for 0, which only fills junk slots
 *   K::Utf8                    default-constructed; check(const Block &) takes the next
 *                              block, valid() says whether all blocks so far are well-formed
 */
template <class K>
concept BlockKernel = std::default_initializable<typename K::Classifier> &&
    std::default_initializable<typename K::Utf8> &&
    requires(const uint8_t *bytes, const typename K::Block &block, uint64_t bits, typename K::Classifier &classifier,
             typename K::Utf8 &utf8, const typename K::Utf8 &checked) {
    { K::load(bytes) } -> std::same_as<typename K::Block>;
    { classifier.classify(block) } -> std::same_as<BlockMasks>;
    { K::prefix_xor(bits) } -> std::same_as<uint64_t>;
    { K::popcount(bits) } -> std::same_as<uint64_t>;
    { K::trailing_zeros(bits) } -> std::same_as<uint64_t>;
    utf8.check(block);
    { checked.valid() } -> std::same_as<bool>;
};

/** A UTF-8 checker that may take two blocks in order at once, faster than one by one. */
template <class Utf8, class Block>
concept PairedUtf8Check = requires(Utf8 &utf8, const Block &block) {
    utf8.check_pair(block, block);
};

/**
 * A kernel whose pass asks block by block whether the escape logic is
 * needed, instead of once for a pair: where holding two blocks' masks at
 * once runs out of registers (AVX2 and AVX-512, measured).
 */
template <class K>
concept EscapesBlockByBlock = requires {
    requires K::kEscapesBlockByBlock;
};

/**
 * A classifier that can leave the opener mask out (as 0), for a pass that
 * does not count nodes, where the compiler cannot drop that mask's work
 * itself (the SSE4.2 kernel holds each mask in a register between its
 * parts).
 */
template <class K>
concept OpenerFreeClassify = requires(const typename K::Classifier &classifier, const typename K::Block &block) {
    { classifier.classify_without_openers(block) } -> std::same_as<BlockMasks>;
};

/**
 * A kernel that writes a block's offsets its own way: the offsets of the n
 * bits of `bits`, plus `base`, and junk after them, into 64 slots at most.
 */
template <class K>
concept BlockWriter = requires(uint32_t *out, uint32_t base, uint64_t bits, uint64_t n) {
    K::write_block(out, base, bits, n);
};

/**
 * A kernel whose block writer is an object that follows the blocks: the pass
 * hands every block to it once, in order from the block before the first
 * (base -64, no bits), by `write` (the block's offsets, as `BlockWriter`
 * writes them) or by `skip` (written elsewhere). It can then carry the
 * block's base from one block to the next in its own form.
 */
template <class K>
concept OrderedBlockWriter = std::default_initializable<typename K::Writer> &&
    requires(typename K::Writer &writer, uint32_t *out, uint64_t bits, uint64_t n) {
    writer.write(out, bits, n);
    writer.skip();
};

/** What an `IndexWriter` keeps for its kernel's ordered writer, if the kernel has one. */
template <class K>
struct OrderedWriterOf {
    struct None {};
    using type = None;
};
template <OrderedBlockWriter K>
struct OrderedWriterOf<K> {
    using type = typename K::Writer;
};

/**
 * A kernel that loads a text's last, partial block of `n` bytes (0 < n < 64)
 * itself, as the block of those bytes followed by spaces, without reading a
 * byte past them: a masked load, where the other kernels copy the bytes
 * into a padded block first.
 */
template <class K>
concept PartialBlockLoad = requires(const uint8_t *bytes, uint64_t n) {
    { K::load_partial(bytes, n) } -> std::same_as<typename K::Block>;
};

/*
 * Byte classes by two nibble look-ups: a byte's class is the AND of the entry
 * of its low nibble and the entry of its high nibble. Each bit names a set of
 * bytes that is exactly a product of low and high nibbles, so the AND holds
 * no stray members.
 */
constexpr uint8_t kQuote = 0x01;    // 0x22 (lowest and highest bits: NEON reads them without a test)
constexpr uint8_t kColon = 0x02;    // 0x3A
constexpr uint8_t kBracket = 0x04;  // 0x5B 0x5D 0x7B 0x7D
constexpr uint8_t kBlank = 0x08;    // 0x20
constexpr uint8_t kBreak = 0x10;    // 0x09 0x0A 0x0D
constexpr uint8_t kOpening = 0x20;  // 0x5B 0x7B
constexpr uint8_t kComma = 0x40;    // 0x2C
constexpr uint8_t kControl = 0x80;  // 0x00 to 0x1F
/** Class bits of the structural characters. */
constexpr uint8_t kStructuralClasses = kComma | kColon | kBracket;
/** Class bits of the bytes that end a token. */
constexpr uint8_t kSeparatorClasses = kStructuralClasses | kBlank | kBreak | kQuote;
/** Class bits of the bytes that stand for a node outside strings. */
constexpr uint8_t kOpenerClasses = kOpening | kQuote;

/** Class bits by low nibble. */
alignas(16) constexpr uint8_t kLowNibbleClasses[16] = {
    kControl | kBlank,
    kControl,
    kControl | kQuote,
    kControl,
    kControl,
    kControl,
    kControl,
    kControl,
    kControl,
    kControl | kBreak,
    kControl | kColon | kBreak,
    kControl | kBracket | kOpening,
    kControl | kComma,
    kControl | kBracket | kBreak,
    kControl,
    kControl,
};
/** Class bits by high nibble. */
alignas(16) constexpr uint8_t kHighNibbleClasses[16] = {
    kControl | kBreak,
    kControl,
    kComma | kBlank | kQuote,
    kColon,
    0,
    kBracket | kOpening,
    0,
    kBracket | kOpening,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
};

/*
 * Byte kinds by one look-up of the low nibble, for kernels that compare each
 * byte with its entry instead of taking the classes: the whitespace bytes and
 * the structural characters each have a low nibble of their own, but for the
 * brackets, which share the braces' and differ from them in bit 5 only, so
 * structural characters are compared with that bit set. Set, it also brings
 * 0x0C and 0x1A onto the comma and the colon: control bytes, which such a
 * kernel takes back out. An entry where none is, 0, equals no byte with that
 * low nibble, nor any byte from 0x80 up, for which the look-up gives 0.
 */
alignas(16) constexpr uint8_t kWhitespaceByLowNibble[16] = {' ', 0, 0, 0, 0, 0, 0, 0, 0, '\t', '\n', 0, 0, '\r', 0, 0};
alignas(16) constexpr uint8_t kStructuralByLowNibble[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, ':', '{', ',', '}', 0, 0};

constexpr uint64_t kOddBits = 0xAAAAAAAAAAAAAAAAull;

/*
 * Escaped bytes: those after a backslash run that lie an odd distance from
 * the run's start, among them the byte right after each run of odd length.
 * Shifted up one, a run covers the bytes it escapes or not; of those, the
 * escaped ones are on odd bits when the run starts on an even bit, and on
 * even bits when it starts on an odd one. Adding its start bit to every run
 * starting on an odd bit carries through the run onto the byte after it, so
 * the sum differs from the runs exactly across those runs and the byte after
 * each: there the parity is flipped. `*carry` says on entry whether the first
 * byte is escaped (then it is no backslash that counts), and on return whether
 * the next block's first byte is: a run reaching the top that started on an
 * odd bit, its length being odd. Only quotes are looked up in the result, so
 * the escaped backslashes inside runs may be in it.
 */
inline uint64_t escaped_bytes(uint64_t backslash, uint64_t *carry) {
    const uint64_t escaped_first = *carry;
    const uint64_t runs = backslash & ~escaped_first;
    const uint64_t covered = runs << 1;
    const uint64_t odd_starts = runs & ~covered & kOddBits;
    const uint64_t flipped = (runs + odd_starts) ^ runs;
    *carry = (runs & flipped) >> 63;
    return (covered & (kOddBits ^ flipped)) | escaped_first;
}

/*
 * Closing quotes of the strings that hold a backslash. Adding a string's
 * backslashes to its run of inside bits carries out of the run's top, onto
 * the closing quote right after it; further backslashes of the same run land
 * on bits already cleared and carry nowhere. The carry out of the block
 * continues a run that goes on in the next block.
 */
inline uint64_t escaped_closes(uint64_t inside, uint64_t backslashes, uint64_t quotes, uint64_t *run_carry) {
    const uint64_t in_string = backslashes & inside;
    unsigned long long sum;
#if defined(__x86_64__)
    // One add with carry in and out.
    *run_carry = _addcarry_u64(static_cast<unsigned char>(*run_carry), inside, in_string, &sum);
#else
    const bool overflow_a = __builtin_uaddll_overflow(inside, in_string, &sum);
    const bool overflow_b = __builtin_uaddll_overflow(sum, *run_carry, &sum);
    *run_carry = overflow_a || overflow_b;
#endif
    return sum & ~inside & quotes;
}

/*
 * Writes the offset of the lowest bit of `*bits` into `*slot` and clears the
 * bit. The rest is taken before the count: the x86 kernels count in the
 * mask's own register, which is then free, so the mask needs no copy.
 */
template <class K>
inline void write_lowest(uint32_t *slot, uint32_t base, uint64_t *bits) {
    const uint64_t rest = *bits & (*bits - 1);
    *slot = base + static_cast<uint32_t>(K::trailing_zeros(*bits));
    *bits = rest;
}

/** Writes the offsets of the lowest `n` bits of `bits` (which has at least n). */
template <class K>
inline void write_exact(uint32_t *out, uint32_t base, uint64_t bits, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) write_lowest<K>(&out[i], base, &bits);
}

/*
 * Writes the offsets of all `n` bits of `bits` in groups of eight, so the
 * common block (up to eight or sixteen entries) costs no branch per entry.
 * Past sixteen, a block of up to 32 writes its entries one by one, and a
 * denser one in groups of eight again: one by one, the loop's end was
 * mispredicted on nearly every dense block (text of short keys and numbers
 * ran 30% faster by groups), where up to 32 the groups' junk writes cost more
 * than the loop. Up to a group's worth of slots past the last entry receive
 * junk, so the caller guarantees room for 64 entries.
 */
template <class K>
inline void write_grouped(uint32_t *out, uint32_t base, uint64_t bits, uint64_t n) {
    for (int i = 0; i < 8; ++i) {
        write_lowest<K>(&out[i], base, &bits);
    }
    if (n > 8) {
        for (int i = 8; i < 16; ++i) {
            write_lowest<K>(&out[i], base, &bits);
        }
    }
    if (n > 16) {
        if (n > 32) {
            for (uint64_t group = 16; group < n; group += 8) {
                for (uint64_t i = group; i < group + 8; ++i) {
                    write_lowest<K>(&out[i], base, &bits);
                }
            }
        } else {
            for (int i = 16; bits; ++i) {
                write_lowest<K>(&out[i], base, &bits);
            }
        }
    }
}

/*
 * `write_grouped`, but a block with no entry writes nothing: for kernels
 * whose `write_block` it is. Text of long strings is mostly such blocks, in
 * runs the branch predicts, and the first group's eight junk slots were
 * most of such a block's work.
 */
template <class K>
inline void write_grouped_unless_empty(uint32_t *out, uint32_t base, uint64_t bits, uint64_t n) {
    if (n == 0) return;
    write_grouped<K>(out, base, bits, n);
}

/*
 * Doubles the index until `needed` more entries fit after `count`, as the
 * byte-by-byte pass does entry by entry; false at the first failed growth.
 * Out of line: the hot loop only ever gets here near a full index.
 */
__attribute__((noinline)) inline bool grow_index(ravik_index_t *index, uint64_t count, uint64_t needed) {
    while (index->capacity - count < needed) {
        if (!ravik_index_grow(index)) return false;
    }
    return true;
}

/*
 * The index as the hot loop sees it: where the next entry goes and where the
 * array ends, kept in registers; the index itself is brought up to date when
 * it grows and when the pass ends.
 */
template <class K>
class IndexWriter {
public:
    explicit IndexWriter(ravik_index_t *index)
        : index_(index), out_(index->offsets + index->count), end_(index->offsets + index->capacity) {}

    /** True when `blocks` whole blocks' entries fit with room to spare for junk. */
    bool has_room(int blocks) const { return end_ - out_ >= static_cast<ptrdiff_t>(blocks * kBlockBytes); }

    /** Appends the offsets of the bits of `bits`; only when `has_room(1)`. */
    void write_block(uint64_t base, uint64_t bits) {
        const uint64_t n = K::popcount(bits);
        if constexpr (OrderedBlockWriter<K>) {
            ordered_.write(out_, bits, n);
        } else if constexpr (BlockWriter<K>) {
            K::write_block(out_, static_cast<uint32_t>(base), bits, n);
        } else {
            write_grouped<K>(out_, static_cast<uint32_t>(base), bits, n);
        }
        out_ += n;
    }

    /*
     * Appends the offsets of the bits of `bits`, growing the index exactly
     * where the byte-by-byte pass grows it. When growth fails, the entries
     * that fit are still written, as that pass would have written them, and
     * the answer is false.
     */
    bool record(uint64_t base, uint64_t bits) {
        const uint64_t n = K::popcount(bits);
        bool ok = true;
        if (static_cast<uint64_t>(end_ - out_) < n) ok = grow(n);
        const uint64_t written = ok ? n : static_cast<uint64_t>(end_ - out_);
        write_exact<K>(out_, static_cast<uint32_t>(base), bits, written);
        out_ += written;
        if constexpr (OrderedBlockWriter<K>) ordered_.skip();
        return ok;
    }

    /** Entries this pass has appended; only before `finish`, while the index still holds its first count. */
    uint64_t appended() const { return static_cast<uint64_t>(out_ - index_->offsets) - index_->count; }

    /** Hands the index back its count; called once, whatever the outcome. */
    void finish() const { index_->count = static_cast<uint64_t>(out_ - index_->offsets); }

private:
    bool grow(uint64_t needed) {
        const uint64_t count = static_cast<uint64_t>(out_ - index_->offsets);
        const bool ok = grow_index(index_, count, needed);
        out_ = index_->offsets + count;
        end_ = index_->offsets + index_->capacity;
        return ok;
    }

    ravik_index_t *index_;
    uint32_t *out_;
    uint32_t *end_;
    [[no_unique_address]] typename OrderedWriterOf<K>::type ordered_;
};

/*
 * What the block pass meets that it does not write out the fast way: a raw
 * control byte inside a string, which stops the pass, and a backslash outside
 * any string, which the block logic does not model.
 */
struct Trouble {
    uint64_t control;        // control bytes inside strings
    uint64_t stray_escapes;  // backslashes outside strings

    /** True when the block stops the fast path. */
    bool any() const { return (control | stray_escapes) != 0; }
};

/*
 * How the pass bounds the tape nodes (`ravik_scan_t::nodes`). Counting them
 * takes a population count on every block, 5-10% of the pass on large
 * texts, whose loop waits on the ports that count; there the bound comes
 * from the entry count instead (`ravik_nodes_bound`). A tape sized from
 * that bound alone would no longer fit the first arena block of a
 * mid-sized text: a separate allocation, which pushed the allocator into
 * giving its top back and faulting it in again on every parse (texts of
 * about 10 KiB ran 2-3 times slower).
 */
enum class NodeCount {
    kCounted,      // token starts, closing quotes and opening brackets: exact for a well-formed text
    kFromEntries,  // `ravik_nodes_bound` of the entries recorded
};

/*
 * The pass's state from block to block: quotes, escapes and tokens carried
 * over block edges, and the tally of tape nodes when they are counted. Kept
 * as one local object whose address never leaves the pass, so that the
 * compiler holds it in registers.
 */
template <class K, NodeCount kNodes>
class BlockScanner {
public:
    explicit BlockScanner(uint64_t *escaped) : escaped_(escaped) {}

    /*
     * The block's entries, which it does not write: the caller writes them
     * while the next block is classified. `*trouble` is set when the block
     * holds something that stops the fast path; the entries are then still
     * those of the whole block.
     */
    uint64_t entries(const BlockMasks &m, uint64_t base, Trouble *trouble) {
        if (__builtin_expect(escapes_ahead(m.backslash), 0)) return entries_with<true>(m, base, trouble);
        return entries_with<false>(m, base, trouble);
    }

    /*
     * Whether blocks whose backslashes are `backslashes` need the escape
     * logic: most blocks hold no backslash and none is carried into them.
     * Asked once for a pair of blocks, so that escape-heavy text, where
     * blocks with and without a backslash alternate, mispredicts it half as
     * often.
     */
    bool escapes_ahead(uint64_t backslashes) const { return (backslashes | escaped_first_ | escape_run_) != 0; }

    /*
     * `entries` with the escape logic (exact for any block) or without it
     * (only where `escapes_ahead` is false): the blocks that skip it skip it
     * both before and after the quotes are paired.
     */
    template <bool kEscapes>
    uint64_t entries_with(const BlockMasks &m, uint64_t base, Trouble *trouble) {
        uint64_t quotes = m.quote;
        if constexpr (kEscapes) quotes &= ~escaped_bytes(m.backslash, &escaped_first_);
        // Set from an opening quote up to, not including, its closing quote.
        const uint64_t inside = K::prefix_xor(quotes) ^ in_string_;
        in_string_ = static_cast<uint64_t>(static_cast<int64_t>(inside) >> 63);
        trouble->control = m.control & inside;
        trouble->stray_escapes = 0;

        // A token byte starts a token when the byte before it is none.
        const uint64_t not_token = m.separator | inside;
        const uint64_t token_starts = ((not_token << 1) | boundary_) & ~not_token;
        boundary_ = not_token >> 63;
        // A closing quote stands for its string: one node each, and every
        // string closes in a pass that completes.
        if constexpr (kNodes == NodeCount::kCounted) nodes_ += K::popcount(token_starts | (m.opener & ~inside));
        if constexpr (kEscapes) {
            // Only a block with a backslash can hold a stray one.
            trouble->stray_escapes = m.backslash & ~inside;
            // Stored whether or not a string closes here: the word is this
            // block's alone, and a branch on it would be a coin toss.
            escaped_[base / 64] = escaped_closes(inside, m.backslash, quotes, &escape_run_);
        }
        return quotes | (m.structural & ~inside) | token_starts;
    }

    /** True when the last block ended inside a string. */
    bool in_string() const { return in_string_ != 0; }
    /** Tape nodes counted so far, when they are counted. */
    uint64_t nodes() const {
        static_assert(kNodes == NodeCount::kCounted);
        return nodes_;
    }

private:
    uint64_t *escaped_;
    // Two carries kept apart: packed in one word, the next block's escapes
    // waited for this block's strings to be paired, a chain through the
    // prefix XOR on every block holding a backslash.
    uint64_t escaped_first_ = 0;  // the next block's first byte is escaped
    uint64_t escape_run_ = 0;     // an open string ran past the block with a backslash seen
    uint64_t in_string_ = 0;      // all ones while a string is open
    uint64_t boundary_ = 1;       // the next block starts at a token boundary (the input's start does)
    uint64_t nodes_ = 0;          // tape nodes counted so far
};

/** The last partial block, padded with spaces: they neither start tokens nor close strings. */
struct PaddedTail {
    uint8_t bytes[kBlockBytes];
    PaddedTail(const uint8_t *in, uint64_t n) {
        memset(bytes, ' ', sizeof bytes);
        if (n) memcpy(bytes, in, n);
    }
};

/*
 * The last block of a text of one or two blocks: its `n` bytes at `in`
 * (0 < n <= 64) and, when they are fewer than a block, spaces after them,
 * loaded by `load()` from a padded copy that lives as long as this (a
 * kernel's block may be read where its bytes are), or by the kernel itself
 * where it can. Loaded straight from the text, it is not waited for: a
 * copy's stores, of other sizes than the block's load, cannot hand the load
 * their bytes, and it waits for them to reach the cache.
 */
template <class K>
class LastBlock {
public:
    LastBlock(const uint8_t *in, uint64_t n) : in_(in), whole_(n == kBlockBytes) {
        if (!whole_) {
            memset(bytes_, ' ', sizeof bytes_);
            memcpy(bytes_, in, n);
        }
    }
    typename K::Block load() const { return K::load(whole_ ? in_ : bytes_); }

private:
    const uint8_t *in_;
    bool whole_;
    uint8_t bytes_[kBlockBytes];
};

template <PartialBlockLoad K>
class LastBlock<K> {
public:
    LastBlock(const uint8_t *in, uint64_t n) : in_(in), n_(n) {}
    typename K::Block load() const { return n_ == kBlockBytes ? K::load(in_) : K::load_partial(in_, n_); }

private:
    const uint8_t *in_;
    uint64_t n_;
};

/** Feeds two blocks in order to a UTF-8 checker, both at once where it can take them so. */
template <class Utf8, class Block>
inline void check_pair(Utf8 *utf8, const Block &first, const Block &second) {
    if constexpr (PairedUtf8Check<Utf8, Block>) {
        utf8->check_pair(first, second);
    } else {
        utf8->check(first);
        utf8->check(second);
    }
}

/*
 * The pass over blocks in order. Each block's entries are written one block
 * later, after the next block is classified: the writes, whose length
 * varies, then overlap with work that does not wait for them.
 */
template <BlockKernel K, NodeCount kNodes>
class BlockPass {
public:
    BlockPass(ravik_index_t *index, ravik_scan_t *scan) : writer_(index), scanner_(scan->escaped), scan_(scan) {}

    /*
     * Takes the next block; false when the pass stops here with `outcome`.
     * Always inline: called out of line after the loop, it took the pass's
     * address, and the compiler then kept the pass's state in memory
     * through the hot loop as well.
     */
    __attribute__((always_inline)) bool step(const typename K::Block &block, uint64_t base, ravik_blocks_t *outcome) {
        Trouble trouble;
        const uint64_t entries = scanner_.entries(classify(block), base, &trouble);
        if (__builtin_expect(trouble.any() || !writer_.has_room(1), 0)) {
            if (!record_slowly(base, entries, trouble, outcome)) return false;
        } else {
            writer_.write_block(base - kBlockBytes, pending_);
            pending_ = entries;
        }
        utf8_.check(block);
        return true;
    }

    /*
     * Takes the next two blocks, `base` being the first's; false when the
     * pass stops in them with `outcome`. Two at a time, the tests for
     * trouble, room and ASCII are shared.
     */
    bool step_pair(const typename K::Block &first, const typename K::Block &second, uint64_t base,
                   ravik_blocks_t *outcome) {
        if constexpr (EscapesBlockByBlock<K>) {
            // The second block is classified once the first is scanned, so
            // that the two blocks' masks are never held at once.
            return step_pair_with<EscapeTest::kPerBlock>(
                first, second, classify(first), [&] { return classify(second); }, base, outcome);
        } else {
            const BlockMasks first_masks = classify(first);
            const BlockMasks second_masks = classify(second);
            const auto second_of_pair = [&] { return second_masks; };
            if (__builtin_expect(scanner_.escapes_ahead(first_masks.backslash | second_masks.backslash), 0)) {
                return step_pair_with<EscapeTest::kRun>(first, second, first_masks, second_of_pair, base, outcome);
            }
            return step_pair_with<EscapeTest::kSkip>(first, second, first_masks, second_of_pair, base, outcome);
        }
    }

    /** After the last block, which started at `last_base`: writes what is pending and fills `scan`. */
    ravik_blocks_t complete(uint64_t last_base) {
        if (!writer_.record(last_base, pending_)) return RAVIK_BLOCKS_NOMEM;
        if (scanner_.in_string()) return RAVIK_BLOCKS_FAILED;
        if constexpr (kNodes == NodeCount::kCounted) {
            scan_->nodes = scanner_.nodes();
        } else {
            scan_->nodes = ravik_nodes_bound(writer_.appended());
        }
        scan_->utf8_valid = utf8_.valid() ? 1 : 0;
        return RAVIK_BLOCKS_COMPLETE;
    }

    /** Hands the index back its fields; called once, whatever the outcome. */
    void finish() const { writer_.finish(); }

    /*
     * `complete` for a pass over a text of one or two blocks: the last
     * block's entries are written the fast way when the index has room for
     * a whole block's, as every block before it was, and `complete` then
     * has none left to write. Written entry by entry, they cost such a text
     * a loop whose end the branch predictor rarely knew, a third of its
     * pass.
     */
    ravik_blocks_t complete_few(uint64_t last_base) {
        if (writer_.has_room(1)) {
            writer_.write_block(last_base, pending_);
            pending_ = 0;
        }
        return complete(last_base);
    }

private:
    // How a pair of blocks is told whether it needs the escape logic: asked
    // of each block, or answered for both (skip it, or run it).
    enum class EscapeTest { kPerBlock, kSkip, kRun };

    // The block's masks; the openers only where nodes are counted.
    BlockMasks classify(const typename K::Block &block) const {
        if constexpr (kNodes == NodeCount::kFromEntries && OpenerFreeClassify<K>) {
            return classifier_.classify_without_openers(block);
        } else {
            return classifier_.classify(block);
        }
    }

    template <EscapeTest kTest>
    uint64_t entries_of(const BlockMasks &masks, uint64_t base, Trouble *trouble) {
        if constexpr (kTest == EscapeTest::kPerBlock) {
            return scanner_.entries(masks, base, trouble);
        } else {
            return scanner_.template entries_with<kTest == EscapeTest::kRun>(masks, base, trouble);
        }
    }

    // The pair at `base`, the second block's masks given by `second_masks()`.
    template <EscapeTest kTest, class SecondMasks>
    bool step_pair_with(const typename K::Block &first, const typename K::Block &second, const BlockMasks &first_masks,
                        SecondMasks second_masks, uint64_t base, ravik_blocks_t *outcome) {
        Trouble trouble;
        const uint64_t entries = entries_of<kTest>(first_masks, base, &trouble);
        if (__builtin_expect(trouble.any(), 0)) return record_slowly(base, entries, trouble, outcome);
        const uint64_t second_entries = entries_of<kTest>(second_masks(), base + kBlockBytes, &trouble);
        if (__builtin_expect(trouble.any() || !writer_.has_room(2), 0)) {
            if (!record_slowly(base, entries, Trouble{}, outcome)) return false;
            if (!record_slowly(base + kBlockBytes, second_entries, trouble, outcome)) return false;
        } else {
            writer_.write_block(base - kBlockBytes, pending_);
            writer_.write_block(base, entries);
            pending_ = second_entries;
        }
        check_pair(&utf8_, first, second);
        return true;
    }

    // The block at `base` when it is in trouble or the index is nearly full:
    // what is pending is recorded exactly, growing the index as needed, and
    // the block's entries become pending, unless it stops the pass. A stray
    // backslash hands the pass to the reference; a control byte in a string
    // stops it after the entries before the byte.
    bool record_slowly(uint64_t base, uint64_t entries, const Trouble &trouble, ravik_blocks_t *outcome) {
        if (!writer_.record(base - kBlockBytes, pending_)) {
            *outcome = RAVIK_BLOCKS_NOMEM;
            return false;
        }
        pending_ = entries;
        if (!trouble.any()) return true;
        if (trouble.stray_escapes) {
            *outcome = RAVIK_BLOCKS_NEEDS_REFERENCE;
        } else {
            const uint64_t before_control = (trouble.control & (0 - trouble.control)) - 1;
            *outcome = writer_.record(base, entries & before_control) ? RAVIK_BLOCKS_FAILED : RAVIK_BLOCKS_NOMEM;
        }
        return false;
    }

    IndexWriter<K> writer_;
    typename K::Classifier classifier_;
    BlockScanner<K, kNodes> scanner_;
    typename K::Utf8 utf8_;
    ravik_scan_t *scan_;
    uint64_t pending_ = 0;  // entries of the previous block, not yet written
};

/*
 * How far ahead of the block pair being scanned the input is asked for. The
 * hardware's own prefetching alone leaves the loop waiting on its loads once
 * the input outgrows the L2 cache (measured: about a tenth of the time).
 */
constexpr uint64_t kPrefetchAhead = 1024;

/*
 * Asks for the two cache lines at `address` into the L1 cache. The address
 * is an integer because near the end it lies past the input; a prefetch
 * never faults, so no bounds check is paid for.
 */
inline void prefetch(uintptr_t address) {
    __builtin_prefetch(reinterpret_cast<const void *>(address));
    __builtin_prefetch(reinterpret_cast<const void *>(address + kBlockBytes));
}

/** The whole first pass with kernel K, its nodes bounded as `kNodes` says. */
template <BlockKernel K, NodeCount kNodes>
inline ravik_blocks_t run_pass_with(const uint8_t *in, uint64_t len, ravik_index_t *index, ravik_scan_t *scan) {
    BlockPass<K, kNodes> pass(index, scan);
    ravik_blocks_t outcome = RAVIK_BLOCKS_COMPLETE;
    bool going = true;
    uint64_t base = 0;
    for (; going && base + 2 * kBlockBytes <= len; base += 2 * kBlockBytes) {
        prefetch(reinterpret_cast<uintptr_t>(in) + base + kPrefetchAhead);
        going = pass.step_pair(K::load(in + base), K::load(in + base + kBlockBytes), base, &outcome);
    }
    if (going && base + kBlockBytes <= len) {
        going = pass.step(K::load(in + base), base, &outcome);
        base += kBlockBytes;
    }
    if (going && base < len) {
        const PaddedTail tail(in + base, len - base);
        going = pass.step(K::load(tail.bytes), base, &outcome);
        base += kBlockBytes;
    }
    if (going) outcome = pass.complete(base - kBlockBytes);
    pass.finish();
    return outcome;
}

/** The whole first pass with kernel K. */
template <BlockKernel K>
inline ravik_blocks_t run_pass(const uint8_t *in, uint64_t len, ravik_index_t *index, ravik_scan_t *scan) {
    if (len <= RAVIK_COUNTED_NODES_LEN) return run_pass_with<K, NodeCount::kCounted>(in, len, index, scan);
    return run_pass_with<K, NodeCount::kFromEntries>(in, len, index, scan);
}

/*
 * The first pass over a text of at most two blocks: run_pass's steps without
 * its loop, in two functions of their own, one for a text of one block and
 * one for a text of two, chosen by the length. A function of its own, so
 * that such a text, where the pass's set-up is most of its cost, runs code
 * laid out for it alone: the loop's frame of spilled constants and its
 * prefetches are not paid for (a fifth of the pass over two blocks, measured
 * with the AVX-512 kernels). One for each count of blocks, since in one
 * function the constants that the pair's step keeps on the stack were
 * stored there at its start for a single block too, which reads none of
 * them back (a seventh of the pass's instructions over one block with AVX2).
 * Flattened, so that the steps they share with run_pass are inlined in all
 * of them: left to itself, the compiler called the pair's step out of line
 * from the SSE4.2 kernel's loop once it had two callers.
 */
template <BlockKernel K>
__attribute__((noinline, flatten)) ravik_blocks_t run_one_block(const uint8_t *in, uint64_t len, ravik_index_t *index,
                                                                ravik_scan_t *scan) {
    BlockPass<K, NodeCount::kCounted> pass(index, scan);
    ravik_blocks_t outcome = RAVIK_BLOCKS_COMPLETE;
    bool going = true;
    uint64_t base = 0;
    if (len > 0) {
        const LastBlock<K> only(in, len);
        going = pass.step(only.load(), 0, &outcome);
        base = kBlockBytes;
    }
    if (going) outcome = pass.complete_few(base - kBlockBytes);
    pass.finish();
    return outcome;
}

/* A pair's step shares its tests; the second block is partial or not. */
template <BlockKernel K>
__attribute__((noinline, flatten)) ravik_blocks_t run_two_blocks(const uint8_t *in, uint64_t len, ravik_index_t *index,
                                                                 ravik_scan_t *scan) {
    BlockPass<K, NodeCount::kCounted> pass(index, scan);
    ravik_blocks_t outcome = RAVIK_BLOCKS_COMPLETE;
    const LastBlock<K> second(in + kBlockBytes, len - kBlockBytes);
    if (pass.step_pair(K::load(in), second.load(), 0, &outcome)) outcome = pass.complete_few(kBlockBytes);
    pass.finish();
    return outcome;
}

template <BlockKernel K>
inline ravik_blocks_t run_few_blocks(const uint8_t *in, uint64_t len, ravik_index_t *index, ravik_scan_t *scan) {
    if (len > kBlockBytes) return run_two_blocks<K>(in, len, index, scan);
    return run_one_block<K>(in, len, index, scan);
}

static_assert(RAVIK_FIRST_PASS_FEW_BLOCKS == 2 * kBlockBytes, "the short pass takes at most two blocks");

/** The whole first pass with kernel K, whatever the text's length. */
template <BlockKernel K>
inline ravik_blocks_t run_first_pass(const uint8_t *in, uint64_t len, ravik_index_t *index, ravik_scan_t *scan) {
    if (len <= RAVIK_FIRST_PASS_FEW_BLOCKS) return run_few_blocks<K>(in, len, index, scan);
    return run_pass<K>(in, len, index, scan);
}

/** Kernel K's UTF-8 check alone over the whole input, in pairs of blocks as the pass runs it. */
template <BlockKernel K>
inline bool run_utf8_check(const uint8_t *in, uint64_t len) {
    typename K::Utf8 utf8;
    uint64_t base = 0;
    for (; base + 2 * kBlockBytes <= len; base += 2 * kBlockBytes) {
        check_pair(&utf8, K::load(in + base), K::load(in + base + kBlockBytes));
    }
    if (base + kBlockBytes <= len) {
        utf8.check(K::load(in + base));
        base += kBlockBytes;
    }
    if (base < len) {
        const PaddedTail tail(in + base, len - base);
        utf8.check(K::load(tail.bytes));
    }
    return utf8.valid();
}

}  // namespace blocks
}  // namespace

#endif /* RAVIK_FIRST_PASS_BLOCKS_H */
