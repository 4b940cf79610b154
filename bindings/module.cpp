// Registration of everything Python sees in `ravik`. The order matters: it
// fixes the overload order of Value.__getitem__ (text before integer) and
// each rendered signature can only name types registered before it. Both
// classes are therefore created before any member is added, so that
// Document.root renders its result as ravik.Value.
//
// Members take `self` as ValueArg or DocumentArg rather than as a pointer to
// the payload: pybind11 hands None over as a null pointer, while these
// refuse None and instances that were never initialised, which then match no
// registered form (TypeError).
#include <memory>
#include <string>
#include <type_traits>

#include <pybind11/pybind11.h>

#include "document.h"
#include "handles.h"
#include "ravik.h"
#include "repr.h"
#include "value.h"

namespace py = pybind11;

namespace {

// `self` of `__repr__`, refused by hand rather than by overload resolution:
// pybind11 words an "incompatible arguments" error with the repr of each
// argument, which for a wrong `self` would call this same `__repr__` again,
// without end.
template <class Payload>
const Payload &repr_self(py::handle self, const char *class_name) {
    PyTypeObject *type = std::is_same_v<Payload, PyValue> ? module_types().value : module_types().document;
    const void *payload = payload_of(self, type);
    if (payload == nullptr) {
        throw py::type_error(std::string("__repr__() needs an initialised ravik.") + class_name);
    }
    return *static_cast<const Payload *>(payload);
}

}  // namespace

PYBIND11_MODULE(ravik, m) {
    m.doc() = "ravik: high performance JSON parser C11 bindings";

    py::enum_<ravik_type_t> type_enum(m, "Type");
    type_enum.value("NULL", RAVIK_NULL)
        .value("BOOL", RAVIK_BOOL)
        .value("NUMBER", RAVIK_NUMBER)
        .value("STRING", RAVIK_STRING)
        .value("ARRAY", RAVIK_ARRAY)
        .value("OBJECT", RAVIK_OBJECT)
        .export_values();

    py::class_<PyDocument, std::shared_ptr<PyDocument>> document(m, "Document");
    py::class_<PyValue> value(m, "Value");
    cache_module_types(value, document, type_enum);

    document.def_property_readonly("is_valid", [](DocumentArg self) { return self->is_valid(); })
        .def_property_readonly("error", [](DocumentArg self) { return self->error(); })
        .def_property_readonly("error_offset", [](DocumentArg self) { return self->error_offset(); })
        .def_property_readonly("root", &document_root)
        .def("__repr__", [](py::handle self) { return document_repr(repr_self<PyDocument>(self, "Document")); });

    value.def_property_readonly("type", [](ValueArg self) { return TypeMember{self->type()}; })
        .def_property_readonly("is_null", [](ValueArg self) { return self->is_null(); })
        .def("get_bool", [](ValueArg self) { return self->get_bool(); })
        .def("get_num", [](ValueArg self) { return self->get_num(); })
        .def("get_int", [](ValueArg self) { return self->get_int(); })
        .def("get_str", [](ValueArg self) { return self->get_str(); })
        .def("size", [](ValueArg self) { return self->size(); })
        .def("get", [](ValueArg self, std::string_view key) { return self->get(key); })
        .def("get_index", [](ValueArg self, std::size_t position) { return self->get_index(position); })
        .def("pointer", [](ValueArg self, std::string_view text) { return self->pointer(text); })
        .def("__len__", [](ValueArg self) { return self->size(); })
        .def("__getitem__", [](ValueArg self, std::string_view key) { return self->get(key); })
        .def("__getitem__", [](ValueArg self, std::size_t position) { return self->get_index(position); })
        .def("__contains__", [](ValueArg self, std::string_view key) { return self->contains(key); })
        .def("keys", [](ValueArg self) { return self->keys(); })
        .def("values", [](ValueArg self) { return self->values(); })
        .def("items", [](ValueArg self) { return self->items(); })
        .def("__repr__", [](py::handle self) { return value_repr(repr_self<PyValue>(self, "Value")); });

    m.def("parse", &parse);
    m.def("read_file", &read_file);
}
