#include "document.h"

#include "message_text.h"

#include <stdexcept>
#include <utility>

PyDocument::PyDocument(std::string &&source) : text(std::move(source)) {}

PyDocument::PyDocument(ravik_doc_t *parsed) : doc(parsed) {}

PyDocument::~PyDocument() {
    if (doc != nullptr && owns_doc) {
        ravik_doc_free(doc);
    }
}

bool PyDocument::is_valid() const { return doc != nullptr && doc->valid != 0; }

std::string PyDocument::error() const {
    if (doc == nullptr) {
        return "empty document";
    }
    return ravik_error_str(doc->error);
}

std::uint64_t PyDocument::error_offset() const { return doc == nullptr ? 0 : doc->error_offset; }

std::shared_ptr<PyDocument> parse(std::string text) {
    auto document = std::make_shared<PyDocument>(std::move(text));
    const auto *bytes = reinterpret_cast<const uint8_t *>(document->text.data());
    document->doc = ravik_parse(bytes, document->text.size());
    if (document->doc == nullptr) {
        throw std::runtime_error("failed to allocate document");
    }
    return document;
}

std::shared_ptr<PyDocument> read_file(const std::string &path) {
    // A path with a NUL byte names no file: the C string would end early and
    // open a different file than the one asked for (a ".json" suffix after
    // the NUL would be silently dropped).
    const bool names_a_file = path.find('\0') == std::string::npos;
    ravik_doc_t *parsed = names_a_file ? ravik_parse_file(path.c_str()) : nullptr;
    if (parsed == nullptr) {
        throw std::runtime_error("failed to read or parse file: " + message_text(path));
    }
    try {
        return std::make_shared<PyDocument>(parsed);
    } catch (...) {
        ravik_doc_free(parsed);
        throw;
    }
}

PyValue document_root(pybind11::object self) {
    const auto &document = self.cast<const PyDocument &>();
    if (!document.is_valid()) {
        throw std::runtime_error("invalid document");
    }
    return PyValue(std::move(self), document.doc->root);
}
