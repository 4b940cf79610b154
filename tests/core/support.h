// Helpers shared by the core tests.
#ifndef RAVIK_TEST_SUPPORT_H
#define RAVIK_TEST_SUPPORT_H

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "builder/builder.h"
#include "document/document.h"
#include "first_pass/first_pass.h"
#include "numbers/numbers.h"
#include "strings/strings.h"

namespace ravik_test {

struct DocDeleter {
    void operator()(ravik_doc_t *doc) const { ravik_doc_free(doc); }
};
using DocPtr = std::unique_ptr<ravik_doc_t, DocDeleter>;

// Parses `text`, which must outlive the result (string nodes point into it).
inline DocPtr parse(std::string_view text) {
    return DocPtr(ravik_parse(reinterpret_cast<const uint8_t *>(text.data()), text.size()));
}

inline const ravik_node_t &node_at(const ravik_doc_t *doc, uint32_t index) { return doc->tape[index]; }

inline std::string node_text(const ravik_node_t &node) {
    return std::string(reinterpret_cast<const char *>(node.payload.string), ravik_node_count(&node));
}

// Allocator hooks that count live blocks and bytes, and can be told to fail
// the n-th allocation (1-based; 0 never fails).
struct CountingHeap {
    std::unordered_map<void *, size_t> live;
    std::vector<size_t> sizes;  // of every allocation, in order
    size_t allocations = 0;
    size_t releases = 0;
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
        live[ptr] = size;
        return ptr;
    }

    void give(void *ptr) {
        if (!ptr) return;
        ++releases;
        auto found = live.find(ptr);
        // A block the hooks never handed out (the record comes from calloc)
        // is still released, but it is not ours to count.
        if (found != live.end()) live.erase(found);
        std::free(ptr);
    }
};

}  // namespace ravik_test

#endif
