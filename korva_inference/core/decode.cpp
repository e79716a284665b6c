#include "core/decode.hpp"

#include "core/arrays.hpp"

#include <cstdint>
#include <utility>

namespace kv {
namespace {

using namespace nb::literals;
using namespace arrays;
using Pair = std::pair<object, object>;  // (action, new offset)

object add(handle a, handle b) { return checked(PyNumber_Add(a.ptr(), b.ptr())); }
object to_int(handle o) { return checked(PyNumber_Long(o.ptr())); }

// The bounds of vector[start:stop], made the way slicing makes them: each
// index through its __index__ (clamped to Py_ssize_t), once, before the
// vector is looked at; a null `stop` is an open end. From then on both are
// ints, so numpy slices with them and runs no __index__ of its own (numpy
// takes the array's data pointer before it converts slice bounds, so an
// __index__ that resized the vector would leave its view on freed memory).
struct Bounds {
    object start, stop;       // the indices as ints (None for an open end), or as given
    Py_ssize_t first = 0, last = PY_SSIZE_T_MAX;
    bool indices = false;     // both have __index__

    Bounds(handle start_in, handle stop_in) {
        const bool open_end = !stop_in.is_valid() || stop_in.is_none();
        if (!PyIndex_Check(start_in.ptr()) || (!open_end && !PyIndex_Check(stop_in.ptr()))) {
            start = nb::borrow(start_in);  // numpy raises its own TypeError on slicing
            stop = open_end ? nb::none() : nb::borrow(stop_in);
            return;
        }
        first = as_index(start_in);
        if (!open_end) last = as_index(stop_in);
        start = checked(PyLong_FromSsize_t(first));
        stop = open_end ? nb::none() : object(checked(PyLong_FromSsize_t(last)));
        indices = true;
    }

    // The segment on a sequence of `length` entries: its first entry and count.
    Py_ssize_t count_on(Py_ssize_t length, Py_ssize_t &begin) const {
        Py_ssize_t a = first, b = last;
        Py_ssize_t count = PySlice_AdjustIndices(length, &a, &b, 1);
        begin = a;
        return count;
    }

    // vector[start:stop]
    object slice(handle vector) const {
        object s = checked(PySlice_New(start.ptr(), stop.ptr(), nullptr));
        return checked(PyObject_GetItem(vector.ptr(), s.ptr()));
    }

  private:
    static Py_ssize_t as_index(handle index) {
        Py_ssize_t value = PyNumber_AsSsize_t(index.ptr(), nullptr);  // clamped, like slice indices
        if (value == -1 && PyErr_Occurred()) throw nb::python_error();
        return value;
    }
};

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

// int(np.prod(shape)); a tuple of ints whose product fits is multiplied here
// (numpy's product of such a tuple is that same integer).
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
    Decoder(handle self, handle vector) : self_(self), vector_(vector) {}

    Pair decode(handle space, object offset) {
        RecursionCheck check(" while decoding an action");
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
        object action = argmax(offset, stop);
        return {action, stop};
    }

    Pair box(handle space, object offset) {
        object size = shape_size(space.attr(KV_ID(shape)));
        object stop = add(offset, size);
        object clipped = clip(offset, stop);
        object action = clipped.attr(KV_ID(reshape))(space.attr(KV_ID(shape)))
                            .attr(KV_ID(astype))(space.attr(KV_ID(dtype)), "copy"_a = false);
        object consumed = checked(PyNumber_Multiply(nb::int_(2).ptr(), size.ptr()));
        return {action, add(offset, consumed)};
    }

    Pair multi_discrete(handle space, object offset) {
        nb::list values;
        object flat = numpy().asarray(space.attr(KV_ID(nvec))).attr(KV_ID(reshape))(-1);
        for_each(flat, [&](object n) {
            object stop = add(offset, to_int(n));
            values.append(argmax(offset, stop));
            offset = add(offset, to_int(n));
        });
        object action = numpy().asarray(values, "dtype"_a = numpy().int64);
        return {action.attr(KV_ID(reshape))(space.attr(KV_ID(shape))), offset};
    }

    Pair multi_binary(handle space, object offset) {
        object size = shape_size(space.attr(KV_ID(shape)));
        object stop = add(offset, size);
        object logits = Bounds(offset, stop).slice(vector_);
        object positive = checked(PyObject_RichCompare(logits.ptr(), nb::int_(0).ptr(), Py_GT));
        object action = positive.attr(KV_ID(astype))(numpy().int8)
                            .attr(KV_ID(reshape))(space.attr(KV_ID(shape)));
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
        object rest = Bounds(offset, handle()).slice(vector_);
        object action = numpy().asarray(rest, "dtype"_a = numpy().float32);
        Py_ssize_t length = PyObject_Length(vector_.ptr());
        if (length < 0) throw nb::python_error();
        return {action, checked(PyLong_FromSsize_t(length))};
    }

    // One part of a composite space: self._decode_action_dist_inputs(vector,
    // sub_space, offset), through the instance.
    Pair part(handle sub_space, object offset) {
        object result = self_.attr(KV_ID(_decode_action_dist_inputs))(vector_, sub_space, offset);
        return unpack_pair(result);
    }

    // int(np.argmax(vector[offset:stop])); on a one-dimensional float64 or
    // float32 ndarray, read in place once every index has been made an int.
    object argmax(handle offset, handle stop) {
        Bounds bounds(offset, stop);
        FloatVector floats;
        Py_ssize_t first = 0;
        if (bounds.indices && floats.open(vector_)) {
            const Py_ssize_t count = bounds.count_on(floats.size(), first);
            if (count > 0) return checked(PyLong_FromSsize_t(floats.argmax(first, count)));
        }
        // Other vectors and empty segments: numpy computes, or raises its own error.
        object logits = bounds.slice(vector_);
        object index = to_int(numpy().np.attr(KV_ID(argmax))(logits));
        if (bounds.indices) refuse_outside(index, logits, bounds);
        return index;
    }

    // A segment of more than one dimension (the model's logits were not one
    // flat vector) has a flattened arg-max, which can lie beyond the segment's
    // choices: such an action is not one of the space's, so it is refused.
    static void refuse_outside(handle index, handle logits, const Bounds &bounds) {
        object choices = checked(PyNumber_Subtract(bounds.stop.ptr(), bounds.start.ptr()));
        if (!truthy(checked(PyObject_RichCompare(index.ptr(), choices.ptr(), Py_GE)))) return;
        object ndim = numpy().np.attr(KV_ID(ndim))(logits);
        if (!truthy(checked(PyObject_RichCompare(ndim.ptr(), nb::int_(1).ptr(), Py_GT)))) return;
        raise_text(PyExc_ValueError, "the arg-max of a logits segment of shape ",
                   numpy().np.attr(KV_ID(shape))(logits), " is ", index, ", outside its ", choices,
                   " choices: the policy's logits must be one flat vector, [1, L] or [L]");
    }

    // np.clip(vector[offset:stop], -1.0, 1.0); on a one-dimensional float64
    // or float32 ndarray, filled here once every index has been made an int.
    object clip(handle offset, handle stop) {
        Bounds bounds(offset, stop);
        FloatVector floats;
        Py_ssize_t first = 0;
        if (bounds.indices && floats.open(vector_)) {
            const Py_ssize_t count = bounds.count_on(floats.size(), first);
            void *data = nullptr;  // allocating a plain ndarray runs no Python code
            object out = empty_vector(count, floats.is_float64() ? Element::f64 : Element::f32, &data);
            floats.clipped(first, count, data);
            return out;
        }
        object means = bounds.slice(vector_);
        return numpy().np.attr(KV_ID(clip))(means, -1.0, 1.0);
    }

    handle self_, vector_;
};

}  // namespace

object space_type_name(handle action_space) { return type_name_of(action_space); }

object decode_action_dist_inputs(handle self, handle vector, handle action_space, handle offset) {
    Decoder decoder(self, vector);
    auto [action, new_offset] = decoder.decode(action_space, nb::borrow(offset));
    return nb::make_tuple(action, new_offset);
}

}  // namespace kv
