// Python-object helpers shared by every module: interned names, imports,
// text forms, raising and chaining exceptions, logging.
#pragma once

#include "core/api.hpp"

#include <nanobind/nanobind.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kv KV_API {

namespace nb = nanobind;
using nb::handle;
using nb::object;

// ---------------------------------------------------------------------------
// Interned names. KV_ID(teacher) is the interned str "teacher", created once
// per call site and kept for the life of the process (like any interned
// identifier of the interpreter).
struct InternedName {
    const char *text;
    PyObject *value = nullptr;
    handle get() { return value ? handle(value) : make(); }
    handle make();
};

#define KV_ID(name)                                                           \
    ([]() -> ::nanobind::handle {                                             \
        static ::kv::InternedName id_{#name};                                 \
        return id_.get();                                                     \
    }())

// ---------------------------------------------------------------------------
// A named parameter that accepts any object, None included.
inline auto arg(const char *name) { return nb::arg(name).none(); }

// ---------------------------------------------------------------------------
// Objects made on first use and kept for the life of the process, in a slot
// declared `static ... *slot = nullptr;`. The GIL guards the slot, not a C++
// static-initialisation guard: making the object may run Python code (an
// import, a registration, a finaliser during a collection), which lets other
// threads in, and a thread that then waited on a C++ guard while holding the
// GIL would deadlock the process. Threads that race both make one; the first
// to finish is kept.
template <typename Make> handle made_once(PyObject *&slot, Make &&make) {
    if (!slot) {
        object made = make();
        if (!slot) slot = made.release().ptr();
    }
    return slot;
}
template <typename T, typename Make> const T &made_once(const T *&slot, Make &&make) {
    if (!slot) {
        std::unique_ptr<const T> made = make();
        if (!slot) slot = made.release();
    }
    return *slot;
}

// ---------------------------------------------------------------------------
// The interpreter's recursion check around one level of a recursive walk
// (nested masks, nested spaces): too deep a walk raises RecursionError as
// Python code would, instead of exhausting the C stack. Besides the
// interpreter's own check (from 3.12 on a fixed C-level limit, 10000 levels
// on 3.13, more than a walk whose levels are calls through Python can fit in
// the C stack), the levels are bounded by sys.getrecursionlimit(), as the
// same walk written in Python would be, and never exceed max_levels however
// high that limit is set (each level takes up to about 1 KiB of C stack).
class RecursionCheck {
  public:
    explicit RecursionCheck(const char *where) {
        if (Py_EnterRecursiveCall(where)) throw nb::python_error();
        if (++depth() > std::min(Py_GetRecursionLimit(), max_levels)) {
            leave();
            PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
            throw nb::python_error();
        }
    }
    ~RecursionCheck() { leave(); }
    RecursionCheck(const RecursionCheck &) = delete;
    RecursionCheck &operator=(const RecursionCheck &) = delete;

    static constexpr int max_levels = 4000;

  private:
    static int &depth();  // per thread, like the interpreter's count
    static void leave() {
        --depth();
        Py_LeaveRecursiveCall();
    }
};

// ---------------------------------------------------------------------------
// Imports.
object import(const char *module);
object import_attr(const char *module, const char *attr);

// ---------------------------------------------------------------------------
// A new reference returned by the C API, or its pending error thrown.
inline object checked(PyObject *result) {
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

// `first, second = value`, with the interpreter's errors.
std::pair<object, object> unpack_pair(handle value);

// ---------------------------------------------------------------------------
// Truth value, identity and types.
bool truthy(handle o);
bool is_str(handle o);
object type_name_of(handle o);  // type(o).__name__

// An integer argument the way these operations accept one: an int as it is,
// any other number (numbers.Number) through int(), anything else a TypeError
// naming the parameter.
object integer_argument(handle value, const char *parameter);
// The TypeError for an argument whose type is refused:
// "Argument 'name' has incorrect type (expected int, got str)".
[[noreturn]] void raise_argument_type(const char *parameter, const char *expected, handle value);

// ---------------------------------------------------------------------------
// Text. text("a", obj, "b") concatenates fixed texts and the str() of objects
// into one Python str, the way the host's `+` of strings would.
object to_str(handle o);
template <typename T> object text_part(const T &part) {
    if constexpr (std::is_convertible_v<const T &, const char *>) {
        object s = nb::steal(PyUnicode_FromString(part));
        if (!s) throw nb::python_error();
        return s;
    } else if constexpr (std::is_base_of_v<handle, T>) {
        return to_str(part);
    } else {
        return to_str(static_cast<object>(part));  // attribute accessors, call results
    }
}
object join_text(std::initializer_list<object> parts);
template <typename... Parts> object text(const Parts &...parts) {
    return join_text({text_part(parts)...});
}

// ---------------------------------------------------------------------------
// Exceptions. Every failure raised by this package is a Python exception that
// travels through C++ as nb::python_error, so identity, cause and traceback
// survive until it is restored at the boundary.
[[noreturn]] void raise(handle exc_type, handle message);
[[noreturn]] void raise(handle exc_type, const char *message);
template <typename... Parts>
[[noreturn]] void raise_text(handle exc_type, const Parts &...parts) {
    raise(exc_type, text(parts...));
}
// exc_type(message) with `cause` as its __cause__ and __context__: what
// `raise exc_type(message) from cause` raises in the handler of `cause`.
object exception_from(handle exc_type, handle message, handle cause);
// raise exc_type(message) from cause
[[noreturn]] void raise_from(handle exc_type, handle message, const nb::python_error &cause);

// ---------------------------------------------------------------------------
// Attribute reads and method calls, through the interpreter's own look-up
// (its type cache serves the repeated ones).

// obj.name
inline object read_attr(handle obj, handle name) {
    return checked(PyObject_GetAttr(obj.ptr(), name.ptr()));
}

namespace detail {
// Arguments method_call passes as they are: Python objects, and items or
// attributes read through nanobind accessors (read when the call is made).
template <typename T> struct is_accessor : std::false_type {};
template <typename Policy> struct is_accessor<nb::detail::accessor<Policy>> : std::true_type {};
template <typename T>
constexpr bool is_python_object = std::is_base_of_v<handle, std::remove_cvref_t<T>> ||
                                  is_accessor<std::remove_cvref_t<T>>::value;
template <typename T> object held_argument(T &&arg) {
    if constexpr (std::is_base_of_v<handle, std::remove_cvref_t<T>>)
        return nb::borrow(arg);
    else
        return object(arg);  // an accessor: the item or attribute, read now
}
}  // namespace detail

// obj.name(args...) (PyObject_VectorcallMethod: a function found on the type
// is called with `obj` first, without a bound method), made in a call of its
// own. A coroutine body that awaits the result as `co_await method_call(...)`
// keeps no temporary across the suspension: the collector sees only what the
// coroutine object reports, so a reference hidden in the C++ frame would make
// a cycle through `obj` look reachable from outside.
// Positional Python objects are passed as they are, each held for the call
// as nanobind holds them; other arguments (keywords, C++ values) go through
// nanobind's call, which converts them and makes the same call.
template <typename... Args> object method_call(handle obj, handle name, Args &&...args) {
    if constexpr ((detail::is_python_object<Args> && ...)) {
        const std::array<object, 1 + sizeof...(Args)> held{
            nb::borrow(obj), detail::held_argument(std::forward<Args>(args))...};
        std::array<PyObject *, 1 + sizeof...(Args)> stack;
        for (std::size_t i = 0; i < held.size(); ++i) stack[i] = held[i].ptr();
        return checked(PyObject_VectorcallMethod(name.ptr(), stack.data(), stack.size(), nullptr));
    } else {
        return obj.attr(name)(std::forward<Args>(args)...);
    }
}

// Inside a C++ handler of `handled`, run `f`: an error it raises is chained
// to `handled` (its __context__) as Python's implicit chaining does for an
// exception raised in an `except` block.
void chain_to_handled(handle raised, handle handled) noexcept;
template <typename F> decltype(auto) while_handling(const nb::python_error &handled, F &&f) {
    try {
        return f();
    } catch (nb::python_error &e) {
        chain_to_handled(e.value(), handled.value());
        throw;
    }
}

// True for the `Exception` family; cancellation, KeyboardInterrupt,
// SystemExit and GeneratorExit are not and must pass every such guard.
inline bool is_exception(const nb::python_error &e) { return e.matches(PyExc_Exception); }

// Set the interpreter's error indicator to this exception object, keeping its
// traceback; then throw it as nb::python_error.
void restore_exception(handle exc) noexcept;
[[noreturn]] void rethrow_exception(handle exc);
// Fetch the current error indicator as an exception object (normalised,
// traceback attached). Requires an error to be set.
object fetch_exception() noexcept;
// Turn any C++ exception in flight into the Python error indicator.
void set_error_from_current_exception() noexcept;

// ---------------------------------------------------------------------------
// Logging through a core-library logger (an object with debug/info/...).
void log_debug(handle logger, handle message);
void log_info(handle logger, handle message);
void log_warning(handle logger, handle message);
void log_error(handle logger, handle message);

// ---------------------------------------------------------------------------
// nanobind keeps its state pointer in each shared library, and a module's
// initialiser sets only the module's own. The core is a library of its own:
// every module's initialiser hands it the module's state first thing.
void adopt_nanobind_state(nb::detail::nb_internals *state) noexcept;
inline void share_nanobind_state() noexcept { adopt_nanobind_state(nb::detail::internals); }

// ---------------------------------------------------------------------------
// Module state: the module object of the extension being initialised, so
// that functions look module-level names up at call time.
class ModuleRef {
  public:
    void set(handle module);
    handle module() const { return module_; }
    object attr(handle name) const;
    object logger() const;

  private:
    handle module_;  // kept alive by the interpreter's module table and by us
};

// Obtain and bind `logger = get_logger(__name__)` on the module.
void bind_module_logger(nb::module_ &m);

}  // namespace kv
