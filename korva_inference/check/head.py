"""Reading the policy's head: the last operations before the decoded logits.

Some exports end in what the training code did after the network: a
MultiBinary policy that gives probabilities (a Sigmoid), a Box policy whose
means are a tanh already scaled to its bounds. The runtime decodes logits,
so these decide differently; the graph shows them.
"""
from __future__ import annotations

from dataclasses import dataclass
from typing import Optional

import numpy as np

from . import graph as g

# Operations that pass values through unchanged, only reshaped.
PASS_THROUGH = {"Identity", "Reshape", "Flatten", "Squeeze", "Unsqueeze"}


@dataclass
class Head:
    node: object  # the operation found
    direct: bool  # it writes the output itself (nothing but the output follows it)
    scale: Optional[float] = None  # a scaled tanh's largest |scale|


def _last_operation(graph, name):
    """(the node that gives ``name`` through reshaping operations, whether it gives it directly)."""
    node, direct = g.producer(graph, name), True
    while node is not None and node.op_type in PASS_THROUGH:
        node, direct = g.producer(graph, node.input[0]), False
    return node, direct


def probabilities(model, name) -> Optional[Head]:
    """The Sigmoid or Softmax that ends the output ``name``, or None."""
    node, direct = _last_operation(model.graph, name)
    if node is not None and node.op_type in ("Sigmoid", "Softmax"):
        return Head(node, direct)
    return None


def scaled_tanh(model, name) -> Optional[Head]:
    """The Mul that scales a Tanh by more than one, ending the output ``name`` or,
    where means and log-stds are joined, its first part; else None."""
    graph = model.graph
    node, direct = _last_operation(graph, name)
    if node is not None and node.op_type == "Concat" and node.input:
        node, _ = _last_operation(graph, node.input[0])
        direct = False
    if node is None or node.op_type != "Mul":
        return None
    for tanh_side, scale_side in ((0, 1), (1, 0)):
        source, _ = _last_operation(graph, node.input[tanh_side])
        scale = g.constant_value(graph, node.input[scale_side])
        if source is not None and source.op_type == "Tanh" and scale is not None:
            largest = float(np.max(np.abs(scale)))
            return Head(node, direct, largest) if largest > 1 else None
    return None
