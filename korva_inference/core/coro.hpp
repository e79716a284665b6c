// The coroutine bridge.
//
// A `Coro` is a C++20 coroutine whose body may `co_await` any Python
// awaitable. `spawn(name, coro)` wraps it into a Python object that is a real
// coroutine (it has __await__, send, throw and close, and the am_send slot;
// like a native coroutine it is not an iterator itself, __await__ returns
// one), so asyncio tasks, gather and run drive it like a native coroutine:
//
//  * nothing runs until the first send (lazy start);
//  * `co_await x` in C++ behaves like `yield from x.__await__()`: values the
//    inner iterator yields go out to the event loop unchanged, the loop's
//    send/throw/close go in, and the iterator's result (or exception) comes
//    back to the C++ code at the await point;
//  * an awaitable that finishes without yielding never suspends the C++ frame;
//  * `co_await other_coro(...)` runs the other C++ coroutine directly as a
//    nested frame of the same Python coroutine object (no object of its
//    own): the driver sends into the innermost frame's awaitable and, as
//    each nested frame finishes, resumes the frame that awaited it;
//  * Python exceptions cross as nb::python_error and keep their identity and
//    traceback; C++ frames release every reference they hold when the
//    coroutine finishes, is closed or is collected;
//  * a coroutine dropped while suspended is closed first (GeneratorExit at
//    its await point, so handlers and destructors run), and one dropped
//    before its first send warns that it was never awaited;
//  * a call into a coroutine that is already at work raises ValueError, and
//    nested sends count against the interpreter's recursion limit.
//
// What a suspended frame holds is visible to the garbage collector: the
// coroutine object's tp_traverse visits the frame's parameters, the iterator
// it awaits and every `Kept` slot of its body (see Kept). A body keeps a
// Python value across a `co_await` only in a parameter or a Kept, never in a
// plain `object` local or in a temporary of the awaited expression (build
// the awaitable in a statement of its own), so that a cycle through a
// suspended frame (a dropped task, back to `self`) can be collected.
//
// Writing coroutines: take parameters by value (they are copied into the
// frame), and do not pass a lambda to a coroutine inside a `co_await`
// expression: g++ 12 destroys such a closure twice. Hand over plain objects.
// The build checks every body for a plain local that may hold a Python
// object at a `co_await` (cmake/check_awaits.py). A coroutine of the core's
// API is a plain function returning the Coro of its body, a coroutine of
// internal linkage (`<name>_body`): a frame is a type of its function's
// visibility, and an exported one would hold fields of nanobind's hidden
// types.
#pragma once

#include "core/py.hpp"

#include <coroutine>
#include <type_traits>
#include <utility>

namespace kv KV_API {

class Coro;
class CoroAwait;
struct CoroPromise;

// Awaits one Python awaitable from inside a Coro.
class PyAwait {
  public:
    PyAwait(CoroPromise *promise, object awaitable)
        : promise_(promise), awaitable_(std::move(awaitable)) {}
    bool await_ready();
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    object await_resume();

  private:
    CoroPromise *promise_;
    object awaitable_;
    object value_;
    object error_;
    bool suspended_ = false;
};

// A Python reference that a coroutine body keeps across its awaits. It
// lives in the body's frame and links itself to the frame's promise while it
// exists, so the coroutine object visits it for the collector. Made outside
// any coroutine body it is a plain owning reference.
class Kept : public object {
  public:
    Kept() noexcept;
    Kept(object value) noexcept;
    Kept &operator=(object value) noexcept {
        object::operator=(std::move(value));
        return *this;
    }
    ~Kept();
    Kept(const Kept &) = delete;
    Kept &operator=(const Kept &) = delete;

  private:
    friend struct CoroPromise;
    void link() noexcept;
    CoroPromise *frame_ = nullptr;
    Kept *next_ = nullptr;
    Kept *prev_ = nullptr;
};

// The next item of a Python iterator, or a null object at its end (a body
// iterates with its iterator in a Kept).
inline object next_item(handle iterator) {
    object item = nb::steal(PyIter_Next(iterator.ptr()));
    if (!item && PyErr_Occurred()) throw nb::python_error();
    return item;
}

struct CoroPromise {
    // Declared so the promise is not an aggregate: C++20 would otherwise
    // initialise its members from the coroutine's parameters.
    CoroPromise() noexcept {}
    // A coroutine with parameters: the promise is given the frame's copies of
    // them, and remembers those that own a Python reference so that the
    // collector sees them (see `parameters`).
    template <typename... Args>
        requires(sizeof...(Args) > 0)
    explicit CoroPromise(Args &...args) noexcept {
        static_assert((0 + ... + int(owns_reference<Args>)) <= max_parameters,
                      "raise CoroPromise::max_parameters");
        (remember(args), ...);
    }

    // Outcome of the whole coroutine.
    object result;
    object error;  // exception object, if the body raised

    // While suspended: the iterator the body awaits, and what it first yielded.
    object delegate;
    object yielded;
    // Set by the driver before resuming a suspended body.
    object resume_value;
    object resume_error;

    // Nested frames: the frame that awaits this one, and the frame this one
    // awaits while that frame is suspended (the chain from the outermost
    // frame through `child` ends at the frame suspended on a Python awaitable).
    std::coroutine_handle<CoroPromise> parent;
    std::coroutine_handle<CoroPromise> child;

    // The frame's copies of the coroutine's Python parameters, and the Kept
    // slots of its body: the coroutine object visits both for the collector.
    static constexpr int max_parameters = 8;
    template <typename T>
    static constexpr bool owns_reference = std::is_base_of_v<object, std::remove_cvref_t<T>>;
    const object *parameters[max_parameters] = {};
    int parameter_count = 0;
    template <typename T> void remember(T &arg) noexcept {
        if constexpr (owns_reference<T>) parameters[parameter_count++] = &arg;
    }
    Kept *kept = nullptr;  // the newest slot; each links to the one before
    int visit(visitproc visit, void *arg) const;

    // Marks `frame` as the one whose body runs on this thread, for its
    // lifetime (restoring the one before): the driver marks the frame it
    // resumes, and a new Kept links to the marked frame.
    class Running {
      public:
        explicit Running(CoroPromise &frame) noexcept;
        ~Running();
        Running(const Running &) = delete;
        Running &operator=(const Running &) = delete;

      private:
        CoroPromise *before_;
    };

    Coro get_return_object() noexcept;
    std::suspend_always initial_suspend() const noexcept { return {}; }
    std::suspend_always final_suspend() const noexcept { return {}; }
    void return_value(object value) noexcept { result = std::move(value); }
    void unhandled_exception() noexcept;

    PyAwait await_transform(object awaitable) { return PyAwait(this, std::move(awaitable)); }
    template <typename T>
        requires std::is_base_of_v<handle, std::remove_cvref_t<T>>
    PyAwait await_transform(T &&awaitable) {
        return PyAwait(this, nb::borrow(awaitable));
    }
    // Awaiting another C++ coroutine runs it as a nested frame.
    CoroAwait await_transform(Coro &&coro) noexcept;
};

class [[nodiscard]] Coro {
  public:
    using promise_type = CoroPromise;
    using Handle = std::coroutine_handle<CoroPromise>;

    explicit Coro(Handle h) noexcept : h_(h) {}
    Coro(Coro &&other) noexcept : h_(std::exchange(other.h_, {})) {}
    Coro(const Coro &) = delete;
    Coro &operator=(const Coro &) = delete;
    ~Coro() {
        if (h_) h_.destroy();
    }
    Handle release() noexcept { return std::exchange(h_, {}); }

  private:
    Handle h_;
};

// Awaits another C++ coroutine from inside a Coro: starts it at once, in
// place; if it suspends, the awaiting frame suspends with it and the driver
// resumes it when the nested frame has finished. Owns the nested frame.
class CoroAwait {
  public:
    CoroAwait(CoroPromise *awaiting, Coro::Handle nested) noexcept
        : awaiting_(awaiting), nested_(nested) {}
    CoroAwait(CoroAwait &&other) noexcept
        : awaiting_(other.awaiting_), nested_(std::exchange(other.nested_, {})) {}
    CoroAwait(const CoroAwait &) = delete;
    CoroAwait &operator=(const CoroAwait &) = delete;
    ~CoroAwait() {
        if (nested_) std::exchange(nested_, {}).destroy();
    }
    bool await_ready();
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    object await_resume();

  private:
    CoroPromise *awaiting_;
    Coro::Handle nested_;
};

// A C++ coroutine that awaits one Python awaitable and returns its result,
// so that a function can hand back either a C++ operation or a call through
// Python as one Coro.
Coro awaited(object awaitable);

// Whether `o` is a coroutine object made by spawn().
bool is_spawned(PyObject *o) noexcept;

// A coroutine object as bindings return it. A binding's signature names it a
// Coroutine, so help() and introspection tell coroutine functions from plain
// ones.
class Coroutine : public object {
    NB_OBJECT_DEFAULT(Coroutine, object,
                      "collections.abc.Coroutine[typing.Any, typing.Any, typing.Any]", is_spawned)
};

// The Python coroutine object for a C++ coroutine. `qualname` must live as
// long as the process (a literal, or a name kept by ClassBuilder); it is read
// lazily for __name__, __qualname__ and repr.
Coroutine spawn(const char *qualname, Coro coro);

}  // namespace kv
