// Reading and writing numpy arrays in place: arrays inspected through
// numpy's C API (kept to arrays.cpp), one-dimensional float vectors read with
// their strides, and new arrays filled from C++.
#pragma once

#include "core/py.hpp"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace kv KV_API { namespace arrays {

// numpy and the parts of it used on the per-step path, imported on first use
// and kept for the life of the process (like the interned names).
struct Numpy {
    object np, ndarray, float32, float64, int8, int64;
    object asarray, concatenate, atleast_1d, ones, where, empty;
};
const Numpy &numpy();

// Whether numpy converts `value` to float32 without raising a floating-point
// flag (overflow, underflow, invalid), so that no warning or error could come
// of it: zero, an infinity, or a magnitude in float32's normal range. NaN is
// left to numpy.
inline bool converts_quietly_to_float32(double value) {
    const double magnitude = std::fabs(value);
    return magnitude == 0.0 || std::isinf(value) || (magnitude >= FLT_MIN && magnitude <= FLT_MAX);
}

inline PyTypeObject *ndarray_type() {
    return reinterpret_cast<PyTypeObject *>(numpy().ndarray.ptr());
}

// The element types read and written in place: plain numeric types in the
// machine's byte order.
enum class Element { other, b, i8, u8, i16, u16, i32, u32, i64, u64, f32, f64 };

inline Py_ssize_t element_size(Element e) {
    switch (e) {
    case Element::b: case Element::i8: case Element::u8: return 1;
    case Element::i16: case Element::u16: return 2;
    case Element::i32: case Element::u32: case Element::f32: return 4;
    case Element::i64: case Element::u64: case Element::f64: return 8;
    default: return 0;
    }
}

// What an exact ndarray holds, read from the array itself (numpy's C API, no
// buffer export): its element type, dimensions and data. Valid while the
// array lives and no Python code has run that could reshape or resize it:
// take it after the last call that can run Python code (an __index__, an
// attribute, a lookup through a class), never before. Allocating a plain
// ndarray (empty, empty_vector) runs none.
struct ArrayInfo {
    Element element = Element::other;
    int ndim = 0;
    Py_ssize_t size = 0;           // number of entries
    Py_ssize_t first_stride = 0;   // bytes between entries along the first axis
    bool c_contiguous = false;
    char *data = nullptr;
};
// False for anything but an exact ndarray.
bool inspect(handle o, ArrayInfo &info);

// A one-dimensional float64 or float32 ndarray (any stride), read in place.
class FloatVector {
  public:
    bool open(handle vector) {
        ArrayInfo info;
        if (!inspect(vector, info) || info.ndim != 1) return false;
        if (info.element != Element::f64 && info.element != Element::f32) return false;
        f64_ = info.element == Element::f64;
        base_ = info.data;
        size_ = info.size;
        stride_ = info.first_stride;
        return true;
    }
    Py_ssize_t size() const { return size_; }

    // np.argmax of the `count` > 0 entries from `first`, relative to `first`:
    // the first maximum, or the first NaN.
    Py_ssize_t argmax(Py_ssize_t first, Py_ssize_t count) const {
        return f64_ ? argmax_as<double>(first, count) : argmax_as<float>(first, count);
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
        ArrayInfo info;
        if (!inspect(array, info) || !info.c_contiguous || info.element == Element::other)
            return false;
        element_ = info.element;
        data_ = info.data;
        size_ = info.size;
        ndim_ = info.ndim;
        return true;
    }
    Py_ssize_t size() const { return size_; }
    int ndim() const { return ndim_; }
    bool is_float64() const { return element_ == Element::f64; }
    double value(Py_ssize_t i) const {
        switch (element_) {
        case Element::b: return at<uint8_t>(i) != 0;
        case Element::i8: return at<int8_t>(i);
        case Element::u8: return at<uint8_t>(i);
        case Element::i16: return at<int16_t>(i);
        case Element::u16: return at<uint16_t>(i);
        case Element::i32: return at<int32_t>(i);
        case Element::u32: return at<uint32_t>(i);
        case Element::i64: return static_cast<double>(at<int64_t>(i));
        case Element::u64: return static_cast<double>(at<uint64_t>(i));
        case Element::f32: return at<float>(i);
        case Element::f64: return at<double>(i);
        default: return 0.0;
        }
    }

  private:
    template <typename T> T at(Py_ssize_t i) const {
        T value;
        std::memcpy(&value, data_ + i * static_cast<Py_ssize_t>(sizeof(T)), sizeof(T));
        return value;
    }

    const char *data_ = nullptr;
    Py_ssize_t size_ = 0;
    int ndim_ = 0;
    Element element_ = Element::other;
};

// A new C-contiguous array of `element` with the given dimensions (a tuple
// of non-negative ints), made through numpy's C API; its data pointer in *data.
object empty(handle shape, Element element, void **data);

// A new one-dimensional array of `count` entries of `element`, filled by
// fill(pointer to its data).
object empty_vector(Py_ssize_t count, Element element, void **data);
template <typename F> inline object new_array(Py_ssize_t count, Element element, F &&fill) {
    void *data = nullptr;
    object array = empty_vector(count, element, &data);
    fill(data);
    return array;
}

}}  // namespace kv::arrays
