// Arbitrary bytes into ravik_parse. A valid document has its whole tape walked
// for structural invariants and compared node by node with an independent
// reference reader; an invalid one must carry an error the parse can raise.
// The reference must agree on validity in both directions. Every first-pass
// kernel is held to the byte-by-byte pass, and the document of a whole parse
// with each kernel to the reference kernel's (kernel_check.h). Then the same
// input is parsed again once per allocation the parse made, failing that
// allocation, to reach every out-of-memory path: each must end in code 1 and
// give back every block it took. A valid input whose strings used the arena
// is also parsed as an array of enough copies to outgrow the first arena
// block, which inputs of fuzzing size never fill.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "kernel_check.h"
#include "reference_json.h"
#include "document/document.h"
#include "first_pass/first_pass.h"
#include "builder/builder.h"
#include "support/counting_heap.h"

using namespace ravik_fuzz;
using ravik_test::CountingHeap;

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
        case RAVIK_ERR_TOO_LARGE: return true;
        default: return false;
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
            case RAVIK_NUMBER: {
                require(same_double(ravik_number_to_double(&node), expected.number), "number is the nearest double", i);
                int64_t integer = 0;
                require(ravik_number_to_int64(&node, &integer) == expected.has_integer,
                        "number has an int64 reading exactly when the reference has one", i);
                require(!expected.has_integer || integer == expected.integer, "number's int64 reading matches", i);
                break;
            }
            case RAVIK_STRING: {
                const uint32_t length = ravik_node_count(&node);
                require(length == expected.text.size(), "string length matches the reference", i, length);
                require(length == 0 || std::memcmp(node.payload.string, expected.text.data(), length) == 0,
                        "string bytes match the reference", i);
                if (!expected.escaped) {
                    require(node.payload.string == input + expected.raw_start, "unescaped string points into the input",
                            i);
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
            case RAVIK_NULL: break;
        }
    }
}

void check_allocation_failures(const uint8_t *data, size_t size) {
    CountingHeap counting;
    const ravik_alloc_t counting_hooks = counting.hooks();
    ravik_doc_free(ravik_parse_hooked(data, size, &counting_hooks));
    require(counting.live.empty(), "hooked parse gives back every block", counting.live.size());

    for (uint64_t k = 1; k <= counting.allocations; ++k) {
        CountingHeap heap;
        heap.fail_at = k;
        const ravik_alloc_t hooks = heap.hooks();
        ravik_doc_t *doc = ravik_parse_hooked(data, size, &hooks);
        if (k == 1) {
            require(doc == nullptr, "no first arena block, no document", k);
        } else {
            require(doc != nullptr, "later allocation failures still give a document", k);
            require(!doc->valid && doc->error == RAVIK_ERR_NOMEM, "a refused allocation is code 1", k,
                    static_cast<uint64_t>(doc->error));
            require(doc->error_offset <= size, "error offset within the input", doc->error_offset, size);
        }
        ravik_doc_free(doc);
        require(heap.live.empty(), "a failed parse gives back every block", k, heap.live.size());
    }
}

// Largest text built from copies of one input; larger ones are skipped.
constexpr uint64_t kMaxCopiesText = 1u << 20;

void check_arena_growth(const uint8_t *data, size_t size, uint64_t arena_used, uint64_t tape_size) {
    if (arena_used == 0) return;
    const uint64_t copies = (RAVIK_FIRST_BLOCK_MAX_SIZE - 8) / arena_used + 2;
    if (copies * (size + 1) + 1 > kMaxCopiesText) return;
    std::string text = "[";
    for (uint64_t i = 0; i < copies; ++i) {
        if (i) text += ',';
        text.append(reinterpret_cast<const char *>(data), size);
    }
    text += ']';
    const auto *bytes = reinterpret_cast<const uint8_t *>(text.data());
    ravik_doc_t *doc = ravik_parse(bytes, text.size());
    require(doc != nullptr, "ravik_parse returns a document");
    if (!doc->valid) {
        // Only an input nested 1000 deep may fail once wrapped in an array.
        require(doc->error == RAVIK_ERR_DEPTH, "copies of a valid document parse", static_cast<uint64_t>(doc->error));
    } else {
        check_tape(doc);
        require(ravik_node_count(&doc->tape[0]) == copies, "every copy is an element", copies);
        require(doc->tape_size == 1 + copies * tape_size, "every copy has the same nodes", doc->tape_size);
        require(doc->arena_head->next != nullptr, "the arena grew past its first block");
    }
    ravik_doc_free(doc);
    check_allocation_failures(bytes, text.size());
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

    uint64_t arena_used = 0;
    uint64_t tape_size = 0;
    if (doc->valid) {
        check_tape(doc);
        compare_with_reference(doc, data, reference.nodes);
        // Only the strings' share of the arena: a small tape starts the first block.
        const bool tape_shares_block = ravik_tape_in_arena(doc) && doc->arena_head->next == nullptr;
        arena_used = doc->arena_used - (tape_shares_block ? doc->tape_capacity * sizeof(ravik_node_t) : 0);
        tape_size = doc->tape_size;
    } else {
        require(doc->root.doc == nullptr, "invalid document has the null root");
        require(reachable_error(doc->error), "error code is one the parse raises", static_cast<uint64_t>(doc->error));
        require(doc->error_offset <= size, "error offset within the input", doc->error_offset, size);
        require((doc->error == RAVIK_ERR_EMPTY) == all_whitespace(data, size), "code 2 exactly for blank input",
                static_cast<uint64_t>(doc->error));
    }
    ravik_doc_free(doc);
    check_kernels(data, size);
    check_kernel_documents(data, size);
    check_allocation_failures(data, size);
    check_arena_growth(data, size, arena_used, tape_size);
    return 0;
}
