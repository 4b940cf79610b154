// Holds every first-pass kernel this CPU runs equal to the byte-by-byte pass
// on one input: outcome, entries (also those recorded before a stop), index
// size, nodes and escaped strings, from a small index that must grow and
// from one whose growth fails. A kernel that completes on its own path must
// prove the input's UTF-8 exactly when it is well-formed. Then the whole
// parse with each kernel must give the reference kernel's document.
#ifndef RAVIK_FUZZ_KERNEL_CHECK_H
#define RAVIK_FUZZ_KERNEL_CHECK_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "document/document.h"
#include "fuzz_support.h"
#include "support/counting_heap.h"
#include "support/kernel_oracle.h"

namespace ravik_fuzz {

// The pass with `kernel` from an index of 4 entries whose first growth is
// refused when `refuse_growth` is set.
inline ravik_test::PassRecord run_kernel(ravik_kernel_t kernel, const uint8_t *data, size_t size, bool refuse_growth) {
    ravik_test::CountingHeap heap;
    heap.fail_at = 1;
    const ravik_alloc_t refusing = heap.hooks();
    return ravik_test::run_pass(kernel, data, size, 4, refuse_growth ? &refusing : nullptr);
}

inline void check_kernels(const uint8_t *data, size_t size) {
    for (const bool refuse_growth : {false, true}) {
        const ravik_test::PassRecord want = run_kernel(RAVIK_KERNEL_REFERENCE, data, size, refuse_growth);
        require(want.utf8_valid == 0, "the reference proves no UTF-8");
        for (const ravik_kernel_t kernel : ravik_test::block_kernels()) {
            const int k = kernel;
            const ravik_test::PassRecord got = run_kernel(kernel, data, size, refuse_growth);
            require(got.pass == want.pass, "kernel outcome is the reference's", k, got.pass);
            require(got.offsets == want.offsets, "kernel entries are the reference's", k, got.offsets.size());
            require(got.capacity == want.capacity, "kernel grows the index as the reference", k, got.capacity);
            require(got.nodes == want.nodes, "kernel node count is the reference's", k, got.nodes);
            require(got.escaped == want.escaped, "kernel escaped strings are the reference's", k);
            if (got.pass == RAVIK_PASS_COMPLETE && !got.fell_back) {
                require(got.utf8_valid == (well_formed_utf8(data, size) ? 1 : 0), "kernel UTF-8 proof is exact", k,
                        got.utf8_valid);
            }
            require(ravik_utf8_proven_with(kernel, data, size) == well_formed_utf8(data, size),
                    "kernel UTF-8 check alone is exact", k);
        }
    }
}

// The document of a whole parse is the same whichever kernel ran the first
// pass, though only the block kernels prove UTF-8 and so spare the builder
// its own check of plain strings.
inline void check_kernel_documents(const uint8_t *data, size_t size) {
    ravik_doc_t *want = ravik_parse_with_kernel(data, size, RAVIK_KERNEL_REFERENCE, nullptr);
    for (const ravik_kernel_t kernel : ravik_test::block_kernels()) {
        ravik_doc_t *got = ravik_parse_with_kernel(data, size, kernel, nullptr);
        const std::string difference = ravik_test::document_difference(want, got);
        if (!difference.empty()) {
            std::fprintf(stderr, "with kernel %s: %s\n", ravik_kernel_name(kernel), difference.c_str());
            fail("a kernel's document is the reference kernel's", static_cast<uint64_t>(kernel));
        }
        ravik_doc_free(got);
    }
    ravik_doc_free(want);
}

}  // namespace ravik_fuzz

#endif
