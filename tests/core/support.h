// Helpers shared by the core tests.
#ifndef RAVIK_TEST_SUPPORT_H
#define RAVIK_TEST_SUPPORT_H

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "builder/builder.h"
#include "document/document.h"
#include "first_pass/first_pass.h"
#include "numbers/numbers.h"
#include "strings/strings.h"
#include "support/counting_heap.h"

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

}  // namespace ravik_test

#endif
