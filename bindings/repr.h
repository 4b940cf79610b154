// Short, bounded representations of handles and documents for the REPL.
#ifndef RAVIK_BINDINGS_REPR_H
#define RAVIK_BINDINGS_REPR_H

#include <string>

struct PyDocument;
struct PyValue;

/** `<ravik.Value TYPE preview>`: the scalar, a string's start, or a container's size and first keys. */
std::string value_repr(const PyValue &value);

/** `<ravik.Document valid, N bytes, root TYPE>` or `<ravik.Document invalid: error at byte N>`. */
std::string document_repr(const PyDocument &document);

#endif
