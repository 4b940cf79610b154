// String tokens: the in-place and decoded forms, escapes, surrogate pairs,
// UTF-8 validation, raw control bytes, the raw size limit and which fault
// wins when a text has several.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/kernel_oracle.h"
#include "support/reference_utf8.h"
#include "strings/strings.h"
#include "document/document.h"

namespace {

constexpr uint32_t kUntouchedTag = 0xDEADBEEFu;
const uint8_t kUntouchedByte = 0;
const uint8_t *const kUntouchedPointer = &kUntouchedByte;

std::string bytes_of(const ravik_node_t &node) {
    return std::string(reinterpret_cast<const char *>(node.payload.string), ravik_node_count(&node));
}

// The string step, with its code recorded in the document as the builder
// records it: true when the string was accepted.
bool parse_string(ravik_doc_t *doc, ravik_node_t *node, const uint8_t *input, uint32_t open, uint32_t close,
                  bool utf8_proven = false) {
    const ravik_error_t code = ravik_parse_string(doc, node, input, open, close, utf8_proven);
    if (code != RAVIK_OK) doc->error = code;
    return code == RAVIK_OK;
}

// Calls the string step on a fresh, empty document for one raw text
// placed between two quotes, exactly as the tree builder would.
struct Rejected {
    const char *name;
    std::string raw;
    ravik_error_t code;
};

class ParseString : public ::testing::Test {
protected:
    void SetUp() override { doc_ = static_cast<ravik_doc_t *>(std::calloc(1, sizeof(ravik_doc_t))); }
    void TearDown() override { ravik_doc_free(doc_); }

    bool run(const std::string &raw) {
        input_ = "\"" + raw + "\"";
        node_.tag = kUntouchedTag;
        node_.next = 0;
        node_.payload.string = kUntouchedPointer;
        return parse_string(doc_, &node_, input_data(), 0, static_cast<uint32_t>(raw.size() + 1));
    }

    // Each text fails with its code, and the node keeps what it held.
    void expect_rejected(const std::vector<Rejected> &cases) {
        for (const Rejected &c : cases) {
            SCOPED_TRACE(c.name);
            doc_->error = RAVIK_OK;
            EXPECT_FALSE(run(c.raw));
            EXPECT_EQ(doc_->error, c.code);
            EXPECT_EQ(node_.tag, kUntouchedTag);
            EXPECT_EQ(node_.payload.string, kUntouchedPointer);
        }
    }

    const uint8_t *input_data() const { return reinterpret_cast<const uint8_t *>(input_.data()); }
    bool points_into_input() const {
        return node_.payload.string >= input_data() && node_.payload.string < input_data() + input_.size();
    }

    ravik_doc_t *doc_ = nullptr;
    ravik_node_t node_{};
    std::string input_;
};

enum class Form { InPlace, Decoded };

struct Accepted {
    const char *name;
    std::string raw;
    std::string text;
    Form form;
};

TEST_F(ParseString, AcceptsAndPicksTheForm) {
    const std::vector<Accepted> cases = {
        {"empty", "", "", Form::InPlace},
        {"short ascii", "abc", "abc", Form::InPlace},
        {"ascii across words", "the quick brown fox jumps", "the quick brown fox jumps", Form::InPlace},
        {"raw two-byte", "\xC3\xA9", "\xC3\xA9", Form::InPlace},
        {"raw mixed widths across words", "a\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF z",
         "a\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF z", Form::InPlace},
        {"quote inside raw text", "a\"b", "a\"b", Form::InPlace},
        {"escaped quote", "a\\\"b", "a\"b", Form::Decoded},
        {"every two-byte escape", "\\\"\\\\\\/\\b\\f\\n\\r\\t", "\"\\/\b\f\n\r\t", Form::Decoded},
        {"escape after a long run", "0123456789abcdefghij\\n", "0123456789abcdefghij\n", Form::Decoded},
        {"escape then a long run", "\\t0123456789abcdefghij", "\t0123456789abcdefghij", Form::Decoded},
        {"u0000", "\\u0000", std::string(1, '\0'), Form::Decoded},
        {"escaped control", "\\u001F", "\x1F", Form::Decoded},
        {"lower hex", "\\u00e9", "\xC3\xA9", Form::Decoded},
        {"upper hex", "\\u00E9", "\xC3\xA9", Form::Decoded},
        {"mixed-case hex", "\\uaBcD", "\xEA\xAF\x8D", Form::Decoded},
        {"last two-byte", "\\u07FF", "\xDF\xBF", Form::Decoded},
        {"first three-byte", "\\u0800", "\xE0\xA0\x80", Form::Decoded},
        {"uFFFF", "\\uFFFF", "\xEF\xBF\xBF", Form::Decoded},
        {"just below surrogates", "\\uD7FF", "\xED\x9F\xBF", Form::Decoded},
        {"just above surrogates", "\\uE000", "\xEE\x80\x80", Form::Decoded},
        {"pair U+1F600", "\\uD83D\\uDE00", "\xF0\x9F\x98\x80", Form::Decoded},
        {"lowest pair", "\\uD800\\uDC00", "\xF0\x90\x80\x80", Form::Decoded},
        {"highest pair", "\\uDBFF\\uDFFF", "\xF4\x8F\xBF\xBF", Form::Decoded},
        {"raw utf-8 kept while decoding", "\xC3\xA9\\n\xE2\x82\xAC", "\xC3\xA9\n\xE2\x82\xAC", Form::Decoded},
        {"escaped backslash before u", "\\\\u0041", "\\u0041", Form::Decoded},
        {"pair then text", "x\\uD83D\\uDE00y", "x\xF0\x9F\x98\x80y", Form::Decoded},
    };
    for (const Accepted &c : cases) {
        SCOPED_TRACE(c.name);
        ravik_doc_free(doc_);
        doc_ = static_cast<ravik_doc_t *>(std::calloc(1, sizeof(ravik_doc_t)));
        ASSERT_TRUE(run(c.raw)) << "error " << doc_->error;
        EXPECT_EQ(doc_->error, RAVIK_OK);
        EXPECT_EQ(ravik_node_type(&node_), RAVIK_STRING);
        EXPECT_EQ(node_.next, 0u) << "next belongs to the tree builder";
        EXPECT_EQ(bytes_of(node_), c.text);
        if (c.form == Form::InPlace) {
            EXPECT_EQ(node_.payload.string, input_data() + 1);
            EXPECT_EQ(node_.payload.string[c.text.size()], '"');
            EXPECT_EQ(doc_->arena_head, nullptr) << "nothing is allocated for in-place text";
        } else {
            EXPECT_FALSE(points_into_input());
            EXPECT_EQ(node_.payload.string, doc_->arena_data);
            EXPECT_EQ(node_.payload.string[c.text.size()], '\0');
            EXPECT_EQ(doc_->arena_used, (c.raw.size() + 1 + 7) / 8 * 8) << "block of raw length + 1";
        }
    }
}

TEST_F(ParseString, RejectsWithTheFirstFaultAndLeavesTheNode) {
    const std::string run16 = "0123456789abcdef";
    const std::vector<Rejected> cases = {
        // Raw control bytes.
        {"NUL", std::string(1, '\0'), RAVIK_ERR_CONTROL_CHAR},
        {"unit separator at the end", "abc\x1F", RAVIK_ERR_CONTROL_CHAR},
        {"control in a scanned word", run16 + "\t" + run16, RAVIK_ERR_CONTROL_CHAR},
        {"control after an escape", "\\n\x01", RAVIK_ERR_CONTROL_CHAR},
        {"control far after an escape", "\\n" + run16 + "\n", RAVIK_ERR_CONTROL_CHAR},
        // Escapes.
        {"\\x", "\\x41", RAVIK_ERR_ESCAPE},
        {"\\'", "\\'", RAVIK_ERR_ESCAPE},
        {"\\U", "\\U0041", RAVIK_ERR_ESCAPE},
        {"\\0", "\\0", RAVIK_ERR_ESCAPE},
        {"backslash before a raw control", "\\\x01", RAVIK_ERR_ESCAPE},
        {"backslash before raw utf-8", "\\\xC3\xA9", RAVIK_ERR_ESCAPE},
        {"trailing backslash", "abc\\", RAVIK_ERR_ESCAPE},
        {"cut-short \\u", "\\u12", RAVIK_ERR_ESCAPE},
        {"\\u with nothing", "\\u", RAVIK_ERR_ESCAPE},
        {"non-hex digit", "\\u12G4", RAVIK_ERR_ESCAPE},
        {"digit just past 9", "\\u12:4", RAVIK_ERR_ESCAPE},
        {"digit just past f", "\\u12g4", RAVIK_ERR_ESCAPE},
        {"lone high surrogate", "\\uD83D", RAVIK_ERR_ESCAPE},
        {"high surrogate then text", "\\uD83Dx", RAVIK_ERR_ESCAPE},
        {"high surrogate then long text", "\\uD83Dxxxxxxxxx", RAVIK_ERR_ESCAPE},
        {"high surrogate then BMP escape", "\\uD83D\\u0041", RAVIK_ERR_ESCAPE},
        {"two high surrogates", "\\uD800\\uD800", RAVIK_ERR_ESCAPE},
        {"high surrogate then other escape", "\\uD83D\\nxxxxx", RAVIK_ERR_ESCAPE},
        {"high surrogate then cut-short low", "\\uD83D\\uDE0", RAVIK_ERR_ESCAPE},
        {"high surrogate then bad hex low", "\\uD83D\\uDEZ0", RAVIK_ERR_ESCAPE},
        {"low surrogate above pair range", "\\uD83D\\uE000", RAVIK_ERR_ESCAPE},
        {"lone low surrogate", "\\uDE00", RAVIK_ERR_ESCAPE},
        {"lone highest low surrogate", "\\uDFFF", RAVIK_ERR_ESCAPE},
        // UTF-8.
        {"overlong C0", "\xC0\x80", RAVIK_ERR_UTF8},
        {"overlong three-byte", "\xE0\x80\x80", RAVIK_ERR_UTF8},
        {"encoded surrogate", "\xED\xA0\x80", RAVIK_ERR_UTF8},
        {"above U+10FFFF", "\xF4\x90\x80\x80", RAVIK_ERR_UTF8},
        {"F5 lead", "\xF5\x80\x80\x80", RAVIK_ERR_UTF8},
        {"lone continuation", "\x80", RAVIK_ERR_UTF8},
        {"cut off by the quote", "\xE2\x82", RAVIK_ERR_UTF8},
        {"interrupted by ascii", "\xE2\x82x", RAVIK_ERR_UTF8},
        {"interrupted by an escape", "\xE2\\n\x82\xAC", RAVIK_ERR_UTF8},
        {"bad byte deep in a long text", run16 + run16 + "\xFF", RAVIK_ERR_UTF8},
        // Several faults: the earliest step wins, then the leftmost fault.
        {"control beats bad utf-8", "\x01\xC0", RAVIK_ERR_CONTROL_CHAR},
        {"control before backslash beats bad escape", "\x01\\x", RAVIK_ERR_CONTROL_CHAR},
        {"control in the backslash's word beats bad utf-8", "\\n\x01xxxxx\xC0", RAVIK_ERR_CONTROL_CHAR},
        {"bad utf-8 beats bad escape", "\\x\xC0", RAVIK_ERR_UTF8},
        {"bad utf-8 beats a later control", "\\n" + run16 + "\x01\xC0", RAVIK_ERR_UTF8},
        {"bad utf-8 beats control after backslash in the tail", "ab\\n\x01\xC0", RAVIK_ERR_UTF8},
        {"bad escape before a control", "\\x\x01", RAVIK_ERR_ESCAPE},
        {"control before a bad escape", "\\n\x01\\x", RAVIK_ERR_CONTROL_CHAR},
        {"bad escape before a bad pair", "\\q\\uD800", RAVIK_ERR_ESCAPE},
    };
    expect_rejected(cases);
}

// Every byte value in every lane of two words and a tail, once in a text
// that stays in place and once in one that is decoded: catches a word test
// that misses a byte or fires on a neighbour.
TEST_F(ParseString, EveryByteInEveryPosition) {
    const size_t length = 19;
    for (const std::string lead : {"", "\\t"}) {
        for (size_t pos = lead.size(); pos < length; ++pos) {
            for (int value = 0; value < 256; ++value) {
                SCOPED_TRACE(::testing::Message() << "lead " << lead << ", byte " << value << " at " << pos);
                std::string raw = lead + std::string(length - lead.size(), 'a');
                raw[pos] = static_cast<char>(value);
                doc_->error = RAVIK_OK;
                bool ok = run(raw);
                if (value < 0x20) {
                    EXPECT_FALSE(ok);
                    EXPECT_EQ(doc_->error, RAVIK_ERR_CONTROL_CHAR);
                } else if (value == '\\') {
                    EXPECT_FALSE(ok);
                    EXPECT_EQ(doc_->error, RAVIK_ERR_ESCAPE) << "\\a is no escape";
                } else if (value >= 0x80) {
                    EXPECT_FALSE(ok);
                    EXPECT_EQ(doc_->error, RAVIK_ERR_UTF8);
                } else if (lead.empty()) {
                    ASSERT_TRUE(ok);
                    EXPECT_EQ(node_.payload.string, input_data() + 1);
                    EXPECT_EQ(bytes_of(node_), raw);
                } else {
                    ASSERT_TRUE(ok);
                    EXPECT_EQ(bytes_of(node_), "\t" + raw.substr(2));
                }
            }
        }
    }
}

TEST_F(ParseString, EveryEscapeInEveryPosition) {
    const size_t length = 19;
    for (size_t pos = 0; pos + 2 <= length; ++pos) {
        SCOPED_TRACE(::testing::Message() << "escape at " << pos);
        std::string raw(length, 'a');
        raw[pos] = '\\';
        raw[pos + 1] = 'n';
        ASSERT_TRUE(run(raw));
        std::string expected(length - 1, 'a');
        expected[pos] = '\n';
        EXPECT_EQ(bytes_of(node_), expected);
    }
}

// Every byte after a backslash: the eight escape letters stand for their
// byte, `u` needs its four hex digits, and any other byte is no escape.
TEST_F(ParseString, EveryByteAfterABackslash) {
    const std::string simple_letters = "\"\\/bfnrt";
    const std::string simple_bytes = "\"\\/\b\f\n\r\t";
    for (int value = 0; value < 256; ++value) {
        SCOPED_TRACE(::testing::Message() << "byte " << value);
        const char letter = static_cast<char>(value);
        doc_->error = RAVIK_OK;
        const bool ok = run(std::string("ab\\") + letter + "cd");
        const size_t simple = simple_letters.find(letter);
        if (simple != std::string::npos) {
            ASSERT_TRUE(ok);
            EXPECT_EQ(bytes_of(node_), std::string("ab") + simple_bytes[simple] + "cd");
        } else {
            EXPECT_FALSE(ok);
            // A byte from 0x80 up breaks the UTF-8 first; a control byte
            // here is taken as the escape's letter.
            EXPECT_EQ(doc_->error, value >= 0x80 ? RAVIK_ERR_UTF8 : RAVIK_ERR_ESCAPE);
        }
    }
}

// The closing offset alone bounds the text: a byte after it that would
// complete an escape must not be read.
TEST_F(ParseString, EscapesEndAtTheClosingOffset) {
    const struct {
        const char *raw;
        const char *after;
    } cases[] = {
        {"\\u123", "4"}, {"\\uD83D\\uDE0", "0"}, {"\\uD83D\\u", "DE00"}, {"\\uD83D\\", "uDE00"}, {"abc\\", "n"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.raw);
        const std::string raw = c.raw;
        input_ = "\"" + raw + c.after + "\"";
        node_.tag = kUntouchedTag;
        doc_->error = RAVIK_OK;
        EXPECT_FALSE(parse_string(doc_, &node_, input_data(), 0, static_cast<uint32_t>(raw.size() + 1)));
        EXPECT_EQ(doc_->error, RAVIK_ERR_ESCAPE);
        EXPECT_EQ(node_.tag, kUntouchedTag);
    }
}

TEST_F(ParseString, LengthLimitAppliesToRawText) {
    const uint32_t max = RAVIK_MAX_COUNT;
    ASSERT_TRUE(run(std::string(max, 'x')));
    EXPECT_EQ(ravik_node_count(&node_), max);
    EXPECT_EQ(node_.payload.string, input_data() + 1);

    std::string escapes;
    for (uint32_t i = 0; i < max / 2; ++i) escapes += "\\n";
    escapes += 'x';
    ASSERT_TRUE(run(escapes));
    EXPECT_EQ(ravik_node_count(&node_), max / 2 + 1);
    EXPECT_EQ(node_.payload.string[max / 2], 'x');
    EXPECT_EQ(node_.payload.string[max / 2 + 1], '\0');

    EXPECT_FALSE(run(std::string(max + 1, 'x')));
    EXPECT_EQ(doc_->error, RAVIK_ERR_TOO_LARGE);
    doc_->error = RAVIK_OK;
    EXPECT_FALSE(run(escapes + "y")) << "escapes that would shrink it do not matter";
    EXPECT_EQ(doc_->error, RAVIK_ERR_TOO_LARGE);
    EXPECT_EQ(node_.tag, kUntouchedTag);
}

TEST_F(ParseString, MisorderedOffsetsAreTooLarge) {
    input_ = "\"abc\"";
    node_.tag = kUntouchedTag;
    for (uint32_t close : {0u, 1u}) {
        doc_->error = RAVIK_OK;
        EXPECT_FALSE(parse_string(doc_, &node_, input_data(), 1, close));
        EXPECT_EQ(doc_->error, RAVIK_ERR_TOO_LARGE);
        EXPECT_EQ(node_.tag, kUntouchedTag);
    }
}

TEST_F(ParseString, ArenaFailureIsOutOfMemoryAfterUtf8BeforeEscapes) {
    doc_->external_storage = 1;  // the arena may not grow, and it has no block
    const std::vector<Rejected> cases = {
        {"escape needs the arena", "a\\nb", RAVIK_ERR_NOMEM},
        {"bad escape is never reached", "\\x", RAVIK_ERR_NOMEM},
        {"bad utf-8 comes first", "\\n\xC0", RAVIK_ERR_UTF8},
    };
    expect_rejected(cases);
    EXPECT_TRUE(run("no escape needs no memory"));
    doc_->external_storage = 0;  // so that the record is released
}

TEST_F(ParseString, DecodedStringsShareTheArena) {
    ASSERT_TRUE(run("first\\n"));
    const ravik_node_t first = node_;
    ASSERT_TRUE(run("second\\t"));
    EXPECT_EQ(bytes_of(first), "first\n") << "a later string must not overwrite an earlier one";
    EXPECT_EQ(bytes_of(node_), "second\t");
    EXPECT_EQ(doc_->arena_used, 8u + 16u);
}

TEST(Hex4, ReadsFourDigitsOfEitherCase) {
    const struct {
        const char *text;
        uint16_t value;
    } cases[] = {{"0000", 0x0000}, {"FFFF", 0xFFFF}, {"ffff", 0xFFFF},   {"aBcD", 0xABCD},
                 {"1234", 0x1234}, {"9fA0", 0x9FA0}, {"00e9xyz", 0x00E9}};
    for (const auto &c : cases) {
        uint16_t out = 0x5555;
        EXPECT_TRUE(ravik_hex4(reinterpret_cast<const uint8_t *>(c.text), &out)) << c.text;
        EXPECT_EQ(out, c.value) << c.text;
    }
}

TEST(Hex4, RejectsAnyNonDigitAndLeavesOut) {
    // Neighbours of each digit range, and a bad byte in every position.
    const char *cases[] = {"/000",
                           ":000",
                           "@000",
                           "G000",
                           "`000",
                           "g000",
                           " 000",
                           "0x00",
                           "00 0",
                           "000Z",
                           ("\xC3\xA9"
                            "00"),
                           "000\xFF"};
    for (const char *text : cases) {
        uint16_t out = 0x5555;
        EXPECT_FALSE(ravik_hex4(reinterpret_cast<const uint8_t *>(text), &out)) << text;
        EXPECT_EQ(out, 0x5555) << text;
    }
}

struct ParsedDoc {
    explicit ParsedDoc(std::string text_in) : text(std::move(text_in)) {
        doc = ravik_parse(reinterpret_cast<const uint8_t *>(text.data()), text.size());
    }
    ~ParsedDoc() { ravik_doc_free(doc); }
    ParsedDoc(const ParsedDoc &) = delete;
    ParsedDoc &operator=(const ParsedDoc &) = delete;

    std::string text;
    ravik_doc_t *doc;
};

TEST(ParseStrings, FaultsAreReportedAtTheOpeningQuote) {
    const struct {
        std::string text;
        ravik_error_t code;
        uint64_t offset;
    } cases[] = {
        {"[\"ok\",\"a\\x\"]", RAVIK_ERR_ESCAPE, 6},
        {"{\"a\": \"\\u12\"}", RAVIK_ERR_ESCAPE, 6},
        {"\"\\uD83D\"", RAVIK_ERR_ESCAPE, 0},
        {"{\"k\\q\": 1}", RAVIK_ERR_ESCAPE, 1},
        {"[1, \"\xC0\x80\"]", RAVIK_ERR_UTF8, 4},
        {"{\"\xED\xA0\x80\": 1}", RAVIK_ERR_UTF8, 1},
        {"[\"\\x\xE2\x82\"]", RAVIK_ERR_UTF8, 1},
        {"[\"" + std::string(RAVIK_MAX_COUNT + 1, 'x') + "\"]", RAVIK_ERR_TOO_LARGE, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 24));
        ParsedDoc parsed(c.text);
        ASSERT_NE(parsed.doc, nullptr);
        EXPECT_FALSE(parsed.doc->valid);
        EXPECT_EQ(parsed.doc->error, c.code);
        EXPECT_EQ(parsed.doc->error_offset, c.offset);
    }
}

TEST(ParseStrings, KeysAndValuesTakeBothForms) {
    ParsedDoc parsed("{\"k\\n\": \"plain\", \"\xC3\xA9\": \"\\uD83D\\uDE00\"}");
    ASSERT_NE(parsed.doc, nullptr);
    ASSERT_TRUE(parsed.doc->valid) << parsed.doc->error;
    const ravik_node_t *tape = parsed.doc->tape;
    const uint8_t *input = reinterpret_cast<const uint8_t *>(parsed.text.data());
    ASSERT_EQ(parsed.doc->tape_size, 5u);
    EXPECT_EQ(bytes_of(tape[1]), "k\n");
    EXPECT_EQ(tape[1].payload.string[2], '\0');
    EXPECT_EQ(bytes_of(tape[2]), "plain");
    EXPECT_EQ(tape[2].payload.string, input + 9);
    EXPECT_EQ(bytes_of(tape[3]), "\xC3\xA9");
    EXPECT_EQ(tape[3].payload.string, input + 18);
    EXPECT_EQ(bytes_of(tape[4]), "\xF0\x9F\x98\x80");
    EXPECT_EQ(tape[4].next, 5u);
}

TEST(ParseStrings, LongestRawTextParses) {
    ParsedDoc parsed("[\"" + std::string(RAVIK_MAX_COUNT, 'x') + "\"]");
    ASSERT_NE(parsed.doc, nullptr);
    ASSERT_TRUE(parsed.doc->valid) << parsed.doc->error;
    EXPECT_EQ(ravik_node_count(&parsed.doc->tape[1]), RAVIK_MAX_COUNT);
}

// Raw control bytes and backslashes have codes of their own and are tested
// above; both are ASCII, so leaving them out hides nothing from the automaton.
std::vector<uint8_t> automaton_alphabet() {
    std::vector<uint8_t> alphabet;
    for (int b = 0x20; b < 0x100; ++b) {
        if (b != '\\') alphabet.push_back(static_cast<uint8_t>(b));
    }
    return alphabet;
}

class Utf8Automaton : public ::testing::Test {
protected:
    void SetUp() override {
        doc_ = static_cast<ravik_doc_t *>(std::calloc(1, sizeof(ravik_doc_t)));
        buffer_[0] = '"';
    }
    void TearDown() override { ravik_doc_free(doc_); }

    // Checks the raw text in buffer_[1..n] and reports a disagreement.
    bool agrees(uint32_t n) {
        buffer_[n + 1] = '"';
        ravik_node_t node{};
        doc_->error = RAVIK_OK;
        bool ok = parse_string(doc_, &node, buffer_, 0, n + 1);
        bool expected = well_formed_utf8(buffer_ + 1, n);
        if (ok != expected) return false;
        if (ok) return node.payload.string == buffer_ + 1 && ravik_node_count(&node) == n;
        return doc_->error == RAVIK_ERR_UTF8;
    }

    std::string shown(uint32_t n) const {
        std::string out;
        char hex[4];
        for (uint32_t i = 1; i <= n; ++i) {
            std::snprintf(hex, sizeof hex, "%02X ", buffer_[i]);
            out += hex;
        }
        return out;
    }

    ravik_doc_t *doc_ = nullptr;
    uint8_t buffer_[32];
};

TEST_F(Utf8Automaton, MatchesReferenceOnEveryShortSequence) {
    const std::vector<uint8_t> alphabet = automaton_alphabet();
    uint64_t valid_three = 0;
    for (uint8_t a : alphabet) {
        buffer_[1] = a;
        ASSERT_TRUE(agrees(1)) << shown(1);
        for (uint8_t b : alphabet) {
            buffer_[2] = b;
            ASSERT_TRUE(agrees(2)) << shown(2);
            for (uint8_t c : alphabet) {
                buffer_[3] = c;
                ASSERT_TRUE(agrees(3)) << shown(3);
                valid_three += doc_->error == RAVIK_OK;
            }
        }
    }
    EXPECT_GT(valid_three, 60000u) << "the sweep must reach the three-byte characters";
}

// Four-byte sequences drawn so that leads F0-F4 and continuation bytes are
// common, once alone and once straddling the end of the first scanned word.
TEST_F(Utf8Automaton, MatchesReferenceOnRandomFourByteSequences) {
    const std::vector<uint8_t> alphabet = automaton_alphabet();
    std::mt19937_64 rng(20240611);
    auto any_byte = [&] { return alphabet[rng() % alphabet.size()]; };
    auto lead = [&] { return rng() % 2 ? static_cast<uint8_t>(0xF0 + rng() % 8) : any_byte(); };
    auto follower = [&] { return rng() % 4 ? static_cast<uint8_t>(0x80 + rng() % 64) : any_byte(); };
    const uint32_t prefix = 5;
    std::memset(buffer_ + 1, 'p', prefix);
    uint64_t valid = 0;
    for (int round = 0; round < 3000000; ++round) {
        uint8_t seq[4] = {lead(), follower(), follower(), follower()};
        std::memcpy(buffer_ + 1, seq, 4);
        ASSERT_TRUE(agrees(4)) << shown(4);
        valid += doc_->error == RAVIK_OK;
        std::memset(buffer_ + 1, 'p', prefix);
        std::memcpy(buffer_ + 1 + prefix, seq, 4);
        ASSERT_TRUE(agrees(prefix + 4)) << shown(prefix + 4);
    }
    EXPECT_GT(valid, 100000u) << "the draw must reach the four-byte characters";
}

}  // namespace

// --- Decoding a text already proven UTF-8 ----------------------------------

namespace {

// One outcome of a string step: the code, and the text when it succeeded.
struct StringOutcome {
    bool ok;
    int error;
    std::string text;
    bool in_place;

    bool operator==(const StringOutcome &) const = default;
};

StringOutcome decode_with(const std::string &quoted, bool proven) {
    ravik_doc_t *doc = ravik_parse(reinterpret_cast<const uint8_t *>("0"), 1);  // a record with an arena
    doc->error = RAVIK_OK;
    const uint8_t *input = reinterpret_cast<const uint8_t *>(quoted.data());
    ravik_node_t node{};
    const uint32_t close = static_cast<uint32_t>(quoted.size() - 1);
    const bool ok = parse_string(doc, &node, input, 0, close, proven);
    StringOutcome outcome{ok, doc->error, ok ? bytes_of(node) : std::string(), ok && node.payload.string == input + 1};
    ravik_doc_free(doc);
    return outcome;
}

// Raw texts from pieces that matter to the run copier and the escape
// decoder: plain ASCII runs of every length around the 8- and 16-byte steps,
// multi-byte characters, and valid and broken escapes.
std::string random_valid_utf8_text(std::mt19937_64 &rng) {
    static const char *const pieces[] = {
        "\\n",          "\\\"",
        "\\\\",         "\\/",
        "\\u00e9",      "\\uD83D\\uDE00",
        "\\u0000",      "\xC3\xA9",
        "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
        "\\x",          "\\u12G4",
        "\\uDE00",      "\\uD83D\\u0041",
        "\\",
    };
    std::string text;
    const int parts = static_cast<int>(rng() % 6);
    for (int p = 0; p < parts; ++p) {
        text.append(rng() % 40, static_cast<char>('a' + rng() % 26));
        if (rng() % 4 != 0) text += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
    }
    return text;
}

}  // namespace

// With the UTF-8 check skipped, every text that passes it must come out the
// same: form, bytes and code. Control bytes are kept apart, as the variant
// names its own rule for them (the first pass never lets one through).
TEST(DecodeString, ProvenUtf8VariantMatchesTheCheckedStep) {
    std::mt19937_64 rng(0x7374727573u);
    int decoded = 0;
    int refused = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string quoted = "\"";
        quoted += random_valid_utf8_text(rng);
        quoted += '"';
        const StringOutcome checked = decode_with(quoted, false);
        const StringOutcome proven = decode_with(quoted, true);
        ASSERT_EQ(proven, checked) << quoted;
        checked.ok ? ++decoded : ++refused;
    }
    // Both sides of the comparison must be well represented.
    EXPECT_GT(decoded, 5000);
    EXPECT_GT(refused, 5000);
}

TEST(DecodeString, ProvenUtf8VariantRefusesControlBytesWithTheLeftmostFault) {
    const struct {
        std::string raw;
        ravik_error_t code;
    } cases[] = {
        {"abc\x01", RAVIK_ERR_CONTROL_CHAR},
        {std::string(20, 'a') + '\x1f' + "\\n", RAVIK_ERR_CONTROL_CHAR},
        {"\\n" + std::string(20, 'a') + '\t', RAVIK_ERR_CONTROL_CHAR},
        {"\\x" + std::string(20, 'a') + '\n', RAVIK_ERR_ESCAPE},
        {std::string(1, '\0'), RAVIK_ERR_CONTROL_CHAR},
    };
    for (const auto &c : cases) {
        const StringOutcome proven = decode_with("\"" + c.raw + "\"", true);
        EXPECT_FALSE(proven.ok);
        EXPECT_EQ(proven.error, c.code);
    }
}

// Runs between escapes are copied in 16- and 8-byte steps and byte by byte:
// every run length on both sides of an escape of each width (one output byte
// from two, two from six, four from twelve), up to several of the widest
// steps and every narrower remainder, with the output checked byte for byte.
TEST(DecodeString, RunsAroundAnEscapeCopyWhole) {
    const struct {
        const char *raw;
        const char *decoded;
    } escapes[] = {{"\\t", "\t"}, {"\\u00e9", "\xC3\xA9"}, {"\\uD83D\\uDE00", "\xF0\x9F\x98\x80"}};
    for (const auto &escape : escapes) {
        for (size_t before = 0; before < 72; ++before) {
            for (size_t after = 0; after < 72; ++after) {
                std::string raw;
                std::string want;
                for (size_t k = 0; k < before; ++k) raw.push_back(static_cast<char>('A' + k % 26));
                want = raw;
                raw += escape.raw;
                want += escape.decoded;
                for (size_t k = 0; k < after; ++k) {
                    raw.push_back(static_cast<char>('a' + k % 26));
                    want.push_back(static_cast<char>('a' + k % 26));
                }
                for (const bool proven : {false, true}) {
                    const StringOutcome outcome = decode_with("\"" + raw + "\"", proven);
                    ASSERT_TRUE(outcome.ok) << raw;
                    ASSERT_EQ(outcome.text, want) << raw;
                    ASSERT_FALSE(outcome.in_place);
                }
            }
        }
    }
}

// --- Each width of proven-text decoder -------------------------------------

namespace {

struct NamedDecoder {
    std::string name;
    ravik_proven_decoder_t decode;
};

// Every proven-text decoder this CPU runs but the words: the one each kernel
// gets, and each width by its own name.
std::vector<NamedDecoder> vector_decoders() {
    std::vector<NamedDecoder> decoders{{"baseline", ravik_decode_proven_baseline}};
    const uint32_t kernels = ravik_first_pass_kernels();
#if defined(__x86_64__)
    if (kernels & (1u << RAVIK_KERNEL_AVX2)) decoders.push_back({"avx2", ravik_decode_proven_avx2});
    if (kernels & (1u << RAVIK_KERNEL_AVX512)) decoders.push_back({"avx512", ravik_decode_proven_avx512});
#endif
    decoders.push_back({"for reference", ravik_proven_decoder_for(RAVIK_KERNEL_REFERENCE)});
    for (const ravik_kernel_t kernel : ravik_test::block_kernels()) {
        decoders.push_back({std::string("for ") + ravik_kernel_name(kernel), ravik_proven_decoder_for(kernel)});
    }
    return decoders;
}

// Decodes a copy of `quoted` in a heap block of its exact size, so that a
// read past the closing quote shows under the sanitizers.
StringOutcome decode_by(ravik_proven_decoder_t decode, ravik_doc_t *doc, const std::string &quoted) {
    doc->error = RAVIK_OK;
    const std::unique_ptr<uint8_t[]> copy(new uint8_t[quoted.size()]);
    std::memcpy(copy.get(), quoted.data(), quoted.size());
    const uint8_t *input = copy.get();
    ravik_node_t node{};
    const ravik_error_t code = decode(doc, &node, input, 0, static_cast<uint32_t>(quoted.size() - 1));
    const bool ok = code == RAVIK_OK;
    return StringOutcome{ok, code, ok ? bytes_of(node) : std::string(), ok && node.payload.string == input + 1};
}

// `n` filler bytes cycling through `span` characters from `first`.
std::string filler(size_t n, char first, int span) {
    std::string bytes;
    for (size_t k = 0; k < n; ++k) bytes.push_back(static_cast<char>(first + static_cast<int>(k % span)));
    return bytes;
}

// `parts` one after another between quotes.
std::string quoted_of(std::initializer_list<std::string_view> parts) {
    std::string quoted = "\"";
    for (const std::string_view part : parts) quoted += part;
    quoted += '"';
    return quoted;
}

// Every vector decoder gives the words decoder's outcome for `quoted`.
void expect_words_outcome(const std::vector<NamedDecoder> &decoders, ravik_doc_t *doc, const std::string &quoted) {
    const StringOutcome want = decode_by(ravik_decode_proven_words, doc, quoted);
    for (const NamedDecoder &decoder : decoders) {
        ASSERT_EQ(decode_by(decoder.decode, doc, quoted), want) << decoder.name << ": " << quoted;
    }
}

}  // namespace

// One escape, or one byte that ends a plain run (a raw control byte), at
// every place around the 16-, 32- and 64-byte steps and their last vector,
// with lengths of plain text after it: each vector decoder gives the words
// decoder's outcome, byte for byte and code for code.
TEST(DecodeString, EveryVectorWidthMatchesTheWordsDecoder) {
    const char *const pieces[] = {"\\t", "\\u00e9", "\\u4e2d", "\\uD83D\\uDE00", "\\x", "\\uD83D", "\x01", "\x1f"};
    ravik_doc_t *doc = ravik_parse(reinterpret_cast<const uint8_t *>("0"), 1);
    const std::vector<NamedDecoder> decoders = vector_decoders();
    for (const char *piece : pieces) {
        for (size_t before = 0; before < 140; ++before) {
            for (size_t after = 0; after < 70; after += (before % 7 == 0 ? 1 : 13)) {
                const std::string quoted = quoted_of({filler(before, 'A', 26), piece, filler(after, 'a', 26)});
                ASSERT_NO_FATAL_FAILURE(expect_words_outcome(decoders, doc, quoted));
            }
            // The arena grows by a block now and then; a fresh one keeps it small.
            ravik_doc_free(doc);
            doc = ravik_parse(reinterpret_cast<const uint8_t *>("0"), 1);
        }
    }
    ravik_doc_free(doc);
}

// Two escapes, or an escape and a fault after it, the first at every place
// around a 64-byte step and the second at every distance from it, within the
// same vector or past its end: the run between them ends where the decoders
// say, whichever vector found it, as in the words decoder.
TEST(DecodeString, EveryVectorWidthMatchesTheWordsDecoderOnEscapePairs) {
    const char *const firsts[] = {"\\n", "\\u00e9", "\\uD83D\\uDE00", "\\\\"};
    const char *const seconds[] = {"\\t", "\\u4e2d", "\\", "\\q", "\x01", "\\u12"};
    ravik_doc_t *doc = ravik_parse(reinterpret_cast<const uint8_t *>("0"), 1);
    const std::vector<NamedDecoder> decoders = vector_decoders();
    for (const char *first : firsts) {
        for (const char *second : seconds) {
            for (size_t before = 50; before < 80; ++before) {
                for (size_t gap = 0; gap < 70; ++gap) {
                    for (const size_t after : {size_t{0}, size_t{1}, size_t{40}}) {
                        const std::string quoted = quoted_of(
                            {filler(before, 'A', 26), first, filler(gap, 'a', 26), second, filler(after, '0', 10)});
                        ASSERT_NO_FATAL_FAILURE(expect_words_outcome(decoders, doc, quoted));
                    }
                }
                ravik_doc_free(doc);
                doc = ravik_parse(reinterpret_cast<const uint8_t *>("0"), 1);
            }
        }
    }
    ravik_doc_free(doc);
}

// Random texts of runs, multi-byte characters and valid and broken escapes:
// every decoder agrees with the step that checks UTF-8 itself.
TEST(DecodeString, EveryVectorWidthMatchesTheCheckedStep) {
    std::mt19937_64 rng(0x77696474u);
    const std::vector<NamedDecoder> decoders = vector_decoders();
    ravik_doc_t *doc = ravik_parse(reinterpret_cast<const uint8_t *>("0"), 1);
    for (int i = 0; i < 5000; ++i) {
        std::string quoted = "\"";
        for (int part = 0; part < 4; ++part) quoted += random_valid_utf8_text(rng);
        quoted += '"';
        const StringOutcome want = decode_with(quoted, false);
        ASSERT_EQ(decode_by(ravik_decode_proven_words, doc, quoted), want) << quoted;
        for (const NamedDecoder &decoder : decoders) {
            ASSERT_EQ(decode_by(decoder.decode, doc, quoted), want) << decoder.name << ": " << quoted;
        }
        if (i % 256 == 0) {
            ravik_doc_free(doc);
            doc = ravik_parse(reinterpret_cast<const uint8_t *>("0"), 1);
        }
    }
    ravik_doc_free(doc);
}

// Escapes back to back, of every kind and in every order, are each decoded
// in turn; a fault right after one (a cut or bad escape, a raw control byte)
// is still found, and an escape ending the text ends the decoding.
TEST(DecodeString, EscapesBackToBack) {
    const struct {
        std::string raw;
        bool ok;
        std::string decoded;  // when accepted
        ravik_error_t code;   // when refused
    } cases[] = {
        {"\\u0434\\u043e\\u043c", true, "\xD0\xB4\xD0\xBE\xD0\xBC", RAVIK_OK},
        {"\\n\\u00e9\\uD83D\\uDE00\\t\\u0041\\\"", true, "\n\xC3\xA9\xF0\x9F\x98\x80\tA\"", RAVIK_OK},
        {"\\uD83D\\uDE00\\uD83D\\uDE00x", true, "\xF0\x9F\x98\x80\xF0\x9F\x98\x80x", RAVIK_OK},
        {"a\\\\\\\\\\\\b", true, "a\\\\\\b", RAVIK_OK},
        {"\\u0434\\", false, "", RAVIK_ERR_ESCAPE},
        {"\\u0434\\u04", false, "", RAVIK_ERR_ESCAPE},
        {"\\n\\x", false, "", RAVIK_ERR_ESCAPE},
        {"\\u0434\\uDE00", false, "", RAVIK_ERR_ESCAPE},
        {"\\u0434\\uD83D", false, "", RAVIK_ERR_ESCAPE},
        {"\\u0434\\uD83D\\u0041", false, "", RAVIK_ERR_ESCAPE},
        {"\\u0434\\U0434", false, "", RAVIK_ERR_ESCAPE},
        {"\\u0434\\u043", false, "", RAVIK_ERR_ESCAPE},
        {"\\u0434\\u00e9\\u4e2d\\u0041z", true,
         "\xD0\xB4\xC3\xA9\xE4\xB8\xAD"
         "Az",
         RAVIK_OK},
        {"\\u0434\x01\\n", false, "", RAVIK_ERR_CONTROL_CHAR},
        {"\\t\\n\x1f", false, "", RAVIK_ERR_CONTROL_CHAR},
    };
    // Each width's decoder too, with and without a run before the escapes
    // long enough for the widest steps.
    std::vector<NamedDecoder> decoders = vector_decoders();
    decoders.push_back({"words", ravik_decode_proven_words});
    ravik_doc_t *doc = ravik_parse(reinterpret_cast<const uint8_t *>("0"), 1);
    for (const auto &c : cases) {
        for (const std::string &run : {std::string(), filler(70, 'A', 26)}) {
            const std::string raw = run + c.raw;
            std::vector<std::pair<std::string, StringOutcome>> outcomes;
            for (const bool proven : {false, true}) {
                outcomes.emplace_back(proven ? "proven" : "checked", decode_with("\"" + raw + "\"", proven));
            }
            for (const NamedDecoder &decoder : decoders) {
                outcomes.emplace_back(decoder.name, decode_by(decoder.decode, doc, "\"" + raw + "\""));
            }
            for (const auto &[name, outcome] : outcomes) {
                EXPECT_EQ(outcome.ok, c.ok) << name << ": " << raw;
                if (c.ok) {
                    EXPECT_EQ(outcome.text, run + c.decoded) << name << ": " << raw;
                } else {
                    EXPECT_EQ(outcome.error, c.code) << name << ": " << raw;
                }
            }
        }
    }
    ravik_doc_free(doc);
}

namespace {

// UTF-8 of `cp`, from the tests' own encoder.
std::string utf8_of(uint32_t cp) {
    std::string out;
    append_utf8(out, cp);
    return out;
}

// `\uXXXX` for one UTF-16 unit, in upper or lower case hex.
std::string unit_escape(uint32_t unit, bool upper) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, upper ? "\\u%04X" : "\\u%04x", unit);
    return buffer;
}

}  // namespace

// Every code point, escaped (a surrogate pair above U+FFFF) between two plain
// bytes, decodes to its UTF-8 form with the following byte right after it:
// the form's width and every bit of it, across all widths and their edges,
// by the checked step and by each width's decoder (the wider ones place the
// bits their own way).
TEST(DecodeString, EveryCodePointFromItsEscape) {
    std::vector<NamedDecoder> decoders{{"baseline", ravik_decode_proven_baseline}};
#if defined(__x86_64__)
    const uint32_t kernels = ravik_first_pass_kernels();
    if (kernels & (1u << RAVIK_KERNEL_AVX2)) decoders.push_back({"avx2", ravik_decode_proven_avx2});
    if (kernels & (1u << RAVIK_KERNEL_AVX512)) decoders.push_back({"avx512", ravik_decode_proven_avx512});
#endif
    ravik_doc_t *doc = nullptr;
    for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        if (cp % 4096 == 0) {  // a fresh arena now and then keeps the memory small
            ravik_doc_free(doc);
            doc = ravik_parse(reinterpret_cast<const uint8_t *>("0"), 1);
        }
        const bool upper = cp % 2 != 0;
        std::string raw;
        if (cp < 0x10000) {
            raw = unit_escape(cp, upper);
        } else {
            raw = unit_escape(0xD800 + ((cp - 0x10000) >> 10), upper) + unit_escape(0xDC00 + (cp & 0x3FF), !upper);
        }
        const std::string quoted = "\"a" + raw + "z\"";
        ravik_node_t node{};
        const uint8_t *input = reinterpret_cast<const uint8_t *>(quoted.data());
        ASSERT_EQ(ravik_parse_string(doc, &node, input, 0, static_cast<uint32_t>(quoted.size() - 1), cp % 3 == 0),
                  RAVIK_OK)
            << raw;
        ASSERT_EQ(bytes_of(node), "a" + utf8_of(cp) + "z") << raw;
        for (const NamedDecoder &decoder : decoders) {
            ravik_node_t decoded{};
            ASSERT_EQ(decoder.decode(doc, &decoded, input, 0, static_cast<uint32_t>(quoted.size() - 1)), RAVIK_OK)
                << decoder.name << ": " << raw;
            ASSERT_EQ(bytes_of(decoded), "a" + utf8_of(cp) + "z") << decoder.name << ": " << raw;
        }
    }
    ravik_doc_free(doc);
}
