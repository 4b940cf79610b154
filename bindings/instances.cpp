#include "instances.h"

#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace {

// The interpreter that filled `RegisteredTypes::types`, by its id, which no
// later interpreter reuses; -1 while none has.
std::int64_t &owning_interpreter() {
    static std::int64_t id = -1;
    return id;
}

std::int64_t this_interpreter() { return PyInterpreterState_GetID(PyInterpreterState_Get()); }

// The instances built by InlinePayload assume pybind11's simple layout: one
// registered C++ type per class and a holder that fits beside the pointer.
void require_simple_layout(PyTypeObject *cls) {
    const auto *info = py::detail::get_type_info(cls);
    if (info == nullptr || !info->simple_type ||
        info->holder_size_in_ptrs > py::detail::instance_simple_holder_in_ptrs()) {
        throw std::runtime_error("ravik: unexpected instance layout of a registered class");
    }
}

// The interpreter refuses `__class__` assignment to or from an immutable type,
// and refuses setting attributes on it. pybind11 has no option for the flag,
// so it is set once every member is in place.
void make_immutable(PyTypeObject *cls) {
    cls->tp_flags |= Py_TPFLAGS_IMMUTABLETYPE;
    PyType_Modified(cls);
}

}  // namespace

void refuse_second_interpreter() {
    const std::int64_t owner = owning_interpreter();
    if (owner != -1 && owner != this_interpreter()) {
        throw py::import_error(
            "module ravik was first loaded in another interpreter of this process and works in that one only");
    }
}

void cache_module_types(const ModuleTypes &registered) {
    refuse_second_interpreter();
    require_simple_layout(registered.value);
    require_simple_layout(registered.document);
    for (PyTypeObject *cls : {registered.value, registered.document, registered.type}) {
        make_immutable(cls);
        Py_INCREF(cls);
    }
    for (PyObject *member : registered.type_members) {
        Py_INCREF(member);
    }
    RegisteredTypes::types = registered;
    owning_interpreter() = this_interpreter();
}

void refuse_pickling(const char *class_name) {
    throw py::type_error(std::string("cannot pickle '") + class_name + "' object");
}
