#include "type.h"

namespace py = pybind11;

py::enum_<ravik_type_t> define_type(py::module_ &module) {
    py::enum_<ravik_type_t> type_enum(module, "Type");
    for (int code = RAVIK_NULL; code <= RAVIK_OBJECT; ++code) {
        type_enum.value(type_names[code], static_cast<ravik_type_t>(code));
    }
    type_enum.export_values();
    // A member pickles as the call that makes it again, `Type(code)`, under
    // every protocol. The enum's own state methods serve protocols 2 and up
    // only: below 2 the interpreter would build an instance of pybind11's
    // common base class, which aborts the process.
    type_enum.def("__reduce_ex__", [](ravik_type_t self, py::handle) {
        return py::make_tuple(py::handle(reinterpret_cast<PyObject *>(module_types().type)),
                              py::make_tuple(static_cast<int>(self)));
    });
    return type_enum;
}
