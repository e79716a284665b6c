// The one place that uses numpy's C API. Built against numpy 2 headers for
// the oldest numpy the package supports (NPY_TARGET_VERSION, set by CMake),
// so the same binary runs on numpy 1.x and 2.x.
#include "core/arrays.hpp"

// Must come before the numpy header, which reads it to hide what was deprecated as of 1.7, such as
// direct access to array fields. The code below therefore uses the PyArray_ accessors.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

namespace kv::arrays {

namespace {

// numpy's C API table, loaded (once per extension module) with numpy().
void import_numpy_api() {
    // The numpy header sets this pointer to null in the extension, and API functions are called
    // through it, so it must be filled before the first of them. A negative result means the
    // Python error is already set.
    if (PyArray_API) return;
    if (_import_array() < 0) throw nb::python_error();
}

// Gives `other` for whatever cannot be read in place: foreign byte order, or a type outside the
// list.
Element element_of(PyArrayObject *array) {
    if (!PyArray_ISNOTSWAPPED(array)) return Element::other;
    const int itemsize = static_cast<int>(PyArray_ITEMSIZE(array));
    Element e;
    switch (PyArray_TYPE(array)) {
    case NPY_BOOL: e = Element::b; break;
    case NPY_BYTE: e = Element::i8; break;
    case NPY_UBYTE: e = Element::u8; break;
    case NPY_SHORT: e = Element::i16; break;
    case NPY_USHORT: e = Element::u16; break;
    // The width of C's integer types depends on the platform: NPY_LONG is 8 bytes on 64-bit Linux
    // and 4 on Windows. The item size therefore decides, and on Linux both NPY_LONG and
    // NPY_LONGLONG become i64.
    case NPY_INT: case NPY_LONG: case NPY_LONGLONG:
        e = itemsize == 8 ? Element::i64 : itemsize == 4 ? Element::i32 : Element::other;
        break;
    case NPY_UINT: case NPY_ULONG: case NPY_ULONGLONG:
        e = itemsize == 8 ? Element::u64 : itemsize == 4 ? Element::u32 : Element::other;
        break;
    case NPY_FLOAT: e = Element::f32; break;
    case NPY_DOUBLE: e = Element::f64; break;
    default: return Element::other;
    }
    return element_size(e) == itemsize ? e : Element::other;
}

// The reverse of element_of. NPY_INT64 and its like are aliases for whichever C type has that
// width, so no size test is needed here.
int type_number(Element e) {
    switch (e) {
    case Element::b: return NPY_BOOL;
    case Element::i8: return NPY_INT8;
    case Element::u8: return NPY_UINT8;
    case Element::i16: return NPY_INT16;
    case Element::u16: return NPY_UINT16;
    case Element::i32: return NPY_INT32;
    case Element::u32: return NPY_UINT32;
    case Element::i64: return NPY_INT64;
    case Element::u64: return NPY_UINT64;
    case Element::f32: return NPY_FLOAT32;
    case Element::f64: return NPY_FLOAT64;
    default: raise(PyExc_SystemError, "no numpy type for this element");
    }
}

// The entries are uninitialised, so the caller has to write each one before the array is read.
// *data points into the returned array and is valid only while that lives; it is not set when the
// allocation fails.
object new_empty(int ndim, npy_intp *dims, Element element, void **data) {
    numpy();  // the C API is loaded with it
    PyObject *array = PyArray_SimpleNew(ndim, dims, type_number(element));
    if (!array) throw nb::python_error();
    *data = PyArray_DATA(reinterpret_cast<PyArrayObject *>(array));
    return nb::steal(array);
}

}  // namespace

const Numpy &numpy() {
    // Kept for the life of the process, like the numpy module it points into.
    static const Numpy *cached = nullptr;
    // The C table is loaded before the struct is built, so whoever holds the result of numpy() can
    // also use the C API.
    return made_once(cached, [] {
        object np = import("numpy");
        import_numpy_api();
        return std::make_unique<const Numpy>(Numpy{np,
                         np.attr("ndarray"),
                         np.attr("float32"),
                         np.attr("float64"),
                         np.attr("int8"),
                         np.attr("int64"),
                         np.attr("asarray"),
                         np.attr("concatenate"),
                         np.attr("atleast_1d"),
                         np.attr("ones"),
                         np.attr("where"),
                         np.attr("empty")});
    });
}

bool inspect(handle o, ArrayInfo &info) {
    // Subclasses such as np.matrix are refused, as their behaviour may differ. ndarray_type() goes
    // through numpy(), which also loads the table that PyArray_SIZE needs below.
    if (Py_TYPE(o.ptr()) != ndarray_type()) return false;
    auto *array = reinterpret_cast<PyArrayObject *>(o.ptr());
    // An unsupported type still returns true with Element::other, so callers must test the element
    // before they touch the data.
    info.element = element_of(array);
    info.ndim = PyArray_NDIM(array);
    info.size = static_cast<Py_ssize_t>(PyArray_SIZE(array));
    // An array without dimensions has no strides to read. For a float64 array `a`, a[::2] gives 16
    // and a[::-1] gives -8, with data at the last entry of `a`.
    info.first_stride = info.ndim > 0 ? static_cast<Py_ssize_t>(PyArray_STRIDES(array)[0]) : 0;
    info.c_contiguous = PyArray_IS_C_CONTIGUOUS(array);
    info.data = static_cast<char *>(PyArray_DATA(array));
    return true;
}

object empty(handle shape, Element element, void **data) {
    if (!PyTuple_Check(shape.ptr())) raise(PyExc_TypeError, "array dimensions must be a tuple");
    const Py_ssize_t ndim = PyTuple_GET_SIZE(shape.ptr());
    // Has to precede the loop, which writes into a stack array of NPY_MAXDIMS entries. Shape (2,
    // 3) fills dims with 2 and 3; an empty tuple gives a zero-dimensional array with one entry.
    if (ndim > NPY_MAXDIMS) raise(PyExc_ValueError, "too many dimensions");
    npy_intp dims[NPY_MAXDIMS];
    for (Py_ssize_t i = 0; i < ndim; ++i) {
        dims[i] = PyLong_AsSsize_t(PyTuple_GET_ITEM(shape.ptr(), i));
        // -1 is both the error mark and a possible value, so the pending error tells them apart. A
        // genuine -1 goes on to numpy, which rejects negative dimensions.
        if (dims[i] == -1 && PyErr_Occurred()) throw nb::python_error();
    }
    return new_empty(static_cast<int>(ndim), dims, element, data);
}

object empty_vector(Py_ssize_t count, Element element, void **data) {
    npy_intp dims[1] = {count};
    return new_empty(1, dims, element, data);
}

}  // namespace kv::arrays
