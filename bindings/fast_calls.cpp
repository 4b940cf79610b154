#include "fast_calls.h"

#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace {

// The builtin function inside what `owner.__dict__[name]` holds, and how to
// wrap a replacement the same way.
enum class Wrapping { module_function, method, property_getter };

py::object attribute_in_dict(py::handle owner, const char *name) {
    py::dict namespace_ =
        PyModule_Check(owner.ptr())
            ? py::reinterpret_borrow<py::dict>(PyModule_GetDict(owner.ptr()))
            : py::reinterpret_steal<py::dict>(PyType_GetDict(reinterpret_cast<PyTypeObject *>(owner.ptr())));
    if (!namespace_.contains(name)) {
        throw std::runtime_error(std::string("ravik: no member ") + name + " to give a direct entry");
    }
    return namespace_[name];
}

py::object replacement(py::handle attribute, Wrapping wrapping, py::handle function) {
    switch (wrapping) {
        case Wrapping::method: return py::reinterpret_steal<py::object>(PyInstanceMethod_New(function.ptr()));
        case Wrapping::property_getter:
            return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyProperty_Type))(
                function, py::none(), py::none(), attribute.attr("__doc__"));
        case Wrapping::module_function: break;
    }
    return py::reinterpret_borrow<py::object>(function);
}

}  // namespace

void install_direct_entry(py::handle owner, const char *name, PyCFunctionFastWithKeywords entry, PyObject **replaced) {
    py::object attribute = attribute_in_dict(owner, name);
    Wrapping wrapping = Wrapping::module_function;
    py::object function = attribute;
    if (PyObject_TypeCheck(attribute.ptr(), &PyProperty_Type)) {
        wrapping = Wrapping::property_getter;
        function = attribute.attr("fget");
    } else if (PyInstanceMethod_Check(attribute.ptr())) {
        wrapping = Wrapping::method;
        function = py::reinterpret_borrow<py::object>(PyInstanceMethod_GET_FUNCTION(attribute.ptr()));
    }
    if (!PyCFunction_Check(function.ptr())) {
        throw std::runtime_error(std::string("ravik: member ") + name + " is not a builtin function");
    }
    // Name and docstring stay pybind11's strings, which live as long as the
    // function record that `__self__` is and the new function holds.
    const PyMethodDef *old_definition = reinterpret_cast<PyCFunctionObject *>(function.ptr())->m_ml;
    auto *definition =
        new PyMethodDef{old_definition->ml_name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry)),
                        METH_FASTCALL | METH_KEYWORDS, old_definition->ml_doc};
    py::object module_name = function.attr("__module__");
    auto direct = py::reinterpret_steal<py::object>(
        PyCMethod_New(definition, PyCFunction_GET_SELF(function.ptr()), module_name.ptr(), nullptr));
    if (!direct) {
        throw py::error_already_set();
    }
    py::object wrapped = replacement(attribute, wrapping, direct);
    if (!wrapped) {
        throw py::error_already_set();
    }
    *replaced = function.release().ptr();
    py::setattr(owner, name, wrapped);
}
