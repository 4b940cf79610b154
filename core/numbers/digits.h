/*
 * numbers/digits.h: decimal digits read eight at a time.
 *
 * A word of eight input bytes less '0' in every lane holds digit values where
 * the bytes are digits; the helpers here count the leading digit lanes of such
 * a word and fold them into their value without a loop.
 */
#ifndef RAVIK_NUMBERS_DIGITS_H
#define RAVIK_NUMBERS_DIGITS_H

#include <bit>
#include <cstddef>
#include <cstdint>

#include "common/bits.h"

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

/* Every step is forced inline: the builder calls them in its hottest loop,
 * where GCC would otherwise keep some out of line and pass results through
 * memory. */
#define RAVIK_NUMBER_STEP [[gnu::always_inline]] inline

namespace ravik_number {

/** Most significant digits that always fit a uint64_t (10^19 - 1 < 2^64). */
constexpr uint32_t kMaxDigits = 19;

/** 10^i for the digit counts of a partial word. */
constexpr uint64_t kPow10Int[9] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

/** True for '0' to '9'. */
RAVIK_NUMBER_STEP bool is_digit(uint8_t c) { return static_cast<uint8_t>(c - '0') < 10; }

/**
 * The word's bytes less '0' in every lane: digits become their values. A lane
 * below '0' borrows from the lanes above it, never from those below.
 */
RAVIK_NUMBER_STEP uint64_t digit_lanes(uint64_t word) { return word - RAVIK_ONES * '0'; }

/**
 * The top bit of every lane of `digit_lanes(word)` that holds no digit value,
 * and possibly of lanes above the first such one. A lane holds one when it is
 * below 10: adding 0x76 sets its top bit otherwise, and a lane that borrowed
 * or is 0x80 or more has it set already. Carries and borrows run upwards
 * only, so the lowest flagged lane is exactly the first non-digit.
 */
RAVIK_NUMBER_STEP uint64_t non_digit_lanes(uint64_t lanes) {
    return ((lanes + RAVIK_ONES * 0x76) | lanes) & RAVIK_HIGHS;
}

/** How many of the first lanes of `digit_lanes(word)`, in memory order, hold a digit value (0 to 8). */
RAVIK_NUMBER_STEP uint32_t leading_digit_count(uint64_t lanes) {
    /* countr_zero gives 64 for a word of eight digits. */
    return static_cast<uint32_t>(std::countr_zero(non_digit_lanes(lanes))) / 8;
}

/**
 * The value of eight lanes of digit values 0..9, the first lane the most
 * significant: neighbours fold into 2-digit lanes, then two multiplies gather
 * the four pairs into the top half of one product.
 */
RAVIK_NUMBER_STEP uint64_t fold_eight_digits(uint64_t lanes) {
    constexpr uint64_t kPairLanes = 0x000000FF000000FFu;
    constexpr uint64_t kHighPairWeights = 100 + (uint64_t{1000000} << 32);
    constexpr uint64_t kLowPairWeights = 1 + (uint64_t{10000} << 32);
    lanes = lanes * 10 + (lanes >> 8);
    return ((lanes & kPairLanes) * kHighPairWeights + ((lanes >> 16) & kPairLanes) * kLowPairWeights) >> 32;
}

/**
 * The value of sixteen lanes of digit values 0..9, the eight of `high` the
 * most significant. With SSE2 (every x86-64 CPU has it) the two words fold
 * side by side in one register: pairs in 16-bit lanes, then groups of four
 * and of eight digits by multiply-adds, which takes half the instructions of
 * two word folds and leaves the general registers to the builder's walk.
 */
RAVIK_NUMBER_STEP uint64_t fold_sixteen_digits(uint64_t high, uint64_t low) {
#if defined(__SSE2__) && defined(__x86_64__)
    const __m128i lanes = _mm_set_epi64x(static_cast<int64_t>(low), static_cast<int64_t>(high));
    /* A 16-bit lane holds a more significant digit in its low byte. */
    const __m128i pairs = _mm_add_epi16(_mm_mullo_epi16(_mm_and_si128(lanes, _mm_set1_epi16(0xFF)), _mm_set1_epi16(10)),
                                        _mm_srli_epi16(lanes, 8));
    const __m128i fours = _mm_madd_epi16(pairs, _mm_set1_epi32(100 + (1 << 16)));
    /* Below 10^4, the fours pack into 16-bit lanes unsaturated. */
    const __m128i eights = _mm_madd_epi16(_mm_packs_epi32(fours, fours), _mm_set1_epi32(10000 + (1 << 16)));
    const uint64_t both = static_cast<uint64_t>(_mm_cvtsi128_si64(eights));
    return (both & 0xFFFFFFFF) * 100000000 + (both >> 32);
#else
    return fold_eight_digits(high) * 100000000 + fold_eight_digits(low);
#endif
}

/**
 * The value of the first `count` lanes of `digit_lanes(word)`, 0 to 7: they
 * move to the top lanes and zeros fill the lanes below, which then read as
 * leading zeros. The shift goes in two steps so that a count of 0 shifts
 * everything out.
 */
RAVIK_NUMBER_STEP uint64_t leading_digits_value(uint64_t lanes, uint32_t count) {
    return fold_eight_digits((lanes << 8) << (56 - 8 * count));
}

/**
 * `leading_digits_value` given the bit index of the first non-digit lane's
 * top bit (`countr_zero` of `non_digit_lanes`, 7 to 63) instead of the count:
 * the shift is then 63 less that index, which the shifter's own masking of
 * its count gives from the index's complement, with no count to form first.
 */
RAVIK_NUMBER_STEP uint64_t digits_before_stop_value(uint64_t lanes, uint32_t stop_bit) {
    return fold_eight_digits((lanes << 8) << (~stop_bit & 63));
}

/**
 * The value of the first `count` lanes of `digit_lanes(word)`, 0 to 3: as
 * `leading_digits_value`, folding only the four lanes that can hold them.
 */
RAVIK_NUMBER_STEP uint64_t few_leading_digits_value(uint64_t lanes, uint32_t count) {
    /* The digits move to the top of the low four lanes, zeros below them. */
    const uint64_t four = (lanes << (32 - 8 * count)) & 0xFFFFFFFF;
    const uint64_t pairs = four * 10 + (four >> 8);
    return (pairs & 0xFF) * 100 + ((pairs >> 16) & 0xFF);
}

/**
 * Reads an integer's digit stream whose first eight lanes are `first` (from
 * `digit_lanes`) and whose next eight bytes lie at `rest` (readable). Sets
 * `*m` and returns the count of leading digits up to 15; 16 means sixteen or
 * more, with `*m` unset: a double may not hold such an integer exactly, so
 * the common case leaves it to the general walk without its value.
 */
RAVIK_NUMBER_STEP uint32_t read_digit_stream(uint64_t first, const uint8_t *rest, uint64_t *m) {
    const uint32_t count0 = leading_digit_count(first);
    if (count0 < 8) {
        *m = leading_digits_value(first, count0);
        return count0;
    }
    const uint64_t second = digit_lanes(ravik_load_u64(rest));
    const uint32_t count1 = leading_digit_count(second);
    if (count1 < 8) {
        *m = fold_eight_digits(first) * kPow10Int[count1] + leading_digits_value(second, count1);
    }
    return 8 + count1;
}

/**
 * `lanes` with every lane from its first non-digit on cleared, given that
 * word's `non_digit_lanes`: the digits then read on as trailing zeros.
 */
RAVIK_NUMBER_STEP uint64_t digits_then_zeros(uint64_t lanes, uint64_t not_digit) {
    return lanes & (((not_digit & (0 - not_digit)) >> 7) - 1);
}

/**
 * `read_digit_stream` for a fraction, whose scale can absorb trailing zeros:
 * sets `*m` to the digits' value times 10^(`*width` - count), where the
 * width is the count itself below 8 digits, 16 from 9 to 16 (the second
 * word's missing digits read as zeros, so the words combine without a
 * multiply by their count) and 17 for 16 or 17 digits with a third word (so
 * a 17th digit needs no table multiply, and both lengths give m of 17
 * digits alike). Returns the count of leading digits, above 19 when the
 * stream goes on past what fits (`*m` is then unset and `*width` 0).
 */
RAVIK_NUMBER_STEP uint32_t read_fraction_stream(uint64_t first, const uint8_t *rest, uint64_t *m, uint32_t *width) {
    const uint32_t count0 = leading_digit_count(first);
    if (count0 < 8) {
        *m = leading_digits_value(first, count0);
        *width = count0;
        return count0;
    }
    const uint64_t second = digit_lanes(ravik_load_u64(rest));
    const uint64_t second_stop = non_digit_lanes(second);
    if (second_stop != 0) {
        *m = fold_sixteen_digits(first, digits_then_zeros(second, second_stop));
        *width = 16;
        return 8 + static_cast<uint32_t>(std::countr_zero(second_stop)) / 8;
    }
    const uint64_t third = digit_lanes(ravik_load_u64(rest + 8));
    const uint32_t count2 = leading_digit_count(third);
    if (count2 > kMaxDigits - 16) {
        *width = 0;
        return kMaxDigits + 1;
    }
    const uint64_t sixteen = fold_sixteen_digits(first, second);
    if (count2 <= 1) {
        *m = sixteen * 10 + (third & 0xFF & (0 - static_cast<uint64_t>(count2)));
        *width = 17;
    } else {
        *m = sixteen * kPow10Int[count2] + few_leading_digits_value(third, count2);
        *width = 16 + count2;
    }
    return 16 + count2;
}

/**
 * Reads the digit run at p, stopping at the first non-digit or at `end`, and
 * appends its digits to `*m` (wrapping past 19 digits: the caller counts them
 * and then does not use m). Returns the end of the run. A word is loaded only
 * where eight bytes lie before the readable end, and only the digits before
 * the token's end are taken from it.
 */
inline const uint8_t *read_digit_run(const uint8_t *p, const uint8_t *end, const uint8_t *readable_end, uint64_t *m) {
    uint64_t value = *m;
    while (readable_end - p >= 8) {
        const uint64_t lanes = digit_lanes(ravik_load_u64(p));
        uint32_t count = leading_digit_count(lanes);
        if (end - p < count) count = static_cast<uint32_t>(end - p);
        if (count == 8) {
            value = value * 100000000 + fold_eight_digits(lanes);
            p += 8;
            continue;
        }
        value = value * kPow10Int[count] + leading_digits_value(lanes, count);
        *m = value;
        return p + count;
    }
    for (; p < end && is_digit(*p); ++p) value = value * 10 + static_cast<uint64_t>(*p - '0');
    *m = value;
    return p;
}

}  // namespace ravik_number

#endif /* RAVIK_NUMBERS_DIGITS_H */
