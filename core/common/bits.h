/*
 * bits.h: the core's low-level helpers for reading bytes a word at a time.
 * Every source that scans text word-wide takes them from here, so there is
 * one stance on byte order: words are loaded little-endian, first byte in the
 * lowest lane, on every host (a big-endian host swaps after the load).
 */
#ifndef RAVIK_BITS_H
#define RAVIK_BITS_H

#include <stdint.h>
#include <string.h>

/** 0x01 in every byte lane: multiply by a byte to repeat it across a word. */
#define RAVIK_ONES 0x0101010101010101ull
/** The top bit of every byte lane. */
#define RAVIK_HIGHS 0x8080808080808080ull

/** The eight bytes at `p`, unaligned, first byte in the lowest lane. */
static inline uint64_t ravik_load_u64(const uint8_t *p) {
    uint64_t word;
    memcpy(&word, p, sizeof word);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    return word;
}

/** Stores `word` at `p`, unaligned, lowest lane first. */
static inline void ravik_store_u64(uint8_t *p, uint64_t word) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    memcpy(p, &word, sizeof word);
}

/**
 * Top bit set in the lane of every zero byte of `word`, and possibly in lanes
 * above one (a borrow), never below: nonzero exactly when a zero byte exists,
 * and the lowest set bit marks the first.
 */
static inline uint64_t ravik_zero_lanes(uint64_t word) { return (word - RAVIK_ONES) & ~word & RAVIK_HIGHS; }

/** Lanes of `word` equal to byte `c`, with the same rule as `ravik_zero_lanes`. */
static inline uint64_t ravik_byte_lanes(uint64_t word, uint8_t c) { return ravik_zero_lanes(word ^ (RAVIK_ONES * c)); }

/**
 * Top bit set in the lane of every byte below 0x20, exactly: such a byte has
 * its top bit clear and its low seven bits plus 0x60 stay below 0x80; the sum
 * is at most 0xDF, so no lane carries into the next.
 */
static inline uint64_t ravik_control_lanes(uint64_t word) {
    const uint64_t shifted = (word & ~RAVIK_HIGHS) + RAVIK_ONES * 0x60;
    return ~(word | shifted) & RAVIK_HIGHS;
}

/** Index of the first byte in memory order whose lane is set in `mask` (nonzero). */
static inline uint32_t ravik_first_lane(uint64_t mask) { return (uint32_t)__builtin_ctzll(mask) / 8; }

/** Largest tape: every node index and `next` value must fit in 32 bits. */
#define RAVIK_TAPE_CAPACITY_LIMIT 0xFFFFFFFEull

#endif /* RAVIK_BITS_H */
