/*
 * number_reader.h: the common case of the number step, inline.
 *
 * The builder meets a number at most every other index entry in documents
 * of coordinates and measurements, and a call per number (saved registers,
 * constants built again, the result passed through memory) cost about a
 * third as much as reading the number itself. So the common case lives here,
 * inline in its callers, and numbers.cpp keeps everything rarer: the general
 * walk, long mantissas, the correctly rounding fallback.
 *
 * The common case: a well-formed token whose digits, leading zeros
 * included, number at most 19 (so they fit a uint64_t), with 32 readable
 * bytes from its first one. Integer and fraction digits are read as one
 * stream eight at a time: a fraction's first word takes the integer digits
 * from one load and the digits after the '.' from a load one byte further
 * on, so the '.' costs a mask instead of a word of its own.
 */
#ifndef RAVIK_NUMBER_READER_H
#define RAVIK_NUMBER_READER_H

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "common/bits.h"
#include "tables/pow10_tables.h"
#include "numbers/numbers.h"
#include "common/text.h"

extern "C" {
/**
 * Reads an exponent's optional sign and digits at `p`, before `end`, into
 * `*written` (signed, saturated far beyond any reachable shift). Returns the
 * end of the digits, or null when there are none. Out of line: most numbers
 * have no exponent.
 */
const uint8_t *ravik_read_exponent(const uint8_t *p, const uint8_t *end, int64_t *written);

/** True when [p, end) holds only JSON whitespace. Out of line: most numbers end at their last digit. */
bool ravik_only_space(const uint8_t *p, const uint8_t *end);
}

namespace ravik_number {

/* Every step is forced inline: the builder calls them in its hottest loop,
 * where GCC would otherwise keep some out of line and pass results through
 * memory. */
#define RAVIK_NUMBER_STEP [[gnu::always_inline]] inline

__extension__ typedef unsigned __int128 uint128_t;

/** Most significant digits that always fit a uint64_t (10^19 - 1 < 2^64). */
constexpr uint32_t kMaxDigits = 19;

/** Mantissas up to this one convert to a double exactly. */
constexpr uint64_t kMaxExactInteger = (uint64_t{1} << 53) - 1;

/** 10^i for the digit counts of a partial word. */
constexpr uint64_t kPow10Int[9] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

/** Bytes from a token's first one that `convert_common_number` may read. */
constexpr ptrdiff_t kCommonWindow = 32;

/** True for '0' to '9'. */
RAVIK_NUMBER_STEP bool is_digit(uint8_t c) { return static_cast<uint8_t>(c - '0') < 10; }

/**
 * The word's bytes less '0' in every lane: digits become their values. A lane
 * below '0' borrows from the lanes above it, never from those below.
 */
RAVIK_NUMBER_STEP uint64_t digit_lanes(uint64_t word) { return word - RAVIK_ONES * '0'; }

/**
 * How many of the first lanes of `digit_lanes(word)`, in memory order, hold a
 * digit value (0 to 8). A lane holds one when it is below 10: adding 0x76
 * sets its top bit otherwise, and a lane that borrowed or is 0x80 or more has
 * it set already. Carries and borrows run upwards only, so the lowest flagged
 * lane is exactly the first non-digit.
 */
RAVIK_NUMBER_STEP uint32_t leading_digit_count(uint64_t lanes) {
    const uint64_t not_digit = ((lanes + RAVIK_ONES * 0x76) | lanes) & RAVIK_HIGHS;
    /* countr_zero gives 64 for a word of eight digits. */
    return static_cast<uint32_t>(std::countr_zero(not_digit)) / 8;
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
 * The value of the first `count` lanes of `digit_lanes(word)`, 0 to 7: they
 * move to the top lanes and zeros fill the lanes below, which then read as
 * leading zeros. The shift goes in two steps so that a count of 0 shifts
 * everything out.
 */
RAVIK_NUMBER_STEP uint64_t leading_digits_value(uint64_t lanes, uint32_t count) {
    return fold_eight_digits((lanes << 8) << (56 - 8 * count));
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
 * Reads a digit stream of up to 19 digits whose first eight lanes are
 * `first` (from `digit_lanes`) and whose next sixteen bytes lie at `rest`
 * (readable). Sets `*m` and returns the count of leading digits; a count
 * above 19 means the stream goes on past what fits, and `*m` is then unset.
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
        return 8 + count1;
    }
    const uint64_t third = digit_lanes(ravik_load_u64(rest + 8));
    const uint32_t count2 = leading_digit_count(third);
    if (count2 > kMaxDigits - 16) return kMaxDigits + 1;
    const uint64_t sixteen = fold_eight_digits(first) * 100000000 + fold_eight_digits(second);
    /* Printed doubles have 16 or 17 digits: a 17th needs no fold. */
    if (count2 <= 1) {
        *m = sixteen * kPow10Int[count2] + (third & 0xFF & (0 - static_cast<uint64_t>(count2)));
    } else {
        *m = sixteen * kPow10Int[count2] + few_leading_digits_value(third, count2);
    }
    return 16 + count2;
}

/** Past +-2^30 the value is 0 or infinite whatever the mantissa. */
RAVIK_NUMBER_STEP int32_t clamp_exponent(int64_t e) {
    constexpr int64_t kClamp = int64_t{1} << 30;
    if (e > kClamp) return static_cast<int32_t>(kClamp);
    if (e < -kClamp) return static_cast<int32_t>(-kClamp);
    return static_cast<int32_t>(e);
}

/**
 * The common case of a token [begin, end): sets the sign, m and e of its
 * value m x 10^e and returns true for a well-formed token of at most 19
 * digits followed by nothing but whitespace. False leaves the token to the
 * general walk, which also decides every malformed one. kCommonWindow bytes
 * from `begin` must be readable.
 *
 * kEndIsNextEntry: `end` is where the index's next entry lies. The first
 * pass starts a token at every byte after whitespace that is neither
 * whitespace nor structural, so once whitespace follows the token's digits,
 * nothing but whitespace lies before `end`, and the rest need not be read.
 */
template <bool kEndIsNextEntry>
RAVIK_NUMBER_STEP bool read_common_number(const uint8_t *begin, const uint8_t *end, bool *negative, uint64_t *m_out,
                                          int32_t *e_out) {
    /* Both words are loaded before the sign is known, so that nothing below
     * waits on the sign's load to learn its address. */
    const uint64_t unsigned_head = ravik_load_u64(begin);
    const uint64_t signed_head = ravik_load_u64(begin + 1);
    *negative = (unsigned_head & 0xFF) == '-';
    const uint8_t *p = begin + *negative;
    const uint64_t head = *negative ? signed_head : unsigned_head;
    const uint64_t int_lanes = digit_lanes(head);
    const uint64_t not_digit = ((int_lanes + RAVIK_ONES * 0x76) | int_lanes) & RAVIK_HIGHS;
    const uint32_t int_digits = static_cast<uint32_t>(std::countr_zero(not_digit)) / 8;
    /* No digit, or a leading 0 that does not stand alone. */
    if (int_digits == 0 || ((int_lanes & 0xFF) == 0 && int_digits > 1)) return false;
    /* A short integer that fills the token, the commonest number in
     * records, is done before anything looks for a '.' or an exponent. */
    if (p + int_digits == end && int_digits < 8) {
        *m_out = leading_digits_value(int_lanes, int_digits);
        *e_out = 0;
        return true;
    }
    /* The top bit of the first non-digit's lane; zero when all eight are
     * digits. */
    const uint64_t stop = not_digit & (0 - not_digit);

    uint64_t m;
    uint32_t digits;
    const uint8_t *after;
    int64_t e;
    if (p[int_digits] == '.') {
        /* The first word of the stream: integer digits from `head`, the rest
         * from one byte on, which skips the '.' (with eight integer digits,
         * all of `head`). Every later word lies one byte on as well. */
        const uint64_t integer_lanes = (stop >> 7) - 1;
        const uint64_t first = (head & integer_lanes) | (ravik_load_u64(p + 1) & ~integer_lanes);
        digits = read_digit_stream(digit_lanes(first), p + 9, &m);
        if (digits == int_digits) return false; /* no fraction digit */
        after = p + digits + 1;
        e = -static_cast<int64_t>(digits - int_digits);
    } else if (int_digits < 8) {
        /* An integer, whose first non-digit is in `head` and no '.'. */
        m = leading_digits_value(int_lanes, int_digits);
        digits = int_digits;
        after = p + digits;
        e = 0;
    } else {
        digits = read_digit_stream(int_lanes, p + 8, &m);
        after = p + digits;
        e = 0;
        /* A fraction after more than eight integer digits: the general walk. */
        if (*after == '.') return false;
    }
    if (digits > kMaxDigits) return false;

    /* Most tokens end at their last digit. */
    if (after != end) {
        if ((*after | 0x20) == 'e') {
            int64_t written;
            after = ravik_read_exponent(after + 1, end, &written);
            if (after == nullptr) return false;
            e += written;
        }
        /* Past the end, the token was cut inside the digits: declined too. */
        if (after != end) {
            if (after > end) return false;
            if (kEndIsNextEntry ? !ravik_is_space(*after) : !ravik_only_space(after, end)) return false;
        }
    }
    *m_out = m;
    *e_out = clamp_exponent(e);
    return true;
}

/* --- Conversion --------------------------------------------------------------- */

/** Half a unit of the candidate significand, as a 64-bit fraction of one unit. */
constexpr uint64_t kHalfUnit = uint64_t{1} << 63;

/**
 * How far from the midpoint the bits below the candidate must be for the
 * product to decide the rounding: the rounded table entry and the product's
 * truncation put the exact value within 2^(63 - k) + 1 of what the fraction
 * shows, and k is at least 10.
 */
constexpr uint64_t kUndecidedMargin = (uint64_t{1} << 53) + 1;

/**
 * m x 10^e through the cached power of ten, for m > 0 and e within the table:
 * the normalised 128-bit product has a 53-bit significand plus 10 or 11
 * rounding bits in its top half, and the bottom half says where between two
 * values of those bits the product lies. The exact value is within half a
 * unit of the bottom half of that product (the entry is rounded to nearest
 * and the multiplicand is below 2^64), so only fractions that near the
 * midpoint are undecided: those, exact ties included, are declined, and so
 * are subnormal results, which need fewer significand bits than this path
 * produces. Near multiples of the unit rounding goes the same way on both
 * sides, also where the significand carries into a 54th bit.
 *
 * kInRange: the caller knows the result is a normal, finite double (e from
 * -307 to 288, where any m from 1 to 2^64 - 1 gives one), so the exponent
 * needs no check.
 */
template <bool kInRange = false>
RAVIK_NUMBER_STEP bool cached_power_product(uint64_t m, int32_t e, double *out) {
    const ravik_cached_pow10_t &power = ravik_cached_pow10[e - RAVIK_CACHED_POW10_MIN];
    const int s = __builtin_clzll(m); /* m > 0 */
    const uint128_t product = static_cast<uint128_t>(m << s) * power.significand;
    const uint64_t hi = static_cast<uint64_t>(product >> 64);

    const int upper = static_cast<int>(hi >> 63);
    /* Shifted by 10 + upper rather than picked between two constant shifts:
     * the top bit is set about as often as not in mixed data, and GCC turns
     * the pick into a branch that then mispredicts. */
    const int k = 10 + upper;
    uint64_t q = hi >> k;
    /* The bits below q as a fraction of one unit of q. */
    const uint64_t below = static_cast<uint64_t>(product >> k);
    if (below - (kHalfUnit - kUndecidedMargin) <= 2 * kUndecidedMargin) return false;

    /* Rounding goes either way about as often, so it is taken without a
     * branch. */
    q += below > kHalfUnit;
    const int32_t x = power.binary_exp - s + 126 + upper;
    if (!kInRange) {
        if (x <= -1023) return false;
        if (x >= 1023) {
            /* The rounded value may still be the largest finite double. */
            if (x > 1023 || q >> 53) {
                *out = std::numeric_limits<double>::infinity();
                return true;
            }
        }
    }
    /* q carries its leading bit, which adds one to the exponent field: a q
     * that rounded up to 2^53 adds two, exactly the carry into the next
     * binade. */
    *out = std::bit_cast<double>((static_cast<uint64_t>(x + 1022) << 52) + q);
    return true;
}

/**
 * m x 10^e from exact operands: one IEEE operation rounds once, to nearest.
 * Declines unless m and 10^|e| are both exact doubles. Division rather than a
 * multiply by the inexact 10^-|e| keeps negative exponents correctly rounded.
 */
RAVIK_NUMBER_STEP bool exact_product(uint64_t m, int32_t e, double *out) {
    if (m > kMaxExactInteger || e < -RAVIK_EXACT_POW10_MAX || e > RAVIK_EXACT_POW10_MAX) return false;
    const double exact_m = static_cast<double>(m);
    *out = e >= 0 ? exact_m * ravik_exact_pow10[e] : exact_m / ravik_exact_pow10[-e];
    return true;
}

/** Mantissas below this one (at most 15 digits) try the exact operation first. */
constexpr uint64_t kShortMantissa = 1000000000000000;

/**
 * The nearest double to m x 10^e, without sign. A short mantissa takes one
 * exact operation where both operands are exact, which is cheaper than the
 * product and takes zero too. Longer ones, mostly printed doubles of 16 or 17
 * digits, take the cached power of ten first even where m alone would be
 * exact: data mixes the two lengths, and choosing by m's exactness
 * mispredicted about one number in six on coordinates. False when nothing
 * decides and the caller needs the correctly rounding fallback.
 */
RAVIK_NUMBER_STEP bool nearest_double(uint64_t m, int32_t e, double *out) {
    if (m < kShortMantissa && exact_product(m, e, out)) return true;
    /* From 10^-307 to 10^288 every m from 1 to 2^64 - 1 gives a normal,
     * finite double. */
    if (m != 0 && static_cast<uint32_t>(e + 307) <= 307 + 288) {
        return cached_power_product<true>(m, e, out) || exact_product(m, e, out);
    }
    /* Here m is 0 or |e| > 22, where the exact operation cannot apply. */
    if (m == 0 || e < RAVIK_CACHED_POW10_MIN) {
        *out = 0.0;
        return true;
    }
    if (e > RAVIK_CACHED_POW10_MAX) {
        *out = std::numeric_limits<double>::infinity();
        return true;
    }
    return cached_power_product(m, e, out);
}

/**
 * `value` with the sign bit set when `negative`. Set by bits rather than
 * negated: signs often alternate at random, and a branch on them would
 * mispredict.
 */
RAVIK_NUMBER_STEP double with_sign(double value, bool negative) {
    return std::bit_cast<double>(std::bit_cast<uint64_t>(value) | (static_cast<uint64_t>(negative) << 63));
}

/**
 * The number token [begin, end) as its nearest double, when the common case
 * decides it; every byte before `readable_end` may be read. False sets
 * nothing: the caller goes on to `ravik_parse_uncommon_number`, which gives the
 * same value or the error for every token. kEndIsNextEntry: as for
 * `read_common_number`.
 */
template <bool kEndIsNextEntry = false>
RAVIK_NUMBER_STEP bool convert_common_number(const uint8_t *begin, const uint8_t *end, const uint8_t *readable_end,
                                             double *out) {
    bool negative;
    uint64_t m;
    int32_t e;
    double value;
    if (readable_end - begin < kCommonWindow || !read_common_number<kEndIsNextEntry>(begin, end, &negative, &m, &e) ||
        !nearest_double(m, e, &value)) {
        return false;
    }
    *out = with_sign(value, negative);
    return true;
}

#undef RAVIK_NUMBER_STEP

}  // namespace ravik_number

#endif /* RAVIK_NUMBER_READER_H */
