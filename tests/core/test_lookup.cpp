// Core lookups: members by key, elements by position, and child iteration.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support.h"

using namespace ravik_test;

namespace {

// Parses small JSON texts and checks which node each lookup returns, judging a hit by its payload
// or tape index and a miss by a null reference. The fixture parses one shared text before every
// test, and its helpers chain lookups from the root, so a miss or a scalar can be passed straight
// into the next lookup. The later tests build a separate key index over an object and hold it to
// the linear scan's answers, using child iteration to gather the keys. An index is built from an
// already parsed object and queried through its own handle.
constexpr ravik_value_t kNull = {nullptr, 0};

class Lookup : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the tests can use root_ without
    // checking the parse again.
    void SetUp() override {
        doc_ = parse(text_);
        ASSERT_TRUE(doc_ && doc_->valid);
        root_ = doc_->root;
    }
    // The key travels with its length, so it may be empty or contain zero bytes.
    ravik_value_t member(ravik_value_t object, std::string_view key) {
        return ravik_obj_get(object, key.data(), key.size());
    }
    // Needs a reference that was found: a null one has no document to dereference.
    const ravik_node_t &node(ravik_value_t ref) { return ref.doc->tape[ref.index]; }
    // The type check is not fatal, so the payload is read even after a mismatch has been recorded.
    double number(ravik_value_t ref) {
        EXPECT_EQ(ravik_node_type(&node(ref)), RAVIK_NUMBER);
        return node(ref).payload.number;
    }

    std::string text_ = std::string(R"({"a":1,"a":2,"":3,"n\u0000l":4,"n":5,"A":6,)") +
                        R"("list":[[1,2],[3],{"x":7},"s",null],"empty":{},"none":[]})";
    DocPtr doc_;
    ravik_value_t root_{};
};

// A miss must clear both fields; a null document with a leftover index does not count.
bool is_null_ref(ravik_value_t ref) { return ref.doc == nullptr && ref.index == 0; }

}  // namespace

TEST_F(Lookup, ObjectMembers) {
    EXPECT_EQ(number(member(root_, "a")), 1.0) << "the first of repeated keys wins";
    EXPECT_EQ(number(member(root_, "")), 3.0);
    // The explicit 3 is needed: built from the bare literal, the view would end at the zero byte
    // and look up "n" instead.
    EXPECT_EQ(number(member(root_, std::string_view("n\0l", 3))), 4.0);
    EXPECT_EQ(number(member(root_, "n")), 5.0) << "a key with a zero byte is not its prefix";
    EXPECT_EQ(number(member(root_, "A")), 6.0);
    EXPECT_TRUE(is_null_ref(member(root_, "b")));
    EXPECT_TRUE(is_null_ref(member(root_, "aa")));
    EXPECT_TRUE(is_null_ref(member(member(root_, "empty"), "")));
    EXPECT_TRUE(is_null_ref(member(member(root_, "list"), "x"))) << "an array is not an object";
    EXPECT_TRUE(is_null_ref(member(member(root_, "a"), "x")));
    EXPECT_TRUE(is_null_ref(member(kNull, "a")));
}

TEST_F(Lookup, ArrayElementsSkipWholeSubtrees) {
    const ravik_value_t list = member(root_, "list");
    // Position 1 is [3]. Counting nodes instead of whole elements would land on the 1 inside
    // [1,2].
    EXPECT_EQ(number(ravik_arr_get(ravik_arr_get(list, 1), 0)), 3.0);
    EXPECT_EQ(number(member(ravik_arr_get(list, 2), "x")), 7.0);
    // A JSON null is a real element with its own node, unlike the null reference returned one
    // position further on.
    EXPECT_EQ(ravik_node_type(&node(ravik_arr_get(list, 4))), RAVIK_NULL);
    EXPECT_TRUE(is_null_ref(ravik_arr_get(list, 5)));
    EXPECT_TRUE(is_null_ref(ravik_arr_get(list, SIZE_MAX)));
    EXPECT_TRUE(is_null_ref(ravik_arr_get(member(root_, "none"), 0)));
    EXPECT_TRUE(is_null_ref(ravik_arr_get(root_, 0))) << "an object is not an array";
    EXPECT_TRUE(is_null_ref(ravik_arr_get(kNull, 0)));
}

TEST_F(Lookup, IterationVisitsEachChildOnce) {
    std::vector<std::string> keys;
    ravik_iter_t it = ravik_iter_init(root_);
    // Initialising does not step onto a child; the first call to next does, so key and value are
    // read only after it returns true.
    EXPECT_FALSE(it.valid);
    while (ravik_iter_next(&it)) {
        EXPECT_TRUE(it.valid);
        keys.push_back(node_text(node(it.key)));
    }
    EXPECT_FALSE(it.valid);
    EXPECT_FALSE(ravik_iter_next(&it)) << "an exhausted walk stays exhausted";
    // Iteration reports both "a" members, although a lookup by key reaches only the first.
    const std::vector<std::string> want = {"a", "a", "", std::string("n\0l", 3), "n", "A", "list", "empty", "none"};
    EXPECT_EQ(keys, want);

    std::vector<ravik_type_t> types;
    it = ravik_iter_init(member(root_, "list"));
    while (ravik_iter_next(&it)) {
        EXPECT_TRUE(is_null_ref(it.key));
        types.push_back(ravik_node_type(&node(it.value)));
    }
    EXPECT_EQ(types, (std::vector<ravik_type_t>{RAVIK_ARRAY, RAVIK_ARRAY, RAVIK_OBJECT, RAVIK_STRING, RAVIK_NULL}));
}

TEST_F(Lookup, EmptyWalks) {
    // Covers an empty object, an empty array, a number and no value at all; none of them yields a
    // child.
    for (ravik_value_t ref : {member(root_, "empty"), member(root_, "none"), member(root_, "a"), kNull}) {
        ravik_iter_t it = ravik_iter_init(ref);
        EXPECT_FALSE(ravik_iter_next(&it));
        EXPECT_FALSE(it.valid);
    }
    EXPECT_FALSE(ravik_iter_next(nullptr));
}

// --- Key index -------------------------------------------------------------------

namespace {

struct IndexDeleter {
    void operator()(ravik_key_index_t *index) const { ravik_key_index_free(index); }
};
using IndexPtr = std::unique_ptr<ravik_key_index_t, IndexDeleter>;

// Every key the object holds and a few it does not, each looked up both ways.
void expect_index_matches_scan(ravik_value_t object, const std::vector<std::string> &absent) {
    // An object without members must still give an index, so null here is a failure.
    IndexPtr index(ravik_key_index_new(object));
    ASSERT_NE(index, nullptr);
    std::vector<std::string> keys = absent;
    ravik_iter_t it = ravik_iter_init(object);
    while (ravik_iter_next(&it)) keys.push_back(node_text(object.doc->tape[it.key.index]));
    for (const std::string &key : keys) {
        const ravik_value_t scanned = ravik_obj_get(object, key.data(), key.size());
        const ravik_value_t indexed = ravik_key_index_get(index.get(), key.data(), key.size());
        EXPECT_EQ(indexed.doc, scanned.doc) << key;
        // Comparing tape positions rather than values shows that both ways chose the same
        // occurrence of a repeated key, and that misses agree as well.
        EXPECT_EQ(indexed.index, scanned.index) << key;
    }
}

}  // namespace

TEST_F(Lookup, KeyIndexFindsWhatTheScanFinds) {
    // Repeated keys (the first wins), the empty key, a key with a zero byte
    // beside its prefix, keys that differ in case only.
    expect_index_matches_scan(root_, {"b", "aa", "n\0", "N", std::string(9, 'a'), "list "});
    expect_index_matches_scan(member(root_, "empty"), {"", "a"});

    // Many members, long keys and keys sharing their first 8 bytes, so probes
    // run past colliding slots.
    std::string text = "{";
    // Each shared key is written twice, 1500 rounds apart: "shared--prefix-7" gets 7 and later
    // 1507. The nested values put extra nodes between members, so a member's tape position does
    // not follow from its count.
    for (int i = 0; i < 3000; ++i) {
        text += "\"shared--prefix-" + std::to_string(i % 1500) + "\":" + std::to_string(i) + ",";
        text += "\"k" + std::to_string(i) + "\":{\"inner\":[" + std::to_string(i) + "]},";
    }
    text += "\"last\":0}";
    DocPtr wide = parse(text);
    ASSERT_TRUE(wide && wide->valid);
    // These absent keys are near misses: one number past the last of each series, a bare prefix,
    // the empty key and an extension of "last".
    expect_index_matches_scan(wide->root, {"k3000", "shared--prefix-1500", "shared--prefix-", "", "last2"});

    IndexPtr index(ravik_key_index_new(wide->root));
    const ravik_value_t repeated = ravik_key_index_get(index.get(), "shared--prefix-7", 16);
    EXPECT_EQ(wide->tape[repeated.index].payload.number, 7.0) << "the first of a repeated key, not the 1507th member";
    // 4501 is the number of distinct keys, 1500 shared, 3000 starting with k and "last", while the
    // object holds 6001 members with the repeats.
    EXPECT_LE(ravik_key_index_bytes(index.get()), 64 + 32 * size_t{4501}) << "at most 32 bytes a member";
    EXPECT_GE(ravik_key_index_bytes(index.get()), 16 * size_t{4501});
}

TEST_F(Lookup, KeyIndexOfNoObject) {
    EXPECT_EQ(ravik_key_index_new(member(root_, "list")), nullptr);
    EXPECT_EQ(ravik_key_index_new(member(root_, "a")), nullptr);
    EXPECT_EQ(ravik_key_index_new(kNull), nullptr);
    EXPECT_TRUE(is_null_ref(ravik_key_index_get(nullptr, "a", 1)));
    EXPECT_EQ(ravik_key_index_bytes(nullptr), 0u);
    ravik_key_index_free(nullptr);
    IndexPtr index(ravik_key_index_new(root_));
    // The stated length far exceeds the literal, so it has to be rejected before the key's bytes
    // are read. Widening to size_t comes first so that adding 1 cannot wrap in a narrower type.
    EXPECT_TRUE(is_null_ref(ravik_key_index_get(index.get(), "a", size_t{RAVIK_MAX_COUNT} + 1)))
        << "a key longer than any string matches none, whatever its first bytes";
}

// Keys are hashed and compared a word at a time, with overlapping loads for
// what does not fill a word. At every length up to past two words, a key
// that differs from another in any one byte must be told apart from it, by
// the scan and by the index alike; each probe sits in a block of exactly its
// length, so that a read past its end shows under the sanitizers.
TEST_F(Lookup, KeysDifferingInOneByteAreToldApartAtEveryLength) {
    for (size_t len = 1; len <= 40; ++len) {
        SCOPED_TRACE(len);
        const std::string base(len, 'k');
        std::string text = "{\"" + base + "\":-1";
        // Each value records the changed position. For length 3 the members are kkk:-1, xkk:0,
        // kxk:1 and kkx:2, so a wrong match reveals which key was confused.
        for (size_t at = 0; at < len; ++at) {
            std::string key = base;
            key[at] = 'x';
            text += ",\"" + key + "\":" + std::to_string(at);
        }
        text += "}";
        DocPtr doc = parse(text);
        ASSERT_TRUE(doc && doc->valid);
        IndexPtr index(ravik_key_index_new(doc->root));
        ASSERT_NE(index, nullptr);
        // Returns whether the scan found the key and writes the number only then; a disagreement
        // with the index is recorded without stopping the search.
        const auto find_both = [&](const std::string &key, double *found) {
            const std::unique_ptr<char[]> probe(new char[len]);
            std::memcpy(probe.get(), key.data(), len);
            const ravik_value_t scanned = ravik_obj_get(doc->root, probe.get(), len);
            const ravik_value_t indexed = ravik_key_index_get(index.get(), probe.get(), len);
            EXPECT_EQ(indexed.index, scanned.index) << key;
            if (scanned.doc == nullptr) return false;
            *found = doc->tape[scanned.index].payload.number;
            return true;
        };
        double found = 0;
        ASSERT_TRUE(find_both(base, &found));
        EXPECT_EQ(found, -1.0);
        for (size_t at = 0; at < len; ++at) {
            std::string key = base;
            key[at] = 'x';
            ASSERT_TRUE(find_both(key, &found)) << at;
            EXPECT_EQ(found, static_cast<double>(at));
            // No stored key contains a y, so this probe must miss even though it differs from both
            // the base and the x key in just this byte.
            key[at] = 'y';
            EXPECT_FALSE(find_both(key, &found)) << "absent, differing at " << at;
        }
    }
}
