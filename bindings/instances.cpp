#include "instances.h"

#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace {

ModuleTypes &cache() {
    static ModuleTypes types;
    return types;
}

// The handles built by wrap_in_instance assume pybind11's simple layout: one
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

const ModuleTypes &module_types() { return cache(); }

void cache_module_types(const ModuleTypes &registered) {
    require_simple_layout(registered.value);
    require_simple_layout(registered.document);
    for (PyTypeObject *cls : {registered.value, registered.document, registered.type}) {
        make_immutable(cls);
        Py_INCREF(cls);
    }
    for (PyObject *member : registered.type_members) {
        Py_INCREF(member);
    }
    cache() = registered;
}

void refuse_pickling(const char *class_name) {
    throw py::type_error(std::string("cannot pickle '") + class_name + "' object");
}
