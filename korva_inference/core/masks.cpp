// The mask forms and the masking of logits. The numbered comments are the
// steps of docs/steps.md, "The three mask forms".
#include "core/masks.hpp"

#include "core/arrays.hpp"
#include "core/dispatch.hpp"

#include <cfloat>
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

Py_ssize_t size_of(handle array) {
    arrays::ArrayInfo info;
    if (arrays::inspect(array, info)) return info.size;  // an ndarray's size, read in place
    return nb::cast<Py_ssize_t>(array.attr(KV_ID(size)));
}

namespace {

object empty_array(handle dtype) { return numpy().asarray(nb::list(), "dtype"_a = dtype); }

// --- fast paths ----------------------------------------------------------------------

// Model form, step 2, for an exact, C-contiguous, one-dimensional ndarray of
// a plain numeric type other than float64: astype(float64, copy=False)
// filled here. Exact: every such conversion is exact or an ordinary rounding,
// for which numpy reports nothing, and the result is a new one-dimensional
// float64 array as astype makes it. A null object for any other mask; the
// array is read only after the last call that could run Python code.
object float64_vector(handle mask) {
    arrays::NumericArray array;
    if (!array.open(mask) || array.ndim() != 1 || array.is_float64()) return object();
    void *data = nullptr;  // allocating a plain ndarray runs no Python code
    object out = arrays::empty_vector(array.size(), arrays::Element::f64, &data);
    double *values = static_cast<double *>(data);
    for (Py_ssize_t i = 0; i < array.size(); ++i) values[i] = array.value(i);
    return out;
}

// Model form, step 2, for an exact float64 ndarray: astype(float64,
// copy=False) returns the array itself, which this returns without the call.
bool is_float64_array(handle mask) {
    arrays::ArrayInfo info;
    return arrays::inspect(mask, info) && info.element == arrays::Element::f64;
}

// Combine form, steps 1 to 3 at once, for an exact, C-contiguous ndarray of
// a plain numeric type whose entries all lie in int8's range, while the model
// form is this module's own: each entry as float64 (step 1), truncated to
// int8 and flattened in row-major order (step 3), as numpy converts them,
// without a report. A null object for any other mask.
object int8_vector(handle mask) {
    arrays::NumericArray array;
    if (!array.open(mask)) return object();
    for (Py_ssize_t i = 0; i < array.size(); ++i) {
        double value = array.value(i);
        if (!(value > -129.0 && value < 128.0)) return object();  // NaN too: numpy decides
    }
    void *data = nullptr;
    object out = arrays::empty_vector(array.size(), arrays::Element::i8, &data);
    int8_t *values = static_cast<int8_t *>(data);
    for (Py_ssize_t i = 0; i < array.size(); ++i)
        values[i] = static_cast<int8_t>(static_cast<int>(array.value(i)));
    return out;
}

// --- through the class ----------------------------------------------------------------

// The three static operations as BaseSkillProcessor binds them, captured
// when korva_inference.node_common builds the class.
OwnFunction own_onnx{"_format_action_mask_for_onnx"};
OwnFunction own_combine{"_format_action_mask_for_combine"};
OwnFunction own_align{"_align_mask_length"};

// BaseSkillProcessor, read from korva_inference.node_common at every call, as
// the class's name is.
object base_class() {
    static PyObject *node_common = nullptr;
    made_once(node_common, [] { return import("korva_inference.node_common"); });
    return read_attr(node_common, KV_ID(BaseSkillProcessor));
}

// BaseSkillProcessor._format_action_mask_for_onnx(mask), for a class already read.
object onnx_form_through(handle cls, handle mask) {
    if (runs_own_static(cls, own_onnx)) return format_for_onnx(mask);
    return method_call(cls, own_onnx.name(), mask);
}

}  // namespace

void capture_own_functions(handle cls) {
    own_onnx.capture(cls);
    own_combine.capture(cls);
    own_align.capture(cls);
}

object base_for_onnx(handle mask) { return onnx_form_through(base_class(), mask); }

object base_for_combine(handle mask) {
    object cls = base_class();
    if (runs_own_static(cls, own_combine)) return format_for_combine(mask);
    return method_call(cls, own_combine.name(), mask);
}

object base_align_length(handle mask, handle target_size) {
    object cls = base_class();
    if (runs_own_static(cls, own_align)) return align_length(mask, target_size);
    return method_call(cls, own_align.name(), mask, target_size);
}

// --- the static operations --------------------------------------------------------------

object format_for_onnx(handle mask) {
    const Numpy &np = numpy();
    // 1.
    if (mask.is_none()) return nb::none();
    // 2.
    if (object vector = float64_vector(mask)) return vector;
    if (is_ndarray(mask)) {
        if (is_float64_array(mask)) return nb::borrow(mask);
        return mask.attr(KV_ID(astype))(np.float64, "copy"_a = false);
    }
    // 3. Each part through the class, like the mask itself.
    const bool is_mapping = PyDict_Check(mask.ptr());
    if (is_mapping || PyList_Check(mask.ptr()) || PyTuple_Check(mask.ptr())) {
        RecursionCheck check(" while formatting an action mask");
        nb::list parts;
        object items = is_mapping ? mask.attr(KV_ID(values))() : nb::borrow(mask);
        for (handle item : items) parts.append(base_for_onnx(item));
        if (nb::len(parts) == 0) return empty_array(np.float64);
        return np.concatenate(parts).attr(KV_ID(astype))(np.float64, "copy"_a = false);
    }
    // 4.
    return np.atleast_1d(np.asarray(mask, "dtype"_a = np.float64));
}

object format_for_combine(handle mask) {
    const Numpy &np = numpy();
    // 1. The model form, through the class (one read of the class, as the call makes it).
    object cls = base_class();
    const bool own_model_form = runs_own_static(cls, own_onnx);
    if (own_model_form)
        if (object vector = int8_vector(mask)) return vector;
    object formatted = own_model_form ? format_for_onnx(mask) : method_call(cls, own_onnx.name(), mask);
    // 2.
    if (formatted.is_none()) return empty_array(np.int8);
    // 3.
    return np.asarray(formatted, "dtype"_a = np.int8).attr(KV_ID(reshape))(-1);
}

object align_length(handle mask, handle target_size) {
    object target = integer_argument(target_size, "target_size");
    // Compared and subtracted as Python integers: a target beyond Py_ssize_t
    // reaches numpy, which reports it, instead of failing a C++ conversion.
    // 1.
    if (object(mask.attr(KV_ID(size))).equal(target)) return nb::borrow(mask);
    // 2.
    if (object(mask.attr(KV_ID(size))) > target) {
        object slice = checked(PySlice_New(nullptr, target.ptr(), nullptr));
        return mask[slice];
    }
    // 3.
    const Numpy &np = numpy();
    object missing = checked(PyNumber_Subtract(target.ptr(), object(mask.attr(KV_ID(size))).ptr()));
    object filler = np.ones(missing, "dtype"_a = np.int8);
    nb::list pieces;
    pieces.append(mask);
    pieces.append(filler);
    return np.concatenate(pieces);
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
    return checked(PyObject_RichCompare(flat.ptr(), zero.ptr(), Py_GT));
}

// array.shape[0]
object first_dim(handle array) { return object(array.attr(KV_ID(shape)))[nb::int_(0)]; }

// len(o)
Py_ssize_t length_of(handle o) {
    Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}

// An exact, C-contiguous float64 mask whose float32 conversion numpy makes
// without a report, read in place as its flattened entries. Valid while no
// Python code runs.
class FlatMask {
  public:
    bool open(handle mask) {
        arrays::ArrayInfo info;
        if (!arrays::inspect(mask, info) || !info.c_contiguous) return false;
        if (info.element != arrays::Element::f64) return false;
        data_ = info.data;
        size_ = info.size;
        for (Py_ssize_t i = 0; i < size_; ++i)
            if (!arrays::converts_quietly_to_float32(entry(i))) return false;
        return true;
    }
    Py_ssize_t size() const { return size_; }
    // Whether entry i allows its action: `> 0` after conversion to float32,
    // which keeps the sign of every entry open() accepted.
    bool allows(Py_ssize_t i) const { return entry(i) > 0.0; }

  private:
    double entry(Py_ssize_t i) const {
        double value;
        std::memcpy(&value, data_ + i * static_cast<Py_ssize_t>(sizeof value), sizeof value);
        return value;
    }
    const char *data_ = nullptr;
    Py_ssize_t size_ = 0;
};

// logits + np.where(flat_mask > 0, 0.0, FLOAT_MIN) for a one-dimensional
// float32 or float64 ndarray of logits and a mask FlatMask accepts, of equal
// length, worked out here while no sum overflows and none is NaN (numpy would
// report those); a null object otherwise.
object penalised(handle logits, handle mask) {
    arrays::FloatVector vector;
    FlatMask flat_mask;
    if (!vector.open(logits) || !flat_mask.open(mask) || flat_mask.size() != vector.size())
        return object();
    void *data = nullptr;
    object out = arrays::empty_vector(vector.size(), arrays::Element::f64, &data);
    double *sums = static_cast<double *>(data);
    for (Py_ssize_t i = 0; i < vector.size(); ++i) {
        const double value = vector.value(i);
        const double sum = value + (flat_mask.allows(i) ? 0.0 : FLOAT_MIN);
        if (std::isnan(sum) || (std::isinf(sum) && !std::isinf(value))) return object();
        sums[i] = sum;
    }
    return out;
}

}  // namespace

object add_mask_penalty(handle logits, handle mask) {
    if (object sum = penalised(logits, mask)) return sum;
    object flat = flat_float32_mask(mask);
    if (!first_dim(flat).equal(first_dim(logits))) return nb::borrow(logits);
    object penalty = numpy().where(greater_than_zero(flat), 0.0, FLOAT_MIN);
    return checked(PyNumber_Add(logits.ptr(), penalty.ptr()));
}

// --- the selector's choice ---------------------------------------------------------

namespace {

// The outcome of the selector's softmax, worked out here when it is certain:
// the index np.argmax gives, and whether numpy's exp would underflow on the
// way (the only floating-point flag it can raise then; the caller has numpy
// report it).
struct CertainChoice {
    Py_ssize_t index = -1;  // -1: numpy must compute it
    bool underflows = false;
};

// For one-dimensional float32 or float64 logits (T), masked as np.where(
// allowed, logits, FLOAT_MIN) does: certain when every entry is finite, no
// subtraction of the largest overflows, each shifted entry's exp is either a
// normal number or certainly rounds to 0 (far below the subnormals, where
// numpy flags an underflow), and every entry is either equal to the largest
// or clearly below it (1e-5), so that the rounding of exp and of the
// division cannot reorder or tie them.
template <typename T>
CertainChoice certain_choice_as(const arrays::FloatVector &logits, const FlatMask *mask) {
    // exp(x) is a normal number above `normal`, and 0 with an underflow below `zero`.
    const T normal = sizeof(T) == 4 ? T(-87.0) : T(-708.0);
    const T zero = sizeof(T) == 4 ? T(-110.0) : T(-750.0);
    auto entry = [&](Py_ssize_t i) {
        return mask && !mask->allows(i) ? static_cast<T>(FLOAT_MIN) : static_cast<T>(logits.value(i));
    };
    CertainChoice choice;
    T largest = entry(0);
    Py_ssize_t best = 0;
    for (Py_ssize_t i = 0; i < logits.size(); ++i) {
        const T value = entry(i);
        if (!std::isfinite(value)) return {};
        if (value > largest) {
            largest = value;
            best = i;
        }
    }
    for (Py_ssize_t i = 0; i < logits.size(); ++i) {
        const T value = entry(i);
        if (value == largest) continue;
        const T shifted = value - largest;
        if (std::isinf(shifted) || !(shifted < T(-1e-5))) return {};  // numpy reports the overflow
        if (shifted < zero)
            choice.underflows = true;
        else if (!(shifted > normal))
            return {};
    }
    choice.index = best;
    return choice;
}

CertainChoice certain_choice(handle logits, handle mask) {
    arrays::FloatVector vector;
    if (!vector.open(logits) || vector.size() == 0) return {};
    FlatMask flat_mask;
    const FlatMask *applied = nullptr;
    if (!mask.is_none()) {
        if (!flat_mask.open(mask)) return {};
        if (flat_mask.size() == vector.size()) applied = &flat_mask;
    }
    return vector.is_float64() ? certain_choice_as<double>(vector, applied)
                               : certain_choice_as<float>(vector, applied);
}

// np.exp of a value of the logits' type whose exp underflows: numpy reports
// the underflow as the softmax's exp would (a warning, an error, the error
// callback or nothing, by its error state), with the same message.
void report_exp_underflow(handle logits) {
    struct Values {
        object f32, f64;
    };
    static const Values *slot = nullptr;
    const Values &values = made_once(slot, [] {
        const Numpy &np = numpy();
        return std::make_unique<const Values>(Values{np.float32(-1e4), np.float64(-1e4)});
    });
    arrays::ArrayInfo info;
    arrays::inspect(logits, info);
    numpy().np.attr(KV_ID(exp))(info.element == arrays::Element::f64 ? values.f64 : values.f32);
}

}  // namespace

object selector_choice(handle logits_in, handle mask) {
    const CertainChoice certain = certain_choice(logits_in, mask);
    if (certain.index >= 0) {
        if (certain.underflows) report_exp_underflow(logits_in);
        return checked(PyLong_FromSsize_t(certain.index));
    }

    const Numpy &np = numpy();
    object logits = nb::borrow(logits_in);
    if (!mask.is_none()) {
        object flat = flat_float32_mask(mask);
        if (length_of(flat) == length_of(logits))
            logits = np.where(greater_than_zero(flat), logits, FLOAT_MIN);
    }
    object largest = np.np.attr(KV_ID(max))(logits);
    object exp_logits = np.np.attr(KV_ID(exp))(checked(PyNumber_Subtract(logits.ptr(), largest.ptr())));
    object total = np.np.attr(KV_ID(sum))(exp_logits);
    object probs = checked(PyNumber_TrueDivide(exp_logits.ptr(), total.ptr()));
    return checked(PyNumber_Long(object(np.np.attr(KV_ID(argmax))(probs)).ptr()));
}

}  // namespace kv::masks
