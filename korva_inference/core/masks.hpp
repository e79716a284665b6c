// Action-mask arithmetic: bringing masks of any accepted form (None, arrays,
// dicts, lists and tuples of sub-masks, scalars) into the model form
// (float64) and the combine form (one-dimensional int8), and aligning lengths.
#pragma once

#include "core/py.hpp"

namespace kv::masks {

bool is_ndarray(handle o);

// float64 array (an ndarray that already is float64 comes back as itself),
// or None for None.
object format_for_onnx(handle mask);
// one-dimensional int8 array; empty for None.
object format_for_combine(handle mask);
// The mask itself, its first `target_size` elements (a view), or the mask
// followed by int8 ones up to `target_size`.
object align_length(handle mask, handle target_size);

Py_ssize_t size_of(handle array);  // ndarray.size

// The three operations as every processor reaches them: through the class
// BaseSkillProcessor (korva_inference.node_common), so that an operation
// replaced on that class is the one called, and one of the same name on a
// subclass is not.
object base_for_onnx(handle mask);
object base_for_combine(handle mask);
object base_align_length(handle mask, handle target_size);

}  // namespace kv::masks

namespace kv::masks {

// The value masked logits are pushed down to (finite, just above the lowest
// float32).
constexpr double FLOAT_MIN = -3.4e38;

// Learned skills: logits + np.where(flat_mask > 0, 0.0, FLOAT_MIN), where
// flat_mask is the mask flattened and converted to float32; the logits come
// back unchanged when the lengths differ.
object add_mask_penalty(handle logits, handle mask);

// Selectors: np.where(flat_mask > 0, logits, FLOAT_MIN), same length rule.
object substitute_masked(handle logits, handle mask);

// Selectors: the index that np.argmax gives on the softmax (largest logit
// subtracted) of the logits masked as substitute_masked masks them, worked
// out without numpy where the outcome is certain: one-dimensional float32 or
// float64 logits, a float64 mask (or None), finite values, no entry within
// 1e-5 of the largest unless equal to it, and numpy's default handling of
// floating-point errors (so that numpy would not have reported the
// underflow of exp either). -1 when numpy must compute it.
Py_ssize_t certain_selector_choice(handle logits, handle mask);

}  // namespace kv::masks
