// The byte-by-byte first pass as the oracle of every block kernel, for the
// core tests, the fuzz harnesses and the benchmarks: one pass run with a
// chosen kernel and everything it produced kept, and what tells two
// documents of one input apart, for whole parses run with different kernels.
#ifndef RAVIK_SUPPORT_KERNEL_ORACLE_H
#define RAVIK_SUPPORT_KERNEL_ORACLE_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "first_pass/first_pass.h"
#include "ravik.h"

namespace ravik_test {

struct PassRecord {
    ravik_pass_t pass = RAVIK_PASS_COMPLETE;
    std::vector<uint32_t> offsets;  // whatever was recorded, also when the pass stopped
    uint64_t capacity = 0;          // of the index at the end
    uint64_t nodes = 0;             // only when the pass completed
    std::vector<uint64_t> escaped;  // likewise
    uint8_t utf8_valid = 0;         // likewise
    uint8_t fell_back = 0;          // the kernel handed the input to the reference
};

// The first pass with `kernel` into an index of `capacity` entries that grows
// through `hooks` (null: the standard allocator).
inline PassRecord run_pass(ravik_kernel_t kernel, const uint8_t *data, size_t size, uint64_t capacity = 4,
                           const ravik_alloc_t *hooks = nullptr) {
    ravik_index_t index{};
    index.hooks = hooks;
    index.capacity = capacity;
    index.offsets = static_cast<uint32_t *>(std::malloc(4 * (capacity ? capacity : 1)));
    std::vector<uint64_t> escaped(ravik_scan_words(size), 0);
    ravik_scan_t scan{};
    scan.escaped = escaped.data();
    PassRecord record;
    record.pass = ravik_first_pass_with(kernel, data, size, &index, &scan, &record.fell_back);
    record.offsets.assign(index.offsets, index.offsets + index.count);
    record.capacity = index.capacity;
    if (record.pass == RAVIK_PASS_COMPLETE) {
        record.nodes = scan.nodes;
        record.escaped = std::move(escaped);
        record.utf8_valid = scan.utf8_valid;
    }
    // A grown array came from the hooks; the first, which no hook made, is
    // still released through them, as the core's own growth does.
    ravik_hook_free(hooks, index.offsets);
    return record;
}

inline PassRecord run_pass(ravik_kernel_t kernel, std::string_view text, uint64_t capacity = 4,
                           const ravik_alloc_t *hooks = nullptr) {
    return run_pass(kernel, reinterpret_cast<const uint8_t *>(text.data()), text.size(), capacity, hooks);
}

// The block kernels this CPU runs.
inline std::vector<ravik_kernel_t> block_kernels() {
    std::vector<ravik_kernel_t> kernels;
    const uint32_t available = ravik_first_pass_kernels();
    for (int k = 1; k < RAVIK_KERNEL_COUNT; ++k) {
        if (available & (1u << k)) kernels.push_back(static_cast<ravik_kernel_t>(k));
    }
    return kernels;
}

namespace oracle_detail {

inline bool points_into_input(const ravik_doc_t *doc, const uint8_t *text) {
    return doc->input && text >= doc->input && text < doc->input + doc->input_len;
}

inline std::string node_difference(const ravik_doc_t *want, const ravik_doc_t *got, uint64_t i) {
    const ravik_node_t &a = want->tape[i];
    const ravik_node_t &b = got->tape[i];
    const std::string at = "node " + std::to_string(i) + ": ";
    if (a.tag != b.tag) return at + "tag " + std::to_string(b.tag) + ", not " + std::to_string(a.tag);
    if (a.next != b.next) return at + "next " + std::to_string(b.next) + ", not " + std::to_string(a.next);
    const uint32_t count = ravik_node_count(&a);
    switch (ravik_node_type(&a)) {
        case RAVIK_BOOL:
            if (a.payload.boolean != b.payload.boolean) return at + "another boolean";
            break;
        case RAVIK_NUMBER:
            // Bit for bit: the sign of zero counts.
            if (std::memcmp(&a.payload.number, &b.payload.number, sizeof(double)) != 0) return at + "another number";
            break;
        case RAVIK_STRING:
            if (count && std::memcmp(a.payload.string, b.payload.string, count) != 0) return at + "other bytes";
            if (points_into_input(want, a.payload.string) != points_into_input(got, b.payload.string)) {
                return at + "decoded in one document only";
            }
            break;
        case RAVIK_ARRAY:
        case RAVIK_OBJECT:
            if (a.payload.first_child != b.payload.first_child) return at + "another first child";
            break;
        case RAVIK_NULL: break;
    }
    return "";
}

}  // namespace oracle_detail

// What tells `got` apart from `want`, two documents of the same text, or ""
// when nothing does: validity, error and its offset, and the tape node by
// node (strings by their bytes and whether they point into the input).
inline std::string document_difference(const ravik_doc_t *want, const ravik_doc_t *got) {
    if (!want || !got) return want == got ? "" : "one document is null";
    if (want->valid != got->valid) {
        return "valid " + std::to_string(got->valid) + ", not " + std::to_string(want->valid);
    }
    if (want->error != got->error) {
        return "error " + std::to_string(got->error) + ", not " + std::to_string(want->error);
    }
    if (want->error_offset != got->error_offset) {
        return "error offset " + std::to_string(got->error_offset) + ", not " + std::to_string(want->error_offset);
    }
    if (!want->valid) return "";
    if (want->tape_size != got->tape_size) {
        return "tape of " + std::to_string(got->tape_size) + " nodes, not " + std::to_string(want->tape_size);
    }
    for (uint64_t i = 0; i < want->tape_size; ++i) {
        std::string difference = oracle_detail::node_difference(want, got, i);
        if (!difference.empty()) return difference;
    }
    return "";
}

}  // namespace ravik_test

#endif
