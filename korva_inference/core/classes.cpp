#include "core/classes.hpp"

namespace kv {

ClassBuilder::ClassBuilder(nb::module_ &module, const char *name) : module_(module), name_(name) {
    namespace_["__module__"] = module.attr("__name__");
    namespace_["__qualname__"] = name;
}

ClassBuilder &ClassBuilder::add(const char *name, object value) {
    namespace_[name] = std::move(value);
    return *this;
}

object ClassBuilder::build(std::vector<object> bases) {
    nb::list base_list;
    for (object &b : bases) base_list.append(b);
    nb::tuple base_tuple = nb::tuple(base_list);
    object cls = handle((PyObject *) &PyType_Type)(name_, base_tuple, namespace_);
    module_.attr(name_) = cls;
    return cls;
}

bool resolves_to(handle self, handle name, handle fn) {
    PyObject *found = _PyType_Lookup(Py_TYPE(self.ptr()), name.ptr());
    if (found != fn.ptr()) return false;
    PyObject **dict = _PyObject_GetDictPtr(self.ptr());
    if (dict && *dict) {
        PyObject *own = PyDict_GetItemWithError(*dict, name.ptr());
        if (own) return false;
        if (PyErr_Occurred()) throw nb::python_error();
    }
    return true;
}

}  // namespace kv
