#include "document.h"

#include "message_text.h"
#include "value.h"

#include <stdexcept>
#include <utility>

PyDocument::PyDocument(TextInput &&source_text)
    : text(std::move(source_text.copy)),
      source(std::move(source_text.owner)),
      input(source ? source_text.bytes : std::string_view(text)) {}

PyDocument::PyDocument(ravik_doc_t *parsed) : doc(parsed) {}

PyDocument::~PyDocument() {
    if (doc != nullptr && owns_doc) {
        ravik_doc_free(doc);
    }
}

bool PyDocument::is_valid() const { return doc != nullptr && doc->valid != 0; }

const char *PyDocument::error() const {
    if (doc == nullptr) {
        return "empty document";
    }
    return ravik_error_str(doc->error);
}

std::uint64_t PyDocument::error_offset() const { return doc == nullptr ? 0 : doc->error_offset; }

NewDocument parse(TextInput text) {
    auto document = std::make_shared<PyDocument>(std::move(text));
    const auto *bytes = reinterpret_cast<const uint8_t *>(document->input.data());
    document->doc = ravik_parse(bytes, document->input.size());
    if (document->doc == nullptr) {
        throw std::runtime_error("failed to allocate document");
    }
    return NewDocument{std::move(document)};
}

NewDocument read_file(const std::string &path) {
    // A path with a NUL byte names no file: the C string would end early and
    // open a different file than the one asked for (a ".json" suffix after
    // the NUL would be silently dropped).
    const bool names_a_file = path.find('\0') == std::string::npos;
    ravik_doc_t *parsed = names_a_file ? ravik_parse_file(path.c_str()) : nullptr;
    if (parsed == nullptr) {
        throw std::runtime_error("failed to read or parse file: " + message_text(path));
    }
    try {
        return NewDocument{std::make_shared<PyDocument>(parsed)};
    } catch (...) {
        ravik_doc_free(parsed);
        throw;
    }
}

NewValue document_root(const pybind11::object &self) {
    const auto *document = static_cast<const PyDocument *>(payload_of(self, module_types().document));
    if (document == nullptr) {
        // Not an initialised Document: the call matches no registered form.
        throw pybind11::reference_cast_error();
    }
    if (!document->is_valid()) {
        throw std::runtime_error("invalid document");
    }
    return NewValue{self.ptr(), document->doc->root};
}
