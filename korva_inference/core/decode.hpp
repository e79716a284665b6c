// Action decoding: a model's flat vector of action-distribution inputs turned
// into an action of a skill's action space, the branch chosen by the NAME of
// the space's class.
//
// The results are those of the plain numpy formulation (slices of the vector,
// np.argmax, np.clip, reshape, astype); for a one-dimensional float64 or
// float32 ndarray the arg-max of a segment and the clipped means are computed
// directly on the array's buffer, read only after the segment's bounds have
// been made ints (their __index__ may run Python code).
#pragma once

#include "core/py.hpp"

namespace kv KV_API {

// type(action_space).__name__
object space_type_name(handle action_space);

// The pair (action, new_offset) for `action_space`, whose segment begins at
// `offset` in `vector`. The sub-spaces of a "Tuple" or "Dict" are decoded by
// `self._decode_action_dist_inputs(vector, sub_space, offset)`, through the
// instance, so a subclass that overrides that method also decodes the parts.
object decode_action_dist_inputs(handle self, handle vector, handle action_space, handle offset);

}  // namespace kv
