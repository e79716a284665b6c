"""Check an agent's policy models before the agent runs.

    korva-check AGENT_FOLDER [--skill NAME] [--strict]
                [--fix OUT_FOLDER [--rename-input OLD=NEW ...] [--rename-output OLD=NEW ...]
                                  [--concat-outputs A,B,...]]

Walks the agent's skill graph from the top skill (or from --skill NAME) and,
for every learned skill and every selector, finds its ONNX model where the
runtime looks for it and compares the model with what the runtime will feed
it and decode from it:

- the model file exists (every place searched is named when it does not,
  with the .onnx files found there) and so do the data files holding its
  weights;
- the observation input, found as the runtime finds it (the first input
  whose name contains "observation", else the first input), comes first, is
  float32 and declared [1, n], n being the width of the skill's filtered,
  flattened sensors; every other input is the action mask, since nothing
  else is fed;
- an action-mask input is present, float64 and declared [1, m], m being the
  mask length of the skill's action space (of its children for a selector);
- an output is named "action_dist_inputs" (otherwise the last output is
  decoded as the logits);
- the logits are [1, L] or [L], L being the length the action space decodes
  (a Box policy may give its means alone).

One line per model (what it must take and give), then one line per finding
naming the skill, the model file and the fix: errors break the run or its
decisions, warnings do not, notes only inform. Exit status: 0 without
errors (with --strict: without errors or warnings), 1 otherwise, 2 on a
wrong command line or an OUT_FOLDER that --fix refuses.

--fix OUT_FOLDER copies the whole agent folder to OUT_FOLDER (which must not
exist yet, or be empty) and corrects the copies of the models there: inputs
and outputs renamed as --rename-input and --rename-output say (all at once,
so two names can be swapped; a later rename may continue an earlier one),
the outputs named by --concat-outputs joined, in that order, into one
"action_dist_inputs", the observation input moved first, symbolic batch and
width dimensions pinned to [1, n] and [1, m], observation and mask inputs of
another element type turned into float32 and float64 inputs followed by a
Cast to the type the graph used, an unused float64 "action_mask" input added
where there is none, inputs that nothing reads and the runtime never feeds
removed, and logits of another layout reshaped to [1, L] inside the graph.
Weights kept in data files stay there. The source folder is never written.
Each requested rename and join is reported as applied or refused. The copy
is then checked again, and the exit status is that check's (1 as well when
a request was refused).

The check is importable: ``check_agent(agent, skill=None)`` returns the list
of errors and warnings of an initialised agent; ``check_agent_async`` is its
coroutine form, and ``preflight`` is what korva-run calls before it packages
the agent.
"""
from __future__ import annotations

import argparse
import asyncio
import contextlib
import os
import shutil
import sys
from dataclasses import dataclass, field
from typing import Optional

import numpy as np

ERROR = "error"
WARNING = "warning"
NOTE = "note"
LOGITS_OUTPUT = "action_dist_inputs"
MASK_INPUT = "action_mask"
OBSERVATION_INPUT = "observation"
VALUE_OUTPUT = "vf_preds"
FLOAT32, FLOAT64 = "tensor(float)", "tensor(double)"
FIX_HINT = "korva-check --fix OUT_FOLDER"
ONNX_TYPES = {"tensor(float)": np.float32, "tensor(double)": np.float64, "tensor(int64)": np.int64,
              "tensor(int32)": np.int32, "tensor(bool)": np.bool_, "tensor(float16)": np.float16}


@dataclass(frozen=True)
class Problem:
    """One finding about one skill's model; ``str()`` gives its one-line report."""

    severity: str  # ERROR, WARNING or NOTE
    skill: str
    model: str  # the model file (as the user knows it: relative to the agent folder when inside)
    message: str
    fix: str
    fixable: bool = False  # --fix corrects it

    @property
    def text(self):
        fix = f"; fix: {self.fix}" if self.fix else ""
        return f"skill {self.skill}: {self.model}: {self.message}{fix}"

    def __str__(self):
        return f"{self.severity}: {self.text}"


@dataclass
class Expected:
    """What the runtime feeds one skill's model and decodes from it."""

    skill: str
    kind: str  # "learned skill" or "selector"
    places: list  # every place the model is looked for, in order
    action_space: object = None
    obs_width: Optional[int] = None
    sensors: list = field(default_factory=list)
    mask_length: Optional[int] = None
    logits: Optional[int] = None
    layout: str = "?"
    heads: Optional[list] = None  # the logits' lengths per part of the space, for models with one output each
    means: Optional[int] = None  # a Box's size: the length of its means alone


@dataclass
class ModelReport:
    expected: Expected
    path: Optional[str]  # the model file found, else None
    shown: str  # the model file as reports name it
    problems: list  # errors, warnings and notes
    outputs: list = field(default_factory=list)  # the model's output names
    inputs: list = field(default_factory=list)  # the model's input names

    def summary(self):
        e = self.expected
        sensors = ", ".join(map(str, e.sensors)) or "?"
        obs = f"[1, {e.obs_width}] ({sensors})" if e.obs_width is not None else "?"
        mask = f"[1, {e.mask_length}]" if e.mask_length is not None else "?"
        logits = f"{e.logits} ({e.layout})" if e.logits is not None else e.layout
        return (f"skill {e.skill} ({e.kind}): {self.shown}: takes observation float32 {obs}, "
                f"action_mask float64 {mask}; gives {LOGITS_OUTPUT} of {logits}")


# -- what the runtime expects ---------------------------------------------------

def model_places(skill, kind):
    """Every path the runtime tries for the skill's model, in order (None: no checkpoint)."""
    checkpoint = skill.get_checkpoint_uri()
    if checkpoint is None:
        return None
    name = str(skill.get_name())
    file_name = name + ".onnx"
    places = [os.path.join(checkpoint, file_name), os.path.join(checkpoint, name, file_name)]
    if kind == "learned skill":
        places.append(os.path.join(checkpoint, "checkpoint", file_name))
    return places


def skill_kind(skill):
    """The processor the runtime builds for ``skill``: 'selector', 'learned skill', 'controller' or None."""
    from korva_core import Skill, SkillCoordinatedPopulation, SkillCoordinatedSet, SkillSelector

    if skill.is_controller():
        return "selector" if isinstance(skill, SkillSelector) else "controller"
    if isinstance(skill, SkillSelector):
        return "selector"
    if isinstance(skill, (SkillCoordinatedSet, SkillCoordinatedPopulation)):
        return None
    return "learned skill" if isinstance(skill, Skill) else None


def logits_layout(space):
    """(length, layout text) of the logits ``space`` decodes; length None for other spaces."""
    kind = type(space).__name__
    if kind == "Discrete":
        return int(space.n), f"Discrete({space.n}): one logit per choice"
    if kind == "Box":
        size = int(np.prod(space.shape))
        return 2 * size, f"Box{tuple(space.shape)}: {size} means in [-1, 1], then {size} log-stds"
    if kind == "MultiDiscrete":
        nvec = [int(n) for n in np.asarray(space.nvec).reshape(-1)]
        return sum(nvec), "MultiDiscrete: one logit segment per sub-choice, " + " + ".join(map(str, nvec))
    if kind == "MultiBinary":
        size = int(np.prod(space.shape))
        return size, f"MultiBinary: one logit per bit, {size}"
    if kind in ("Tuple", "Dict"):
        parts = list(space.spaces.values()) if kind == "Dict" else list(space.spaces)
        lengths = [logits_layout(part)[0] for part in parts]
        if any(length is None for length in lengths):
            return None, f"{kind}: the parts' logits in order"
        return sum(lengths), f"{kind}: the parts' logits in order, " + " + ".join(map(str, lengths))
    return None, f"{kind}: decoded as the whole vector"


def head_lengths(space):
    """The logits' lengths per part of ``space`` (a Box: its means, then its log-stds), or None."""
    kind = type(space).__name__
    if kind == "MultiDiscrete":
        return [int(n) for n in np.asarray(space.nvec).reshape(-1)]
    if kind == "Box":
        size = int(np.prod(space.shape))
        return [size, size]
    if kind in ("Tuple", "Dict"):
        parts = list(space.spaces.values()) if kind == "Dict" else list(space.spaces)
        lengths = [logits_layout(part)[0] for part in parts]
        return None if None in lengths else lengths
    return None


def walk_skills(agent, skill=None):
    """The skills the runtime builds processors for, top (or ``skill``) first, each once."""
    root = agent.get_top_skill() if skill is None else agent.get_node_by_name(skill)
    if root is None:
        raise ValueError(f"the agent has no skill named {skill!r}")
    seen, order, pending = set(), [], [root]
    while pending:
        node = pending.pop(0)
        name = str(node.get_name())
        if name in seen:
            continue
        seen.add(name)
        order.append(node)
        if skill_kind(node) == "selector":
            children = [agent.get_node_by_name(child) for child in node.get_children()]
            # As a selector's processor does: its children see the selector's raw sensors.
            for child in children:
                if child is not None:
                    child.set_sim_sensor_space(node.get_sim_sensor_space())
            pending.extend(child for child in children if child is not None)
    return order


async def expected_io(agent, skill, kind, network_mgr):
    """Widths computed by the package's own sensor pipeline set-up for ``skill``."""
    from korva_core import spaces
    from korva_core.networking.config.skill_processor_context import SkillProcessorContext
    from korva_inference.node_common import BaseSkillProcessor

    expected = Expected(str(skill.get_name()), kind, model_places(skill, kind))
    context = SkillProcessorContext(agent=agent, skill=skill, network_mgr=network_mgr,
                                    is_training=False, is_validating=False)
    processor = BaseSkillProcessor(context)  # refuses a skill without an action space
    if kind == "selector":  # a selector's processor acts in Discrete(number of children)
        expected.action_space = spaces.Discrete(len(skill.get_children()))
        mask_space = expected.action_space.get_action_mask_space()
    else:
        expected.action_space, mask_space = processor.action_space, processor.action_mask_space
    expected.logits, expected.layout = logits_layout(expected.action_space)
    expected.heads = head_lengths(expected.action_space)
    if type(expected.action_space).__name__ == "Box":
        expected.means = expected.logits // 2
    expected.mask_length = int(np.prod(mask_space.flatten().shape))
    await processor.init()
    expected.obs_width = int(np.prod(processor.filtered_brindavel_sensor_space.flatten().shape))
    expected.sensors = list(processor.filter_keys)
    return expected


# -- the model against the expectation ------------------------------------------

def _shown(path, root):
    if root:
        rel = os.path.relpath(path, root)
        if not rel.startswith(os.pardir):
            return rel
    return path


def _open_session(path):
    import onnxruntime as ort

    options = ort.SessionOptions()
    options.log_severity_level = 3  # the check reports; ONNX Runtime's own warnings are noise here
    return ort.InferenceSession(path, options, providers=["CPUExecutionProvider"])


def _is_int(dim):
    return isinstance(dim, int) and not isinstance(dim, bool)


def _names_observation(name):
    return OBSERVATION_INPUT in name.lower()


def _names_mask(name):
    return MASK_INPUT in name.lower()


def runtime_observation_input(inputs):
    """The input the runtime feeds the observation: the first whose name contains
    "observation" (any case), else the first input."""
    return next((i for i in inputs if _names_observation(i.name)), inputs[0])


def _probe_shapes(session, e: Expected):
    """Run the model once, every input fed by its declared shape (the observation
    zeros, masks ones): output name -> the shape it gives, or None if it will not run."""
    inputs = session.get_inputs()
    obs = runtime_observation_input(inputs)
    feed = {}
    for i in inputs:
        dtype = ONNX_TYPES.get(i.type)
        if dtype is None:
            return None
        width = e.mask_length if _names_mask(i.name) else e.obs_width if i is obs else None
        shape = [d if _is_int(d) else 1 for d in i.shape]
        if len(shape) == 2 and not _is_int(i.shape[1]) and width:
            shape[1] = width
        fill = np.ones if _names_mask(i.name) else np.zeros
        feed[i.name] = fill(shape, dtype)
    try:
        results = session.run(None, feed)
    except Exception:
        return None
    return {o.name: tuple(np.shape(r)) for o, r in zip(session.get_outputs(), results)}


def _used_inputs(path):
    """The names of the inputs that some node of the graph reads (None: cannot tell)."""
    try:
        import onnx
        model = onnx.load(path, load_external_data=False)
    except Exception:
        return None
    read = {name for g in _walk_graphs(model.graph) for node in g.node for name in node.input}
    read.update(o.name for o in model.graph.output)  # an input passed straight through
    return read


def _missing_data_files(path):
    """The data files the model keeps its weights in that do not exist (by their
    location, relative to the model's folder)."""
    try:
        import onnx
        model = onnx.load(path, load_external_data=False)
    except Exception:
        return []  # ONNX Runtime's loading then reports what is wrong
    folder, missing = os.path.dirname(path), []
    for g in _walk_graphs(model.graph):
        for tensor in g.initializer:
            if tensor.data_location != tensor.EXTERNAL:
                continue
            location = next((x.value for x in tensor.external_data if x.key == "location"), None)
            if location and location not in missing and not os.path.exists(os.path.join(folder, location)):
                missing.append(location)
    return missing


def _check_observation(inputs, e: Expected, report):
    """The observation input, found as the runtime finds it; the runtime checks
    the FIRST input's declared shape against [1, n]."""
    obs = runtime_observation_input(inputs)
    names = [i.name for i in inputs]
    if not _names_observation(obs.name) and "mask" in obs.name.lower():
        report(ERROR, f"no input name contains '{OBSERVATION_INPUT}', so the runtime feeds the observation "
                      f"to the first input, '{obs.name}' (inputs {names})",
               f"name the observation input '{OBSERVATION_INPUT}' ({FIX_HINT} --rename-input "
               f"OLD={OBSERVATION_INPUT} renames it and moves it first)")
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
        if not _is_int(shape[0]):
            report(ERROR, f"observation input '{obs.name}' has a dynamic batch axis {shape}: the runtime "
                          f"refuses every observation", f"pin the batch to one ({FIX_HINT} does), or "
                          f"export with a fixed batch of one (no dynamic axes)", True)
        elif shape[0] != 1:
            report(ERROR, f"observation input '{obs.name}' is declared for a batch of {shape[0]} {shape}; "
                          f"the runtime feeds one observation {wanted}",
                   "export with an example input of batch one")
        if n is not None and not _is_int(shape[1]):
            report(ERROR, f"observation input '{obs.name}' has a dynamic width {shape}",
                   f"pin it to {n} ({FIX_HINT} does)", True)
        elif n is not None and shape[1] != n:
            sensors = ", ".join(map(str, e.sensors))
            report(ERROR, f"observation input '{obs.name}' takes {shape[1]} values; the skill's filtered "
                          f"sensors give {n} ({sensors})",
                   f"train and export the policy on {n} values: sensors {sensors}, in that order")
    if obs.type != FLOAT32:
        report(ERROR, f"observation input '{obs.name}' is {obs.type}; the runtime feeds float32",
               f"export a float32 observation input; {FIX_HINT} casts inside the graph", True)
    return obs


def _check_mask(inputs, e: Expected, report, unfed):
    """The action-mask inputs: the first input naming "action_mask" receives the mask."""
    masks = [i for i in inputs if _names_mask(i.name)]
    m = e.mask_length
    if not masks:
        if not any("mask" in i.name.lower() for i in unfed):  # else the unfed input's line says it
            report(WARNING, f"no '{MASK_INPUT}' input: the model never sees the action mask",
                   f"export with a float64 input '{MASK_INPUT}' [1, {m}]; {FIX_HINT} adds an unused one", True)
        return masks
    mask = masks[0]
    if len(masks) > 1:
        report(ERROR, f"inputs {[i.name for i in masks]} all name {MASK_INPUT}: only '{mask.name}' is fed, "
                      f"the run fails on the others", f"export with one '{MASK_INPUT}' input")
    if mask.type != FLOAT64:
        report(ERROR, f"action-mask input '{mask.name}' is {mask.type}; the runtime feeds float64 "
                      f"(ONNX Runtime refuses the run)",
               f"export the mask input as float64; {FIX_HINT} casts inside the graph", True)
    dims = list(mask.shape)
    if not all(_is_int(d) for d in dims):
        report(ERROR, f"action-mask input '{mask.name}' has dynamic dimensions {dims}: the mask cannot "
                      f"be shaped to it", f"declare it [1, {m}] ({FIX_HINT} pins it)", len(dims) == 2)
    elif m is not None and int(np.prod(dims)) != m:
        report(ERROR, f"action-mask input '{mask.name}' takes {int(np.prod(dims))} values {dims}; "
                      f"the action space's mask has {m}", f"declare the mask input [1, {m}]")
    return masks


def _check_unfed(unfed, obs, used, report):
    """Inputs the runtime never feeds: ONNX Runtime refuses every run without them."""
    for extra in unfed:
        what = (f"input '{extra.name}' is never fed by the runtime (it feeds only the observation and "
                f"the action mask)")
        if used is not None and extra.name not in used:
            report(ERROR, f"{what}, and ONNX Runtime refuses a run without it",
                   f"export without input '{extra.name}', which the network does not read ({FIX_HINT} "
                   f"removes it)", True)
            continue
        rename = f"{FIX_HINT} --rename-input {extra.name}="
        if "mask" in extra.name.lower():
            fix = f"if it is the action mask, name it '{MASK_INPUT}' ({rename}{MASK_INPUT})"
        elif not _names_observation(obs.name):
            fix = (f"if it is the observation, name it '{OBSERVATION_INPUT}' ({rename}{OBSERVATION_INPUT}, "
                   f"which also moves it first)")
        else:
            fix = (f"if it is the action mask, name it '{MASK_INPUT}' ({rename}{MASK_INPUT}); otherwise "
                   f"export a policy that needs only the observation and the action mask (the runtime "
                   f"keeps nothing between steps)")
        report(ERROR, f"{what}; the network reads it, so every run fails", fix)


def reshape_plan(shape, e: Expected):
    """How to bring decoded logits of ``shape`` to [1, L]: the axis to move first
    before flattening (None: flatten as they are), or False when no reshape
    is known to keep their meaning."""
    total = int(np.prod(shape))
    dims = [d for d in shape if d != 1]
    if total not in (e.logits, e.means):
        return False
    if len(dims) <= 1:
        return None  # one axis of values: [1, 1, L], [1, L, 1], [L, 1]
    if e.means is not None and total == e.logits and len(dims) >= 2:
        if dims[0] == 2:
            return None  # means and log-stds stacked first: [1, 2, a] flattens to the means, then the log-stds
        if dims[-1] == 2:
            return max(i for i, d in enumerate(shape) if d == 2)  # stacked last: [1, a, 2]
        return False
    if e.heads and len(set(e.heads)) == 1 and dims == [len(e.heads), e.heads[0]]:
        return None  # one row per sub-choice of a MultiDiscrete
    return False


def _misshaped_effect(shape, e: Expected):
    """What the runtime does with decoded logits of ``shape``, neither [1, L] nor [L]."""
    row = list(shape[1:]) if len(shape) > 1 else list(shape)
    if not row:
        return "a scalar cannot be decoded: every step fails"
    read = f"the runtime decodes the first row, of shape {row}, as if it were the vector of {e.logits} logits"
    kind = type(e.action_space).__name__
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
    candidates = [name for name in shapes if name != VALUE_OUTPUT]
    chosen = []
    for length in e.heads:
        name = next((n for n in candidates if n not in chosen and int(np.prod(shapes[n])) == length), None)
        if name is None:
            return None
        chosen.append(name)
    return chosen if len(chosen) > 1 and chosen != [decoded] else None


def _check_logits(session, e: Expected, report):
    """The decoded output: "action_dist_inputs", else the last output; its layout and length."""
    outputs = session.get_outputs()
    names = [o.name for o in outputs]
    decoded = LOGITS_OUTPUT if LOGITS_OUTPUT in names else names[-1]
    shapes = _probe_shapes(session, e)
    declared = list(outputs[names.index(decoded)].shape)
    shape = shapes[decoded] if shapes else tuple(declared) if all(_is_int(d) for d in declared) else None
    heads = _heads_in_order(shapes, decoded, e) if e.logits is not None else None
    join = f"join them in the action space's order: {FIX_HINT} --concat-outputs {','.join(heads or [])}"
    if decoded != LOGITS_OUTPUT and not heads:
        report(WARNING, f"no output named '{LOGITS_OUTPUT}': the last output, '{decoded}' "
                        f"(of {names}), is decoded as the logits",
               f"name the logits output '{LOGITS_OUTPUT}' when exporting, or "
               f"{FIX_HINT} --rename-output OLD={LOGITS_OUTPUT}")
    if e.logits is None:
        return
    if shape is None:
        report(WARNING, f"cannot tell the shape of output '{decoded}' {declared}", f"declare it [1, {e.logits}]")
        return
    if len(shape) not in (1, 2) or (len(shape) == 2 and shape[0] != 1):
        plan = reshape_plan(shape, e)
        fix = (f"export the logits as [1, {e.logits}] ({e.layout}); {FIX_HINT} reshapes them inside the graph"
               if plan is not False else f"export the logits as [1, {e.logits}] ({e.layout})")
        report(ERROR, f"output '{decoded}' has shape {list(shape)}, not [1, L] or [L]: "
                      f"{_misshaped_effect(shape, e)}", fix, plan is not False)
        return
    length = shape[-1]
    if length == e.logits:
        return
    means_alone = length == e.means
    if heads and not (means_alone and decoded == LOGITS_OUTPUT):  # a Box's last head may be its log-stds
        lengths = ", ".join(f"'{h}' ({int(np.prod(shapes[h]))})" for h in heads)
        report(ERROR, f"the model gives one output per part of the action space, {lengths}; the runtime "
                      f"decodes only '{decoded}', {length} values, and {e.layout} needs {e.logits}", join)
        return
    if means_alone:
        report(NOTE, f"output '{decoded}' gives the {length} means alone, no log-stds: the runtime decodes "
                     f"them as the means (an action-mask entry of 0 then pushes its mean to the low bound)", "")
        return
    unmasked = " (the mask is then not applied to them)" if e.mask_length == e.logits else ""
    fix = f"export {e.logits} logits: {e.layout}"
    whole = [n for n in (shapes or {}) if n != decoded and int(np.prod(shapes[n])) in (e.logits, e.means)]
    if decoded != LOGITS_OUTPUT:
        old = whole[0] if whole else "OLD"
        fix = f"name the logits output '{LOGITS_OUTPUT}' ({FIX_HINT} --rename-output {old}=" \
              f"{LOGITS_OUTPUT}), or " + fix
    elif whole:  # the names of the logits and of another output were exchanged
        fix = f"swap the names: {FIX_HINT} --rename-output {whole[0]}={LOGITS_OUTPUT} " \
              f"--rename-output {LOGITS_OUTPUT}={whole[0]}"
    report(ERROR, f"output '{decoded}' gives {length} values; {e.layout} needs {e.logits}{unmasked}", fix)


def check_model(path, e: Expected, shown):
    """(problems, input names, output names) of the model file at ``path`` for the skill ``e`` describes."""
    problems = []

    def report(severity, message, fix, fixable=False):
        problems.append(Problem(severity, e.skill, shown, message, fix, fixable))

    missing = _missing_data_files(path)
    if missing:
        folder = os.path.dirname(shown) or os.curdir
        report(ERROR, f"its weights are kept in {', '.join(missing)}, missing from {folder}",
               f"copy {', '.join(missing)} (written with the model when it was exported) beside the model, "
               f"into {folder}")
        return problems, [], []
    try:
        session = _open_session(path)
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
    obs = runtime_observation_input(inputs)
    unfed = [i for i in inputs if i is not obs and not _names_mask(i.name)]
    _check_observation(inputs, e, report)
    _check_mask(inputs, e, report, unfed)
    _check_unfed(unfed, obs, _used_inputs(path), report)
    _check_logits(session, e, report)
    return problems, input_names, output_names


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


async def preflight(agent, skill=None, network_mgr=None, root=None, error=RuntimeError, prefix="run_agent"):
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


# -- --fix --------------------------------------------------------------------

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


ABSENT = None  # a request's outcome in a model that lacks the name it concerns


def _walk_graphs(graph):
    yield graph
    for node in graph.node:
        for attr in node.attribute:
            if attr.type == attr.GRAPH:
                yield from _walk_graphs(attr.g)
            elif attr.type == attr.GRAPHS:
                for sub in attr.graphs:
                    yield from _walk_graphs(sub)


def _rename_uses(graph, old, new):
    """Every node that reads ``old`` reads ``new`` instead."""
    for g in _walk_graphs(graph):
        for node in g.node:
            node.input[:] = [new if name == old else name for name in node.input]


def _rename_tensor(graph, old, new):
    """The tensor ``old`` is called ``new`` wherever it appears: as an input,
    output, initializer, node input or output, or in shape information."""
    for g in _walk_graphs(graph):
        for node in g.node:
            node.input[:] = [new if name == old else name for name in node.input]
            node.output[:] = [new if name == old else name for name in node.output]
        for info in list(g.input) + list(g.output) + list(g.value_info) + list(g.initializer):
            if info.name == old:
                info.name = new


def _all_names(graph):
    names = set()
    for g in _walk_graphs(graph):
        names.update(i.name for i in list(g.input) + list(g.output) + list(g.value_info))
        names.update(t.name for t in g.initializer)
        for node in g.node:
            names.update(node.input)
            names.update(node.output)
    return names


def _unique(graph, base):
    names, name, k = _all_names(graph), base, 1
    while name in names:
        name, k = f"{base}_{k}", k + 1
    return name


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


def plan_renames(requests, names, taken, taken_kind="output"):
    """Resolve OLD=NEW ``requests`` on the inputs (or outputs) ``names`` as one rename.

    A request's OLD is the model's own name while that is not renamed yet,
    else the name an earlier request gave (so a rename can go on through a
    temporary name). Renames linked by a name (a swap, a chain) are one
    change: where any of them finds nothing to rename, none applies.
    Renames that would leave two of ``names`` with one name, or give one a
    name in ``taken`` (the model's ``taken_kind``s: its outputs, for an
    input), are refused. Returns ({original: final name}, one outcome per
    request: "applied", ABSENT or the reason of a refusal).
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
        clash = {o: f"'{final[o]}' would then name two of them" for o in current if counts[final[o]] > 1}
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
        temp = _unique(graph, f"{old}__renaming")
        _rename_tensor(graph, old, temp)
        temporary[temp] = new
    for temp, new in temporary.items():
        if new in _all_names(graph):
            _rename_tensor(graph, new, _unique(graph, new))
        _rename_tensor(graph, temp, new)


def _rename(graph, kind, requests, changes):
    """Apply the ``kind`` ("input" or "output") renames that ``requests`` ask; their outcomes."""
    if not requests:
        return []
    initializers = {t.name for t in graph.initializer}
    inputs = [i.name for i in graph.input if i.name not in initializers]
    outputs = [o.name for o in graph.output]
    names, taken = (inputs, set(outputs)) if kind == "input" else (outputs, set(inputs))
    mapping, outcomes = plan_renames(requests, names, taken, "output" if kind == "input" else "input")
    if mapping:
        _apply_renames(graph, mapping)
        changes.append(f"{kind}s renamed: " + ", ".join(f"'{o}' -> '{n}'" for o, n in mapping.items()))
    return outcomes


def _concat_outputs(graph, heads, changes):
    """Join the outputs ``heads``, each flattened to one row, into one "action_dist_inputs"; the outcome."""
    from onnx import TensorProto, helper

    outputs = {o.name: o for o in graph.output}
    if not any(h in outputs for h in heads):
        return ABSENT
    missing = [h for h in heads if h not in outputs]
    if missing:
        return f"no output {', '.join(repr(h) for h in missing)}"
    if len(set(heads)) != len(heads):
        return "an output is named twice"
    if LOGITS_OUTPUT in outputs and LOGITS_OUTPUT not in heads:
        return (f"the model already has an output '{LOGITS_OUTPUT}' (rename it with "
                f"--rename-output {LOGITS_OUTPUT}=NEW)")
    if LOGITS_OUTPUT in heads:
        inner = _unique(graph, LOGITS_OUTPUT + "_part")
        _rename_tensor(graph, LOGITS_OUTPUT, inner)
        heads = [inner if h == LOGITS_OUTPUT else h for h in heads]
        outputs = {o.name: o for o in graph.output}
    rows = []
    for head in heads:
        row = _unique(graph, head + "_row")
        graph.node.append(helper.make_node("Flatten", [head], [row], axis=0))
        if outputs[head].type.tensor_type.elem_type != TensorProto.FLOAT:
            cast = _unique(graph, head + "_float")
            graph.node.append(helper.make_node("Cast", [row], [cast], to=TensorProto.FLOAT))
            row = cast
        rows.append(row)
    graph.node.append(helper.make_node("Concat", rows, [LOGITS_OUTPUT], axis=1))
    lengths = [[d.dim_value for d in outputs[h].type.tensor_type.shape.dim] for h in heads]
    static = all(dims and all(dims) for dims in lengths)
    length = sum(int(np.prod(dims)) for dims in lengths) if static else "L"  # each flattened to [1, size]
    kept = [o for o in graph.output if o.name not in heads]
    del graph.output[:]
    graph.output.extend(kept + [helper.make_tensor_value_info(LOGITS_OUTPUT, TensorProto.FLOAT, [1, length])])
    changes.append(f"outputs {', '.join(repr(h) for h in heads)} joined into '{LOGITS_OUTPUT}'")
    return "applied"


def _cast_input(graph, value_info, elem_type):
    """Make ``value_info`` an input of ``elem_type`` that a Cast turns back into what the graph used."""
    from onnx import TensorProto, helper

    old_type = value_info.type.tensor_type.elem_type
    inner = _unique(graph, f"{value_info.name}_{TensorProto.DataType.Name(old_type).lower()}")
    _rename_uses(graph, value_info.name, inner)
    graph.node.insert(0, helper.make_node("Cast", [value_info.name], [inner], to=old_type))
    value_info.type.tensor_type.elem_type = elem_type


def _pin(value_info, dims):
    """Set the declared dims of ``value_info`` that are not fixed yet (None in ``dims`` leaves one)."""
    for dim, value in zip(value_info.type.tensor_type.shape.dim, dims):
        if value is not None and not dim.HasField("dim_value"):
            dim.dim_value = value


def _fix_inputs(graph, e: Expected, changes):
    """The observation first, pinned and float32; one float64 mask input; no input
    that nothing reads and the runtime never feeds."""
    import onnx
    from onnx import TensorProto, helper

    initializers = {t.name for t in graph.initializer}
    inputs = [i for i in graph.input if i.name not in initializers]
    if not inputs:
        return
    obs = runtime_observation_input(inputs)
    if obs is not inputs[0]:
        reordered = [onnx.ValueInfoProto.FromString(i.SerializeToString())
                     for i in [obs] + [i for i in graph.input if i is not obs]]
        del graph.input[:]
        graph.input.extend(reordered)
        changes.append("observation input moved first")
        inputs = [i for i in graph.input if i.name not in initializers]
        obs = inputs[0]
    obs_dims = obs.type.tensor_type.shape.dim
    if len(obs_dims) == 2 and not all(d.HasField("dim_value") for d in obs_dims):
        _pin(obs, [1, e.obs_width])
        changes.append(f"observation pinned to {[d.dim_value or d.dim_param for d in obs_dims]}")
    if obs.type.tensor_type.elem_type != TensorProto.FLOAT:
        _cast_input(graph, obs, TensorProto.FLOAT)
        changes.append("observation input made float32")
    read = {name for g in _walk_graphs(graph) for node in g.node for name in node.input}
    read.update(o.name for o in graph.output)
    idle = [i for i in inputs if i is not obs and not _names_mask(i.name) and i.name not in read]
    if idle:
        kept = [i for i in graph.input if all(i is not x for x in idle)]
        del graph.input[:]
        graph.input.extend(kept)
        changes.append(f"unread input(s) {', '.join(repr(i.name) for i in idle)} removed")
    masks = [i for i in graph.input if i.name not in initializers and _names_mask(i.name)]
    if not masks:
        name = _unique(graph, MASK_INPUT)
        graph.input.append(helper.make_tensor_value_info(name, TensorProto.DOUBLE, [1, e.mask_length]))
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


def _reshape_logits(graph, name, shape, first_axis, length):
    """A trailing Flatten makes the output ``name`` [1, L] (moving ``first_axis`` first before)."""
    from onnx import helper

    inner = _unique(graph, name + "_unshaped")
    _rename_tensor(graph, name, inner)
    output = next(o for o in graph.output if o.name == inner)
    output.name = name
    source = inner
    if first_axis is not None:
        moved = _unique(graph, name + "_moved")
        perm = [first_axis] + [i for i in range(len(shape)) if i != first_axis]
        graph.node.append(helper.make_node("Transpose", [inner], [moved], perm=perm))
        source = moved
    graph.node.append(helper.make_node("Flatten", [source], [name], axis=0))
    dims = output.type.tensor_type.shape
    dims.ClearField("dim")
    dims.dim.add().dim_value = 1
    dims.dim.add().dim_value = length


def _fix_layout(target, e: Expected, changes):
    """Reshape the decoded logits of the model at ``target`` to [1, L] where they are another layout."""
    import onnx

    session = _open_session(target)
    names = [o.name for o in session.get_outputs()]
    decoded = LOGITS_OUTPUT if LOGITS_OUTPUT in names else names[-1]
    shapes = _probe_shapes(session, e)
    if not shapes or e.logits is None:
        return False
    shape = shapes[decoded]
    if len(shape) == 1 or (len(shape) == 2 and shape[0] == 1):
        return False
    first_axis = reshape_plan(shape, e)
    if first_axis is False:
        return False
    model = onnx.load(target, load_external_data=False)
    _reshape_logits(model.graph, decoded, shape, first_axis, int(np.prod(shape)))
    onnx.save(model, target)
    how = " (the stacked axis moved first)" if first_axis is not None else ""
    changes.append(f"logits '{decoded}' reshaped from {list(shape)} to [1, {int(np.prod(shape))}]{how}")
    return True


def fix_model(source, target, e: Expected, requests: Requests):
    """Write a corrected copy of the model at ``source`` to ``target``.

    Returns (the changes made, as text; one outcome per request, as ``plan_renames``).
    Weights kept in data files stay there: the copy refers to the same files,
    which the folder's copy holds beside it.
    """
    import onnx

    model = onnx.load(source, load_external_data=False)
    graph = model.graph
    changes = []
    outcomes = _rename(graph, "input", requests.rename_inputs, changes)
    outcomes += _rename(graph, "output", requests.rename_outputs, changes)
    if requests.concat:
        outcomes.append(_concat_outputs(graph, requests.concat, changes))
    _fix_inputs(graph, e, changes)
    if changes:
        onnx.save(model, target)  # ``target`` holds the folder's copy of ``source`` until then
    _fix_layout(target, e, changes)  # on the model as corrected so far
    if changes:
        onnx.checker.check_model(target)
    return changes, outcomes


def _inside(path, folder):
    path, folder = os.path.realpath(path), os.path.realpath(folder)
    return path == folder or path.startswith(folder.rstrip(os.sep) + os.sep)


def fix_agent(folder, out, reports, requests: Requests, say=print):
    """Copy ``folder`` to ``out`` and write corrected models into the copy.

    Returns (the number of models written, the number of refused requests).
    """
    if _inside(out, folder):
        raise ValueError(f"OUT_FOLDER {out} lies in the agent folder {folder}: "
                         "--fix never writes into the source")
    if _inside(folder, out):
        raise ValueError(f"OUT_FOLDER {out} holds the agent folder {folder}: choose a new folder")
    if os.path.exists(out) and (not os.path.isdir(out) or os.listdir(out)):
        raise ValueError(f"OUT_FOLDER {out} exists and is not an empty folder")
    to_fix = [r for r in reports if r.path and (any(p.fixable for p in r.problems) or requests)]
    outside = [r for r in to_fix if not _inside(r.path, folder)]
    if outside:
        raise ValueError(f"model {outside[0].path} of skill {outside[0].expected.skill} lies outside "
                         f"the agent folder, so its copy would not be used; move it into the folder")
    shutil.copytree(folder, out, ignore=shutil.ignore_patterns("__pycache__"), dirs_exist_ok=True)
    labels = requests.labels()
    applied, refused = {label: [] for label in labels}, {label: [] for label in labels}
    written = 0
    for r in to_fix:
        target = os.path.join(out, os.path.relpath(os.path.realpath(r.path), os.path.realpath(folder)))
        changes, outcomes = fix_model(r.path, target, r.expected, requests)
        for label, outcome in zip(labels, outcomes):
            if outcome == "applied":
                applied[label].append(r.expected.skill)
            elif outcome is not ABSENT:
                refused[label].append(f"refused for skill {r.expected.skill}: {outcome}")
        if changes:
            written += 1
            say(f"fixed skill {r.expected.skill}: {os.path.relpath(target, out)}: " + "; ".join(changes))
    for label in labels:
        if applied[label]:
            say(f"{label}: applied to skill {', '.join(applied[label])}")
        for line in refused[label]:
            say(f"check_agent: error: {label}: {line}")
        if not applied[label] and not refused[label]:
            what = "input" if label.startswith("--rename-input") else "output"
            name = label.split(" ", 1)[1].split("=")[0]
            if label.startswith("--concat-outputs"):
                say(f"check_agent: warning: {label}: no checked model has these outputs")
            else:
                say(f"check_agent: warning: {label.split('=')[0]}=...: no checked model has an {what} {name!r}")
    return written, sum(len(lines) for lines in refused.values())


# -- the command ----------------------------------------------------------------

async def _load_and_check(folder, skill):
    from korva_inference.agent_runner import AgentRunner

    runner = AgentRunner()
    try:
        await runner.load_agent(folder)
        return await check_reports(runner.agent, skill, runner.network_mgr, folder)
    finally:
        await runner.close()


def _print_reports(reports, title, strict=False):
    """Print the summaries and findings; the exit status they give."""
    findings = [p for r in reports for p in r.problems]
    for r in reports:
        print(r.summary())
    for p in findings:
        print(p)
    errors = sum(p.severity == ERROR for p in findings)
    warnings = sum(p.severity == WARNING for p in findings)
    if errors or warnings:
        print(f"{title}: {errors} error(s), {warnings} warning(s) in {len(reports)} model(s)")
    else:
        print(f"{title}: {len(reports)} model(s), no problem found")
    return 1 if errors or (strict and warnings) else 0


def _rename_pair(text):
    old, sep, new = text.partition("=")
    if not sep or not old or not new:
        raise argparse.ArgumentTypeError(f"expected OLD=NEW, got {text!r}")
    return old, new


def _name_list(text):
    names = text.split(",")
    if len(names) < 2 or not all(names):
        raise argparse.ArgumentTypeError(f"expected two or more output names separated by commas, got {text!r}")
    return names


def parse_args(argv=None):
    parser = argparse.ArgumentParser(prog="korva-check", description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog=__doc__.split("\n\n", 2)[2])
    parser.add_argument("agent_folder", metavar="AGENT_FOLDER", help="folder with the agent description")
    parser.add_argument("--skill", metavar="NAME", help="check this skill and the skills under it "
                                                        "(default: the top skill)")
    parser.add_argument("--strict", action="store_true", help="exit with status 1 on warnings too")
    parser.add_argument("--fix", metavar="OUT_FOLDER", help="write a corrected copy of the agent folder here")
    parser.add_argument("--rename-input", type=_rename_pair, action="append", default=[], metavar="OLD=NEW",
                        help="with --fix: rename the model input OLD to NEW (repeatable), "
                             f"e.g. obs={OBSERVATION_INPUT} or mask={MASK_INPUT}")
    parser.add_argument("--rename-output", type=_rename_pair, action="append", default=[], metavar="OLD=NEW",
                        help="with --fix: rename the model output OLD to NEW (repeatable; all at once, "
                             f"so two outputs can swap names), e.g. output={LOGITS_OUTPUT}")
    parser.add_argument("--concat-outputs", type=_name_list, metavar="A,B,...",
                        help=f"with --fix: join these outputs (one per part of the action space, in its "
                             f"order, named as after the renames) into one '{LOGITS_OUTPUT}'")
    args = parser.parse_args(argv)
    for option in ("rename_input", "rename_output", "concat_outputs"):
        if getattr(args, option) and not args.fix:
            parser.error(f"--{option.replace('_', '-')} needs --fix OUT_FOLDER")
    return args


def main(argv=None):
    args = parse_args(argv)
    folder = os.path.abspath(args.agent_folder)
    # The agent's own modules (teachers, controllers, perceptors) may live in its folder.
    if folder in sys.path:
        sys.path.remove(folder)
    sys.path.insert(0, folder)
    try:
        reports = asyncio.run(_load_and_check(folder, args.skill))
    except Exception as exc:
        print(f"check_agent: error: cannot check {folder}: {' '.join(str(exc).split())}", file=sys.stderr)
        return 1
    status = _print_reports(reports, args.agent_folder, args.strict)
    if not args.fix:
        return status
    out = os.path.abspath(args.fix)
    requests = Requests(args.rename_input, args.rename_output, args.concat_outputs or [])
    try:
        written, refused = fix_agent(folder, out, reports, requests)
    except (OSError, ValueError) as exc:
        print(f"check_agent: error: --fix: {exc}", file=sys.stderr)
        return 2
    print(f"copied {args.agent_folder} to {args.fix}, {written} model(s) corrected; checking the copy:")
    with contextlib.suppress(ValueError):
        sys.path.remove(folder)
    sys.path.insert(0, out)
    try:
        reports = asyncio.run(_load_and_check(out, args.skill))
    except Exception as exc:
        print(f"check_agent: error: cannot check {out}: {' '.join(str(exc).split())}", file=sys.stderr)
        return 1
    for r in reports:
        if r.path and not _inside(r.path, out):
            r.problems.append(Problem(ERROR, r.expected.skill, r.shown, "the copy still loads this model "
                                      "from outside OUT_FOLDER, uncorrected",
                                      "give the skill a checkpoint relative to the agent folder"))
    status = _print_reports(reports, args.fix, args.strict)
    return 1 if refused else status


if __name__ == "__main__":
    sys.exit(main())
