// Action-mask arithmetic: bringing masks of any accepted form (None, arrays,
// dicts, lists and tuples of sub-masks, scalars) into the model form
// (float64) and the combine form (one-dimensional int8), and aligning lengths.
#pragma once

#include "core/py.hpp"

namespace kv::masks {

// numpy, imported once per module.
struct Numpy {
    object np, ndarray, float32, float64, int8, int64;
    object asarray, concatenate, atleast_1d, ones, where;
};
const Numpy &numpy();

bool is_ndarray(handle o);

// float64 array (an ndarray that already is float64 comes back as itself),
// or None for None.
object format_for_onnx(handle mask);
// one-dimensional int8 array; empty for None.
object format_for_combine(handle mask);
// `target_size` as an integer the way the mask operations accept it: ints
// unchanged, other numbers truncated, anything else a TypeError.
object as_target_size(handle target_size);
// The mask itself, its first `target_size` elements (a view), or the mask
// followed by int8 ones up to `target_size`.
object align_length(handle mask, handle target_size);

Py_ssize_t size_of(handle array);  // ndarray.size

}  // namespace kv::masks
