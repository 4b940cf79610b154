// Runs the first pass with a chosen kernel and keeps everything it produced,
// so that tests can hold each block kernel equal to the byte-by-byte pass.
#ifndef RAVIK_TEST_KERNEL_SUPPORT_H
#define RAVIK_TEST_KERNEL_SUPPORT_H

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "first_pass/first_pass.h"
#include "support.h"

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
inline PassRecord run_pass(ravik_kernel_t kernel, std::string_view text, uint64_t capacity = 4,
                           const ravik_alloc_t *hooks = nullptr) {
    ravik_index_t index{};
    index.hooks = hooks;
    index.capacity = capacity;
    index.offsets = static_cast<uint32_t *>(std::malloc(4 * (capacity ? capacity : 1)));
    std::vector<uint64_t> escaped(ravik_scan_words(text.size()), 0);
    ravik_scan_t scan{};
    scan.escaped = escaped.data();
    PassRecord record;
    record.pass = ravik_first_pass_with(kernel, reinterpret_cast<const uint8_t *>(text.data()), text.size(), &index,
                                        &scan, &record.fell_back);
    record.offsets.assign(index.offsets, index.offsets + index.count);
    record.capacity = index.capacity;
    if (record.pass == RAVIK_PASS_COMPLETE) {
        record.nodes = scan.nodes;
        record.escaped = escaped;
        record.utf8_valid = scan.utf8_valid;
    }
    // Grown blocks came from the hooks, which hand out malloc'ed memory in these tests.
    std::free(index.offsets);
    return record;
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

}  // namespace ravik_test

#endif
