// The Python `Document`: one parsed text or file, owned for as long as any
// `Document` or `Value` object refers to it.
#ifndef RAVIK_BINDINGS_DOCUMENT_H
#define RAVIK_BINDINGS_DOCUMENT_H

#include <cstdint>
#include <memory>
#include <string>

#include <pybind11/pybind11.h>

#include "ravik.h"
#include "value.h"

/**
 * Payload of a Python `Document`. The core document may point into `text`,
 * which for a short string lives inside this object, so a PyDocument is made
 * once in place by std::make_shared and never moved or copied afterwards.
 */
struct PyDocument {
    /** The parsed document; null only before the entry point stores it. */
    ravik_doc_t *doc = nullptr;
    /** Whether destruction releases `doc`. */
    bool owns_doc = true;
    /** For `parse`: the private copy of the input that the core reads in place. */
    std::string text;

    /** Takes over a text to be parsed; `doc` is set once the object has its final address. */
    explicit PyDocument(std::string &&source);
    /** Takes over a document parsed from a file, which owns its own buffer. */
    explicit PyDocument(ravik_doc_t *parsed);
    /** Releases the core document before the text it may point into. */
    ~PyDocument();

    PyDocument(const PyDocument &) = delete;
    PyDocument &operator=(const PyDocument &) = delete;

    /** True when a document exists and parsed successfully. */
    bool is_valid() const;
    /** Message of the document's error code; "success" for a valid document. */
    std::string error() const;
    /** Byte offset where the parse stopped; 0 for a valid document. */
    std::uint64_t error_offset() const;
};

/** Copies `text` into a new document and parses it; raises only when no document can be made. */
std::shared_ptr<PyDocument> parse(std::string text);

/** Reads and parses the file at `path`; raises when it cannot be read. */
std::shared_ptr<PyDocument> read_file(const std::string &path);

/** The root handle of the `Document` object `self`, which the handle keeps alive. */
PyValue document_root(pybind11::object self);

#endif
