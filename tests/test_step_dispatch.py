"""The step reaches each operation the way a call through the instance would,
even after the instance, its class, a base class or a module-level name
changes between two steps.

The agent: "top" chooses between the selector "inner" and a controller;
"inner" chooses between the learned skills "left" and "right". The
observation below takes top -> inner -> left. Between a first and a second
step, each case changes one thing the step reads and records that the
second step used the changed thing; the action stays the same.
"""
from __future__ import annotations

import asyncio
import types

import numpy as np
import pytest

import korva_inference.node_common as node_common
from korva_core.agent.skill.skill_controller import SkillController
from korva_core.agent.skill.skill_teacher import SkillTeacher
from korva_core.spaces import Discrete
from korva_core.testing import write_agent_folder
from korva_inference.actor_node import ActorNode
from korva_inference.agent_runner import AgentRunner
from korva_inference.node_common import BaseSkillProcessor
from korva_inference.route_node import RouteNode
from models import constant_policy, linear_policy

SENSORS = ({"name": "obs", "shape": [4], "low": -1.0, "high": 1.0},)
TO_LEFT = {"obs": np.array([0.9, -0.9, 0.5, -0.5])}


class Idle(SkillController):
    async def compute_action(self, obs, previous_action):
        return 0


def write_policies(entry, checkpoint_dir):
    path = checkpoint_dir / f"{entry['name']}.onnx"
    if entry["name"] == "top":
        linear_policy(path, np.array([[1, 0], [0, 1], [0, 0], [0, 0]], np.float32), np.zeros(2))
    elif entry["name"] == "inner":
        linear_policy(path, np.array([[0, 0], [0, 0], [1, 0], [0, 1]], np.float32), np.zeros(2))
    elif entry["name"] in ("left", "right"):
        constant_policy(path, [0.0, 0.0, 5.0], 4)


@pytest.fixture(scope="module")
def agent_folder(tmp_path_factory):
    def skill(name):
        return {"name": name, "kind": "skill", "action_space": Discrete(3),
                "checkpoint": f"checkpoints/{name}"}

    skills = [skill("left"), skill("right"),
              {"name": "idle", "kind": "controller", "action_space": Discrete(3),
               "controller": Idle},
              {"name": "inner", "kind": "selector", "children": ["left", "right"],
               "checkpoint": "checkpoints/inner"},
              {"name": "top", "kind": "selector", "children": ["inner", "idle"],
               "checkpoint": "checkpoints/top"}]
    return write_agent_folder(tmp_path_factory.mktemp("agent"), skills=skills, top_skill="top",
                              sensors=SENSORS, checkpoint_writer=write_policies)


def recording(seen, tag, operation):
    """An async stand-in for `operation` that records `tag` and calls it."""
    async def recorded(*args, **kwargs):
        seen.append(tag)
        return await operation(*args, **kwargs)
    return recorded


class RecordingTeacher(SkillTeacher):
    def __init__(self, seen):
        super().__init__()
        self.seen = seen

    async def transform_action(self, obs, action):
        self.seen.append("property teacher")
        return action


def swap_class(processor, base):
    """Give `processor` a fresh, empty subclass of `base` as its class."""
    processor.__class__ = type("Swapped" + base.__name__, (base,), {})
    return type(processor)


# name -> (prepare(processors), change(processors, seen) -> undo or None, tag expected)
# `processors` maps "top", "inner" and "left" to their processors.
def _instance_execute(p, seen):
    p["left"]._execute = recording(seen, "leaf _execute", p["left"]._execute)


def _class_execute_added(p, seen):
    cls = type(p["left"])
    cls._execute = lambda self, *a, **k: recording(seen, "class _execute", ActorNode._execute)(
        self, *a, **k)


def _selector_choice_on_instance(p, seen):
    p["inner"]._get_selector_action = recording(seen, "selector choice",
                                                p["inner"]._get_selector_action)


def _selector_mask_added(p, seen):
    type(p["inner"]).compute_action_mask = lambda self, *a: recording(
        seen, "selector mask", RouteNode.compute_action_mask)(self, *a)


def _selector_sensors_added(p, seen):
    type(p["top"]).process_sim_sensors = lambda self, *a, **k: recording(
        seen, "selector sensors", RouteNode.process_sim_sensors)(self, *a, **k)


def _leaf_sensors_added(p, seen):
    type(p["left"]).process_sim_sensors = lambda self, *a, **k: recording(
        seen, "leaf sensors", BaseSkillProcessor.process_sim_sensors)(self, *a, **k)


def _leaf_action_added(p, seen):
    type(p["left"]).process_action = lambda self, *a, **k: recording(
        seen, "leaf action", BaseSkillProcessor.process_action)(self, *a, **k)


def _teacher_property(p, seen):
    type(p["left"]).teacher = property(lambda self: RecordingTeacher(seen))


def _getattribute_added(p, seen):
    def getattribute(self, name):
        if name == "onnx_engine":
            seen.append("getattribute")
        return object.__getattribute__(self, name)
    type(p["left"]).__getattribute__ = getattribute


def _decode_added(p, seen):
    def decode(self, logits, space, offset=0):
        seen.append("decode")
        return ActorNode._decode_action_dist_inputs(self, logits, space, offset)
    type(p["left"])._decode_action_dist_inputs = decode


def _module_name_replaced(p, seen):
    plain = node_common.space_utils
    replaced = types.SimpleNamespace(**vars(plain))

    def filter_sample(*args):
        seen.append("module name")
        return plain.filter_sample(*args)
    replaced.filter_sample = filter_sample
    node_common.space_utils = replaced
    return lambda: setattr(node_common, "space_utils", plain)


def _class_mask_form_replaced(p, seen):
    plain = BaseSkillProcessor.__dict__["_format_action_mask_for_onnx"]

    def form(mask):
        seen.append("mask form")
        return plain.__func__(mask)
    BaseSkillProcessor._format_action_mask_for_onnx = staticmethod(form)
    return lambda: setattr(BaseSkillProcessor, "_format_action_mask_for_onnx", plain)


def _leaf_swapped(p):
    swap_class(p["left"], ActorNode)


def _inner_swapped(p):
    swap_class(p["inner"], RouteNode)


def _top_swapped(p):
    swap_class(p["top"], RouteNode)


CASES = {
    "instance attribute replaces a learned skill's _execute": (None, _instance_execute, "leaf _execute"),
    "_execute added to the learned skill's class": (_leaf_swapped, _class_execute_added, "class _execute"),
    "instance attribute replaces a selector's choice": (None, _selector_choice_on_instance, "selector choice"),
    "compute_action_mask added to a selector's class": (_inner_swapped, _selector_mask_added, "selector mask"),
    "process_sim_sensors added to the root selector's class": (_top_swapped, _selector_sensors_added, "selector sensors"),
    "process_sim_sensors added to a learned skill's class": (_leaf_swapped, _leaf_sensors_added, "leaf sensors"),
    "process_action added to a learned skill's class": (_leaf_swapped, _leaf_action_added, "leaf action"),
    "teacher becomes a property of the class": (_leaf_swapped, _teacher_property, "property teacher"),
    "the class gains __getattribute__": (_leaf_swapped, _getattribute_added, "getattribute"),
    "decoding added to the learned skill's class": (_leaf_swapped, _decode_added, "decode"),
    "a module-level name is replaced": (None, _module_name_replaced, "module name"),
    "the base class's mask form is replaced": (None, _class_mask_form_replaced, "mask form"),
}


@pytest.mark.parametrize("name", CASES)
def test_a_change_between_steps_is_seen_by_the_next_step(agent_folder, name):
    prepare, change, tag = CASES[name]

    async def scenario():
        runner = AgentRunner()
        await runner.load_agent(str(agent_folder))
        await runner.package()
        top = runner.skill_processor
        inner = top.child_skill_processors[0]
        processors = {"top": top, "inner": inner, "left": inner.child_skill_processors[0]}
        if prepare:
            prepare(processors)
        seen = []
        first = await runner.execute(TO_LEFT)
        assert seen == []
        undo = change(processors, seen)
        try:
            second = await runner.execute(TO_LEFT)
        finally:
            if undo:
                undo()
            await runner.close()
        return first, second, seen

    first, second, seen = asyncio.run(scenario())
    assert int(first) == int(second) == 2
    assert tag in seen
