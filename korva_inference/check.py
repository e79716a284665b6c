"""Check an agent's policy models before the agent runs.

    python examples/check_agent.py AGENT_FOLDER [--skill NAME]
                                   [--fix OUT_FOLDER] [--rename-output OLD=NEW ...]

Walks the agent's skill graph from the top skill (or from --skill NAME) and,
for every learned skill and every selector, finds its ONNX model where the
runtime looks for it and compares the model with what the runtime will feed
it and decode from it:

- the model file exists (every place searched is named when it does not);
- the observation input comes first, is float32 and declared [1, n], n being
  the width of the skill's filtered, flattened sensors;
- an action-mask input is present, float64 and declared [1, m], m being the
  mask length of the skill's action space (of its children for a selector);
- an output is named "action_dist_inputs" (otherwise the last output is
  decoded as the logits);
- the logits have the length the action space decodes.

One line per model (what it must take and give), then one line per problem
naming the skill, the model file and the fix. Exit status: 0 when no problem
is found, 1 when any is (errors stop or break the run; warnings do not), 2 on
a wrong command line or an OUT_FOLDER that --fix refuses.

--fix OUT_FOLDER copies the whole agent folder to OUT_FOLDER (which must not
exist yet, or be empty) and corrects the copies of the models there: the
observation input moved first, symbolic batch and width dimensions pinned to
[1, n] and [1, m], observation and mask inputs of another element type turned
into float32 and float64 inputs followed by a Cast to the type the graph
used, an unused float64 "action_mask" input added where there is none, and
outputs renamed as --rename-output says. The source folder is never written.
The copy is then checked again, and the exit status is that check's.

The check is importable: ``check_agent(agent, skill=None)`` returns the list
of problems of an initialised agent; ``check_agent_async`` is its coroutine
form, and ``preflight`` is what run_agent.py calls before the first step.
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
LOGITS_OUTPUT = "action_dist_inputs"
MASK_INPUT = "action_mask"
OBSERVATION_INPUT = "observation"
FLOAT32, FLOAT64 = "tensor(float)", "tensor(double)"
FIX_HINT = "check_agent.py --fix OUT_FOLDER"


@dataclass(frozen=True)
class Problem:
    """One finding about one skill's model; ``str()`` gives its one-line report."""

    severity: str  # ERROR or WARNING
    skill: str
    model: str  # the model file (as the user knows it: relative to the agent folder when inside)
    message: str
    fix: str
    fixable: bool = False  # --fix corrects it

    @property
    def text(self):
        return f"skill {self.skill}: {self.model}: {self.message}; fix: {self.fix}"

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


@dataclass
class ModelReport:
    expected: Expected
    path: Optional[str]  # the model file found, else None
    shown: str  # the model file as reports name it
    problems: list
    outputs: list = field(default_factory=list)  # the model's output names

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


def _probe_logits_length(session, decoded, e):
    """Run the model once on zeros to learn the decoded output's length (None if it will not run)."""
    feed = {}
    for index, i in enumerate(session.get_inputs()):
        shape = [d if _is_int(d) else 1 for d in i.shape]
        dtype = {FLOAT32: np.float32, FLOAT64: np.float64}.get(i.type)
        if dtype is None:
            return None
        if OBSERVATION_INPUT in i.name.lower() or index == 0:
            if len(shape) == 2 and not _is_int(i.shape[1]) and e.obs_width:
                shape[1] = e.obs_width
            feed[i.name] = np.zeros(shape, dtype)
        elif MASK_INPUT in i.name.lower():
            if len(shape) == 2 and not _is_int(i.shape[1]) and e.mask_length:
                shape[1] = e.mask_length
            feed[i.name] = np.ones(shape, dtype)
        else:
            return None
    try:
        result = session.run([decoded], feed)[0]
    except Exception:
        return None
    return int(np.asarray(result[0] if result.ndim > 1 else result).size)


def _check_observation(inputs, e: Expected, report):
    """The observation input: the first input naming "observation", else the first input.

    The runtime checks the FIRST input's declared shape against [1, n].
    """
    obs = next((i for i in inputs if OBSERVATION_INPUT in i.name.lower()), inputs[0])
    if obs is not inputs[0]:
        report(ERROR, f"observation input '{obs.name}' is not the first input (inputs "
                      f"{[i.name for i in inputs]}): the observation's shape is checked against "
                      f"'{inputs[0].name}'",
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


def _check_mask(inputs, e: Expected, report):
    """The action-mask inputs: the first input naming "action_mask" receives the mask."""
    masks = [i for i in inputs if MASK_INPUT in i.name.lower()]
    m = e.mask_length
    if not masks:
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


def _check_logits(session, e: Expected, report):
    """The decoded output: "action_dist_inputs", else the last output; its length."""
    outputs = session.get_outputs()
    names = [o.name for o in outputs]
    decoded = LOGITS_OUTPUT if LOGITS_OUTPUT in names else names[-1]
    if decoded != LOGITS_OUTPUT:
        report(WARNING, f"no output named '{LOGITS_OUTPUT}': the last output, '{decoded}' "
                        f"(of {names}), is decoded as the logits",
               f"name the logits output '{LOGITS_OUTPUT}' when exporting, or "
               f"{FIX_HINT} --rename-output OLD={LOGITS_OUTPUT}")
    if e.logits is None:
        return
    shape = list(outputs[names.index(decoded)].shape)
    if all(_is_int(d) for d in shape):
        length = int(np.prod(shape[1:] if len(shape) > 1 else shape))  # the first row of [1, L]
    else:
        length = _probe_logits_length(session, decoded, e)
    if length is None:
        report(WARNING, f"cannot tell the length of output '{decoded}' {shape}", f"declare it [1, {e.logits}]")
    elif length != e.logits:
        unmasked = " (the mask is then not applied to them)" if e.mask_length == e.logits else ""
        fix = f"export {e.logits} logits: {e.layout}"
        if decoded != LOGITS_OUTPUT:
            fix = f"name the logits output '{LOGITS_OUTPUT}' ({FIX_HINT} --rename-output OLD=" \
                  f"{LOGITS_OUTPUT}), or " + fix
        report(ERROR, f"output '{decoded}' gives {length} values; {e.layout} needs {e.logits}{unmasked}", fix)


def check_model(path, e: Expected, shown):
    """(problems, output names) of the model file at ``path`` for the skill ``e`` describes."""
    problems = []

    def report(severity, message, fix, fixable=False):
        problems.append(Problem(severity, e.skill, shown, message, fix, fixable))

    try:
        session = _open_session(path)
    except Exception as exc:
        report(ERROR, "ONNX Runtime cannot load it: " + " ".join(str(exc).split()),
               "export the policy again as an ONNX model")
        return problems, []
    inputs, outputs = session.get_inputs(), session.get_outputs()
    if not inputs or not outputs:
        report(ERROR, "the model has no input or no output",
               "export the policy with an observation input and a logits output")
        return problems, [o.name for o in outputs]
    obs = _check_observation(inputs, e, report)
    masks = _check_mask(inputs, e, report)
    for extra in inputs:
        if extra is not obs and extra not in masks:
            report(ERROR, f"input '{extra.name}' is never fed by the runtime (it feeds only the "
                          f"observation and the action mask)", f"export without input '{extra.name}'")
    _check_logits(session, e, report)
    return problems, [o.name for o in outputs]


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
        return ModelReport(e, None, shown, [Problem(
            ERROR, name, shown, f"no model file; looked in {searched}",
            f"put the exported model at {shown}")])
    shown = _shown(path, root)
    problems, outputs = check_model(path, e, shown)
    return ModelReport(e, path, shown, problems, outputs)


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
    """The problems of an agent's models, top skill (or ``skill``) down.

    ``network_mgr`` serves skills and perceptors that run remotely; model files
    inside the folder ``root`` are named relative to it.
    """
    return [p for r in await check_reports(agent, skill, network_mgr, root) for p in r.problems]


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

def _walk_graphs(graph):
    yield graph
    for node in graph.node:
        for attr in node.attribute:
            if attr.type == attr.GRAPH:
                yield from _walk_graphs(attr.g)
            elif attr.type == attr.GRAPHS:
                for sub in attr.graphs:
                    yield from _walk_graphs(sub)


def _rename_uses(graph, old, new, outputs_too=False):
    for g in _walk_graphs(graph):
        for node in g.node:
            node.input[:] = [new if name == old else name for name in node.input]
            if outputs_too:
                node.output[:] = [new if name == old else name for name in node.output]
        if outputs_too:
            for info in list(g.value_info) + list(g.output):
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


def fix_model(source, target, e: Expected, renames):
    """Write a corrected copy of the model at ``source`` to ``target``; the changes made, as text."""
    import onnx
    from onnx import TensorProto, helper

    model = onnx.load(source)
    graph = model.graph
    initializers = {t.name for t in graph.initializer}
    inputs = [i for i in graph.input if i.name not in initializers]
    changes = []
    if not inputs:
        return changes
    obs = next((i for i in inputs if OBSERVATION_INPUT in i.name.lower()), inputs[0])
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
    masks = [i for i in inputs if MASK_INPUT in i.name.lower()]
    if not masks:
        name = _unique(graph, MASK_INPUT)
        graph.input.append(helper.make_tensor_value_info(name, TensorProto.DOUBLE, [1, e.mask_length]))
        changes.append(f"unused float64 input '{name}' [1, {e.mask_length}] added")
    else:
        mask = masks[0]
        mask_dims = mask.type.tensor_type.shape.dim
        if len(mask_dims) == 2 and not all(d.HasField("dim_value") for d in mask_dims):
            _pin(mask, [1, e.mask_length])
            changes.append(f"action mask pinned to {[d.dim_value or d.dim_param for d in mask_dims]}")
        if mask.type.tensor_type.elem_type != TensorProto.DOUBLE:
            _cast_input(graph, mask, TensorProto.DOUBLE)
            changes.append("action-mask input made float64, cast inside the graph")
    output_names = [o.name for o in graph.output]
    for old, new in renames:
        if old in output_names and new not in output_names:
            if new in _all_names(graph):
                raise ValueError(f"cannot rename output {old!r} to {new!r}: the model already uses that name")
            _rename_uses(graph, old, new, outputs_too=True)
            changes.append(f"output '{old}' renamed '{new}'")
    if changes:
        onnx.checker.check_model(model)
        onnx.save(model, target)
    return changes


def _inside(path, folder):
    path, folder = os.path.realpath(path), os.path.realpath(folder)
    return path == folder or path.startswith(folder.rstrip(os.sep) + os.sep)


def fix_agent(folder, out, reports, renames, say=print):
    """Copy ``folder`` to ``out`` and write corrected models into the copy; the number written."""
    if _inside(out, folder):
        raise ValueError(f"OUT_FOLDER {out} lies in the agent folder {folder}: "
                         "--fix never writes into the source")
    if _inside(folder, out):
        raise ValueError(f"OUT_FOLDER {out} holds the agent folder {folder}: choose a new folder")
    if os.path.exists(out) and (not os.path.isdir(out) or os.listdir(out)):
        raise ValueError(f"OUT_FOLDER {out} exists and is not an empty folder")
    to_fix = [r for r in reports if r.path and (any(p.fixable for p in r.problems) or renames)]
    outside = [r for r in to_fix if not _inside(r.path, folder)]
    if outside:
        raise ValueError(f"model {outside[0].path} of skill {outside[0].expected.skill} lies outside "
                         f"the agent folder, so its copy would not be used; move it into the folder")
    shutil.copytree(folder, out, ignore=shutil.ignore_patterns("__pycache__"), dirs_exist_ok=True)
    for old, _ in renames:
        if not any(old in r.outputs for r in to_fix):
            say(f"check_agent: warning: --rename-output {old}=...: no checked model has an output {old!r}")
    written = 0
    for r in to_fix:
        target = os.path.join(out, os.path.relpath(os.path.realpath(r.path), os.path.realpath(folder)))
        changes = fix_model(r.path, target, r.expected, renames)
        if changes:
            written += 1
            say(f"fixed skill {r.expected.skill}: {os.path.relpath(target, out)}: " + "; ".join(changes))
    return written


# -- the command ----------------------------------------------------------------

async def _load_and_check(folder, skill):
    from korva_inference.agent_runner import AgentRunner

    runner = AgentRunner()
    try:
        await runner.load_agent(folder)
        return await check_reports(runner.agent, skill, runner.network_mgr, folder)
    finally:
        await runner.close()


def _print_reports(reports, title):
    problems = [p for r in reports for p in r.problems]
    for r in reports:
        print(r.summary())
    for p in problems:
        print(p)
    errors = sum(p.severity == ERROR for p in problems)
    warnings = len(problems) - errors
    if problems:
        print(f"{title}: {errors} error(s), {warnings} warning(s) in {len(reports)} model(s)")
    else:
        print(f"{title}: {len(reports)} model(s), no problem found")
    return 1 if problems else 0


def _rename(text):
    old, sep, new = text.partition("=")
    if not sep or not old or not new:
        raise argparse.ArgumentTypeError(f"expected OLD=NEW, got {text!r}")
    return old, new


def parse_args(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog=__doc__.split("\n\n", 2)[2])
    parser.add_argument("agent_folder", metavar="AGENT_FOLDER", help="folder with the agent description")
    parser.add_argument("--skill", metavar="NAME", help="check this skill and the skills under it "
                                                        "(default: the top skill)")
    parser.add_argument("--fix", metavar="OUT_FOLDER", help="write a corrected copy of the agent folder here")
    parser.add_argument("--rename-output", type=_rename, action="append", default=[], metavar="OLD=NEW",
                        help="with --fix: rename the model output OLD to NEW (repeatable), "
                             f"e.g. output={LOGITS_OUTPUT}")
    args = parser.parse_args(argv)
    if args.rename_output and not args.fix:
        parser.error("--rename-output needs --fix OUT_FOLDER")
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
    status = _print_reports(reports, args.agent_folder)
    if not args.fix:
        return status
    out = os.path.abspath(args.fix)
    try:
        written = fix_agent(folder, out, reports, args.rename_output)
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
    return _print_reports(reports, args.fix)


if __name__ == "__main__":
    sys.exit(main())
