#include "core/dispatch.hpp"

namespace kv {

void OwnFunction::capture(handle cls) {
    object namespace_ = checked(PyObject_GetAttrString(cls.ptr(), "__dict__"));
    object found = checked(PyObject_GetItem(namespace_.ptr(), name().ptr()));
    object callable;
    if (Py_IS_TYPE(found.ptr(), &PyStaticMethod_Type))
        callable = checked(PyObject_GetAttrString(found.ptr(), "__func__"));
    // Captured once per class, when its module is first imported.
    Py_XSETREF(function_, found.release().ptr());
    Py_XSETREF(static_callable_, callable.release().ptr());
}

namespace {

// The namespace of a class on its MRO (a new reference, or a null object).
// tp_dict holds it, except for the interpreter's static built-in types from
// 3.12 on, whose namespace PyType_GetDict gives.
object namespace_of(PyTypeObject *type) {
#if PY_VERSION_HEX >= 0x030C0000
    return nb::steal(PyType_GetDict(type));
#else
    return nb::borrow(type->tp_dict);
#endif
}

// obj.__dict__[name] exists (the instance's own attribute of that name).
bool instance_holds(handle obj, handle name) {
    if (Py_TYPE(obj.ptr())->tp_dictoffset == 0) return false;  // no instance dict
    object dict = checked(PyObject_GenericGetDict(obj.ptr(), nullptr));
    PyObject *found = PyDict_GetItemWithError(dict.ptr(), name.ptr());
    if (!found && PyErr_Occurred()) throw nb::python_error();
    return found != nullptr;
}

}  // namespace

// The interpreter's own look-up walks tp_mro in order and takes the first
// class whose namespace holds the name, without running descriptors or a
// metaclass's __getattribute__; this is the same walk through public fields
// (tp_mro, the namespaces), so it finds exactly what the interpreter finds.
// The MRO and each namespace are held while searched: a key of a namespace
// comparing equal to the name may run Python code.
object found_on_type(PyTypeObject *type, handle name) {
    object mro = nb::borrow(type->tp_mro);
    if (!mro || !PyTuple_Check(mro.ptr())) return object();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.ptr()); ++i) {
        PyObject *base = PyTuple_GET_ITEM(mro.ptr(), i);
        if (!PyType_Check(base)) continue;
        object namespace_ = namespace_of(reinterpret_cast<PyTypeObject *>(base));
        if (!namespace_) continue;
        PyObject *found = PyDict_GetItemWithError(namespace_.ptr(), name.ptr());
        if (found) return nb::borrow(found);
        if (PyErr_Occurred()) throw nb::python_error();
    }
    return object();
}

// `self.<name>` runs PyObject_GenericGetAttr when the type reads attributes
// the generic way (no __getattribute__ or __getattr__ of its own): a data
// descriptor found on the type, else the instance dict, else what the type
// holds, bound. Our functions are non-data descriptors, so when the type's
// look-up finds exactly ours and the instance holds no attribute of that name,
// the read gives ours bound to `self`.
bool runs_own(handle self, const OwnFunction &own) {
    if (!own.function()) return false;
    PyTypeObject *type = Py_TYPE(self.ptr());
    if (type->tp_getattro != PyObject_GenericGetAttr) return false;
    if (!found_on_type(type, own.name()).is(own.function())) return false;
    return !instance_holds(self, own.name());
}

// `cls.<name>` on a class whose metaclass is `type` itself: `type` defines
// no attribute of that name, so the class's look-up decides, and a
// staticmethod gives its callable. The callable is read from the static
// method each time (staticmethod.__init__ can replace it); the static method
// is an exact staticmethod whose __func__ is a read-only member, so the read
// runs no Python code.
bool runs_own_static(handle cls, const OwnFunction &own) {
    if (!own.static_callable() || Py_TYPE(cls.ptr()) != &PyType_Type) return false;
    PyTypeObject *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    if (!found_on_type(type, own.name()).is(own.function())) return false;
    object callable = checked(PyObject_GetAttr(own.function().ptr(), KV_ID(__func__).ptr()));
    return callable.is(own.static_callable());
}

}  // namespace kv
