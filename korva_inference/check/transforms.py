"""The graph transforms of --fix, each with the claim it makes.

A transform edits the copy of a model and updates a `Claim`: for every
input of the copy, the original's input it takes the values of, and for
every output of the copy, what it must give as a function of the original's
outputs. `verify.verify_copy` then runs both models and holds the copy to
that claim, so a transform that changes what the network computes is caught
before anything is reported as fixed.

A transform is applied only where exactly one reading of the values is
possible (`readings`): where two fit the shape, the caller must choose.
"""
from __future__ import annotations

from dataclasses import dataclass, field
from typing import Callable, Optional

import numpy as np

from korva_inference import model_contract as contract

from . import graph as g

ABSENT = None  # a request's outcome in a model that lacks the name it concerns
LOGITS = contract.LOGITS_OUTPUT


def _same(value):
    return value


@dataclass
class Claim:
    """What a corrected copy promises about its original.

    `inputs`: copy input -> the original's input whose values it takes (None:
    an input the original lacks; it gets a random mask). `outputs`: copy
    output -> (a function of the original's outputs by name, a function of
    the copy's value): the two must agree. The second is the identity except
    where the copy gives the values before an element-wise operation the
    original applied (its head), which it then applies."""

    inputs: dict
    outputs: dict

    @classmethod
    def identity(cls, model):
        inputs = {i.name: i.name for i in g.fed_inputs(model.graph)}
        outputs = {o.name: (_getter(o.name), _same) for o in model.graph.output}
        return cls(inputs, outputs)


def _getter(name):
    return lambda results: results[name]


# -- readings of logits of another layout ---------------------------------------

@dataclass(frozen=True)
class Reading:
    """One way to read logits of a shape as the [1, L] vector the runtime decodes."""

    name: str  # "flat", "parts-first" or "parts-last"
    axis: Optional[int]  # the axis to move first before flattening (None: flatten as they are)
    meaning: str

    def apply(self, values):
        values = np.asarray(values)
        if self.axis is not None:
            values = np.moveaxis(values, self.axis, 0)
        return values.reshape(1, -1)


READING_NAMES = ("parts-first", "parts-last")


def readings(shape, e):
    """The readings of decoded logits of ``shape`` (neither [1, L] nor [L]) that keep
    a known meaning: several where the shape alone cannot tell which is meant."""
    total = int(np.prod(shape))
    dims = [d for d in shape if d != 1]
    if total not in (e.logits, e.means):
        return []
    if len(dims) <= 1:
        return [Reading("flat", None, "one axis of values")]
    if e.means is not None:  # a Box: its means and log-stds stacked along one axis of 2
        if total != e.logits:
            return []
        parts, size = 2, e.means
        what = ("means and log-stds stacked first: [2, {n}], the means in the first row",
                "means and log-stds stacked last: [{n}, 2], each row one mean and its log-std")
    elif e.heads and len(set(e.heads)) == 1:  # equal parts: one row, or one column, per part
        parts, size = len(e.heads), e.heads[0]
        what = ("one row per part of the action space: [{k}, {n}]",
                "one column per part of the action space: [{n}, {k}]")
    else:
        return []
    found = []
    if dims[0] == parts and int(np.prod(dims[1:])) == size:
        found.append(Reading("parts-first", None, what[0].format(n=size, k=parts)))
    if dims[-1] == parts and int(np.prod(dims[:-1])) == size:
        last = max(i for i, d in enumerate(shape) if d != 1)
        found.append(Reading("parts-last", last, what[1].format(n=size, k=parts)))
    return found


def reshape_logits(model, claim, name, shape, reading):
    """A trailing Transpose (where the reading moves an axis) and Flatten make the output ``name`` [1, L]."""
    from onnx import helper

    graph = model.graph
    inner = g.unique(graph, name + "_unshaped")
    g.rename_tensor(graph, name, inner)
    output = next(o for o in graph.output if o.name == inner)
    output.name = name
    source = inner
    if reading.axis is not None:
        moved = g.unique(graph, name + "_moved")
        perm = [reading.axis] + [i for i in range(len(shape)) if i != reading.axis]
        graph.node.append(helper.make_node("Transpose", [inner], [moved], perm=perm))
        source = moved
    graph.node.append(helper.make_node("Flatten", [source], [name], axis=0))
    dims = output.type.tensor_type.shape
    dims.ClearField("dim")
    dims.dim.add().dim_value = 1
    dims.dim.add().dim_value = int(np.prod(shape))
    before, copy_side = claim.outputs[name]
    claim.outputs[name] = (lambda results: reading.apply(before(results)), copy_side)
    how = {"flat": "", "parts-first": f" (read as {reading.meaning})",
           "parts-last": f" (read as {reading.meaning}; that axis moved first)"}[reading.name]
    return f"logits '{name}' reshaped from {list(shape)} to [1, {int(np.prod(shape))}]{how}"


# -- the policy's head -------------------------------------------------------------

def bypass_head(model, claim, name, node, inverse: Callable):
    """The output ``name`` gives the input of ``node`` (an element-wise last operation),
    which ``inverse`` maps back to what the original gave."""
    from onnx import helper

    graph = model.graph
    inner = g.unique(graph, name + "_before_" + node.op_type.lower())
    g.rename_tensor(graph, name, inner)
    output = next(o for o in graph.output if o.name == inner)
    output.name = name
    graph.node.append(helper.make_node("Identity", [node.input[0]], [name]))
    before, _ = claim.outputs[name]
    claim.outputs[name] = (before, inverse)
    return f"output '{name}' gives the values before its {node.op_type} ({node.input[0]!r})"


# -- renames ---------------------------------------------------------------------

@dataclass
class Requests:
    """What the command line asks --fix to do beyond the corrections it always makes."""

    rename_inputs: list = field(default_factory=list)  # (old, new) pairs, in order
    rename_outputs: list = field(default_factory=list)
    concat: list = field(default_factory=list)  # output names, in the action space's order

    def __bool__(self):
        return bool(self.rename_inputs or self.rename_outputs or self.concat)

    def labels(self):
        """One label per request, as the command line wrote it."""
        return ([f"--rename-input {old}={new}" for old, new in self.rename_inputs]
                + [f"--rename-output {old}={new}" for old, new in self.rename_outputs]
                + ([f"--concat-outputs {','.join(self.concat)}"] if self.concat else []))


def _resolve_renames(requests, names):
    """Follow the requests in order: ({original: its name after them}, {request index: original},
    outcomes with ABSENT or a reason for the requests that name nothing)."""
    current, acted, outcomes = {}, {}, [ABSENT] * len(requests)
    for index, (old, new) in enumerate(requests):
        if old in names and old not in current:
            original = old
        else:
            original = next((o for o, now in reversed(list(current.items())) if now == old), None)
            if original is None and old in names:
                outcomes[index] = f"'{old}' was already renamed to '{current[old]}'"
        if original is not None:
            current[original], acted[index] = new, original
    return current, acted, outcomes


def _rename_groups(requests):
    """For each request, the indices of the requests linked to it by a shared name."""
    groups = [{i} for i in range(len(requests))]
    for i, (old_i, new_i) in enumerate(requests):
        for j, (old_j, new_j) in enumerate(requests):
            if {old_i, new_i} & {old_j, new_j}:
                merged = groups[i] | groups[j]
                for k in merged:
                    groups[k] = merged
    return groups


def plan_renames(requests, names, taken, taken_kind="output", protected=None):
    """Resolve OLD=NEW ``requests`` on the inputs (or outputs) ``names`` as one rename.

    A request's OLD is the model's own name while that is not renamed yet,
    else the name an earlier request gave (so a rename can go on through a
    temporary name). Renames linked by a name (a swap, a chain) are one
    change: where any of them finds nothing to rename, none applies.
    Renames that would leave two of ``names`` with one name, or give one a
    name in ``taken`` (the model's ``taken_kind``s: its outputs, for an
    input), are refused, as is one that ``protected(original, final)``
    gives a reason against. Returns ({original: final name}, one outcome
    per request: "applied", ABSENT or the reason of a refusal).
    """
    _, acted, outcomes = _resolve_renames(requests, names)
    groups = _rename_groups(requests)
    whole = [i for i in range(len(requests))
             if all(j in acted or outcomes[j] is not ABSENT for j in groups[i])]
    outcomes = [outcome if i in whole else ABSENT for i, outcome in enumerate(outcomes)]
    current, acted_whole, _ = _resolve_renames([requests[i] for i in whole], names)
    acted = {whole[i]: original for i, original in acted_whole.items()}
    refused = {}
    while True:
        final = {o: current.get(o, o) for o in names}
        counts = {}
        for name in final.values():
            counts[name] = counts.get(name, 0) + 1
        clash = {} if protected is None else {
            o: reason for o in current for reason in [protected(o, current[o])] if reason}
        clash.update({o: f"'{final[o]}' would then name two of them"
                      for o in current if o not in clash and counts[final[o]] > 1})
        clash.update({o: f"the model already has an {taken_kind} '{current[o]}'"
                      for o in current if o not in clash and current[o] in taken})
        if not clash:
            break
        for original, reason in clash.items():
            refused[original] = reason
            del current[original]
    for index, original in acted.items():
        outcomes[index] = refused.get(original, "applied")
    return {o: new for o, new in current.items() if new != o}, outcomes


def _apply_renames(graph, mapping):
    """Rename the tensors of ``mapping`` all at once (a swap included); an inner
    tensor that holds a new name moves aside to a fresh one."""
    temporary = {}
    for old, new in mapping.items():
        temp = g.unique(graph, f"{old}__renaming")
        g.rename_tensor(graph, old, temp)
        temporary[temp] = new
    for temp, new in temporary.items():
        if new in g.all_names(graph):
            g.rename_tensor(graph, new, g.unique(graph, new))
        g.rename_tensor(graph, temp, new)


def _keeps_the_observation(inputs):
    """A reason against an input rename that would take the runtime's observation
    away from the input that gets it now, or make it a mask (None: no reason)."""
    observation = inputs[contract.observation_input(inputs)]
    named = contract.names_observation(observation)

    def protected(original, final):
        takes_observation = contract.names_observation(original) or (
            original == observation and "mask" not in original.lower())  # fed first only for want of a name
        if contract.names_mask(final) and takes_observation:
            return (f"'{original}' takes an observation; renaming it '{final}' would feed it the action "
                    f"mask")
        if original != observation and named and contract.names_observation(final) \
                and not contract.names_observation(original):
            return (f"'{observation}' already gets the observation; renaming '{original}' to '{final}' "
                    f"would not feed it (the runtime feeds one observation)")
        return None

    return protected


def rename(model, claim, kind, requests, changes):
    """Apply the ``kind`` ("input" or "output") renames that ``requests`` ask; their outcomes."""
    if not requests:
        return []
    graph = model.graph
    inputs = [i.name for i in g.fed_inputs(graph)]
    outputs = [o.name for o in graph.output]
    if kind == "input":
        mapping, outcomes = plan_renames(requests, inputs, set(outputs), "output", _keeps_the_observation(inputs))
    else:
        mapping, outcomes = plan_renames(requests, outputs, set(inputs), "input")
    if mapping:
        _apply_renames(graph, mapping)
        table = claim.inputs if kind == "input" else claim.outputs
        renamed = {mapping.get(name, name): value for name, value in table.items()}
        table.clear()
        table.update(renamed)
        changes.append(f"{kind}s renamed: " + ", ".join(f"'{o}' -> '{n}'" for o, n in mapping.items()))
    return outcomes


# -- joining one output per part ------------------------------------------------------

def _row(values):
    return np.asarray(values).reshape(1, -1).astype(np.float32)


def concat_outputs(model, claim, heads, changes):
    """Join the outputs ``heads``, each flattened to one row, into one "action_dist_inputs"; the outcome."""
    from onnx import TensorProto, helper

    graph = model.graph
    outputs = {o.name: o for o in graph.output}
    if not any(h in outputs for h in heads):
        return ABSENT
    missing = [h for h in heads if h not in outputs]
    if missing:
        return f"no output {', '.join(repr(h) for h in missing)}"
    if len(set(heads)) != len(heads):
        return "an output is named twice"
    if LOGITS in outputs and LOGITS not in heads:
        return (f"the model already has an output '{LOGITS}' (rename it with "
                f"--rename-output {LOGITS}=NEW)")
    parts = [claim.outputs[h][0] for h in heads]
    if LOGITS in heads:
        inner = g.unique(graph, LOGITS + "_part")
        g.rename_tensor(graph, LOGITS, inner)
        heads = [inner if h == LOGITS else h for h in heads]
        outputs = {o.name: o for o in graph.output}
    rows = []
    for head in heads:
        row = g.unique(graph, head + "_row")
        graph.node.append(helper.make_node("Flatten", [head], [row], axis=0))
        if outputs[head].type.tensor_type.elem_type != TensorProto.FLOAT:
            cast = g.unique(graph, head + "_float")
            graph.node.append(helper.make_node("Cast", [row], [cast], to=TensorProto.FLOAT))
            row = cast
        rows.append(row)
    graph.node.append(helper.make_node("Concat", rows, [LOGITS], axis=1))
    lengths = [[d.dim_value for d in outputs[h].type.tensor_type.shape.dim] for h in heads]
    static = all(dims and all(dims) for dims in lengths)
    length = sum(int(np.prod(dims)) for dims in lengths) if static else "L"  # each flattened to [1, size]
    kept = [o for o in graph.output if o.name not in heads]
    del graph.output[:]
    graph.output.extend(kept + [helper.make_tensor_value_info(LOGITS, TensorProto.FLOAT, [1, length])])
    for head in heads:
        claim.outputs.pop(head, None)
    claim.outputs[LOGITS] = (lambda results: np.concatenate([_row(part(results)) for part in parts], axis=1),
                             _same)
    changes.append(f"outputs {', '.join(repr(h) for h in heads)} joined into '{LOGITS}'")
    return "applied"


# -- inputs ---------------------------------------------------------------------------

def _cast_input(graph, value_info, elem_type):
    """Make ``value_info`` an input of ``elem_type`` that a Cast turns back into what the graph used."""
    from onnx import TensorProto, helper

    old_type = value_info.type.tensor_type.elem_type
    inner = g.unique(graph, f"{value_info.name}_{TensorProto.DataType.Name(old_type).lower()}")
    g.rename_uses(graph, value_info.name, inner)
    graph.node.insert(0, helper.make_node("Cast", [value_info.name], [inner], to=old_type))
    value_info.type.tensor_type.elem_type = elem_type


def _pin(value_info, dims):
    """Set the declared dims of ``value_info`` that are not fixed yet (None in ``dims`` leaves one)."""
    for dim, value in zip(value_info.type.tensor_type.shape.dim, dims):
        if value is not None and not dim.HasField("dim_value"):
            dim.dim_value = value


FLOAT_TYPES = ("FLOAT", "DOUBLE", "FLOAT16", "BFLOAT16")


def fix_inputs(model, claim, e, changes):
    """The observation first, pinned and float32 (only from another float type:
    an integer observation is refused by the check, never cast); one float64
    mask input; no input that nothing reads and the runtime never feeds."""
    import onnx
    from onnx import TensorProto, helper

    graph = model.graph
    inputs = g.fed_inputs(graph)
    if not inputs:
        return
    obs = g.observation_of(inputs)
    if obs is not inputs[0]:
        reordered = [onnx.ValueInfoProto.FromString(i.SerializeToString())
                     for i in [obs] + [i for i in graph.input if i is not obs]]
        del graph.input[:]
        graph.input.extend(reordered)
        changes.append("observation input moved first")
        inputs = g.fed_inputs(graph)
        obs = inputs[0]
    obs_dims = obs.type.tensor_type.shape.dim
    if len(obs_dims) == 2 and not all(d.HasField("dim_value") for d in obs_dims):
        _pin(obs, [1, e.obs_width])
        changes.append(f"observation pinned to {[d.dim_value or d.dim_param for d in obs_dims]}")
    obs_type = TensorProto.DataType.Name(obs.type.tensor_type.elem_type)
    if obs_type != "FLOAT" and obs_type in FLOAT_TYPES:
        _cast_input(graph, obs, TensorProto.FLOAT)
        changes.append(f"observation input made float32, cast to {obs_type.lower()} inside the graph")
    read = g.read_names(graph)
    idle = [i for i in inputs if i is not obs and not contract.names_mask(i.name) and i.name not in read]
    if idle:
        kept = [i for i in graph.input if all(i is not x for x in idle)]
        del graph.input[:]
        graph.input.extend(kept)
        for i in idle:
            claim.inputs.pop(i.name, None)
        changes.append(f"unread input(s) {', '.join(repr(i.name) for i in idle)} removed")
    masks = [i for i in g.fed_inputs(graph) if contract.names_mask(i.name)]
    if not masks:
        name = g.unique(graph, contract.MASK_INPUT)
        graph.input.append(helper.make_tensor_value_info(name, TensorProto.DOUBLE, [1, e.mask_length]))
        claim.inputs[name] = None
        changes.append(f"unused float64 input '{name}' [1, {e.mask_length}] added")
        return
    mask = masks[0]
    mask_dims = mask.type.tensor_type.shape.dim
    if len(mask_dims) == 2 and not all(d.HasField("dim_value") for d in mask_dims):
        _pin(mask, [1, e.mask_length])
        changes.append(f"action mask pinned to {[d.dim_value or d.dim_param for d in mask_dims]}")
    if mask.type.tensor_type.elem_type != TensorProto.DOUBLE:
        _cast_input(graph, mask, TensorProto.DOUBLE)
        changes.append("action-mask input made float64, cast inside the graph")
