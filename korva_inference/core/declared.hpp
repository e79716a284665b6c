// The declared typing of the modules (stubs/api.py, rendered into C++ data at
// build time): each bound function's signature text, docstring and
// parameters, and each class's docstring. The bindings take their run-time
// signatures and docstrings from here and are checked against it.
#pragma once

#include "core/api.hpp"

#include <string_view>

namespace kv KV_API { namespace declared {

struct Param {
    const char *name;          // without the stars of *args / **kwargs
    const char *default_text;  // as written in the declaration; nullptr: required
};

enum class Kind { sync, coroutine, static_method };

struct Function {
    const char *qualname;   // "Class.method" (private names mangled) or "module.function"
    Kind kind;
    const char *signature;  // "def name(self, x: int = 0) -> None", as nb::sig takes it
    const char *doc;        // nullptr: none
    const Param *params;    // without self
    int count;
};

struct Class {
    const char *name;
    const char *doc;
};

// The declaration of `qualname`, or nullptr when there is none.
const Function *function(std::string_view qualname);
const Class *cls(std::string_view name);

}}  // namespace kv::declared
