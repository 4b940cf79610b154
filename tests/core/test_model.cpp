// The document model: worked examples node for node, and error messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support.h"

using namespace ravik_test;

namespace {

struct ExpectedNode {
    ravik_type_t type;
    uint32_t count;
    uint32_t next;
};

void expect_tape(const ravik_doc_t *doc, std::initializer_list<ExpectedNode> nodes) {
    ASSERT_TRUE(doc->valid);
    ASSERT_EQ(doc->tape_size, nodes.size());
    uint32_t i = 0;
    for (const ExpectedNode &want : nodes) {
        const ravik_node_t &got = node_at(doc, i);
        EXPECT_EQ(ravik_node_type(&got), want.type) << "node " << i;
        EXPECT_EQ(ravik_node_count(&got), want.count) << "node " << i;
        EXPECT_EQ(got.next, want.next) << "node " << i;
        if (want.type == RAVIK_ARRAY || want.type == RAVIK_OBJECT) {
            EXPECT_EQ(got.payload.first_child, i + 1) << "node " << i;
        }
        ++i;
    }
}

}  // namespace

TEST(Model, WorkedExampleWithTwoMembers) {
    const std::string text = R"({"a":[1,true],"b":null})";
    DocPtr doc = parse(text);
    ASSERT_TRUE(doc);
    expect_tape(doc.get(), {{RAVIK_OBJECT, 2, 7},
                            {RAVIK_STRING, 1, 2},
                            {RAVIK_ARRAY, 2, 5},
                            {RAVIK_NUMBER, 0, 4},
                            {RAVIK_BOOL, 0, 5},
                            {RAVIK_STRING, 1, 6},
                            {RAVIK_NULL, 0, 7}});
    EXPECT_EQ(node_text(node_at(doc.get(), 1)), "a");
    EXPECT_EQ(node_at(doc.get(), 3).payload.number, 1.0);
    EXPECT_EQ(node_at(doc.get(), 4).payload.boolean, 1);
    EXPECT_EQ(doc->root.doc, doc.get());
    EXPECT_EQ(doc->root.index, 0u);
    EXPECT_EQ(doc->error, RAVIK_OK);
    EXPECT_EQ(doc->error_offset, 0u);
}

TEST(Model, OverviewExampleAllocatesAndWritesFiveNodes) {
    const std::string text = R"({"a":[1,true]})";
    DocPtr doc = parse(text);
    ASSERT_TRUE(doc);
    // The first pass counts the nodes, so the tape is exact.
    EXPECT_EQ(doc->tape_capacity, 5u);
    expect_tape(
        doc.get(),
        {{RAVIK_OBJECT, 1, 5}, {RAVIK_STRING, 1, 2}, {RAVIK_ARRAY, 2, 5}, {RAVIK_NUMBER, 0, 4}, {RAVIK_BOOL, 0, 5}});
}

TEST(Model, EmptyContainersAndScalarRoots) {
    struct Case {
        const char *text;
        ravik_type_t type;
    } cases[] = {{"[]", RAVIK_ARRAY},     {"{}", RAVIK_OBJECT}, {" 42 ", RAVIK_NUMBER},
                 {"\"s\"", RAVIK_STRING}, {"true", RAVIK_BOOL}, {"\tnull\n", RAVIK_NULL}};
    for (const Case &c : cases) {
        DocPtr doc = parse(c.text);
        ASSERT_TRUE(doc);
        ASSERT_TRUE(doc->valid) << c.text;
        EXPECT_EQ(doc->tape_size, 1u) << c.text;
        EXPECT_EQ(ravik_node_type(&node_at(doc.get(), 0)), c.type) << c.text;
        EXPECT_EQ(node_at(doc.get(), 0).next, 1u) << c.text;
    }
}

TEST(Model, ObjectCountsMembersNotNodes) {
    const std::string text = R"({"a":1,"a":2,"b":{"c":[]}})";
    DocPtr doc = parse(text);
    expect_tape(doc.get(), {{RAVIK_OBJECT, 3, 9},
                            {RAVIK_STRING, 1, 2},
                            {RAVIK_NUMBER, 0, 3},
                            {RAVIK_STRING, 1, 4},
                            {RAVIK_NUMBER, 0, 5},
                            {RAVIK_STRING, 1, 6},
                            {RAVIK_OBJECT, 1, 9},
                            {RAVIK_STRING, 1, 8},
                            {RAVIK_ARRAY, 0, 9}});
}

TEST(Model, StringsInPlaceOrDecoded) {
    const std::string text = R"(["abc","a\"b"])";
    DocPtr doc = parse(text);
    ASSERT_TRUE(doc && doc->valid);
    const ravik_node_t &plain = node_at(doc.get(), 1);
    EXPECT_EQ(plain.payload.string, reinterpret_cast<const uint8_t *>(text.data()) + 2);
    EXPECT_EQ(plain.payload.string[3], '"');
    const ravik_node_t &escaped = node_at(doc.get(), 2);
    EXPECT_EQ(node_text(escaped), "a\"b");
    EXPECT_EQ(escaped.payload.string[3], 0);
    const uint8_t *arena = doc->arena_data;
    EXPECT_TRUE(escaped.payload.string >= arena && escaped.payload.string < arena + doc->arena_capacity);
}

TEST(Model, ErrorMessages) {
    EXPECT_STREQ(ravik_error_str(RAVIK_OK), "success");
    EXPECT_STREQ(ravik_error_str(RAVIK_ERR_NOMEM), "out of memory");
    EXPECT_STREQ(ravik_error_str(RAVIK_ERR_UNTERMINATED_STRING), "unterminated string (missing closing quote)");
    EXPECT_STREQ(ravik_error_str(RAVIK_ERR_KEYWORD), "invalid keyword (expected true, false, or null)");
    EXPECT_STREQ(ravik_error_str(RAVIK_ERR_TRAILING_GARBAGE), "trailing garbage after root value");
    EXPECT_STREQ(ravik_error_str(RAVIK_ERR_TOO_LARGE),
                 "string or container size exceeds 24-bit maximum (16MB/16M elements)");
    EXPECT_STREQ(ravik_error_str(static_cast<ravik_error_t>(17)), "unknown error");
    EXPECT_STREQ(ravik_error_str(static_cast<ravik_error_t>(-1)), "unknown error");
    for (int code = 0; code <= 16; ++code) {
        EXPECT_STRNE(ravik_error_str(static_cast<ravik_error_t>(code)), "unknown error") << code;
    }
}

TEST(Model, FailedParseLeavesNoRoot) {
    DocPtr doc = parse("[1,");
    ASSERT_TRUE(doc);
    EXPECT_FALSE(doc->valid);
    EXPECT_EQ(doc->root.doc, nullptr);
    EXPECT_NE(doc->error, RAVIK_OK);
}

// --- One tree whatever the first pass proved -------------------------------

namespace {

// Everything a parse decides: outcome, and the tape node for node.
std::string describe(const ravik_doc_t *doc) {
    std::string out = "valid " + std::to_string(doc->valid) + " error " + std::to_string(doc->error) + " at " +
                      std::to_string(doc->error_offset);
    if (!doc->valid) return out;
    for (uint32_t i = 0; i < doc->tape_size; ++i) {
        const ravik_node_t &node = doc->tape[i];
        out += "\n" + std::to_string(node.tag) + " next " + std::to_string(node.next) + " ";
        switch (ravik_node_type(&node)) {
            case RAVIK_STRING: out += node_text(node); break;
            case RAVIK_NUMBER: {
                uint64_t bits;
                std::memcpy(&bits, &node.payload.number, sizeof bits);
                out += std::to_string(bits);
                break;
            }
            case RAVIK_BOOL: out += std::to_string(node.payload.boolean); break;
            case RAVIK_ARRAY:
            case RAVIK_OBJECT: out += std::to_string(node.payload.first_child); break;
            default: break;
        }
    }
    return out;
}

// How the builder learns about the text: the first pass's facts with the
// text proven UTF-8 (strings without a backslash are then pointed at
// unread), or no facts at all (the tape sized from the entry count, growing
// when unclosed containers need more).
enum class Facts { kProvenUtf8, kNone };

std::string build_with(const std::string &text, Facts facts) {
    const auto *input = reinterpret_cast<const uint8_t *>(text.data());
    ravik_doc_t *doc = ravik_parse(reinterpret_cast<const uint8_t *>("0"), 1);  // a record with an arena
    // A small tape lives in the first arena block and goes with it.
    if (!ravik_tape_in_arena(doc)) ravik_hook_free(&doc->hooks, doc->tape);
    doc->tape = nullptr;
    doc->tape_capacity = 0;
    doc->tape_size = 0;
    doc->valid = 0;
    doc->error = RAVIK_OK;
    doc->input = input;
    doc->input_len = text.size();

    ravik_index_t index{};
    index.hooks = &doc->hooks;
    std::vector<uint64_t> escaped(ravik_scan_words(text.size()), 0);
    ravik_scan_t scan{};
    scan.escaped = escaped.data();
    std::string result;
    if (ravik_first_pass_scalar(input, text.size(), &index, &scan) != RAVIK_PASS_COMPLETE || index.count == 0) {
        result = "first pass refused";
    } else {
        scan.utf8_valid = 1;
        ravik_build_tree(doc, input, &index, facts == Facts::kProvenUtf8 ? &scan : nullptr);
        result = describe(doc);
    }
    ravik_hook_free(index.hooks, index.offsets);
    ravik_doc_free(doc);
    return result;
}

// Random documents of every token kind, strings with escapes (valid and
// broken) and multi-byte characters, then often one ASCII byte deleted,
// inserted or replaced, which keeps the text valid UTF-8 but mostly breaks
// its structure. Well-formed texts instead use only tokens that parse, nest
// deeper and stay unchanged. Each text comes with the tape its tree gives:
// type and `next` of every node in document order, and the count of every
// container.
class DocumentGenerator {
public:
    enum class Mode { kMixed, kWellFormed };

    explicit DocumentGenerator(uint64_t seed, Mode mode = Mode::kMixed)
        : rng_(seed), well_formed_(mode == Mode::kWellFormed) {}

    std::string next() {
        std::string text;
        shape_.clear();
        value(text, 0);
        if (!well_formed_ && rng_() % 3 != 0) mutate(text);
        return text;
    }

    // The tape of the last text as generated (before any change).
    const std::vector<ExpectedNode> &shape() const { return shape_; }

private:
    void value(std::string &out, int depth) {
        // Scalars keep count 0 here: the test compares counts of containers only.
        const size_t node = shape_.size();
        shape_.push_back(ExpectedNode{RAVIK_STRING, 0, 0});
        const uint64_t kind = well_formed_ && depth < 5 && rng_() % 2 ? 5 + rng_() % 3 : rng_() % (depth < 4 ? 8 : 5);
        switch (kind) {
            case 0:
            case 3:
            case 4: out += string_token(); break;
            case 1:
                shape_[node].type = RAVIK_NUMBER;
                out += well_formed_ ? pick(good_numbers_) : pick(numbers_);
                break;
            case 2: {
                const char *word = well_formed_ ? pick(good_words_) : pick(words_);
                shape_[node].type = word[0] == 'n' ? RAVIK_NULL : RAVIK_BOOL;
                out += word;
                break;
            }
            case 5:
            case 6: {
                out += '[';
                const uint32_t n = static_cast<uint32_t>(rng_() % 5);
                for (uint32_t i = 0; i < n; ++i) {
                    if (i) out += rng_() % 2 ? "," : " , ";
                    value(out, depth + 1);
                }
                out += ']';
                shape_[node] = ExpectedNode{RAVIK_ARRAY, n, 0};
                break;
            }
            default: {
                out += '{';
                const uint32_t n = static_cast<uint32_t>(rng_() % 5);
                for (uint32_t i = 0; i < n; ++i) {
                    if (i) out += ',';
                    shape_.push_back(ExpectedNode{RAVIK_STRING, 0, static_cast<uint32_t>(shape_.size() + 1)});
                    out += string_token();
                    out += rng_() % 2 ? ":" : " :\n";
                    value(out, depth + 1);
                }
                out += '}';
                shape_[node] = ExpectedNode{RAVIK_OBJECT, n, 0};
                break;
            }
        }
        shape_[node].next = static_cast<uint32_t>(shape_.size());
    }

    std::string string_token() {
        static const char *const pieces[] = {"abc",
                                             "\\n",
                                             "\\u00e9",
                                             "\xC3\xA9",
                                             "\\uD83D\\uDE00",
                                             "\\x",
                                             "\\\"",
                                             "",
                                             "0123456789abcdefghij",
                                             "\xE2\x82\xAC",
                                             "\\uDE00"};
        static const char *const good_pieces[] = {"abc", "\\n", "\\u00e9", "\xC3\xA9", "\\uD83D\\uDE00", "\\\"", ""};
        std::string s = "\"";
        const int n = static_cast<int>(rng_() % 4);
        for (int i = 0; i < n; ++i) s += well_formed_ ? pick(good_pieces) : pick(pieces);
        return s + "\"";
    }

    void mutate(std::string &text) {
        static const char bytes[] = "[]{},:\" 1-e.tx\\";
        const size_t pos = rng_() % (text.size() + 1);
        // Never between a lead byte and its continuation bytes.
        if (pos < text.size() && (static_cast<uint8_t>(text[pos]) & 0xC0) == 0x80) return;
        const char byte = bytes[rng_() % (sizeof bytes - 1)];
        switch (rng_() % 3) {
            case 0:
                if (pos < text.size() && static_cast<uint8_t>(text[pos]) < 0x80) text.erase(pos, 1);
                break;
            case 1: text.insert(pos, 1, byte); break;
            default:
                if (pos < text.size() && static_cast<uint8_t>(text[pos]) < 0x80) text[pos] = byte;
                break;
        }
    }

    template <size_t N>
    const char *pick(const char *const (&choices)[N]) {
        return choices[rng_() % N];
    }

    static constexpr const char *numbers_[] = {"0",    "-1", "12.5e3", "1e400",
                                               "-0.0", "01", "1.",     "123456789012345678901234"};
    static constexpr const char *words_[] = {"true", "false", "null", "tru", "nulll", "True"};
    static constexpr const char *good_numbers_[] = {"0", "-1", "12.5e3", "-0.0", "123456789012345678901234"};
    static constexpr const char *good_words_[] = {"true", "false", "null"};
    std::mt19937_64 rng_;
    const bool well_formed_;
    std::vector<ExpectedNode> shape_;
};

}  // namespace

// The parse entry, the builder fed the first pass's facts about a text proven
// UTF-8, and the builder with no facts must agree on every outcome, error
// offset and node. Tokens that break the structure hit every place of the
// walk with every kind of token.
TEST(BuilderFacts, SameOutcomeWithAndWithoutTheFirstPassFacts) {
    DocumentGenerator generator(0x6275696C64u);
    int valid = 0;
    int invalid = 0;
    for (int i = 0; i < 30000; ++i) {
        const std::string text = generator.next();
        const std::string proven = build_with(text, Facts::kProvenUtf8);
        if (proven == "first pass refused") continue;  // the builder never runs
        DocPtr parsed = parse(text);
        const std::string expected = describe(parsed.get());
        ASSERT_EQ(proven, expected) << text;
        ASSERT_EQ(build_with(text, Facts::kNone), expected) << text;
        parsed->valid ? ++valid : ++invalid;
    }
    EXPECT_GT(valid, 5000);
    EXPECT_GT(invalid, 5000);
}

// The generator's own tree against the parse of every unchanged text that
// is valid: each container must get its own count of elements or members
// and end where its last child's subtree ends, and after it the walk must go
// on in the place of its parent (a value after it, the next member, the
// end). The two walks above agree with each other, so this is what holds
// them both to the text.
TEST(BuilderFacts, NestedContainersGetTheTreeOfTheText) {
    DocumentGenerator generator(0x6E65737465u, DocumentGenerator::Mode::kWellFormed);
    int deep = 0;
    for (int i = 0; i < 20000; ++i) {
        const std::string text = generator.next();
        DocPtr parsed = parse(text);
        ASSERT_TRUE(parsed);
        ASSERT_TRUE(parsed->valid) << text << ": " << ravik_error_str(static_cast<ravik_error_t>(parsed->error));
        const std::vector<ExpectedNode> &shape = generator.shape();
        ASSERT_EQ(parsed->tape_size, shape.size()) << text;
        std::vector<uint32_t> around;  // `next` of each container around node k
        size_t deepest = 0;
        for (uint32_t k = 0; k < shape.size(); ++k) {
            while (!around.empty() && around.back() <= k) around.pop_back();
            const ravik_node_t &got = node_at(parsed.get(), k);
            const ExpectedNode &want = shape[k];
            ASSERT_EQ(ravik_node_type(&got), want.type) << text << " node " << k;
            ASSERT_EQ(got.next, want.next) << text << " node " << k;
            if (want.type == RAVIK_ARRAY || want.type == RAVIK_OBJECT) {
                ASSERT_EQ(ravik_node_count(&got), want.count) << text << " node " << k;
                ASSERT_EQ(got.payload.first_child, k + 1) << text << " node " << k;
                around.push_back(want.next);
                deepest = std::max(deepest, around.size());
            }
        }
        if (deepest >= 4) ++deep;
    }
    EXPECT_GT(deep, 2000);
}

// Without the first pass's count the tape starts at half the entries plus
// one, which unclosed containers outgrow before the end is found.
TEST(BuilderFacts, UnclosedContainersOutgrowAnEntrySizedTape) {
    const std::string text(100, '[');
    EXPECT_EQ(build_with(text, Facts::kNone), "valid 0 error 13 at 100");
    EXPECT_EQ(build_with(text, Facts::kProvenUtf8), "valid 0 error 13 at 100");
}

// A text proven UTF-8 whose last entry is a closing bracket is walked
// without testing for the end of the index before each token: only after a
// container closes can the index run out. Texts that end in a bracket and
// break off, close too often or fail inside a token right before it must
// come out as they do without the first pass's facts, at the same offset.
TEST(BuilderFacts, TextsEndingInABracketStopWhereTheyBreak) {
    const struct {
        std::string text;
        ravik_error_t code;  // RAVIK_OK: valid
        uint64_t offset;
    } cases[] = {
        {"[[]", RAVIK_ERR_UNCLOSED, 3},
        {R"({"a":[])", RAVIK_ERR_UNCLOSED, 7},
        {R"({"a":{"b":[1,{}]})", RAVIK_ERR_UNCLOSED, 17},
        {"[1]]", RAVIK_ERR_UNEXPECTED, 3},
        {R"({"a":1}})", RAVIK_ERR_UNEXPECTED, 7},
        {"1 ]", RAVIK_ERR_UNEXPECTED, 2},
        {R"("a"})", RAVIK_ERR_UNEXPECTED, 3},
        {"]", RAVIK_ERR_TRAILING_COMMA, 0},
        {"}", RAVIK_ERR_UNEXPECTED, 0},
        {"[1,]", RAVIK_ERR_TRAILING_COMMA, 3},
        {R"({"a",})", RAVIK_ERR_MISSING_COLON, 4},
        {R"({"a" })", RAVIK_ERR_UNEXPECTED, 5},
        {R"({"a":})", RAVIK_ERR_UNEXPECTED, 5},
        {R"({"a":])", RAVIK_ERR_TRAILING_COMMA, 5},
        {"[1 2]", RAVIK_ERR_MISSING_COMMA, 3},
        {"[tru]", RAVIK_ERR_KEYWORD, 1},
        {"[true x]", RAVIK_ERR_MISSING_COMMA, 6},
        {"[1e]", RAVIK_ERR_NUMBER, 1},
        {R"(["\x"])", RAVIK_ERR_ESCAPE, 1},
        {R"({"\uD800":1})", RAVIK_ERR_ESCAPE, 1},
        {std::string(1001, '[') + std::string(1001, ']'), RAVIK_ERR_DEPTH, 1000},
        {"[true ,false\n,null\t]", RAVIK_OK, 0},
        {R"({"a\n":[-0.5,"b\"c",{}],"d":{"e":[[]]}})", RAVIK_OK, 0},
        {std::string(1000, '[') + std::string(1000, ']'), RAVIK_OK, 0},
    };
    for (const auto &c : cases) {
        DocPtr parsed = parse(c.text);
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(parsed->error, c.code) << c.text;
        EXPECT_EQ(parsed->error_offset, c.offset) << c.text;
        EXPECT_EQ(parsed->valid, c.code == RAVIK_OK) << c.text;
        const std::string expected = describe(parsed.get());
        EXPECT_EQ(build_with(c.text, Facts::kProvenUtf8), expected) << c.text;
        EXPECT_EQ(build_with(c.text, Facts::kNone), expected) << c.text;
    }
}
