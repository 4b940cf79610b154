// Allocator hooks that keep account of what a document takes through them,
// for the core tests, the fuzz harnesses and the memory benchmark.
#ifndef RAVIK_SUPPORT_COUNTING_HEAP_H
#define RAVIK_SUPPORT_COUNTING_HEAP_H

#include <algorithm>
#include <cstdlib>
#include <unordered_map>
#include <vector>

#include "ravik.h"

namespace ravik_test {

// Counts live blocks and bytes, remembers every size asked for and the most
// bytes held at once, and can be told to fail the n-th allocation (1-based;
// 0 never fails).
struct CountingHeap {
    std::unordered_map<void *, size_t> live;
    std::vector<size_t> sizes;  // of every allocation, in order
    size_t allocations = 0;
    size_t releases = 0;
    size_t held = 0;  // bytes of the live blocks
    size_t peak = 0;  // the most `held` has been
    size_t fail_at = 0;

    ravik_alloc_t hooks() {
        ravik_alloc_t h{};
        h.alloc = [](size_t size, void *user) -> void * { return static_cast<CountingHeap *>(user)->take(size); };
        h.free = [](void *ptr, void *user) { static_cast<CountingHeap *>(user)->give(ptr); };
        h.user = this;
        return h;
    }

    void *take(size_t size) {
        ++allocations;
        sizes.push_back(size);
        if (fail_at != 0 && allocations == fail_at) return nullptr;
        void *ptr = std::malloc(size ? size : 1);
        if (!ptr) return nullptr;
        live[ptr] = size;
        held += size;
        peak = std::max(peak, held);
        return ptr;
    }

    void give(void *ptr) {
        if (!ptr) return;
        ++releases;
        auto found = live.find(ptr);
        // A block the hooks never handed out is still released, but it is
        // not ours to count.
        if (found != live.end()) {
            held -= found->second;
            live.erase(found);
        }
        std::free(ptr);
    }
};

}  // namespace ravik_test

#endif
