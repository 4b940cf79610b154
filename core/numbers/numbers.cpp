/*
 * numbers.cpp: the general walk of the number step.
 *
 * Every token the common case (numbers.h, inline in the builder too) leaves
 * comes here: a long mantissa, the last bytes of the input, anything
 * malformed. One walk checks the grammar and gathers the digits; the
 * conversion (conversion.h) then takes the same paths as the common case,
 * and what integer arithmetic cannot decide goes to the C library's
 * correctly rounding strtod, so every result is the nearest double, ties to
 * even.
 */
#include "numbers/numbers.h"

#include <cstddef>
#include <cstdint>

#include "common/text.h"

namespace ravik_number {

namespace {

/* Where the walk found each part of a number token. */
struct NumberParts {
    bool negative;
    bool exponent;
    const uint8_t *int_begin; /* integer digits */
    const uint8_t *int_end;
    const uint8_t *frac_begin; /* fraction digits; empty when there is no '.' */
    const uint8_t *frac_end;
};

/* An integer token has neither a fraction nor an exponent. */
bool is_integer_token(const NumberParts &parts) { return parts.frac_begin == parts.frac_end && !parts.exponent; }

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
 * The grammar: one walk over the token checks it against the JSON number
 * grammar followed by nothing but whitespace, and accumulates its digits as
 * it goes. False on any mismatch. With more than 19 digits in all, m is
 * gathered again from the positions the walk recorded.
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
    parts->exponent = p < end && (*p | 0x20) == 'e';
    if (parts->exponent) {
        p = read_exponent(p + 1, end, &written);
        if (p == nullptr) return false;
    }
    if (p != end && !only_space(p, end)) return false;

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

}  // namespace

/*
 * The written exponent can be as long as the input. It is read whole and
 * saturates here, far beyond any shift that leading or trailing digits of an
 * input below 4 GiB can undo, so the sum with that shift is still exact
 * wherever the result is a finite nonzero double.
 */
constexpr int64_t kExponentSaturation = 1000000000000;

const uint8_t *read_exponent(const uint8_t *p, const uint8_t *end, int64_t *written) {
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

namespace {

/*
 * `read_exponent` for the exponents printed doubles have: an optional sign
 * and one to three digits, all before `end`, read from one word at the
 * digits (readable: the common case's window holds it). Any other exponent
 * takes `read_exponent` itself.
 */
const uint8_t *read_short_exponent(const uint8_t *p, const uint8_t *end, int64_t *written) {
    const bool negative = *p == '-';
    const uint8_t *digits = p + (negative || *p == '+');
    const uint64_t lanes = digit_lanes(ravik_load_u64(digits));
    const uint32_t count = leading_digit_count(lanes);
    if (count - 1 > 2 || digits + count > end) return read_exponent(p, end, written);
    const int64_t value = static_cast<int64_t>(few_leading_digits_value(lanes, count));
    *written = negative ? -value : value;
    return digits + count;
}

}  // namespace

ExponentOutcome exponent_double(uint64_t m, uint32_t f, const uint8_t *after, const uint8_t *end) {
    const ExponentOutcome declined = {0.0, nullptr};
    int64_t written;
    const uint8_t *digits_end = read_short_exponent(after, end, &written);
    if (digits_end == nullptr) return declined;
    double value;
    if (!nearest_double(m, clamp_exponent(written - f), &value)) return declined;
    return {value, digits_end};
}

bool only_space(const uint8_t *p, const uint8_t *end) {
    while (p < end && ravik_is_space(*p)) ++p;
    return p == end;
}

ravik_error_t parse_uncommon_number(const uint8_t *begin, const uint8_t *end, const uint8_t *readable_end,
                                    const ravik_alloc_t *hooks, ravik_node_t *node) {
    NumberParts parts;
    Decimal value;
    if (!read_number(begin, end, readable_end, &parts, &value)) return RAVIK_ERR_NUMBER;

    /* An integer token's digits are all in m unless truncated, and m is
     * then at least 10^19, beyond int64_t like any 19-digit m above 2^63 - 1. */
    uint32_t marks = 0;
    if (is_integer_token(parts) && (value.truncated || value.m > kMaxExactInteger)) {
        if (!value.truncated && fits_int64(value.m, parts.negative)) {
            write_int64_node(node, value.m, parts.negative);
            return RAVIK_OK;
        }
        marks = RAVIK_NUMBER_BEYOND_INT64;
    }

    double result;
    if (decide_double(value, &result)) {
        /* The walk already saw only whitespace after the last digit. */
        write_double_node(node, with_sign(result, parts.negative), marks);
        return RAVIK_OK;
    }
    size_t consumed = 0;
    const ravik_error_t code = strtod_in_c_locale(hooks, begin, end, &result, &consumed);
    if (code != RAVIK_OK) return code;
    if (!only_space(begin + consumed, end)) return RAVIK_ERR_NUMBER;
    write_double_node(node, result, marks);
    return RAVIK_OK;
}

}  // namespace ravik_number
