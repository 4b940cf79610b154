// Arbitrary bytes into ravik_parse. A valid document has its whole tape walked
// for structural invariants and compared node by node with an independent
// reference reader; an invalid one must carry an error the parse can raise.
// The reference must agree on validity in both directions.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "reference_json.h"
#include "ravik.h"

using namespace ravik_fuzz;

namespace {

bool all_whitespace(const uint8_t *data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        const uint8_t c = data[i];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
    }
    return true;
}

// Codes a document from ravik_parse may carry: no allocation fails on inputs
// this small, control bytes in strings are caught by the first pass (12), and
// 3 and 14 are never raised.
bool reachable_error(ravik_error_t code) {
    switch (code) {
    case RAVIK_ERR_EMPTY:
    case RAVIK_ERR_ESCAPE:
    case RAVIK_ERR_NUMBER:
    case RAVIK_ERR_KEYWORD:
    case RAVIK_ERR_DEPTH:
    case RAVIK_ERR_MISSING_COMMA:
    case RAVIK_ERR_MISSING_COLON:
    case RAVIK_ERR_TRAILING_COMMA:
    case RAVIK_ERR_UNEXPECTED:
    case RAVIK_ERR_UNCLOSED:
    case RAVIK_ERR_UTF8:
    case RAVIK_ERR_TOO_LARGE:
        return true;
    default:
        return false;
    }
}

// Numbers convert to the nearest double, as glibc's strtod does: the same
// bits, sign of zero and infinities included.
bool same_double(double got, double want) {
    uint64_t a, b;
    std::memcpy(&a, &got, sizeof a);
    std::memcpy(&b, &want, sizeof b);
    return a == b;
}

void compare_with_reference(const ravik_doc_t *doc, const uint8_t *input, const std::vector<ExpectedNode> &want) {
    require(doc->tape_size == want.size(), "tape size matches the reference", doc->tape_size, want.size());
    for (uint64_t i = 0; i < want.size(); ++i) {
        const ravik_node_t &node = doc->tape[i];
        const ExpectedNode &expected = want[i];
        require(ravik_node_type(&node) == expected.type, "node type matches the reference", i, ravik_node_type(&node));
        require(node.next == expected.next, "node next matches the reference", i, node.next);
        switch (expected.type) {
        case RAVIK_BOOL:
            require(node.payload.boolean == (expected.boolean ? 1 : 0), "boolean matches the reference", i);
            break;
        case RAVIK_NUMBER:
            require(same_double(node.payload.number, expected.number), "number is the nearest double", i);
            break;
        case RAVIK_STRING: {
            const uint32_t length = ravik_node_count(&node);
            require(length == expected.text.size(), "string length matches the reference", i, length);
            require(length == 0 || std::memcmp(node.payload.string, expected.text.data(), length) == 0,
                    "string bytes match the reference", i);
            if (!expected.escaped) {
                require(node.payload.string == input + expected.raw_start, "unescaped string points into the input", i);
            } else {
                require(node.payload.string[length] == 0, "decoded string is NUL-terminated", i);
            }
            break;
        }
        case RAVIK_ARRAY:
        case RAVIK_OBJECT:
            require(ravik_node_count(&node) == expected.count, "container count matches the reference", i,
                    ravik_node_count(&node));
            break;
        case RAVIK_NULL:
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ravik_doc_t *doc = ravik_parse(data, size);
    require(doc != nullptr, "ravik_parse returns a document");
    require(doc->input == data && doc->input_len == size, "document records its input");

    ReferenceJson reference(data, size);
    const bool reference_valid = reference.parse();
    require(static_cast<bool>(doc->valid) == reference_valid, "validity agrees with the reference", doc->valid,
            static_cast<uint64_t>(doc->error));

    if (doc->valid) {
        check_tape(doc);
        compare_with_reference(doc, data, reference.nodes);
    } else {
        require(doc->root.doc == nullptr, "invalid document has the null root");
        require(reachable_error(doc->error), "error code is one the parse raises", static_cast<uint64_t>(doc->error));
        require(doc->error_offset <= size, "error offset within the input", doc->error_offset, size);
        require((doc->error == RAVIK_ERR_EMPTY) == all_whitespace(data, size), "code 2 exactly for blank input",
                static_cast<uint64_t>(doc->error));
    }
    ravik_doc_free(doc);
    return 0;
}
