"""ONNX model helpers used when loading skill checkpoints (local stand-in)."""
from __future__ import annotations

ACTION_MASK_INPUT = "action_mask"


def ensure_onnx_model_has_action_mask(onnx_path, action_space=None, skill=None) -> bool:
    """Make sure the model at ``onnx_path`` takes an action mask input.

    If some graph input's name contains "action_mask" (any case) the file is
    left alone and False is returned. Otherwise an unused float64 input
    ``action_mask`` of shape [1, L] is added and the model saved back in place;
    L is ``len(action_space.get_no_action_mask())``, or 1 without an action
    space. ``skill`` is accepted for callers that have one and is not used.
    Returns True when the file was changed. A model that keeps its weights
    in a separate data file keeps them there: only the model file is
    rewritten, and it still refers to the same data file.
    """
    import onnx
    from onnx import TensorProto, helper

    model = onnx.load(str(onnx_path), load_external_data=False)
    for graph_input in model.graph.input:
        if ACTION_MASK_INPUT in graph_input.name.lower():
            return False
    length = 1 if action_space is None else len(action_space.get_no_action_mask())
    model.graph.input.append(
        helper.make_tensor_value_info(ACTION_MASK_INPUT, TensorProto.DOUBLE, [1, length])
    )
    onnx.save(model, str(onnx_path))
    return True
