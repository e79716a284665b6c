#include "core/masks.hpp"

namespace kv::masks {

using namespace nb::literals;

const Numpy &numpy() {
    // Lives as long as the process, like the numpy module it points into.
    static Numpy *cached = [] {
        object np = import("numpy");
        return new Numpy{np,
                         np.attr("ndarray"),
                         np.attr("float32"),
                         np.attr("float64"),
                         np.attr("int8"),
                         np.attr("int64"),
                         np.attr("asarray"),
                         np.attr("concatenate"),
                         np.attr("atleast_1d"),
                         np.attr("ones"),
                         np.attr("where")};
    }();
    return *cached;
}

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
    object formatted = format_for_onnx(mask);
    if (formatted.is_none()) return empty_array(np.int8);
    return np.asarray(formatted, "dtype"_a = np.int8).attr(KV_ID(reshape))(-1);
}

object as_target_size(handle target_size) {
    if (PyLong_Check(target_size.ptr())) return nb::borrow(target_size);
    if (PyNumber_Check(target_size.ptr()) && !PyComplex_Check(target_size.ptr())) {
        PyObject *as_int = PyNumber_Long(target_size.ptr());
        if (!as_int) throw nb::python_error();
        return nb::steal(as_int);
    }
    raise_text(PyExc_TypeError, "Argument 'target_size' has incorrect type (expected int, got ",
               type_name_of(target_size), ")");
}

object align_length(handle mask, handle target_size) {
    object target = as_target_size(target_size);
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

}  // namespace kv::masks
