// The Python `Value`: a handle on one node of a parsed document.
#ifndef RAVIK_BINDINGS_VALUE_H
#define RAVIK_BINDINGS_VALUE_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <pybind11/pybind11.h>

#include "handles.h"
#include "ravik.h"

/**
 * Payload of a Python `Value`: the node it names and a strong reference to the
 * `Document` object whose document holds that node, which keeps it alive.
 * Immutable once made; copying costs one reference increment.
 */
struct PyValue {
    /** The Python `Document` object that owns the node's document. */
    pybind11::object owner;
    /** The node; a null `doc` is the null reference. */
    ravik_value_t value;

    /** A handle on `node`, kept alive by `document`. */
    PyValue(pybind11::object document, ravik_value_t node);

    /** Type of the node; NULL for the null reference. */
    ravik_type_t type() const;
    /** True for the null reference and for a JSON null. */
    bool is_null() const;
    /** The boolean's value; raises unless the node is a boolean. */
    bool get_bool() const;
    /** The number's double, unchanged; raises unless the node is a number. */
    double get_num() const;
    /** The number truncated toward zero; raises unless it is a number that fits int64. */
    std::int64_t get_int() const;
    /** The string's bytes, in place in the document; raises unless the node is a string. */
    std::string_view get_str() const;
    /** Elements of an array or members of an object; 0 for anything else. */
    std::size_t size() const;

    /** Value of the first member with this key; raises unless an object holding it. */
    NewValue get(std::string_view key) const;
    /** Element at `position`, walked from the start; raises unless an array that long. */
    NewValue get_index(std::size_t position) const;
    /** The node a JSON Pointer reaches from this one (the pointer ends at a NUL); raises when it reaches none. */
    NewValue pointer(std::string_view text) const;
    /** Whether this is an object with a member of this key; never raises. */
    bool contains(std::string_view key) const;
    /** Keys of an object in document order, repeats included; raises for non-objects. */
    KeyList keys() const;
    /** Elements of an array or member values of an object; empty for anything else. */
    ValueList values() const;
    /** (key, value) pairs of an object in document order; raises for non-objects. */
    ItemList items() const;

    /** The tape node this handle names; only for a non-null reference. */
    const ravik_node_t &node() const;

private:
    /** A new handle on `found` that keeps the same document alive. */
    NewValue derived(ravik_value_t found) const;
    /** Throws RuntimeError(`message`) unless the node has type `expected`. */
    void require(ravik_type_t expected, const char *message) const;
};

#endif
