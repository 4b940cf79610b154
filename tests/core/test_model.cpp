// The document model: worked examples node for node, and error messages.
#include <gtest/gtest.h>

#include <cstring>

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
    expect_tape(doc.get(), {{RAVIK_OBJECT, 1, 5},
                            {RAVIK_STRING, 1, 2},
                            {RAVIK_ARRAY, 2, 5},
                            {RAVIK_NUMBER, 0, 4},
                            {RAVIK_BOOL, 0, 5}});
}

TEST(Model, EmptyContainersAndScalarRoots) {
    struct Case {
        const char *text;
        ravik_type_t type;
    } cases[] = {{"[]", RAVIK_ARRAY}, {"{}", RAVIK_OBJECT}, {" 42 ", RAVIK_NUMBER},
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
