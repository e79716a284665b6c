"""The graph runtime's C++ is built from korva_inference/model_contract.py: it
reads a model's outputs as the module's functions say."""
from __future__ import annotations

import numpy as np
import pytest

from korva_inference import model_contract as contract
from korva_inference.graph_runtime import GraphRuntime
from models import named_outputs_model

LOGITS, VALUE = contract.LOGITS_OUTPUT, contract.VALUE_OUTPUT
OUTPUTS = [
    [LOGITS, "other"],
    ["other", LOGITS],
    [VALUE, LOGITS, "other"],
    ["first", "second", "last"],
    [VALUE, "tail"],
    ["only"],
    *[["head", name, "tail"] for name in contract.LOGITS_OUTPUTS],
    list(reversed(contract.LOGITS_OUTPUTS)) + ["tail"],
]


@pytest.mark.parametrize("names", OUTPUTS, ids=["/".join(names) for names in OUTPUTS])
def test_the_runtime_reads_the_outputs_the_contract_names(tmp_path, names):
    path = named_outputs_model(tmp_path / "m.onnx", 2,
                               {name: [float(i)] for i, name in enumerate(names)})
    runtime = GraphRuntime(str(path))
    observation = np.zeros(2, dtype=contract.OBSERVATION_DTYPE)
    assert runtime.get_action_dist_inputs(observation).tolist() == [
        float(contract.logits_output(names))]
    value = runtime.get_vf_preds(observation)
    if VALUE in names:
        assert value.tolist() == [float(names.index(VALUE))]
    else:
        assert value is None
