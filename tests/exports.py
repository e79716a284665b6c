"""Policies of the sample rover exported the ways real exports come out.

Each is the sample's linear network (``korva_inference.sample_agent.models``,
``logits = observation @ W + b``) with its inputs and outputs declared as a
case gives them; every input is read by the graph (a mask adds zero times
its sum to the logits), so none of them can be dropped.
"""
from __future__ import annotations

import shutil

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from korva_inference.sample_agent import FOLDER as SAMPLE_AGENT
from korva_inference.sample_agent.models import POLICIES, model_paths, write_sample_models

F32, F64 = TensorProto.FLOAT, TensorProto.DOUBLE


def rover_copy(root):
    folder = root / "rover"
    shutil.copytree(SAMPLE_AGENT, folder, ignore=shutil.ignore_patterns("checkpoints", "__pycache__"))
    write_sample_models(str(folder))
    return folder


def network(skill):
    """(W, b) of the sample's policy for ``skill``, float64."""
    weight, bias, _ = POLICIES[skill]
    return np.asarray(weight, dtype=np.float64), np.asarray(bias, dtype=np.float64)


def export(folder, skill, *, inputs=("observation", "action_mask"), shape=None, columns=None,
           heads=None, outputs=("action_dist_inputs",)):
    """Write ``skill``'s policy into the rover copy ``folder``.

    ``inputs``: names in order; one containing "mask" is the mask [1, m]
    float64, the other the observation [1, n] float32. ``columns``: how
    many logits to keep (a Box's means alone). ``shape``: the logits
    reshaped to it (e.g. [1, 1, L]). ``heads``: (name, length) pairs that
    split the logits into one output each. ``outputs``: the logits' name,
    then optionally a value head [1, 1].
    """
    weight, bias, mask_length = POLICIES[skill]
    w = np.asarray(weight, dtype=np.float32)
    b = np.asarray(bias, dtype=np.float32)
    if columns is not None:
        w, b = w[:, :columns], b[:columns]
    n_in, n_out = w.shape
    obs = next(name for name in inputs if "mask" not in name.lower())
    mask = next(name for name in inputs if "mask" in name.lower())
    init = [numpy_helper.from_array(w, "W"), numpy_helper.from_array(b, "B"),
            numpy_helper.from_array(np.full((n_in, 1), 0.0, np.float32), "V"),
            numpy_helper.from_array(np.array(0.0, np.float32), "zero")]
    nodes = [helper.make_node("MatMul", [obs, "W"], ["obs_w"]),
             helper.make_node("Add", ["obs_w", "B"], ["raw"]),
             helper.make_node("Cast", [mask], ["mask_f"], to=F32),
             helper.make_node("ReduceSum", ["mask_f"], ["mask_sum"], keepdims=0),
             helper.make_node("Mul", ["mask_sum", "zero"], ["mask_zero"]),
             helper.make_node("Add", ["raw", "mask_zero"], ["logits"])]
    graph_outputs = []
    if heads:
        start = 0
        for name, length in heads:
            init += [numpy_helper.from_array(np.array([start], np.int64), f"{name}_from"),
                     numpy_helper.from_array(np.array([start + length], np.int64), f"{name}_to"),
                     numpy_helper.from_array(np.array([1], np.int64), f"{name}_axis")]
            nodes.append(helper.make_node("Slice", ["logits", f"{name}_from", f"{name}_to", f"{name}_axis"],
                                          [name]))
            graph_outputs.append(helper.make_tensor_value_info(name, F32, [1, length]))
            start += length
    else:
        logits_shape = [1, n_out] if shape is None else list(shape)
        init.append(numpy_helper.from_array(np.array(logits_shape, np.int64), "logits_shape"))
        nodes.append(helper.make_node("Reshape", ["logits", "logits_shape"], [outputs[0]]))
        graph_outputs.append(helper.make_tensor_value_info(outputs[0], F32, logits_shape))
    if len(outputs) > 1:
        nodes.append(helper.make_node("MatMul", [obs, "V"], [outputs[1]]))
        graph_outputs.append(helper.make_tensor_value_info(outputs[1], F32, [1, 1]))
    declared = {obs: helper.make_tensor_value_info(obs, F32, [1, n_in]),
                mask: helper.make_tensor_value_info(mask, F64, [1, mask_length])}
    graph = helper.make_graph(nodes, skill, [declared[name] for name in inputs], graph_outputs,
                              initializer=init)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, model_paths(str(folder))[skill])


def intended(skill, observation, mask):
    """What ``skill``'s network decides on the observation it is fed, under ``mask``
    (the runtime's contract written in numpy): the arg-max of the allowed logits,
    per segment for a MultiDiscrete; a Box's means clipped and mapped to [-2, 2]."""
    weight, bias = network(skill)
    logits = np.asarray(observation, np.float64).reshape(-1) @ weight + bias
    allowed = np.asarray(mask, np.float64).reshape(-1) > 0
    if skill == "steer":  # Box(-2, 2, (2,)): the means, then log-stds the runtime does not read
        return -2.0 + (np.clip(logits[:2], -1.0, 1.0) + 1.0) / 2.0 * 4.0
    masked = np.where(allowed, logits, -np.inf)
    if skill == "signal":  # MultiDiscrete([3, 2])
        return [int(np.argmax(masked[:3])), int(np.argmax(masked[3:]))]
    return int(np.argmax(masked))  # Discrete(4), or a selector's child
