// Every failure a parse can report, with its code and byte offset.
#include <gtest/gtest.h>

#include <ostream>

#include "support.h"
#include "support/kernel_oracle.h"

using namespace ravik_test;

namespace {

struct ErrorCase {
    std::string text;
    ravik_error_t code;
    uint64_t offset;
};

// A failing row names its text (escaped, and shortened when long) and what it
// expected, instead of gtest's dump of the struct's bytes.
void PrintTo(const ErrorCase &c, std::ostream *os) {
    constexpr size_t kShown = 48;
    std::string shown;
    for (size_t i = 0; i < c.text.size() && i < kShown; ++i) {
        const auto byte = static_cast<unsigned char>(c.text[i]);
        if (byte == '\\' || byte == '"') {
            shown += '\\';
            shown += static_cast<char>(byte);
        } else if (byte < 0x20 || byte >= 0x7F) {
            static const char kHex[] = "0123456789abcdef";
            shown += "\\x";
            shown += kHex[byte >> 4];
            shown += kHex[byte & 15];
        } else {
            shown += static_cast<char>(byte);
        }
    }
    *os << '"' << shown << '"';
    if (c.text.size() > kShown) *os << "... (" << c.text.size() << " bytes)";
    *os << " -> code " << c.code << " at " << c.offset;
}

std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::vector<ErrorCase> error_cases() {
    return {
        // Empty input and the first pass.
        {"", RAVIK_ERR_EMPTY, 0},
        {" \t\r\n ", RAVIK_ERR_EMPTY, 5},
        {"\"abc", RAVIK_ERR_UNEXPECTED, 4},
        {"[\"a\nb\", 1]", RAVIK_ERR_UNEXPECTED, 10},
        {"[\"a\\\x01\"]", RAVIK_ERR_UNEXPECTED, 7},
        {"\"\\", RAVIK_ERR_UNEXPECTED, 2},
        // Keywords.
        {"truefalse", RAVIK_ERR_KEYWORD, 0},
        {"tru", RAVIK_ERR_KEYWORD, 0},
        {"[nul]", RAVIK_ERR_KEYWORD, 1},
        {"truex", RAVIK_ERR_KEYWORD, 0},
        {"[fals ]", RAVIK_ERR_KEYWORD, 1},
        {"nulL", RAVIK_ERR_KEYWORD, 0},
        // Numbers and other bytes where a value belongs.
        {"True", RAVIK_ERR_NUMBER, 0},
        {"[\x80]", RAVIK_ERR_NUMBER, 1},
        {"[1x]", RAVIK_ERR_NUMBER, 1},
        {"[-]", RAVIK_ERR_NUMBER, 1},
        {"{\"a\": 01}", RAVIK_ERR_NUMBER, 6},
        // Strings.
        {"[\"\\x41\"]", RAVIK_ERR_ESCAPE, 1},
        {"{\"k\\uD800\": 1}", RAVIK_ERR_ESCAPE, 1},
        {"[1, \"\xC0\x80\"]", RAVIK_ERR_UTF8, 4},
        {"\"\xED\xA0\x80\"", RAVIK_ERR_UTF8, 0},
        // Position errors.
        {"[1,]", RAVIK_ERR_TRAILING_COMMA, 3},
        {"{\"a\":1,}", RAVIK_ERR_TRAILING_COMMA, 7},
        {"]", RAVIK_ERR_TRAILING_COMMA, 0},
        {"}", RAVIK_ERR_UNEXPECTED, 0},
        {"{\"a\":}", RAVIK_ERR_UNEXPECTED, 5},
        {"{\"a\":]", RAVIK_ERR_TRAILING_COMMA, 5},
        {"[1 2]", RAVIK_ERR_MISSING_COMMA, 3},
        {"[1:2]", RAVIK_ERR_MISSING_COMMA, 2},
        {"{\"a\" 1}", RAVIK_ERR_MISSING_COLON, 5},
        {"{\"a\",1}", RAVIK_ERR_MISSING_COLON, 4},
        {"{1:2}", RAVIK_ERR_UNEXPECTED, 1},
        {"[,1]", RAVIK_ERR_UNEXPECTED, 1},
        {"[true x]", RAVIK_ERR_MISSING_COMMA, 6},
        {"1 2", RAVIK_ERR_UNEXPECTED, 2},
        {"\"a\" \"b\"", RAVIK_ERR_UNEXPECTED, 4},
        {"[1]]", RAVIK_ERR_UNEXPECTED, 3},
        {"{} x", RAVIK_ERR_UNEXPECTED, 3},
        {"{\"a\":1 \"b\":2}", RAVIK_ERR_MISSING_COMMA, 7},
        {"[}", RAVIK_ERR_UNEXPECTED, 1},
        {"{]", RAVIK_ERR_UNEXPECTED, 1},
        {":", RAVIK_ERR_UNEXPECTED, 0},
        {",", RAVIK_ERR_UNEXPECTED, 0},
        // Unclosed containers are found at the end of the input.
        {"[1", RAVIK_ERR_UNCLOSED, 2},
        {"{\"a\":1", RAVIK_ERR_UNCLOSED, 6},
        {"[[[]]", RAVIK_ERR_UNCLOSED, 5},
        {"{\"a\"", RAVIK_ERR_UNCLOSED, 4},
        // Depth: the 1001st bracket, and a misplaced one at full depth.
        {std::string(1001, '[') + std::string(1001, ']'), RAVIK_ERR_DEPTH, 1000},
        {std::string(1000, '[') + "1[", RAVIK_ERR_MISSING_COMMA, 1001},
    };
}

class ParseErrors : public ::testing::TestWithParam<ErrorCase> {};

}  // namespace

TEST_P(ParseErrors, ReportCodeAndOffset) {
    const ErrorCase &c = GetParam();
    DocPtr doc = parse(c.text);
    ASSERT_TRUE(doc);
    EXPECT_FALSE(doc->valid);
    EXPECT_EQ(doc->error, c.code) << ravik_error_str(doc->error);
    EXPECT_EQ(doc->error_offset, c.offset);
    EXPECT_EQ(doc->root.doc, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Table, ParseErrors, ::testing::ValuesIn(error_cases()));

// A short text's first pass reads a copy padded to whole blocks, a long
// text's reads the text itself. Every prefix of a text, ending at every byte
// of its first blocks (inside strings, escapes, numbers and keywords), must
// parse to the same document either way: the same prefix after enough
// leading spaces to take the long path gives the same tape, and the same
// error at an offset moved by the spaces.
TEST(ParseLengths, ShortAndLongTextsEndAlike) {
    const std::string text =
        "{\"id\": 1234, \"name\": \"ad\\\"a \\u00e9\xc3\xa9\", \"ok\": true, \"no\": false, \"none\": null, "
        "\"list\": [1.5e3, -0.25, [], {}], \"tail\\\\\": \"\\\\\", \"x\": [\"a\", \"b\\n\"]}";
    ASSERT_GT(text.size(), 130u);
    const std::string spaces(4096, ' ');
    for (size_t len = 0; len <= text.size(); ++len) {
        const std::string prefix = text.substr(0, len);
        std::string long_text = spaces;
        long_text.append(prefix);
        DocPtr short_doc = parse(prefix);
        DocPtr long_doc = parse(long_text);
        ASSERT_TRUE(short_doc && long_doc);
        SCOPED_TRACE(testing::PrintToString(prefix));
        EXPECT_EQ(short_doc->valid, long_doc->valid);
        EXPECT_EQ(short_doc->error, long_doc->error);
        EXPECT_EQ(short_doc->error_offset + (short_doc->valid ? 0 : spaces.size()), long_doc->error_offset);
        if (short_doc->valid && long_doc->valid) {
            EXPECT_EQ(document_difference(short_doc.get(), long_doc.get()), "");
        }
    }
    DocPtr whole = parse(text);
    EXPECT_TRUE(whole && whole->valid);
}

// A keyword token as long as its word is decided by one compare of its
// bytes, inside arrays and objects, before a comma, a bracket or a space:
// every edit of one byte after the first must be refused at the token, and
// the words themselves accepted with their nodes.
TEST(ParseKeywords, ExactLengthTokensAreComparedWhole) {
    const struct {
        std::string word;
        ravik_type_t type;
        bool value;
    } words[] = {{"true", RAVIK_BOOL, true}, {"false", RAVIK_BOOL, false}, {"null", RAVIK_NULL, false}};
    const struct {
        std::string before, after;
    } places[] = {{"[", "]"}, {"[", ",1]"}, {"[", " ]"}, {"{\"k\":", "}"}, {"{\"k\":", ",\"j\":0}"}};
    for (const auto &word : words) {
        for (const auto &place : places) {
            const std::string text = place.before + word.word + place.after;
            DocPtr doc = parse(text);
            ASSERT_TRUE(doc && doc->valid) << text;
            const ravik_node_t &node = doc->tape[place.before.size() == 1 ? 1 : 2];
            EXPECT_EQ(ravik_node_type(&node), word.type) << text;
            if (word.type == RAVIK_BOOL) {
                EXPECT_EQ(node.payload.boolean, word.value) << text;
            }
            for (size_t at = 1; at < word.word.size(); ++at) {
                for (const char edit : {'x', 'E', '1', static_cast<char>(word.word[at] - 0x20)}) {
                    std::string edited = word.word;
                    edited[at] = edit;
                    const std::string bad = place.before + edited + place.after;
                    doc = parse(bad);
                    ASSERT_TRUE(doc);
                    EXPECT_EQ(doc->error, RAVIK_ERR_KEYWORD) << bad;
                    EXPECT_EQ(doc->error_offset, place.before.size()) << bad;
                }
            }
        }
    }
}

TEST(ParseAccepts, ValidTexts) {
    const std::string texts[] = {
        "[1 , 2]",
        " true ",
        "false",
        "null",
        "{\"a\" : [ ] , \"b\" : { } }",
        "\"\"",
        "-0",
        "[\"\\u00e9\"]",
        nested(1000),
        "{\"\":\"\"}",
        "[1e5,-2.5E-3,0.0]",
        "\"\xF0\x9F\x98\x80\"",
    };
    for (const std::string &text : texts) {
        DocPtr doc = parse(text);
        ASSERT_TRUE(doc);
        EXPECT_TRUE(doc->valid) << text << ": " << ravik_error_str(doc->error) << " at " << doc->error_offset;
    }
}

TEST(ParseLimits, ArrayCountLimit) {
    auto array_of = [](size_t n) {
        std::string text = "[";
        text.reserve(2 * n + 2);
        for (size_t i = 0; i < n; ++i) text += i ? ",0" : "0";
        return text + "]";
    };
    const std::string largest = array_of(RAVIK_MAX_COUNT);
    DocPtr ok = parse(largest);
    ASSERT_TRUE(ok && ok->valid);
    EXPECT_EQ(ravik_node_count(&node_at(ok.get(), 0)), RAVIK_MAX_COUNT);

    const std::string too_many = array_of(RAVIK_MAX_COUNT + 1);
    DocPtr bad = parse(too_many);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->error, RAVIK_ERR_TOO_LARGE);
    EXPECT_EQ(bad->error_offset, too_many.size() - 1);
}

TEST(ParseLimits, ObjectCountLimit) {
    std::string text = "{";
    const size_t members = RAVIK_MAX_COUNT + 1;
    text.reserve(members * 7);
    for (size_t i = 0; i < members; ++i) text += i ? ",\"\":0" : "\"\":0";
    text += "}";
    DocPtr doc = parse(text);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->error, RAVIK_ERR_TOO_LARGE);
    EXPECT_EQ(doc->error_offset, text.size() - 1);
}

TEST(ParseLimits, InputOfFourGibibytesIsRefusedUpFront) {
    // Only the length is examined, so no byte of this buffer is ever read.
    static const uint8_t byte = '[';
    ravik_doc_t *doc = ravik_parse(&byte, size_t{1} << 32);
    ASSERT_NE(doc, nullptr);
    EXPECT_FALSE(doc->valid);
    EXPECT_EQ(doc->error, RAVIK_ERR_TOO_LARGE);
    EXPECT_EQ(doc->error_offset, 0u);
    ravik_doc_free(doc);
}
