// The module's classes as instance layouts, without pybind11's per-call type
// look-ups.
//
// pybind11 finds the registration of a C++ type by hashing its type name on
// every argument it loads and every result it wraps, and it records each new
// instance in a global table. For a handle read that costs more than the read
// itself. The module knows its classes: their Python types are cached once at
// registration, `self` is recognised by comparing the object's type, and a
// new handle or document is built with its payload inside the Python object
// (`InlinePayload`), in pybind11's instance layout, so pybind11's own members
// read it as they read any instance. Instances made here are not entered in
// pybind11's table of registered instances; it is only consulted to find the
// Python object of an existing C++ pointer, which this module never asks for.
#ifndef RAVIK_BINDINGS_INSTANCES_H
#define RAVIK_BINDINGS_INSTANCES_H

#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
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

/** Where `cache_module_types` keeps what it records; read through `module_types`. */
struct RegisteredTypes {
    /** Set once; a class member rather than a function's local so that readers inline it, with no guard. */
    static inline ModuleTypes types;
};

/** The cache filled by `cache_module_types`. */
inline const ModuleTypes &module_types() { return RegisteredTypes::types; }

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
 * instance layout that `payload_of` and `InlinePayload` rely on, and makes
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

/**
 * Instances whose payload lives inside the Python object itself, after
 * pybind11's instance record: one allocation per object instead of two (the
 * object and its holder's payload), released by a destructor of our own
 * without pybind11's per-instance look-ups of type information.
 *
 * `install` grows the class's instance size once, before any instance exists.
 * An instance made here points its value pointer at the inline payload and
 * marks it constructed, so `payload_of` reads it as any other; the holder
 * slots stay empty. Instances pybind11 makes itself (`__new__` alone) never
 * hold a payload and keep pybind11's destructor.
 */
template <class Payload>
struct InlinePayload {
    /** Where the payload starts in an instance; set by `install`. */
    static inline Py_ssize_t offset = 0;
    /** pybind11's destructor of the class, for the instances it made. */
    static inline destructor replaced_dealloc = nullptr;
    /** The class `install` prepared. */
    static inline PyTypeObject *cls = nullptr;

    // Released instances kept for reuse, as the interpreter keeps floats and
    // tuples: most handles live for one expression, and taking one from here
    // costs less than a round trip through the object allocator. Only read
    // and written under the interpreter lock, by the one interpreter that may
    // import the module.
    static constexpr int kept_most = 64;
    static inline PyObject *kept[kept_most] = {};
    static inline int kept_count = 0;

    static Payload *storage(PyObject *object) {
        return reinterpret_cast<Payload *>(reinterpret_cast<char *>(object) + offset);
    }

    /** Makes room for the payload in every instance of `cls` and takes over its destructor. */
    static void install(PyTypeObject *cls) {
        // `allocate` takes what `tp_alloc` would from the object allocator,
        // and `dealloc` gives it back through `tp_free`.
        if (PyType_HasFeature(cls, Py_TPFLAGS_HAVE_GC) || cls->tp_itemsize != 0 || cls->tp_dealloc == nullptr ||
            cls->tp_basicsize != static_cast<Py_ssize_t>(sizeof(pybind11::detail::instance)) ||
            cls->tp_alloc != PyType_GenericAlloc || cls->tp_free != PyObject_Free) {
            throw std::runtime_error("ravik: a registered class cannot hold its payload inline");
        }
        const Py_ssize_t align = alignof(Payload);
        offset = (cls->tp_basicsize + align - 1) / align * align;
        cls->tp_basicsize = offset + static_cast<Py_ssize_t>(sizeof(Payload));
        replaced_dealloc = cls->tp_dealloc;
        cls->tp_dealloc = dealloc;
        PyType_Modified(cls);
        InlinePayload::cls = cls;
    }

    /**
     * A fresh instance of `type` with its instance record as `tp_alloc`
     * leaves it, zero-filled but for its header; the payload's room is left
     * to its constructor. A kept instance comes back as `dealloc` left it:
     * its record released (as `make` finds a new one, but for the layout
     * flag, which `make` sets again) and its reference to the class still
     * held, so only its reference count is set again. A new one has only
     * the record, whose size `install` checked, cleared, by stores the
     * compiler writes without a call.
     */
    static PyObject *allocate(PyTypeObject *type) {
        if (type != cls) {
            return type->tp_alloc(type, 0);
        }
        if (kept_count > 0) {
            PyObject *object = kept[--kept_count];
            _Py_NewReference(object);
            return object;
        }
        void *memory = PyObject_Malloc(static_cast<std::size_t>(cls->tp_basicsize));
        if (memory == nullptr) {
            return PyErr_NoMemory();
        }
        std::memset(memory, 0, sizeof(pybind11::detail::instance));
        return PyObject_Init(static_cast<PyObject *>(memory), type);
    }

    /** A new object of `type` holding a payload made from `args`; raises MemoryError or what the payload throws. */
    template <class... Args>
    static PyObject *make(PyTypeObject *type, Args &&...args) {
        PyObject *object = allocate(type);
        if (object == nullptr) {
            throw pybind11::error_already_set();
        }
        try {
            new (storage(object)) Payload(std::forward<Args>(args)...);
        } catch (...) {
            Py_DECREF(object);  // holds no payload yet: pybind11's destructor releases it
            throw;
        }
        auto *instance = reinterpret_cast<pybind11::detail::instance *>(object);
        instance->simple_layout = true;
        instance->simple_value_holder[0] = storage(object);
        instance->simple_holder_constructed = true;
        return object;
    }

    static bool holds_payload(PyObject *object) {
        auto *instance = reinterpret_cast<pybind11::detail::instance *>(object);
        return instance->simple_layout && instance->simple_holder_constructed &&
               instance->simple_value_holder[0] == storage(object);
    }

    static void dealloc(PyObject *object) {
        if (!holds_payload(object)) {
            replaced_dealloc(object);
            return;
        }
        auto *instance = reinterpret_cast<pybind11::detail::instance *>(object);
        if (instance->weakrefs != nullptr) {
            PyObject_ClearWeakRefs(object);
        }
        instance->simple_holder_constructed = false;
        instance->simple_value_holder[0] = nullptr;
        storage(object)->~Payload();
        PyTypeObject *type = Py_TYPE(object);
        if (type == cls && kept_count < kept_most) {
            kept[kept_count++] = object;  // with its reference to `type`, which `allocate` hands on
            return;
        }
        type->tp_free(object);
        Py_DECREF(type);
    }
};

/**
 * Refuses to pickle or copy a handle or document with TypeError. Both point
 * into memory that only the parse made, and without this a protocol below 2
 * would try to build an instance of pybind11's common base class, which
 * aborts the process.
 */
[[noreturn]] void refuse_pickling(const char *class_name);

#endif
