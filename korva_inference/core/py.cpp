/*
 * Connects C++ code to the Python C API: imports, conversions, text and, above all, errors. A
 * failed C call leaves Python's error indicator set; the helpers here throw nb::python_error,
 * which takes that pending error along, and set_error_from_current_exception turns a C++ exception
 * back into the indicator. The chaining functions build by hand the cause and context links that
 * an `except` block would otherwise supply. Python objects are touched throughout, so callers must
 * hold the GIL.
 */
#include "core/py.hpp"

#include <cstdint>
#include <exception>
#include <string>

namespace kv {

void adopt_nanobind_state(nb::detail::nb_internals *state) noexcept {
    nb::detail::internals = state;
}

// RecursionCheck raises this count before comparing it, and leave() lowers it on both the refused
// and the normal path, so it returns to 0 when a walk ends. With a recursion limit of 1000 the
// 1001st level throws; with a limit of 10000 the cap of 4000 applies instead.
int &RecursionCheck::depth() {
    static thread_local int levels = 0;
    return levels;
}

handle InternedName::make() {
    if (!value) {
        // The new reference is kept in `value` and not released, which is why get() can hand out
        // plain handles. On failure `value` stays null, so the next get() tries again.
        value = PyUnicode_InternFromString(text);
        if (!value) throw nb::python_error();
    }
    return value;
}

object import(const char *module) { return nb::module_::import_(module); }

// `from module import attr`: an attribute, else a submodule of that name (the
// fromlist imports it), else the ImportError that statement raises ("cannot
// import name ..."), not the failure of a made-up submodule import.
object import_attr(const char *module, const char *attr) {
    object name = nb::str(attr);
    object fromlist = nb::make_tuple(name);
    // The non-empty fromlist also makes the import return the module named by the full dotted
    // path; without it, "a.b" would yield the top package `a`.
    object m = nb::steal(PyImport_ImportModuleLevel(module, nullptr, nullptr, fromlist.ptr(), 0));
    if (!m) throw nb::python_error();
    PyObject *found = PyObject_GetAttr(m.ptr(), name.ptr());
    if (found) return nb::steal(found);
    // A module's own `__getattr__` may fail with some other error; that one is passed on and not
    // reported as a missing name.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    object package = nb::steal(PyObject_GetAttrString(m.ptr(), "__name__"));
    if (package && PyUnicode_Check(package.ptr())) {
        object full_name = text(package, ".", name);
        // Looks in sys.modules without importing. This finds a submodule that is still being
        // imported in a circular import and is not yet set as an attribute of its package. Null
        // without an error means it is absent.
        PyObject *submodule = PyImport_GetModule(full_name.ptr());
        if (submodule) return nb::steal(submodule);
        if (PyErr_Occurred()) throw nb::python_error();
    } else {
        // `__name__` is missing or not a str: the submodule look-up is skipped, and the requested
        // module name serves in the message.
        PyErr_Clear();
        package = nb::str(module);
    }
    object path = nb::steal(PyModule_GetFilenameObject(m.ptr()));
    if (!path || !PyUnicode_Check(path.ptr())) {
        // A module without a usable `__file__` leaves an error pending here. It must be cleared
        // before the ImportError is built; an empty `path` then gives "unknown location" in the
        // text and no path on the exception.
        PyErr_Clear();
        path = object();
    }
    object location = path ? path : object(nb::str("unknown location"));
    object message = nb::steal(PyUnicode_FromFormat("cannot import name %R from %R (%S)",
                                                     name.ptr(), package.ptr(), location.ptr()));
    if (!message) throw nb::python_error();
    PyErr_SetImportError(message.ptr(), package.ptr(), path ? path.ptr() : nullptr);
    throw nb::python_error();
}

std::pair<object, object> unpack_pair(handle o) {
    PyObject *p = o.ptr();
    // Only exact tuples of two take the short way. A subclass may define its own `__iter__`, and a
    // tuple of another length has to reach the code below for its error.
    if (PyTuple_CheckExact(p) && PyTuple_GET_SIZE(p) == 2)
        return {nb::borrow(PyTuple_GET_ITEM(p, 0)), nb::borrow(PyTuple_GET_ITEM(p, 1))};
    PyObject *it = PyObject_GetIter(p);
    if (!it) {
        // The message is replaced only if the type really cannot be iterated; a TypeError raised
        // inside an object's own `__iter__` keeps its text.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(p)->tp_iter == nullptr &&
            !PySequence_Check(p)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(p)->tp_name);
        }
        throw nb::python_error();
    }
    object iter = nb::steal(it);
    object items[2];
    for (int i = 0; i < 2; ++i) {
        PyObject *item = PyIter_Next(it);
        if (!item) {
            // PyIter_Next returns null both at the end and on failure, and the error indicator
            // tells them apart. `i` equals the number of items already read, so a one-item
            // iterable reports "expected 2, got 1".
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            throw nb::python_error();
        }
        items[i] = nb::steal(item);
    }
    // A third read proves the iterable is exhausted. Null is acceptable only without a pending
    // error, because the iterator may also fail at this point.
    object extra = nb::steal(PyIter_Next(it));
    if (extra) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (PyErr_Occurred()) throw nb::python_error();
    return {std::move(items[0]), std::move(items[1])};
}

bool truthy(handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

bool is_str(handle o) { return PyUnicode_Check(o.ptr()); }

object type_name_of(handle o) { return nb::borrow(o.type()).attr(KV_ID(__name__)); }

object integer_argument(handle value, const char *parameter) {
    // Subclasses of int pass unchanged, so True stays True and is not turned into 1.
    if (PyLong_Check(value.ptr())) return nb::borrow(value);
    // Any other number: what isinstance(value, numbers.Number) accepts (numpy's
    // scalar types included, which numpy registers there), made an int by
    // int(value); not the objects that only look like one (0-d arrays,
    // numpy booleans, objects with only __index__).
    static PyObject *number = nullptr;
    made_once(number, [] { return import_attr("numbers", "Number"); });
    int is_number = PyObject_IsInstance(value.ptr(), number);
    if (is_number < 0) throw nb::python_error();
    // int() truncates, so 3.7 becomes 3. A number that int() refuses, such as a complex or a NaN,
    // raises int()'s own error.
    if (is_number) return checked(PyNumber_Long(value.ptr()));
    raise_argument_type(parameter, "int", value);
}

[[noreturn]] void raise_argument_type(const char *parameter, const char *expected, handle value) {
    raise_text(PyExc_TypeError, "Argument '", parameter, "' has incorrect type (expected ",
               expected, ", got ", type_name_of(value), ")");
}

object to_str(handle o) {
    PyObject *s = PyObject_Str(o.ptr());
    if (!s) throw nb::python_error();
    return nb::steal(s);
}

// Each part must already be a str, which text_part ensures for text(); PyUnicode_Concat refuses
// other types. An empty list gives "".
object join_text(std::initializer_list<object> parts) {
    object out = nb::steal(PyUnicode_FromStringAndSize("", 0));
    for (const object &p : parts) {
        PyObject *joined = PyUnicode_Concat(out.ptr(), p.ptr());
        if (!joined) throw nb::python_error();
        out = nb::steal(joined);
    }
    return out;
}

// --- exceptions -------------------------------------------------------------

void restore_exception(handle exc) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    // The call takes over a reference, so a new one is made and the caller's handle stays valid.
    PyErr_SetRaisedException(Py_NewRef(exc.ptr()));
#else
    // PyErr_Restore takes over all three references. The traceback may be null, which it accepts.
    PyErr_Restore(Py_NewRef((PyObject *) Py_TYPE(exc.ptr())), Py_NewRef(exc.ptr()),
                  PyException_GetTraceback(exc.ptr()));
#endif
}

[[noreturn]] void rethrow_exception(handle exc) {
    restore_exception(exc);
    throw nb::python_error();
}

object fetch_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return nb::steal(PyErr_GetRaisedException());
#else
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    // The fetched value may not be an exception instance yet; normalising makes it one. The
    // traceback is not attached by that step, so it is set explicitly below, and since the setter
    // takes its own reference, `tb` is still released.
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb) {
        PyException_SetTraceback(v, tb);
        Py_DECREF(tb);
    }
    Py_XDECREF(t);
    return nb::steal(v);
#endif
}

void set_error_from_current_exception() noexcept {
    try {
        // Rethrows the exception being handled, so this must be called from within a catch block;
        // with none in flight the process terminates. The handlers run from specific to general,
        // since the std::exception one would otherwise take the types that derive from it.
        throw;
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const nb::builtin_exception &e) {
        // nanobind's own conversions (casts, argument checks) raise these.
        PyErr_SetString(e.type() == nb::exception_type::type_error ? PyExc_TypeError
                        : e.type() == nb::exception_type::index_error ? PyExc_IndexError
                        : e.type() == nb::exception_type::key_error   ? PyExc_KeyError
                        : e.type() == nb::exception_type::value_error ? PyExc_ValueError
                                                                      : PyExc_RuntimeError,
                        e.what());
    } catch (const std::bad_cast &e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

void chain_to_handled(handle raised, handle handled) noexcept {
    // The end of the chain the raised error already has: an error raised in
    // Python code called from the handler carries its own chain, which in
    // Python would have ended at the handled error.
    constexpr int max_links = 1000;  // chains may be cyclic
    PyObject *end = raised.ptr();
    for (int i = 0;; ++i) {
        // Reaching the handled error means it is already linked. After 1000 links the function
        // gives up and changes nothing.
        if (end == handled.ptr() || i == max_links) return;
        PyObject *context = PyException_GetContext(end);
        if (!context) break;
        Py_DECREF(context);  // kept alive by `end`
        end = context;
    }
    // As the interpreter does: no cycle through the handled error's chain.
    PyObject *o = handled.ptr();
    // If `end` also appears in the handled error's chain, the link to it is cut first. With
    // handled H -> X -> A and A raised again, X loses its link and the result is A -> H -> X, not
    // a loop.
    for (int i = 0; i < max_links; ++i) {
        PyObject *context = PyException_GetContext(o);
        if (!context) break;
        Py_DECREF(context);
        if (context == end) {
            PyException_SetContext(o, nullptr);
            break;
        }
        o = context;
    }
    // The link goes on the oldest error of the raised chain: A -> B raised while handling H
    // becomes A -> B -> H.
    PyException_SetContext(end, Py_NewRef(handled.ptr()));
}

[[noreturn]] void raise(handle exc_type, handle message) {
    // exc_type(message), built here so that a tuple message stays one argument.
    object exc = nb::borrow(exc_type)(message);
    PyErr_SetObject(exc_type.ptr(), exc.ptr());
    throw nb::python_error();
}

[[noreturn]] void raise(handle exc_type, const char *message) {
    PyErr_SetString(exc_type.ptr(), message);
    throw nb::python_error();
}

object exception_from(handle exc_type, handle message, handle cause) {
    object exc = nb::borrow(exc_type)(message);
    // Each setter takes over one reference, hence two new ones. The context is set explicitly
    // because restoring an exception adds none by itself.
    PyException_SetCause(exc.ptr(), Py_NewRef(cause.ptr()));
    PyException_SetContext(exc.ptr(), Py_NewRef(cause.ptr()));
    return exc;
}

[[noreturn]] void raise_from(handle exc_type, handle message, const nb::python_error &cause) {
    rethrow_exception(exception_from(exc_type, message, cause.value()));
}

// --- logging -----------------------------------------------------------------

void log_debug(handle logger, handle message) { logger.attr(KV_ID(debug))(message); }
void log_info(handle logger, handle message) { logger.attr(KV_ID(info))(message); }
void log_warning(handle logger, handle message) { logger.attr(KV_ID(warning))(message); }
void log_error(handle logger, handle message) { logger.attr(KV_ID(error))(message); }

// --- module state --------------------------------------------------------------

void ModuleRef::set(handle module) { module_ = module.inc_ref(); }

object ModuleRef::attr(handle name) const { return module_.attr(name); }

// Needs bind_module_logger to have run on the same module; before that the attribute does not
// exist and the read raises.
object ModuleRef::logger() const { return module_.attr(KV_ID(logger)); }

void bind_module_logger(nb::module_ &m) {
    object logger_util = import("korva_core.utils.logger");
    m.attr("logger") = logger_util.attr("get_logger")(m.attr("__name__"));
}

}  // namespace kv
