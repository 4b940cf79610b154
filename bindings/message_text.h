// Quoting caller-supplied bytes in exception messages.
#ifndef RAVIK_BINDINGS_MESSAGE_TEXT_H
#define RAVIK_BINDINGS_MESSAGE_TEXT_H

#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

/**
 * `bytes` as text for an exception message. A key, pointer or path given as
 * `bytes` need not be UTF-8, and a message that is not UTF-8 cannot become a
 * Python exception at all: the interpreter would raise UnicodeDecodeError in
 * place of the KeyError or RuntimeError meant. Such bytes are shown as \xNN
 * escapes; so is a NUL, since the message travels as a C string and would
 * end there. Everything else is returned unchanged. Only failure paths call this.
 */
inline std::string message_text(std::string_view bytes) {
    PyObject *decoded = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "backslashreplace");
    Py_ssize_t length = 0;
    const char *utf8 = decoded != nullptr ? PyUnicode_AsUTF8AndSize(decoded, &length) : nullptr;
    if (utf8 == nullptr) {
        PyErr_Clear();
        Py_XDECREF(decoded);
        return "<unprintable>";
    }
    std::string text;
    text.reserve(static_cast<std::size_t>(length));
    for (std::string_view::size_type i = 0; i < static_cast<std::size_t>(length); ++i) {
        if (utf8[i] == '\0') {
            text += "\\x00";
        } else {
            text += utf8[i];
        }
    }
    Py_DECREF(decoded);
    return text;
}

#endif
