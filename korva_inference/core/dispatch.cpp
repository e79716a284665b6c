#include "core/dispatch.hpp"

#include <utility>
#include <vector>

namespace kv {

namespace {
// Every captured function, with the name of the class it was captured from.
std::vector<std::pair<PyObject *, const OwnFunction *>> &captured() {
    static auto *list = new std::vector<std::pair<PyObject *, const OwnFunction *>>();
    return *list;  // never destroyed, like the labels it owns
}
}  // namespace

void OwnFunction::capture(handle cls) {
    object namespace_ = checked(PyObject_GetAttrString(cls.ptr(), "__dict__"));
    object found = checked(PyObject_GetItem(namespace_.ptr(), name().ptr()));
    object callable;
    if (Py_IS_TYPE(found.ptr(), &PyStaticMethod_Type))
        callable = checked(PyObject_GetAttrString(found.ptr(), "__func__"));
    // Captured once per class, when its module is first imported.
    Py_XSETREF(function_, found.release().ptr());
    Py_XSETREF(static_callable_, callable.release().ptr());
    object label = checked(
        PyUnicode_FromFormat("%S.%S", cls.attr("__qualname__").ptr(), name().ptr()));
    captured().emplace_back(label.release().ptr(), this);
}

nb::dict direct_runs() {
    nb::dict runs;
    for (const auto &[label, own] : captured())
        runs[handle(label)] = own->direct_runs();
    return runs;
}

namespace {

// obj.__dict__[name] exists (the instance's own attribute of that name).
bool instance_holds(handle obj, handle name) {
    if (Py_TYPE(obj.ptr())->tp_dictoffset == 0) return false;  // no instance dict
    object dict = checked(PyObject_GenericGetDict(obj.ptr(), nullptr));
    PyObject *found = PyDict_GetItemWithError(dict.ptr(), name.ptr());
    if (!found && PyErr_Occurred()) throw nb::python_error();
    return found != nullptr;
}

}  // namespace

// The interpreter's own look-up, the one PyObject_GenericGetAttr and
// type_getattro make before binding: it walks tp_mro and takes the first
// class whose namespace holds the name, runs no descriptor and no
// metaclass's __getattribute__, and is served by the interpreter's type
// cache. It returns a borrowed reference, taken at once (Python code runs
// in it, if at all, only in a hostile namespace key's __eq__, before it
// returns). An error in that walk reads as "not found", as it does for the
// interpreter, so the call then goes through the instance.
object found_on_type(PyTypeObject *type, handle name) {
    return nb::borrow(_PyType_Lookup(type, name.ptr()));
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
    return own.counted(!instance_holds(self, own.name()));
}

// `cls.<name>` on a class whose metaclass is `type` itself: `type` defines
// no attribute of that name, so the class's look-up decides, and what it
// finds, a staticmethod, is bound by its own __get__ with no instance, which
// gives its callable. That binding is made here too (staticmethod.__init__
// can put another callable into the very same object); it runs no Python code.
bool runs_own_static(handle cls, const OwnFunction &own) {
    if (!own.static_callable() || Py_TYPE(cls.ptr()) != &PyType_Type) return false;
    PyTypeObject *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    if (!found_on_type(type, own.name()).is(own.function())) return false;
    descrgetfunc bind = Py_TYPE(own.function().ptr())->tp_descr_get;
    object callable = checked(bind(own.function().ptr(), nullptr, cls.ptr()));
    return own.counted(callable.is(own.static_callable()));
}

}  // namespace kv
