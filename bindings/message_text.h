// Quoting caller-supplied bytes in exception messages.
#ifndef RAVIK_BINDINGS_MESSAGE_TEXT_H
#define RAVIK_BINDINGS_MESSAGE_TEXT_H

#include <string>

#include <pybind11/pybind11.h>

/**
 * `bytes` as text for an exception message. A key, pointer or path given as
 * `bytes` need not be UTF-8, and a message that is not UTF-8 cannot become a
 * Python exception at all: the interpreter would raise UnicodeDecodeError in
 * place of the KeyError or RuntimeError meant. Such bytes are shown as \xNN
 * escapes; valid UTF-8 is returned unchanged. Only failure paths call this.
 */
inline std::string message_text(const std::string &bytes) {
    PyObject *decoded = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "backslashreplace");
    if (decoded == nullptr) {
        PyErr_Clear();
        return "<unprintable>";
    }
    Py_ssize_t length = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(decoded, &length);
    std::string text = utf8 != nullptr ? std::string(utf8, static_cast<size_t>(length)) : std::string("<unprintable>");
    if (utf8 == nullptr) PyErr_Clear();
    Py_DECREF(decoded);
    return text;
}

#endif
