/*
 * numbers/conversion.h: m x 10^e to the nearest double.
 *
 * Three ways, cheapest first: one IEEE operation on exact operands, a 128-bit
 * product with a cached power of ten (pow10_tables.h), and the C library's
 * correctly rounding strtod under a "C" locale for what the integer
 * arithmetic cannot decide. The first two are inline, for the builder's
 * common case; the last is out of line.
 */
#ifndef RAVIK_NUMBERS_CONVERSION_H
#define RAVIK_NUMBERS_CONVERSION_H

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "numbers/digits.h"
#include "ravik.h"
#include "tables/pow10_tables.h"

namespace ravik_number {

__extension__ typedef unsigned __int128 uint128_t;

/** Mantissas up to this one convert to a double exactly. */
constexpr uint64_t kMaxExactInteger = (uint64_t{1} << 53) - 1;

/** A number's value as m x 10^e, exact unless `truncated` (digits were dropped). */
struct Decimal {
    uint64_t m;
    int32_t e;
    bool truncated;
};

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

/**
 * `nearest_double` for m of 0 or e beyond 10^-307 to 10^288: rare, so out
 * of line, which leaves the inline conversion a smaller footprint in the
 * builder's walk.
 */
[[gnu::noinline, gnu::cold]] inline bool nearest_double_far(uint64_t m, int32_t e, double *out) {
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
    /* Through a local of its own: were `out` handed to the call, the
     * caller's result would live on the stack on every path. */
    double far;
    const bool decided = nearest_double_far(m, e, &far);
    *out = far;
    return decided;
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
 * The nearest double to the decimal, without sign, when the integer paths
 * decide it; false for a truncated mantissa and for what `nearest_double`
 * leaves undecided, which the caller hands to `strtod_in_c_locale`.
 */
RAVIK_NUMBER_STEP bool decide_double(Decimal value, double *out) {
    return !value.truncated && nearest_double(value.m, value.e, out);
}

/**
 * The correctly rounding slow path: copies the number text at `begin` (its
 * longest run of bytes from "+-.0123456789eE" before `end`) NUL-terminated
 * into a stack buffer, or a block from `hooks` when it is long, and converts
 * it with strtod_l under a fresh "C" locale. Returns RAVIK_ERR_NOMEM when no
 * block can be had and RAVIK_ERR_NUMBER when nothing converts; otherwise
 * RAVIK_OK with `*consumed` the length strtod_l took.
 */
ravik_error_t strtod_in_c_locale(const ravik_alloc_t *hooks, const uint8_t *begin, const uint8_t *end, double *out,
                                 size_t *consumed);

}  // namespace ravik_number

#endif /* RAVIK_NUMBERS_CONVERSION_H */
