"""Proving a corrected copy: run it beside its original and hold it to the fix's claim.

Both models get the same random observations and masks (each input of the
copy the values of the original's input it claims to take, in its own
element type); every output of the copy must then agree with what the claim
derives from the original's outputs.
"""
from __future__ import annotations

import numpy as np

from korva_inference import model_contract as contract

from . import graph as g

TRIALS = 32
RTOL, ATOL = 1e-5, 1e-6


class NotVerified(Exception):
    """The copy does not compute what the fix claims (or cannot be run to show it)."""


def _random_value(rng, declared, dtype, width, mask):
    shape = g.feed_shape(declared, width)
    if mask:
        values = (rng.random(shape) < 0.7).astype(np.float64)
        values.reshape(-1)[rng.integers(values.size)] = 1.0  # at least one choice allowed
    else:
        # Scaled sensors lie in [0, 1]; perceptor outputs and unbounded sensors anywhere.
        values = np.where(rng.random(shape) < 0.5, rng.random(shape), rng.normal(0.0, 3.0, shape))
        values = values.astype(np.float32)  # what the runtime can feed: float32 values, whatever the input's type
    return values.astype(dtype)


def _feeds(rng, original_inputs, e):
    widths = g.input_widths(original_inputs, e)
    return {i.name: _random_value(rng, i.shape, g.ONNX_TYPES[i.type], widths[i.name],
                                  contract.names_mask(i.name)) for i in original_inputs}


def _agree(expected, got):
    expected, got = np.asarray(expected), np.asarray(got)
    if expected.shape != got.shape:
        return f"shape {list(got.shape)} where the claim gives {list(expected.shape)}"
    if expected.dtype.kind in "fc" or got.dtype.kind in "fc":
        with np.errstate(invalid="ignore"):
            close = np.isclose(got.astype(np.float64), expected.astype(np.float64), rtol=RTOL, atol=ATOL,
                               equal_nan=True)
        if not close.all():
            worst = float(np.nanmax(np.abs(got.astype(np.float64) - expected.astype(np.float64))))
            return f"values differ by up to {worst:.3g}"
        return None
    return None if np.array_equal(expected, got) else "values differ"


def verify_copy(source, target, claim, e, trials=TRIALS, seed=0):
    """Raise NotVerified unless the model at ``target`` gives, on ``trials`` random
    observations and masks, what ``claim`` says of the model at ``source``."""
    try:
        original, copy = g.open_session(source), g.open_session(target)
    except Exception as exc:
        raise NotVerified("ONNX Runtime cannot load " + " ".join(str(exc).split())) from None
    original_inputs = original.get_inputs()
    if any(i.type not in g.ONNX_TYPES for i in original_inputs + copy.get_inputs()):
        raise NotVerified("an input's element type cannot be fed for the comparison")
    copy_inputs = {i.name: i for i in copy.get_inputs()}
    unclaimed = [name for name in copy_inputs if name not in claim.inputs]
    if unclaimed:
        raise NotVerified(f"the copy has input(s) {unclaimed} that the fix does not account for")
    copy_outputs = [o.name for o in copy.get_outputs()]
    unclaimed = [name for name in copy_outputs if name not in claim.outputs]
    if unclaimed:
        raise NotVerified(f"the copy has output(s) {unclaimed} that the fix does not account for")
    rng = np.random.default_rng(seed)
    for trial in range(trials):
        feed = _feeds(rng, original_inputs, e)
        copy_feed = {}
        for name, info in copy_inputs.items():
            source_name = claim.inputs[name]
            dtype = g.ONNX_TYPES[info.type]
            if source_name is None:  # an input the fix added: a mask the network does not read
                copy_feed[name] = _random_value(rng, info.shape, dtype, e.mask_length, True)
            else:
                copy_feed[name] = feed[source_name].astype(dtype)
        try:
            results = dict(zip([o.name for o in original.get_outputs()], original.run(None, feed)))
        except Exception as exc:
            raise NotVerified("the original does not run on a random observation: "
                              + " ".join(str(exc).split())) from None
        try:
            given = dict(zip(copy_outputs, copy.run(None, copy_feed)))
        except Exception as exc:
            raise NotVerified("the copy does not run where the original does: "
                              + " ".join(str(exc).split())) from None
        for name, (from_original, from_copy) in claim.outputs.items():
            if name not in given:
                raise NotVerified(f"the copy has no output '{name}'")
            wrong = _agree(from_original(results), from_copy(given[name].astype(np.float64)
                                                              if given[name].dtype.kind == "f" else given[name]))
            if wrong:
                raise NotVerified(f"output '{name}' does not give what the fix claims on random observation "
                                  f"{trial + 1}: {wrong}")
