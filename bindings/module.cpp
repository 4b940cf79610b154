// Registration of everything Python sees in `ravik`; each class adds its own
// members (type.cpp, document.cpp, value.cpp). The order matters: it fixes
// the overload order of Value.__getitem__ (text before integer), and each
// rendered signature can only name types registered before it. Both classes
// are therefore created before any member is added, so that Document.root
// renders its result as ravik.Value.
#include <cstdlib>
#include <memory>

#include <pybind11/pybind11.h>

#include "document.h"
#include "instances.h"
#include "ravik.h"
#include "type.h"
#include "value.h"

namespace py = pybind11;

namespace {

PyTypeObject *type_object(py::handle cls) { return reinterpret_cast<PyTypeObject *>(cls.ptr()); }

}  // namespace

PYBIND11_MODULE(ravik, m) {
    refuse_second_interpreter();
    m.doc() = "ravik: high performance JSON parser C11 bindings";

    py::enum_<ravik_type_t> type_enum = define_type(m);
    py::class_<PyDocument, std::shared_ptr<PyDocument>> document(m, "Document");
    py::class_<PyValue> value(m, "Value");
    // Both paths, direct and pybind11's, make instances with the payload inside.
    InlinePayload<PyDocument>::install(type_object(document));
    InlinePayload<PyValue>::install(type_object(value));
    define_document_members(document);
    define_value_members(value);
    m.def("parse", &parse);
    m.def("read_file", &read_file);
    // The tests compare every member with and without its direct entry: with
    // this variable set, pybind11 answers every call, as it did before them.
    if (std::getenv("RAVIK_DISPATCHER_ONLY") == nullptr) {
        install_type_comparison(type_enum);
        install_document_direct_entries(document, m);
        install_value_direct_entries(value);
    }

    ModuleTypes registered{type_object(value), type_object(document), type_object(type_enum)};
    for (int code = RAVIK_NULL; code <= RAVIK_OBJECT; ++code) {
        registered.type_members[code] = type_enum.attr(type_names[code]).ptr();
    }
    cache_module_types(registered);
}
