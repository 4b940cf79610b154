/*
 * Builds Python `Document` objects around parsed core documents, answers their attributes and
 * speeds up repeated key lookups in large objects. Text goes through `parse` or `parse_in_place`,
 * which create the Python object first and parse inside it; `read_file` parses first and hands the
 * result over. Lookup counts and key indexes build up in mutable members of the document, so even
 * const lookups write to it. The direct entries at the end repeat the checks of the ordinary
 * bindings and fall back or return null when these fail.
 */
#include "document.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "document_blocks.h"
#include "fast_calls.h"
#include "message_text.h"
#include "type.h"
#include "value.h"

namespace py = pybind11;

// Members initialise in declaration order, `text` and `source` before `input`. For a copied input
// the view must therefore be taken from the member `text`, not from `source_text.copy`, whose
// buffer may not survive the move.
PyDocument::PyDocument(TextInput &&source_text)
    : text(std::move(source_text.copy)),
      source(std::move(source_text.owner)),
      input(source ? source_text.bytes : std::string_view(text)) {}

PyDocument::PyDocument(PyObject *owner, std::string_view bytes)
    : source(py::reinterpret_borrow<py::object>(owner)), input(bytes) {}

// `source`, `text` and `input` stay empty here, and since `doc` is already set, `parse_payload`
// must not run on such an object.
PyDocument::PyDocument(ravik_doc_t *parsed) : doc(parsed) {}

// Indexes go first, then the core document; `source` and `text` are destroyed after this body, so
// the parsed bytes outlast both. Only the first `held_count` slots are visited because the rest
// were never initialised.
PyDocument::~PyDocument() {
    for (int i = 0; i < held_count; ++i) {
        ravik_key_index_free(held[i].index);
    }
    if (more_entries) {
        for (auto &entry : *more_entries) {
            ravik_key_index_free(entry.second.index);
        }
    }
    if (doc != nullptr && owns_doc) {
        ravik_doc_free(doc);
    }
}

bool PyDocument::is_valid() const { return doc != nullptr && doc->valid != 0; }

const char *PyDocument::error() const {
    if (doc == nullptr) {
        return "empty document";
    }
    return ravik_error_str(doc->error);
}

std::uint64_t PyDocument::error_offset() const { return doc == nullptr ? 0 : doc->error_offset; }

// Tries the taken slots, then a free slot, then the last map entry, then the map. Slots are never
// given back, so the first four large objects keep theirs and a fifth goes to the map.
PyDocument::KeyIndex *PyDocument::entry_for(std::uint32_t object) const noexcept {
    for (int i = 0; i < held_count; ++i) {
        if (held[i].object == object) {
            return &held[i];
        }
    }
    if (held_count < held_entries) {
        held[held_count] = KeyIndex{object, 0, nullptr};
        return &held[held_count++];
    }
    if (last_more != nullptr && last_more->object == object) {
        return last_more;
    }
    try {
        if (!more_entries) {
            more_entries = std::make_unique<std::unordered_map<std::uint32_t, KeyIndex>>();
        }
        KeyIndex &entry = (*more_entries)[object];  // made cleared
        entry.object = object;
        // Safe to keep across later insertions: rehashing an `unordered_map` does not move its
        // elements.
        last_more = &entry;
        return &entry;
    } catch (...) {  // no memory for the entry: scan
        return nullptr;
    }
}

ravik_value_t PyDocument::large_member(ravik_value_t object, std::string_view key) const noexcept {
    KeyIndex *entry = entry_for(object.index);
    if (entry == nullptr) {
        return ravik_obj_get(object, key.data(), key.size());
    }
    // Lookups 1 to 7 scan; the eighth raises the count to 8, builds the index and is already
    // answered from it. Once an index exists, the short-circuit stops the counting. After a failed
    // build the count stays past the threshold, so the next lookup tries again.
    if (entry->index == nullptr && ++entry->lookups >= index_after_lookups) {
        entry->index = ravik_key_index_new(object);  // null when no memory: scan again next time
    }
    return entry->index != nullptr ? ravik_key_index_get(entry->index, key.data(), key.size())
                                   : ravik_obj_get(object, key.data(), key.size());
}

namespace {

// Parses the input of the new `Document` object `made`, now at its final address.
bool parse_payload(PyObject *made) {
    PyDocument &document = *InlinePayload<PyDocument>::storage(made);
    const auto *bytes = reinterpret_cast<const uint8_t *>(document.input.data());
    document.doc = ravik_parse_hooked(bytes, document.input.size(), document_hooks());
    // Non-null means only that a document exists: a text with a syntax error also passes, and is
    // told apart later by `is_valid`.
    return document.doc != nullptr;
}

}  // namespace

NewDocument parse(TextInput text) {
    auto made =
        py::reinterpret_steal<py::object>(InlinePayload<PyDocument>::make(module_types().document, std::move(text)));
    // `made` already owns the object, so throwing here releases it.
    if (!parse_payload(made.ptr())) {
        throw std::runtime_error("failed to allocate document");
    }
    return NewDocument{std::move(made)};
}

PyObject *parse_in_place(PyObject *owner, std::string_view bytes) noexcept {
    PyObject *made = guarded([&] { return InlinePayload<PyDocument>::make(module_types().document, owner, bytes); });
    // A failed `make` leaves null with its error set, whereas a failed parse drops the object and
    // returns null without setting one.
    if (made != nullptr && !parse_payload(made)) {
        Py_CLEAR(made);
    }
    return made;
}

NewDocument read_file(const FilePath &path) {
    // A path with a NUL byte names no file: the C string would end early and
    // open a different file than the one asked for (a ".json" suffix after
    // the NUL would be silently dropped).
    const bool names_a_file = path.bytes.find('\0') == std::string::npos;
    ravik_doc_t *parsed = names_a_file ? ravik_parse_file(path.bytes.c_str()) : nullptr;
    if (parsed == nullptr) {
        throw std::runtime_error("failed to read or parse file: " + message_text(path.bytes));
    }
    try {
        return NewDocument{
            py::reinterpret_steal<py::object>(InlinePayload<PyDocument>::make(module_types().document, parsed))};
    } catch (...) {
        // Until a `PyDocument` has taken `parsed` over, nothing else would free it if creating the
        // Python object throws.
        ravik_doc_free(parsed);
        throw;
    }
}

namespace {

// The root handle of the `Document` object `self`, which the handle keeps
// alive: the getter takes the object itself, not only its payload.
NewValue document_root(const py::object &self) {
    const auto *document = static_cast<const PyDocument *>(payload_of(self, module_types().document));
    if (document == nullptr) {
        // Not an initialised Document: the call matches no registered form.
        throw pybind11::reference_cast_error();
    }
    if (!document->is_valid()) {
        throw std::runtime_error("invalid document");
    }
    return NewValue{self.ptr(), document->doc->root};
}

}  // namespace

std::string document_repr(const PyDocument &document) {
    const ravik_doc_t *doc = document.doc;
    if (doc == nullptr) {
        return "<ravik.Document empty>";
    }
    if (!document.is_valid()) {
        return std::string("<ravik.Document invalid: ") + document.error() + " at byte " +
               std::to_string(doc->error_offset) + ">";
    }
    // The tape is read only after both checks above, since an invalid document may have no usable
    // root.
    const ravik_type_t root_type = ravik_node_type(&doc->tape[doc->root.index]);
    return "<ravik.Document valid, " + std::to_string(doc->input_len) + " bytes, root " + type_names[root_type] + ">";
}

void define_document_members(py::class_<PyDocument, std::shared_ptr<PyDocument>> &document) {
    // The caster of `DocumentArg` refuses an object without a payload, so the lambdas can
    // dereference `self` unchecked.
    document.def_property_readonly("is_valid", [](DocumentArg self) { return self->is_valid(); })
        .def_property_readonly("error", [](DocumentArg self) { return self->error(); })
        .def_property_readonly("error_offset", [](DocumentArg self) { return self->error_offset(); })
        .def_property_readonly("root", &document_root)
        .def("__repr__",
             [](py::handle self) {
                 return document_repr(repr_self<PyDocument>(self, module_types().document, "Document"));
             })
        .def("__reduce_ex__", [](DocumentArg, py::handle) { refuse_pickling("ravik.Document"); });
}

// --- Direct entries (fast_calls.h) ------------------------------------------

namespace {

// Same conditions as `document_root`, but a mismatch or an invalid document gives null with no
// exception raised here.
PyObject *root_entry(PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 1) {
        return nullptr;
    }
    const auto *document = static_cast<const PyDocument *>(payload_of(args[0], module_types().document));
    if (document == nullptr || !document->is_valid()) {
        return nullptr;
    }
    return guarded([&] { return new_value_object(args[0], document->doc->root); });
}

PyObject *parse_entry(PyObject *const *args, Py_ssize_t nargs) {
    const char *bytes = nullptr;
    Py_ssize_t length = 0;
    if (nargs != 1 || !plain_text(args[0], &bytes, &length)) {
        return nullptr;
    }
    // `args[0]` is borrowed; the new document takes its own reference, which keeps `bytes` valid
    // after the call.
    return parse_in_place(args[0], std::string_view(bytes, static_cast<std::size_t>(length)));
}

// `doc.root` and `doc.is_valid` answered in the class's own look-up: a
// `Document` has no instance dictionary and its class is immutable, so its
// properties are all that these names can find.
struct HotNames {
    PyObject *root = nullptr;
    PyObject *is_valid = nullptr;
};

HotNames &hot_names() {
    static HotNames names;
    return names;
}

// Names are compared by pointer, which works for interned strings. An equal string that is not
// interned merely takes the generic path to the same property.
PyObject *document_getattro(PyObject *object, PyObject *name) {
    const auto *document = static_cast<const PyDocument *>(payload_of(object, module_types().document));
    if (document != nullptr) {
        // An invalid document falls through on purpose: the generic look-up reaches the `root`
        // property, which raises "invalid document".
        if (name == hot_names().root && document->is_valid()) {
            PyObject *root = guarded([&] { return new_value_object(object, document->doc->root); });
            // Null with an error set must be returned as it is; null without one goes on to the
            // generic look-up.
            if (root != nullptr || PyErr_Occurred() != nullptr) {
                return root;
            }
        }
        if (name == hot_names().is_valid) {
            return PyBool_FromLong(document->is_valid());
        }
    }
    return PyObject_GenericGetAttr(object, name);
}

}  // namespace

void install_document_direct_entries(py::class_<PyDocument, std::shared_ptr<PyDocument>> &document,
                                     py::module_ &module) {
    install_fast<root_entry>(document, "root");
    install_fast<parse_entry>(module, "parse");
    auto *cls = reinterpret_cast<PyTypeObject *>(document.ptr());
    // Must precede the replacement below, because `document_getattro` hands every other name to
    // `PyObject_GenericGetAttr` and would bypass a different handler.
    require_generic_getattro(cls);
    hot_names() = HotNames{interned("root"), interned("is_valid")};
    cls->tp_getattro = document_getattro;
    // Changing a slot directly bypasses the type's own bookkeeping, so the interpreter has to be
    // told to drop what it cached for the class.
    PyType_Modified(cls);
}
