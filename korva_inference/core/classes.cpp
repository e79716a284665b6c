/*
 * Assembles Python classes at run time from C++ bindings and checks each function binding against
 * its declaration. A ClassBuilder opens a namespace dict, its methods add entries to it, and
 * build() passes the dict to Python's `type`, so entries have to be added before build(). A
 * binding that differs from its declaration raises before it reaches the namespace. Qualified
 * names and method scopes go into process-wide containers, because functions and coroutines keep
 * pointing at them. Abstract methods are wrapped in a small garbage-collected descriptor defined
 * here.
 */
#include "core/classes.hpp"

#include <deque>
#include <string>

using namespace nanobind::literals;

namespace kv {

const char *detail::qualified_name(const char *cls, const char *method) {
    // A deque leaves existing elements in place when it grows at the end. In a vector, a short
    // string's characters could move with the string object and leave earlier c_str() results
    // dangling.
    static std::deque<std::string> names;  // stable addresses
    return names.emplace_back(std::string(cls) + "." + method).c_str();
}

namespace {

std::string text_of(handle value) { return nb::repr(value).c_str(); }

// Text for the mismatch error: a parameter `a` without a default and `b` with default 1 give "a,
// b=1".
std::string bound_params_text(const std::vector<detail::BoundParam> &params) {
    std::string out;
    for (const detail::BoundParam &p : params) {
        if (!out.empty()) out += ", ";
        out += p.name;
        if (p.default_value.is_valid()) {
            out += '=';
            out += text_of(p.default_value);
        }
    }
    return out;
}

// Compares position by position, so the same parameters in another order do not match.
bool same_params(const declared::Function &d, const std::vector<detail::BoundParam> &params) {
    if (static_cast<size_t>(d.count) != params.size()) return false;
    for (size_t i = 0; i < params.size(); ++i) {
        const declared::Param &want = d.params[i];
        const detail::BoundParam &got = params[i];
        if (std::string_view(want.name) != got.name) return false;
        // A default of Python None is a valid object and counts as a default; only a null object
        // means there is none.
        if ((want.default_text != nullptr) != got.default_value.is_valid()) return false;
        // Defaults are compared by their repr, not by equality: a bound 1.0 does not match a
        // declared "1", although the two are equal in Python.
        if (want.default_text && text_of(got.default_value) != want.default_text) return false;
    }
    return true;
}

}  // namespace

const declared::Function &detail::declaration(const char *owner, const char *name,
                                              declared::Kind kind,
                                              const std::vector<BoundParam> &params) {
    // For a module-level function the owner is the last part of the module name: `f` in module
    // "a.b" is looked up as "b.f".
    std::string qualname = std::string(owner) + "." + name;
    const declared::Function *d = declared::function(qualname);
    if (!d) raise(PyExc_RuntimeError, (qualname + " is bound but not declared in stubs/api.py").c_str());
    if (d->kind != kind || !same_params(*d, params))
        raise(PyExc_RuntimeError,
              (qualname + ": the binding (" + bound_params_text(params) +
               (kind == declared::Kind::coroutine ? ", a coroutine function" : "") +
               ") differs from its declaration in stubs/api.py: " + d->signature).c_str());
    return *d;
}

namespace {

// Process-wide: the scopes that the package's functions refer to.
handle kept_scopes() {
    static PyObject *scopes = nullptr;
    return made_once(scopes, [] { return object(nb::list()); });
}

handle new_method_scope(handle module_name, const char *qualname) {
    object scope = import_attr("types", "SimpleNamespace")("__qualname__"_a = qualname,
                                                           "__module__"_a = module_name);
    // The list takes the lasting reference. Without it the returned handle, which owns nothing,
    // would dangle once `scope` is destroyed.
    kept_scopes().attr("append")(scope);
    return scope;
}

// A reducer that returns a string tells pickle to store the object as a global, found again
// through its module and this dotted name.
object reduce_by_name(handle fn) {
    object name = fn.attr("__qualname__");
    if (name.is_none())
        raise_text(PyExc_TypeError, "cannot pickle ", nb::repr(fn), ": it has no qualified name");
    return name;
}

}  // namespace

void pickle_functions_by_name() {
    static PyObject *registered = nullptr;
    made_once(registered, [] {
        object reducer = nb::cpp_function(&reduce_by_name, nb::name("reduce_by_name"));
        object pickle = import_attr("copyreg", "pickle");
        // copyreg looks reducers up by exact type, and nanobind gives plain functions and methods
        // different types. One throwaway function of each kind supplies the type to register.
        pickle(handle((PyObject *) Py_TYPE(nb::cpp_function([] {}).ptr())), reducer);
        pickle(handle((PyObject *) Py_TYPE(nb::cpp_function([](handle) {}, nb::is_method()).ptr())),
               reducer);
        return reducer;
    });
}

// Keeps a reference to `module` and the bare `name` pointer, so both must outlive the builder.
ClassBuilder::ClassBuilder(nb::module_ &module, const char *name) : module_(module), name_(name) {
    pickle_functions_by_name();
    // Set explicitly, since `type` would otherwise take the module name from whichever Python
    // frame is running.
    namespace_["__module__"] = module.attr("__name__");
    namespace_["__qualname__"] = name;
    scope_ = new_method_scope(module.attr("__name__"), name);
    const declared::Class *declared_class = declared::cls(name);
    if (!declared_class)
        raise(PyExc_RuntimeError, (std::string(name) + " is bound but not declared in stubs/api.py").c_str());
    namespace_["__doc__"] = nb::str(declared_class->doc);
}

// Adding a name a second time replaces the earlier entry.
ClassBuilder &ClassBuilder::add(const char *name, object value) {
    namespace_[name] = std::move(value);
    return *this;
}

object ClassBuilder::build(std::vector<object> bases) {
    nb::list base_list;
    for (object &b : bases) base_list.append(b);
    nb::tuple base_tuple = nb::tuple(base_list);
    // `type` copies the namespace, so entries added to the builder afterwards do not reach this
    // class.
    object cls = handle((PyObject *) &PyType_Type)(name_, base_tuple, namespace_);
    module_.attr(name_) = cls;
    return cls;
}

namespace {

// A descriptor around a method that answers `__isabstractmethod__` with True,
// as `abc.abstractmethod` marks a function.
struct AbstractMethod {
    PyObject_HEAD
    PyObject *method;
};

PyObject *abstract_get(PyObject *self, PyObject *instance, PyObject *owner) {
    PyObject *method = reinterpret_cast<AbstractMethod *>(self)->method;
    descrgetfunc get = Py_TYPE(method)->tp_descr_get;
    // Access through the class returns the wrapper itself, which keeps the mark visible there.
    // Access through an instance skips the wrapper: the wrapped method is bound, or returned as it
    // is when it is not a descriptor.
    if (!get || !instance) return Py_NewRef(instance ? method : self);
    return get(method, instance, owner);
}

// Reached by calls through the class, such as `Class.method(obj)`, where the instance is already
// the first argument.
PyObject *abstract_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    return PyObject_Call(reinterpret_cast<AbstractMethod *>(self)->method, args, kwargs);
}

PyObject *abstract_is_abstract(PyObject *, void *) { Py_RETURN_TRUE; }

PyObject *abstract_wrapped(PyObject *self, void *) {
    return Py_NewRef(reinterpret_cast<AbstractMethod *>(self)->method);
}

// __name__, __qualname__, __module__ and __doc__ are the wrapped method's.
PyObject *abstract_forwarded(PyObject *self, void *name) {
    return PyObject_GetAttrString(reinterpret_cast<AbstractMethod *>(self)->method,
                                  static_cast<const char *>(name));
}

int abstract_traverse(PyObject *self, visitproc visit, void *arg) {
    // Instances of a heap type own a reference to their type, so the collector has to be told
    // about it.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<AbstractMethod *>(self)->method);
    return 0;
}

int abstract_clear(PyObject *self) {
    Py_CLEAR(reinterpret_cast<AbstractMethod *>(self)->method);
    return 0;
}

void abstract_dealloc(PyObject *self) {
    // Read before the memory is freed; the type's reference is dropped last, after the object no
    // longer needs it.
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    abstract_clear(self);
    PyObject_GC_Del(self);
    Py_DECREF(tp);
}

// Pickled by reference, as the function it marks.
PyObject *abstract_reduce(PyObject *self, PyObject *) {
    // Pickle checks that the name leads back to the same object, which holds because abstract_get
    // returns the wrapper on class access.
    return abstract_forwarded(self, (void *) "__qualname__");
}

PyMethodDef abstract_methods[] = {
    {"__reduce__", abstract_reduce, METH_NOARGS, nullptr}, {nullptr, nullptr, 0, nullptr}};

// The last column is passed to the getter as its `void *` argument, so one function serves all
// four forwarded names.
PyGetSetDef abstract_getset[] = {
    {"__isabstractmethod__", abstract_is_abstract, nullptr, nullptr, nullptr},
    {"__wrapped__", abstract_wrapped, nullptr, nullptr, nullptr},
    {"__name__", abstract_forwarded, nullptr, nullptr, (void *) "__name__"},
    {"__qualname__", abstract_forwarded, nullptr, nullptr, (void *) "__qualname__"},
    {"__module__", abstract_forwarded, nullptr, nullptr, (void *) "__module__"},
    {"__doc__", abstract_forwarded, nullptr, nullptr, (void *) "__doc__"},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot abstract_slots[] = {{Py_tp_descr_get, (void *) abstract_get},
                                {Py_tp_call, (void *) abstract_call},
                                {Py_tp_getset, abstract_getset},
                                {Py_tp_methods, abstract_methods},
                                {Py_tp_traverse, (void *) abstract_traverse},
                                {Py_tp_clear, (void *) abstract_clear},
                                {Py_tp_dealloc, (void *) abstract_dealloc},
                                {0, nullptr}};

PyType_Spec abstract_spec = {"korva_inference.abstract_method", sizeof(AbstractMethod), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                                 Py_TPFLAGS_DISALLOW_INSTANTIATION,
                             abstract_slots};

}  // namespace

object mark_abstract(object method) {
    static PyObject *type = nullptr;
    made_once(type, [] { return checked(PyType_FromSpec(&abstract_spec)); });
    AbstractMethod *wrapper = PyObject_GC_New(AbstractMethod, reinterpret_cast<PyTypeObject *>(type));
    if (!wrapper) throw nb::python_error();
    // The wrapper takes over the reference. This comes before tracking because PyObject_GC_New
    // leaves the field uninitialised, and the collector must not visit a garbage pointer.
    wrapper->method = method.release().ptr();
    PyObject_GC_Track(wrapper);
    return nb::steal(reinterpret_cast<PyObject *>(wrapper));
}

}  // namespace kv
