// Moving `Value` and `Document` objects across the binding without pybind11's
// per-call type look-ups.
//
// pybind11 finds the registration of a C++ type by hashing its type name on
// every argument it loads and every result it wraps, and it records each new
// instance in a global table. For a handle read that costs more than the read
// itself. The module knows its two classes: their Python types are cached once
// at registration, `self` is recognised by comparing the object's type, and a
// new handle is built straight into the instance layout pybind11 itself uses
// (the value pointer and its holder side by side), so pybind11 still destroys
// it the ordinary way. Instances made here are not entered in pybind11's
// table of registered instances; it is only consulted to find the Python
// object of an existing C++ pointer, which this module never asks for.
#ifndef RAVIK_BINDINGS_HANDLES_H
#define RAVIK_BINDINGS_HANDLES_H

#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include <pybind11/pybind11.h>

#include "ravik.h"

struct PyDocument;
struct PyValue;

/**
 * The registered Python types and `Type` members, set once by the module's
 * registration (which runs once: the module refuses sub-interpreters) and only
 * read afterwards. The references are strong and live as long as the process.
 */
struct ModuleTypes {
    /** The class `ravik.Value`. */
    PyTypeObject *value = nullptr;
    /** The class `ravik.Document`. */
    PyTypeObject *document = nullptr;
    /** `ravik.Type.NULL` to `ravik.Type.OBJECT`, by type code. */
    PyObject *type_members[RAVIK_OBJECT + 1] = {};
};

/** The cache filled by `cache_module_types`. */
ModuleTypes &module_types();

/** Fills the cache from the just registered classes and enum; checks the instance layout it relies on. */
void cache_module_types(pybind11::handle value_class, pybind11::handle document_class, pybind11::handle type_enum);

/**
 * The payload of `object` when it is an initialised instance of exactly
 * `type`; null for anything else (None, another type, an instance made by
 * `__new__` alone, which holds no payload).
 */
inline void *payload_of(pybind11::handle object, PyTypeObject *type) {
    if (object.ptr() == nullptr || Py_TYPE(object.ptr()) != type) {
        return nullptr;
    }
    auto *instance = reinterpret_cast<pybind11::detail::instance *>(object.ptr());
    return instance->simple_holder_constructed ? instance->simple_value_holder[0] : nullptr;
}

/** A new Python object of `type` owning `holder`'s payload through that holder; raises MemoryError. */
template <class Holder>
PyObject *wrap_in_instance(PyTypeObject *type, Holder &&holder) {
    static_assert(sizeof(Holder) <= sizeof(void *) * pybind11::detail::instance_simple_holder_in_ptrs(),
                  "the holder fits the simple instance layout");
    PyObject *object = type->tp_alloc(type, 0);
    if (object == nullptr) {
        throw pybind11::error_already_set();
    }
    auto *instance = reinterpret_cast<pybind11::detail::instance *>(object);
    instance->simple_layout = true;
    instance->owned = true;
    instance->simple_value_holder[0] = holder.get();
    new (&instance->simple_value_holder[1]) std::remove_reference_t<Holder>(std::move(holder));
    instance->simple_holder_constructed = true;
    return object;
}

/** A new `Value` object naming `node`, holding a new reference to `owner`. */
PyObject *new_value_object(PyObject *owner, ravik_value_t node);

/** A handle on its way to Python: the node and the `Document` object (borrowed) that keeps it alive. */
struct NewValue {
    PyObject *owner;
    ravik_value_t node;
};

/** `self` of a `Value` member: the payload of an initialised `Value`. */
struct ValueArg {
    const PyValue *payload = nullptr;
    const PyValue *operator->() const { return payload; }
    const PyValue &operator*() const { return *payload; }
};

/** `self` of a `Document` member: the payload of an initialised `Document`. */
struct DocumentArg {
    const PyDocument *payload = nullptr;
    const PyDocument *operator->() const { return payload; }
    const PyDocument &operator*() const { return *payload; }
};

/** A node type on its way to Python as the registered `Type` member itself. */
struct TypeMember {
    ravik_type_t type;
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
struct type_caster<DocumentArg> {
    PYBIND11_TYPE_CASTER(DocumentArg, const_name<PyDocument>());

    bool load(handle source, bool) {
        value.payload = static_cast<const PyDocument *>(payload_of(source, module_types().document));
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

template <>
struct type_caster<TypeMember> {
    PYBIND11_TYPE_CASTER(TypeMember, const_name("ravik.Type"));

    bool load(handle, bool) { return false; }

    static handle cast(TypeMember member, return_value_policy policy, handle parent) {
        const auto code = static_cast<unsigned>(member.type);
        if (code > RAVIK_OBJECT) {  // no node carries such a code; kept total all the same
            return make_caster<ravik_type_t>::cast(member.type, policy, parent);
        }
        return Py_NewRef(module_types().type_members[code]);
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
