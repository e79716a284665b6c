"""A task dropped at any suspension of any operation is collected.

The sweep drives each coroutine operation of the package (loading, packaging,
a processor's creation and initialisation, a step through the runner, a
selector's step asking for the teacher dictionary, its `process_action`,
`step`, `reset`, `close`; learned skills, a controller, a selector; local
and remote teachers and perceptors) and counts the suspensions on the way: every awaitable that an
agent, teacher, controller, perceptor, remote manager or the version look-up
hands the package suspends once. For each k it runs the operation again up
to its k-th suspension, where the object whose awaitable it is keeps a new
future on itself and waits on it, then drops the task with its loop.

Every object handed to the operation (sensors, masks, the step's info and
action, the teacher-dictionary flag, the agent) refers back to the runner.
So a frame that holds any of them, or the waiting object, where the
collector cannot see it keeps the whole cycle (task, frames, runner, agent,
processors, teachers, the future) alive, and the case fails with the
suspension's label. A new await point in the package is a new k: no case is
written for it.
"""
from __future__ import annotations

import asyncio
import gc
import itertools
import weakref
from dataclasses import dataclass
from typing import Callable, Optional

import numpy as np
import pytest

import korva_core.utils.plugin_util as plugin_util
from korva_core import Skill, SkillSelector
from korva_core.agent.agent import Agent
from korva_core.agent.perceptor import Perceptor, PerceptorImpl
from korva_core.agent.sensor import Sensor
from korva_core.agent.skill.skill_controller import SkillController
from korva_core.agent.skill.skill_teacher import SkillTeacher
from korva_core.networking.config.skill_processor_context import SkillProcessorContext
from korva_core.spaces import Dict, Discrete
from korva_inference.actor_node import ActorNode
from korva_inference.agent_runner import AgentRunner
from korva_inference.nodesmith import create_actor_node
from korva_inference.route_node import RouteNode
from models import constant_policy, linear_policy

OBS_DIM = 4
WALK_WEIGHTS = np.arange(OBS_DIM * 3, dtype=np.float32).reshape(OBS_DIM, 3) / 10.0
MAX_LOOP_TURNS = 200


class Sweep:
    """Counts the suspensions; at the `stop_at`-th, the awaiting object keeps a
    future on itself and waits on it. Holds nothing of the cycle strongly."""

    def __init__(self, stop_at: int):
        self.stop_at = stop_at
        self.count = 0
        self.labels: list[str] = []
        self.stopped_at: Optional[str] = None
        self.made: list[weakref.ref] = []

    async def suspend(self, owner, label: str):
        self.labels.append(label)
        k, self.count = self.count, self.count + 1
        if k != self.stop_at:
            await asyncio.sleep(0)  # a real suspension, counted
            return
        future = owner.kept_future = asyncio.get_running_loop().create_future()
        RUNNER().kept_future = future  # whatever reaches the runner reaches the task
        self.made.append(weakref.ref(future))
        self.stopped_at = label
        await future

    def track(self, obj):
        self.made.append(weakref.ref(obj))


SWEEP: Optional[Sweep] = None
RUNNER: Callable[[], Optional[AgentRunner]] = lambda: None


class SweptTeacher(SkillTeacher):
    label = "?"

    def __init__(self):
        SWEEP.track(self)

    async def filtered_sensor_space(self):
        await SWEEP.suspend(self, f"{self.label}.filtered_sensor_space")

    async def transform_sensors(self, obs, previous_action):
        await SWEEP.suspend(self, f"{self.label}.transform_sensors")
        return obs

    async def compute_action_mask(self, obs, previous_action):
        await SWEEP.suspend(self, f"{self.label}.compute_action_mask")

    async def transform_action(self, obs, action):
        await SWEEP.suspend(self, f"{self.label}.transform_action")
        return action

    async def compute_reward(self, obs, action, sim_reward):
        await SWEEP.suspend(self, f"{self.label}.compute_reward")
        return 1.0

    async def compute_success_criteria(self, obs, action):
        await SWEEP.suspend(self, f"{self.label}.compute_success_criteria")
        return False

    async def compute_termination(self, obs, action):
        await SWEEP.suspend(self, f"{self.label}.compute_termination")
        return False

    async def reset(self):
        await SWEEP.suspend(self, f"{self.label}.reset")


class WalkTeacher(SweptTeacher):
    label = "walk"


class TopTeacher(SweptTeacher):
    label = "top"


class HoldController(SkillController):
    def __init__(self):
        SWEEP.track(self)

    async def filtered_sensor_space(self):
        await SWEEP.suspend(self, "hold.filtered_sensor_space")

    async def compute_action(self, obs, previous_action):
        await SWEEP.suspend(self, "hold.compute_action")
        return 2

    async def reset(self):
        await SWEEP.suspend(self, "hold.reset")


class SensePerceptor(PerceptorImpl):
    def __init__(self):
        SWEEP.track(self)

    async def get_output_space(self):
        await SWEEP.suspend(self, "sense.get_output_space")
        return Dict({})

    async def perceive(self, sensors):
        await SWEEP.suspend(self, "sense.perceive")
        return {}

    async def reset(self):
        await SWEEP.suspend(self, "sense.reset")


class SweptAgent(Agent):
    async def init(self):
        await SWEEP.suspend(self, "agent.init")
        await super().init()


async def swept_version(target):
    await SWEEP.suspend(RUNNER(), "version")
    return "1.0.0"


def sweep_manager(manager, name):
    create, stop = manager.create_with_client, manager.stop_all

    async def create_with_client(*args, **kwargs):
        await SWEEP.suspend(manager, f"{name}.create_with_client")
        return await create(*args, **kwargs)

    async def stop_all():
        await SWEEP.suspend(manager, f"{name}.stop_all")
        await stop()

    manager.create_with_client = create_with_client
    manager.stop_all = stop_all


# --- what the operations are handed: each refers back to the runner ---------------------


class Sensors(dict):
    pass


class Mask(np.ndarray):
    pass


class Action(int):
    pass


class Flag:
    def __bool__(self):
        return True


def referring_back(obj, runner):
    obj.runner = runner
    return obj


def make_agent(checkpoints, remote):
    walk = Skill("walk", Discrete(3), checkpoint_uri=str(checkpoints / "walk"),
                 teacher_cls=WalkTeacher, remote=remote)
    hold = Skill("hold", Discrete(3), teacher_cls=HoldController, controller=True,
                 remote=remote)
    top = SkillSelector("top", children=["walk", "hold"],
                        checkpoint_uri=str(checkpoints / "top"), teacher_cls=TopTeacher)
    return SweptAgent("agent", [Sensor("obs", -1.0, 1.0, [OBS_DIM])], [walk, hold, top], "top",
                      [Perceptor("sense", SensePerceptor, remote=remote)])


def make_runner():
    runner = AgentRunner()
    relay = runner.network_mgr
    relay.remote_skill_mgr.proxy_cls = WalkTeacher
    relay.remote_controller_mgr.proxy_cls = HoldController
    relay.remote_perceptor_mgr.proxy_cls = SensePerceptor
    for manager, name in ((relay.sim_mgr, "sim_mgr"), (relay.remote_skill_mgr, "skill_mgr"),
                          (relay.remote_perceptor_mgr, "perceptor_mgr"),
                          (relay.remote_controller_mgr, "controller_mgr")):
        sweep_manager(manager, name)
    return runner


# --- the operations --------------------------------------------------------------------


@dataclass
class Operation:
    name: str
    # The skill packaged first; "init": the agent initialised only; "": not even that.
    root: str
    start: Callable  # (runner, agent, skill name) -> the coroutine
    # The agent's sensors are known once it is initialised: a processor
    # made before fails once the agent's init is over (the sweep ends there).
    fails_after_agent_init: bool = False

    def id(self, remote):
        return f"{self.name}({self.root or 'unpackaged'}, {'remote' if remote else 'local'})"


def sensors(runner):
    return referring_back(Sensors(obs=np.array([0.5, -0.5, 0.25, 0.0])), runner)


def mask(runner, size):
    return referring_back(np.ones(size).view(Mask), runner)


def context(runner, agent, name):
    return SkillProcessorContext(agent=agent, skill=agent.get_node_by_name(name),
                                 network_mgr=runner.network_mgr)


def step(runner, root):
    info = {"action_mask": mask(runner, 3 if root == "walk" else 2)}
    return runner.skill_processor.step(sensors(runner), 0.5, False, False, info,
                                       referring_back(Action(1), runner))


OPERATIONS = [
    Operation("load_agent", "", lambda r, a, root: r.load_agent(a)),
    Operation("package", "", lambda r, a, root: r.package(a, skill="top")),
    # a learned skill initialises the agent; a selector's children see it initialised
    Operation("create_actor_node", "", lambda r, a, root: create_actor_node(
        context(r, a, "walk")), fails_after_agent_init=True),
    Operation("create_actor_node", "init", lambda r, a, root: create_actor_node(
        context(r, a, "top"))),
    Operation("RouteNode.init", "init", lambda r, a, root: RouteNode(context(r, a, "top")).init()),
    *[Operation("execute", root, lambda r, a, root: r.execute(
        sensors(r), sim_action_mask=mask(r, 3 if root != "top" else 2)))
      for root in ("walk", "hold", "top")],
    *[Operation("_execute as teacher dict", root, lambda r, a, root: r.skill_processor._execute(
        sensors(r), mask(r, 3 if root != "top" else 2),
        return_as_teacher_dict=referring_back(Flag(), r)))
      for root in ("walk", "top")],
    *[Operation("step", root, lambda r, a, root: step(r, root)) for root in ("walk", "top")],
    # a selector's process_action runs the chosen child
    Operation("process_action", "top", lambda r, a, root: r.skill_processor.process_action(
        sensors(r), {}, referring_back(Action(0), r), mask(r, 3))),
    Operation("reset", "top", lambda r, a, root: r.skill_processor.reset()),
    Operation("close", "top", lambda r, a, root: r.close()),
]
CASES = [(op, remote) for op in OPERATIONS for remote in (False, True)]


@pytest.fixture(scope="module")
def checkpoints(tmp_path_factory):
    root = tmp_path_factory.mktemp("checkpoints")
    (root / "walk").mkdir()
    (root / "top").mkdir()
    linear_policy(root / "walk" / "walk.onnx", WALK_WEIGHTS, [0.0, 0.1, 0.2])
    constant_policy(root / "top" / "top.onnx", [5.0, 1.0], OBS_DIM)
    return root


@pytest.fixture
def versions(monkeypatch):
    monkeypatch.setattr(plugin_util, "get_korva_version", swept_version)


def processors_alive():
    return sum(isinstance(o, (RouteNode, ActorNode)) for o in gc.get_objects())


def drop_at(op, remote, checkpoints, k):
    """Run `op` up to its k-th suspension and drop it there: the label of that
    suspension and weak references to what must then be collected; (None,
    labels) when the operation finished first."""
    global SWEEP, RUNNER
    SWEEP = sweep = Sweep(stop_at=-1)
    agent = make_agent(checkpoints, remote)
    runner = make_runner()
    RUNNER = weakref.ref(runner)
    referring_back(agent, runner)
    loop = asyncio.new_event_loop()
    loop.set_exception_handler(lambda loop, context: None)  # "Task was destroyed but ..."
    try:
        if op.root == "init":
            loop.run_until_complete(agent.init())
        elif op.root:
            loop.run_until_complete(runner.package(agent, skill=op.root))
        sweep.stop_at = sweep.count + k

        async def run_to_stop():
            task = loop.create_task(op.start(runner, agent, op.root))
            for _ in range(MAX_LOOP_TURNS):
                if sweep.stopped_at or task.done():
                    break
                await asyncio.sleep(0)
            return task

        task = loop.run_until_complete(run_to_stop())
        if task.done():
            if not (op.fails_after_agent_init and "agent.init" in sweep.labels):
                task.result()  # an operation that fails on the way is a failure here
            return None, sweep.labels
        assert sweep.stopped_at, f"neither stopped nor finished: {sweep.labels}"
        refs = [weakref.ref(task), weakref.ref(agent), weakref.ref(runner)] + sweep.made
        return sweep.stopped_at, refs
    finally:
        loop.close()
        SWEEP, RUNNER = None, lambda: None


@pytest.mark.parametrize("op, remote", CASES, ids=[op.id(remote) for op, remote in CASES])
def test_a_task_dropped_at_any_suspension_is_collected(op, remote, checkpoints, versions):
    gc.collect()  # what earlier tests left to the collector
    alive_before = processors_alive()
    kept = []
    for k in itertools.count():
        label, refs = drop_at(op, remote, checkpoints, k)
        if label is None:
            break
        gc.collect()
        alive = [ref() for ref in refs if ref() is not None]
        if alive:
            kept.append(f"suspension {k} ({label}): {sorted({type(o).__name__ for o in alive})}")
        del alive
    assert k > 0, f"{op.id(remote)} never suspended: {refs}"
    assert kept == []
    gc.collect()
    assert processors_alive() == alive_before
