/*
 * numbers.cpp: JSON number tokens to doubles.
 *
 * Most tokens take the common case (number_reader.h, inline in the builder
 * too): at most 19 digits inside the readable part of the input, read a word
 * at a time, then one exact double operation or one 64x64-bit product with a
 * cached power of ten. Every other token (a long mantissa, the last bytes of
 * the input, anything malformed) takes the general walk here, and what
 * integer arithmetic cannot decide goes to the C library's correctly
 * rounding strtod under a "C" locale, so every result is the nearest double,
 * ties to even.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <locale.h>

#include "common/bits.h"
#include "numbers/number_reader.h"
#include "numbers/numbers.h"
#include "common/text.h"

namespace {

using ravik_number::clamp_exponent;
using ravik_number::convert_common_number;
using ravik_number::digit_lanes;
using ravik_number::fold_eight_digits;
using ravik_number::is_digit;
using ravik_number::kMaxDigits;
using ravik_number::kPow10Int;
using ravik_number::leading_digit_count;
using ravik_number::leading_digits_value;
using ravik_number::nearest_double;
using ravik_number::with_sign;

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

/* --- The general walk ----------------------------------------------------------- */

/*
 * Folds a mantissa of more than 19 digits into m x 10^e, keeping the first 19
 * significant ones; leading fraction zeros only move the exponent.
 */
[[gnu::noinline]] Decimal accumulate_long_mantissa(const NumberParts &parts, int64_t *e) {
    Decimal value{0, 0, false};
    uint64_t m = 0;
    uint32_t digits = 0;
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
        p = ravik_read_exponent(p + 1, end, &written);
        if (p == nullptr) return false;
    }
    if (p != end && !ravik_only_space(p, end)) return false;

    const ptrdiff_t frac_digits = parts->frac_end - parts->frac_begin;
    /* The lone leading 0 is no significant digit. */
    const ptrdiff_t digits = (*parts->int_begin == '0' ? 0 : int_digits) + frac_digits;
    int64_t e = written;
    if (digits <= static_cast<ptrdiff_t>(kMaxDigits)) {
        value->m = m;
        value->truncated = false;
        e -= frac_digits;
    } else {
        *value = accumulate_long_mantissa(*parts, &e);
    }
    value->e = clamp_exponent(e);
    return true;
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
    if (!ravik_only_space(begin + consumed, end)) {
        doc->error = RAVIK_ERR_NUMBER;
        return false;
    }
    *out = result;
    return true;
}

}  // namespace

/*
 * The written exponent can be as long as the input. It is read whole and
 * saturates here, far beyond any shift that leading or trailing digits of an
 * input below 4 GiB can undo, so the sum with that shift is still exact
 * wherever the result is a finite nonzero double.
 */
constexpr int64_t kExponentSaturation = 1000000000000;

extern "C" const uint8_t *ravik_read_exponent(const uint8_t *p, const uint8_t *end, int64_t *written) {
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

extern "C" bool ravik_only_space(const uint8_t *p, const uint8_t *end) {
    while (p < end && ravik_is_space(*p)) ++p;
    return p == end;
}

extern "C" bool ravik_compute_double(uint64_t m, int32_t e, bool truncated, double *out) {
    if (truncated) return false;
    return nearest_double(m, e, out);
}

extern "C" bool ravik_parse_number_within(ravik_doc_t *doc, const uint8_t *input, uint64_t start_offset,
                                          uint64_t end_offset, uint64_t readable_end, double *out) {
    const uint8_t *begin = input + start_offset;
    const uint8_t *end = input + end_offset;
    const uint8_t *readable = input + readable_end;

    if (convert_common_number(begin, end, readable, out)) return true;
    return parse_number_general(doc, begin, end, readable, out);
}

extern "C" bool ravik_parse_uncommon_number(ravik_doc_t *doc, const uint8_t *input, uint64_t start_offset,
                                            uint64_t end_offset, uint64_t readable_end, double *out) {
    return parse_number_general(doc, input + start_offset, input + end_offset, input + readable_end, out);
}

extern "C" bool ravik_parse_number(ravik_doc_t *doc, const uint8_t *input, uint64_t start_offset, uint64_t end_offset,
                                   double *out) {
    return ravik_parse_number_within(doc, input, start_offset, end_offset, end_offset, out);
}
