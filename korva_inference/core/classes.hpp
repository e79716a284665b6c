// Classes that behave like Python classes: created with type(name, bases,
// namespace), state in the instance __dict__, methods bound from C++.
#pragma once

#include "core/coro.hpp"
#include "core/py.hpp"

#include <utility>
#include <vector>

namespace kv {

// Wrap a method so that it carries `__isabstractmethod__ = True`; binding
// and calls go to the wrapped method.
object mark_abstract(object method);

// staticmethod(fn), marked as bound by this package.
object own_static_method(object fn);
// Whether `found` is a static method that ClassBuilder bound under `name`
// (and not one put in its place).
bool is_own_static_method(handle found, handle name);

namespace detail {
// The binding of a coroutine method: called, it creates the coroutine object
// (which runs nothing until awaited).
template <auto Fn> struct CoroutineBinding;
template <typename... Args, Coro (*Fn)(object, Args...)> struct CoroutineBinding<Fn> {
    static auto make(const char *qualname) {
        return [qualname](handle self, Args... args) {
            return spawn(qualname, Fn(nb::borrow(self), std::move(args)...));
        };
    }
};
// "Class.method", kept for the life of the process (coroutines name themselves by it).
const char *qualified_name(const char *cls, const char *method);
}  // namespace detail

class ClassBuilder {
  public:
    ClassBuilder(nb::module_ &module, const char *name);

    // An instance method: `f` takes the instance first (nb::handle self).
    template <typename F, typename... Extra>
    ClassBuilder &method(const char *name, F &&f, const Extra &...extra) {
        return add(name, nb::cpp_function(std::forward<F>(f), nb::name(name), nb::is_method(),
                                          extra...));
    }
    // A coroutine method: `Fn` is a C++ coroutine taking the instance first.
    template <auto Fn, typename... Extra>
    ClassBuilder &coroutine(const char *name, const Extra &...extra) {
        return method(name, detail::CoroutineBinding<Fn>::make(detail::qualified_name(name_, name)),
                      extra...);
    }
    // A static method, marked as this package's own (see is_own_static_method).
    template <typename F, typename... Extra>
    ClassBuilder &static_method(const char *name, F &&f, const Extra &...extra) {
        object fn = nb::cpp_function(std::forward<F>(f), nb::name(name), extra...);
        return add(name, own_static_method(fn));
    }
    // An instance method carrying the abstract-method mark
    // (`__isabstractmethod__` is true); the class stays instantiable.
    template <typename F, typename... Extra>
    ClassBuilder &abstract_method(const char *name, F &&f, const Extra &...extra) {
        return add(name, mark_abstract(nb::cpp_function(std::forward<F>(f), nb::name(name),
                                                        nb::is_method(), extra...)));
    }
    ClassBuilder &attr(const char *name, object value) { return add(name, std::move(value)); }

    // Create the class with the given bases (empty: plain object), bind it in
    // the module under its name, and return it.
    object build(std::vector<object> bases = {});

  private:
    ClassBuilder &add(const char *name, object value);

    nb::module_ &module_;
    const char *name_;
    nb::dict namespace_;
};

// Whether `self.<name>` still resolves to the class's own function `fn`
// (no instance attribute, no override in a subclass).
bool resolves_to(handle self, handle name, handle fn);

}  // namespace kv
