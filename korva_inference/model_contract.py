"""How the runtime feeds a skill's ONNX model and reads its decision.

Written once, as data: the graph runtime's C++ is built from these values
(the build renders them into a C++ header), and the model check and the
benches import them. A change of the contract is an edit here.

- The observation goes to the first input whose lower-cased name contains
  `OBSERVATION_INPUT`, else to the first input, as `OBSERVATION_DTYPE` with
  shape `[OBSERVATION_BATCH, n]`.
- The action mask goes to the first input whose lower-cased name contains
  `MASK_INPUT`, as `MASK_DTYPE` reshaped to that input's declared shape;
  without a given mask every such input gets ones.
- The logits are the first output named in `LOGITS_OUTPUTS` (which starts
  with `LOGITS_OUTPUT`), else the last output;
  `VALUE_OUTPUT`, when present, is the value estimate.
- No other input is fed.
"""
from __future__ import annotations

from typing import Optional, Sequence

OBSERVATION_INPUT = "observation"
OBSERVATION_DTYPE = "float32"
OBSERVATION_BATCH = 1
MASK_INPUT = "action_mask"
MASK_DTYPE = "float64"
LOGITS_OUTPUT = "action_dist_inputs"
# Every output name read as the logits, the first present winning.
LOGITS_OUTPUTS = (LOGITS_OUTPUT,)
VALUE_OUTPUT = "vf_preds"


def names_observation(name: str) -> bool:
    return OBSERVATION_INPUT in name.lower()


def names_mask(name: str) -> bool:
    return MASK_INPUT in name.lower()


def observation_input(names: Sequence[str]) -> Optional[int]:
    """The index of the input that gets the observation (None: no inputs)."""
    if not names:
        return None
    return next((i for i, name in enumerate(names) if names_observation(name)), 0)


def mask_input(names: Sequence[str]) -> Optional[int]:
    """The index of the input that gets a given mask (None: no mask input)."""
    return next((i for i, name in enumerate(names) if names_mask(name)), None)


def logits_output(names: Sequence[str]) -> Optional[int]:
    """The index of the output read as the logits (None: no outputs)."""
    if not names:
        return None
    for wanted in LOGITS_OUTPUTS:
        if wanted in names:
            return list(names).index(wanted)
    return len(names) - 1
