// `str` objects made from the document's text.
//
// The interpreter's UTF-8 decoder is made for text of unknown make: it
// decodes into a buffer of the narrowest kind, widens it when a wider
// character turns up and shrinks it to size at the end. The core hands over
// only well-formed UTF-8, so one quick look at the bytes tells the length in
// characters and the kind, and the text is decoded once into a `str` of its
// final size.
#ifndef RAVIK_BINDINGS_UTF8_TEXT_H
#define RAVIK_BINDINGS_UTF8_TEXT_H

#include <Python.h>

/**
 * A new `str` holding the well-formed UTF-8 `bytes`, equal in value and kind
 * to what `PyUnicode_DecodeUTF8` makes of them; null with MemoryError set
 * when it cannot be had. Bytes that turn out not to be well-formed UTF-8 go
 * to `PyUnicode_DecodeUTF8` itself, which raises as it would.
 */
PyObject *str_from_utf8(const char *bytes, Py_ssize_t length);

/**
 * `str_from_utf8` for an object member's key. A document repeats a few keys
 * in every one of its objects (and a stream of documents repeats them in
 * every line), so a short ASCII key is handed out again from a small table
 * of the ones made last, as a new reference to an equal `str`, instead of
 * being made afresh. The table is only read and written under the
 * interpreter lock, by the one interpreter that may import the module.
 */
PyObject *key_str_from_utf8(const char *bytes, Py_ssize_t length);

#endif
