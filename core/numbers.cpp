/*
 * numbers.cpp: JSON number tokens to doubles.
 *
 * A token is validated in one pass and accumulated into m x 10^e in a
 * second. Up to 19 significant digits are converted with integer arithmetic
 * (one exact double operation, or one 64x64-bit product with a cached power
 * of ten); whatever that cannot decide goes to the C library's correctly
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

/* The written exponent stops growing here; anything larger is out of range anyway. */
constexpr uint32_t kExponentCap = 10000;

/* Mantissas up to this one convert to a double exactly. */
constexpr uint64_t kMaxExactInteger = (uint64_t{1} << 53) - 1;

/* Stack room for the fallback's copy of the number text. */
constexpr size_t kStackTextSize = 512;

/* Where the grammar pass found each part of a number token. */
struct number_parts {
    bool negative;
    const uint8_t *int_begin;  /* integer digits */
    const uint8_t *int_end;
    const uint8_t *frac_begin; /* fraction digits; empty when there is no '.' */
    const uint8_t *frac_end;
    bool exp_negative;
    const uint8_t *exp_begin;  /* exponent digits; empty when there is no 'e' */
    const uint8_t *exp_end;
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
 * common enough that checking and folding them as one 64-bit word roughly
 * halves the cost of a number. Both passes only do so with eight bytes left
 * inside the token, so nothing is read past it.
 */

/* True when all eight bytes are '0'..'9' (0x30..0x39). */
inline bool are_eight_digits(uint64_t word) {
    constexpr uint64_t kHighNibbles = 0xF0F0F0F0F0F0F0F0u;
    /* Adding 6 carries 0x3A..0x3F into 0x40.., so a byte passes only as 0x30..0x39. */
    const uint64_t high = word & kHighNibbles;
    const uint64_t high_plus_6 = (word + 0x0606060606060606u) & kHighNibbles;
    return (high | (high_plus_6 >> 4)) == 0x3333333333333333u;
}

/* The value of eight digit bytes, folding neighbours into 2-, 4-, then 8-digit lanes. */
inline uint64_t eight_digits_value(uint64_t word) {
    word -= 0x3030303030303030u;
    word = (word * 10 + (word >> 8)) & 0x00FF00FF00FF00FFu;
    word = (word * 100 + (word >> 16)) & 0x0000FFFF0000FFFFu;
    return (word * 10000 + (word >> 32)) & 0xFFFFFFFFu;
}

const uint8_t *skip_digits(const uint8_t *p, const uint8_t *end) {
    while (end - p >= 8 && are_eight_digits(ravik_load_u64(p))) p += 8;
    while (p < end && is_digit(*p)) ++p;
    return p;
}

const uint8_t *skip_space(const uint8_t *p, const uint8_t *end) {
    while (p < end && ravik_is_space(*p)) ++p;
    return p;
}

/*
 * Checks [p, end) against the JSON number grammar followed by nothing but
 * whitespace, and records where each part lies. False on any mismatch.
 */
bool match_number(const uint8_t *p, const uint8_t *end, number_parts *parts) {
    parts->negative = p < end && *p == '-';
    if (parts->negative) ++p;

    parts->int_begin = p;
    if (p < end && *p == '0') {
        ++p;
    } else if (p < end && *p >= '1' && *p <= '9') {
        p = skip_digits(p + 1, end);
    } else {
        return false;
    }
    parts->int_end = p;

    parts->frac_begin = parts->frac_end = p;
    if (p < end && *p == '.') {
        parts->frac_begin = ++p;
        p = skip_digits(p, end);
        if (p == parts->frac_begin) return false;
        parts->frac_end = p;
    }

    parts->exp_negative = false;
    parts->exp_begin = parts->exp_end = p;
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < end && (*p == '+' || *p == '-')) {
            parts->exp_negative = *p == '-';
            ++p;
        }
        parts->exp_begin = p;
        p = skip_digits(p, end);
        if (p == parts->exp_begin) return false;
        parts->exp_end = p;
    }

    return skip_space(p, end) == end;
}

/* m extended by the digits in [p, end); the caller guarantees they fit. */
inline uint64_t append_digits(uint64_t m, const uint8_t *p, const uint8_t *end) {
    for (; end - p >= 8; p += 8) m = m * 100000000 + eight_digits_value(ravik_load_u64(p));
    for (; p < end; ++p) m = m * 10 + static_cast<uint64_t>(*p - '0');
    return m;
}

/*
 * Folds a mantissa of more than 19 digits into m x 10^e, keeping the first 19
 * significant ones; leading fraction zeros only move the exponent.
 */
void accumulate_long_mantissa(const number_parts &parts, decimal *value, int64_t *e) {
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
                value->truncated = true;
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
            value->truncated = true;
        }
    }
    value->m = m;
}

/* The written exponent, which stops growing once it reaches 10,000. */
int64_t written_exponent(const number_parts &parts) {
    uint32_t written = 0;
    for (const uint8_t *p = parts.exp_begin; p < parts.exp_end; ++p) {
        if (written < kExponentCap) written = written * 10 + static_cast<uint32_t>(*p - '0');
    }
    return parts.exp_negative ? -static_cast<int64_t>(written) : static_cast<int64_t>(written);
}

/*
 * The token's digits as m x 10^e. With 19 digits or fewer in all nothing can
 * be dropped, so one plain loop serves and every fraction digit lowers e by
 * one. The exponent is gathered in 64 bits and clamped, so that a
 * pathological run of zeros cannot wrap it; past +-2^30 the value is 0 or
 * infinite either way.
 */
decimal accumulate(const number_parts &parts) {
    const ptrdiff_t fraction_digits = parts.frac_end - parts.frac_begin;
    decimal value{0, 0, false};
    int64_t e = 0;
    if ((parts.int_end - parts.int_begin) + fraction_digits <= kMaxDigits) {
        value.m = append_digits(append_digits(0, parts.int_begin, parts.int_end), parts.frac_begin,
                                parts.frac_end);
        e = -fraction_digits;
    } else {
        accumulate_long_mantissa(parts, &value, &e);
    }

    e += written_exponent(parts);
    constexpr int64_t kClamp = int64_t{1} << 30;
    if (e > kClamp) e = kClamp;
    if (e < -kClamp) e = -kClamp;
    value.e = static_cast<int32_t>(e);
    return value;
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
bool convert_with_strtod(ravik_doc_t *doc, const uint8_t *begin, const uint8_t *end, double *out,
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

    int k = (hi >> 63) ? 11 : 10;
    uint64_t q = hi >> k;
    const uint64_t r = hi & ((uint64_t{1} << k) - 1);
    const uint64_t half = uint64_t{1} << (k - 1);
    if (r == 0 || r == half || r == half - 1) return false;

    if (r > half) {
        ++q;
        if (q == (uint64_t{1} << 53)) {
            q >>= 1;
            ++k;
        }
    }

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

extern "C" bool ravik_parse_number(ravik_doc_t *doc, const uint8_t *input, uint64_t start_offset,
                                   uint64_t end_offset, double *out) {
    const uint8_t *begin = input + start_offset;
    const uint8_t *end = input + end_offset;

    number_parts parts;
    if (!match_number(begin, end, &parts)) {
        doc->error = RAVIK_ERR_NUMBER;
        return false;
    }

    const decimal value = accumulate(parts);
    double result;
    if (ravik_compute_double(value.m, value.e, value.truncated, &result)) {
        /* The grammar pass already saw only whitespace after the last digit. */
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
