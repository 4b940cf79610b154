// The module's classes as instance layouts, without pybind11's per-call type
// look-ups.
//
// pybind11 finds the registration of a C++ type by hashing its type name on
// every argument it loads and every result it wraps, and it records each new
// instance in a global table. For a handle read that costs more than the read
// itself. The module knows its classes: their Python types are cached once at
// registration, `self` is recognised by comparing the object's type, and a
// new handle is built straight into the instance layout pybind11 itself uses
// (the value pointer and its holder side by side), so pybind11 still destroys
// it the ordinary way. Instances made here are not entered in pybind11's
// table of registered instances; it is only consulted to find the Python
// object of an existing C++ pointer, which this module never asks for.
#ifndef RAVIK_BINDINGS_INSTANCES_H
#define RAVIK_BINDINGS_INSTANCES_H

#include <cstdint>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>

#include "ravik.h"

/**
 * The registered classes and `Type` members of the one interpreter that
 * imported the module: set once at the end of its registration and only read
 * afterwards. The references are strong and live as long as the process.
 */
struct ModuleTypes {
    /** The class `ravik.Value`. */
    PyTypeObject *value = nullptr;
    /** The class `ravik.Document`. */
    PyTypeObject *document = nullptr;
    /** The enum class `ravik.Type`. */
    PyTypeObject *type = nullptr;
    /** `ravik.Type.NULL` to `ravik.Type.OBJECT`, by type code. */
    PyObject *type_members[RAVIK_OBJECT + 1] = {};
};

/** The cache filled by `cache_module_types`. */
const ModuleTypes &module_types();

/**
 * Raises ImportError when another interpreter of this process has registered
 * the classes already. The cache above is read on every call without asking
 * which interpreter is calling, so only one interpreter may ever fill it:
 * isolated sub-interpreters are refused by the interpreter itself, legacy
 * ones (as embedders such as mod_wsgi make) only by this.
 */
void refuse_second_interpreter();

/**
 * Records the just registered classes and members, after checking the
 * instance layout that `payload_of` and `wrap_in_instance` rely on, and makes
 * the three classes immutable: an instance whose `__class__` were swapped
 * would have its payload read, and released, as the other class's.
 */
void cache_module_types(const ModuleTypes &registered);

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

/**
 * `self` of a `__repr__`, refused by hand rather than by overload resolution:
 * pybind11 words an "incompatible arguments" error with the repr of each
 * argument, which for a wrong `self` would call this same `__repr__` again,
 * without end.
 */
template <class Payload>
const Payload &repr_self(pybind11::handle self, PyTypeObject *type, const char *class_name) {
    const void *payload = payload_of(self, type);
    if (payload == nullptr) {
        throw pybind11::type_error(std::string("__repr__() needs an initialised ravik.") + class_name);
    }
    return *static_cast<const Payload *>(payload);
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

/**
 * Refuses to pickle or copy a handle or document with TypeError. Both point
 * into memory that only the parse made, and without this a protocol below 2
 * would try to build an instance of pybind11's common base class, which
 * aborts the process.
 */
[[noreturn]] void refuse_pickling(const char *class_name);

#endif
