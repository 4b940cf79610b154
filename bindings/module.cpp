// Registration of everything Python sees in `ravik`. The order matters: it
// fixes the overload order of Value.__getitem__ (text before integer) and
// each rendered signature can only name types registered before it. Both
// classes are therefore created before any member is added, so that
// Document.root renders its result as ravik.Value.
#include <memory>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "document.h"
#include "ravik.h"
#include "type_member.h"
#include "value.h"

namespace py = pybind11;

PYBIND11_MODULE(ravik, m) {
    m.doc() = "ravik: high performance JSON parser C11 bindings";

    py::enum_<ravik_type_t>(m, "Type")
        .value("NULL", RAVIK_NULL)
        .value("BOOL", RAVIK_BOOL)
        .value("NUMBER", RAVIK_NUMBER)
        .value("STRING", RAVIK_STRING)
        .value("ARRAY", RAVIK_ARRAY)
        .value("OBJECT", RAVIK_OBJECT)
        .export_values();

    py::class_<PyDocument, std::shared_ptr<PyDocument>> document(m, "Document");
    py::class_<PyValue> value(m, "Value");

    document.def_property_readonly("is_valid", &PyDocument::is_valid)
        .def_property_readonly("error", &PyDocument::error)
        .def_property_readonly("error_offset", &PyDocument::error_offset)
        .def_property_readonly("root", &document_root);

    value.def_property_readonly("type", [](const PyValue &self) { return TypeMember{self.type()}; })
        .def_property_readonly("is_null", &PyValue::is_null)
        .def("get_bool", &PyValue::get_bool)
        .def("get_num", &PyValue::get_num)
        .def("get_int", &PyValue::get_int)
        .def("get_str", &PyValue::get_str)
        .def("size", &PyValue::size)
        .def("get", &PyValue::get)
        .def("get_index", &PyValue::get_index)
        .def("pointer", &PyValue::pointer)
        .def("__len__", &PyValue::size)
        .def("__getitem__", &PyValue::get)
        .def("__getitem__", &PyValue::get_index)
        .def("__contains__", &PyValue::contains)
        .def("keys", &PyValue::keys)
        .def("values", &PyValue::values)
        .def("items", &PyValue::items);

    m.def("parse", &parse);
    m.def("read_file", &read_file);
}
