/*
 * numbers/numbers.h: the number step, one token to one number node.
 *
 * Two halves: the common case, `read_common_double`, and the general walk
 * behind it, `parse_uncommon_number`; `parse_number` joins them for a caller
 * that holds a node. The builder joins them itself, so that the general
 * walk's arguments are formed only on its out-of-line path (formed before
 * the common case, they stayed on the stack across it on every number).
 * The common case is inline: the builder meets a number at most
 * every other index entry in documents of coordinates and measurements, and
 * a call per number (saved registers, constants built again, the result
 * passed through memory) cost about a third as much as reading the number
 * itself. The common case is a well-formed token whose digits, leading zeros
 * included, number at most 19 (so they fit a uint64_t), with 32 readable
 * bytes from its first one. Integer and fraction digits are read as one
 * stream eight at a time: a fraction's first word takes the integer digits
 * from one load and the digits after the '.' from a load one byte further
 * on, so the '.' costs a mask instead of a word of its own.
 *
 * Everything rarer (a long mantissa, the last bytes of the input, anything
 * malformed) takes the general walk behind it, out of line in numbers.cpp,
 * which checks the grammar and reports the error of a malformed token.
 *
 * An integer token (no fraction, no exponent) of magnitude 2^53 or more is
 * kept exactly when it fits an int64_t, and marked when it does not (see
 * ravik.h); below 2^53 its double is exact and carries no mark. The common
 * case declines those integers where it meets them, among integer parts of
 * eight digits or more, and the general walk keeps them: a test there costs
 * nothing on the path of other numbers, where any state carried out of it
 * (a third outcome, a flag, a test of m after the conversion) slowed the
 * step on files of fractions by 5 to 17%.
 */
#ifndef RAVIK_NUMBERS_H
#define RAVIK_NUMBERS_H

#include <cstddef>
#include <cstdint>

#include "common/text.h"
#include "numbers/conversion.h"
#include "numbers/digits.h"
#include "ravik.h"

namespace ravik_number {

/** Bytes from a token's first one that the common case may read. */
constexpr ptrdiff_t kCommonWindow = 32;

/**
 * Reads an exponent's optional sign and digits at `p`, before `end`, into
 * `*written` (signed, saturated far beyond any reachable shift). Returns the
 * end of the digits, or null when there are none. Out of line: most numbers
 * have no exponent.
 */
const uint8_t *read_exponent(const uint8_t *p, const uint8_t *end, int64_t *written);

/** True when [p, end) holds only JSON whitespace. Out of line: most numbers end at their last digit. */
bool only_space(const uint8_t *p, const uint8_t *end);

/**
 * The general walk behind `parse_number`'s fast prefix, for every token:
 * checks the token [begin, end) against the JSON number grammar followed by
 * nothing but whitespace, converts it and fills `node`'s tag and payload.
 * Bytes before `readable_end` (at least `end`) may be read. Returns
 * RAVIK_ERR_NUMBER for a malformed token, RAVIK_ERR_NOMEM when the fallback's
 * buffer cannot be had from `hooks`; the node is then untouched.
 */
ravik_error_t parse_uncommon_number(const uint8_t *begin, const uint8_t *end, const uint8_t *readable_end,
                                    const ravik_alloc_t *hooks, ravik_node_t *node);

/* --- Writing the node --------------------------------------------------------- */

/** A number node holding a double, with the marks of an integer token beyond int64_t if any. */
RAVIK_NUMBER_STEP void write_double_node(ravik_node_t *node, double value, uint32_t marks = 0) {
    node->tag = RAVIK_NUMBER | marks;
    node->payload.number = value;
}

/** True when the integer of magnitude m, with its sign, fits an int64_t (-2^63 does, 2^63 does not). */
RAVIK_NUMBER_STEP bool fits_int64(uint64_t m, bool negative) {
    return m <= static_cast<uint64_t>(INT64_MAX) + negative;
}

/** A number node holding an integer token exactly; it fits an int64_t. */
RAVIK_NUMBER_STEP void write_int64_node(ravik_node_t *node, uint64_t m, bool negative) {
    node->tag = RAVIK_NUMBER | RAVIK_NUMBER_INT64;
    /* Two's complement: 0 - 2^63 wraps to the bits of INT64_MIN. */
    node->payload.integer = static_cast<int64_t>(negative ? 0 - m : m);
}

/* --- The common case ---------------------------------------------------------- */

/** Integer digits from which a value may reach 2^53, beyond a double's exact integers. */
constexpr uint32_t kMinWideDigits = 16;

/** The unsigned value of a token with an exponent and the end of its digits; `after` null where declined. */
struct ExponentOutcome {
    double value;
    const uint8_t *after;
};

/**
 * The exponent at `after` (just past the 'e') and the value of m x 10^-f
 * scaled by it, with the end of the exponent's digits; declined where the
 * exponent has no digits or nothing decides the value. Out of line: few
 * numbers have an exponent, and inline, this step put a second copy of the
 * conversion into the builder's walk. The walk is that sensitive to its
 * size: an inline reader of short exponents alone slowed every corpus file
 * by 3 to 5%, and moving this out sped mesh by 2%. Both results come back
 * in registers: through pointers, the common case's value and end of
 * digits lived on the stack on every number, with or without an exponent.
 */
[[gnu::noinline]] ExponentOutcome exponent_double(uint64_t m, uint32_t f, const uint8_t *after, const uint8_t *end);

/** Past +-2^30 the value is 0 or infinite whatever the mantissa. */
RAVIK_NUMBER_STEP int32_t clamp_exponent(int64_t e) {
    constexpr int64_t kClamp = int64_t{1} << 30;
    if (e > kClamp) return static_cast<int32_t>(kClamp);
    if (e < -kClamp) return static_cast<int32_t>(-kClamp);
    return static_cast<int32_t>(e);
}

/**
 * The nearest double to m x 10^-f, for a token without exponent: f is 0 to
 * 18 and m has at most 19 digits (a fraction's m may carry trailing zeros
 * that f counts: see `read_fraction_stream`). The exponent's range is known,
 * so no test of it is needed: an exact m takes one exact operation, an
 * integer (always exact here) none, and a longer m the cached power of ten,
 * which is in range for any m. Printed doubles of 16 and 17 digits reach
 * here with m of 17 digits alike, so both take the product: a test that
 * split them mispredicted on coordinates that mix the two lengths. False
 * only where neither decides.
 */
RAVIK_NUMBER_STEP bool plain_decimal_double(uint64_t m, uint32_t f, double *out) {
    if (m <= kMaxExactInteger) {
        const double exact_m = static_cast<double>(m);
        *out = f == 0 ? exact_m : exact_m / ravik_exact_pow10[f];
        return true;
    }
    return cached_power_product<true>(m, -static_cast<int32_t>(f), out);
}

/**
 * True when the digits of a token [begin, end) that end at `after` leave
 * nothing but whitespace before `end`; past `end`, the token was cut inside
 * the digits. kEndIsNextEntry: as for `read_common_double`.
 */
template <bool kEndIsNextEntry>
RAVIK_NUMBER_STEP bool ends_token(const uint8_t *after, const uint8_t *end) {
    if (after == end) return true;
    if (after > end) return false;
    return kEndIsNextEntry ? ravik_is_space(*after) : only_space(after, end);
}

/**
 * The common case of a token [begin, end): sets `*out` to its value and
 * returns true for a well-formed token of at most 19 digits followed by
 * nothing but whitespace. It accepts only what the grammar of
 * `parse_uncommon_number` accepts, and reports no error: false leaves the
 * token to that walk, which decides every malformed one and every value the
 * integer arithmetic leaves undecided. kCommonWindow bytes from `begin` must
 * be readable.
 *
 * kEndIsNextEntry: `end` is where the index's next entry lies. The first
 * pass starts a token at every byte after whitespace that is neither
 * whitespace nor structural, so once whitespace follows the token's digits,
 * nothing but whitespace lies before `end`, and the rest need not be read.
 */
template <bool kEndIsNextEntry>
RAVIK_NUMBER_STEP bool read_common_double(const uint8_t *begin, const uint8_t *end, double *out) {
    /* Both words are loaded before the sign is known, so that nothing below
     * waits on the sign's load to learn its address. */
    const uint64_t unsigned_head = ravik_load_u64(begin);
    const uint64_t signed_head = ravik_load_u64(begin + 1);
    const bool negative = (unsigned_head & 0xFF) == '-';
    const uint8_t *p = begin + negative;
    const uint64_t head = negative ? signed_head : unsigned_head;
    const uint64_t int_lanes = digit_lanes(head);
    const uint64_t not_digit = non_digit_lanes(int_lanes);
    const uint32_t stop_bit = static_cast<uint32_t>(std::countr_zero(not_digit));
    const uint32_t int_digits = stop_bit / 8;
    /* No digit, or a leading 0 that does not stand alone. */
    if (int_digits == 0 || ((int_lanes & 0xFF) == 0 && int_digits > 1)) return false;
    /* A short integer that fills the token, the commonest number in
     * records, is done before anything looks for a '.' or an exponent. */
    if (p + int_digits == end && int_digits < 8) {
        *out = with_sign(static_cast<double>(digits_before_stop_value(int_lanes, stop_bit)), negative);
        return true;
    }
    /* The top bit of the first non-digit's lane; zero when all eight are
     * digits. */
    const uint64_t stop = not_digit & (0 - not_digit);

    uint64_t m;
    uint32_t digits;
    const uint8_t *after;
    uint32_t fraction_digits;
    if (p[int_digits] == '.') {
        /* The first word of the stream: integer digits from `head`, the rest
         * from one byte on, which skips the '.' (with eight integer digits,
         * all of `head`). Every later word lies one byte on as well. */
        const uint64_t integer_lanes = (stop >> 7) - 1;
        const uint64_t first = (head & integer_lanes) | (ravik_load_u64(p + 1) & ~integer_lanes);
        uint32_t width;
        digits = read_fraction_stream(digit_lanes(first), p + 9, &m, &width);
        if (digits == int_digits) return false; /* no fraction digit */
        after = p + digits + 1;
        fraction_digits = width - int_digits;
        /* width >= digits > int_digits: said, so that the conversion's
         * test for an integer is left out of this path. */
        if (fraction_digits == 0) __builtin_unreachable();
    } else if (int_digits < 8) {
        /* An integer, whose first non-digit is in `head` and no '.'. */
        m = digits_before_stop_value(int_lanes, stop_bit);
        digits = int_digits;
        after = p + digits;
        fraction_digits = 0;
    } else {
        digits = read_digit_stream(int_lanes, p + 8, &m);
        after = p + digits;
        fraction_digits = 0;
        /* A fraction after more than eight integer digits, or an integer
         * of 16 digits or more, which a double may not hold exactly: the
         * general walk. By the count, not by m, the test need not wait for
         * the digits' value. */
        if (*after == '.' || digits >= kMinWideDigits) return false;
    }
    if (digits > kMaxDigits) return false;

    double value;
    /* Most tokens end at their last digit, and few have an exponent. */
    if (after != end && (*after | 0x20) == 'e') {
        const ExponentOutcome outcome = exponent_double(m, fraction_digits, after + 1, end);
        if (outcome.after == nullptr || !ends_token<kEndIsNextEntry>(outcome.after, end)) return false;
        value = outcome.value;
    } else {
        /* Checked before the conversion, so that the token's bounds are not
         * held across it: the product of a long mantissa needs every
         * register the builder's walk leaves free. */
        if (!ends_token<kEndIsNextEntry>(after, end)) return false;
        if (!plain_decimal_double(m, fraction_digits, &value)) return false;
    }
    *out = with_sign(value, negative);
    return true;
}

/* --- The entry ------------------------------------------------------------------ */

/**
 * The number step: validates and converts the number token [begin, end) and
 * fills the tag and payload (not the `next`) of the node `tape[index]`.
 * Every byte before `readable_end` (at least `end`) may be read, so a caller
 * that knows more of the input is readable lets the common case load whole
 * words. Returns RAVIK_OK, or the code of `parse_uncommon_number` with the
 * node untouched. kEndIsNextEntry: as for `read_common_double`.
 */
template <bool kEndIsNextEntry = false>
RAVIK_NUMBER_STEP ravik_error_t parse_number(const uint8_t *begin, const uint8_t *end, const uint8_t *readable_end,
                                             const ravik_alloc_t *hooks, ravik_node_t *tape, uint32_t index) {
    double value;
    if (readable_end - begin >= kCommonWindow && read_common_double<kEndIsNextEntry>(begin, end, &value)) {
        write_double_node(tape + index, value);
        return RAVIK_OK;
    }
    return parse_uncommon_number(begin, end, readable_end, hooks, tape + index);
}

}  // namespace ravik_number

#endif /* RAVIK_NUMBERS_H */
