#include "type.h"

namespace py = pybind11;

py::enum_<ravik_type_t> define_type(py::module_ &module) {
    py::enum_<ravik_type_t> type_enum(module, "Type");
    for (int code = RAVIK_NULL; code <= RAVIK_OBJECT; ++code) {
        type_enum.value(type_names[code], static_cast<ravik_type_t>(code));
    }
    type_enum.export_values();
    return type_enum;
}
