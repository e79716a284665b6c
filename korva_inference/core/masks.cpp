#include "core/masks.hpp"

#include "core/arrays.hpp"
#include "core/classes.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

namespace kv::masks {

using arrays::numpy;
using arrays::Numpy;

using namespace nb::literals;

bool is_ndarray(handle o) {
    int r = PyObject_IsInstance(o.ptr(), numpy().ndarray.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

static object int8_vector(handle mask);

Py_ssize_t size_of(handle array) {
    arrays::ArrayInfo info;
    if (arrays::inspect(array, info)) return info.size;  // an ndarray's size, read in place
    return nb::cast<Py_ssize_t>(array.attr(KV_ID(size)));
}

static object empty_array(handle dtype) {
    return numpy().asarray(nb::list(), "dtype"_a = dtype);
}

static bool is_float64_array(handle o) {
    return nb::borrow(o.attr(KV_ID(dtype))).equal(numpy().float64);
}

// astype(float64, copy=False) of a plain one-dimensional numeric array, filled
// here; a null object for any other array.
static object float64_vector(handle mask) {
    arrays::NumericArray array;
    if (!array.open(mask)) return object();
    if (array.is_float64()) return nb::borrow(mask);
    if (array.ndim() != 1) return object();
    return arrays::new_array(array.size(), arrays::Element::f64, [&](void *out) {
        double *values = static_cast<double *>(out);
        for (Py_ssize_t i = 0; i < array.size(); ++i) values[i] = array.value(i);
    });
}

object format_for_onnx(handle mask) {
    const Numpy &np = numpy();
    if (mask.is_none()) return nb::none();
    if (object vector = float64_vector(mask)) return vector;
    if (is_ndarray(mask)) {
        if (is_float64_array(mask)) return nb::borrow(mask);  // astype(copy=False)
        return mask.attr(KV_ID(astype))(np.float64, "copy"_a = false);
    }
    const bool is_mapping = PyDict_Check(mask.ptr());
    if (is_mapping || PyList_Check(mask.ptr()) || PyTuple_Check(mask.ptr())) {
        nb::list parts;
        object items = is_mapping ? mask.attr(KV_ID(values))() : nb::borrow(mask);
        for (handle item : items) parts.append(format_for_onnx(item));
        if (nb::len(parts) == 0) return empty_array(np.float64);
        return np.concatenate(parts).attr(KV_ID(astype))(np.float64, "copy"_a = false);
    }
    return np.atleast_1d(np.asarray(mask, "dtype"_a = np.float64));
}

object format_for_combine(handle mask) {
    const Numpy &np = numpy();
    if (object vector = int8_vector(mask)) return vector;
    object formatted = base_for_onnx(mask);
    if (formatted.is_none()) return empty_array(np.int8);
    return np.asarray(formatted, "dtype"_a = np.int8).attr(KV_ID(reshape))(-1);
}

object align_length(handle mask, handle target_size) {
    object target = integer_argument(target_size, "target_size");
    // Compared and subtracted as Python integers: a target beyond Py_ssize_t
    // reaches numpy, which reports it, instead of failing a C++ conversion.
    object size = mask.attr(KV_ID(size));
    if (size.equal(target)) return nb::borrow(mask);
    if (size > target) {
        object slice = nb::steal(PySlice_New(nullptr, target.ptr(), nullptr));
        if (!slice) throw nb::python_error();
        return mask[slice];
    }
    const Numpy &np = numpy();
    object filler = np.ones(target - size, "dtype"_a = np.int8);
    nb::list pieces;
    pieces.append(mask);
    pieces.append(filler);
    return np.concatenate(pieces);
}

// --- through the class ----------------------------------------------------------------

namespace {

// node_common.BaseSkillProcessor, looked up when called.
object base_class() {
    static PyObject *node_common = nullptr;
    return made_once(node_common, [] { return import("korva_inference.node_common"); })
        .attr(KV_ID(BaseSkillProcessor));
}

// Whether `cls.<name>` still is the static operation that node_common binds.
// The last one found so is remembered, so that the usual check is one type
// lookup.
class OwnOperation {
  public:
    explicit OwnOperation(handle name) : name_(name) {}

    bool current_on(handle cls) {
        if (!PyType_Check(cls.ptr())) return false;
        PyObject *found = _PyType_Lookup(reinterpret_cast<PyTypeObject *>(cls.ptr()), name_.ptr());
        if (!found) return false;
        if (verified_.is_valid() && found == verified_.ptr()) return true;
        if (!is_own(found)) return false;
        verified_ = nb::borrow(found);
        return true;
    }

  private:
    bool is_own(PyObject *found) const { return is_own_static_method(found, name_); }

    handle name_;      // interned, kept for the process
    object verified_;
};

// One per operation, made under the GIL and kept for the life of the process
// (never destroyed, so no reference is released after the interpreter has
// gone).
OwnOperation &own_operation(OwnOperation *&slot, handle name) {
    if (!slot) slot = new OwnOperation(name);
    return *slot;
}
OwnOperation &own_onnx() {
    static OwnOperation *op = nullptr;
    return own_operation(op, KV_ID(_format_action_mask_for_onnx));
}
OwnOperation &own_combine() {
    static OwnOperation *op = nullptr;
    return own_operation(op, KV_ID(_format_action_mask_for_combine));
}
OwnOperation &own_align() {
    static OwnOperation *op = nullptr;
    return own_operation(op, KV_ID(_align_mask_length));
}

}  // namespace

object base_for_onnx(handle mask) {
    object cls = base_class();
    if (own_onnx().current_on(cls)) return format_for_onnx(mask);
    return cls.attr(KV_ID(_format_action_mask_for_onnx))(mask);
}

object base_for_combine(handle mask) {
    object cls = base_class();
    if (own_combine().current_on(cls)) return format_for_combine(mask);
    return cls.attr(KV_ID(_format_action_mask_for_combine))(mask);
}

object base_align_length(handle mask, handle target_size) {
    object cls = base_class();
    if (own_align().current_on(cls)) return align_length(mask, target_size);
    return cls.attr(KV_ID(_align_mask_length))(mask, target_size);
}

// The combine form of a plain numeric array, worked out here: its entries as
// float64 (the model form), truncated to int8 and flattened in row-major
// order. Only while the model form is the one node_common binds, and only
// when every entry lies in int8's range; a null object otherwise.
static object int8_vector(handle mask) {
    arrays::NumericArray array;
    if (!array.open(mask)) return object();
    for (Py_ssize_t i = 0; i < array.size(); ++i) {
        double value = array.value(i);
        if (!(value > -129.0 && value < 128.0)) return object();  // NaN too: numpy decides
    }
    if (!own_onnx().current_on(base_class())) return object();
    return arrays::new_array(array.size(), arrays::Element::i8, [&](void *out) {
        int8_t *values = static_cast<int8_t *>(out);
        for (Py_ssize_t i = 0; i < array.size(); ++i)
            values[i] = static_cast<int8_t>(static_cast<int>(array.value(i)));
    });
}

// --- masking logits ----------------------------------------------------------------

namespace {

// mask.ravel().astype(np.float32)
object flat_float32_mask(handle mask) {
    return mask.attr(KV_ID(ravel))().attr(KV_ID(astype))(numpy().float32);
}

// flat > 0
object greater_than_zero(handle flat) {
    object zero = nb::int_(0);
    PyObject *r = PyObject_RichCompare(flat.ptr(), zero.ptr(), Py_GT);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

Py_ssize_t first_dim(handle array) {
    return nb::cast<Py_ssize_t>(object(array.attr(KV_ID(shape)))[nb::int_(0)]);
}

// A C-contiguous float64 mask read in place, as its flattened entries.
class FlatMask {
  public:
    bool open(handle mask) {
        arrays::ArrayInfo info;
        if (!arrays::inspect(mask, info) || !info.c_contiguous) return false;
        if (info.element != arrays::Element::f64) return false;
        data_ = reinterpret_cast<const double *>(info.data);
        size_ = info.size;
        return true;
    }
    Py_ssize_t size() const { return size_; }
    // Whether entry i allows its action: `> 0` after conversion to float32.
    bool allows(Py_ssize_t i) const {
        double value;
        std::memcpy(&value, data_ + i, sizeof value);
        return static_cast<float>(value) > 0.0f;
    }

  private:
    const double *data_ = nullptr;
    Py_ssize_t size_ = 0;
};

}  // namespace

object add_mask_penalty(handle logits, handle mask) {
    arrays::FloatVector vector;
    FlatMask flat_mask;
    if (vector.open(logits) && flat_mask.open(mask)) {
        if (flat_mask.size() != vector.size()) return nb::borrow(logits);
        return arrays::new_array(vector.size(), arrays::Element::f64, [&](void *out) {
            double *sums = static_cast<double *>(out);
            for (Py_ssize_t i = 0; i < vector.size(); ++i)
                sums[i] = vector.value(i) + (flat_mask.allows(i) ? 0.0 : FLOAT_MIN);
        });
    }
    object flat = flat_float32_mask(mask);
    if (first_dim(flat) != first_dim(logits)) return nb::borrow(logits);
    const Numpy &np = numpy();
    object penalty = np.where(greater_than_zero(flat), 0.0, FLOAT_MIN);
    PyObject *sum = PyNumber_Add(logits.ptr(), penalty.ptr());
    if (!sum) throw nb::python_error();
    return nb::steal(sum);
}

object substitute_masked(handle logits, handle mask) {
    object flat = flat_float32_mask(mask);
    if (first_dim(flat) != first_dim(logits)) return nb::borrow(logits);
    return numpy().where(greater_than_zero(flat), logits, FLOAT_MIN);
}

// --- the selector's choice ---------------------------------------------------------

namespace {

// Whether numpy's floating-point error handling is its default (underflow
// ignored): numpy's error-state context variable holds its initial value.
// False where that variable cannot be found.
bool numpy_errstate_is_default() {
    struct State {
        object var, initial;
    };
    static const State *slot = nullptr;
    const State &state = made_once(slot, [] {
        auto made = std::make_unique<State>();
        object module = nb::steal(PyImport_ImportModule("numpy._core._multiarray_umath"));
        object var = module ? nb::steal(PyObject_GetAttrString(module.ptr(), "_extobj_contextvar"))
                            : object();
        if (var && PyContextVar_CheckExact(var.ptr())) {
            // Its value in a fresh context is the initial one.
            object empty = nb::steal(PyContext_New());
            object getter = empty ? nb::steal(PyObject_GetAttrString(var.ptr(), "get")) : object();
            object run = empty ? nb::steal(PyObject_GetAttrString(empty.ptr(), "run")) : object();
            object initial = run && getter ? nb::steal(PyObject_CallOneArg(run.ptr(), getter.ptr()))
                                           : object();
            if (initial) {
                made->var = var;
                made->initial = initial;
            }
        }
        PyErr_Clear();
        return made;
    });
    if (!state.var) return false;
    PyObject *value = nullptr;
    if (PyContextVar_Get(state.var.ptr(), nullptr, &value) < 0) throw nb::python_error();
    object current = nb::steal(value);
    return current.ptr() == state.initial.ptr();
}

// See certain_selector_choice; T is the element type of the logits.
template <typename T>
Py_ssize_t choice_as(const arrays::FloatVector &logits, const FlatMask *mask) {
    const T fill = static_cast<T>(FLOAT_MIN);
    auto entry = [&](Py_ssize_t i) {
        return mask && !mask->allows(i) ? fill : static_cast<T>(logits.value(i));
    };
    T largest = entry(0);
    Py_ssize_t best = 0;
    for (Py_ssize_t i = 0; i < logits.size(); ++i) {
        T value = entry(i);
        if (!std::isfinite(value)) return -1;
        if (value > largest) {
            largest = value;
            best = i;
        }
    }
    // Every other entry must sit clearly below the largest: its probability
    // then stays below the largest one whatever the rounding of exp and of
    // the sum, and the subtraction neither overflows nor loses the gap.
    for (Py_ssize_t i = 0; i < logits.size(); ++i) {
        T value = entry(i);
        if (value == largest) continue;
        T shifted = value - largest;
        if (std::isinf(shifted) || !(shifted < static_cast<T>(-1e-5))) return -1;
    }
    return best;
}

}  // namespace

Py_ssize_t certain_selector_choice(handle logits, handle mask) {
    arrays::FloatVector vector;
    if (!vector.open(logits) || vector.size() == 0) return -1;
    FlatMask flat_mask;
    const FlatMask *applied = nullptr;
    if (!mask.is_none()) {
        if (!flat_mask.open(mask)) return -1;
        if (flat_mask.size() == vector.size()) applied = &flat_mask;
    }
    if (!numpy_errstate_is_default()) return -1;
    return vector.is_float64() ? choice_as<double>(vector, applied) : choice_as<float>(vector, applied);
}

}  // namespace kv::masks
