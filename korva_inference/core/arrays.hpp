// Reading and writing numpy arrays in place: buffer exports held by RAII
// holders, one-dimensional float vectors read with their strides, and new
// arrays filled from C++.
#pragma once

#include "core/py.hpp"

#include <cstdint>
#include <cstring>

namespace kv::arrays {

// numpy and the parts of it used on the per-step path, imported on first use
// and kept for the life of the process (like the interned names).
struct Numpy {
    object np, ndarray, float32, float64, int8, int64;
    object asarray, concatenate, atleast_1d, ones, where, empty;
};
const Numpy &numpy();

inline PyTypeObject *ndarray_type() {
    return reinterpret_cast<PyTypeObject *>(numpy().ndarray.ptr());
}

// A buffer export, released with its holder.
class Buffer {
  public:
    Buffer() = default;
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    ~Buffer() { release(); }

    // False (and no error set) when `o` exports no such buffer.
    bool get(handle o, int flags) {
        release();
        if (PyObject_GetBuffer(o.ptr(), &view_, flags) == 0) return held_ = true;
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
        PyErr_Clear();
        return false;
    }
    void release() {
        if (held_) PyBuffer_Release(&view_);
        held_ = false;
    }
    const Py_buffer &view() const { return view_; }
    bool format_is(const char *format, Py_ssize_t itemsize) const {
        return view_.format && std::strcmp(view_.format, format) == 0 && view_.itemsize == itemsize;
    }

  private:
    Py_buffer view_{};
    bool held_ = false;
};

// A one-dimensional float64 or float32 ndarray (any stride), read in place.
class FloatVector {
  public:
    bool open(handle vector) {
        if (Py_TYPE(vector.ptr()) != ndarray_type()) return false;
        if (!buffer_.get(vector, PyBUF_RECORDS_RO)) return false;
        const Py_buffer &b = buffer_.view();
        if (b.ndim == 1 && (buffer_.format_is("d", 8) || buffer_.format_is("f", 4))) {
            f64_ = b.itemsize == 8;
            base_ = static_cast<const char *>(b.buf);
            size_ = b.shape[0];
            stride_ = b.strides[0];
            return true;
        }
        buffer_.release();
        return false;
    }
    void close() { buffer_.release(); }
    Py_ssize_t size() const { return size_; }

    // np.argmax of the `count` > 0 entries from `first`, relative to `first`:
    // the first maximum, or the first NaN.
    Py_ssize_t argmax(Py_ssize_t first, Py_ssize_t count) const {
        return f64_ ? argmax_as<double>(first, count) : argmax_as<float>(first, count);
    }
    // out[i] = entry (first + i) > 0
    void positive(Py_ssize_t first, Py_ssize_t count, int8_t *out) const {
        for (Py_ssize_t i = 0; i < count; ++i)
            out[i] = f64_ ? at<double>(first + i) > 0 : at<float>(first + i) > 0;
    }

    // Entry i as a double (float32 entries widen exactly).
    double value(Py_ssize_t i) const { return f64_ ? at<double>(i) : at<float>(i); }
    bool is_float64() const { return f64_; }
    // out[i] = entry (first + i) clipped to [-1, 1] in the vector's own type,
    // as np.clip(segment, -1.0, 1.0) gives it (NaN stays NaN).
    void clipped(Py_ssize_t first, Py_ssize_t count, void *out) const {
        if (f64_)
            clip_as<double>(first, count, static_cast<double *>(out));
        else
            clip_as<float>(first, count, static_cast<float *>(out));
    }

  private:
    template <typename T> T at(Py_ssize_t i) const {
        T value;
        std::memcpy(&value, base_ + i * stride_, sizeof(T));  // the array may be unaligned
        return value;
    }
    template <typename T> void clip_as(Py_ssize_t first, Py_ssize_t count, T *out) const {
        for (Py_ssize_t i = 0; i < count; ++i) {
            T value = at<T>(first + i);
            out[i] = value < T(-1) ? T(-1) : value > T(1) ? T(1) : value;
        }
    }
    template <typename T> Py_ssize_t argmax_as(Py_ssize_t first, Py_ssize_t count) const {
        Py_ssize_t best = 0;
        T best_value = at<T>(first);
        if (best_value != best_value) return 0;
        for (Py_ssize_t i = 1; i < count; ++i) {
            T value = at<T>(first + i);
            if (value != value) return i;
            if (value > best_value) {
                best_value = value;
                best = i;
            }
        }
        return best;
    }

    Buffer buffer_;
    const char *base_ = nullptr;
    Py_ssize_t size_ = 0, stride_ = 0;
    bool f64_ = true;
};

// A C-contiguous ndarray of a plain numeric type (bool, signed or unsigned
// integers, float32, float64), read in place in row-major order. Each entry
// reads as the double that numpy's astype(float64) makes of it.
class NumericArray {
  public:
    bool open(handle array) {
        if (Py_TYPE(array.ptr()) != ndarray_type()) return false;
        if (!buffer_.get(array, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT)) return false;
        const Py_buffer &b = buffer_.view();
        kind_ = kind_of(b.format, b.itemsize);
        if (kind_ == Kind::other) {
            buffer_.release();
            return false;
        }
        data_ = static_cast<const char *>(b.buf);
        size_ = b.len / b.itemsize;
        ndim_ = b.ndim;
        return true;
    }
    Py_ssize_t size() const { return size_; }
    int ndim() const { return ndim_; }
    bool is_float64() const { return kind_ == Kind::f64; }
    double value(Py_ssize_t i) const {
        switch (kind_) {
        case Kind::b: return at<uint8_t>(i) != 0;
        case Kind::i8: return at<int8_t>(i);
        case Kind::u8: return at<uint8_t>(i);
        case Kind::i16: return at<int16_t>(i);
        case Kind::u16: return at<uint16_t>(i);
        case Kind::i32: return at<int32_t>(i);
        case Kind::u32: return at<uint32_t>(i);
        case Kind::i64: return static_cast<double>(at<int64_t>(i));
        case Kind::u64: return static_cast<double>(at<uint64_t>(i));
        case Kind::f32: return at<float>(i);
        case Kind::f64: return at<double>(i);
        default: return 0.0;
        }
    }

  private:
    enum class Kind { other, b, i8, u8, i16, u16, i32, u32, i64, u64, f32, f64 };
    static Kind kind_of(const char *format, Py_ssize_t itemsize) {
        if (!format || !format[0] || format[1]) return Kind::other;
        switch (format[0]) {
        case '?': return itemsize == 1 ? Kind::b : Kind::other;
        case 'b': return itemsize == 1 ? Kind::i8 : Kind::other;
        case 'B': return itemsize == 1 ? Kind::u8 : Kind::other;
        case 'h': return itemsize == 2 ? Kind::i16 : Kind::other;
        case 'H': return itemsize == 2 ? Kind::u16 : Kind::other;
        case 'i': return itemsize == 4 ? Kind::i32 : Kind::other;
        case 'I': return itemsize == 4 ? Kind::u32 : Kind::other;
        case 'l': case 'q': return itemsize == 8 ? Kind::i64 : Kind::other;
        case 'L': case 'Q': return itemsize == 8 ? Kind::u64 : Kind::other;
        case 'f': return itemsize == 4 ? Kind::f32 : Kind::other;
        case 'd': return itemsize == 8 ? Kind::f64 : Kind::other;
        default: return Kind::other;
        }
    }
    template <typename T> T at(Py_ssize_t i) const {
        T value;
        std::memcpy(&value, data_ + i * static_cast<Py_ssize_t>(sizeof(T)), sizeof(T));
        return value;
    }

    Buffer buffer_;
    const char *data_ = nullptr;
    Py_ssize_t size_ = 0;
    int ndim_ = 0;
    Kind kind_ = Kind::other;
};

// A new one-dimensional array of `count` entries of `dtype`, filled by
// fill(pointer to its data).
template <typename F> inline object new_array(Py_ssize_t count, handle dtype, F &&fill) {
    object array = numpy().empty(count, dtype);
    Buffer out;
    if (!out.get(array, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS))
        raise(PyExc_RuntimeError, "numpy.empty returned an array without a writable buffer");
    fill(out.view().buf);
    return array;
}

}  // namespace kv::arrays
