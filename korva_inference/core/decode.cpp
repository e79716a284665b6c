#include "core/decode.hpp"

#include "core/arrays.hpp"
#include "core/classes.hpp"

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace kv {
namespace {

using namespace nb::literals;
using namespace arrays;
using Pair = std::pair<object, object>;  // (action, new offset)

object add(handle a, handle b) { return checked(PyNumber_Add(a.ptr(), b.ptr())); }
object to_int(handle o) { return checked(PyNumber_Long(o.ptr())); }

// vector[start:stop]; a null `stop` is an open end.
object slice_of(handle vector, handle start, handle stop) {
    object s = checked(PySlice_New(start.ptr(), stop.ptr(), nullptr));
    return checked(PyObject_GetItem(vector.ptr(), s.ptr()));
}

// The bounds that slicing [start:stop] gives on a sequence of `length`
// entries, by the interpreter's rules (negative indices count from the end,
// out-of-range ones are clamped). False when an index is not an integer: the
// caller then slices for real and lets the sequence raise.
bool slice_bounds(handle start, handle stop, Py_ssize_t length, Py_ssize_t &first,
                  Py_ssize_t &count) {
    if (!PyIndex_Check(start.ptr()) || !PyIndex_Check(stop.ptr())) return false;
    Py_ssize_t a = PyNumber_AsSsize_t(start.ptr(), nullptr);  // clamped, like slice indices
    if (a == -1 && PyErr_Occurred()) throw nb::python_error();
    Py_ssize_t b = PyNumber_AsSsize_t(stop.ptr(), nullptr);
    if (b == -1 && PyErr_Occurred()) throw nb::python_error();
    count = PySlice_AdjustIndices(length, &a, &b, 1);
    first = a;
    return true;
}

bool name_is(handle name, handle expected) {
    if (PyUnicode_CheckExact(name.ptr())) return PyUnicode_Compare(name.ptr(), expected.ptr()) == 0;
    return truthy(checked(PyObject_RichCompare(name.ptr(), expected.ptr(), Py_EQ)));
}

// `for item in iterable: f(item)`
template <typename F> void for_each(handle iterable, F &&f) {
    object iter = checked(PyObject_GetIter(iterable.ptr()));
    while (PyObject *item = PyIter_Next(iter.ptr())) f(nb::steal(item));
    if (PyErr_Occurred()) throw nb::python_error();
}

// int(np.prod(shape)); a tuple of ints is multiplied here.
object shape_size(handle shape) {
    PyObject *p = shape.ptr();
    if (PyTuple_CheckExact(p)) {
        long long product = 1;
        bool exact = true;
        for (Py_ssize_t i = 0; exact && i < PyTuple_GET_SIZE(p); ++i) {
            PyObject *dim = PyTuple_GET_ITEM(p, i);
            int overflow = 0;
            long long value = PyLong_CheckExact(dim) ? PyLong_AsLongLongAndOverflow(dim, &overflow) : 0;
            exact = PyLong_CheckExact(dim) && !overflow &&
                    !__builtin_mul_overflow(product, value, &product);
        }
        if (exact) return checked(PyLong_FromLongLong(product));
    }
    return to_int(numpy().np.attr(KV_ID(prod))(shape));
}

class Decoder {
  public:
    Decoder(handle self, handle vector, handle own_method)
        : self_(self), vector_(vector), own_method_(own_method) {}

    Pair decode(handle space, object offset) {
        object name = space_type_name(space);
        if (name_is(name, KV_ID(Discrete))) return discrete(space, std::move(offset));
        if (name_is(name, KV_ID(Box))) return box(space, std::move(offset));
        if (name_is(name, KV_ID(MultiDiscrete))) return multi_discrete(space, std::move(offset));
        if (name_is(name, KV_ID(MultiBinary))) return multi_binary(space, std::move(offset));
        if (name_is(name, KV_ID(Tuple))) return tuple(space, std::move(offset));
        if (name_is(name, KV_ID(Dict))) return dict(space, std::move(offset));
        return tail(offset);
    }

  private:
    Pair discrete(handle space, object offset) {
        object stop = add(offset, space.attr(KV_ID(n)));
        Py_ssize_t index = argmax(offset, stop);
        return {checked(PyLong_FromSsize_t(index)), stop};
    }

    Pair box(handle space, object offset) {
        object shape = space.attr(KV_ID(shape));
        object size = shape_size(shape);
        object stop = add(offset, size);
        object clipped;
        Py_ssize_t first, count;
        if (const FloatVector *f = floats(); f && slice_bounds(offset, stop, f->size(), first, count)) {
            clipped = new_array(count, f->is_float64() ? Element::f64 : Element::f32,
                                [&](void *data) { f->clipped(first, count, data); });
        } else {
            object means = slice_of(vector_, offset, stop);
            clipped = numpy().np.attr(KV_ID(clip))(means, -1.0, 1.0);
        }
        object action = clipped.attr(KV_ID(reshape))(shape).attr(KV_ID(astype))(
            space.attr(KV_ID(dtype)), "copy"_a = false);
        object consumed = checked(PyNumber_Multiply(nb::int_(2).ptr(), size.ptr()));
        return {action, add(offset, consumed)};
    }

    Pair multi_discrete(handle space, object offset) {
        std::vector<int64_t> values;
        auto segment = [&](object n) {
            object stop = add(offset, n);
            values.push_back(argmax(offset, stop));
            offset = std::move(stop);
        };
        object nvec = space.attr(KV_ID(nvec));
        ArrayInfo counts;  // a C-contiguous integer ndarray: read in row-major order
        if (inspect(nvec, counts) && counts.c_contiguous &&
            (counts.element == Element::i64 || counts.element == Element::i32)) {
            // Read out before any segment runs Python code.
            std::vector<long long> sizes(static_cast<size_t>(counts.size));
            for (Py_ssize_t i = 0; i < counts.size; ++i) {
                if (counts.element == Element::i64) {
                    int64_t v;
                    std::memcpy(&v, counts.data + i * 8, 8);
                    sizes[i] = v;
                } else {
                    int32_t v;
                    std::memcpy(&v, counts.data + i * 4, 4);
                    sizes[i] = v;
                }
            }
            for (long long n : sizes) segment(checked(PyLong_FromLongLong(n)));
        } else {
            object flat = numpy().asarray(nvec).attr(KV_ID(reshape))(-1);
            for_each(flat, [&](object n) { segment(to_int(n)); });
        }
        object action = new_array(static_cast<Py_ssize_t>(values.size()),
                                  Element::i64, [&](void *data) {
                                      if (!values.empty())
                                          std::memcpy(data, values.data(), values.size() * 8);
                                  });
        return {action.attr(KV_ID(reshape))(space.attr(KV_ID(shape))), offset};
    }

    Pair multi_binary(handle space, object offset) {
        object shape = space.attr(KV_ID(shape));
        object size = shape_size(shape);
        object stop = add(offset, size);
        Py_ssize_t first, count;
        if (const FloatVector *f = floats();
            f && slice_bounds(offset, stop, f->size(), first, count)) {
            int overflow = 0;
            if (PyLong_AsLongLongAndOverflow(size.ptr(), &overflow) == count && !overflow) {
                object bits = new_array(count, Element::i8, [&](void *data) {
                    f->positive(first, count, static_cast<int8_t *>(data));
                });
                return {bits.attr(KV_ID(reshape))(shape), stop};
            }
        }
        // Short segments land here: numpy's reshape raises.
        object logits = slice_of(vector_, offset, stop);
        object positive = checked(PyObject_RichCompare(logits.ptr(), nb::int_(0).ptr(), Py_GT));
        object action = positive.attr(KV_ID(astype))(numpy().int8)
                            .attr(KV_ID(reshape))(shape);
        return {action, stop};
    }

    Pair tuple(handle space, object offset) {
        nb::list values;
        for_each(space.attr(KV_ID(spaces)), [&](object sub_space) {
            auto [value, next] = part(sub_space, std::move(offset));
            values.append(value);
            offset = std::move(next);
        });
        return {nb::tuple(values), offset};
    }

    Pair dict(handle space, object offset) {
        nb::dict action;
        for_each(space.attr(KV_ID(spaces)).attr(KV_ID(items))(), [&](object item) {
            auto [key, sub_space] = unpack_pair(item);
            auto [value, next] = part(sub_space, std::move(offset));
            if (PyDict_SetItem(action.ptr(), key.ptr(), value.ptr()) != 0) throw nb::python_error();
            offset = std::move(next);
        });
        return {action, offset};
    }

    Pair tail(handle offset) {
        object rest = slice_of(vector_, offset, handle());
        object action = numpy().asarray(rest, "dtype"_a = numpy().float32);
        Py_ssize_t length = PyObject_Length(vector_.ptr());
        if (length < 0) throw nb::python_error();
        return {action, checked(PyLong_FromSsize_t(length))};
    }

    // One part of a composite space, decoded by the instance's method; in C++
    // while that method is still this decoding.
    Pair part(handle sub_space, object offset) {
        handle name = KV_ID(_decode_action_dist_inputs);
        if (own_method_ && Py_TYPE(self_.ptr())->tp_getattro == PyObject_GenericGetAttr &&
            resolves_to(self_, name, own_method_))
            return decode(sub_space, std::move(offset));
        object result = self_.attr(name)(vector_, sub_space, offset);
        return unpack_pair(result);
    }

    // int(np.argmax(vector[offset:stop]))
    Py_ssize_t argmax(handle offset, handle stop) {
        Py_ssize_t first, count;
        if (const FloatVector *f = floats();
            f && slice_bounds(offset, stop, f->size(), first, count) && count > 0)
            return f->argmax(first, count);
        // Other vectors and empty segments: numpy computes, or raises its own error.
        object logits = slice_of(vector_, offset, stop);
        object index = to_int(numpy().np.attr(KV_ID(argmax))(logits));
        Py_ssize_t value = PyLong_AsSsize_t(index.ptr());
        if (value == -1 && PyErr_Occurred()) throw nb::python_error();
        return value;
    }

    // The vector read in place, looked at afresh on every use: Python code run
    // in between (an override, a space's attributes) may have changed it.
    const FloatVector *floats() {
        return floats_.open(vector_) ? &floats_ : nullptr;
    }

    handle self_, vector_, own_method_;
    FloatVector floats_;
};

}  // namespace

object space_type_name(handle action_space) { return type_name_of(action_space); }

object decode_action_dist_inputs(handle self, handle vector, handle action_space, handle offset,
                                 handle own_method) {
    Decoder decoder(self, vector, own_method);
    auto [action, new_offset] = decoder.decode(action_space, nb::borrow(offset));
    return nb::make_tuple(action, new_offset);
}

}  // namespace kv
