/*
 * numbers.cpp: JSON number tokens to doubles.
 *
 * A token is validated and accumulated into m x 10^e in one walk, eight
 * digits at a time where it can. Up to 19 significant digits are converted
 * with integer arithmetic (one exact double operation, or one 64x64-bit
 * product with a cached power of ten); whatever that cannot decide goes to the C library's correctly
 * rounding strtod under a "C" locale, so every result is the nearest double,
 * ties to even.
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
struct number_parts {
    bool negative;
    const uint8_t *int_begin;  /* integer digits */
    const uint8_t *int_end;
    const uint8_t *frac_begin; /* fraction digits; empty when there is no '.' */
    const uint8_t *frac_end;
};

/* The token's value as m x 10^e, exact unless `truncated`. */
struct decimal {
    uint64_t m;
    int32_t e;
    bool truncated;
};

inline bool is_digit(uint8_t c) { return static_cast<uint8_t>(c - '0') < 10; }

/*
 * Eight bytes at a time: long digit runs (17-digit doubles, big integers) are
 * common, and a word costs about what one digit does bytewise. A word is
 * loaded only where eight bytes lie before the readable end, and only the
 * digits before the token's end are taken from it.
 */

/* How many of the word's first bytes, in memory order, are '0'..'9' (0 to 8). */
inline uint32_t leading_digit_count(uint64_t word) {
    constexpr uint64_t kHighNibbles = 0xF0F0F0F0F0F0F0F0u;
    constexpr uint64_t kDigitNibble = 0x3030303030303030u;
    /* Zero lanes where the high nibble is 3, and where adding 6 keeps it 3
     * (low nibble 0..9). A carry out of a non-digit lane only spoils lanes
     * above it, so the lowest nonzero lane is exactly the first non-digit. */
    const uint64_t not_digit = ((word & kHighNibbles) ^ kDigitNibble) |
                               (((word + 0x0606060606060606u) & kHighNibbles) ^ kDigitNibble);
    return not_digit == 0 ? 8 : static_cast<uint32_t>(std::countr_zero(not_digit)) / 8;
}

/* The value of eight digit bytes: neighbours fold into 2-digit lanes, then
 * two multiplies gather the four pairs into the top half of one product. */
inline uint64_t eight_digits_value(uint64_t word) {
    constexpr uint64_t kPairLanes = 0x000000FF000000FFu;
    constexpr uint64_t kHighPairWeights = 100 + (uint64_t{1000000} << 32);
    constexpr uint64_t kLowPairWeights = 1 + (uint64_t{10000} << 32);
    word -= 0x3030303030303030u;
    word = word * 10 + (word >> 8);
    return ((word & kPairLanes) * kHighPairWeights + ((word >> 16) & kPairLanes) * kLowPairWeights) >> 32;
}

/* The value of the word's first `count` digit bytes (1 to 8): they move to the
 * top lanes and '0' fills the lanes below, which then read as leading zeros. */
inline uint64_t leading_digits_value(uint64_t word, uint32_t count) {
    const uint32_t shift = 8 * (8 - count);
    const uint64_t zeros = 0x3030303030303030u & ((uint64_t{1} << shift) - 1);
    return eight_digits_value((word << shift) | zeros);
}

constexpr uint64_t kPow10Int[9] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

/*
 * Reads the digit run at p, stopping at the first non-digit or at `end`, and
 * appends its digits to `*m` (wrapping past 19 digits: the caller counts them
 * and then does not use m). Returns the end of the run.
 */
inline const uint8_t *read_digit_run(const uint8_t *p, const uint8_t *end, const uint8_t *readable_end,
                                     uint64_t *m) {
    uint64_t value = *m;
    while (readable_end - p >= 8) {
        uint32_t count = leading_digit_count(ravik_load_u64(p));
        if (end - p < count) count = static_cast<uint32_t>(end - p);
        if (count == 8) {
            value = value * 100000000 + eight_digits_value(ravik_load_u64(p));
            p += 8;
            continue;
        }
        if (count != 0) value = value * kPow10Int[count] + leading_digits_value(ravik_load_u64(p), count);
        *m = value;
        return p + count;
    }
    for (; p < end && is_digit(*p); ++p) value = value * 10 + static_cast<uint64_t>(*p - '0');
    *m = value;
    return p;
}

const uint8_t *skip_space(const uint8_t *p, const uint8_t *end) {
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
 * Folds a mantissa of more than 19 digits into m x 10^e, keeping the first 19
 * significant ones; leading fraction zeros only move the exponent.
 */
[[gnu::noinline]] decimal accumulate_long_mantissa(const number_parts &parts, int64_t *e) {
    decimal value{0, 0, false};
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

/* Past +-2^30 the value is 0 or infinite whatever the mantissa. */
inline int32_t clamp_exponent(int64_t e) {
    constexpr int64_t kClamp = int64_t{1} << 30;
    if (e > kClamp) return static_cast<int32_t>(kClamp);
    if (e < -kClamp) return static_cast<int32_t>(-kClamp);
    return static_cast<int32_t>(e);
}

/*
 * One walk over the token: checks it against the JSON number grammar followed
 * by nothing but whitespace, and accumulates its digits as it goes. False on
 * any mismatch. With more than 19 digits in all, m is gathered again from the
 * positions the walk recorded.
 */
bool read_number(const uint8_t *p, const uint8_t *end, const uint8_t *readable_end, number_parts *parts,
                 decimal *value) {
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
        ++p;
        bool exp_negative = false;
        if (p < end && (*p == '+' || *p == '-')) {
            exp_negative = *p == '-';
            ++p;
        }
        const uint8_t *exp_begin = p;
        for (; p < end && is_digit(*p); ++p) {
            if (written < kExponentSaturation) written = written * 10 + (*p - '0');
        }
        if (p == exp_begin) return false;
        if (exp_negative) written = -written;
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

inline double with_sign(double value, bool negative) { return negative ? -value : value; }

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

/* The double with biased exponent x + 1023 and the low 52 bits of q as fraction. */
inline double make_double(int32_t x, uint64_t q) {
    const uint64_t bits = (static_cast<uint64_t>(x + 1023) << 52) | (q & ((uint64_t{1} << 52) - 1));
    return std::bit_cast<double>(bits);
}

/*
 * m x 10^e through the cached power of ten: the top 64 bits of the normalised
 * product carry a 53-bit significand plus 10 or 11 rounding bits. The dropped
 * low half and the rounded table entry put the exact value strictly within
 * (hi - 0.5, hi + 1.5), so with a remainder of half - 1 or half the exact
 * value may lie on either side of the midpoint: those go to the fallback,
 * which settles them (ties included) exactly. A remainder of 0 is declined
 * too, as a margin for nearly exact products, and so are subnormal results,
 * which need fewer significand bits than this path produces.
 */
bool cached_power_product(uint64_t m, int32_t e, double *out) {
    const ravik_cached_pow10_t &power = ravik_cached_pow10[e - RAVIK_CACHED_POW10_MIN];
    const int s = std::countl_zero(m);
    const uint64_t w = m << s;
    const uint64_t hi = static_cast<uint64_t>((static_cast<uint128_t>(w) * power.significand) >> 64);

    int k = 10 + static_cast<int>(hi >> 63);
    uint64_t q = hi >> k;
    const uint64_t r = hi & ((uint64_t{1} << k) - 1);
    const uint64_t half = uint64_t{1} << (k - 1);
    if (r == 0 || r == half || r == half - 1) return false;

    /* Rounding goes either way about as often, so it is taken without a
     * branch; so is the rare carry into a 54th bit. */
    q += r > half;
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

}  // namespace

extern "C" bool ravik_compute_double(uint64_t m, int32_t e, bool truncated, double *out) {
    if (truncated) return false;
    if (m == 0) {
        *out = 0.0;
        return true;
    }
    if (m <= kMaxExactInteger && e >= -RAVIK_EXACT_POW10_MAX && e <= RAVIK_EXACT_POW10_MAX) {
        /* Both operands are exact, so one IEEE operation gives the nearest double. */
        const double exact_m = static_cast<double>(m);
        *out = e >= 0 ? exact_m * ravik_exact_pow10[e] : exact_m / ravik_exact_pow10[-e];
        return true;
    }
    if (e < RAVIK_CACHED_POW10_MIN) {
        *out = 0.0;
        return true;
    }
    if (e > RAVIK_CACHED_POW10_MAX) {
        *out = std::numeric_limits<double>::infinity();
        return true;
    }
    return cached_power_product(m, e, out);
}

extern "C" bool ravik_parse_number_within(ravik_doc_t *doc, const uint8_t *input, uint64_t start_offset,
                                          uint64_t end_offset, uint64_t readable_end, double *out) {
    const uint8_t *begin = input + start_offset;
    const uint8_t *end = input + end_offset;

    number_parts parts;
    decimal value;
    if (!read_number(begin, end, input + readable_end, &parts, &value)) {
        doc->error = RAVIK_ERR_NUMBER;
        return false;
    }

    double result;
    if (ravik_compute_double(value.m, value.e, value.truncated, &result)) {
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

extern "C" bool ravik_parse_number(ravik_doc_t *doc, const uint8_t *input, uint64_t start_offset,
                                   uint64_t end_offset, double *out) {
    return ravik_parse_number_within(doc, input, start_offset, end_offset, end_offset, out);
}
