// Running the package's own function directly.
//
// Where the package calls one of its own operations "through the instance"
// (`self.process_sim_sensors(...)`, `engine.infer(...)`,
// `BaseSkillProcessor._format_action_mask_for_onnx(...)`), it runs the C++
// operation directly only when the call through the instance would certainly
// reach the very function this package bound: every module captures its
// class's functions when it builds the class (OwnFunction), and one predicate
// decides at every such call (runs_own, runs_own_static). Anything else (a
// wrapper or a replacement on the class, a subclass override, an instance
// attribute, a class that reads attributes its own way, a swapped __class__)
// makes the call go through the instance.
#pragma once

#include "core/py.hpp"

namespace kv KV_API {

// One function of a class this package builds, captured from the class's own
// namespace right after the class is made, before anything (a class
// decorator, a caller) can wrap or replace it. Kept for the life of the
// process; uncaptured, it matches nothing, so every call goes through the
// instance.
class OwnFunction {
  public:
    explicit constexpr OwnFunction(const char *name) : name_{name} {}
    OwnFunction(const OwnFunction &) = delete;
    OwnFunction &operator=(const OwnFunction &) = delete;

    // cls.__dict__[name]: for a static method, the staticmethod object, and
    // the function it wraps.
    void capture(handle cls);
    handle function() const { return function_; }
    handle static_callable() const { return static_callable_; }
    handle name() const { return name_.get(); }
    // How often the predicates below said "run it directly" (a test reads
    // this through direct_runs(), so that the direct path cannot silently
    // stop being taken).
    unsigned long long direct_runs() const { return direct_runs_; }

  private:
    friend bool runs_own(handle, const OwnFunction &);
    friend bool runs_own_static(handle, const OwnFunction &);
    bool counted(bool direct) const {
        direct_runs_ += direct;
        return direct;
    }
    mutable InternedName name_;
    mutable unsigned long long direct_runs_ = 0;  // guarded by the GIL
    PyObject *function_ = nullptr;         // owned; null until captured
    PyObject *static_callable_ = nullptr;  // owned; null unless a static method
};

// Whether `self.<name>` is `own`'s function bound to `self`, so that running
// the C++ operation is what the call through the instance runs.
bool runs_own(handle self, const OwnFunction &own);

// Whether `cls.<name>` is the function of `own`'s static method, so that
// running the C++ operation is what the call through the class runs.
bool runs_own_static(handle cls, const OwnFunction &own);

// {"Class.name": direct runs} of every captured function.
nb::dict direct_runs();

// What the look-up of `name` along the type's MRO finds: the interpreter's
// own look-up, made before binding (a new reference, or a null object).
object found_on_type(PyTypeObject *type, handle name);

}  // namespace kv
