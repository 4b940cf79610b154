#include "fast_calls.h"

#include <cstddef>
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

// `type`, a static type of this module, made ready on its first use.
PyTypeObject *readied(PyTypeObject &type) {
    if (!PyType_HasFeature(&type, Py_TPFLAGS_READY) && PyType_Ready(&type) < 0) {
        throw py::error_already_set();
    }
    return &type;
}

// A static type with only its object header set, every slot empty: written
// apart so that the slots are value-initialised rather than left out of a
// brace list one by one.
PyTypeObject blank_type() {
    PyTypeObject type{};
    type.ob_base = PyVarObject{PyObject_HEAD_INIT(nullptr) 0};
    return type;
}

// --- Direct methods ------------------------------------------------------------
//
// pybind11 puts a method in its class as an `instancemethod` around a builtin
// function. The interpreter calls `v.m(...)` without binding only when the
// class member's type declares the method-descriptor protocol, which
// `instancemethod` does not: every such call would allocate a bound method
// and release it again, costing more than most reads. A direct method is an
// `instancemethod` in every other respect (its own type derives from it: the
// same `__func__`, `__get__`, `__call__` and, through its function, `__doc__`
// and `__name__`), and adds that protocol and a vectorcall entry, so that
// `v.m(...)` reaches the direct entry with `v` as its first argument. Read
// without a call, `v.m` is still the bound method it was, and `Value.m` the
// builtin function.

struct DirectMethod {
    PyInstanceMethodObject base;
    // The entry's own vectorcall, so that a call reaches the body in one step.
    vectorcallfunc vectorcall;
};

// The function's docstring, as `instancemethod.__doc__` gives it: the type's
// own would otherwise be found first.
PyObject *direct_method_doc(PyObject *self, void *) {
    return PyObject_GetAttrString(reinterpret_cast<DirectMethod *>(self)->base.func, "__doc__");
}

// As for an `instancemethod`: bound to an instance, a bound method; read from
// the class, the member itself, which pybind11's metaclass hands out for an
// `instancemethod` (it knows only that exact type).
PyObject *direct_method_get(PyObject *self, PyObject *object, PyObject *) {
    if (object == nullptr) {
        return Py_NewRef(self);
    }
    return PyMethod_New(reinterpret_cast<DirectMethod *>(self)->base.func, object);
}

int direct_method_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(reinterpret_cast<DirectMethod *>(self)->base.func);
    return 0;
}

PyGetSetDef direct_method_getset[] = {
    {"__doc__", direct_method_doc, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject *direct_method_type() {
    static PyTypeObject type = [] {
        PyTypeObject made = blank_type();
        made.tp_name = "ravik.instancemethod";
        made.tp_basicsize = sizeof(DirectMethod);
        made.tp_flags =
            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_HAVE_VECTORCALL;
        made.tp_vectorcall_offset = offsetof(DirectMethod, vectorcall);
        made.tp_traverse = direct_method_traverse;
        made.tp_descr_get = direct_method_get;
        made.tp_getset = direct_method_getset;
        made.tp_base = &PyInstanceMethod_Type;
        return made;
    }();
    return readied(type);
}

py::object direct_method(py::handle function, vectorcallfunc entry) {
    DirectMethod *method = PyObject_GC_New(DirectMethod, direct_method_type());
    if (method == nullptr) {
        throw py::error_already_set();
    }
    method->base.func = Py_NewRef(function.ptr());
    method->vectorcall = entry;
    PyObject_GC_Track(method);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(method));
}

// --- Direct properties -----------------------------------------------------------
//
// A property reads `v.p` by calling its getter as a Python callable. A direct
// property is a `property` in every respect (its own type derives from it:
// the same `fget`, `fset`, `fdel`, setting and deleting, and the docstring it
// was given) but calls the direct entry at once when read from an instance.
// The fields after the property's own hold that entry and the docstring,
// which `property` keeps elsewhere for a type of its own.

struct DirectPropertyFields {
    PyCFunctionFastWithKeywords entry;
    PyObject *doc;
};

Py_ssize_t direct_property_fields_at() {
    const Py_ssize_t align = alignof(DirectPropertyFields);
    return (PyProperty_Type.tp_basicsize + align - 1) / align * align;
}

DirectPropertyFields *direct_property_fields(PyObject *self) {
    return reinterpret_cast<DirectPropertyFields *>(reinterpret_cast<char *>(self) + direct_property_fields_at());
}

PyObject *direct_property_get(PyObject *self, PyObject *object, PyObject *type) {
    PyCFunctionFastWithKeywords entry = direct_property_fields(self)->entry;
    if (object == nullptr || object == Py_None || entry == nullptr) {
        return PyProperty_Type.tp_descr_get(self, object, type);
    }
    return entry(nullptr, &object, 1, nullptr);
}

PyObject *direct_property_doc(PyObject *self, void *) {
    PyObject *doc = direct_property_fields(self)->doc;
    return Py_NewRef(doc != nullptr ? doc : Py_None);
}

// `property.__init__` hands a subtype's docstring over through this.
int direct_property_set_doc(PyObject *self, PyObject *doc, void *) {
    Py_XSETREF(direct_property_fields(self)->doc, Py_XNewRef(doc));
    return 0;
}

int direct_property_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(direct_property_fields(self)->doc);
    return PyProperty_Type.tp_traverse(self, visit, arg);
}

void direct_property_dealloc(PyObject *self) {
    Py_CLEAR(direct_property_fields(self)->doc);
    PyProperty_Type.tp_dealloc(self);
}

PyGetSetDef direct_property_getset[] = {
    {"__doc__", direct_property_doc, direct_property_set_doc, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject *direct_property_type() {
    static PyTypeObject type = [] {
        PyTypeObject made = blank_type();
        made.tp_name = "ravik.property";
        made.tp_basicsize = direct_property_fields_at() + static_cast<Py_ssize_t>(sizeof(DirectPropertyFields));
        made.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
        made.tp_traverse = direct_property_traverse;
        made.tp_clear = PyProperty_Type.tp_clear;
        made.tp_dealloc = direct_property_dealloc;
        made.tp_descr_get = direct_property_get;
        made.tp_getset = direct_property_getset;
        made.tp_base = &PyProperty_Type;
        return made;
    }();
    return readied(type);
}

py::object direct_property(py::handle attribute, py::handle function, PyCFunctionFastWithKeywords entry) {
    auto *type = reinterpret_cast<PyObject *>(direct_property_type());
    py::object made =
        py::reinterpret_borrow<py::object>(type)(function, py::none(), py::none(), attribute.attr("__doc__"));
    direct_property_fields(made.ptr())->entry = entry;
    return made;
}

py::object replacement(py::handle attribute, Wrapping wrapping, py::handle function, DirectEntry entry) {
    switch (wrapping) {
        case Wrapping::method: return direct_method(function, entry.method_call);
        case Wrapping::property_getter: return direct_property(attribute, function, entry.call);
        case Wrapping::module_function: break;
    }
    return py::reinterpret_borrow<py::object>(function);
}

}  // namespace

void install_direct_entry(py::handle owner, const char *name, DirectEntry entry, PyObject **replaced) {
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
    auto *definition = new PyMethodDef{old_definition->ml_name,
                                       reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry.call)),
                                       METH_FASTCALL | METH_KEYWORDS, old_definition->ml_doc};
    py::object module_name = function.attr("__module__");
    auto direct = py::reinterpret_steal<py::object>(
        PyCMethod_New(definition, PyCFunction_GET_SELF(function.ptr()), module_name.ptr(), nullptr));
    if (!direct) {
        throw py::error_already_set();
    }
    py::object wrapped = replacement(attribute, wrapping, direct, entry);
    if (!wrapped) {
        throw py::error_already_set();
    }
    *replaced = function.release().ptr();
    py::setattr(owner, name, wrapped);
}
