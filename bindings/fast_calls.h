// Entry points that CPython calls without pybind11's dispatcher.
//
// pybind11 answers every call through one generic dispatcher: argument
// loaders, a loop over the overloads, exception frames. For a call that only
// reads a node that costs more than the read. Each hot member therefore gets a
// second, direct entry (METH_FASTCALL, or a type slot) that handles the
// common arguments inline and hands every other case, unchanged, to the
// pybind11 function it replaces, which stays reachable only through it. Every
// result, exception and message thus comes from one place: the direct entry
// only answers what the pybind11 overloads would answer the same way.
//
// A direct entry takes the place of the pybind11 function in the class or
// module under the same kind: a method stays an `instancemethod` around a
// builtin function, a property stays a `property` whose getter is a builtin
// function, a module function stays a builtin function. It keeps the name,
// docstring, `__self__` and `__module__` of the function it replaces.
#ifndef RAVIK_BINDINGS_FAST_CALLS_H
#define RAVIK_BINDINGS_FAST_CALLS_H

#include <Python.h>

#include <pybind11/pybind11.h>

#include <cstddef>
#include <stdexcept>
#include <string>

/**
 * The inline part of a direct entry: the positional arguments (for a method
 * or property getter, `self` first). Returns the result, or null with an
 * exception set for a failure of its own (MemoryError), or null with no
 * exception set to hand the call to the pybind11 function.
 */
using FastBody = PyObject *(*)(PyObject *const *args, Py_ssize_t nargs);

/** The pybind11 function a direct entry replaced, by the body it runs. */
template <FastBody body>
struct FastEntry {
    /** Set once when the entry is installed; a strong reference for the process's lifetime. */
    static inline PyObject *replaced = nullptr;

    static PyObject *call(PyObject *, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
        if (kwnames == nullptr) {
            PyObject *result = body(args, PyVectorcall_NARGS(nargsf));
            if (result != nullptr || PyErr_Occurred() != nullptr) {
                return result;
            }
        }
        return PyObject_Vectorcall(replaced, args, nargsf, kwnames);
    }

    /** `call` as the vectorcall of a direct method (fast_calls.cpp), which the interpreter calls with `self` first. */
    static PyObject *method_call(PyObject *, PyObject *const *args, std::size_t nargsf, PyObject *kwnames) {
        return call(nullptr, args, static_cast<Py_ssize_t>(nargsf), kwnames);
    }
};

/** The two ways a direct entry is called: as a function (or property getter), and as a method's vectorcall. */
struct DirectEntry {
    PyCFunctionFastWithKeywords call;
    vectorcallfunc method_call;
};

/** Replaces the pybind11 function at `name` of `owner` (a class or the module) by a direct entry. */
void install_direct_entry(pybind11::handle owner, const char *name, DirectEntry entry, PyObject **replaced);

/** Installs `body` as the direct entry of `owner.name`. */
template <FastBody body>
void install_fast(pybind11::handle owner, const char *name) {
    install_direct_entry(owner, name, DirectEntry{&FastEntry<body>::call, &FastEntry<body>::method_call},
                         &FastEntry<body>::replaced);
}

/**
 * Runs `make`, which may throw as pybind11 code does: a Python error that it
 * raised stays set, any other exception becomes a hand-over to pybind11, which
 * then translates it the ordinary way.
 */
template <class Make>
PyObject *guarded(Make &&make) noexcept {
    try {
        return make();
    } catch (pybind11::error_already_set &error) {
        error.restore();
        return nullptr;
    } catch (...) {
        return nullptr;
    }
}

/**
 * The bytes of a key or pointer given as an exact `str` or `bytes`; false for
 * anything else (subclasses, `bytearray`, a `str` with a lone surrogate, which
 * has no UTF-8 form), which the pybind11 overloads judge instead.
 */
inline bool plain_text(PyObject *object, const char **bytes, Py_ssize_t *length) {
    if (PyUnicode_CheckExact(object)) {
        if (PyUnicode_IS_COMPACT_ASCII(object)) {  // its characters are its UTF-8 form: no call to ask for it
            *bytes = static_cast<const char *>(PyUnicode_DATA(object));
            *length = PyUnicode_GET_LENGTH(object);
            return true;
        }
        *bytes = PyUnicode_AsUTF8AndSize(object, length);
        if (*bytes == nullptr) {
            PyErr_Clear();
            return false;
        }
        return true;
    }
    if (PyBytes_CheckExact(object)) {
        *bytes = PyBytes_AS_STRING(object);
        *length = PyBytes_GET_SIZE(object);
        return true;
    }
    return false;
}

/**
 * A position given as an exact, non-negative `int` (not `bool`) that fits
 * Py_ssize_t; negative (-1 for anything else) otherwise. An `int` of one
 * digit, every position below 2**30, is read in place without a call.
 */
inline Py_ssize_t plain_position(PyObject *object) {
    if (!PyLong_CheckExact(object)) {
        return -1;
    }
    const auto *integer = reinterpret_cast<PyLongObject *>(object);
    if (PyUnstable_Long_IsCompact(integer)) {
        return PyUnstable_Long_CompactValue(integer);
    }
    const Py_ssize_t position = PyLong_AsSsize_t(object);
    if (position == -1 && PyErr_Occurred() != nullptr) {
        PyErr_Clear();
    }
    return position;
}

/**
 * `name` as an interned str, kept for the process's lifetime. Attribute names
 * written in code are interned, so a look-up can tell them by identity.
 */
inline PyObject *interned(const char *name) {
    PyObject *text = PyUnicode_InternFromString(name);
    if (text == nullptr) {
        throw pybind11::error_already_set();
    }
    return text;
}

/** Throws unless `cls` looks attributes up the generic way, which a look-up of our own falls back to. */
inline void require_generic_getattro(PyTypeObject *cls) {
    if (cls->tp_getattro != PyObject_GenericGetAttr) {
        throw std::runtime_error(std::string("ravik: ") + cls->tp_name + " has an attribute look-up of its own");
    }
}

#endif
