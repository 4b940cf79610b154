/*
 * numbers.cpp: JSON number tokens to doubles.
 *
 * Most tokens take the common-case reader: at most 19 significant digits
 * inside the readable part of the input, read a word at a time with no
 * per-part bookkeeping, then one 64x64-bit product with a cached power of
 * ten, or one exact double operation where that product cannot decide. Every
 * other token (a long mantissa, the last bytes of the input, anything
 * malformed) takes the general walk, and what integer arithmetic cannot
 * decide goes to the C library's correctly rounding strtod under a "C"
 * locale, so every result is the nearest double, ties to even.
 */
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>

#include "pow10_tables.h"
#include "bits.h"
#include "ravik_internal.h"

namespace {

__extension__ typedef unsigned __int128 uint128_t;

/* Most significant digits that always fit a uint64_t (10^19 - 1 < 2^64). */
constexpr int kMaxDigits = 19;

/* Mantissas up to this one convert to a double exactly. */
constexpr uint64_t kMaxExactInteger = (uint64_t{1} << 53) - 1;

/* Stack room for the fallback's copy of the number text. */
constexpr size_t kStackTextSize = 512;

/* Where the walk found each part of a number token. */
struct NumberParts {
    bool negative;
    const uint8_t *int_begin; /* integer digits */
    const uint8_t *int_end;
    const uint8_t *frac_begin; /* fraction digits; empty when there is no '.' */
    const uint8_t *frac_end;
};

/* The token's value as m x 10^e, exact unless `truncated`. */
struct Decimal {
    uint64_t m;
    int32_t e;
    bool truncated;
};

inline bool is_digit(uint8_t c) { return static_cast<uint8_t>(c - '0') < 10; }

/*
 * Eight bytes at a time: long digit runs (17-digit doubles, big integers) are
 * common, and a word costs about what one digit does bytewise.
 */

/* The word's bytes less '0' in every lane: digits become their values. A lane
 * below '0' borrows from the lanes above it, never from those below. */
inline uint64_t digit_lanes(uint64_t word) { return word - RAVIK_ONES * '0'; }

/* How many of the first lanes of `digit_lanes(word)`, in memory order, hold a
 * digit value (0 to 8). A lane holds one when it is below 10: adding 0x76
 * sets its top bit otherwise, and a lane that borrowed or is 0x80 or more has
 * it set already. Carries and borrows run upwards only, so the lowest flagged
 * lane is exactly the first non-digit. */
inline uint32_t leading_digit_count(uint64_t lanes) {
    const uint64_t not_digit = ((lanes + RAVIK_ONES * 0x76) | lanes) & RAVIK_HIGHS;
    /* countr_zero gives 64 for a word of eight digits. */
    return static_cast<uint32_t>(std::countr_zero(not_digit)) / 8;
}

/* The value of eight lanes of digit values 0..9, the first lane the most
 * significant: neighbours fold into 2-digit lanes, then two multiplies gather
 * the four pairs into the top half of one product. */
inline uint64_t fold_eight_digits(uint64_t lanes) {
    constexpr uint64_t kPairLanes = 0x000000FF000000FFu;
    constexpr uint64_t kHighPairWeights = 100 + (uint64_t{1000000} << 32);
    constexpr uint64_t kLowPairWeights = 1 + (uint64_t{10000} << 32);
    lanes = lanes * 10 + (lanes >> 8);
    return ((lanes & kPairLanes) * kHighPairWeights + ((lanes >> 16) & kPairLanes) * kLowPairWeights) >> 32;
}

/*
 * The value of the first `count` lanes of `digit_lanes(word)`, 0 to 7: they
 * move to the top lanes and zeros fill the lanes below, which then read as
 * leading zeros. The shift goes in two steps so that a count of 0 shifts
 * everything out.
 */
inline uint64_t leading_digits_value(uint64_t lanes, uint32_t count) {
    return fold_eight_digits((lanes << 8) << (56 - 8 * count));
}

constexpr uint64_t kPow10Int[9] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

/*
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

/* Out of line, as is the exponent's reader: most tokens end right after
 * their digits, and the common-case reader keeps more in registers without
 * them. */
[[gnu::noinline]] const uint8_t *skip_space(const uint8_t *p, const uint8_t *end) {
    while (p < end && ravik_is_space(*p)) ++p;
    return p;
}

/*
 * The written exponent can be as long as the input. It is read whole and
 * saturates here, far beyond any shift that leading or trailing digits of an
 * input below 4 GiB can undo, so the sum with that shift is still exact
 * wherever the result is a finite nonzero double.
 */
constexpr int64_t kExponentSaturation = 1000000000000;

/*
 * Reads the exponent part after its 'e' or 'E' at p: an optional sign and at
 * least one digit, before `end`. Returns the end of the digits, or null when
 * there are none; `*written` is the signed, saturated value.
 */
[[gnu::noinline]] const uint8_t *read_exponent(const uint8_t *p, const uint8_t *end, int64_t *written) {
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    const uint8_t *digits = p;
    int64_t value = 0;
    for (; p < end && is_digit(*p); ++p) {
        if (value < kExponentSaturation) value = value * 10 + (*p - '0');
    }
    if (p == digits) return nullptr;
    *written = negative ? -value : value;
    return p;
}

/* Past +-2^30 the value is 0 or infinite whatever the mantissa. */
inline int32_t clamp_exponent(int64_t e) {
    constexpr int64_t kClamp = int64_t{1} << 30;
    if (e > kClamp) return static_cast<int32_t>(kClamp);
    if (e < -kClamp) return static_cast<int32_t>(-kClamp);
    return static_cast<int32_t>(e);
}

/* --- The common case ---------------------------------------------------------- */

/* Words the common-case reader loads for one digit run, unchecked. */
constexpr uint32_t kPlainRunWords = 3;
constexpr uint32_t kPlainRunBytes = 8 * kPlainRunWords;

/*
 * Bytes from a token's first one that the common-case reader may load without
 * looking at the token's end: a sign, the words of the integer run, the byte
 * after it, then the words of the fraction run.
 */
constexpr ptrdiff_t kPlainWindow = 1 + kPlainRunBytes + 1 + kPlainRunBytes;

/*
 * Appends the digit run at p to `*m` and returns its length, which reaches
 * kPlainRunBytes when the run may go on: more than 19 digits, which the
 * caller declines. All kPlainRunBytes bytes at p must be readable. Every run
 * ends inside the token in a well-formed document, so the token's end is not
 * looked at here; the caller checks where the whole number ended instead.
 */
inline uint32_t read_plain_run(const uint8_t *p, uint64_t *m) {
    uint64_t value = *m;
    uint32_t length = 0;
    for (uint32_t i = 0; i < kPlainRunWords; ++i) {
        const uint64_t lanes = digit_lanes(ravik_load_u64(p + length));
        const uint32_t count = leading_digit_count(lanes);
        if (count < 8) {
            *m = value * kPow10Int[count] + leading_digits_value(lanes, count);
            return length + count;
        }
        value = value * 100000000 + fold_eight_digits(lanes);
        length += 8;
    }
    *m = value;
    return length;
}

/*
 * The common case in one pass: a well-formed token of at most 19 significant
 * digits whose runs lie inside the token. Fills m x 10^e and the sign and
 * returns true; false leaves the token to the general walk, which also
 * decides every malformed one. kPlainWindow bytes from p must be readable.
 */
inline bool read_plain_number(const uint8_t *p, const uint8_t *end, bool *negative, uint64_t *m_out, int32_t *e_out) {
    *negative = *p == '-';
    p += *negative;

    uint64_t m = 0;
    const uint32_t int_digits = read_plain_run(p, &m);
    if (int_digits == 0) return false;
    /* A leading 0 stands alone, and is no significant digit. */
    const bool lone_zero = *p == '0';
    if (lone_zero && int_digits > 1) return false;
    p += int_digits;

    uint32_t frac_digits = 0;
    if (*p == '.') {
        frac_digits = read_plain_run(p + 1, &m);
        if (frac_digits == 0) return false;
        p += 1 + frac_digits;
    }
    /* Also declines runs that filled all their words and may go on. */
    if ((lone_zero ? 0 : int_digits) + frac_digits > kMaxDigits) return false;

    int64_t e = -static_cast<int64_t>(frac_digits);
    if (p < end && (*p | 0x20) == 'e') {
        int64_t written;
        p = read_exponent(p + 1, end, &written);
        if (p == nullptr) return false;
        e += written;
    }
    /* Past the end, the token was cut inside a run, or its '.' was the next
     * token's first byte: declined here too, as skip_space stops at once. */
    if (p != end && skip_space(p, end) != end) return false;
    *m_out = m;
    *e_out = clamp_exponent(e);
    return true;
}

/* --- The general walk ----------------------------------------------------------- */

/*
 * Folds a mantissa of more than 19 digits into m x 10^e, keeping the first 19
 * significant ones; leading fraction zeros only move the exponent.
 */
[[gnu::noinline]] Decimal accumulate_long_mantissa(const NumberParts &parts, int64_t *e) {
    Decimal value{0, 0, false};
    uint64_t m = 0;
    int digits = 0;
    /* A lone leading 0 contributes nothing and must not count as a digit. */
    if (*parts.int_begin != '0') {
        for (const uint8_t *p = parts.int_begin; p < parts.int_end; ++p) {
            if (digits < kMaxDigits) {
                m = m * 10 + static_cast<uint64_t>(*p - '0');
                ++digits;
            } else {
                ++*e;
                value.truncated = true;
            }
        }
    }
    for (const uint8_t *p = parts.frac_begin; p < parts.frac_end; ++p) {
        const uint64_t d = static_cast<uint64_t>(*p - '0');
        if (m == 0 && d == 0) {
            --*e;
        } else if (digits < kMaxDigits) {
            m = m * 10 + d;
            ++digits;
            --*e;
        } else {
            value.truncated = true;
        }
    }
    value.m = m;
    return value;
}

/*
 * One walk over the token: checks it against the JSON number grammar followed
 * by nothing but whitespace, and accumulates its digits as it goes. False on
 * any mismatch. With more than 19 digits in all, m is gathered again from the
 * positions the walk recorded.
 */
bool read_number(const uint8_t *p, const uint8_t *end, const uint8_t *readable_end, NumberParts *parts,
                 Decimal *value) {
    parts->negative = p < end && *p == '-';
    if (parts->negative) ++p;

    uint64_t m = 0;
    parts->int_begin = p;
    p = read_digit_run(p, end, readable_end, &m);
    parts->int_end = p;
    const ptrdiff_t int_digits = p - parts->int_begin;
    if (int_digits == 0) return false;
    /* A leading 0 stands alone. */
    if (*parts->int_begin == '0' && int_digits > 1) return false;

    parts->frac_begin = parts->frac_end = p;
    if (p < end && *p == '.') {
        parts->frac_begin = ++p;
        p = read_digit_run(p, end, readable_end, &m);
        if (p == parts->frac_begin) return false;
        parts->frac_end = p;
    }

    int64_t written = 0;
    if (p < end && (*p | 0x20) == 'e') {
        p = read_exponent(p + 1, end, &written);
        if (p == nullptr) return false;
    }
    if (p != end && skip_space(p, end) != end) return false;

    const ptrdiff_t frac_digits = parts->frac_end - parts->frac_begin;
    /* The lone leading 0 is no significant digit. */
    const ptrdiff_t digits = (*parts->int_begin == '0' ? 0 : int_digits) + frac_digits;
    int64_t e = written;
    if (digits <= kMaxDigits) {
        value->m = m;
        value->truncated = false;
        e -= frac_digits;
    } else {
        *value = accumulate_long_mantissa(*parts, &e);
    }
    value->e = clamp_exponent(e);
    return true;
}

/* `value` has no sign of its own. Set by bits rather than negated: signs
 * often alternate at random, and a branch on them would mispredict. */
inline double with_sign(double value, bool negative) {
    return std::bit_cast<double>(std::bit_cast<uint64_t>(value) | (static_cast<uint64_t>(negative) << 63));
}

/* strtod under a fresh "C" locale, so the process locale never changes the result. */
double strtod_c_locale(const char *text, char **stop) {
    locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    if (c_locale == static_cast<locale_t>(0)) return strtod(text, stop);
    const double value = strtod_l(text, stop, c_locale);
    freelocale(c_locale);
    return value;
}

inline bool is_number_text_byte(uint8_t c) {
    return is_digit(c) || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

/*
 * The correctly rounding slow path: copies the number's text, NUL-terminated,
 * into a stack buffer (or a hooks block when it is long) and converts it with
 * strtod_l. False with `doc->error` set when no memory can be had or nothing
 * converts; otherwise `*consumed` is the length strtod_l took.
 */
[[gnu::noinline]] bool convert_with_strtod(ravik_doc_t *doc, const uint8_t *begin, const uint8_t *end, double *out,
                                           size_t *consumed) {
    const uint8_t *run_end = begin;
    while (run_end < end && is_number_text_byte(*run_end)) ++run_end;
    const size_t length = static_cast<size_t>(run_end - begin);

    char stack_text[kStackTextSize];
    char *text = stack_text;
    if (length >= kStackTextSize) {
        text = static_cast<char *>(ravik_hook_alloc(&doc->hooks, length + 1));
        if (text == nullptr) {
            doc->error = RAVIK_ERR_NOMEM;
            return false;
        }
    }
    for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>(begin[i]);
    text[length] = '\0';

    char *stop = text;
    const double value = strtod_c_locale(text, &stop);
    *consumed = static_cast<size_t>(stop - text);

    if (text != stack_text) ravik_hook_free(&doc->hooks, text);
    if (*consumed == 0) {
        doc->error = RAVIK_ERR_NUMBER;
        return false;
    }
    *out = value;
    return true;
}

/* --- Conversion --------------------------------------------------------------- */

/* The double with biased exponent x + 1023 and the low 52 bits of q as fraction. */
inline double make_double(int32_t x, uint64_t q) {
    const uint64_t bits = (static_cast<uint64_t>(x + 1023) << 52) | (q & ((uint64_t{1} << 52) - 1));
    return std::bit_cast<double>(bits);
}

/* Half a unit of the candidate significand, as a 64-bit fraction of one unit. */
constexpr uint64_t kHalfUnit = uint64_t{1} << 63;

/*
 * How far from the midpoint the bits below the candidate must be for the
 * product to decide the rounding: the rounded table entry and the product's
 * truncation put the exact value within 2^(63 - k) + 1 of what the fraction
 * shows, and k is at least 10.
 */
constexpr uint64_t kUndecidedMargin = (uint64_t{1} << 53) + 1;

/*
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
 */
inline bool cached_power_product(uint64_t m, int32_t e, double *out) {
    const ravik_cached_pow10_t &power = ravik_cached_pow10[e - RAVIK_CACHED_POW10_MIN];
    const int s = std::countl_zero(m);
    const uint128_t product = static_cast<uint128_t>(m << s) * power.significand;
    const uint64_t hi = static_cast<uint64_t>(product >> 64);
    const uint64_t lo = static_cast<uint64_t>(product);

    int k = 10 + static_cast<int>(hi >> 63);
    uint64_t q = hi >> k;
    /* The bits below q as a fraction of one unit of q. */
    const uint64_t below = (hi << (64 - k)) | (lo >> k);
    if (below - (kHalfUnit - kUndecidedMargin) <= 2 * kUndecidedMargin) return false;

    /* Rounding goes either way about as often, so it is taken without a
     * branch; so is the rare carry into a 54th bit. */
    q += below > kHalfUnit;
    const int carry = static_cast<int>(q >> 53);
    q >>= carry;
    k += carry;

    const int32_t x = power.binary_exp - s + 116 + k;
    if (x <= -1023) return false;
    if (x >= 1024) {
        *out = std::numeric_limits<double>::infinity();
        return true;
    }
    *out = make_double(x, q);
    return true;
}

/*
 * m x 10^e from exact operands: one IEEE operation rounds once, to nearest.
 * Declines unless m and 10^|e| are both exact doubles. Division rather than a
 * multiply by the inexact 10^-|e| keeps negative exponents correctly rounded.
 */
inline bool exact_product(uint64_t m, int32_t e, double *out) {
    if (m > kMaxExactInteger || e < -RAVIK_EXACT_POW10_MAX || e > RAVIK_EXACT_POW10_MAX) return false;
    const double exact_m = static_cast<double>(m);
    *out = e >= 0 ? exact_m * ravik_exact_pow10[e] : exact_m / ravik_exact_pow10[-e];
    return true;
}

/*
 * The nearest double to m x 10^e: one exact operation where both operands
 * are exact, which is cheaper than the product and takes zero too; the
 * cached power of ten for the rest and for what that leaves.
 */
inline bool nearest_double(uint64_t m, int32_t e, double *out) {
    if (exact_product(m, e, out)) return true;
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

/*
 * Every token the common-case reader leaves, and every value the integer
 * paths cannot decide: the general walk, then the fast conversion, then
 * strtod.
 */
[[gnu::noinline]] bool parse_number_general(ravik_doc_t *doc, const uint8_t *begin, const uint8_t *end,
                                            const uint8_t *readable_end, double *out) {
    NumberParts parts;
    Decimal value;
    if (!read_number(begin, end, readable_end, &parts, &value)) {
        doc->error = RAVIK_ERR_NUMBER;
        return false;
    }

    double result;
    if (!value.truncated && nearest_double(value.m, value.e, &result)) {
        /* The walk already saw only whitespace after the last digit. */
        *out = with_sign(result, parts.negative);
        return true;
    }

    size_t consumed = 0;
    if (!convert_with_strtod(doc, begin, end, &result, &consumed)) return false;
    if (skip_space(begin + consumed, end) != end) {
        doc->error = RAVIK_ERR_NUMBER;
        return false;
    }
    *out = result;
    return true;
}

}  // namespace

extern "C" bool ravik_compute_double(uint64_t m, int32_t e, bool truncated, double *out) {
    if (truncated) return false;
    return nearest_double(m, e, out);
}

extern "C" bool ravik_parse_number_within(ravik_doc_t *doc, const uint8_t *input, uint64_t start_offset,
                                          uint64_t end_offset, uint64_t readable_end, double *out) {
    const uint8_t *begin = input + start_offset;
    const uint8_t *end = input + end_offset;
    const uint8_t *readable = input + readable_end;

    bool negative;
    uint64_t m;
    int32_t e;
    double result;
    if (readable - begin >= kPlainWindow && read_plain_number(begin, end, &negative, &m, &e) &&
        nearest_double(m, e, &result)) {
        *out = with_sign(result, negative);
        return true;
    }
    return parse_number_general(doc, begin, end, readable, out);
}

extern "C" bool ravik_parse_number(ravik_doc_t *doc, const uint8_t *input, uint64_t start_offset, uint64_t end_offset,
                                   double *out) {
    return ravik_parse_number_within(doc, input, start_offset, end_offset, end_offset, out);
}
