// The coroutine bridge: driving C++20 coroutines from the Python coroutine
// protocol. This file is the one place that counts references by hand; every
// other file holds Python references in RAII handles.
#include "core/coro.hpp"

#include <structmember.h>

#include <cstddef>
#include <cstring>
#include <new>

namespace kv {

namespace {

struct CoroObject {
    PyObject_HEAD
    Coro::Handle frame;     // null once finished (or never given)
    const char *qualname;   // string literal
    bool started;
    bool running;           // a slot is at work: re-entrant calls are refused
    PyObject *weakrefs;     // the weak references to it
    PyObject *shown_frame;  // cr_frame, made when first asked for
};

struct AwaitIterator {
    PyObject_HEAD
    PyObject *coro;  // the coroutine it steps
};

CoroObject *as_coro(PyObject *o) { return reinterpret_cast<CoroObject *>(o); }

void destroy_frame(CoroObject *self) noexcept {
    // Detached first: the destructors of the frame's locals may run Python
    // code, which must find the coroutine finished, not half destroyed.
    if (Coro::Handle frame = std::exchange(self->frame, {})) frame.destroy();
}

// Held by every slot that may run Python code: marks the coroutine running
// (a re-entrant send, throw or close is refused instead of touching a frame
// in use), keeps the object alive, and counts one level of the interpreter's
// recursion check (nested sends through a chain of coroutines raise
// RecursionError instead of overflowing the C stack).
class Busy {
  public:
    explicit Busy(CoroObject *self) noexcept : self_(self) {
        if (self->running) {
            PyErr_SetString(PyExc_ValueError, "coroutine already executing");
            return;
        }
        if (Py_EnterRecursiveCall("")) return;
        entered_ = true;
        self->running = true;
        Py_INCREF(self);
    }
    ~Busy() {
        if (!entered_) return;
        self_->running = false;
        Py_LeaveRecursiveCall();
        Py_DECREF(self_);
    }
    Busy(const Busy &) = delete;
    Busy &operator=(const Busy &) = delete;
    explicit operator bool() const noexcept { return entered_; }

  private:
    CoroObject *self_;
    bool entered_ = false;
};

// The result a finished `yield from` takes from the pending StopIteration,
// read from the exception itself as the interpreter does (a `value`
// property of a subclass is not consulted). Returns false, with the error
// left set, when the pending error is not a StopIteration.
bool take_stop_iteration_value(object &value) noexcept {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return false;
    object stop = fetch_exception();
    if (!PyObject_TypeCheck(stop.ptr(), (PyTypeObject *) PyExc_StopIteration)) {
        restore_exception(stop);  // normalising it raised something else
        return false;
    }
    PyObject *v = reinterpret_cast<PyStopIterationObject *>(stop.ptr())->value;
    value = nb::borrow(v ? v : Py_None);
    return true;
}

// One step of `yield from` into an iterator, as PyIter_Send takes it, except
// that the result of a finished iterator is read by take_stop_iteration_value:
// the interpreter's own reading dereferences the value slot unchecked and
// crashes on a StopIteration subclass whose __init__ did not fill it.
PySendResult send_into(handle it, PyObject *value, PyObject **out) {
    PyTypeObject *tp = Py_TYPE(it.ptr());
    if (tp->tp_as_async && tp->tp_as_async->am_send)
        return tp->tp_as_async->am_send(it.ptr(), value, out);
    PyObject *res = value == Py_None && PyIter_Check(it.ptr())
                        ? tp->tp_iternext(it.ptr())
                        : PyObject_CallMethodOneArg(it.ptr(), KV_ID(send).ptr(), value);
    if (res) {
        *out = res;
        return PYGEN_NEXT;
    }
    object result;
    if (take_stop_iteration_value(result) || !PyErr_Occurred()) {
        *out = result ? result.release().ptr() : Py_NewRef(Py_None);
        return PYGEN_RETURN;
    }
    return PYGEN_ERROR;
}

// Whether a native coroutine is suspended in an await of its own.
bool native_coroutine_is_awaiting(handle coro) {
    object awaited = nb::steal(PyObject_GetAttr(coro.ptr(), KV_ID(cr_await).ptr()));
    if (!awaited) throw nb::python_error();
    return !awaited.is_none();
}

// The RuntimeError a native coroutine raises for a StopIteration that leaves
// its frame, chained to it; when making it fails, that failure.
object stop_iteration_escaped(object error) noexcept {
    try {
        return exception_from(PyExc_RuntimeError, nb::str("coroutine raised StopIteration"),
                              error);
    } catch (...) {
        set_error_from_current_exception();
        return fetch_exception();
    }
}

[[noreturn]] void raise_awaited_already() {
    PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
    throw nb::python_error();
}

// The iterator that `await o` would drive, with the interpreter's checks.
object awaitable_iterator(handle o) {
    if (PyCoro_CheckExact(o.ptr())) {
        if (native_coroutine_is_awaiting(o)) raise_awaited_already();
        return nb::borrow(o);
    }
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
    if (PyCoro_CheckExact(it.ptr())) {
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        throw nb::python_error();
    }
    if (!PyIter_Check(it.ptr())) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                     Py_TYPE(it.ptr())->tp_name);
        throw nb::python_error();
    }
    return it;
}

// The body finished: hand out its result or raise its exception.
PySendResult finish(CoroObject *self, PyObject **out) {
    CoroPromise &p = self->frame.promise();
    object result = std::move(p.result);
    object error = std::move(p.error);
    destroy_frame(self);
    if (error) {
        restore_exception(error);
        return PYGEN_ERROR;
    }
    *out = result ? result.release().ptr() : Py_NewRef(Py_None);
    return PYGEN_RETURN;
}

// The frame suspended on a Python awaitable: the outermost frame, or the
// innermost of the nested frames it awaits.
Coro::Handle innermost(CoroObject *self) {
    Coro::Handle frame = self->frame;
    while (frame.promise().child) frame = frame.promise().child;
    return frame;
}

// Run `frame` until the whole chain finishes or a frame suspends on an
// awaitable that yielded. A nested frame that finishes resumes the frame
// that awaits it, which takes the outcome from its awaiter.
PySendResult run_from(CoroObject *self, Coro::Handle frame, PyObject **out) {
    for (;;) {
        {
            CoroPromise::Running running(frame.promise());
            frame.resume();
        }
        if (!frame.done()) {
            *out = innermost(self).promise().yielded.release().ptr();
            return PYGEN_NEXT;
        }
        if (frame == self->frame) return finish(self, out);
        frame = std::exchange(frame.promise().parent, {});
        frame.promise().child = {};
    }
}

// Run the body from its start.
PySendResult start_body(CoroObject *self, PyObject **out) {
    return run_from(self, self->frame, out);
}

// Resume the suspended frame at its await point with a value or an exception.
PySendResult resume_at_await(CoroObject *self, object value, object error, PyObject **out) {
    Coro::Handle frame = innermost(self);
    CoroPromise &p = frame.promise();
    p.delegate.reset();
    p.resume_value = std::move(value);
    p.resume_error = std::move(error);
    return run_from(self, frame, out);
}
PySendResult resume_with_value(CoroObject *self, object value, PyObject **out) {
    return resume_at_await(self, std::move(value), object(), out);
}
PySendResult resume_with_error(CoroObject *self, object error, PyObject **out) {
    return resume_at_await(self, object(), std::move(error), out);
}

// The delegate answered: pass a yielded value out, or resume the body with
// the delegate's result or exception (the error indicator, if it failed).
PySendResult after_delegate(CoroObject *self, PySendResult r, PyObject *res, PyObject **out) {
    if (r == PYGEN_NEXT) {
        *out = res;
        return PYGEN_NEXT;
    }
    if (r == PYGEN_RETURN) return resume_with_value(self, nb::steal(res), out);
    return resume_with_error(self, fetch_exception(), out);
}

// Runs a slot's work with C++ exceptions turned into the Python error.
template <typename Work> PySendResult guarded(Work &&work) noexcept {
    try {
        return work();
    } catch (...) {
        set_error_from_current_exception();
        return PYGEN_ERROR;
    }
}

PySendResult coro_send(CoroObject *self, PyObject *value, PyObject **out) noexcept {
    *out = nullptr;
    if (self->frame && !self->started && value != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        return PYGEN_ERROR;
    }
    Busy busy(self);
    if (!busy) return PYGEN_ERROR;
    if (!self->frame) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    }
    return guarded([&] {
        if (!self->started) {
            self->started = true;
            return start_body(self, out);
        }
        object delegate = innermost(self).promise().delegate;
        PyObject *res = nullptr;
        PySendResult r = send_into(delegate, value, &res);
        return after_delegate(self, r, res, out);
    });
}

// Close the delegate the way `yield from` does before GeneratorExit is raised
// at the await point: a delegate without `close` needs none, and a failing
// look-up of `close` is reported as unraisable. Returns false with the error
// indicator set when `close()` itself failed.
bool close_delegate(handle delegate) {
    object close = nb::steal(PyObject_GetAttr(delegate.ptr(), KV_ID(close).ptr()));
    if (!close) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_WriteUnraisable(delegate.ptr());
        PyErr_Clear();
        return true;
    }
    object r = nb::steal(PyObject_CallNoArgs(close.ptr()));
    return bool(r);
}

// The arguments of throw(): (typ[, val[, tb]]) as given.
struct Thrown {
    PyObject *const *args;
    Py_ssize_t nargs;
    PyObject *typ() const { return args[0]; }
    PyObject *val() const { return nargs > 1 ? args[1] : nullptr; }
    PyObject *tb() const { return nargs > 2 ? args[2] : nullptr; }
};

// throw(typ[, val[, tb]]) -> an exception instance, as generators accept it.
object normalise_thrown(const Thrown &t) {
    PyObject *typ = t.typ(), *val = t.val(), *tb = t.tb();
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
        else if (PyTuple_Check(val))
            exc = nb::steal(PyObject_Call(typ, val, nullptr));
        else
            exc = nb::steal(PyObject_CallOneArg(typ, val));
        if (!exc) return object();
        if (!PyExceptionInstance_Check(exc.ptr())) {
            PyErr_Format(PyExc_TypeError,
                         "calling %R should have returned an instance of BaseException, not %s",
                         typ, Py_TYPE(exc.ptr())->tp_name);
            return object();
        }
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return object();
    }
    if (tb) PyException_SetTraceback(exc.ptr(), tb);
    return exc;
}

// The exception raised where the body stands: at its await point, at its
// start (which finishes an unstarted coroutine), or refused once finished.
PySendResult throw_here(CoroObject *self, const Thrown &t, PyObject **out) {
    object exc = normalise_thrown(t);
    if (!exc) return PYGEN_ERROR;
    if (!self->frame) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    }
    if (!self->started) {
        destroy_frame(self);
#if PY_VERSION_HEX < 0x030C0000
        // Before 3.12 the interpreter raises the exception inside the
        // unstarted frame, where a StopIteration becomes a RuntimeError.
        if (PyObject_TypeCheck(exc.ptr(), (PyTypeObject *) PyExc_StopIteration))
            exc = stop_iteration_escaped(std::move(exc));
#endif
        restore_exception(exc);
        return PYGEN_ERROR;
    }
#if PY_VERSION_HEX >= 0x030C0000
    // From 3.12 on, a StopIteration raised at an await point finishes that
    // await with its value, as the interpreter's own `yield from` takes it.
    if (PyObject_TypeCheck(exc.ptr(), (PyTypeObject *) PyExc_StopIteration)) {
        PyObject *v = reinterpret_cast<PyStopIterationObject *>(exc.ptr())->value;
        return resume_with_value(self, nb::borrow(v ? v : Py_None), out);
    }
#endif
    return resume_with_error(self, std::move(exc), out);
}

// Deliver a throw to a suspended body the way `yield from` does: through
// the delegate's `throw` when it has one; GeneratorExit closes the delegate
// and is raised at the await point.
PySendResult throw_into_delegate(CoroObject *self, const Thrown &t, PyObject **out) {
    object delegate = innermost(self).promise().delegate;
    if (PyErr_GivenExceptionMatches(t.typ(), PyExc_GeneratorExit)) {
        if (!close_delegate(delegate)) return resume_with_error(self, fetch_exception(), out);
        return throw_here(self, t, out);
    }
    object thrower = nb::steal(PyObject_GetAttr(delegate.ptr(), KV_ID(throw).ptr()));
    if (!thrower) {
        // A failed look-up leaves the coroutine as it was.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return PYGEN_ERROR;
        // A delegate without `throw` gets the exception at the await point.
        PyErr_Clear();
        return throw_here(self, t, out);
    }
    object res = nb::steal(PyObject_Vectorcall(thrower.ptr(), t.args, t.nargs, nullptr));
    if (res) {
        *out = res.release().ptr();
        return PYGEN_NEXT;
    }
    object value;
    if (take_stop_iteration_value(value)) return resume_with_value(self, std::move(value), out);
    return resume_with_error(self, fetch_exception(), out);
}

PySendResult coro_throw(CoroObject *self, const Thrown &t, PyObject **out) noexcept {
    *out = nullptr;
    Busy busy(self);
    if (!busy) return PYGEN_ERROR;
    return guarded([&] {
        if (self->frame && self->started) return throw_into_delegate(self, t, out);
        return throw_here(self, t, out);
    });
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

PyObject *coro_close(CoroObject *self) noexcept {
    Busy busy(self);
    if (!busy) return nullptr;
    if (!self->frame || !self->started) {
        destroy_frame(self);
        Py_RETURN_NONE;
    }
    PyObject *exit = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!exit) return nullptr;
    PyObject *out = nullptr;
    PySendResult r = guarded([&] { return throw_into_delegate(self, Thrown{&exit, 1}, &out); });
    Py_DECREF(exit);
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

// --- slots and methods ------------------------------------------------------

PyTypeObject *await_iterator_type();

PySendResult am_send(PyObject *self, PyObject *arg, PyObject **out) {
    return coro_send(as_coro(self), arg, out);
}

// A new iterator that steps the coroutine (the coroutine itself is not an
// iterator, as a native one is not).
PyObject *new_await_iterator(PyObject *self) {
    PyObject *it = PyType_GenericAlloc(await_iterator_type(), 0);
    if (!it) return nullptr;
    reinterpret_cast<AwaitIterator *>(it)->coro = Py_NewRef(self);
    return it;
}

// `await coro`: refused while another awaiter is delegating to the
// coroutine, as the interpreter's await refuses a native coroutine.
PyObject *am_await(PyObject *self) {
    CoroObject *c = as_coro(self);
    if (c->frame && c->started && !c->running && !c->frame.done() &&
        innermost(c).promise().delegate) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        return nullptr;
    }
    return new_await_iterator(self);
}

// `coro.__await__()`: an iterator whatever the coroutine's state, as a
// native coroutine's __await__ gives one (the check belongs to `await`).
PyObject *m_await(PyObject *self, PyObject *) { return new_await_iterator(self); }

PyObject *m_send(PyObject *self, PyObject *value) {
    PyObject *out = nullptr;
    PySendResult r = coro_send(as_coro(self), value, &out);
    return as_method_result(r, out);
}

PyObject *m_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 1) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
    if (nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
        return nullptr;
    }
#if PY_VERSION_HEX >= 0x030C0000
    if (nargs > 1 &&
        PyErr_WarnEx(PyExc_DeprecationWarning,
                     "the (type, exc, tb) signature of throw() is deprecated, "
                     "use the single-arg signature instead.",
                     1) < 0)
        return nullptr;
#endif
    PyObject *out = nullptr;
    PySendResult r = coro_throw(as_coro(self), Thrown{args, nargs}, &out);
    return as_method_result(r, out);
}

PyObject *m_close(PyObject *self, PyObject *) { return coro_close(as_coro(self)); }

PyObject *get_name(PyObject *self, void *) {
    const char *q = as_coro(self)->qualname;
    const char *dot = strrchr(q, '.');
    return PyUnicode_FromString(dot ? dot + 1 : q);
}

PyObject *get_qualname(PyObject *self, void *) {
    return PyUnicode_FromString(as_coro(self)->qualname);
}

PyObject *get_running(PyObject *self, void *) { return PyBool_FromLong(as_coro(self)->running); }

#if PY_VERSION_HEX >= 0x030B0000  // cr_suspended is new in 3.11
bool is_suspended(CoroObject *c) {
    return c->frame && c->started && !c->running && !c->frame.done();
}

PyObject *get_suspended(PyObject *self, void *) {
    return PyBool_FromLong(is_suspended(as_coro(self)));
}
#endif

PyObject *get_await(PyObject *self, void *) {
    CoroObject *c = as_coro(self);
    if (c->frame && c->started && !c->frame.done() && innermost(c).promise().delegate)
        return Py_NewRef(innermost(c).promise().delegate.ptr());
    Py_RETURN_NONE;
}

// cr_code: an empty code object named after the coroutine (the body is C++).
PyObject *get_code(PyObject *self, void *) {
    const char *q = as_coro(self)->qualname;
    const char *dot = strrchr(q, '.');
    return reinterpret_cast<PyObject *>(PyCode_NewEmpty("<korva_inference>", dot ? dot + 1 : q, 0));
}

// cr_frame: None once the coroutine has finished, else a frame of its code,
// so that inspect.getcoroutinestate and asyncio's task introspection read
// the coroutine as they read a native one. (3.10 tells a coroutine that has
// not started by the frame's last instruction, -1 until then.)
PyObject *get_frame(PyObject *self, void *) {
    CoroObject *c = as_coro(self);
    if (!c->frame) {
        Py_CLEAR(c->shown_frame);
        Py_RETURN_NONE;
    }
    if (!c->shown_frame) {
        object code = nb::steal(get_code(self, nullptr));
        if (!code) return nullptr;
        static PyObject *globals = nullptr;
        if (!globals && !(globals = PyDict_New())) return nullptr;
        c->shown_frame = reinterpret_cast<PyObject *>(PyFrame_New(
            PyThreadState_Get(), reinterpret_cast<PyCodeObject *>(code.ptr()), globals, nullptr));
        if (!c->shown_frame) return nullptr;
    }
#if PY_VERSION_HEX < 0x030B0000
    if (c->started) reinterpret_cast<PyFrameObject *>(c->shown_frame)->f_lasti = 0;
#endif
    return Py_NewRef(c->shown_frame);
}

PyObject *tp_repr(PyObject *self) {
    return PyUnicode_FromFormat("<coroutine object %s at %p>", as_coro(self)->qualname, self);
}

int tp_traverse(PyObject *self, visitproc visit, void *arg) {
    CoroObject *c = as_coro(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(c->shown_frame);
    for (Coro::Handle frame = c->frame; frame; frame = frame.promise().child)
        if (int r = frame.promise().visit(visit, arg)) return r;
    return 0;
}

int tp_clear(PyObject *self) {
    CoroObject *c = as_coro(self);
    Py_CLEAR(c->shown_frame);
    if (!c->running) destroy_frame(c);
    return 0;
}

// Like a native coroutine's finaliser: a coroutine dropped before its first
// send warns that it was never awaited; one dropped while suspended is
// closed, so what it awaits is closed and its cleanup runs.
void tp_finalize(PyObject *self) {
    CoroObject *c = as_coro(self);
    if (!c->frame) return;
    object saved = PyErr_Occurred() ? fetch_exception() : object();
    if (!c->started) {
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%s' was never awaited",
                             c->qualname) < 0)
            PyErr_WriteUnraisable(self);
    } else {
        PyObject *r = coro_close(c);
        if (r)
            Py_DECREF(r);
        else
            PyErr_WriteUnraisable(self);
    }
    if (saved) restore_exception(saved);
}

void tp_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (as_coro(self)->weakrefs) PyObject_ClearWeakRefs(self);
    PyObject_GC_Track(self);
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    PyObject_GC_UnTrack(self);
    // A long chain of coroutines, each holding the next, is released
    // iteratively, not by one nested call per link.
    Py_TRASHCAN_BEGIN(self, tp_dealloc)
    Py_CLEAR(as_coro(self)->shown_frame);
    destroy_frame(as_coro(self));
    PyObject_GC_Del(self);
    Py_DECREF(tp);
    Py_TRASHCAN_END
}

PyMethodDef coro_methods[] = {
    {"send", (PyCFunction) m_send, METH_O, "send(arg) -> send 'arg' into the coroutine"},
    {"throw", (PyCFunction) (void (*)(void)) m_throw, METH_FASTCALL,
     "throw(value) -> raise the exception inside the coroutine"},
    {"close", (PyCFunction) m_close, METH_NOARGS, "close() -> raise GeneratorExit inside"},
    // In place of the am_await slot's wrapper (METH_COEXIST), which checks.
    {"__await__", (PyCFunction) m_await, METH_NOARGS | METH_COEXIST,
     "Return an iterator to be used in await expression."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef coro_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
#if PY_VERSION_HEX >= 0x030B0000
    {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
#endif
    {"cr_await", get_await, nullptr, nullptr, nullptr},
    {"cr_frame", get_frame, nullptr, nullptr, nullptr},
    {"cr_code", get_code, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMemberDef coro_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(CoroObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyType_Slot coro_slots[] = {
    {Py_am_send, (void *) am_send},
    {Py_am_await, (void *) am_await},
    {Py_tp_methods, coro_methods},
    {Py_tp_getset, coro_getset},
    {Py_tp_members, coro_members},
    {Py_tp_repr, (void *) tp_repr},
    {Py_tp_traverse, (void *) tp_traverse},
    {Py_tp_clear, (void *) tp_clear},
    {Py_tp_finalize, (void *) tp_finalize},
    {Py_tp_dealloc, (void *) tp_dealloc},
    {0, nullptr}};

PyType_Spec coro_spec = {"korva_inference.coroutine", sizeof(CoroObject), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                             Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
                         coro_slots};

// --- the iterator that `await` drives ------------------------------------------
// What `coro.__await__()` returns, like a native coroutine's wrapper: an
// iterator whose steps are the coroutine's.

CoroObject *awaited(PyObject *it) {
    return as_coro(reinterpret_cast<AwaitIterator *>(it)->coro);
}

PySendResult it_am_send(PyObject *self, PyObject *arg, PyObject **out) {
    return coro_send(awaited(self), arg, out);
}

PyObject *it_iternext(PyObject *self) {
    PyObject *out = nullptr;
    PySendResult r = coro_send(awaited(self), Py_None, &out);
    if (r == PYGEN_RETURN && out == Py_None) {  // plain exhaustion
        Py_DECREF(out);
        return nullptr;
    }
    return as_method_result(r, out);
}

PyObject *it_send(PyObject *self, PyObject *value) {
    return m_send(reinterpret_cast<AwaitIterator *>(self)->coro, value);
}
PyObject *it_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    return m_throw(reinterpret_cast<AwaitIterator *>(self)->coro, args, nargs);
}
PyObject *it_close(PyObject *self, PyObject *) {
    return m_close(reinterpret_cast<AwaitIterator *>(self)->coro, nullptr);
}

int it_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<AwaitIterator *>(self)->coro);
    return 0;
}

int it_clear(PyObject *self) {
    Py_CLEAR(reinterpret_cast<AwaitIterator *>(self)->coro);
    return 0;
}

void it_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    it_clear(self);
    PyObject_GC_Del(self);
    Py_DECREF(tp);
}

PyMethodDef it_methods[] = {
    {"send", (PyCFunction) it_send, METH_O, "send(arg) -> send 'arg' into the coroutine"},
    {"throw", (PyCFunction) (void (*)(void)) it_throw, METH_FASTCALL,
     "throw(value) -> raise the exception inside the coroutine"},
    {"close", (PyCFunction) it_close, METH_NOARGS, "close() -> raise GeneratorExit inside"},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot it_slots[] = {{Py_am_send, (void *) it_am_send},
                          {Py_tp_iter, (void *) PyObject_SelfIter},
                          {Py_tp_iternext, (void *) it_iternext},
                          {Py_tp_methods, it_methods},
                          {Py_tp_traverse, (void *) it_traverse},
                          {Py_tp_clear, (void *) it_clear},
                          {Py_tp_dealloc, (void *) it_dealloc},
                          {0, nullptr}};

PyType_Spec it_spec = {"korva_inference.coroutine_wrapper", sizeof(AwaitIterator), 0,
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                           Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
                       it_slots};

PyTypeObject *await_iterator_type() {
    static PyObject *type = nullptr;
    return reinterpret_cast<PyTypeObject *>(
        made_once(type, [] { return checked(PyType_FromSpec(&it_spec)); }).ptr());
}

}  // namespace

// --- the C++ side -------------------------------------------------------------

namespace {
thread_local CoroPromise *running_frame = nullptr;  // null: no body runs
}  // namespace

CoroPromise::Running::Running(CoroPromise &frame) noexcept
    : before_(std::exchange(running_frame, &frame)) {}
CoroPromise::Running::~Running() { running_frame = before_; }

int CoroPromise::visit(visitproc visit, void *arg) const {
    for (int i = 0; i < parameter_count; ++i) Py_VISIT(parameters[i]->ptr());
    for (const Kept *slot = kept; slot; slot = slot->next_) Py_VISIT(slot->ptr());
    Py_VISIT(delegate.ptr());
    Py_VISIT(yielded.ptr());
    Py_VISIT(resume_value.ptr());
    Py_VISIT(resume_error.ptr());
    Py_VISIT(result.ptr());
    Py_VISIT(error.ptr());
    return 0;
}

Kept::Kept() noexcept { link(); }
Kept::Kept(object value) noexcept : object(std::move(value)) { link(); }

void Kept::link() noexcept {
    frame_ = running_frame;
    if (!frame_) return;
    next_ = frame_->kept;
    if (next_) next_->prev_ = this;
    frame_->kept = this;
}

// Unlinked before the reference goes (the base class's destructor), which
// may run Python code and a collection.
Kept::~Kept() {
    if (!frame_) return;
    if (prev_)
        prev_->next_ = next_;
    else
        frame_->kept = next_;
    if (next_) next_->prev_ = prev_;
}

Coro CoroPromise::get_return_object() noexcept {
    return Coro(Coro::Handle::from_promise(*this));
}

void CoroPromise::unhandled_exception() noexcept {
    set_error_from_current_exception();
    error = fetch_exception();
    // A StopIteration leaving the body would read as a normal return to
    // whoever drives the coroutine (a task would even stall on it): like a
    // native coroutine, turn it into RuntimeError chained to it.
    if (!PyErr_GivenExceptionMatches(error.ptr(), PyExc_StopIteration)) return;
    error = stop_iteration_escaped(std::move(error));
}

namespace {

Coro awaited_body(object awaitable) { co_return co_await std::move(awaitable); }

}  // namespace

Coro awaited(object awaitable) { return awaited_body(std::move(awaitable)); }

CoroAwait CoroPromise::await_transform(Coro &&coro) noexcept {
    return CoroAwait(this, coro.release());
}

bool CoroAwait::await_ready() {
    nested_.promise().parent = Coro::Handle::from_promise(*awaiting_);
    // Nested frames start on the C stack of the frame that awaits them.
    if (Py_EnterRecursiveCall("")) throw nb::python_error();
    {
        CoroPromise::Running running(nested_.promise());
        nested_.resume();
    }
    Py_LeaveRecursiveCall();
    if (nested_.done()) return true;
    awaiting_->child = nested_;
    return false;
}

object CoroAwait::await_resume() {
    CoroPromise &nested = nested_.promise();
    if (nested.error) rethrow_exception(nested.error);
    return std::move(nested.result);
}

bool PyAwait::await_ready() {
    // From here on only the iterator is held, and held where the collector
    // sees it (the promise's delegate, traversed): an awaitable kept in the
    // frame would hide a task -> coroutine -> awaitable -> future -> task
    // cycle from the collector whenever the task is dropped while suspended.
    object it = awaitable_iterator(std::exchange(awaitable_, object()));
    PyObject *res = nullptr;
    PySendResult r = send_into(it, Py_None, &res);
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

// The coroutine type, made on first use and kept for the life of the process.
namespace {
PyObject *coroutine_type_made = nullptr;
}  // namespace

PyTypeObject *coroutine_type() {
    return reinterpret_cast<PyTypeObject *>(made_once(coroutine_type_made, [] {
        object made = checked(PyType_FromSpec(&coro_spec));
        // Registered with collections.abc, so isinstance checks are cheap and certain.
        import_attr("collections.abc", "Coroutine").attr("register")(made);
        return made;
    }).ptr());
}

bool is_spawned(PyObject *o) noexcept {
    return reinterpret_cast<PyObject *>(Py_TYPE(o)) == coroutine_type_made;
}

Coroutine spawn(const char *qualname, Coro coro) {
    CoroObject *self = PyObject_GC_New(CoroObject, coroutine_type());
    if (!self) throw nb::python_error();
    self->frame = coro.release();
    self->qualname = qualname;
    self->started = false;
    self->running = false;
    self->weakrefs = nullptr;
    self->shown_frame = nullptr;
    PyObject_GC_Track(self);
    return nb::steal<Coroutine>(reinterpret_cast<PyObject *>(self));
}

}  // namespace kv
