// Classes that behave like Python classes: created with type(name, bases,
// namespace), state in the instance __dict__, methods bound from C++.
#pragma once

#include "core/coro.hpp"
#include "core/declared.hpp"
#include "core/py.hpp"

#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace kv KV_API {

// Wrap a method so that it carries `__isabstractmethod__ = True`; binding
// and calls go to the wrapped method.
object mark_abstract(object method);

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

// What a binding says of one parameter: its name and its default (null: none).
struct BoundParam {
    const char *name;
    object default_value;
};
template <typename E> void collect_param(std::vector<BoundParam> &, const E &) {}
template <uint32_t Flags, bool Locked>
void collect_param(std::vector<BoundParam> &out, const nb::arg_t<Flags, Locked> &a) {
    out.push_back({a.name_, object()});
}
template <uint32_t Flags, bool Locked>
void collect_param(std::vector<BoundParam> &out, const nb::arg_v_t<Flags, Locked> &a) {
    out.push_back({a.name_, a.value});
}

template <typename F> constexpr declared::Kind kind_of() {
    using R = typename decltype(std::function{std::declval<std::decay_t<F>>()})::result_type;
    return std::is_same_v<R, Coroutine> ? declared::Kind::coroutine : declared::Kind::sync;
}

// The declaration of `owner.name` (stubs/api.py); raises when the binding
// (its kind, parameter names and defaults) differs from it or it is missing.
const declared::Function &declaration(const char *owner, const char *name, declared::Kind kind,
                                      const std::vector<BoundParam> &params);

// A native function whose signature and docstring, as help() shows them, are
// the declared ones.
template <typename F, typename... Extra>
object declared_function(const char *owner, const char *name, declared::Kind kind, F &&f,
                         const Extra &...extra) {
    std::vector<BoundParam> params;
    (collect_param(params, extra), ...);
    const declared::Function &d = declaration(owner, name, kind, params);
    // nb::name first (it gives __name__), then the signature text (which replaces the name
    // the signature is rendered from).
    return nb::cpp_function(std::forward<F>(f), extra..., nb::name(name), nb::sig(d.signature),
                            d.doc ? d.doc : "");
}
}  // namespace detail

// The package's functions and methods pickle by their qualified name, as
// Python functions do (registered with copyreg once).
void pickle_functions_by_name();

// A module-level function, with its declared signature and docstring.
template <typename F, typename... Extra>
void def_function(nb::module_ &module, const char *name, F &&f, const Extra &...extra) {
    pickle_functions_by_name();
    std::string owner = nb::str(module.attr("__name__")).c_str();
    owner = owner.substr(owner.rfind('.') + 1);
    module.attr(name) = detail::declared_function(owner.c_str(), name, detail::kind_of<F>(),
                                                  std::forward<F>(f), nb::scope(module), extra...);
}

// Builds a class whose docstring, and whose methods' signatures and
// docstrings, are the declared ones (stubs/api.py); a method whose binding
// differs from its declaration fails the module's import.
class ClassBuilder {
  public:
    ClassBuilder(nb::module_ &module, const char *name);

    // An instance method: `f` takes the instance first (nb::handle self).
    template <typename F, typename... Extra>
    ClassBuilder &method(const char *name, F &&f, const Extra &...extra) {
        return add(name, detail::declared_function(name_, name, detail::kind_of<F>(),
                                                   std::forward<F>(f), nb::is_method(),
                                                   nb::scope(scope_), extra...));
    }
    // A coroutine method: `Fn` is a C++ coroutine taking the instance first.
    template <auto Fn, typename... Extra>
    ClassBuilder &coroutine(const char *name, const Extra &...extra) {
        return method(name, detail::CoroutineBinding<Fn>::make(detail::qualified_name(name_, name)),
                      extra...);
    }
    // A static method.
    template <typename F, typename... Extra>
    ClassBuilder &static_method(const char *name, F &&f, const Extra &...extra) {
        object fn = detail::declared_function(name_, name, declared::Kind::static_method,
                                              std::forward<F>(f), nb::scope(scope_), extra...);
        // Made by calling the type, which copies the function's names onto it.
        return add(name, handle((PyObject *) &PyStaticMethod_Type)(fn));
    }
    // An instance method carrying the abstract-method mark
    // (`__isabstractmethod__` is true); the class stays instantiable.
    template <typename F, typename... Extra>
    ClassBuilder &abstract_method(const char *name, F &&f, const Extra &...extra) {
        return add(name, mark_abstract(detail::declared_function(
                             name_, name, detail::kind_of<F>(), std::forward<F>(f),
                             nb::is_method(), nb::scope(scope_), extra...)));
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
    // What the methods name themselves by (their __qualname__ and __module__)
    // before the class exists: a namespace with the class's qualified name and
    // module, kept for the life of the process (a function refers to it).
    handle scope_;
};

}  // namespace kv
