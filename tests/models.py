"""Small ONNX models for tests, built with onnx.helper.

Every builder saves the model to ``path`` and returns ``path``. Models use
opset 17 and IR version 8. Mask inputs are float64 and ignored by the graph;
constant outputs still depend on the observation (``+ 0 * ReduceSum(obs)``)
so the observation is a real input of the graph. Shapes may hold symbolic
dims given as strings (e.g. ``["batch", 4]``).
"""
from __future__ import annotations

from typing import Iterable, Mapping, Optional, Sequence, Tuple

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
IR_VERSION = 8

_DEFAULT_MASK = object()


def _save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    onnx.save(model, str(path))
    return path


def _mask_value_infos(mask_inputs):
    return [helper.make_tensor_value_info(name, TensorProto.DOUBLE, list(shape)) for name, shape in mask_inputs]


def _constant_model(path, obs_name, obs_shape, mask_inputs, outputs: Sequence[Tuple[str, np.ndarray]]):
    """Model whose outputs are fixed arrays, each plus a zero drawn from the observation."""
    nodes = [
        helper.make_node("ReduceSum", [obs_name], ["obs_sum"], keepdims=0),
        helper.make_node("Mul", ["obs_sum", "zero_f32"], ["obs_zero"]),
    ]
    initializers = [numpy_helper.from_array(np.array(0.0, dtype=np.float32), "zero_f32")]
    graph_outputs = []
    for i, (name, value) in enumerate(outputs):
        value = np.asarray(value)
        const = f"const_{i}"
        initializers.append(numpy_helper.from_array(value, const))
        elem_type = helper.np_dtype_to_tensor_dtype(value.dtype)
        zero = "obs_zero"
        if value.dtype != np.float32:
            zero = f"obs_zero_{i}"
            nodes.append(helper.make_node("Cast", ["obs_zero"], [zero], to=elem_type))
        nodes.append(helper.make_node("Add", [const, zero], [name]))
        graph_outputs.append(helper.make_tensor_value_info(name, elem_type, list(value.shape)))
    inputs = [helper.make_tensor_value_info(obs_name, TensorProto.FLOAT, list(obs_shape))]
    inputs += _mask_value_infos(mask_inputs)
    graph = helper.make_graph(nodes, "constant_policy", inputs, graph_outputs, initializer=initializers)
    return _save(graph, path)


def _as_output_array(value) -> np.ndarray:
    """Numpy arrays are kept as given; anything else becomes float32."""
    if isinstance(value, np.ndarray):
        return value
    return np.asarray(value, dtype=np.float32)


def constant_policy(
    path,
    logits,
    obs_dim: int,
    *,
    obs_name: str = "observation",
    mask_inputs: Iterable = _DEFAULT_MASK,
    outputs: Sequence[str] = ("action_dist_inputs",),
    obs_shape: Optional[Sequence] = None,
    extra_outputs: Optional[Mapping[str, object]] = None,
):
    """Policy that always answers ``logits``.

    ``logits``: a list becomes float32 of shape [1, len]; a numpy array is used
    exactly as given (shape and dtype). Every name in ``outputs`` gets the
    logits; ``extra_outputs`` (name -> array, e.g. {"vf_preds": [0.5]}) follow.
    ``mask_inputs`` is a sequence of (name, shape); by default one
    ("action_mask", [1, n]) with n the last dim of the logits; () for none.
    """
    if isinstance(logits, np.ndarray):
        logits_arr = logits
    else:
        logits_arr = np.asarray(logits, dtype=np.float32).reshape(1, -1)
    if mask_inputs is _DEFAULT_MASK:
        n = logits_arr.shape[-1] if logits_arr.ndim else 1
        mask_inputs = (("action_mask", [1, n]),)
    obs_shape = [1, obs_dim] if obs_shape is None else list(obs_shape)
    outs = [(name, logits_arr) for name in outputs]
    outs += [(name, _as_output_array(v)) for name, v in (extra_outputs or {}).items()]
    return _constant_model(path, obs_name, obs_shape, list(mask_inputs), outs)


def named_outputs_model(
    path,
    obs_dim: int,
    outputs: Mapping[str, object],
    *,
    obs_name: str = "observation",
    mask_inputs: Iterable = (),
    obs_shape: Optional[Sequence] = None,
):
    """Model with fixed outputs in the given order (numpy arrays exact, lists float32)."""
    obs_shape = [1, obs_dim] if obs_shape is None else list(obs_shape)
    outs = [(name, _as_output_array(v)) for name, v in outputs.items()]
    return _constant_model(path, obs_name, obs_shape, list(mask_inputs), outs)


def linear_policy(path, weight, bias, *, obs_name: str = "observation", with_mask: bool = True):
    """Policy answering ``obs @ weight + bias`` (float32) as "action_dist_inputs".

    ``weight`` is [in, out] and ``bias`` [out]; the observation is [1, in].
    With ``with_mask`` an ignored float64 "action_mask" [1, out] input is added.
    """
    w = np.asarray(weight, dtype=np.float32)
    b = np.asarray(bias, dtype=np.float32).reshape(-1)
    if w.ndim != 2 or w.shape[1] != b.shape[0]:
        raise ValueError(f"weight {w.shape} and bias {b.shape} do not fit")
    n_in, n_out = w.shape
    nodes = [
        helper.make_node("MatMul", [obs_name, "W"], ["obs_w"]),
        helper.make_node("Add", ["obs_w", "B"], ["action_dist_inputs"]),
    ]
    inputs = [helper.make_tensor_value_info(obs_name, TensorProto.FLOAT, [1, n_in])]
    if with_mask:
        inputs += _mask_value_infos([("action_mask", [1, n_out])])
    graph = helper.make_graph(
        nodes,
        "linear_policy",
        inputs,
        [helper.make_tensor_value_info("action_dist_inputs", TensorProto.FLOAT, [1, n_out])],
        initializer=[numpy_helper.from_array(w, "W"), numpy_helper.from_array(b, "B")],
    )
    return _save(graph, path)
