/*
 * first_pass_blocks.h: the first pass over 64-byte blocks, written once and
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
 * A kernel K provides:
 *   K::Block                             one 64-byte block, loaded
 *   K::load(const uint8_t *)             loads 64 bytes
 *   K::classify(const Block &)           its BlockMasks
 *   K::prefix_xor(uint64_t)              bit i = XOR of bits 0..i
 *   K::popcount(uint64_t), K::trailing_zeros(uint64_t)  (64 for 0 is fine)
 *   K::Utf8 with check(const Block &) and valid()
 */
#ifndef RAVIK_FIRST_PASS_BLOCKS_H
#define RAVIK_FIRST_PASS_BLOCKS_H

#include <stdint.h>
#include <string.h>

#include "first_pass.h"

namespace {
namespace blocks {

constexpr uint64_t kBlockBytes = 64;

/** One bit per byte of a block, the first byte in the lowest bit. */
struct BlockMasks {
    uint64_t quote;
    uint64_t backslash;
    uint64_t space;       // space, tab, line feed, carriage return
    uint64_t structural;  // { } [ ] , :
    uint64_t open;        // [ {
    uint64_t control;     // below 0x20
};

/*
 * Byte classes by two nibble look-ups: a byte's class is the AND of the entry
 * of its low nibble and the entry of its high nibble. Each bit names a set of
 * bytes that is exactly a product of low and high nibbles, so the AND holds
 * no stray members.
 */
constexpr uint8_t kComma = 0x01;     // 0x2C
constexpr uint8_t kColon = 0x02;     // 0x3A
constexpr uint8_t kBracket = 0x04;   // 0x5B 0x5D 0x7B 0x7D
constexpr uint8_t kBlank = 0x08;     // 0x20
constexpr uint8_t kBreak = 0x10;     // 0x09 0x0A 0x0D
constexpr uint8_t kOpening = 0x20;   // 0x5B 0x7B
/** Class bits of the structural characters. */
constexpr uint8_t kStructuralClasses = kComma | kColon | kBracket;
/** Class bits of whitespace. */
constexpr uint8_t kSpaceClasses = kBlank | kBreak;
/** Class bit of the opening brackets. */
constexpr uint8_t kOpenClass = kOpening;

/** Class bits by low nibble. */
alignas(16) constexpr uint8_t kLowNibbleClasses[16] = {
    kBlank, 0, 0, 0, 0, 0, 0, 0, 0, kBreak, kColon | kBreak, kBracket | kOpening, kComma, kBracket | kBreak, 0, 0,
};
/** Class bits by high nibble. */
alignas(16) constexpr uint8_t kHighNibbleClasses[16] = {
    kBreak, 0, kComma | kBlank, kColon, 0, kBracket | kOpening, 0, kBracket | kOpening, 0, 0, 0, 0, 0, 0, 0, 0,
};

constexpr uint64_t kEvenBits = 0x5555555555555555ull;

/*
 * Escaped bytes that end a backslash run: the byte right after each run of
 * odd length. Adding a run's lowest bit to the run carries through it onto
 * the byte after it; that byte's distance from the run's start is the run's
 * length, so runs starting on even bits are odd exactly when the carry lands
 * on an odd bit, and the other way round. `*carry` says on entry whether the
 * first byte is escaped (then it is no backslash that counts), and on return
 * whether the next block's first byte is: a run reaching the top whose length
 * is odd, which is a run starting on an odd bit carrying out of the word.
 * Only quotes are looked up in the result, so the escaped backslashes inside
 * runs are left out.
 */
inline uint64_t bytes_after_odd_runs(uint64_t backslash, uint64_t *carry) {
    const uint64_t escaped_first = *carry;
    const uint64_t runs = backslash & ~escaped_first;
    const uint64_t starts = runs & ~(runs << 1);
    const uint64_t even_ends = runs + (starts & kEvenBits);
    unsigned long long odd_ends;
    *carry = __builtin_uaddll_overflow(runs, starts & ~kEvenBits, &odd_ends);
    return (((even_ends & ~kEvenBits) | (odd_ends & kEvenBits)) & ~runs) | escaped_first;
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
    if (!(in_string | *run_carry)) return 0;
    unsigned long long sum;
    const bool overflow_a = __builtin_uaddll_overflow(inside, in_string, &sum);
    const bool overflow_b = __builtin_uaddll_overflow(sum, *run_carry, &sum);
    *run_carry = overflow_a || overflow_b;
    return sum & ~inside & quotes;
}

/** Writes the offsets of the lowest `n` bits of `bits` (which has at least n). */
template <class K>
inline void write_exact(uint32_t *out, uint32_t base, uint64_t bits, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
        out[i] = base + static_cast<uint32_t>(K::trailing_zeros(bits));
        bits &= bits - 1;
    }
}

/*
 * Writes the offsets of all `n` bits of `bits` in groups of eight, so the
 * common block (up to eight or sixteen entries) costs no branch per entry.
 * Up to a group's worth of slots past the last entry receive junk, so the
 * caller guarantees room for 64 entries.
 */
template <class K>
inline void write_grouped(uint32_t *out, uint32_t base, uint64_t bits, uint64_t n) {
    for (int i = 0; i < 8; ++i) {
        out[i] = base + static_cast<uint32_t>(K::trailing_zeros(bits));
        bits &= bits - 1;
    }
    if (n > 8) {
        for (int i = 8; i < 16; ++i) {
            out[i] = base + static_cast<uint32_t>(K::trailing_zeros(bits));
            bits &= bits - 1;
        }
    }
    if (n > 16) {
        for (int i = 16; bits; ++i) {
            out[i] = base + static_cast<uint32_t>(K::trailing_zeros(bits));
            bits &= bits - 1;
        }
    }
}

/** Where the next entry goes; a copy of the index's fields the hot loop keeps in registers. */
struct Cursor {
    uint32_t *offsets;
    uint64_t count;
    uint64_t capacity;
};

/*
 * Grows the index until `needed` more entries fit, doubling as the
 * byte-by-byte pass does when it records into a full index. When growth
 * fails, *ok is cleared and the entries that fit are all there is room for.
 */
__attribute__((noinline)) inline Cursor grow_for(ravik_index_t *index, Cursor cursor, uint64_t needed, bool *ok) {
    index->offsets = cursor.offsets;
    index->count = cursor.count;
    index->capacity = cursor.capacity;
    *ok = true;
    while (index->count + needed > index->capacity) {
        if (!ravik_index_grow(index)) {
            *ok = false;
            break;
        }
    }
    return Cursor{index->offsets, index->count, index->capacity};
}

enum class BlockOutcome { kRecorded, kFailed, kNoMemory, kNeedsReference };

/*
 * The pass's state from block to block. Kept as one local object whose
 * address never leaves the pass, so that the compiler holds it in registers.
 */
template <class K>
class BlockScanner {
public:
    BlockScanner(ravik_index_t *index, ravik_scan_t *scan)
        : index_(index), escaped_(scan->escaped), cursor_{index->offsets, index->count, index->capacity} {}

    BlockOutcome scan(const BlockMasks &m, uint64_t base) {
        uint64_t escaped = escape_carry_;
        if (m.backslash) {
            escaped = bytes_after_odd_runs(m.backslash, &escape_carry_);
        } else {
            escape_carry_ = 0;
        }
        const uint64_t quotes = m.quote & ~escaped;
        // Set from an opening quote up to, not including, its closing quote.
        const uint64_t inside = K::prefix_xor(quotes) ^ in_string_;
        in_string_ = static_cast<uint64_t>(static_cast<int64_t>(inside) >> 63);

        // Escapes mean something only inside strings; a backslash outside one
        // is a token byte, which these masks do not model.
        if (__builtin_expect((m.backslash & ~inside) != 0, 0)) return BlockOutcome::kNeedsReference;

        const uint64_t other = ~(m.quote | m.space | m.structural) & ~inside;
        const uint64_t token_starts = other & ~((other << 1) | token_carry_);
        token_carry_ = other >> 63;
        uint64_t entries = quotes | (m.structural & ~inside) | token_starts;

        const uint64_t bad = m.control & inside;
        if (__builtin_expect(bad != 0, 0)) entries &= (bad & (0 - bad)) - 1;  // only what precedes the first bad byte

        if (!record(base, entries)) return BlockOutcome::kNoMemory;
        nodes_ += K::popcount(token_starts | (quotes & inside) | (m.open & ~inside));
        if (m.backslash | escape_run_) {
            const uint64_t closes = escaped_closes(inside, m.backslash, quotes, &escape_run_);
            if (closes) escaped_[base / 64] = closes;
        }
        return bad ? BlockOutcome::kFailed : BlockOutcome::kRecorded;
    }

    /** Hands the index back its fields; called once, whatever the outcome. */
    void finish() {
        index_->offsets = cursor_.offsets;
        index_->count = cursor_.count;
        index_->capacity = cursor_.capacity;
    }

    bool in_string() const { return in_string_ != 0; }
    uint64_t nodes() const { return nodes_; }

private:
    // Appends the offsets of the bits of `bits`, growing the index exactly
    // where the byte-by-byte pass grows it; when growth fails, the entries
    // that fit are still written, as that pass would have written them.
    bool record(uint64_t base, uint64_t bits) {
        const uint64_t n = K::popcount(bits);
        if (__builtin_expect(cursor_.count + kBlockBytes <= cursor_.capacity, 1)) {
            write_grouped<K>(cursor_.offsets + cursor_.count, static_cast<uint32_t>(base), bits, n);
            cursor_.count += n;
            return true;
        }
        bool ok;
        cursor_ = grow_for(index_, cursor_, n, &ok);
        const uint64_t written = ok ? n : cursor_.capacity - cursor_.count;
        write_exact<K>(cursor_.offsets + cursor_.count, static_cast<uint32_t>(base), bits, written);
        cursor_.count += written;
        return ok;
    }

    ravik_index_t *index_;
    uint64_t *escaped_;
    Cursor cursor_;
    uint64_t escape_carry_ = 0;  // the next block's first byte is escaped
    uint64_t in_string_ = 0;     // all ones while a string is open
    uint64_t token_carry_ = 0;   // the previous block ended inside a token
    uint64_t escape_run_ = 0;    // an open string ran past the block with a backslash seen
    uint64_t nodes_ = 0;         // tape nodes counted so far
};

/** The last partial block, padded with spaces: they neither start tokens nor close strings. */
struct PaddedTail {
    uint8_t bytes[kBlockBytes];
    PaddedTail(const uint8_t *in, uint64_t n) {
        memset(bytes, ' ', sizeof bytes);
        if (n) memcpy(bytes, in, n);
    }
};

/** The whole first pass with kernel K. */
template <class K>
inline ravik_blocks_t run_pass(const uint8_t *in, uint64_t len, ravik_index_t *index, ravik_scan_t *scan) {
    BlockScanner<K> scanner(index, scan);
    typename K::Utf8 utf8;
    uint64_t base = 0;
    BlockOutcome outcome = BlockOutcome::kRecorded;
    for (; base + kBlockBytes <= len; base += kBlockBytes) {
        const typename K::Block block = K::load(in + base);
        outcome = scanner.scan(K::classify(block), base);
        if (outcome != BlockOutcome::kRecorded) break;
        utf8.check(block);
    }
    if (outcome == BlockOutcome::kRecorded && base < len) {
        const PaddedTail tail(in + base, len - base);
        const typename K::Block block = K::load(tail.bytes);
        outcome = scanner.scan(K::classify(block), base);
        if (outcome == BlockOutcome::kRecorded) utf8.check(block);
    }
    scanner.finish();
    switch (outcome) {
        case BlockOutcome::kNoMemory: return RAVIK_BLOCKS_NOMEM;
        case BlockOutcome::kFailed: return RAVIK_BLOCKS_FAILED;
        case BlockOutcome::kNeedsReference: return RAVIK_BLOCKS_NEEDS_REFERENCE;
        case BlockOutcome::kRecorded: break;
    }
    if (scanner.in_string()) return RAVIK_BLOCKS_FAILED;
    scan->nodes = scanner.nodes();
    scan->utf8_valid = utf8.valid() ? 1 : 0;
    return RAVIK_BLOCKS_COMPLETE;
}

/** Kernel K's UTF-8 check alone over the whole input, block by block as the pass runs it. */
template <class K>
inline bool run_utf8_check(const uint8_t *in, uint64_t len) {
    typename K::Utf8 utf8;
    uint64_t base = 0;
    for (; base + kBlockBytes <= len; base += kBlockBytes) utf8.check(K::load(in + base));
    if (base < len) {
        const PaddedTail tail(in + base, len - base);
        utf8.check(K::load(tail.bytes));
    }
    return utf8.valid();
}

}  // namespace blocks
}  // namespace

#endif /* RAVIK_FIRST_PASS_BLOCKS_H */
