#include "type.h"

#include <stdexcept>

namespace py = pybind11;

namespace {

// The comparison slot that the pybind11 `__eq__` and `__ne__` filled.
richcmpfunc &replaced_comparison() {
    static richcmpfunc slot = nullptr;
    return slot;
}

// The type code of one of the registered members; -1 for anything else (an
// equal member made by `Type(code)` included, which pybind11 compares).
int member_code(PyObject *object) {
    const ModuleTypes &types = module_types();
    for (int code = RAVIK_NULL; code <= RAVIK_OBJECT; ++code) {
        if (types.type_members[code] == object) {
            return code;
        }
    }
    return -1;
}

// A member against a member or an exact int, for == and !=, by value as the
// pybind11 operators compare; everything else is theirs.
PyObject *compare_slot(PyObject *left, PyObject *right, int op) {
    const int code = member_code(left);
    if (code >= 0 && (op == Py_EQ || op == Py_NE)) {
        int other = member_code(right);
        bool known = other >= 0;
        if (!known && PyLong_CheckExact(right)) {
            int overflow = 0;
            const long value = PyLong_AsLongAndOverflow(right, &overflow);
            known = overflow == 0 && !(value == -1 && PyErr_Occurred() != nullptr);
            other = known && value == code ? code : -1;
        }
        if (known) {
            return PyBool_FromLong((code == other) == (op == Py_EQ));
        }
    }
    return replaced_comparison()(left, right, op);
}

}  // namespace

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

void install_type_comparison(py::enum_<ravik_type_t> &type_enum) {
    auto *cls = reinterpret_cast<PyTypeObject *>(type_enum.ptr());
    if (cls->tp_richcompare == nullptr) {
        throw std::runtime_error("ravik: Type lacks the comparison its __eq__ should have filled");
    }
    replaced_comparison() = cls->tp_richcompare;
    cls->tp_richcompare = compare_slot;
}
