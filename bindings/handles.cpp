/*
 * Fills one process-wide cache of the module's classes and enum members at registration, which
 * must come before the first `new_value_object`, since that reads its class from the cache.
 */
#include "handles.h"

#include <stdexcept>

#include "value.h"

namespace py = pybind11;

ModuleTypes &module_types() {
    static ModuleTypes types;
    return types;
}

namespace {

// The handles built by wrap_in_instance assume pybind11's simple layout: one
// registered C++ type per class and a holder that fits beside the pointer.
void require_simple_layout(py::handle cls) {
    const auto *info = py::detail::get_type_info(reinterpret_cast<PyTypeObject *>(cls.ptr()));
    if (info == nullptr || !info->simple_type ||
        info->holder_size_in_ptrs > py::detail::instance_simple_holder_in_ptrs()) {
        throw std::runtime_error("ravik: unexpected instance layout of a registered class");
    }
}

}  // namespace

void cache_module_types(py::handle value_class, py::handle document_class, py::handle type_enum) {
    // Both checks come before any write, so a throw leaves the cache as it was.
    require_simple_layout(value_class);
    require_simple_layout(document_class);
    ModuleTypes &types = module_types();
    types.value = reinterpret_cast<PyTypeObject *>(value_class.inc_ref().ptr());
    types.document = reinterpret_cast<PyTypeObject *>(document_class.inc_ref().ptr());
    // Indexed by type code, so the order must follow the `RAVIK_` constants.
    static constexpr const char *names[] = {"NULL", "BOOL", "NUMBER", "STRING", "ARRAY", "OBJECT"};
    for (int code = RAVIK_NULL; code <= RAVIK_OBJECT; ++code) {
        // `release` gives up the reference without dropping it, so the cache keeps the member
        // alive.
        types.type_members[code] = py::object(type_enum.attr(names[code])).release().ptr();
    }
}

PyObject *new_value_object(PyObject *owner, ravik_value_t node) {
    // The payload takes its own reference to `owner`; if allocating the instance throws, `payload`
    // still owns it and gives it back.
    auto payload = std::make_unique<PyValue>(py::reinterpret_borrow<py::object>(owner), node);
    return wrap_in_instance(module_types().value, std::move(payload));
}
