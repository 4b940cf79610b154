// Number tokens: grammar, conversion paths, the strtod fallback's memory, and
// a large differential check against correctly rounding references.
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "document/document.h"
#include "numbers/numbers.h"
#include "support/kernel_oracle.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

uint64_t bits_of(double value) { return std::bit_cast<uint64_t>(value); }

std::string hex_bits(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%016" PRIX64, bits_of(value));
    return text;
}

// Runs the number step over the whole text twice, as the builder would for a
// token that extends to the end of the input: once with the bytes in a block
// of exactly their size, so a sanitizer build sees any read past the token,
// and once with the rest of a document behind them, where the step may load
// whole words beyond the token and takes its common-case reader. Both must
// give the same outcome, bit for bit.
struct NumberResult {
    bool ok;
    double value;
    ravik_error_t error;
    ravik_node_t node;
};

// More than the common-case reader ever loads beyond a token's first byte.
constexpr size_t kReadAhead = 64;

// The number step on the token [start, end) of `bytes`, of which everything
// before `readable` may be read; standard allocator hooks.
NumberResult number_step(const std::vector<uint8_t> &bytes, size_t start, size_t end, size_t readable) {
    const ravik_alloc_t hooks{};
    ravik_node_t node{};
    node.payload.number = std::nan("");
    const ravik_error_t code =
        ravik_number::parse_number(bytes.data() + start, bytes.data() + end, bytes.data() + readable, &hooks, &node, 0);
    const bool ok = code == RAVIK_OK;
    if (ok) {
        EXPECT_EQ(ravik_node_type(&node), RAVIK_NUMBER);
    }
    return NumberResult{ok, ravik_number_to_double(&node), code, node};
}

NumberResult parse_number_alone(const std::string &text) {
    const std::vector<uint8_t> bytes(text.begin(), text.end());
    return number_step(bytes, 0, bytes.size(), bytes.size());
}

// `after` bytes, the first of them `next`, follow the token; the block ends
// with them.
NumberResult parse_number_followed(const std::string &text, char next, size_t after = kReadAhead) {
    std::vector<uint8_t> bytes(text.begin(), text.end());
    if (after > 0) {
        bytes.push_back(static_cast<uint8_t>(next));
        bytes.insert(bytes.end(), after - 1, '7');
    }
    return number_step(bytes, 0, text.size(), bytes.size());
}

NumberResult parse_number_text(const std::string &text) {
    const NumberResult alone = parse_number_alone(text);
    const NumberResult followed = parse_number_followed(text, ',');
    EXPECT_EQ(followed.ok, alone.ok) << '"' << text << '"';
    EXPECT_EQ(followed.error, alone.error) << '"' << text << '"';
    if (alone.ok && followed.ok) {
        EXPECT_EQ(bits_of(followed.value), bits_of(alone.value)) << '"' << text << '"';
    }
    return alone;
}

// --- Converted values --------------------------------------------------------

struct ValueCase {
    const char *text;
    double expected;
};

// The expected side of most rows is the compiler's own (correctly rounded)
// reading of the same literal.
#define SAME_AS_LITERAL(lit) \
    ValueCase { #lit, lit }

const ValueCase kValueCases[] = {
    {"0", 0.0},
    {"-0", -0.0},
    {"-0.0", -0.0},
    {"0e5", 0.0},
    {"0.000", 0.0},
    {"-0e-5", -0.0},
    SAME_AS_LITERAL(0.3),
    SAME_AS_LITERAL(0.1),
    SAME_AS_LITERAL(0.5),
    SAME_AS_LITERAL(2.5e-1),
    SAME_AS_LITERAL(123.456),
    SAME_AS_LITERAL(9007199254740991),
    {"9007199254740993", 9007199254740992.0},
    {"1e23", std::bit_cast<double>(uint64_t{0x44B52D02C7E14AF6})},
    SAME_AS_LITERAL(1e22),
    SAME_AS_LITERAL(1e-22),
    SAME_AS_LITERAL(1e30),
    SAME_AS_LITERAL(1.5e-30),
    SAME_AS_LITERAL(1e-23),
    SAME_AS_LITERAL(7e300),
    SAME_AS_LITERAL(1234567890123.45678),
    SAME_AS_LITERAL(9999999999999999999.0),
    SAME_AS_LITERAL(9223372036854775807.0),
    {"12345678901234567890", 12345678901234567168.0},
    SAME_AS_LITERAL(123456789012345678901234567890e-10),
    {"1.7976931348623157e308", DBL_MAX},
    {"1.7976931348623159e308", kInf},
    {"1e309", kInf},
    {"2e308", kInf},
    {"1e400", kInf},
    {"1e99999", kInf},
    {"1e99999999999999999999", kInf},
    {"-1e400", -kInf},
    {"1e-400", 0.0},
    {"1e-99999", 0.0},
    {"-1e-99999999999999999999", -0.0},
    {"4.9e-324", std::bit_cast<double>(uint64_t{1})},
    {"2.4703282292062328e-324", std::bit_cast<double>(uint64_t{1})},
    {"2.4703282292062327e-324", 0.0},
    {"2.2250738585072011e-308", std::bit_cast<double>(uint64_t{0x000FFFFFFFFFFFFF})},
    SAME_AS_LITERAL(2.2250738585072014e-308),
    {"0.000000000000000000000000000001e30", 1.0},
    {"100000000000000000000000000000e-29", 1.0},
    {"1E+2", 100.0},
    {"1e-0", 1.0},
    {"-12.5E1", -125.0},
    {"7 \t\r\n", 7.0},
};

void PrintTo(const ValueCase &c, std::ostream *os) { *os << '"' << c.text << '"'; }

class NumberValue : public ::testing::TestWithParam<ValueCase> {};

TEST_P(NumberValue, IsTheNearestDouble) {
    const ValueCase &c = GetParam();
    const NumberResult result = parse_number_text(c.text);
    ASSERT_TRUE(result.ok) << c.text << " failed with code " << result.error;
    EXPECT_EQ(hex_bits(result.value), hex_bits(c.expected)) << c.text;
}

INSTANTIATE_TEST_SUITE_P(Table, NumberValue, ::testing::ValuesIn(kValueCases));

// --- Which converter decides -------------------------------------------------

// The fast converter must either decline or give the nearest double; these
// rows pin down which inputs it keeps for itself, since the fallback would
// hide a wrong guess in the table above.
struct FastCase {
    uint64_t m;
    int32_t e;
    bool truncated;
    bool accepts;
    double expected;  // meaningful when accepted
};

const FastCase kFastCases[] = {
    {3, -1, false, true, 0.3},
    {1, 30, false, true, 1e30},
    {15, -31, false, true, 1.5e-30},
    {1, -23, false, true, 1e-23},
    {7, 300, false, true, 7e300},
    {123456789012345678, -5, false, true, 1234567890123.45678},
    {9007199254740991, 22, false, true, 9007199254740991e22},
    {9007199254740992, -22, false, true, 9007199254740992e-22},
    {17976931348623157, 292, false, true, DBL_MAX},
    {1, 308, false, true, 1e308},
    {1, 309, false, true, kInf},
    {1, 343, false, true, kInf},
    {1, -349, false, true, 0.0},
    // Printed doubles: the product lands right next to a double, far from a
    // midpoint, and is decided here rather than declined.
    {65613616999999977, -15, false, true, 65.613616999999977},
    {43420273000000009, -15, false, true, 43.420273000000009},
    // Sixteen digits that m alone would make exact go to the product first:
    // exact values, and an exact tie the product leaves to the exact operation.
    {4342027300000001, -14, false, true, 43.42027300000001},
    {1000000000000000, -15, false, true, 1.0},
    {9007199254740991, 0, false, true, 9007199254740991.0},
    {2000000000000001, 1, false, true, 20000000000000010.0},
    // Within reach of both converters: either gives the same double.
    {123456789, -3, false, true, 123456.789},
    {1234, 0, false, true, 1234.0},
    {0, 400, false, true, 0.0},
    // Exactly halfway between two doubles: the remainder is exactly half.
    {1, 23, false, false, 0},
    {9007199254740993, 0, false, false, 0},
    // A dropped digit makes m x 10^e inexact.
    {1, 0, true, false, 0},
    // Subnormal results are the fallback's.
    {49, -325, false, false, 0},
    {22250738585072011, -324, false, false, 0},
};

TEST(ComputeDouble, AcceptsOnlyWhatItCanRoundExactly) {
    for (const FastCase &c : kFastCases) {
        double out = std::nan("");
        const bool accepted = ravik_number::decide_double(ravik_number::Decimal{c.m, c.e, c.truncated}, &out);
        ASSERT_EQ(accepted, c.accepts) << c.m << "e" << c.e;
        if (accepted) {
            EXPECT_EQ(hex_bits(out), hex_bits(c.expected)) << c.m << "e" << c.e;
        }
    }
}

// --- Integer tokens ------------------------------------------------------------

// An integer token (no fraction, no exponent) is kept exactly when it fits an
// int64_t; one beyond that range has no integer reading; any other number
// reads as its double truncated toward zero. The double is always the
// nearest one to the text.
struct IntegerCase {
    const char *text;
    uint32_t marks;  // the tag's bits above the type
    bool fits;       // has an int64_t reading
    int64_t integer;
    double number;
};

constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr double kTwo63 = 9223372036854775808.0;

const IntegerCase kIntegerCases[] = {
    {"0", 0, true, 0, 0.0},
    {"-0", 0, true, 0, -0.0},
    {"9007199254740991", 0, true, 9007199254740991, 9007199254740991.0},
    {"-9007199254740991", 0, true, -9007199254740991, -9007199254740991.0},
    {"9007199254740992", RAVIK_NUMBER_INT64, true, 9007199254740992, 9007199254740992.0},
    {"9007199254740993", RAVIK_NUMBER_INT64, true, 9007199254740993, 9007199254740992.0},
    {"-9007199254740993", RAVIK_NUMBER_INT64, true, -9007199254740993, -9007199254740992.0},
    {"505874924095815681", RAVIK_NUMBER_INT64, true, 505874924095815681, 505874924095815681.0},
    {"9223372036854775807", RAVIK_NUMBER_INT64, true, kInt64Max, kTwo63},
    {"-9223372036854775807", RAVIK_NUMBER_INT64, true, -kInt64Max, -kTwo63},
    {"-9223372036854775808", RAVIK_NUMBER_INT64, true, kInt64Min, -kTwo63},
    {"9223372036854775808", RAVIK_NUMBER_BEYOND_INT64, false, 0, kTwo63},
    {"-9223372036854775809", RAVIK_NUMBER_BEYOND_INT64, false, 0, -kTwo63},
    {"9999999999999999999", RAVIK_NUMBER_BEYOND_INT64, false, 0, 1e19},
    {"18446744073709551616", RAVIK_NUMBER_BEYOND_INT64, false, 0, 18446744073709551616.0},
    {"-123456789012345678901234567890", RAVIK_NUMBER_BEYOND_INT64, false, 0, -123456789012345678901234567890.0},
    // Not integer tokens: the double, truncated.
    {"3.9", 0, true, 3, 3.9},
    {"-3.9", 0, true, -3, -3.9},
    {"1e3", 0, true, 1000, 1000.0},
    {"9007199254740993e0", 0, true, 9007199254740992, 9007199254740992.0},
    {"9007199254740993.0", 0, true, 9007199254740992, 9007199254740992.0},
    {"9223372036854775807.0", 0, false, 0, kTwo63},
    {"-9.223372036854775808e18", 0, true, kInt64Min, -kTwo63},
    {"1e19", 0, false, 0, 1e19},
    {"-1e400", 0, false, 0, -kInf},
};

void PrintTo(const IntegerCase &c, std::ostream *os) { *os << '"' << c.text << '"'; }

void expect_integer_node(const ravik_node_t &node, const IntegerCase &c, const char *path) {
    EXPECT_EQ(ravik_node_type(&node), RAVIK_NUMBER) << path;
    EXPECT_EQ(node.tag & ~0xFFu, c.marks) << path;
    EXPECT_EQ(hex_bits(ravik_number_to_double(&node)), hex_bits(c.number)) << path;
    int64_t integer = 12345;
    EXPECT_EQ(ravik_number_to_int64(&node, &integer), c.fits) << path;
    EXPECT_EQ(integer, c.fits ? c.integer : 12345) << path << ": a refused reading leaves the output alone";
}

class IntegerToken : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(IntegerToken, KeepsExactIntegersAndMarksThoseBeyondInt64) {
    const IntegerCase &c = GetParam();
    const NumberResult alone = parse_number_alone(c.text);
    ASSERT_TRUE(alone.ok) << c.text;
    expect_integer_node(alone.node, c, "general walk");
    const NumberResult followed = parse_number_followed(c.text, ',');
    ASSERT_TRUE(followed.ok) << c.text;
    expect_integer_node(followed.node, c, "common case");

    const std::string document = std::string("[") + c.text + ", " + c.text + "]";
    ravik_doc_t *doc = ravik_parse(reinterpret_cast<const uint8_t *>(document.data()), document.size());
    ASSERT_TRUE(doc && doc->valid) << document;
    expect_integer_node(doc->tape[1], c, "builder");
    expect_integer_node(doc->tape[2], c, "builder, last token");
    ravik_doc_free(doc);
}

INSTANTIATE_TEST_SUITE_P(Table, IntegerToken, ::testing::ValuesIn(kIntegerCases));

TEST(IntegerToken, LeadingZerosAreRefusedAtEveryLength) {
    for (const char *text :
         {"09223372036854775807", "-09007199254740993", "00000000000000000001", "-0505874924095815681"}) {
        EXPECT_EQ(parse_number_text(text).error, RAVIK_ERR_NUMBER) << text;
    }
}

// --- Grammar -----------------------------------------------------------------

const char *const kMalformed[] = {
    "",      "01",    "-01",  "00",  "-00",      "1.",        ".5",           "+1",     "1e",  "1e+", "1e-",
    "-",     "-a",    "0x10", "NaN", "Infinity", "-Infinity", "True",         "1.5e3x", "1x",  "1 2", "1.e5",
    "1.5.2", "1e5.0", "1ee5", "--1", "- 1",      "1\xC2\xA0", "\xEF\xBC\x91", "1\v",    "1\f", "1,",
};

TEST(NumberGrammar, RejectsMalformedTokensWithCode6) {
    for (const char *text : kMalformed) {
        const NumberResult result = parse_number_text(text);
        EXPECT_FALSE(result.ok) << '"' << text << '"';
        EXPECT_EQ(result.error, RAVIK_ERR_NUMBER) << '"' << text << '"';
    }
}

// Every single-byte insertion into and replacement within long digit runs,
// judged by an independent regular expression of the grammar. Long runs go
// through the word-at-a-time digit checks, so every stray byte must be caught
// wherever it falls in a word.
TEST(NumberGrammar, AgreesWithRegexOnEveryOneByteEdit) {
    const std::regex grammar(R"(-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?[ \t\n\r]*)");
    const std::string templates[] = {
        "12345678901234567",
        "0.12345678901234567",
        "1234567890.1234567e1234567890",
        "-98765432109876543210",
    };
    int checked = 0;
    for (const std::string &base : templates) {
        for (size_t pos = 0; pos <= base.size(); ++pos) {
            for (int byte = 0; byte < 256; ++byte) {
                std::string inserted = base;
                inserted.insert(pos, 1, static_cast<char>(byte));
                std::string replaced = base;
                if (pos < base.size()) replaced[pos] = static_cast<char>(byte);
                for (const std::string &text : {inserted, replaced}) {
                    const bool valid = std::regex_match(text, grammar);
                    const NumberResult result = parse_number_text(text);
                    ++checked;
                    ASSERT_EQ(result.ok, valid) << "byte " << byte << " in \"" << text << '"';
                    if (valid) {
                        ASSERT_EQ(bits_of(result.value), bits_of(std::strtod(text.c_str(), nullptr))) << text;
                    } else {
                        ASSERT_EQ(result.error, RAVIK_ERR_NUMBER) << text;
                    }
                }
            }
        }
    }
    EXPECT_GT(checked, 40000);
}

// --- Long exponents --------------------------------------------------------

// The written exponent is read whole, so a long run of zeros before or after
// the significant digits is undone by an exponent of the same size, whatever
// its length. Each row is one shape at several run lengths, on both sides of
// the former 10,000 cut-off and far past it.
struct ShiftedCase {
    const char *shape;  // '#' stands for the zero run, 'K' for its length plus `extra`
    long extra;
    double expected;
};

const ShiftedCase kShiftedCases[] = {
    {"0.#1eK", 1, 1.0},
    {"-0.#1eK", 1, -1.0},
    {"0.#15e+K", 1, 1.5},
    {"-0.#25E+K", 0, -0.25},
    {"1#e-K", 0, 1.0},
    {"-1#e-K", 0, -1.0},
    {"25#.0e-K", 1, 2.5},
    {"0.#1eK", 301, 1e300},
    {"0.#1eK", -5, 1e-6},
    {"0.#7eK", -300, 7e-301},
    {"125#e-K", 2, 1.25},
    {"-0.#15#eK", 1, -1.5},
    {"0.#123456789012345678901234eK", 1, 1.23456789012345678901234},
    {"1#e-K", 325, 0.0},
    {"0.#1eK", 310, std::numeric_limits<double>::infinity()},
};

std::string expand_shape(const char *shape, long zeros, long extra) {
    std::string text;
    for (const char *c = shape; *c; ++c) {
        if (*c == '#') {
            text.append(static_cast<size_t>(zeros), '0');
        } else if (*c == 'K') {
            text += std::to_string(zeros + extra);
        } else {
            text.push_back(*c);
        }
    }
    return text;
}

TEST(NumberExponent, LongZeroRunsAreUndoneByTheWrittenExponent) {
    const long run_lengths[] = {0, 7, 9999, 10000, 99999, 100000, 1234567};
    for (const ShiftedCase &c : kShiftedCases) {
        for (const long zeros : run_lengths) {
            if (zeros + c.extra < 0) continue;
            const std::string text = expand_shape(c.shape, zeros, c.extra);
            const NumberResult alone = parse_number_text(text);
            ASSERT_TRUE(alone.ok) << c.shape << " with " << zeros << " zeros";
            EXPECT_EQ(hex_bits(alone.value), hex_bits(c.expected)) << c.shape << " with " << zeros << " zeros";

            // Through the builder, which reads the token with the rest of the input behind it.
            const std::string document = "[" + text + "]";
            ravik_doc_t *doc = ravik_parse(reinterpret_cast<const uint8_t *>(document.data()), document.size());
            ASSERT_TRUE(doc && doc->valid) << c.shape << " with " << zeros << " zeros";
            EXPECT_EQ(hex_bits(doc->tape[1].payload.number), hex_bits(c.expected))
                << c.shape << " with " << zeros << " zeros";
            ravik_doc_free(doc);
        }
    }
}

TEST(NumberExponent, TheReportedTextIsExactlyOne) {
    const std::string text = "0." + std::string(99999, '0') + "1e100000";
    EXPECT_EQ(hex_bits(parse_number_text(text).value), hex_bits(1.0));
    EXPECT_EQ(hex_bits(parse_number_text("-" + text).value), hex_bits(-1.0));
}

TEST(NumberExponent, SaturatesWithoutWrapping) {
    // 2^64 + 1 and ten times the saturation point would wrap a plain 64-bit
    // accumulation into a small exponent.
    const std::string huge[] = {"18446744073709551617", "10000000000000", std::string(40, '9')};
    for (const std::string &exponent : huge) {
        EXPECT_EQ(hex_bits(parse_number_text("1e" + exponent).value), hex_bits(kInf)) << exponent;
        EXPECT_EQ(hex_bits(parse_number_text("1e-" + exponent).value), hex_bits(0.0)) << exponent;
        EXPECT_EQ(hex_bits(parse_number_text("-1e" + exponent).value), hex_bits(-kInf)) << exponent;
    }
    EXPECT_EQ(hex_bits(parse_number_text("1e-" + std::string(50000, '0') + "5").value), hex_bits(1e-5));
}

// --- Reading past the token -------------------------------------------------

// The builder lets the number step load whole words up to the end of the
// input, beyond the token. Whatever lies there, the result must be the one
// read from the token alone: every start and end inside these texts, with the
// rest of the text and more digits readable, against the same token with
// nothing after it. Ends inside a digit run, or right before a '.' or an 'e',
// must not let the step read on into the next token.
TEST(NumberWithin, ReadingPastTheTokenChangesNothing) {
    const std::string texts[] = {
        "-65.613616999999977,43.420273000000009]",
        "1234567890123456789012345 0.000000001234567e-12",
        "0.1e1234567890123 9e99,-0 12.5E+3 \t\n",
        "98765432.10987654e-3x1.5.2",
        "-1234567.1234567890123456 123456789012345678901234.5,0.1234567890123456789012",
    };
    int compared = 0;
    for (const std::string &text : texts) {
        // Digits behind the text leave every token room for word loads; the
        // block ends with them, so a sanitizer sees any read past it.
        std::vector<uint8_t> bytes(text.begin(), text.end());
        bytes.insert(bytes.end(), kReadAhead, '3');
        for (size_t start = 0; start < text.size(); ++start) {
            for (size_t end = start; end <= text.size(); ++end) {
                const NumberResult alone = number_step(bytes, start, end, end);
                const NumberResult within = number_step(bytes, start, end, bytes.size());
                ASSERT_EQ(within.ok, alone.ok) << text.substr(start, end - start);
                ASSERT_EQ(within.error, alone.error) << text.substr(start, end - start);
                if (alone.ok) {
                    ASSERT_EQ(bits_of(within.value), bits_of(alone.value)) << text.substr(start, end - start);
                }
                compared += alone.ok;
            }
        }
    }
    EXPECT_GT(compared, 100);
}

// Tokens at the edges of the common-case reader: runs that fill exactly one,
// two or three words or spill one digit over, 19 and 20 significant digits,
// leading fraction zeros, 2^53 and powers of ten at +-22 and 23, each
// followed by bytes that would extend it if read as part of it. Every one
// must give the result of the token alone, and that must be strtod's, with
// any amount of input readable behind it (a sanitizer build sees a load that
// reaches past the block).
TEST(NumberWithin, CommonCaseEdgesMatchTheTokenAlone) {
    std::vector<std::string> tokens = {
        "9007199254740991",
        "9007199254740992",
        "9007199254740993",
        "-9007199254740993e-22",
        "1e22",
        "1e23",
        "1e-22",
        "1e-23",
        "9007199254740991e22",
        "9007199254740991e-22",
        "0.0000000000000000001",
        "0.00000000000000000001",
        "0.1234567890123456789",
        "0.12345678901234567891",
        "1234567890123456789",
        "12345678901234567890",
        "9999999999999999999",
        "4.9406564584124654e-324",
        "0",
        "-0",
        "0.0",
        "1.5e",
        "01.5",
        "1.",
        "-",
    };
    const size_t lengths[] = {1, 7, 8, 9, 15, 16, 17, 19, 20, 23, 24, 25};
    for (const size_t int_len : lengths) {
        for (const size_t frac_len : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{16}, size_t{17},
                                      size_t{23}, size_t{24}, size_t{25}}) {
            std::string token;
            for (size_t i = 0; i < int_len; ++i) token.push_back(static_cast<char>('1' + (i * 7) % 9));
            if (frac_len > 0) token += ".";
            for (size_t i = 0; i < frac_len; ++i) token.push_back(static_cast<char>('0' + (i * 3) % 10));
            tokens.push_back(token);
            tokens.push_back("-" + token + "e-7");
        }
    }
    int converted = 0;
    for (const std::string &token : tokens) {
        const NumberResult alone = parse_number_alone(token);
        if (alone.ok) {
            ++converted;
            EXPECT_EQ(hex_bits(alone.value), hex_bits(std::strtod(token.c_str(), nullptr))) << token;
        }
        for (const char next : {',', '.', 'e', '5', ' ', ']'}) {
            for (size_t after = 0; after <= kReadAhead; ++after) {
                const NumberResult followed = parse_number_followed(token, next, after);
                ASSERT_EQ(followed.ok, alone.ok) << '"' << token << "\" then '" << next << "' and " << after;
                ASSERT_EQ(followed.error, alone.error) << '"' << token << "\" then '" << next << "' and " << after;
                if (alone.ok) {
                    ASSERT_EQ(hex_bits(followed.value), hex_bits(alone.value)) << token << " then " << next;
                }
            }
        }
    }
    EXPECT_GT(converted, 200);
}

// Fractions whose digits end in each lane of the first three words after
// their integer part of 1 to 8 digits: the second word's missing digits then
// read as zeros and a third word's 16th and 17th digits scale alike, so the
// mantissa the conversion sees can differ from the digits' value. Digit runs
// of nines push it past 2^53, runs of zeros keep it small, and tokens just
// either side of 2^53 pick the exact or the product's path. Every one must
// be strtod's result, with or without a sign.
TEST(NumberWithin, FractionsEndingInEveryLaneMatchStrtod) {
    std::vector<std::string> tokens = {"9.00719925474099",   "9.00719925474100",    "9.007199254740991",
                                       "9.007199254740993",  "900719925.474099",    "90071992.5474100",
                                       "0.0000000000000001", "0.00000000000000001", "9.9999999999999999",
                                       "1.0000000000000001", "2.2250738585072014",  "0.30000000000000004"};
    const char *const patterns[] = {"9999999999999999999", "1234567890123456789", "0000000000000000001",
                                    "9007199254740992999", "5000000000000000000"};
    for (const char *pattern : patterns) {
        for (size_t int_len = 1; int_len <= 8; ++int_len) {
            for (size_t digits = int_len + 1; digits <= 19; ++digits) {
                std::string token(pattern, int_len);
                if (int_len > 1 && token[0] == '0') token[0] = '1';
                token += '.';
                token.append(pattern + int_len, digits - int_len);
                tokens.push_back(token);
            }
        }
    }
    for (const std::string &unsigned_token : tokens) {
        for (const std::string &token : {unsigned_token, "-" + unsigned_token}) {
            const double reference = std::strtod(token.c_str(), nullptr);
            for (const char next : {',', ' ', ']', '5'}) {
                const NumberResult followed = parse_number_followed(token, next);
                if (next == '5') {
                    // The token's end cuts its digits: the general walk's result.
                    const NumberResult alone = parse_number_alone(token);
                    ASSERT_TRUE(alone.ok) << token;
                    ASSERT_TRUE(followed.ok) << token;
                    EXPECT_EQ(hex_bits(followed.value), hex_bits(alone.value)) << token;
                    continue;
                }
                ASSERT_TRUE(followed.ok) << token << " then '" << next << "'";
                EXPECT_EQ(hex_bits(followed.value), hex_bits(reference)) << token << " then '" << next << "'";
            }
        }
    }
}

// --- Through the whole parse -------------------------------------------------

struct DocCase {
    const char *text;
    ravik_error_t error;
    uint64_t offset;
};

const DocCase kDocCases[] = {
    {"[1x]", RAVIK_ERR_NUMBER, 1},
    {"[1 , 2]", RAVIK_OK, 0},
    {"  -01", RAVIK_ERR_NUMBER, 2},
    {"[0, 1.5e3x]", RAVIK_ERR_NUMBER, 4},
    {"{\"a\": -}", RAVIK_ERR_NUMBER, 6},
    {"[True]", RAVIK_ERR_NUMBER, 1},
    {"[1,\n  .5]", RAVIK_ERR_NUMBER, 6},
    {"[-1e400, 1e-400, 12345678901234567890123]", RAVIK_OK, 0},
    // Whitespace after the digits, then what follows it: the builder ends the
    // token at the first whitespace byte, so whatever comes next must be
    // another token, reported in its own place.
    {"[1 \t\r\n]", RAVIK_OK, 0},
    {"{\"a\": -0.5e3 \n}", RAVIK_OK, 0},
    {"[1 x]", RAVIK_ERR_MISSING_COMMA, 3},
    {"[1.5 .5]", RAVIK_ERR_MISSING_COMMA, 5},
    {"[1\f]", RAVIK_ERR_NUMBER, 1},
    {"[12\v ]", RAVIK_ERR_NUMBER, 1},
};

TEST(NumberInDocument, ReportsCodeAndTokenOffset) {
    for (const DocCase &c : kDocCases) {
        ravik_doc_t *doc = ravik_parse(reinterpret_cast<const uint8_t *>(c.text), std::strlen(c.text));
        ASSERT_NE(doc, nullptr) << c.text;
        EXPECT_EQ(doc->error, c.error) << c.text;
        EXPECT_EQ(doc->error_offset, c.offset) << c.text;
        EXPECT_EQ(doc->valid, c.error == RAVIK_OK) << c.text;
        ravik_doc_free(doc);
    }
}

TEST(NumberInDocument, StoresValuesInNumberNodes) {
    const std::string text = "[-0, 0.3, 1e23, -1e400]";
    ravik_doc_t *doc = ravik_parse(reinterpret_cast<const uint8_t *>(text.data()), text.size());
    ASSERT_NE(doc, nullptr);
    ASSERT_TRUE(doc->valid);
    ASSERT_EQ(doc->tape_size, 5u);
    const double expected[] = {-0.0, 0.3, 1e23, -kInf};
    for (uint32_t i = 0; i < 4; ++i) {
        const ravik_node_t &node = doc->tape[i + 1];
        EXPECT_EQ(ravik_node_type(&node), RAVIK_NUMBER);
        EXPECT_EQ(ravik_node_count(&node), 0u);
        EXPECT_EQ(node.next, i + 2);
        EXPECT_EQ(hex_bits(node.payload.number), hex_bits(expected[i]));
    }
    ravik_doc_free(doc);
}

// The number forms the document tests hold equal to the token alone (see
// ElementsMatchTheTokenAlone for what they cross).
std::vector<std::string> document_forms() {
    return {"0",
            "-0",
            "7",
            "-42",
            "1234567",
            "12345678",
            "123456789",
            "999999999999999",
            "1000000000000000",
            "9007199254740993",
            "-9223372036854775808",
            "9223372036854775808",
            "12345678901234567890",
            "0.0",
            "-0.0",
            "0.5",
            "-2.5",
            "1.1234567",
            "1.12345678",
            "12.3456789",
            "1234567.1",
            "0.000000000000001",
            "99999999999999.9",
            "999999999999999.9",
            "100000000000000.0",
            "2.34647130966",
            "-0.0636837780476",
            "-65.613616999999977",
            "43.420273000000009",
            "0.1234567890123456789",
            "0.12345678901234567891",
            "1.234567890123456789",
            "9007199254740993.0",
            "1e22",
            "1e23",
            "-3.5e-22",
            "3.5E-23",
            "1.5e+3",
            "12345678901234567e-5",
            "1e400",
            "-1e-400",
            "4.9406564584124654e-324",
            "7e0",
            "-2.5E-05",
            "3e308",
            "3e309",
            "1e-1000",
            "5e+0001"};
}

// Tokens as elements of arrays and object members, through the whole parse,
// where the builder runs the common case itself with the token's end at the
// next index entry: every node must hold exactly what the token alone gives
// (tag and payload bits). The forms cross each branch of the common case:
// integers of 1 to 20 digits, fractions of 0 to 19 digits around 8 and 16,
// mantissas either side of 10^15 (one exact division or the product), and
// 2^53, exponents at the exact-power edges and of one to four digits, -0,
// and integers beyond 2^53 and int64_t. Leading spaces move every token across the first pass's
// 64-byte blocks, and whitespace after a token stands for pretty-printed
// text; the last element of each document lies within 32 bytes of its end.
TEST(NumberInDocument, ElementsMatchTheTokenAlone) {
    const std::vector<std::string> tokens = document_forms();
    for (size_t pad = 0; pad < 64; pad += 3) {
        std::string text = "[" + std::string(pad, ' ');
        for (const std::string &token : tokens) text += token + "," + token + " ,{\"k\":" + token + "\n},";
        text += tokens.front() + "]";
        ravik_doc_t *doc = ravik_parse(reinterpret_cast<const uint8_t *>(text.data()), text.size());
        ASSERT_NE(doc, nullptr);
        ASSERT_TRUE(doc->valid) << "error " << doc->error << " at " << doc->error_offset;
        // Every number node in document order: three per token, then the last.
        std::vector<const ravik_node_t *> numbers;
        for (uint32_t i = 0; i < doc->tape_size; ++i) {
            if (ravik_node_type(&doc->tape[i]) == RAVIK_NUMBER) numbers.push_back(&doc->tape[i]);
        }
        ASSERT_EQ(numbers.size(), 3 * tokens.size() + 1);
        for (size_t i = 0; i < numbers.size(); ++i) {
            const std::string &token = i < 3 * tokens.size() ? tokens[i / 3] : tokens.front();
            const NumberResult alone = parse_number_alone(token);
            ASSERT_TRUE(alone.ok) << token;
            EXPECT_EQ(numbers[i]->tag, alone.node.tag) << token << " after " << pad << " spaces";
            EXPECT_EQ(numbers[i]->payload.integer, alone.node.payload.integer) << token << " after " << pad;
        }
        ravik_doc_free(doc);
    }
}

// The builder hands a number to its common case only while the case's whole
// window lies inside the text, so how far a token starts from the end picks
// the path: trailing spaces move the same tokens across that edge, one byte
// at a time. Every node must hold what the token alone gives, and a
// malformed token must be reported at its own offset, on either side.
TEST(NumberInDocument, TokensEitherSideOfTheWindowEdgeMatchTheTokenAlone) {
    const std::vector<std::string> tokens = {"-0.0636837780476", "12345678", "7", "1e23", "-0", "2.5E-05"};
    std::string body = "[";
    for (const std::string &token : tokens) body += token + ",";
    body.back() = ']';
    const struct {
        std::string text;
        uint32_t offset;
    } malformed[] = {{"[0,1.5x]", 3}, {"{\"a\":-07}", 5}, {"[1e+]", 1}};
    for (size_t trailing = 0; trailing <= 2 * ravik_number::kCommonWindow; ++trailing) {
        const std::string text = body + std::string(trailing, ' ');
        ravik_doc_t *doc = ravik_parse(reinterpret_cast<const uint8_t *>(text.data()), text.size());
        ASSERT_NE(doc, nullptr);
        ASSERT_TRUE(doc->valid) << "error " << doc->error << " with " << trailing << " trailing spaces";
        ASSERT_EQ(doc->tape_size, tokens.size() + 1);
        for (size_t i = 0; i < tokens.size(); ++i) {
            const NumberResult alone = parse_number_alone(tokens[i]);
            EXPECT_EQ(doc->tape[i + 1].tag, alone.node.tag) << tokens[i] << ", " << trailing << " trailing spaces";
            EXPECT_EQ(doc->tape[i + 1].payload.integer, alone.node.payload.integer)
                << tokens[i] << ", " << trailing << " trailing spaces";
        }
        ravik_doc_free(doc);
        for (const auto &bad : malformed) {
            const std::string spaced = bad.text + std::string(trailing, ' ');
            doc = ravik_parse(reinterpret_cast<const uint8_t *>(spaced.data()), spaced.size());
            ASSERT_NE(doc, nullptr);
            EXPECT_EQ(doc->error, RAVIK_ERR_NUMBER) << bad.text << ", " << trailing << " trailing spaces";
            EXPECT_EQ(doc->error_offset, bad.offset) << bad.text << ", " << trailing << " trailing spaces";
            ravik_doc_free(doc);
        }
    }
}

// A small text's last number lies within the common case's window of the
// text's end, and the builder reads it from the parse's copy of the text
// padded with spaces, made for every kernel but those that load a last
// partial block in place. With every kernel, each form as the root, the
// last element and the last member must give what the token alone gives,
// a malformed one be reported at its own offset, and the document keep the
// caller's text as its input.
TEST(NumberInDocument, LastNumberOfASmallTextMatchesTheTokenAloneWithEveryKernel) {
    std::vector<ravik_kernel_t> kernels = ravik_test::block_kernels();
    kernels.push_back(RAVIK_KERNEL_REFERENCE);
    std::vector<std::string> tokens = document_forms();
    for (const char *bad : {"-", "01", "1.", "1.e5", "1e", "1e+", "-.5", "1x"}) tokens.push_back(bad);
    for (const ravik_kernel_t kernel : kernels) {
        for (const std::string &token : tokens) {
            const NumberResult alone = parse_number_alone(token);
            for (const std::string &before : {std::string(), std::string("["), std::string("{\"key\": ")}) {
                const std::string after = before.empty() ? "" : before == "[" ? "]" : "}";
                const std::string text = before + token + after;
                const auto *bytes = reinterpret_cast<const uint8_t *>(text.data());
                ravik_doc_t *doc = ravik_parse_with_kernel(bytes, text.size(), kernel, nullptr);
                ASSERT_NE(doc, nullptr);
                const std::string where = text + " with " + ravik_kernel_name(kernel);
                EXPECT_EQ(doc->input, bytes) << where;
                if (alone.ok) {
                    ASSERT_TRUE(doc->valid) << where << ": error " << doc->error;
                    const ravik_node_t &node = doc->tape[doc->tape_size - 1];
                    EXPECT_EQ(node.tag, alone.node.tag) << where;
                    EXPECT_EQ(node.payload.integer, alone.node.payload.integer) << where;
                } else {
                    EXPECT_EQ(doc->error, alone.error) << where;
                    EXPECT_EQ(doc->error_offset, before.size()) << where;
                }
                ravik_doc_free(doc);
            }
        }
    }
}

// --- The fallback's buffer and the allocator hooks ----------------------------

// Tracks every live block by size; can refuse requests of one given size.
struct HookLedger {
    std::map<void *, size_t> live;
    std::vector<size_t> requested;
    size_t refuse_size = 0;
};

void *ledger_alloc(size_t size, void *user) {
    auto *ledger = static_cast<HookLedger *>(user);
    ledger->requested.push_back(size);
    if (size == ledger->refuse_size) return nullptr;
    void *block = std::malloc(size);
    if (block) ledger->live[block] = size;
    return block;
}

void *ledger_realloc(void *ptr, size_t size, void *user) {
    auto *ledger = static_cast<HookLedger *>(user);
    ledger->requested.push_back(size);
    void *block = std::realloc(ptr, size);
    if (block) {
        ledger->live.erase(ptr);
        ledger->live[block] = size;
    }
    return block;
}

void ledger_free(void *ptr, void *user) {
    // The document record comes from calloc yet is released here too.
    static_cast<HookLedger *>(user)->live.erase(ptr);
    std::free(ptr);
}

size_t count_of(const std::vector<size_t> &sizes, size_t size) {
    size_t n = 0;
    for (size_t s : sizes) n += s == size;
    return n;
}

size_t live_blocks_of_size(const HookLedger &ledger, size_t size) {
    size_t n = 0;
    for (const auto &[ptr, s] : ledger.live) n += s == size;
    return n;
}

std::string digits_text(size_t count) {
    std::string text(count, '0');
    for (size_t i = 0; i < count; ++i) text[i] = static_cast<char>('1' + i % 9);
    return text;
}

TEST(NumberFallback, LongTextTakesItsBufferFromTheHooksAndReturnsIt) {
    for (size_t length : {511u, 512u, 600u}) {
        const std::string number = digits_text(length);
        const std::string text = "[" + number + "]";
        HookLedger ledger;
        ravik_alloc_t hooks{ledger_alloc, ledger_realloc, ledger_free, &ledger};

        ravik_doc_t *doc = ravik_parse_hooked(reinterpret_cast<const uint8_t *>(text.data()), text.size(), &hooks);
        ASSERT_NE(doc, nullptr);
        ASSERT_TRUE(doc->valid) << "code " << doc->error;
        EXPECT_EQ(doc->tape[1].payload.number, std::strtod(number.c_str(), nullptr));
        // Text of 512 bytes or more needs a heap copy of length + 1 bytes.
        EXPECT_EQ(count_of(ledger.requested, length + 1), length >= 512 ? 1u : 0u) << length;
        EXPECT_EQ(live_blocks_of_size(ledger, length + 1), 0u) << "number buffer leaked";

        ravik_doc_free(doc);
        EXPECT_TRUE(ledger.live.empty()) << ledger.live.size() << " blocks left after free";
    }
}

TEST(NumberFallback, FailedBufferAllocationIsOutOfMemoryAtTheToken) {
    const std::string text = "[1, " + digits_text(600) + "]";
    HookLedger ledger;
    ledger.refuse_size = 601;
    ravik_alloc_t hooks{ledger_alloc, ledger_realloc, ledger_free, &ledger};

    ravik_doc_t *doc = ravik_parse_hooked(reinterpret_cast<const uint8_t *>(text.data()), text.size(), &hooks);
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(count_of(ledger.requested, 601), 1u);
    EXPECT_FALSE(doc->valid);
    EXPECT_EQ(doc->error, RAVIK_ERR_NOMEM);
    EXPECT_EQ(doc->error_offset, 4u);
    ravik_doc_free(doc);
    EXPECT_TRUE(ledger.live.empty());
}

// --- Differential check ------------------------------------------------------

__extension__ typedef unsigned __int128 uint128_t;

std::string u128_text(uint128_t value) {
    char digits[48];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + static_cast<int>(value % 10));
        value /= 10;
    } while (value != 0);
    std::string text;
    while (n > 0) text.push_back(digits[--n]);
    return text;
}

// Little-endian arbitrary-precision unsigned integer: just enough to compare
// m x 10^e with a binary midpoint exactly.
class BigUint {
public:
    explicit BigUint(uint128_t value) {
        while (value != 0) {
            limbs_.push_back(static_cast<uint32_t>(value));
            value >>= 32;
        }
    }

    void multiply(uint32_t factor) {
        uint64_t carry = 0;
        for (uint32_t &limb : limbs_) {
            const uint64_t product = uint64_t{limb} * factor + carry;
            limb = static_cast<uint32_t>(product);
            carry = product >> 32;
        }
        if (carry != 0) limbs_.push_back(static_cast<uint32_t>(carry));
    }

    void multiply_pow5(int exponent) {
        for (; exponent >= 13; exponent -= 13) multiply(1220703125u);  // 5^13
        uint32_t rest = 1;
        for (; exponent > 0; --exponent) rest *= 5;
        multiply(rest);
    }

    void shift_left(int bits) {
        if (limbs_.empty()) return;
        limbs_.insert(limbs_.begin(), static_cast<size_t>(bits / 32), 0u);
        const int small = bits % 32;
        if (small == 0) return;
        uint32_t carry = 0;
        for (uint32_t &limb : limbs_) {
            const uint32_t next = limb >> (32 - small);
            limb = (limb << small) | carry;
            carry = next;
        }
        if (carry != 0) limbs_.push_back(carry);
    }

    friend int compare(const BigUint &a, const BigUint &b) {
        if (a.limbs_.size() != b.limbs_.size()) return a.limbs_.size() < b.limbs_.size() ? -1 : 1;
        for (size_t i = a.limbs_.size(); i-- > 0;) {
            if (a.limbs_[i] != b.limbs_[i]) return a.limbs_[i] < b.limbs_[i] ? -1 : 1;
        }
        return 0;
    }

private:
    std::vector<uint32_t> limbs_;
};

// Sign of digits x 10^exp10 - sig x 2^exp2.
int compare_exact(uint128_t digits, int exp10, uint64_t sig, int exp2) {
    BigUint a(digits);
    BigUint b(sig);
    if (exp10 >= 0)
        a.multiply_pow5(exp10);
    else
        b.multiply_pow5(-exp10);
    // Now a x 2^exp10 against b x 2^exp2.
    if (exp10 >= exp2)
        a.shift_left(exp10 - exp2);
    else
        b.shift_left(exp2 - exp10);
    return compare(a, b);
}

// True when `result` is digits x 10^exp10 (a non-negative value) rounded to
// nearest, ties to even, by comparison with the midpoints to its neighbours.
bool is_correctly_rounded(uint128_t digits, int exp10, double result) {
    if (std::signbit(result) || std::isnan(result)) return false;
    if (digits == 0) return result == 0.0;
    // Decades this far out cannot meet the double range at 25 digits or fewer.
    if (exp10 > 310) return std::isinf(result);
    if (exp10 < -360) return result == 0.0;

    if (std::isinf(result)) {
        // At or above DBL_MAX + half an ulp; the tie goes to infinity (DBL_MAX is odd).
        return compare_exact(digits, exp10, (uint64_t{1} << 54) - 1, 970) >= 0;
    }
    const uint64_t bits = bits_of(result);
    const int biased = static_cast<int>(bits >> 52);
    const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
    const uint64_t sig = biased == 0 ? fraction : fraction | (uint64_t{1} << 52);
    const int exp2 = biased == 0 ? -1074 : biased - 1075;
    const bool even = (sig & 1) == 0;

    const int above = compare_exact(digits, exp10, 2 * sig + 1, exp2 - 1);
    if (above > 0 || (above == 0 && !even)) return false;
    if (sig == 0) return true;
    const bool narrow_below = fraction == 0 && biased > 1;  // the ulp halves just below a power of two
    const int below = narrow_below ? compare_exact(digits, exp10, 4 * sig - 1, exp2 - 2)
                                   : compare_exact(digits, exp10, 2 * sig - 1, exp2 - 1);
    return below > 0 || (below == 0 && even);
}

// Independent reading of a valid number text into its significant digits
// (at most 38) and a decimal exponent; the written exponent is clamped.
bool read_decimal(const std::string &text, uint128_t *digits, int *exp10) {
    size_t i = text[0] == '-' ? 1 : 0;
    uint128_t value = 0;
    int significant = 0;
    long exponent = 0;
    bool fraction = false;
    for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
        if (text[i] == '.') {
            fraction = true;
            continue;
        }
        const int d = text[i] - '0';
        if (value == 0 && d == 0) {
            if (fraction) --exponent;
            continue;
        }
        if (++significant > 38) return false;
        value = value * 10 + static_cast<unsigned>(d);
        if (fraction) --exponent;
    }
    if (i < text.size()) {
        ++i;
        const bool negative = text[i] == '-';
        if (text[i] == '+' || text[i] == '-') ++i;
        long written = 0;
        for (; i < text.size(); ++i) written = std::min(written * 10 + (text[i] - '0'), 1000000L);
        exponent += negative ? -written : written;
    }
    *digits = value;
    *exp10 = static_cast<int>(exponent);
    return true;
}

// Random number texts that stress every conversion path.
class NumberTextGenerator {
public:
    explicit NumberTextGenerator(uint64_t seed) : rng_(seed) {}

    std::string next() {
        std::string text = rng_() % 4 == 0 ? "-" : "";
        switch (rng_() % 8) {
            case 0:
            case 1:
            case 2: text += random_digits(); break;
            case 3: text += near_midpoint(random_double()); break;
            case 4: text += near_midpoint(random_subnormal_or_tiny()); break;
            case 5: text += exact_midpoint(); break;
            case 6: text += round_trip(random_double()); break;
            default: text += round_trip(random_subnormal_or_tiny()); break;
        }
        return text;
    }

private:
    uint64_t below(uint64_t n) { return rng_() % n; }

    std::string exponent_text(long exponent) {
        std::string text = below(2) ? "e" : "E";
        if (exponent < 0)
            text += "-";
        else if (below(3) == 0)
            text += "+";
        if (below(8) == 0) text += std::string(below(3), '0');
        return text + std::to_string(std::labs(exponent));
    }

    // 1 to 25 random significant digits, laid out as an integer, a fraction
    // (with leading zeros) or a mantissa with exponent, over every scale.
    std::string random_digits() {
        const size_t count = 1 + below(25);
        std::string digits;
        digits.push_back(static_cast<char>('1' + below(9)));
        for (size_t i = 1; i < count; ++i) digits.push_back(static_cast<char>('0' + below(10)));
        if (below(4) == 0) digits.append(below(6), '0');

        long exponent;
        switch (below(6)) {
            case 0: exponent = static_cast<long>(below(45)) - 22; break;
            case 1: exponent = static_cast<long>(below(700)) - 350; break;
            case 2: exponent = static_cast<long>(below(100)) - 380; break;    // subnormal and below
            case 3: exponent = static_cast<long>(below(40)) + 290; break;     // near overflow
            case 4: exponent = static_cast<long>(below(2000)) - 1000; break;  // far out
            default:
                exponent =
                    below(2) ? 99999 + static_cast<long>(below(1000000)) : -99999 - static_cast<long>(below(1000000));
                break;
        }

        switch (below(3)) {
            case 0: return digits + exponent_text(exponent);
            case 1: {
                const size_t point = 1 + below(digits.size());
                std::string text = digits.substr(0, point);
                if (point < digits.size()) text.append(".").append(digits, point);
                return text + exponent_text(exponent);
            }
            default: {
                std::string text = "0." + std::string(below(30), '0') + digits;
                return below(2) ? text : text + exponent_text(exponent);
            }
        }
    }

    double random_double() {
        for (;;) {
            const double value = std::bit_cast<double>(rng_() >> 1);
            if (std::isfinite(value)) return value;
        }
    }

    double random_subnormal_or_tiny() {
        // Biased exponents 0 to 3: subnormals and the smallest normals.
        return std::bit_cast<double>(rng_() & ((uint64_t{4} << 52) - 1));
    }

    // The midpoint between a double and its successor, printed with 16 to 25
    // significant digits: the hardest cases for a shortcut rounding.
    std::string near_midpoint(double value) {
        const double upper = std::nextafter(value, kInf);
        if (std::isinf(upper)) return round_trip(value);
        const long double midpoint = (static_cast<long double>(value) + upper) / 2;
        char text[64];
        std::snprintf(text, sizeof text, "%.*Le", static_cast<int>(15 + below(10)), midpoint);
        return text;
    }

    // A midpoint written out exactly: (2q + 1) x 2^j for a 53-bit q, which
    // has at most 25 significant digits for j in [-12, 30].
    std::string exact_midpoint() {
        const uint64_t q = (uint64_t{1} << 52) | (rng_() & ((uint64_t{1} << 52) - 1));
        uint128_t odd = 2 * static_cast<uint128_t>(q) + 1;
        const int j = static_cast<int>(below(43)) - 12;
        int exp10 = 0;
        if (j >= 0) {
            odd <<= j;
        } else {
            for (int i = 0; i < -j; ++i) odd *= 5;
            exp10 = j;
        }
        // Nudge one unit in a further digit either way now and then: near-ties.
        switch (below(4)) {
            case 0:
                odd = odd * 10 + 1;
                --exp10;
                break;
            case 1:
                odd = odd * 10 - 1;
                --exp10;
                break;
            default: break;
        }
        const std::string digits = u128_text(odd);
        if (exp10 == 0) return digits;
        if (below(2)) return digits + "e" + std::to_string(exp10);
        // The same value as d.ddd x 10^k.
        const int scientific = exp10 + static_cast<int>(digits.size()) - 1;
        return digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(scientific);
    }

    std::string round_trip(double value) {
        char text[64];
        std::snprintf(text, sizeof text, "%.*e", static_cast<int>(below(17)), value);
        return text;
    }

    std::mt19937_64 rng_;
};

TEST(NumberDifferential, MillionRandomTextsMatchCorrectRounding) {
    constexpr int kCount = 1000000;
    constexpr int kExactEvery = 8;
    NumberTextGenerator generator(0x7261766B6E756D73u);
    int mismatches = 0;
    int exact_checked = 0;
    for (int i = 0; i < kCount; ++i) {
        const std::string text = generator.next();
        const NumberResult result = parse_number_text(text);
        const double reference = std::strtod(text.c_str(), nullptr);
        bool ok = result.ok && bits_of(result.value) == bits_of(reference);
        if (i % kExactEvery == 0) {
            uint128_t digits;
            int exp10;
            ASSERT_TRUE(read_decimal(text, &digits, &exp10)) << text;
            ok = ok && is_correctly_rounded(digits, exp10, std::fabs(result.value));
            ++exact_checked;
        }
        if (!ok && ++mismatches <= 20) {
            ADD_FAILURE() << text << ": got " << (result.ok ? hex_bits(result.value) : "failure") << ", strtod "
                          << hex_bits(reference);
        }
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(exact_checked, kCount / kExactEvery);
}

// The exact checker must itself be able to fail: one ulp off and a wrong tie.
TEST(NumberDifferential, ExactCheckerRejectsNeighbours) {
    EXPECT_TRUE(is_correctly_rounded(3, -1, 0.3));
    EXPECT_FALSE(is_correctly_rounded(3, -1, std::nextafter(0.3, 1.0)));
    EXPECT_FALSE(is_correctly_rounded(3, -1, std::nextafter(0.3, 0.0)));
    EXPECT_TRUE(is_correctly_rounded(9007199254740993u, 0, 9007199254740992.0));
    EXPECT_FALSE(is_correctly_rounded(9007199254740993u, 0, 9007199254740994.0));
    EXPECT_TRUE(is_correctly_rounded(1, 23, std::bit_cast<double>(uint64_t{0x44B52D02C7E14AF6})));
    EXPECT_FALSE(is_correctly_rounded(1, 23, std::bit_cast<double>(uint64_t{0x44B52D02C7E14AF7})));
    EXPECT_TRUE(is_correctly_rounded(17976931348623159, 292, kInf));
    EXPECT_FALSE(is_correctly_rounded(17976931348623157, 292, kInf));
    EXPECT_TRUE(is_correctly_rounded(24703282292062327, -340, 0.0));
    EXPECT_FALSE(is_correctly_rounded(24703282292062328, -340, 0.0));
}

}  // namespace
