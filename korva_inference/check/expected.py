"""What the runtime feeds one skill's model and decodes from it, and the findings about it."""
from __future__ import annotations

import os
from dataclasses import dataclass, field
from typing import Optional

import numpy as np

from korva_inference import model_contract as contract

ERROR = "error"
WARNING = "warning"
NOTE = "note"
FIX_HINT = "korva-check --fix OUT_FOLDER"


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

    @property
    def space_kind(self):
        return type(self.action_space).__name__


@dataclass
class ModelReport:
    expected: Expected
    path: Optional[str]  # the model file found, else None
    shown: str  # the model file as reports name it
    problems: list  # errors, warnings and notes
    outputs: list = field(default_factory=list)  # the model's output names
    inputs: list = field(default_factory=list)  # the model's input names
    readings: list = field(default_factory=list)  # the readings of its logits that fit their shape

    def summary(self):
        e = self.expected
        sensors = ", ".join(map(str, e.sensors)) or "?"
        obs = f"[1, {e.obs_width}] ({sensors})" if e.obs_width is not None else "?"
        mask = f"[1, {e.mask_length}]" if e.mask_length is not None else "?"
        logits = f"{e.logits} ({e.layout})" if e.logits is not None else e.layout
        return (f"skill {e.skill} ({e.kind}): {self.shown}: takes {contract.OBSERVATION_INPUT} "
                f"{contract.OBSERVATION_DTYPE} {obs}, {contract.MASK_INPUT} {contract.MASK_DTYPE} {mask}; "
                f"gives {contract.LOGITS_OUTPUT} of {logits}")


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


def _parts(space):
    kind = type(space).__name__
    return list(space.spaces.values()) if kind == "Dict" else list(space.spaces)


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
        lengths = [logits_layout(part)[0] for part in _parts(space)]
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
        lengths = [logits_layout(part)[0] for part in _parts(space)]
        return None if None in lengths else lengths
    return None


def walk_skills(agent, skill=None):
    """The skills the runtime builds processors for, top (or ``skill``) first, each once."""
    root = agent.get_top_skill() if skill is None else agent.get_node_by_name(skill)
    if root is None:
        raise UnknownSkill(skill, skill_names(agent))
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


class UnknownSkill(ValueError):
    """--skill names no skill of the agent."""

    def __init__(self, skill, names):
        super().__init__(f"the agent has no skill named {skill!r}; its skills: {', '.join(names)}")


def skill_names(agent):
    """The names of the skills reachable from the top skill, top first, each once."""
    names, pending = [], [agent.get_top_skill()]
    while pending:
        node = pending.pop(0)
        if node is None or str(node.get_name()) in names:
            continue
        names.append(str(node.get_name()))
        pending += [agent.get_node_by_name(child) for child in node.get_children() or ()]
    return names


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
    if expected.space_kind == "Box":
        expected.means = expected.logits // 2
    expected.mask_length = int(np.prod(mask_space.flatten().shape))
    await processor.init()
    expected.obs_width = int(np.prod(processor.filtered_brindavel_sensor_space.flatten().shape))
    expected.sensors = list(processor.filter_keys)
    return expected
