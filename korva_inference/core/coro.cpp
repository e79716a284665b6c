// The coroutine bridge: driving C++20 coroutines from the Python coroutine
// protocol. This file is the one place that counts references by hand; every
// other file holds Python references in RAII handles.
#include "core/coro.hpp"

#include <cstring>
#include <new>

namespace kv {

namespace {

struct CoroObject {
    PyObject_HEAD
    Coro::Handle frame;     // null once finished (or never given)
    const char *qualname;   // string literal
    bool started;
    bool running;
};

CoroObject *as_coro(PyObject *o) { return reinterpret_cast<CoroObject *>(o); }

void destroy_frame(CoroObject *self) noexcept {
    if (Coro::Handle frame = std::exchange(self->frame, {})) frame.destroy();
}

// The iterator that `await o` would drive.
object awaitable_iterator(handle o) {
    if (PyCoro_CheckExact(o.ptr())) return nb::borrow(o);
    // A generator-based coroutine (types.coroutine) is its own iterator.
    if (PyGen_CheckExact(o.ptr())) {
        object flags = o.attr(KV_ID(gi_code)).attr(KV_ID(co_flags));
        if (PyLong_AsLong(flags.ptr()) & CO_ITERABLE_COROUTINE) return nb::borrow(o);
    }
    PyAsyncMethods *am = Py_TYPE(o.ptr())->tp_as_async;
    if (!am || !am->am_await) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression",
                     Py_TYPE(o.ptr())->tp_name);
        throw nb::python_error();
    }
    object it = nb::steal(am->am_await(o.ptr()));
    if (!it) throw nb::python_error();
    if (!PyIter_Check(it.ptr())) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                     Py_TYPE(it.ptr())->tp_name);
        throw nb::python_error();
    }
    return it;
}

// Turn a finished call of a delegate's `throw` into a send result.
PySendResult send_result_of_call(PyObject *res, PyObject **out) {
    if (res) {
        *out = res;
        return PYGEN_NEXT;
    }
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        object stop = fetch_exception();
        *out = nb::getattr(stop, KV_ID(value)).release().ptr();
        return PYGEN_RETURN;
    }
    *out = nullptr;
    return PYGEN_ERROR;
}

// The body finished: hand out its result or raise its exception.
PySendResult finish(CoroObject *self, PyObject **out) {
    CoroPromise &p = self->frame.promise();
    object result = std::move(p.result);
    object error = std::move(p.error);
    destroy_frame(self);
    if (error) {
        restore_exception(error);
        *out = nullptr;
        return PYGEN_ERROR;
    }
    *out = result ? result.release().ptr() : Py_NewRef(Py_None);
    return PYGEN_RETURN;
}

// Run the body until it finishes or suspends on an awaitable that yielded.
PySendResult resume_body(CoroObject *self, PyObject **out) {
    self->running = true;
    self->frame.resume();
    self->running = false;
    if (self->frame.done()) return finish(self, out);
    *out = self->frame.promise().yielded.release().ptr();
    return PYGEN_NEXT;
}

// The delegate answered a send or throw: pass a yielded value out, or resume
// the body with the delegate's result or exception.
PySendResult after_delegate(CoroObject *self, PySendResult r, PyObject *res, PyObject **out) {
    if (r == PYGEN_NEXT) {
        *out = res;
        return PYGEN_NEXT;
    }
    CoroPromise &p = self->frame.promise();
    p.delegate.reset();
    if (r == PYGEN_RETURN)
        p.resume_value = nb::steal(res);
    else
        p.resume_error = fetch_exception();
    return resume_body(self, out);
}

bool refuse_if_running(CoroObject *self) {
    if (!self->running) return false;
    PyErr_SetString(PyExc_ValueError, "coroutine already executing");
    return true;
}

PySendResult coro_send(CoroObject *self, PyObject *value, PyObject **out) {
    *out = nullptr;
    if (refuse_if_running(self)) return PYGEN_ERROR;
    if (!self->frame) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    }
    if (!self->started) {
        if (value != Py_None) {
            PyErr_SetString(PyExc_TypeError,
                            "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
        self->started = true;
        return resume_body(self, out);
    }
    object delegate = self->frame.promise().delegate;
    PyObject *res = nullptr;
    self->running = true;
    PySendResult r = PyIter_Send(delegate.ptr(), value, &res);
    self->running = false;
    return after_delegate(self, r, res, out);
}

// Close the delegate the way `yield from` does before GeneratorExit is raised
// at the await point. Returns false with the error indicator set on failure.
bool close_delegate(handle delegate) {
    object close = nb::steal(PyObject_GetAttr(delegate.ptr(), KV_ID(close).ptr()));
    if (!close) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        return true;
    }
    object r = nb::steal(PyObject_CallNoArgs(close.ptr()));
    return bool(r);
}

PySendResult coro_throw(CoroObject *self, handle exc, PyObject **out) {
    *out = nullptr;
    if (refuse_if_running(self)) return PYGEN_ERROR;
    if (!self->frame) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    }
    if (!self->started) {
        // Unstarted: raise straight out; the coroutine is done.
        destroy_frame(self);
        restore_exception(exc);
        return PYGEN_ERROR;
    }
    CoroPromise &p = self->frame.promise();
    object delegate = p.delegate;
    if (PyErr_GivenExceptionMatches(exc.ptr(), PyExc_GeneratorExit)) {
        self->running = true;
        bool closed = close_delegate(delegate);
        self->running = false;
        p.delegate.reset();
        p.resume_error = closed ? nb::borrow(exc) : fetch_exception();
        return resume_body(self, out);
    }
    object thrower = nb::steal(PyObject_GetAttr(delegate.ptr(), KV_ID(throw).ptr()));
    if (!thrower) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            p.delegate.reset();
            p.resume_error = fetch_exception();
            return resume_body(self, out);
        }
        // A delegate without `throw` gets the exception at the await point.
        PyErr_Clear();
        p.delegate.reset();
        p.resume_error = nb::borrow(exc);
        return resume_body(self, out);
    }
    self->running = true;
    PyObject *res = PyObject_CallOneArg(thrower.ptr(), exc.ptr());
    self->running = false;
    PyObject *value = nullptr;
    PySendResult r = send_result_of_call(res, &value);
    return after_delegate(self, r, value, out);
}

// Map a send result onto the iterator protocol of the Python methods.
PyObject *as_method_result(PySendResult r, PyObject *out) {
    if (r == PYGEN_NEXT) return out;
    if (r == PYGEN_ERROR) return nullptr;
    // Return: raise StopIteration(value), built from the value itself so that
    // a tuple result stays one tuple.
    if (out == Py_None) {
        Py_DECREF(out);
        PyErr_SetNone(PyExc_StopIteration);
        return nullptr;
    }
    PyObject *stop = PyObject_CallOneArg(PyExc_StopIteration, out);
    Py_DECREF(out);
    if (stop) {
        PyErr_SetObject(PyExc_StopIteration, stop);
        Py_DECREF(stop);
    }
    return nullptr;
}

// throw(typ[, val[, tb]]) -> an exception instance, as generators accept it.
object normalise_thrown(PyObject *typ, PyObject *val, PyObject *tb) {
    if (tb == Py_None) tb = nullptr;
    if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return object();
    }
    object exc;
    if (PyExceptionInstance_Check(typ)) {
        if (val && val != Py_None) {
            PyErr_SetString(PyExc_TypeError,
                            "instance exception may not have a separate value");
            return object();
        }
        exc = nb::borrow(typ);
    } else if (PyExceptionClass_Check(typ)) {
        if (val && PyObject_TypeCheck(val, (PyTypeObject *) typ))
            exc = nb::borrow(val);
        else if (!val || val == Py_None)
            exc = nb::steal(PyObject_CallNoArgs(typ));
        else
            exc = nb::steal(PyObject_CallOneArg(typ, val));
        if (!exc) return object();
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return object();
    }
    if (tb) PyException_SetTraceback(exc.ptr(), tb);
    return exc;
}

// --- slots and methods ------------------------------------------------------

PySendResult am_send(PyObject *self, PyObject *arg, PyObject **out) {
    return coro_send(as_coro(self), arg, out);
}

PyObject *am_await(PyObject *self) { return Py_NewRef(self); }

PyObject *tp_iternext(PyObject *self) {
    PyObject *out = nullptr;
    PySendResult r = coro_send(as_coro(self), Py_None, &out);
    if (r == PYGEN_RETURN && out == Py_None) {  // plain exhaustion
        Py_DECREF(out);
        return nullptr;
    }
    return as_method_result(r, out);
}

PyObject *m_send(PyObject *self, PyObject *value) {
    PyObject *out = nullptr;
    PySendResult r = coro_send(as_coro(self), value, &out);
    return as_method_result(r, out);
}

PyObject *m_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_SetString(PyExc_TypeError, "throw expected at least 1 argument and at most 3");
        return nullptr;
    }
    object exc = normalise_thrown(args[0], nargs > 1 ? args[1] : nullptr,
                                  nargs > 2 ? args[2] : nullptr);
    if (!exc) return nullptr;
    PyObject *out = nullptr;
    PySendResult r = coro_throw(as_coro(self), exc, &out);
    return as_method_result(r, out);
}

PyObject *m_close(PyObject *self, PyObject *) {
    CoroObject *c = as_coro(self);
    if (refuse_if_running(c)) return nullptr;
    if (!c->frame || !c->started) {
        destroy_frame(c);
        Py_RETURN_NONE;
    }
    object exit = nb::steal(PyObject_CallNoArgs(PyExc_GeneratorExit));
    if (!exit) return nullptr;
    PyObject *out = nullptr;
    PySendResult r = coro_throw(c, exit, &out);
    if (r == PYGEN_NEXT) {
        Py_DECREF(out);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (r == PYGEN_RETURN) {
        Py_DECREF(out);
        Py_RETURN_NONE;
    }
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit) ||
        PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

PyObject *get_name(PyObject *self, void *) {
    const char *q = as_coro(self)->qualname;
    const char *dot = strrchr(q, '.');
    return PyUnicode_FromString(dot ? dot + 1 : q);
}

PyObject *get_qualname(PyObject *self, void *) {
    return PyUnicode_FromString(as_coro(self)->qualname);
}

PyObject *get_running(PyObject *self, void *) { return PyBool_FromLong(as_coro(self)->running); }

PyObject *get_await(PyObject *self, void *) {
    CoroObject *c = as_coro(self);
    if (c->frame && c->started && !c->frame.done() && c->frame.promise().delegate)
        return Py_NewRef(c->frame.promise().delegate.ptr());
    Py_RETURN_NONE;
}

PyObject *tp_repr(PyObject *self) {
    return PyUnicode_FromFormat("<coroutine object %s at %p>", as_coro(self)->qualname, self);
}

int tp_traverse(PyObject *self, visitproc visit, void *arg) {
    CoroObject *c = as_coro(self);
    Py_VISIT(Py_TYPE(self));
    if (c->frame) {
        CoroPromise &p = c->frame.promise();
        Py_VISIT(p.delegate.ptr());
        Py_VISIT(p.yielded.ptr());
        Py_VISIT(p.resume_value.ptr());
        Py_VISIT(p.resume_error.ptr());
    }
    return 0;
}

int tp_clear(PyObject *self) {
    CoroObject *c = as_coro(self);
    if (!c->running) destroy_frame(c);
    return 0;
}

void tp_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    destroy_frame(as_coro(self));
    PyObject_GC_Del(self);
    Py_DECREF(tp);
}

PyMethodDef coro_methods[] = {
    {"send", (PyCFunction) m_send, METH_O, "send(arg) -> send 'arg' into the coroutine"},
    {"throw", (PyCFunction) (void (*)(void)) m_throw, METH_FASTCALL,
     "throw(value) -> raise the exception inside the coroutine"},
    {"close", (PyCFunction) m_close, METH_NOARGS, "close() -> raise GeneratorExit inside"},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef coro_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_await", get_await, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot coro_slots[] = {
    {Py_am_send, (void *) am_send},
    {Py_am_await, (void *) am_await},
    {Py_tp_iternext, (void *) tp_iternext},
    {Py_tp_methods, coro_methods},
    {Py_tp_getset, coro_getset},
    {Py_tp_repr, (void *) tp_repr},
    {Py_tp_traverse, (void *) tp_traverse},
    {Py_tp_clear, (void *) tp_clear},
    {Py_tp_dealloc, (void *) tp_dealloc},
    {0, nullptr}};

PyType_Spec coro_spec = {
    "korva_inference.coroutine", sizeof(CoroObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, coro_slots};

}  // namespace

// --- the C++ side -------------------------------------------------------------

Coro CoroPromise::get_return_object() noexcept {
    return Coro(Coro::Handle::from_promise(*this));
}

void CoroPromise::unhandled_exception() noexcept {
    set_error_from_current_exception();
    error = fetch_exception();
    // A StopIteration leaving the body would read as a normal return to
    // whoever drives the coroutine (a task would even stall on it): like a
    // native coroutine, turn it into RuntimeError chained to it.
    if (PyErr_GivenExceptionMatches(error.ptr(), PyExc_StopIteration)) {
        PyObject *wrapped =
            PyObject_CallFunction(PyExc_RuntimeError, "s", "coroutine raised StopIteration");
        if (!wrapped) {
            error = fetch_exception();
            return;
        }
        PyException_SetCause(wrapped, Py_NewRef(error.ptr()));
        PyException_SetContext(wrapped, Py_NewRef(error.ptr()));
        error = nb::steal(wrapped);
    }
}

PyAwait CoroPromise::await_transform(Coro &&coro) {
    return PyAwait(this, spawn("coroutine", std::move(coro)));
}

bool PyAwait::await_ready() {
    // From here on only the iterator is held, and held where the collector
    // sees it (the promise's delegate, traversed): an awaitable kept in the
    // frame would hide a task -> coroutine -> awaitable -> future -> task
    // cycle from the collector whenever the task is dropped while suspended.
    object it = awaitable_iterator(std::exchange(awaitable_, object()));
    PyObject *res = nullptr;
    PySendResult r = PyIter_Send(it.ptr(), Py_None, &res);
    if (r == PYGEN_NEXT) {
        promise_->delegate = std::move(it);
        promise_->yielded = nb::steal(res);
        suspended_ = true;
        return false;
    }
    if (r == PYGEN_RETURN)
        value_ = nb::steal(res);
    else
        error_ = fetch_exception();
    return true;
}

object PyAwait::await_resume() {
    if (suspended_) {
        value_ = std::move(promise_->resume_value);
        error_ = std::move(promise_->resume_error);
    }
    if (error_) rethrow_exception(error_);
    return std::move(value_);
}

// The coroutine type, made once per extension module on first use and kept
// for the life of the process.
PyTypeObject *coroutine_type() {
    static PyObject *type = nullptr;
    return reinterpret_cast<PyTypeObject *>(made_once(type, [] {
        object made = checked(PyType_FromSpec(&coro_spec));
        // Registered with collections.abc, so isinstance checks are cheap and certain.
        import_attr("collections.abc", "Coroutine").attr("register")(made);
        return made;
    }).ptr());
}

// Every extension module makes its own coroutine type; they share the name.
bool is_spawned(PyObject *o) noexcept {
    return std::strcmp(Py_TYPE(o)->tp_name, coro_spec.name) == 0;
}

Coroutine spawn(const char *qualname, Coro coro) {
    CoroObject *self = PyObject_GC_New(CoroObject, coroutine_type());
    if (!self) throw nb::python_error();
    self->frame = coro.release();
    self->qualname = qualname;
    self->started = false;
    self->running = false;
    PyObject_GC_Track(self);
    return nb::steal<Coroutine>(reinterpret_cast<PyObject *>(self));
}

}  // namespace kv
