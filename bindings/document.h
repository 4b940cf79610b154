// The Python `Document`: one parsed text or file, owned for as long as any
// `Document` or `Value` object refers to it; the entry points that make one,
// with the casters of their arguments, of `self` and of the new document.
#ifndef RAVIK_BINDINGS_DOCUMENT_H
#define RAVIK_BINDINGS_DOCUMENT_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <pybind11/pybind11.h>

#include "instances.h"
#include "ravik.h"

/**
 * The argument of `parse`: a `bytes` or `str` is kept by reference and read in
 * place (a `str` through its UTF-8 form, which it caches and owns for its
 * lifetime); a `bytearray` can change after the call, so it is copied.
 */
struct TextInput {
    /** The immutable object whose buffer is read in place; empty for a copy. */
    pybind11::object owner;
    /** The bytes inside `owner`, when it is set. */
    std::string_view bytes;
    /** The private copy of a `bytearray`. */
    std::string copy;
};

/**
 * Payload of a Python `Document`, held inside the Python object itself
 * (`InlinePayload`). The core document points into the parsed bytes, which
 * `source` keeps alive or `text` holds (for a short string inside this
 * object), so a PyDocument is made once in place and never moved or copied
 * afterwards.
 */
struct PyDocument {
    /** The parsed document; null only before the entry point stores it. */
    ravik_doc_t *doc = nullptr;
    /** Whether destruction releases `doc`. */
    bool owns_doc = true;
    /** How many of `held` are taken; beside the flag, where the record has room to spare. */
    mutable std::uint8_t held_count = 0;
    /** For `parse` of a `bytearray`: the private copy of the input that the core reads in place. */
    std::string text;
    /** For `parse` of `bytes` or `str`: the Python object whose bytes the core reads in place. */
    pybind11::object source;
    /** The bytes to parse, inside `source` or `text`. */
    std::string_view input;

    /**
     * Objects with at least this many members get a key index once they have
     * been looked up `index_after_lookups` times. From about this size a scan
     * to the middle of the object costs more than hashing the key and checking
     * the slot it names; but building the index costs about as much as that
     * many scans, so an object read a few times only (a record parsed for
     * some of its fields) is scanned, and the index waits for a run of
     * lookups.
     */
    static constexpr std::uint32_t indexed_members = 16;
    static constexpr std::uint32_t index_after_lookups = 8;
    /**
     * A large object, by its tape index, with its lookups so far and, once
     * they are enough, its key index. Left unset until taken, so that a
     * document that looks up no large object spends nothing on clearing them.
     */
    struct KeyIndex {
        std::uint32_t object;
        std::uint32_t lookups;
        ravik_key_index_t *index;
    };
    /** The entries of the large objects looked up after those in `held`, by tape index; made on the first such
     * lookup. Its entries never move. */
    mutable std::unique_ptr<std::unordered_map<std::uint32_t, KeyIndex>> more_entries;
    /** The entry in `more_entries` looked up last (null before any): lookups mostly come in runs on one object. */
    mutable KeyIndex *last_more = nullptr;
    /**
     * The entries of the first large objects looked up, held here: a document
     * read in a few objects (a record and the ones nested in it, the steps
     * of a pointer) allocates nothing for them and finds them without the
     * map's look-up, which divides. Last in the record, so that a document
     * with no such lookup never touches them.
     */
    static constexpr int held_entries = 4;
    mutable KeyIndex held[held_entries];

    /** Takes over a text to be parsed; `doc` is set once the object has its final address. */
    explicit PyDocument(TextInput &&source_text);
    /**
     * Keeps a new reference to `owner`, an immutable object holding `bytes`,
     * to parse them in place; `doc` is set as above. Taken bare, so that no
     * emptied temporary is left to release after the move.
     */
    PyDocument(PyObject *owner, std::string_view bytes);
    /** Takes over a document parsed from a file, which owns its own buffer. */
    explicit PyDocument(ravik_doc_t *parsed);
    /** Releases the core document before the bytes it may point into. */
    ~PyDocument();

    PyDocument(const PyDocument &) = delete;
    PyDocument &operator=(const PyDocument &) = delete;

    /** True when a document exists and parsed successfully. */
    bool is_valid() const;
    /** Message of the document's error code; "success" for a valid document. */
    const char *error() const;
    /** Byte offset where the parse stopped; 0 for a valid document. */
    std::uint64_t error_offset() const;

    /**
     * `ravik_obj_get` on `object` of this document: a scan for small objects
     * and for the first lookups of a large one, its key index from then on.
     * Inline, so that a small object (most lookups) goes to its scan with
     * no more than a look at its count.
     */
    ravik_value_t member(ravik_value_t object, std::string_view key) const noexcept {
        const ravik_node_t &node = object.doc->tape[object.index];
        if (ravik_node_type(&node) != RAVIK_OBJECT || ravik_node_count(&node) < indexed_members) {
            return ravik_obj_get(object, key.data(), key.size());
        }
        return large_member(object, key);
    }

private:
    /** `member` in an object of `indexed_members` or more. */
    ravik_value_t large_member(ravik_value_t object, std::string_view key) const noexcept;
    /** The entry of the large object at tape index `object`, made on its first lookup; null when no memory. */
    KeyIndex *entry_for(std::uint32_t object) const noexcept;
};

/**
 * The argument of `read_file`: the path as the bytes `open()` would hand to
 * the system. `bytes` and `bytearray` are taken unchanged, a `str` is encoded
 * as `os.fsencode` does (so a name that is not UTF-8, listed by `os.listdir`
 * with its odd bytes as surrogate escapes, names the same file again), and an
 * `os.PathLike` gives its `__fspath__`.
 */
struct FilePath {
    std::string bytes;
};

/** A new `Document` object on its way to Python. */
struct NewDocument {
    pybind11::object document;
};

/** Parses `text` into a new document; raises only when no document can be made. */
NewDocument parse(TextInput text);

/**
 * `parse` of an exact `bytes` or `str`, `owner`, whose UTF-8 form is `bytes`:
 * the new `Document` object, or null with an error set or, should no
 * document be had, with none.
 */
PyObject *parse_in_place(PyObject *owner, std::string_view bytes) noexcept;

/** Reads and parses the file at `path`; raises when it cannot be read. */
NewDocument read_file(const FilePath &path);

/** `<ravik.Document valid, N bytes, root TYPE>` or `<ravik.Document invalid: error at byte N>`. */
std::string document_repr(const PyDocument &document);

/** `self` of a `Document` member: the payload of an initialised `Document`. */
struct DocumentArg {
    const PyDocument *payload = nullptr;
    const PyDocument *operator->() const { return payload; }
    const PyDocument &operator*() const { return *payload; }
};

/** Adds the members of `Document`. */
void define_document_members(pybind11::class_<PyDocument, std::shared_ptr<PyDocument>> &document);

/** Gives `Document.root` and `module.parse` their direct entries (fast_calls.h). */
void install_document_direct_entries(pybind11::class_<PyDocument, std::shared_ptr<PyDocument>> &document,
                                     pybind11::module_ &module);

namespace pybind11::detail {

template <>
struct type_caster<TextInput> {
    PYBIND11_TYPE_CASTER(TextInput, const_name("str"));

    bool load(handle source, bool) {
        PyObject *object = source.ptr();
        if (PyBytes_Check(object)) {
            value.bytes =
                std::string_view(PyBytes_AS_STRING(object), static_cast<std::size_t>(PyBytes_GET_SIZE(object)));
        } else if (PyUnicode_Check(object)) {
            Py_ssize_t size = 0;
            const char *utf8 = PyUnicode_AsUTF8AndSize(object, &size);
            if (utf8 == nullptr) {  // a lone surrogate has no UTF-8 form
                PyErr_Clear();
                return false;
            }
            value.bytes = std::string_view(utf8, static_cast<std::size_t>(size));
        } else if (PyByteArray_Check(object)) {
            value.copy.assign(PyByteArray_AS_STRING(object), static_cast<std::size_t>(PyByteArray_GET_SIZE(object)));
            return true;
        } else {
            return false;
        }
        value.owner = reinterpret_borrow<pybind11::object>(source);
        return true;
    }
};

// Whether `object`'s type has `__fspath__`, as `os.fspath` looks it up.
inline bool is_path_like(PyObject *object) {
    PyObject *fspath = nullptr;
    const int found =
        PyObject_GetOptionalAttrString(reinterpret_cast<PyObject *>(Py_TYPE(object)), "__fspath__", &fspath);
    Py_XDECREF(fspath);
    if (found < 0) {
        PyErr_Clear();
    }
    return found > 0;
}

template <>
struct type_caster<FilePath> {
    PYBIND11_TYPE_CASTER(FilePath, const_name("str"));

    bool load(handle source, bool) {
        PyObject *object = source.ptr();
        if (PyByteArray_Check(object)) {
            value.bytes.assign(PyByteArray_AS_STRING(object), static_cast<std::size_t>(PyByteArray_GET_SIZE(object)));
            return true;
        }
        if (!PyUnicode_Check(object) && !PyBytes_Check(object) && !is_path_like(object)) {
            return false;
        }
        // A str or bytes; what a `__fspath__` raises, or a result of another
        // type, reaches the caller as it would from open().
        auto path = reinterpret_steal<pybind11::object>(PyOS_FSPath(object));
        if (!path) {
            throw error_already_set();
        }
        if (PyUnicode_Check(path.ptr())) {
            path = reinterpret_steal<pybind11::object>(PyUnicode_EncodeFSDefault(path.ptr()));
            if (!path) {  // a lone surrogate that stands for no byte
                PyErr_Clear();
                return false;
            }
        }
        value.bytes.assign(PyBytes_AS_STRING(path.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(path.ptr())));
        return true;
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
struct type_caster<NewDocument> {
    PYBIND11_TYPE_CASTER(NewDocument, const_name<PyDocument>());

    bool load(handle, bool) { return false; }

    static handle cast(NewDocument made, return_value_policy, handle) { return made.document.release(); }
};

}  // namespace pybind11::detail

#endif
