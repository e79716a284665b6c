"""Spaces: the stand-in's, flattening a Dict of Boxes with one concatenation."""
import numpy as np

from korva_core import standin_source

standin_source(globals(), "spaces.py")

_standin_dict_flatten_sample = Dict.flatten_sample  # noqa: F821


def _dict_flatten_sample(self, sample):
    """The parts' flattened samples, concatenated as one float32 vector."""
    plan = self.__dict__.get("_flat_plan")
    if plan is None:
        parts = list(self.spaces.items())
        all_boxes = all(type(s) is Box for _, s in parts)  # noqa: F821
        plan = self._flat_plan = (all_boxes, [k for k, _ in parts], self.flat_dim())
    all_boxes, keys, size = plan
    if not all_boxes or not isinstance(sample, Mapping):  # noqa: F821
        return _standin_dict_flatten_sample(self, sample)
    out = np.concatenate([sample[k] for k in keys], axis=None, dtype=np.float32)
    if out.size != size:
        raise ValueError(f"Dict sample has {out.size} values, space holds {size}")
    return out


Dict.flatten_sample = _dict_flatten_sample  # noqa: F821
