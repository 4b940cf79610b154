// The Python `Value`: a handle on one node of a parsed document, with the
// casters of its `self` and of the handles and lists it hands to Python.
#ifndef RAVIK_BINDINGS_VALUE_H
#define RAVIK_BINDINGS_VALUE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

#include "instances.h"
#include "ravik.h"

struct PyDocument;

/** A handle on its way to Python: the node and the `Document` object (borrowed) that keeps it alive. */
struct NewValue {
    PyObject *owner;
    ravik_value_t node;
};

/** A list already built for Python, typed for the rendered signature by `Tag`. */
template <class Tag>
struct BuiltList {
    pybind11::object list;
};
struct ValuesTag;
struct ItemsTag;
struct KeysTag;
/** The result of `values()`: list[ravik.Value]. */
using ValueList = BuiltList<ValuesTag>;
/** The result of `items()`: list[tuple[str, ravik.Value]]. */
using ItemList = BuiltList<ItemsTag>;
/** The result of `keys()`: list[str]. */
using KeyList = BuiltList<KeysTag>;

/**
 * Payload of a Python `Value`, held inside the Python object itself
 * (`InlinePayload`): the node it names and a strong reference to the
 * `Document` object whose document holds that node, which keeps it alive.
 * Immutable once made; copying costs one reference increment.
 */
struct PyValue {
    /**
     * The Python `Document` object that owns the node's document: a strong
     * reference, given back by the destructor. Held bare rather than as a
     * `pybind11::object`, whose release the compiler leaves to a call of its
     * own, in a destructor that runs for every handle.
     */
    PyObject *owner;
    /** The node; a null `doc` is the null reference. */
    ravik_value_t value;
    /**
     * For an array: the last position reached by position access and the tape
     * index of that element (0 before any), so that a rising loop of `arr[i]`,
     * and `for x in arr`, step on from there instead of from the start.
     */
    mutable std::uint32_t reached_position = 0;
    mutable std::uint32_t reached_index = 0;

    /** A handle on `node`, kept alive by a new reference to `document`. */
    PyValue(PyObject *document, ravik_value_t node);
    PyValue(const PyValue &other);
    PyValue &operator=(const PyValue &) = delete;
    ~PyValue() { Py_DECREF(owner); }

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
    /** Element at `position`; raises unless an array that long. */
    NewValue get_index(std::size_t position) const;
    /** The value of the first member with this key; the null reference for none or a non-object. */
    ravik_value_t member(std::string_view key) const noexcept;
    /** Element at `position` of this array, which holds more than `position` elements. */
    ravik_value_t element(std::size_t position) const;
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

    /** The payload of the `Document` object that owns the node. */
    const PyDocument &document() const;

    /** The tape node this handle names; only for a non-null reference. */
    const ravik_node_t &node() const;

private:
    /** A new handle on `found` that keeps the same document alive. */
    NewValue derived(ravik_value_t found) const;
    /** Throws RuntimeError(`message`) unless the node has type `expected`. */
    void require(ravik_type_t expected, const char *message) const;
};

/** `<ravik.Value TYPE preview>`: the scalar, a string's start, or a container's size and first keys. */
std::string value_repr(const PyValue &value);

/** A new `Value` object naming `node`, holding a new reference to `owner`. */
PyObject *new_value_object(PyObject *owner, ravik_value_t node);

/** `self` of a `Value` member: the payload of an initialised `Value`. */
struct ValueArg {
    const PyValue *payload = nullptr;
    const PyValue *operator->() const { return payload; }
    const PyValue &operator*() const { return *payload; }
};

/** Adds the members of `Value`, in the order that fixes the overloads of `__getitem__`. */
void define_value_members(pybind11::class_<PyValue> &value);

/** Gives the hot members of `Value` their direct entries and type slots (fast_calls.h). */
void install_value_direct_entries(pybind11::class_<PyValue> &value);

namespace pybind11::detail {

template <>
struct type_caster<ValueArg> {
    PYBIND11_TYPE_CASTER(ValueArg, const_name<PyValue>());

    bool load(handle source, bool) {
        value.payload = static_cast<const PyValue *>(payload_of(source, module_types().value));
        return value.payload != nullptr;
    }
};

template <>
struct type_caster<NewValue> {
    PYBIND11_TYPE_CASTER(NewValue, const_name<PyValue>());

    bool load(handle, bool) { return false; }

    static handle cast(NewValue handle_to_be, return_value_policy, handle) {
        return new_value_object(handle_to_be.owner, handle_to_be.node);
    }
};

template <class Tag>
struct built_list_name;
template <>
struct built_list_name<ValuesTag> {
    static constexpr auto name = const_name("list[") + const_name<PyValue>() + const_name("]");
};
template <>
struct built_list_name<ItemsTag> {
    static constexpr auto name = const_name("list[tuple[str, ") + const_name<PyValue>() + const_name("]]");
};
template <>
struct built_list_name<KeysTag> {
    static constexpr auto name = const_name("list[str]");
};

template <class Tag>
struct type_caster<BuiltList<Tag>> {
    PYBIND11_TYPE_CASTER(BuiltList<Tag>, built_list_name<Tag>::name);

    bool load(handle, bool) { return false; }

    static handle cast(BuiltList<Tag> built, return_value_policy, handle) { return built.list.release(); }
};

}  // namespace pybind11::detail

#endif
