"""The contract's diagnoses: one skill's model against what the runtime feeds it and decodes.

Every finding names what the runtime will do with the model as it is and
the fix; --fix only claims what it can correct without a guess.
"""
from __future__ import annotations

import asyncio
import contextlib
import os
import re
import sys

import numpy as np

from korva_inference import model_contract as contract

from . import graph as g
from . import head
from .expected import (ERROR, FIX_HINT, NOTE, WARNING, Expected, ModelReport, Problem, expected_io,
                       model_places, skill_kind, walk_skills)
from .transforms import readings

OBS, MASK, LOGITS = contract.OBSERVATION_INPUT, contract.MASK_INPUT, contract.LOGITS_OUTPUT
INTEGER_TYPES = re.compile(r"tensor\((u?int\d+|bool)\)")
# Names that exports give a recurrent policy's state inputs.
STATE_NAME = re.compile(r"(state|hidden|memory|carry|rnn|lstm|gru|^[hc]_?(0|in|prev)?$|_[hc]_?(0|in)?$)", re.I)
RECURRENT_OPS = {"LSTM", "GRU", "RNN"}


def _shown(path, root):
    if root:
        rel = os.path.relpath(path, root)
        if not rel.startswith(os.pardir):
            return rel
    return path


def _load(path):
    """The ONNX model at ``path`` without its weights' data, or None (no onnx package, or unreadable)."""
    try:
        return g.load(path)
    except Exception:
        return None


def _missing_data_files(model, path):
    """The data files the model keeps its weights in that do not exist (by their
    location, relative to the model's folder)."""
    if model is None:
        return []  # ONNX Runtime's loading then reports what is wrong
    folder, missing = os.path.dirname(path), []
    for graph in g.walk_graphs(model.graph):
        for tensor in graph.initializer:
            if tensor.data_location != tensor.EXTERNAL:
                continue
            location = next((x.value for x in tensor.external_data if x.key == "location"), None)
            if location and location not in missing and not os.path.exists(os.path.join(folder, location)):
                missing.append(location)
    return missing


# -- roles of the inputs ----------------------------------------------------------

def _recurrent_inputs(model):
    """The inputs a recurrent operation takes as its initial state (None: cannot tell)."""
    if model is None:
        return set()
    return {name for graph in g.walk_graphs(model.graph) for node in graph.node
            if node.op_type in RECURRENT_OPS for name in node.input[5:] if name}


def looks_like_state(name, recurrent):
    return name in recurrent or bool(STATE_NAME.search(name))


def _check_observation(inputs, e: Expected, report, recurrent):
    """The observation input, found as the runtime finds it; the runtime checks
    the FIRST input's declared shape against [1, n]."""
    obs = g.observation_of(inputs)
    names = [i.name for i in inputs]
    if not contract.names_observation(obs.name) and looks_like_state(obs.name, recurrent):
        report(ERROR, f"no input name contains '{OBS}', so the runtime feeds the observation to the first "
                      f"input, '{obs.name}', which looks like a recurrent state (inputs {names}); the runtime "
                      f"feeds one observation and action masks and keeps nothing between steps",
               "export a stateless step: one observation input (the skill's sensors) and, optionally, "
               f"'{MASK}'")
        return obs
    if not contract.names_observation(obs.name) and "mask" in obs.name.lower():
        report(ERROR, f"no input name contains '{OBS}', so the runtime feeds the observation "
                      f"to the first input, '{obs.name}' (inputs {names})",
               f"name the observation input '{OBS}' ({FIX_HINT} --rename-input "
               f"OLD={OBS} renames it and moves it first)")
        return obs  # a mask's shape and type are not worth comparing with the observation's
    if obs is not inputs[0]:
        report(ERROR, f"observation input '{obs.name}' is not the first input (inputs {names}): "
                      f"the observation's shape is checked against '{inputs[0].name}'",
               f"export with the observation as the first input; {FIX_HINT} moves it first", True)
    n, shape = e.obs_width, list(obs.shape)
    wanted = f"[1, {n}]" if n is not None else "[1, n]"
    if len(shape) != 2:
        report(ERROR, f"observation input '{obs.name}' is declared {shape}; the runtime feeds {wanted}",
               f"export with a two-dimensional observation {wanted} (a batch of one)")
    else:
        if not g.is_int(shape[0]):
            report(ERROR, f"observation input '{obs.name}' has a dynamic batch axis {shape}: the runtime "
                          f"refuses every observation", f"pin the batch to one ({FIX_HINT} does), or "
                          f"export with a fixed batch of one (no dynamic axes)", True)
        elif shape[0] != 1:
            report(ERROR, f"observation input '{obs.name}' is declared for a batch of {shape[0]} {shape}; "
                          f"the runtime feeds one observation {wanted}",
                   "export with an example input of batch one")
        if n is not None and not g.is_int(shape[1]):
            report(ERROR, f"observation input '{obs.name}' has a dynamic width {shape}",
                   f"pin it to {n} ({FIX_HINT} does)", True)
        elif n is not None and shape[1] != n:
            sensors = ", ".join(map(str, e.sensors))
            report(ERROR, f"observation input '{obs.name}' takes {shape[1]} values; the skill's filtered "
                          f"sensors give {n} ({sensors})",
                   f"train and export the policy on {n} values: sensors {sensors}, in that order")
    if INTEGER_TYPES.fullmatch(obs.type):
        # A cast to an integer type inside the graph would make every scaled value in [0, 1) a 0.
        report(ERROR, f"observation input '{obs.name}' is {obs.type}; the runtime feeds float32 values "
                      f"(sensors scaled into [0, 1]), which no lossless conversion turns into integers",
               f"export the observation input as float32 (convert inside the network, after the input, "
               f"if it needs integers); {FIX_HINT} does not cast it")
    elif obs.type != g.FLOAT32:
        report(ERROR, f"observation input '{obs.name}' is {obs.type}; the runtime feeds float32",
               f"export a float32 observation input; {FIX_HINT} casts inside the graph", True)
    return obs


def _check_mask(inputs, e: Expected, report, unfed):
    """The action-mask inputs: the first input naming "action_mask" receives the mask."""
    masks = [i for i in inputs if contract.names_mask(i.name)]
    m = e.mask_length
    if not masks:
        if not any("mask" in i.name.lower() for i in unfed):  # else the unfed input's line says it
            report(WARNING, f"no '{MASK}' input: the model never sees the action mask",
                   f"export with a float64 input '{MASK}' [1, {m}]; {FIX_HINT} adds an unused one", True)
        return masks
    mask = masks[0]
    if len(masks) > 1:
        report(ERROR, f"inputs {[i.name for i in masks]} all name {MASK}: only '{mask.name}' is fed, "
                      f"the run fails on the others", f"export with one '{MASK}' input")
    if mask.type != g.FLOAT64:
        report(ERROR, f"action-mask input '{mask.name}' is {mask.type}; the runtime feeds float64 "
                      f"(ONNX Runtime refuses the run)",
               f"export the mask input as float64; {FIX_HINT} casts inside the graph", True)
    dims = list(mask.shape)
    if not all(g.is_int(d) for d in dims):
        report(ERROR, f"action-mask input '{mask.name}' has dynamic dimensions {dims}: the mask cannot "
                      f"be shaped to it", f"declare it [1, {m}] ({FIX_HINT} pins it)", len(dims) == 2)
    elif m is not None and int(np.prod(dims)) != m:
        report(ERROR, f"action-mask input '{mask.name}' takes {int(np.prod(dims))} values {dims}; "
                      f"the action space's mask has {m}", f"declare the mask input [1, {m}]")
    return masks


def _shaped_like_the_mask(value_info, e: Expected):
    """A float64 input of the mask's size (and not the observation's) under another name."""
    dims = list(value_info.shape)
    if value_info.type != g.FLOAT64 or not all(g.is_int(d) for d in dims) or contract.names_observation(
            value_info.name):
        return False
    size = int(np.prod(dims))
    return size == e.mask_length and size != e.obs_width


def _check_unfed(unfed, e: Expected, used, report, recurrent):
    """Inputs the runtime never feeds: ONNX Runtime refuses every run without them.
    Each is named for what it looks like; no hint moves the observation elsewhere."""
    sensors = ", ".join(map(str, e.sensors)) or "the skill's sensors"
    for extra in unfed:
        what = (f"input '{extra.name}' is never fed by the runtime (it feeds only the observation and "
                f"the action mask)")
        if used is not None and extra.name not in used:
            report(ERROR, f"{what}, and ONNX Runtime refuses a run without it",
                   f"export without input '{extra.name}', which the network does not read ({FIX_HINT} "
                   f"removes it)", True)
            continue
        lowered = extra.name.lower()
        if _shaped_like_the_mask(extra, e) or ("mask" in lowered and not contract.names_observation(extra.name)):
            report(ERROR, f"{what}; the network reads it, so every run fails",
                   f"if it is the action mask, name it '{MASK}' ({FIX_HINT} --rename-input "
                   f"{extra.name}={MASK})")
        elif looks_like_state(extra.name, recurrent):
            report(ERROR, f"{what}; it looks like a recurrent state, and the runtime feeds one observation "
                          f"and action masks per step and keeps nothing between steps, so every run fails",
                   "export a stateless step: a policy that takes the observation (and optionally the "
                   "action mask) alone")
        elif extra.type in (g.FLOAT32, g.FLOAT64, "tensor(float16)") or "obs" in lowered:
            report(ERROR, f"{what}; it looks like a second observation, and the runtime feeds one "
                          f"observation and action masks, so every run fails",
                   f"export one observation input taking the sensors concatenated as the runtime feeds "
                   f"them ({sensors}, in that order, [1, {e.obs_width}]) and split it inside the network")
        else:
            report(ERROR, f"{what}; it is neither the observation nor an action mask, so every run fails",
                   "export a policy whose only inputs are one observation and the action mask")


def _misshaped_effect(shape, e: Expected):
    """What the runtime does with decoded logits of ``shape``, neither [1, L] nor [L]."""
    row = list(shape[1:]) if len(shape) > 1 else list(shape)
    if not row:
        return "a scalar cannot be decoded: every step fails"
    read = f"the runtime decodes the first row, of shape {row}, as if it were the vector of {e.logits} logits"
    kind = e.space_kind
    choice = "child can run" if e.kind == "selector" else "action can be taken"
    if kind == "Discrete" and row[0] == 1:
        consequence = (f"it applies the mask only to a vector of {e.mask_length} entries, so the action "
                       f"mask is never applied and a forbidden {choice}")
    elif kind == "Discrete":
        consequence = ("the mask is added across the array and the arg-max taken over it flattened, so "
                       "decisions ignore the mask, fall outside the choices or fail")
    elif kind == "Box":
        taken = min(e.means, row[0]) * int(np.prod(row[1:]))
        consequence = (f"the means cannot be reshaped to {tuple(e.action_space.shape)}: every step fails"
                       if taken != e.means else "the means are read along the wrong axis")
    else:
        consequence = (f"its parts are cut along the first axis, of {row[0]}, so actions are wrong or "
                       f"steps fail")
    return f"{read}: {consequence}"


def _heads_in_order(shapes, decoded, e: Expected):
    """The outputs that hold one part each of the logits, in the action space's order, or None."""
    if not e.heads or shapes is None:
        return None
    candidates = [name for name in shapes if name != contract.VALUE_OUTPUT]
    chosen = []
    for length in e.heads:
        name = next((n for n in candidates if n not in chosen and int(np.prod(shapes[n])) == length), None)
        if name is None:
            return None
        chosen.append(name)
    return chosen if len(chosen) > 1 and chosen != [decoded] else None


def _misshaped(shape, e: Expected, decoded, report):
    found = readings(shape, e)
    export = f"export the logits as [1, {e.logits}] ({e.layout})"
    if len(found) == 1:
        fix, fixable = f"{export}; {FIX_HINT} reshapes them inside the graph", True
    elif found:
        fits = "; ".join(f"{r.name}: {r.meaning}" for r in found)
        choices = "|".join(r.name for r in found)
        fix = (f"{export}; two readings fit this shape ({fits}), and it cannot tell which the network "
               f"means: {FIX_HINT} --layout {e.skill}={choices} reshapes them as you name, or with "
               f"--reference REF.jsonl as the trained policy's decisions show")
        fixable = True
    else:
        fix, fixable = export, False
    report(ERROR, f"output '{decoded}' has shape {list(shape)}, not [1, L] or [L]: "
                  f"{_misshaped_effect(shape, e)}", fix, fixable)


def _check_logits(session, e: Expected, report):
    """The decoded output: "action_dist_inputs", else the last output; its layout and length."""
    outputs = session.get_outputs()
    names = [o.name for o in outputs]
    decoded = g.logits_name(names)
    shapes = g.probe_shapes(session, e)
    declared = list(outputs[names.index(decoded)].shape)
    shape = shapes[decoded] if shapes else tuple(declared) if all(g.is_int(d) for d in declared) else None
    heads = _heads_in_order(shapes, decoded, e) if e.logits is not None else None
    join = f"join them in the action space's order: {FIX_HINT} --concat-outputs {','.join(heads or [])}"
    if decoded != LOGITS and not heads:
        report(WARNING, f"no output named '{LOGITS}': the last output, '{decoded}' "
                        f"(of {names}), is decoded as the logits",
               f"name the logits output '{LOGITS}' when exporting, or "
               f"{FIX_HINT} --rename-output OLD={LOGITS}")
    if e.logits is None:
        return None
    if shape is None:
        report(WARNING, f"cannot tell the shape of output '{decoded}' {declared}", f"declare it [1, {e.logits}]")
        return None
    if len(shape) not in (1, 2) or (len(shape) == 2 and shape[0] != 1):
        _misshaped(shape, e, decoded, report)
        return decoded
    length = shape[-1]
    if length == e.logits:
        return decoded
    means_alone = length == e.means
    if heads and not (means_alone and decoded == LOGITS):  # a Box's last head may be its log-stds
        lengths = ", ".join(f"'{h}' ({int(np.prod(shapes[h]))})" for h in heads)
        report(ERROR, f"the model gives one output per part of the action space, {lengths}; the runtime "
                      f"decodes only '{decoded}', {length} values, and {e.layout} needs {e.logits}", join)
        return None
    if means_alone:
        report(NOTE, f"output '{decoded}' gives the {length} means alone, no log-stds: the runtime decodes "
                     f"them as the means (an action-mask entry of 0 then pushes its mean to the low bound)", "")
        return decoded
    unmasked = " (the mask is then not applied to them)" if e.mask_length == e.logits else ""
    fix = f"export {e.logits} logits: {e.layout}"
    whole = [n for n in (shapes or {}) if n != decoded and int(np.prod(shapes[n])) in (e.logits, e.means)]
    if decoded != LOGITS:
        old = whole[0] if whole else "OLD"
        fix = f"name the logits output '{LOGITS}' ({FIX_HINT} --rename-output {old}=" \
              f"{LOGITS}), or " + fix
    elif whole:  # the names of the logits and of another output were exchanged
        fix = f"swap the names: {FIX_HINT} --rename-output {whole[0]}={LOGITS} " \
              f"--rename-output {LOGITS}={whole[0]}"
    report(ERROR, f"output '{decoded}' gives {length} values; {e.layout} needs {e.logits}{unmasked}", fix)
    return None


def _bounds_are_unit(space):
    low = np.asarray(getattr(space, "low", np.nan), dtype=np.float64)
    high = np.asarray(getattr(space, "high", np.nan), dtype=np.float64)
    return bool(np.all(low == -1.0) and np.all(high == 1.0))


def _check_head(model, decoded, e: Expected, report):
    """The last operations of the decoded logits, where they make the runtime decide otherwise."""
    if model is None or decoded is None:
        return
    kind = e.space_kind
    if kind == "MultiBinary":
        found = head.probabilities(model, decoded)
        if found is not None:
            op = found.node.op_type
            fixable = op == "Sigmoid" and found.direct
            how = f"; {FIX_HINT} gives the values before the Sigmoid" if fixable else ""
            report(ERROR, f"output '{decoded}' gives probabilities (its last operation is {op}): the runtime "
                          f"sets a bit where the value is > 0, so every allowed bit is 1",
                   f"export the logits, before the {op} (the runtime sets a bit where the logit is > 0, "
                   f"that is where the probability is > 0.5){how}", fixable)
    elif kind == "Box" and not _bounds_are_unit(e.action_space):
        found = head.scaled_tanh(model, decoded)
        if found is not None:
            low, high = e.action_space.low, e.action_space.high
            report(ERROR, f"output '{decoded}': the means are a tanh scaled by up to {found.scale:g} (its "
                          f"last operations are Tanh, then Mul): the runtime clips the means to [-1, 1] and "
                          f"maps them to the bounds [{np.min(low):g}, {np.max(high):g}] itself, so every "
                          f"mean beyond [-1, 1] is cut and the rest scaled twice",
                   "export the means as the tanh alone, without the scale (the runtime maps [-1, 1] to "
                   "the action space's bounds)")


def check_model(path, e: Expected, shown):
    """(problems, input names, output names) of the model file at ``path`` for the skill ``e`` describes."""
    from korva_inference import _cli

    problems = []

    def report(severity, message, fix, fixable=False):
        problems.append(Problem(severity, e.skill, shown, message, fix, fixable))

    model = _load(path)
    with contextlib.suppress(Exception):  # an unreadable file: ONNX Runtime's loading says why below
        outside = _cli.external_data_outside(path)
        if outside:
            report(ERROR, f"its weights are read from {', '.join(outside)}, outside the model's folder: "
                          f"nothing outside the folder a model sits in is read",
                   "save the weights beside the model (onnx.save(model, path, save_as_external_data=True, "
                   "location=NAME) with a plain file name)")
            return problems, [], []
    missing = _missing_data_files(model, path)
    if missing:
        folder = os.path.dirname(shown) or os.curdir
        report(ERROR, f"its weights are kept in {', '.join(missing)}, missing from {folder}",
               f"copy {', '.join(missing)} (written with the model when it was exported) beside the model, "
               f"into {folder}")
        return problems, [], []
    try:
        session = g.open_session(path)
    except Exception as exc:
        report(ERROR, "ONNX Runtime cannot load it: " + " ".join(str(exc).split()),
               "export the policy again as an ONNX model")
        return problems, [], []
    inputs, outputs = session.get_inputs(), session.get_outputs()
    input_names, output_names = [i.name for i in inputs], [o.name for o in outputs]
    if not inputs or not outputs:
        report(ERROR, "the model has no input or no output",
               "export the policy with an observation input and a logits output")
        return problems, input_names, output_names
    recurrent = _recurrent_inputs(model)
    obs = g.observation_of(inputs)
    unfed = [i for i in inputs if i is not obs and not contract.names_mask(i.name)]
    _check_observation(inputs, e, report, recurrent)
    _check_mask(inputs, e, report, unfed)
    _check_unfed(unfed, e, None if model is None else g.read_names(model.graph), report, recurrent)
    decoded = _check_logits(session, e, report)
    _check_head(model, decoded, e, report)
    return problems, input_names, output_names


# -- the agent ----------------------------------------------------------------------

async def check_skill(agent, skill, kind, network_mgr, root):
    """The report of one learned skill's or selector's model."""
    name = str(skill.get_name())
    try:
        e = await expected_io(agent, skill, kind, network_mgr)
    except Exception as exc:
        e = Expected(name, kind, model_places(skill, kind))
        report = ModelReport(e, None, name + ".onnx", [])
        report.problems.append(Problem(ERROR, name, report.shown,
                                       "cannot set up the skill's sensors: " + " ".join(str(exc).split()),
                                       "make the agent load and initialise"))
        return report
    if e.places is None:
        return ModelReport(e, None, name + ".onnx", [Problem(
            ERROR, name, name + ".onnx", f"the {kind} has no checkpoint directory, so no model is loaded "
                                         "and every step through it fails",
            "give the skill a checkpoint directory holding " + name + ".onnx")])
    path = next((p for p in e.places if os.path.exists(p)), None)
    if path is None:
        shown = _shown(e.places[0], root)
        searched = ", ".join(_shown(p, root) for p in e.places)
        found = [_shown(f, root) for f in _onnx_files_beside(e.places)]
        there = f"; found there: {', '.join(found)}" if found else ""
        move = " (rename or move the right one of those found there)" if found else ""
        return ModelReport(e, None, shown, [Problem(
            ERROR, name, shown, f"no model file; looked in {searched}{there}",
            f"put the exported model at {shown}{move}")])
    shown = _shown(path, root)
    problems, inputs, outputs = check_model(path, e, shown)
    return ModelReport(e, path, shown, problems, outputs, inputs)


def _onnx_files_beside(places):
    """The .onnx files in the folders where a model is looked for."""
    found = []
    for folder in dict.fromkeys(os.path.dirname(p) for p in places):
        with contextlib.suppress(OSError):
            found += sorted(os.path.join(folder, f) for f in os.listdir(folder)
                            if f.lower().endswith(".onnx") and os.path.isfile(os.path.join(folder, f)))
    return found


async def check_reports(agent, skill=None, network_mgr=None, root=None):
    """One ModelReport per learned skill and selector under the top skill (or ``skill``)."""
    if not agent.is_initialized:
        await agent.init()
    reports = []
    for node in walk_skills(agent, skill):
        kind = skill_kind(node)
        if kind in ("selector", "learned skill"):
            reports.append(await check_skill(agent, node, kind, network_mgr, root))
        elif kind is None:
            name = str(node.get_name())
            e = Expected(name, "skill of an unsupported kind", [])
            reports.append(ModelReport(e, None, name + ".onnx", [Problem(
                ERROR, name, type(node).__name__,
                "the runtime builds no processor for this kind of skill",
                "package a selector, learned skill or controller instead")]))
    return reports


async def check_agent_async(agent, skill=None, network_mgr=None, root=None):
    """The errors and warnings about an agent's models, top skill (or ``skill``) down.

    ``network_mgr`` serves skills and perceptors that run remotely; model files
    inside the folder ``root`` are named relative to it.
    """
    reports = await check_reports(agent, skill, network_mgr, root)
    return [p for r in reports for p in r.problems if p.severity != NOTE]


def check_agent(agent, skill=None, network_mgr=None, root=None):
    """``check_agent_async`` for code that runs no event loop."""
    return asyncio.run(check_agent_async(agent, skill, network_mgr, root))


async def preflight(agent, skill=None, network_mgr=None, root=None, error=RuntimeError, prefix="korva-run"):
    """Print each problem on stderr, one line each; raise ``error`` with the last error's text.

    Warnings never stop a run. Every error but the last is printed as
    "<prefix>: error: ..."; the last becomes the text of the raised exception,
    so that a caller that prints it in the same form shows each error once.
    """
    problems = await check_agent_async(agent, skill, network_mgr, root)
    errors = [p for p in problems if p.severity == ERROR]
    for problem in problems:
        if errors and problem is errors[-1]:
            continue
        print(f"{prefix}: {problem}", file=sys.stderr)
    if errors:
        raise error(errors[-1].text)
