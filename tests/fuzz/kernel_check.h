// Holds every first-pass kernel this CPU runs equal to the byte-by-byte pass
// on one input: outcome, entries (also those recorded before a stop), index
// size, nodes and escaped strings, from a small index that must grow and
// from one whose growth fails. A kernel that completes on its own path must
// prove the input's UTF-8 exactly when it is well-formed.
#ifndef RAVIK_FUZZ_KERNEL_CHECK_H
#define RAVIK_FUZZ_KERNEL_CHECK_H

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "first_pass/first_pass.h"
#include "fuzz_support.h"

namespace ravik_fuzz {

struct KernelRun {
    ravik_pass_t pass;
    std::vector<uint32_t> offsets;
    uint64_t capacity;
    uint64_t nodes = 0;
    std::vector<uint64_t> escaped;
    uint8_t utf8_valid = 0;
    uint8_t fell_back = 0;
};

// Allocator hooks whose every allocation fails: the index cannot grow.
inline ravik_alloc_t refusing_hooks() {
    ravik_alloc_t hooks{};
    hooks.alloc = [](size_t, void *) -> void * { return nullptr; };
    hooks.free = [](void *ptr, void *) { std::free(ptr); };
    return hooks;
}

inline KernelRun run_kernel(ravik_kernel_t kernel, const uint8_t *data, size_t size, uint64_t capacity,
                            const ravik_alloc_t *hooks) {
    ravik_index_t index{};
    index.hooks = hooks;
    index.capacity = capacity;
    index.offsets = static_cast<uint32_t *>(std::malloc(4 * capacity));
    std::vector<uint64_t> escaped(ravik_scan_words(size), 0);
    ravik_scan_t scan{};
    scan.escaped = escaped.data();
    KernelRun run{};
    run.pass = ravik_first_pass_with(kernel, data, size, &index, &scan, &run.fell_back);
    run.offsets.assign(index.offsets, index.offsets + index.count);
    run.capacity = index.capacity;
    if (run.pass == RAVIK_PASS_COMPLETE) {
        run.nodes = scan.nodes;
        run.escaped = escaped;
        run.utf8_valid = scan.utf8_valid;
    }
    std::free(index.offsets);
    return run;
}

inline void check_kernels(const uint8_t *data, size_t size) {
    const ravik_alloc_t refusing = refusing_hooks();
    const uint32_t available = ravik_first_pass_kernels();
    for (const ravik_alloc_t *hooks : {static_cast<const ravik_alloc_t *>(nullptr), &refusing}) {
        const KernelRun want = run_kernel(RAVIK_KERNEL_REFERENCE, data, size, 4, hooks);
        require(want.utf8_valid == 0, "the reference proves no UTF-8");
        for (int k = 1; k < RAVIK_KERNEL_COUNT; ++k) {
            if (!(available & (1u << k))) continue;
            const KernelRun got = run_kernel(static_cast<ravik_kernel_t>(k), data, size, 4, hooks);
            require(got.pass == want.pass, "kernel outcome is the reference's", k, got.pass);
            require(got.offsets == want.offsets, "kernel entries are the reference's", k, got.offsets.size());
            require(got.capacity == want.capacity, "kernel grows the index as the reference", k, got.capacity);
            require(got.nodes == want.nodes, "kernel node count is the reference's", k, got.nodes);
            require(got.escaped == want.escaped, "kernel escaped strings are the reference's", k);
            if (got.pass == RAVIK_PASS_COMPLETE && !got.fell_back) {
                require(got.utf8_valid == (well_formed_utf8(data, size) ? 1 : 0), "kernel UTF-8 proof is exact", k,
                        got.utf8_valid);
            }
            require(ravik_utf8_proven_with(static_cast<ravik_kernel_t>(k), data, size) == well_formed_utf8(data, size),
                    "kernel UTF-8 check alone is exact", k);
        }
    }
}

}  // namespace ravik_fuzz

#endif
