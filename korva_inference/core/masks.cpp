#include "core/masks.hpp"

#include "core/arrays.hpp"

namespace kv::masks {

using arrays::numpy;
using arrays::Numpy;

using namespace nb::literals;

bool is_ndarray(handle o) {
    int r = PyObject_IsInstance(o.ptr(), numpy().ndarray.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

Py_ssize_t size_of(handle array) { return nb::cast<Py_ssize_t>(array.attr(KV_ID(size))); }

static object empty_array(handle dtype) {
    return numpy().asarray(nb::list(), "dtype"_a = dtype);
}

static bool is_float64_array(handle o) {
    return nb::borrow(o.attr(KV_ID(dtype))).equal(numpy().float64);
}

object format_for_onnx(handle mask) {
    const Numpy &np = numpy();
    if (mask.is_none()) return nb::none();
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

// BaseSkillProcessor.<name>, looked up when called.
object base_operation(handle name) {
    static PyObject *node_common = nullptr;
    return made_once(node_common, [] { return import("korva_inference.node_common"); })
        .attr(KV_ID(BaseSkillProcessor))
        .attr(name);
}

}  // namespace

object base_for_onnx(handle mask) {
    return base_operation(KV_ID(_format_action_mask_for_onnx))(mask);
}

object base_for_combine(handle mask) {
    return base_operation(KV_ID(_format_action_mask_for_combine))(mask);
}

object base_align_length(handle mask, handle target_size) {
    return base_operation(KV_ID(_align_mask_length))(mask, target_size);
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
        if (Py_TYPE(mask.ptr()) != arrays::ndarray_type()) return false;
        if (!buffer_.get(mask, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT)) return false;
        if (!buffer_.format_is("d", 8)) return false;
        data_ = static_cast<const double *>(buffer_.view().buf);
        size_ = buffer_.view().len / 8;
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
    arrays::Buffer buffer_;
    const double *data_ = nullptr;
    Py_ssize_t size_ = 0;
};

}  // namespace

object add_mask_penalty(handle logits, handle mask) {
    arrays::FloatVector vector;
    FlatMask flat_mask;
    if (vector.open(logits) && flat_mask.open(mask)) {
        if (flat_mask.size() != vector.size()) return nb::borrow(logits);
        return arrays::new_array(vector.size(), numpy().float64, [&](void *out) {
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

}  // namespace kv::masks
