// Checks shared by the fuzz harnesses: a failed check prints what broke and
// aborts, which libFuzzer reports as a crash with the input that caused it.
#ifndef RAVIK_FUZZ_SUPPORT_H
#define RAVIK_FUZZ_SUPPORT_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "ravik.h"
#include "support/reference_utf8.h"

namespace ravik_fuzz {

// The two numbers give context, such as a node index and the value found there; both default to 0.
// Ending in abort() raises SIGABRT, the signal on which the driver without libFuzzer saves its
// current input.
[[noreturn]] inline void fail(const char *what, uint64_t a = 0, uint64_t b = 0) {
    std::fprintf(stderr, "ravik fuzz check failed: %s (%llu, %llu)\n", what, static_cast<unsigned long long>(a),
                 static_cast<unsigned long long>(b));
    std::abort();
}

// Unlike assert, it stays active under NDEBUG. The arguments are evaluated even when the condition
// holds, so they must be valid to compute either way.
inline void require(bool condition, const char *what, uint64_t a = 0, uint64_t b = 0) {
    if (!condition) fail(what, a, b);
}

// Walks the subtree at `index`, whose `next` may not pass `limit` (its
// parent's `next`), and checks every structural promise of the tape. Returns
// the node's `next`.
inline uint32_t check_subtree(const ravik_doc_t *doc, uint64_t index, uint64_t limit, int depth) {
    require(index < doc->tape_size, "node index inside the tape", index, doc->tape_size);
    // The root has depth 0, so a scalar inside RAVIK_MAX_DEPTH nested containers sits at exactly
    // that depth, hence <=. The check also bounds this recursion.
    require(depth <= RAVIK_MAX_DEPTH, "nesting within the depth limit", static_cast<uint64_t>(depth));
    const ravik_node_t &node = doc->tape[index];
    const ravik_type_t type = ravik_node_type(&node);
    const uint32_t count = ravik_node_count(&node);
    require(type <= RAVIK_OBJECT, "known node type", index, static_cast<uint64_t>(type));
    // Strictly beyond, so the walk moves forward at each step and cannot loop.
    require(node.next > index, "next beyond own index", index, node.next);
    require(node.next <= limit, "next within the parent's next", node.next, limit);
    switch (type) {
        case RAVIK_NULL:
            require(count == 0, "scalar count is 0", index, count);
            require(node.next == index + 1, "scalar next is index + 1", index, node.next);
            return node.next;
        case RAVIK_NUMBER: {
            // A number's tag holds at most one mark where a count would be.
            const uint32_t marks = node.tag & ~0xFFu;
            // Compared as a whole, so both marks together, or a stray bit above the low byte, fail
            // too.
            require(marks == 0 || marks == RAVIK_NUMBER_INT64 || marks == RAVIK_NUMBER_BEYOND_INT64,
                    "number marks are none, int64 or beyond int64", index, marks);
            if (marks == RAVIK_NUMBER_INT64) {
                const int64_t integer = node.payload.integer;
                // Below 2^53 in magnitude a double holds every integer, so the mark is accepted
                // only from 9007199254740992 outward, in either sign; 9007199254740993 is the
                // first positive integer a double skips.
                require(integer >= (int64_t{1} << 53) || integer <= -(int64_t{1} << 53),
                        "an int64 number is one a double cannot hold exactly", index);
            }
            require(node.next == index + 1, "scalar next is index + 1", index, node.next);
            return node.next;
        }
        case RAVIK_BOOL:
            require(count == 0, "boolean count is 0", index, count);
            require(node.payload.boolean <= 1, "boolean payload is 0 or 1", index, node.payload.boolean);
            require(node.next == index + 1, "boolean next is index + 1", index, node.next);
            return node.next;
        case RAVIK_STRING:
            require(node.next == index + 1, "string next is index + 1", index, node.next);
            // Only an empty string may have a null pointer.
            require(count == 0 || node.payload.string != nullptr, "string bytes present", index, count);
            require(well_formed_utf8(node.payload.string, count), "string is well-formed UTF-8", index, count);
            return node.next;
        case RAVIK_ARRAY:
        case RAVIK_OBJECT: break;
    }
    require(node.payload.first_child == index + 1, "first_child is index + 1", index, node.payload.first_child);
    const bool is_object = type == RAVIK_OBJECT;
    // An object counts pairs, each a key node and then a value subtree: {"a":1,"b":[]} has count 2
    // but four children, with the keys at even i.
    const uint64_t children = is_object ? 2ull * count : count;
    uint64_t child = index + 1;
    for (uint64_t i = 0; i < children; ++i) {
        // Catches a count that is too large, and keeps the key's tape read below in bounds, as
        // node.next cannot pass tape_size.
        require(child < node.next, "child before the container's next", child, node.next);
        if (is_object && i % 2 == 0) {
            require(ravik_node_type(&doc->tape[child]) == RAVIK_STRING, "object key is a string", child);
        }
        // A child's next is where its sibling starts, so a whole nested subtree is passed in one
        // step.
        child = check_subtree(doc, child, node.next, depth + 1);
    }
    // Catches a count that is too small: [1,2] at index 0 has children at 1 and 2, so child must
    // end at 3.
    require(child == node.next, "children end at the container's next", child, node.next);
    return node.next;
}

// Every invariant of a valid document's tape, from the root down.
inline void check_tape(const ravik_doc_t *doc) {
    require(doc->root.doc == doc && doc->root.index == 0, "root names node 0");
    require(doc->tape_size >= 1 && doc->tape_size <= doc->tape_capacity, "tape size within capacity", doc->tape_size,
            doc->tape_capacity);
    require(doc->error == RAVIK_OK && doc->error_offset == 0, "valid document carries no error", doc->error,
            doc->error_offset);
    // The root has no parent, so the tape's size is its limit.
    const uint32_t end = check_subtree(doc, 0, doc->tape_size, 0);
    require(end == doc->tape_size, "root next equals tape_size", end, doc->tape_size);
}

}  // namespace ravik_fuzz

#endif
