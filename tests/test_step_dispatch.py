"""The step reaches each operation the way a call through the instance would,
even after the instance, its class, a base class or a module-level name
changes between two steps, or before the first step of the process.

The agent: "top" chooses between the selector "inner" and a controller;
"inner" chooses between the learned skills "left" and "right". The
observation below takes top -> inner -> left. Between a first and a second
step, each case changes one thing the step reads and records that the
second step used the changed thing; the action stays the same. The cases
that change a class before the first step run in a fresh interpreter each.
"""
from __future__ import annotations

import asyncio
import gc
import json
import subprocess
import sys
import textwrap
import types
import weakref
from pathlib import Path

import numpy as np
import pytest

import korva_inference.node_common as node_common
from korva_core.agent.skill.skill_controller import SkillController
from korva_core.agent.skill.skill_teacher import SkillTeacher
from korva_core.spaces import Discrete
from korva_core.testing import write_agent_folder
from korva_inference.actor_node import ActorNode
from korva_inference.agent_runner import AgentRunner
from korva_inference.graph_runtime import GraphRuntime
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


def recording_sync(seen, tag, operation):
    """A plain stand-in for `operation` that records `tag` and calls it."""
    def recorded(*args, **kwargs):
        seen.append(tag)
        return operation(*args, **kwargs)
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


# The names by which a step reaches the package's own operations.
OWN_OPERATIONS = {"_execute", "process_sim_sensors", "compute_action_mask", "process_action",
                  "_decode_action_dist_inputs", "_get_selector_action",
                  "get_action_dist_inputs", "infer"}


def _getattribute_on_own_operations(p, seen, cls):
    def getattribute(self, name):
        if name in OWN_OPERATIONS:
            seen.append("getattribute " + name)
        return object.__getattribute__(self, name)
    cls.__getattribute__ = getattribute


def _leaf_getattribute(p, seen):
    _getattribute_on_own_operations(p, seen, type(p["left"]))


def _engine_getattribute(p, seen):
    _getattribute_on_own_operations(p, seen, type(p["engine"]))


def _engine_class_swapped(p, seen):
    class Recorded(GraphRuntime):
        def infer(self, *args, **kwargs):
            seen.append("swapped engine class")
            return super().infer(*args, **kwargs)
    p["engine"].__class__ = Recorded


def _engine_infer_replaced(p, seen):
    p["engine"].infer = recording_sync(seen, "engine infer", p["engine"].infer)


def _engine_swapped(p):
    swap_class(p["engine"], GraphRuntime)


def _class_mask_form_reinitialised(p, seen):
    # staticmethod.__init__ puts another function in the very same object.
    static = BaseSkillProcessor.__dict__["_format_action_mask_for_onnx"]
    plain = static.__func__

    def form(mask):
        seen.append("mask form in place")
        return plain(mask)
    static.__init__(form)
    return lambda: static.__init__(plain)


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
    "the base class's mask form is replaced inside its static method":
        (None, _class_mask_form_reinitialised, "mask form in place"),
    "__getattribute__ on a learned skill's subclass sees its operations":
        (_leaf_swapped, _leaf_getattribute, "getattribute process_sim_sensors"),
    "__getattribute__ on an engine's subclass sees its operations":
        (_engine_swapped, _engine_getattribute, "getattribute infer"),
    "the engine's __class__ is swapped": (None, _engine_class_swapped, "swapped engine class"),
    "the engine's infer is replaced between steps": (None, _engine_infer_replaced, "engine infer"),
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
        left = inner.child_skill_processors[0]
        processors = {"top": top, "inner": inner, "left": left, "engine": left.onnx_engine}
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


# --- nothing changed: the package's own operations run directly -------------------------

DIRECTLY_RUN = {
    "ActorNode._execute", "ActorNode._decode_action_dist_inputs",
    "RouteNode._execute", "RouteNode.process_sim_sensors", "RouteNode.compute_action_mask",
    "RouteNode._get_selector_action",
    "BaseSkillProcessor.process_sim_sensors", "BaseSkillProcessor.compute_action_mask",
    "BaseSkillProcessor.process_action", "BaseSkillProcessor._format_action_mask_for_onnx",
    "BaseSkillProcessor._format_action_mask_for_combine", "BaseSkillProcessor._align_mask_length",
    "GraphRuntime.infer", "GraphRuntime.get_action_dist_inputs",
}


def test_with_nothing_changed_every_own_operation_runs_directly(agent_folder):
    """Running an operation directly gives what the call through the instance
    gives, so only this test notices when the direct path stops being taken
    (the step top -> inner -> left passes every operation)."""
    async def scenario():
        runner = AgentRunner()
        await runner.load_agent(str(agent_folder))
        await runner.package()
        before = node_common._direct_runs()
        action = await runner.execute(TO_LEFT)
        after = node_common._direct_runs()
        await runner.close()
        return action, before, after

    action, before, after = asyncio.run(scenario())
    assert int(action) == 2
    assert set(after) == DIRECTLY_RUN
    assert {name for name in after if after[name] > before[name]} == DIRECTLY_RUN


# --- before the first step of the process ----------------------------------------------
#
# Each case runs in a fresh interpreter: `setup` runs before the package's
# modules that build processors are imported (the case may change the class
# or the module those import) and before the first step; it records through
# `wrap(tag, function)`, which calls `function` after noting `tag`. Two steps
# follow; both take the same path, so each records the tag.

def _wrap_on_class(module, cls, name, tag):
    return f"""
        from {module} import {cls}
        {cls}.{name} = wrap("{tag}", {cls}.__dict__["{name}"])
    """


BEFORE_FIRST_STEP = {
    "ActorNode._execute wrapped": (
        _wrap_on_class("korva_inference.actor_node", "ActorNode", "_execute", "execute"),
        "execute"),
    "ActorNode._decode_action_dist_inputs wrapped": (
        _wrap_on_class("korva_inference.actor_node", "ActorNode", "_decode_action_dist_inputs",
                       "decode"),
        "decode"),
    "GraphRuntime.get_action_dist_inputs wrapped": (
        _wrap_on_class("korva_inference.graph_runtime", "GraphRuntime", "get_action_dist_inputs",
                       "logits"),
        "logits"),
    "GraphRuntime.infer wrapped": (
        _wrap_on_class("korva_inference.graph_runtime", "GraphRuntime", "infer", "infer"),
        "infer"),
    "BaseSkillProcessor.process_sim_sensors wrapped": (
        _wrap_on_class("korva_inference.node_common", "BaseSkillProcessor", "process_sim_sensors",
                       "sensors"),
        "sensors"),
    "BaseSkillProcessor.compute_action_mask wrapped": (
        _wrap_on_class("korva_inference.node_common", "BaseSkillProcessor", "compute_action_mask",
                       "mask"),
        "mask"),
    "BaseSkillProcessor.process_action wrapped": (
        _wrap_on_class("korva_inference.node_common", "BaseSkillProcessor", "process_action",
                       "action"),
        "action"),
    "the core library's class decorator wraps _execute in place": ("""
        import korva_core.decorators.ensure_is_initialized as decorators
        def ensure_cls_is_initialized(cls):
            cls._execute = wrap("decorated " + cls.__name__, cls.__dict__["_execute"])
            return cls
        decorators.ensure_cls_is_initialized = ensure_cls_is_initialized
    """, "decorated ActorNode"),
    "a subclass of BaseSkillProcessor put in its module": ("""
        import korva_inference.actor_node, korva_inference.route_node  # keep their base
        import korva_inference.node_common as node_common
        class Processor(node_common.BaseSkillProcessor):
            _format_action_mask_for_onnx = staticmethod(wrap(
                "subclass mask form",
                node_common.BaseSkillProcessor._format_action_mask_for_onnx))
        node_common.BaseSkillProcessor = Processor
    """, "subclass mask form"),
    "a subclass of GraphRuntime put in its module": ("""
        import korva_inference.graph_runtime as graph_runtime  # before the processors take it
        class Runtime(graph_runtime.GraphRuntime):
            def infer(self, observation, action_mask=None):
                note("subclass infer")
                return super().infer(observation, action_mask)
        graph_runtime.GraphRuntime = Runtime
    """, "subclass infer"),
}

FRESH_INTERPRETER = """
import asyncio, json, sys
import numpy as np

seen = []

def note(tag):
    seen.append(tag)

def wrap(tag, function):
    def wrapped(*args, **kwargs):
        note(tag)
        return function(*args, **kwargs)
    return wrapped

{setup}

from korva_inference.agent_runner import AgentRunner

async def main():
    runner = AgentRunner()
    await runner.load_agent(sys.argv[1])
    await runner.package()
    actions = [int(await runner.execute({{"obs": np.array({obs})}})) for _ in range(2)]
    await runner.close()
    print(json.dumps({{"actions": actions, "seen": seen}}))

asyncio.run(main())
"""


@pytest.mark.parametrize("name", BEFORE_FIRST_STEP)
def test_a_change_before_the_first_step_is_seen_by_every_step(agent_folder, name):
    setup, tag = BEFORE_FIRST_STEP[name]
    script = FRESH_INTERPRETER.format(setup=textwrap.dedent(setup),
                                      obs=TO_LEFT["obs"].tolist())
    done = subprocess.run([sys.executable, "-c", script, str(agent_folder)], capture_output=True,
                          text=True, timeout=120, cwd=Path(__file__).parent)
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout.splitlines()[-1])
    assert result["actions"] == [2, 2]
    assert result["seen"].count(tag) >= 2


# --- teachers are reached through the interpreter's own look-up ---------------------------

def leaf_runner(agent_folder):
    """A packaged runner and its learned skill "left"."""
    async def package():
        runner = AgentRunner()
        await runner.load_agent(str(agent_folder))
        await runner.package()
        return runner, runner.skill_processor.child_skill_processors[0].child_skill_processors[0]
    return package()


def test_a_dropped_teacher_class_is_collected(agent_folder):
    async def run_with_a_teacher_of_its_own():
        runner, left = await leaf_runner(agent_folder)

        class Dropped(SkillTeacher):  # super() puts the class in the methods' closures
            async def transform_sensors(self, obs, previous_action):
                return await super().transform_sensors(obs, previous_action)

            async def compute_action_mask(self, obs, previous_action):
                return await super().compute_action_mask(obs, previous_action)

            async def transform_action(self, obs, action):
                return await super().transform_action(obs, action)

        left.teacher = Dropped()
        for _ in range(3):
            assert int(await runner.execute(TO_LEFT)) == 2
        await runner.close()
        return weakref.ref(Dropped)

    teacher_class = asyncio.run(run_with_a_teacher_of_its_own())
    gc.collect()
    assert teacher_class() is None


def test_each_step_runs_the_method_of_the_teacher_it_has(agent_folder):
    # On 3.10, sys._clear_type_cache() restarts the interpreter's version
    # tags, so a new class at a freed class's address may carry its old tag.
    async def steps():
        runner, left = await leaf_runner(agent_folder)
        ran = []
        for i in range(20):
            class Teacher(SkillTeacher):
                async def transform_action(self, obs, action, i=i):
                    ran.append(i)
                    return action
            left.teacher = Teacher()
            del Teacher
            gc.collect()
            sys._clear_type_cache()
            await runner.execute(TO_LEFT)
        await runner.close()
        return ran

    assert asyncio.run(steps()) == list(range(20))
