// GraphRuntime: one ONNX Runtime inference session for one model file. Loads
// the model once with full graph optimisation, runs it on one observation at
// a time (with an optional action mask) under a per-instance lock, and
// returns every model output by name.
//
// Module-level names (os, threading, np, ort, logger) are looked up on the
// module at call time, so replacing them on the module takes effect. The
// numbered comments are the steps of docs/steps.md, "Graph runtime" (the
// "inference steps" are infer's).
#include "core/runtime.hpp"

#include "core/arrays.hpp"
#include "core/dispatch.hpp"
#include "model_contract.inc"

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <utility>

namespace kv::runtime {

namespace {

using namespace nb::literals;

// korva_inference.graph_runtime (imported once), whose module-level names the
// runtime reads at call time.
const ModuleRef &mod() {
    static ModuleRef *ref = nullptr;
    if (!ref) {
        object module = import("korva_inference.graph_runtime");
        if (!ref) {
            ref = new ModuleRef();  // kept for the life of the process
            ref->set(module);
        }
    }
    return *ref;
}

// GraphRuntime's own functions, captured when its module builds the class.
OwnFunction own_infer{"infer"};
OwnFunction own_get_action_dist_inputs{"get_action_dist_inputs"};

// --- small helpers ------------------------------------------------------------

bool truth_of(PyObject *o) {
    object owned = checked(o);
    return truthy(owned);
}

// `value == 1`, as the host compares it.
bool equals_one(handle value) {
    if (PyLong_CheckExact(value.ptr())) {
        int overflow = 0;
        long v = PyLong_AsLongAndOverflow(value.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw nb::python_error();
        return overflow == 0 && v == 1;
    }
    object one = nb::int_(1);
    return truth_of(PyObject_RichCompare(value.ptr(), one.ptr(), Py_EQ));
}

// `needle in name.lower()` for a lower-case ASCII needle. Plain ASCII strings
// are searched here; anything else goes through the host's lower() and `in`,
// whose case mapping covers every character.
bool name_contains(handle name, const char *needle, handle needle_obj) {
    PyObject *s = name.ptr();
    if (PyUnicode_CheckExact(s) && PyUnicode_IS_ASCII(s)) {
        const auto *data = static_cast<const unsigned char *>(PyUnicode_DATA(s));
        const Py_ssize_t len = PyUnicode_GET_LENGTH(s);
        const Py_ssize_t n = static_cast<Py_ssize_t>(std::strlen(needle));
        for (Py_ssize_t i = 0; i + n <= len; ++i) {
            Py_ssize_t j = 0;
            for (; j < n; ++j) {
                unsigned char c = data[i + j];
                if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
                if (c != static_cast<unsigned char>(needle[j])) break;
            }
            if (j == n) return true;
        }
        return false;
    }
    object lowered = name.attr(KV_ID(lower))();
    int r = PySequence_Contains(lowered.ptr(), needle_obj.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// Every entry of a sequence, in order, each held by a strong reference while
// it is used (the sequence may be any iterable the caller stored). A plain
// list is walked by index the way its iterator walks it: the length is read
// again before each entry, so a list changed by `f` is seen as iteration sees it.
template <typename F> void for_each_item(handle seq, F &&f) {
    if (PyList_CheckExact(seq.ptr())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq.ptr()); ++i) {
            object item = nb::borrow(PyList_GET_ITEM(seq.ptr(), i));
            if (!f(i, item)) return;
        }
        return;
    }
    object it = checked(PyObject_GetIter(seq.ptr()));
    Py_ssize_t index = 0;
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        object item = nb::steal(raw);
        if (!f(index++, item)) return;
    }
    if (PyErr_Occurred()) throw nb::python_error();
}

struct Found {
    Py_ssize_t index = -1;
    object name;
};

Found find_first(handle names, const char *needle, handle needle_obj) {
    Found found;
    for_each_item(names, [&](Py_ssize_t i, handle name) {
        if (!name_contains(name, needle, needle_obj)) return true;
        found.index = i;
        found.name = nb::borrow(name);
        return false;
    });
    return found;
}

object item_at(handle seq, Py_ssize_t i) {
    if (PyList_CheckExact(seq.ptr()) && i >= 0 && i < PyList_GET_SIZE(seq.ptr()))
        return nb::borrow(PyList_GET_ITEM(seq.ptr(), i));
    object index = checked(PyLong_FromSsize_t(i));
    return checked(PyObject_GetItem(seq.ptr(), index.ptr()));
}

// `key in mapping`, then `mapping[key]`; an unset object when absent.
object lookup(handle mapping, handle key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject *v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (!v && PyErr_Occurred()) throw nb::python_error();
        return v ? nb::borrow(v) : object();
    }
    int r = PySequence_Contains(mapping.ptr(), key.ptr());
    if (r < 0) throw nb::python_error();
    if (r == 0) return object();
    return checked(PyObject_GetItem(mapping.ptr(), key.ptr()));
}

// Runs `body`; an exception of the Exception family is handed to `report`
// and then re-raised unchanged. BaseException-only types pass untouched.
template <typename Body, typename Report> auto guarded(Body &&body, Report &&report) {
    try {
        return body();
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        while_handling(e, [&] { report(e.value()); });
        throw;
    } catch (...) {
        // A C++ failure: turn it into the Python exception it stands for.
        set_error_from_current_exception();
        nb::python_error e;
        if (is_exception(e)) while_handling(e, [&] { report(e.value()); });
        throw e;
    }
}

// --- the model lock -------------------------------------------------------------

}  // namespace

handle id_acquire() { return KV_ID(acquire); }
handle id_release() { return KV_ID(release); }

namespace {

// Holds a Python lock from construction (blocking acquire(), which lets other
// threads run while it waits) until release() or destruction. Unwinding always
// releases; a failing release() on that path is reported as unraisable so the
// exception in flight is the one that leaves.
class LockHold {
  public:
    explicit LockHold(object lock) {
        checked(PyObject_CallMethodNoArgs(lock.ptr(), id_acquire().ptr()));
        lock_ = std::move(lock);
    }
    LockHold(const LockHold &) = delete;
    LockHold &operator=(const LockHold &) = delete;

    void release() {
        object lock = std::move(lock_);
        checked(PyObject_CallMethodNoArgs(lock.ptr(), id_release().ptr()));
    }

    ~LockHold() {
        if (!lock_.is_valid()) return;
        nb::error_scope pending;  // the error in flight, if any, is kept aside
        object released = nb::steal(PyObject_CallMethodNoArgs(lock_.ptr(), id_release().ptr()));
        if (!released) PyErr_WriteUnraisable(lock_.ptr());
    }

  private:
    object lock_;
};

// --- construction and loading ------------------------------------------------------

}  // namespace

void init(handle self, object model_path, object providers) {
    if (!PyUnicode_CheckExact(model_path.ptr())) raise_argument_type("model_path", "str", model_path);
    if (!providers.is_none() && !PyList_CheckExact(providers.ptr()))
        raise_argument_type("providers", "list", providers);

    // 1.
    if (providers.is_none()) {
        nb::list cpu_only;
        cpu_only.append(nb::str("CPUExecutionProvider"));
        providers = std::move(cpu_only);
    }
    // 2.
    object exists = mod().attr(KV_ID(os)).attr(KV_ID(path)).attr(KV_ID(exists));
    if (!truthy(exists(model_path)))
        raise_text(PyExc_FileNotFoundError, "ONNX model not found at: ", model_path);

    // 3.
    self.attr(KV_ID(model_path)) = model_path;
    self.attr(KV_ID(model_lock)) = mod().attr(KV_ID(threading)).attr(KV_ID(Lock))();
    self.attr(KV_ID(session)) = nb::none();
    self.attr(KV_ID(input_names)) = nb::list();
    self.attr(KV_ID(output_names)) = nb::list();
    // 4.
    self.attr(KV_ID(_load_model))(providers);
}

namespace {

// --- process-wide session settings ---------------------------------------------------

// What sessions made from now on set beyond the loading steps' options: each
// None (ONNX Runtime's default, nothing set) or the value in force. Made once
// and never destroyed.
struct SessionSettings {
    object intra_op_num_threads = nb::none();
    object inter_op_num_threads = nb::none();
    object allow_spinning = nb::none();
};

SessionSettings &settings_in_force() {
    static SessionSettings *settings = nullptr;
    if (!settings) settings = new SessionSettings();
    return *settings;
}

// None, or a number of threads as a plain int (an int, not a bool, from 1 to INT_MAX).
object thread_count(const char *parameter, handle value) {
    if (value.is_none()) return nb::none();
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr()))
        raise_argument_type(parameter, "int or None", value);
    int overflow = 0;
    long n = PyLong_AsLongAndOverflow(value.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow != 0 || n < 1 || n > INT_MAX)
        raise_text(PyExc_ValueError, parameter, " must be a positive number of threads (at most ",
                   nb::int_(INT_MAX), "), got ", value);
    return nb::int_(n);
}

object spinning_flag(handle value) {
    if (!value.is_none() && !PyBool_Check(value.ptr()))
        raise_argument_type("allow_spinning", "bool or None", value);
    return nb::borrow(value);
}

// The settings in force, applied to the options of a session about to be made.
void apply_session_settings(handle sess_options) {
    const SessionSettings &s = settings_in_force();
    if (!s.intra_op_num_threads.is_none())
        sess_options.attr("intra_op_num_threads") = s.intra_op_num_threads;
    if (!s.inter_op_num_threads.is_none())
        sess_options.attr("inter_op_num_threads") = s.inter_op_num_threads;
    if (!s.allow_spinning.is_none()) {
        const char *flag = truthy(s.allow_spinning) ? "1" : "0";
        object add_entry = sess_options.attr("add_session_config_entry");
        add_entry("session.intra_op.allow_spinning", flag);
        add_entry("session.inter_op.allow_spinning", flag);
    }
}

}  // namespace

object session_settings(object intra_op_num_threads, object inter_op_num_threads,
                        object allow_spinning) {
    // Every argument is checked before any is kept: a refused call changes nothing.
    SessionSettings wanted;
    wanted.intra_op_num_threads = thread_count("intra_op_num_threads", intra_op_num_threads);
    wanted.inter_op_num_threads = thread_count("inter_op_num_threads", inter_op_num_threads);
    wanted.allow_spinning = spinning_flag(allow_spinning);
    settings_in_force() = std::move(wanted);
    nb::dict in_force;
    in_force["intra_op_num_threads"] = settings_in_force().intra_op_num_threads;
    in_force["inter_op_num_threads"] = settings_in_force().inter_op_num_threads;
    in_force["allow_spinning"] = settings_in_force().allow_spinning;
    return in_force;
}

namespace {

nb::list names_of(handle node_args) {
    nb::list names;
    for_each_item(node_args, [&](Py_ssize_t, handle arg) {
        names.append(arg.attr(KV_ID(name)));
        return true;
    });
    return names;
}

}  // namespace

void load_model(handle self, object providers) {
    if (!PyList_CheckExact(providers.ptr())) raise_argument_type("providers", "list", providers);

    guarded(  // 7.
        [&] {
            // 1.
            object ort = mod().attr(KV_ID(ort));
            object sess_options = ort.attr(KV_ID(SessionOptions))();
            // 2.
            sess_options.attr(KV_ID(graph_optimization_level)) =
                ort.attr(KV_ID(GraphOptimizationLevel)).attr(KV_ID(ORT_ENABLE_ALL));
            // The process-wide session settings, where any is set (none by default).
            apply_session_settings(sess_options);

            // 3.
            object model_path = self.attr(KV_ID(model_path));
            object session = ort.attr(KV_ID(InferenceSession))(model_path, sess_options,
                                                                "providers"_a = providers);
            self.attr(KV_ID(session)) = session;
            // 4.
            self.attr(KV_ID(input_names)) = names_of(session.attr(KV_ID(get_inputs))());
            self.attr(KV_ID(output_names)) = names_of(session.attr(KV_ID(get_outputs))());

            // 5, 6.
            object logger = mod().logger();
            log_info(logger, text("Successfully loaded ONNX model from: ", model_path));
            log_debug(logger, text("Input names: ", self.attr(KV_ID(input_names)),
                                   ", Output names: ", self.attr(KV_ID(output_names))));
        },
        [&](handle exc) {
            log_error(mod().logger(), text("Error loading ONNX model from ",
                                         self.attr(KV_ID(model_path)), ": ", exc));
        });
}

namespace {

// --- arrays for the feed ------------------------------------------------------------

// The number of entries of a shape (a list or tuple) whose dimensions are
// all ints; -1 for any other shape.
Py_ssize_t declared_size(handle shape) {
    if (!PyList_CheckExact(shape.ptr()) && !PyTuple_CheckExact(shape.ptr())) return -1;
    Py_ssize_t size = 1;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(shape.ptr()); ++i) {
        PyObject *dim = PySequence_Fast_GET_ITEM(shape.ptr(), i);
        if (!PyLong_CheckExact(dim)) return -1;
        Py_ssize_t n = PyLong_AsSsize_t(dim);
        if (n < 0) {
            PyErr_Clear();
            return -1;
        }
        if (__builtin_mul_overflow(size, n, &size)) return -1;
    }
    return size;
}

// A new C-contiguous array of `shape` holding a copy of the entries of
// `source`, when `source` is a plain, C-contiguous, one-dimensional ndarray
// of `element` with as many entries as `shape` holds and `dtype` (read from
// the module's numpy) is numpy's own type for `element`; a null object
// otherwise.
object copy_as_shape(handle source, arrays::Element element, handle dtype, handle shape) {
    arrays::ArrayInfo in;
    if (!arrays::inspect(source, in)) return object();
    if (in.ndim != 1 || !in.c_contiguous || in.element != element) return object();
    const arrays::Numpy &np = arrays::numpy();
    handle own_dtype = element == arrays::Element::f32 ? np.float32 : np.float64;
    if (!dtype.is(own_dtype)) return object();
    if (in.size != declared_size(shape)) return object();
    void *data = nullptr;
    object array = arrays::empty(shape, element, &data);
    std::memcpy(data, in.data, static_cast<size_t>(in.size * arrays::element_size(element)));
    return array;
}

// --- declared input shapes ------------------------------------------------------------

// The shape a session input declares, `node_arg.shape` (as read, or its tuple
// form when it came from the cache); each form made when first asked for.
class InputShape {
  public:
    static InputShape read(handle node_arg) {
        InputShape shape;
        shape.declared_ = node_arg.attr(KV_ID(shape));
        return shape;
    }
    static InputShape cached(object tuple) {
        InputShape shape;
        shape.tuple_ = std::move(tuple);
        return shape;
    }
    // tuple(node_arg.shape)
    const object &tuple() {
        if (!tuple_) tuple_ = checked(PySequence_Tuple(declared_.ptr()));
        return tuple_;
    }
    // node_arg.shape itself (a fresh list when it came from the cache).
    const object &declared() {
        if (!declared_) declared_ = checked(PySequence_List(tuple_.ptr()));
        return declared_;
    }
    // Whichever form is at hand, for reading the dimensions.
    handle either() const { return declared_ ? handle(declared_) : handle(tuple_); }

  private:
    object declared_, tuple_;
};

// Whether `weak` (a weak reference) still refers to `target`.
bool refers_to(handle weak, handle target) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject *referent = nullptr;
    if (PyWeakref_GetRef(weak.ptr(), &referent) < 0) throw nb::python_error();
    object held = nb::steal(referent);
    return referent == target.ptr();
#else
    return PyWeakref_GET_OBJECT(weak.ptr()) == target.ptr();
#endif
}

// A weak reference to `o` (calling `callback` when `o` goes), or a null object
// when `o`'s type takes none.
object weak_ref(handle o, handle callback = handle()) {
    PyObject *weak = PyWeakref_NewRef(o.ptr(), callback.ptr());
    if (!weak) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
    }
    return nb::steal(weak);
}

// onnxruntime's own NodeArg type and the `shape` property it defines, looked
// up once per process (types, never anything of a session).
struct NodeArgType {
    object type, shape_property;  // None and null when onnxruntime has no NodeArg type

    static const NodeArgType &get() {
        static const NodeArgType *found = nullptr;
        return made_once(found, [] {
            auto made = std::make_unique<NodeArgType>();
            object type = nb::steal(PyImport_ImportModule("onnxruntime"));
            if (type) type = nb::steal(PyObject_GetAttrString(type.ptr(), "NodeArg"));
            if (type && PyType_Check(type.ptr())) {
                made->shape_property =
                    found_on_type(reinterpret_cast<PyTypeObject *>(type.ptr()), KV_ID(shape));
            } else {
                if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception))
                    throw nb::python_error();
                PyErr_Clear();
                type = nb::none();
            }
            made->type = type;
            return std::unique_ptr<const NodeArgType>(std::move(made));
        });
    }

    // Whether `node_arg` is onnxruntime's own NodeArg whose `shape` is still
    // the property onnxruntime defines: the type's look-up, without
    // descriptors or a metaclass's __getattribute__ (which reading the
    // attribute of the type would run), finds it; the property is a data
    // descriptor, so it is what `node_arg.shape` runs.
    bool is_plain(handle node_arg) const {
        if (!shape_property || !node_arg.type().is(type)) return false;
        return found_on_type(Py_TYPE(node_arg.ptr()), KV_ID(shape)).is(shape_property);
    }
};

// onnxruntime's own NodeArg answers the same shape for as long as it lives, so
// a runtime reads the shape of each of its session's inputs once. Entries refer
// to their NodeArg weakly: they keep nothing of a session alive, and an entry
// whose NodeArg has gone (a replaced session's) never matches again. Any other
// object standing for an input is asked every time.
class InputShapes {
  public:
    InputShape of(handle node_arg) {
        const NodeArgType &plain = NodeArgType::get();
        if (!plain.is_plain(node_arg)) return InputShape::read(node_arg);
        for (const Entry &e : entries_)
            if (e.node_arg && refers_to(e.node_arg, node_arg)) return InputShape::cached(e.tuple);
        InputShape shape = InputShape::read(node_arg);
        object tuple = shape.tuple();
        object weak = weak_ref(node_arg);
        if (!weak) return shape;
        Entry evicted = std::exchange(entries_[next_], Entry{std::move(weak), std::move(tuple)});
        next_ = (next_ + 1) % entries_.size();
        return shape;  // `evicted` is released last, with the cache consistent
    }

  private:
    struct Entry {
        object node_arg, tuple;  // a weak reference to the NodeArg; its shape as a tuple
    };
    std::array<Entry, 4> entries_;
    size_t next_ = 0;
};

// What this module keeps beside one GraphRuntime: no caller sees it, and it
// goes with its runtime (a weak reference to the runtime drops it).
struct RuntimeState {
    InputShapes input_shapes;
    object watch;  // the weak reference whose callback drops this state
};

// The state of each live runtime, by the runtime's address. The table itself
// is made once and never destroyed (no reference is released after the
// interpreter has gone); each entry lives exactly as long as its runtime.
class RuntimeStates {
  public:
    // The state of `self`; null when `self` takes no weak reference (its
    // runtime then caches nothing).
    RuntimeState *of(handle self) {
        auto found = states_.find(self.ptr());
        if (found != states_.end()) return found->second.get();
        auto key = reinterpret_cast<std::uintptr_t>(self.ptr());
        object forget = nb::cpp_function([this, key](handle) { drop(key); });
        object watch = weak_ref(self, forget);
        if (!watch) return nullptr;
        auto state = std::make_unique<RuntimeState>();
        state->watch = std::move(watch);
        // Making the objects above may have run a collection, and with it Python
        // code that reached this runtime first: the entry already there is kept.
        auto [entry, inserted] = states_.try_emplace(self.ptr(), std::move(state));
        return entry->second.get();
    }

    size_t size() const { return states_.size(); }

  private:
    void drop(std::uintptr_t key) {
        auto found = states_.find(reinterpret_cast<PyObject *>(key));
        if (found == states_.end()) return;
        std::unique_ptr<RuntimeState> state = std::move(found->second);
        states_.erase(found);
        // `state` is released here, with the table consistent.
    }

    std::unordered_map<PyObject *, std::unique_ptr<RuntimeState>> states_;
};

RuntimeStates &runtime_states() {
    static RuntimeStates *states = nullptr;
    if (!states) states = new RuntimeStates();
    return *states;
}

// The declared shape of a session input, through the runtime's own cache.
InputShape input_shape(RuntimeState *state, handle node_arg) {
    if (!state) return InputShape::read(node_arg);
    return state->input_shapes.of(node_arg);
}

// --- inference ----------------------------------------------------------------------

// Inference steps 3 and 4 for a plain one-dimensional vector of n entries of
// the contract's observation type: its copy as a new (batch, n / batch)
// array of that type, and that shape in `shape`. Exact: reshape(batch, -1)
// of such a vector is a view of that shape, and astype(...) always copies it
// into a new C-contiguous array; copy_as_shape makes the same array without
// the calls. A null object for any other observation.
object observation_rows(handle observation, handle dtype, object &shape) {
    arrays::ArrayInfo info;
    if (!arrays::inspect(observation, info) || info.ndim != 1) return object();
    if (info.size % contract::observation_batch != 0) return object();
    object row_shape =
        nb::make_tuple(contract::observation_batch, info.size / contract::observation_batch);
    object row = copy_as_shape(observation, contract::observation_element, dtype, row_shape);
    if (row) shape = std::move(row_shape);
    return row;
}

// Inference steps 9.4 and 9.5 for a plain one-dimensional mask of the
// contract's mask type whose entries fill the declared shape (all of it
// ints): its copy as a new array of that shape. Exact: reshape(declared) of
// such a vector gives that shape, and astype(...) always copies it into a
// new C-contiguous array; copy_as_shape makes the same array without the
// calls. A null object for any other mask.
object mask_as_declared(handle action_mask, handle dtype, InputShape &declared) {
    if (declared_size(declared.either()) < 0) return object();
    return copy_as_shape(action_mask, contract::mask_element, dtype, declared.tuple());
}

// Inference steps 8 to 10: the observation, then the mask or masks, into the feed.
void feed_observation(nb::dict &inputs, handle input_names, handle observation) {
    Found named = find_first(input_names, contract::observation_input,
                             contract::observation_input_name.get());
    object name = named.name.is_valid() ? named.name : item_at(input_names, 0);
    inputs[name] = observation;
}

void feed_given_mask(nb::dict &inputs, handle input_names, handle session_inputs,
                     RuntimeState *state, handle np, object action_mask) {
    // 9.1, 9.2
    Found mask_input =
        find_first(input_names, contract::mask_input, contract::mask_input_name.get());
    if (!mask_input.name.is_valid()) return;
    // 9.3
    InputShape declared = input_shape(state, item_at(session_inputs, mask_input.index));
    // 9.4, 9.5
    object given_shape;  // known without asking when the fast path made the copy
    object dtype = read_attr(np, contract::mask_dtype.get());
    if (object copy = mask_as_declared(action_mask, dtype, declared)) {
        action_mask = std::move(copy);
        given_shape = declared.tuple();
    } else {
        if (equals_one(read_attr(action_mask, KV_ID(ndim))))
            action_mask = method_call(action_mask, KV_ID(reshape), declared.declared());
        action_mask = method_call(action_mask, KV_ID(astype), dtype);
    }
    inputs[mask_input.name] = action_mask;
    // 9.6
    if (!given_shape) given_shape = read_attr(action_mask, KV_ID(shape));
    if (truth_of(PyObject_RichCompare(given_shape.ptr(), declared.tuple().ptr(), Py_NE)))
        raise_text(PyExc_ValueError, "Action mask has incorrect shape: ", given_shape,
                   ", expected: ", declared.declared());
}

void feed_default_masks(nb::dict &inputs, handle input_names, handle session_inputs, handle np) {
    for_each_item(input_names, [&](Py_ssize_t i, handle name) {
        if (!name_contains(name, contract::mask_input, contract::mask_input_name.get()))
            return true;
        object shape = read_attr(item_at(session_inputs, i), KV_ID(shape));
        object ones = read_attr(np, KV_ID(ones));
        inputs[name] = ones(shape, "dtype"_a = read_attr(np, contract::mask_dtype.get()));
        return true;
    });
}

// Inference steps 3 to 13, with the lock held and a loaded session.
object run_session(handle self, handle session, object observation, object action_mask) {
    object np = mod().attr(KV_ID(np));
    // 3, 4.
    object obs_shape;  // known without asking when the fast path made the row
    object dtype = read_attr(np, contract::observation_dtype.get());
    if (object rows = observation_rows(observation, dtype, obs_shape)) {
        observation = std::move(rows);
    } else {
        if (equals_one(read_attr(observation, KV_ID(ndim))))
            observation = method_call(observation, KV_ID(reshape), contract::observation_batch, -1);
        observation = method_call(observation, KV_ID(astype), dtype);
    }
    // 5.
    object session_inputs = method_call(session, KV_ID(get_inputs));
    if (!obs_shape) obs_shape = read_attr(observation, KV_ID(shape));
    RuntimeState *state = runtime_states().of(self);
    InputShape expected = input_shape(state, item_at(session_inputs, 0));
    // 6.
    if (truth_of(PyObject_RichCompare(obs_shape.ptr(), expected.tuple().ptr(), Py_NE)))
        raise_text(PyExc_ValueError, "Observation has too many dimensions: ", obs_shape,
                   ", expected: ", expected.declared(), ". Batch inference is not supported.");
    // 7, 8.
    nb::dict inputs;
    object input_names = read_attr(self, KV_ID(input_names));
    feed_observation(inputs, input_names, observation);
    // 9, 10.
    if (!action_mask.is_none())
        feed_given_mask(inputs, input_names, session_inputs, state, np, std::move(action_mask));
    else
        feed_default_masks(inputs, input_names, session_inputs, np);
    // 11.
    object output_names = read_attr(self, KV_ID(output_names));
    object results = method_call(session, KV_ID(run), output_names, inputs);
    // 12, 13.
    nb::dict outputs;
    for_each_item(output_names, [&](Py_ssize_t i, handle name) {
        outputs[name] = item_at(results, i);
        return true;
    });
    return outputs;
}

}  // namespace

object infer(handle self, object observation, object action_mask) {
    // 1.
    LockHold hold(read_attr(self, KV_ID(model_lock)));
    // 2.
    object session = read_attr(self, KV_ID(session));
    if (session.is_none()) raise(PyExc_RuntimeError, "Model not loaded");
    // 3 to 13, guarded (14).
    object result = guarded(
        [&] { return run_session(self, session, std::move(observation), std::move(action_mask)); },
        [](handle exc) { log_error(mod().logger(), text("Error during inference: ", exc)); });
    hold.release();
    return result;
}

namespace {

// `self.infer(observation, action_mask)`, run here directly while the
// instance's `infer` is GraphRuntime's own.
object call_infer(handle self, object observation, object action_mask) {
    if (runs_own(self, own_infer))
        return infer(self, std::move(observation), std::move(action_mask));
    return method_call(self, KV_ID(infer), observation, action_mask);
}

}  // namespace

object get_action_dist_inputs(handle self, object observation, object action_mask) {
    // 1.
    object result = call_infer(self, std::move(observation), std::move(action_mask));
    // 2.
    for (InternedName &name : contract::logits_outputs) {
        object logits = lookup(result, name.get());
        if (logits.is_valid()) return logits;
    }
    // 3.
    object output_names = read_attr(self, KV_ID(output_names));
    object last = item_at(output_names, -1);
    return checked(PyObject_GetItem(result.ptr(), last.ptr()));
}

object get_vf_preds(handle self, object observation, object action_mask) {
    // 1.
    object result = call_infer(self, std::move(observation), std::move(action_mask));
    // 2.
    object values = lookup(result, contract::value_output.get());
    return values.is_valid() ? values : nb::none();
}

void capture_own_functions(handle cls) {
    own_infer.capture(cls);
    own_get_action_dist_inputs.capture(cls);
}

object action_dist_inputs(handle engine, object observation, object action_mask) {
    if (runs_own(engine, own_get_action_dist_inputs))
        return get_action_dist_inputs(engine, std::move(observation), std::move(action_mask));
    return method_call(engine, KV_ID(get_action_dist_inputs), observation, action_mask);
}

}  // namespace kv::runtime
