// Action-mask arithmetic: bringing masks of any accepted form (None, arrays,
// dicts, lists and tuples of sub-masks, scalars) into the model form
// (float64) and the combine form (one-dimensional int8), and aligning lengths.
#pragma once

#include "core/py.hpp"

namespace kv KV_API { namespace masks {

bool is_ndarray(handle o);

// float64 array (an ndarray that already is float64 comes back as itself),
// or None for None. The parts of a dict, list or tuple are formatted through
// the class (base_for_onnx), so a replaced operation formats them too.
object format_for_onnx(handle mask);
// one-dimensional int8 array; empty for None.
object format_for_combine(handle mask);
// The mask itself, its first `target_size` elements (a view), or the mask
// followed by int8 ones up to `target_size`.
object align_length(handle mask, handle target_size);

Py_ssize_t size_of(handle array);  // ndarray.size

// Remember BaseSkillProcessor's three static operations, as the class binds
// them (called once, when korva_inference.node_common builds the class).
void capture_own_functions(handle cls);

// The three operations as every processor reaches them: through the class
// BaseSkillProcessor (korva_inference.node_common), so that an operation
// replaced on that class is the one called, and one of the same name on a
// subclass is not.
object base_for_onnx(handle mask);
object base_for_combine(handle mask);
object base_align_length(handle mask, handle target_size);

}}  // namespace kv::masks

namespace kv KV_API { namespace masks {

// The value masked logits are pushed down to (finite, just above the lowest
// float32).
constexpr double FLOAT_MIN = -3.4e38;

// Learned skills: logits + np.where(flat_mask > 0, 0.0, FLOAT_MIN), where
// flat_mask is the mask flattened and converted to float32; the logits come
// back unchanged when the lengths differ.
object add_mask_penalty(handle logits, handle mask);

// Selectors: the index of the child with the highest probability,
// int(np.argmax(probs)), where probs is the softmax (largest logit
// subtracted) of np.where(flat_mask > 0, logits, FLOAT_MIN) when the mask's
// length equals len(logits), else of the logits as they are.
object selector_choice(handle logits, handle mask);

}}  // namespace kv::masks
