"""Cancellation and teardown of every coroutine operation.

One agent serves every case: a selector "top" (with a teacher) over a learned
skill "walk" (teacher, linear policy) and a controller "hold", optionally
with a perceptor "sense"; any of them may be remote, served by the default
AsyncRelay. Every teacher, controller, perceptor, remote manager, the version
lookup and the agent's init pass through a checkpoint that first yields to
the loop and, when it is the gate's point, waits on a fresh future until it
is cancelled. A case names the operation and the point where it is
cancelled; the checks are the same for all:

* the CancelledError that leaves the operation is the very object the loop
  threw in at the point (with its message);
* nothing is logged from the cancellation on (root logger, every level);
* no task is left behind, and a half-built processor tree is not kept;
* once the runner is dropped, the agent, every teacher, controller,
  perceptor, processor and future made for the case is collected.
"""
from __future__ import annotations

import asyncio
import gc
import logging
import sys
import weakref
from dataclasses import dataclass, field
from typing import Optional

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
from korva_inference.graph_runtime import GraphRuntime
from korva_inference.nodesmith import create_actor_node
from korva_inference.route_node import RouteNode
from models import constant_policy, linear_policy

OBS_DIM = 4
SIM_SENSORS = {"obs": np.array([0.5, -0.5, 0.25, 0.0])}
WALK_WEIGHTS = np.arange(OBS_DIM * 3, dtype=np.float32).reshape(OBS_DIM, 3) / 10.0
TIMEOUT = 10


# --- the gate ------------------------------------------------------------------------


class Gate:
    """Where an operation is stopped: `points` holds checkpoint labels.

    Arriving there, a coroutine waits on a new future of the running loop;
    what is thrown into it (CancelledError, GeneratorExit) is kept in `seen`.
    Every gated object made while the gate is installed is kept in `made`
    (weakly), and so is every future.
    """

    def __init__(self):
        self.points = ()
        self.arrivals = 0
        self.seen = []
        self.made = []
        self.futures = []
        self.passed = []  # every checkpoint label reached, in order

    async def checkpoint(self, label):
        self.passed.append(label)
        await asyncio.sleep(0)  # a real suspension, whatever the point
        if label not in self.points:
            return
        future = asyncio.get_running_loop().create_future()
        self.futures.append(weakref.ref(future))
        self.arrivals += 1
        try:
            await future
        except BaseException as e:
            self.seen.append(e)
            raise

    def forget(self):
        """Start a new round: nothing seen, made or waited for yet."""
        self.arrivals = 0
        for record in (self.seen, self.made, self.futures, self.passed):
            record.clear()

    def track(self, obj):
        self.made.append(weakref.ref(obj))


GATE: Optional[Gate] = None


async def checkpoint(label):
    await GATE.checkpoint(label)


class GatedTeacher(SkillTeacher):
    label = "?"

    def __init__(self):
        GATE.track(self)

    async def filtered_sensor_space(self):
        await checkpoint(f"{self.label}.filtered_sensor_space")
        return None

    async def transform_sensors(self, obs, previous_action):
        await checkpoint(f"{self.label}.transform_sensors")
        return obs

    async def compute_action_mask(self, obs, previous_action):
        await checkpoint(f"{self.label}.compute_action_mask")
        return None

    async def transform_action(self, obs, action):
        await checkpoint(f"{self.label}.transform_action")
        return action

    async def compute_reward(self, obs, action, sim_reward):
        await checkpoint(f"{self.label}.compute_reward")
        return 1.0

    async def compute_termination(self, obs, action):
        await checkpoint(f"{self.label}.compute_termination")
        return False

    async def reset(self):
        await checkpoint(f"{self.label}.reset")


class WalkTeacher(GatedTeacher):
    label = "walk"


class TopTeacher(GatedTeacher):
    label = "top"


class HoldController(SkillController):
    def __init__(self):
        GATE.track(self)

    async def filtered_sensor_space(self):
        await checkpoint("hold.filtered_sensor_space")
        return None

    async def compute_action(self, obs, previous_action):
        await checkpoint("hold.compute_action")
        return 2

    async def reset(self):
        await checkpoint("hold.reset")


class SensePerceptor(PerceptorImpl):
    def __init__(self):
        GATE.track(self)

    async def get_output_space(self):
        await checkpoint("sense.get_output_space")
        return Dict({})

    async def perceive(self, sensors):
        await checkpoint("sense.perceive")
        return {}

    async def reset(self):
        await checkpoint("sense.reset")


class GatedAgent(Agent):
    async def init(self):
        await checkpoint("agent.init")
        await super().init()


async def gated_version(target):
    await checkpoint("version")
    return "1.0.0"


def gate_manager(manager, name):
    """Route a relay manager's operations through checkpoints."""
    create, stop = manager.create_with_client, manager.stop_all

    async def create_with_client(*args, **kwargs):
        await checkpoint(f"{name}.create_with_client")
        return await create(*args, **kwargs)

    async def stop_all():
        await checkpoint(f"{name}.stop_all")
        await stop()

    manager.create_with_client = create_with_client
    manager.stop_all = stop_all


@pytest.fixture(scope="module")
def checkpoints(tmp_path_factory):
    root = tmp_path_factory.mktemp("checkpoints")
    (root / "walk").mkdir()
    (root / "top").mkdir()
    linear_policy(root / "walk" / "walk.onnx", WALK_WEIGHTS, [0.0, 0.1, 0.2])
    constant_policy(root / "top" / "top.onnx", [5.0, 1.0], OBS_DIM)
    return root


@pytest.fixture
def gate(monkeypatch):
    global GATE
    GATE = Gate()
    monkeypatch.setattr(plugin_util, "get_korva_version", gated_version)
    yield GATE
    GATE = None


def make_agent(checkpoints, remote=(), perceptor=False):
    walk = Skill("walk", Discrete(3), checkpoint_uri=str(checkpoints / "walk"),
                 teacher_cls=WalkTeacher, remote="walk" in remote)
    hold = Skill("hold", Discrete(3), teacher_cls=HoldController, controller=True,
                 remote="hold" in remote)
    top = SkillSelector("top", children=["walk", "hold"],
                        checkpoint_uri=str(checkpoints / "top"), teacher_cls=TopTeacher)
    perceptors = None
    if perceptor:
        perceptors = [Perceptor("sense", SensePerceptor, remote="sense" in remote)]
    return GatedAgent("agent", [Sensor("obs", -1.0, 1.0, [OBS_DIM])], [walk, hold, top], "top",
                      perceptors)


def make_runner():
    runner = AgentRunner()
    relay = runner.network_mgr
    relay.remote_skill_mgr.proxy_cls = WalkTeacher
    relay.remote_controller_mgr.proxy_cls = HoldController
    relay.remote_perceptor_mgr.proxy_cls = SensePerceptor
    for manager, name in ((relay.sim_mgr, "sim_mgr"), (relay.remote_skill_mgr, "skill_mgr"),
                          (relay.remote_perceptor_mgr, "perceptor_mgr"),
                          (relay.remote_controller_mgr, "controller_mgr")):
        gate_manager(manager, name)
    return runner


def processors_alive():
    return sum(isinstance(o, (RouteNode, ActorNode, GraphRuntime)) for o in gc.get_objects())


# --- the cases -------------------------------------------------------------------------


@dataclass
class Case:
    """`op` on a runner, stopped at `point`. `skill`: what `package` builds
    (prepared before the op unless the op is package itself)."""

    op: str
    point: object  # a label, or a tuple of labels
    skill: str = "top"
    remote: tuple = ()
    perceptor: bool = False
    stopped: int = 1  # how many coroutines wait at the point when it is cancelled
    id: str = field(default="")

    def __post_init__(self):
        self.id = self.id or f"{self.op}@{self.point}"


def op_call(case, runner, agent):
    """The coroutine of the operation under test."""
    if case.op == "load_agent":
        return runner.load_agent(agent)
    if case.op == "package":
        return runner.package(agent, skill=case.skill)
    if case.op == "create_actor_node":
        return create_actor_node(SkillProcessorContext(
            agent=agent, skill=agent.get_node_by_name(case.skill),
            network_mgr=runner.network_mgr))
    if case.op == "execute":
        return runner.execute(SIM_SENSORS)
    if case.op == "reset":
        return runner.skill_processor.reset()
    if case.op == "step":
        return runner.skill_processor.step(SIM_SENSORS, 0.5, False, False, {}, 1)
    if case.op == "close":
        return runner.close()
    raise AssertionError(case.op)


CASES = [
    Case("load_agent", "agent.init"),
    Case("package", "agent.init"),
    Case("create_actor_node", "agent.init", skill="walk"),  # the processor's own wait
    # the base initialisation, skill by skill
    Case("package", "walk.filtered_sensor_space", skill="walk"),
    Case("package", "hold.filtered_sensor_space", skill="hold"),
    Case("package", "version", skill="walk", remote=("walk",)),
    Case("package", "skill_mgr.create_with_client", skill="walk", remote=("walk",)),
    Case("package", "controller_mgr.create_with_client", skill="hold", remote=("hold",)),
    Case("package", "perceptor_mgr.create_with_client", skill="walk", remote=("sense",),
         perceptor=True),
    Case("package", "sense.get_output_space", skill="walk", perceptor=True),
    # a selector: its own initialisation, then its children built together
    Case("package", "top.filtered_sensor_space"),
    Case("package", "walk.filtered_sensor_space", id="package@child walk, hold built"),
    Case("package", ("walk.filtered_sensor_space", "hold.filtered_sensor_space"), stopped=2,
         id="package@both children"),
    # one step
    Case("execute", "walk.transform_sensors", skill="walk"),
    Case("execute", "walk.compute_action_mask", skill="walk"),
    Case("execute", "walk.transform_action", skill="walk"),
    Case("execute", "sense.perceive", skill="walk", perceptor=True),
    Case("execute", "hold.compute_action", skill="hold"),
    Case("execute", "top.transform_sensors"),
    Case("execute", "top.transform_action"),
    Case("execute", "walk.transform_action", id="execute@child walk.transform_action"),
    Case("step", "walk.compute_reward", skill="walk"),
    # episode boundaries
    Case("reset", "walk.reset", skill="walk", remote=("walk",)),
    Case("reset", "hold.reset", skill="hold", remote=("hold",)),
    Case("reset", "sense.reset", skill="walk", perceptor=True),
    Case("reset", "sense.reset", perceptor=True, stopped=2, id="reset@children together"),
    # the end
    Case("close", "sim_mgr.stop_all"),
    Case("close", "perceptor_mgr.stop_all"),
]


async def prepare(case, runner, agent):
    if case.point != "agent.init":
        await agent.init()
    if case.op not in ("load_agent", "package", "create_actor_node"):
        await runner.package(agent, skill=case.skill)


def cancel_args(message):
    """The args a CancelledError may carry out of a cancellation with
    `message`: before Python 3.11, asyncio.gather answers a cancelled child
    with a CancelledError of its own, without the message."""
    return [(message,)] if sys.version_info >= (3, 11) else [(message,), ()]


async def cancel_at_gate(gate, make_op, message, caplog, stopped=1):
    """Start the operation as a task, wait until `stopped` coroutines wait at
    the gate and cancel it with `message`: the CancelledError that leaves it
    must be one the loop threw in at the gate."""
    caught = []

    async def operation():
        try:
            await make_op()
        except asyncio.CancelledError as e:
            caught.append(e)
            raise

    task = asyncio.ensure_future(operation())
    for _ in range(1000):
        if gate.arrivals >= stopped:
            break
        await asyncio.sleep(0)
    assert gate.arrivals == stopped, gate.passed
    for _ in range(5):  # anything else still under way gets its turn
        await asyncio.sleep(0)
    caplog.clear()
    task.cancel(message)
    with pytest.raises(asyncio.CancelledError):
        await asyncio.wait_for(task, TIMEOUT)
    assert asyncio.all_tasks() == {asyncio.current_task()}
    assert len(caught) == 1
    error = caught[0]
    if error.args == (message,):
        assert any(error is seen for seen in gate.seen), (error, gate.seen)
    else:
        assert error.args in cancel_args(message)
    assert len(gate.seen) == stopped
    assert all(isinstance(e, asyncio.CancelledError) for e in gate.seen)


def run_case(case, checkpoints, gate, caplog):
    """Run one case; weak references to everything it made."""
    agent = make_agent(checkpoints, case.remote, case.perceptor)
    runner = make_runner()
    message = f"stop {case.id}"

    async def main():
        await prepare(case, runner, agent)
        before = runner.skill_processor
        gate.points = (case.point,) if isinstance(case.point, str) else case.point
        await cancel_at_gate(gate, lambda: op_call(case, runner, agent), message, caplog,
                             case.stopped)
        # A cancelled package keeps whatever was packaged before.
        assert runner.skill_processor is before

    asyncio.run(main())
    gc.collect()
    assert [(r.name, r.getMessage()) for r in caplog.records] == []
    refs = [weakref.ref(agent), weakref.ref(runner)] + gate.made + gate.futures
    if runner.skill_processor is not None:
        refs.append(weakref.ref(runner.skill_processor))
    return refs


@pytest.mark.parametrize("case", CASES, ids=[c.id for c in CASES])
def test_cancellation_at_every_await_point(case, checkpoints, gate, caplog):
    caplog.set_level(logging.DEBUG)
    alive_before = processors_alive()
    refs = run_case(case, checkpoints, gate, caplog)
    gate.seen.clear()
    gc.collect()
    assert [ref for ref in refs if ref() is not None] == []
    assert processors_alive() == alive_before


SOAK = [
    Case("execute", "walk.transform_action", id="execute@child walk.transform_action"),
    Case("package", ("walk.filtered_sensor_space", "hold.filtered_sensor_space"), stopped=2,
         id="package@both children"),
    Case("reset", "sense.reset", perceptor=True, stopped=2, id="reset@children together"),
    Case("close", "perceptor_mgr.stop_all"),
]


@pytest.mark.parametrize("case", SOAK, ids=[c.id for c in SOAK])
def test_repeated_cancellation_keeps_objects_and_reference_counts_flat(case, checkpoints, gate,
                                                                       caplog):
    # Milestones logged before each cancellation would pile up in the
    # report's capture; what is logged after a cancellation is checked above.
    caplog.set_level(logging.WARNING)
    agent = make_agent(checkpoints, case.remote, case.perceptor)
    runner = make_runner()

    async def cycles(n):
        for i in range(n):
            gate.points = ()
            gate.forget()
            gate.points = (case.point,) if isinstance(case.point, str) else case.point
            await cancel_at_gate(gate, lambda: op_call(case, runner, agent), f"stop {i}", caplog,
                                 case.stopped)
        gate.forget()

    async def main():
        await prepare(case, runner, agent)
        watched = [o for o in (runner, agent, runner.network_mgr, runner.skill_processor)
                   if o is not None]
        await cycles(20)  # warm up caches
        gc.collect()
        objects = len(gc.get_objects())
        counts = [sys.getrefcount(o) for o in watched]
        await cycles(200)
        gc.collect()
        assert [sys.getrefcount(o) for o in watched] == counts
        assert len(gc.get_objects()) - objects < 100

    asyncio.run(main())
    assert [(r.name, r.getMessage()) for r in caplog.records] == []


# --- coroutines closed or dropped ------------------------------------------------------


class Observation(dict):
    """Sensors that can be watched with a weak reference."""


def abandoned_operations():
    """(label, the gate's point, what to package first or None, make the coroutine)."""

    def context_for(runner, agent, name):
        return SkillProcessorContext(agent=agent, skill=agent.get_node_by_name(name),
                                     network_mgr=runner.network_mgr)

    return [
        ("load_agent", "agent.init", None, lambda r, a, obs: r.load_agent(a)),
        ("package", "walk.filtered_sensor_space", None,
         lambda r, a, obs: r.package(a, skill="walk")),
        ("create_actor_node", "hold.filtered_sensor_space", None,
         lambda r, a, obs: create_actor_node(context_for(r, a, "hold"))),
        ("ActorNode.init", "walk.filtered_sensor_space", None,
         lambda r, a, obs: ActorNode(context_for(r, a, "walk")).init()),
        ("RouteNode.init", "top.filtered_sensor_space", None,
         lambda r, a, obs: RouteNode(context_for(r, a, "top")).init()),
        ("execute", "walk.transform_action", "walk", lambda r, a, obs: r.execute(obs)),
        ("execute selector", "walk.transform_action", "top", lambda r, a, obs: r.execute(obs)),
        ("step", "walk.compute_termination", "walk",
         lambda r, a, obs: r.skill_processor.step(obs, 0.0, False, False, {}, 1)),
        ("reset", "walk.reset", "walk", lambda r, a, obs: r.skill_processor.reset()),
        ("close", "controller_mgr.stop_all", None, lambda r, a, obs: r.close()),
    ]


ABANDONED = abandoned_operations()
HOW = ["close unstarted", "drop unstarted", "close suspended", "drop suspended",
       "interrupt suspended"]


@pytest.mark.parametrize("how", HOW)
@pytest.mark.parametrize("label, point, packaged, make", ABANDONED,
                         ids=[entry[0] for entry in ABANDONED])
def test_closed_or_dropped_coroutines_release_everything(label, point, packaged, make, how,
                                                         checkpoints, gate, caplog):
    caplog.set_level(logging.DEBUG)
    agent = make_agent(checkpoints, remote=("walk",) if label == "reset" else ())
    runner = make_runner()
    obs = Observation(SIM_SENSORS)
    obs_ref = weakref.ref(obs)

    async def main():
        if label != "load_agent":
            await agent.init()
        if packaged:
            await runner.package(agent, skill=packaged)
        def counts():  # load_agent keeps the agent it was given
            return [sys.getrefcount(runner), sys.getrefcount(agent) - (runner.agent is agent)]

        before = counts()
        gate.points = (point,)
        gate.passed.clear()
        coro = make(runner, agent, obs)
        if how.endswith("suspended"):
            while gate.arrivals == 0:
                assert coro.send(None) is None or gate.arrivals == 1
            assert gate.passed[-1] == point
        else:
            assert gate.passed == []  # nothing runs before the first send
        caplog.clear()  # milestones logged on the way to the gate
        thrown_in = GeneratorExit
        if how.startswith("close"):
            coro.close()
        elif how.startswith("interrupt"):
            # Not of the Exception family: passes every guard unchanged and unlogged.
            interrupt = KeyboardInterrupt("stop")
            with pytest.raises(KeyboardInterrupt) as caught:
                coro.throw(interrupt)
            assert caught.value is interrupt
            thrown_in = KeyboardInterrupt
            del caught, interrupt
        if how == "drop unstarted":
            with pytest.warns(RuntimeWarning, match="^coroutine '.*' was never awaited$"):
                del coro
        else:
            del coro
        assert [type(e) for e in gate.seen] == ([thrown_in] if gate.arrivals else [])
        gate.seen.clear()  # its traceback holds the frames it passed
        # Released at once, not left for the collector.
        assert counts() == before
        assert [ref for ref in gate.futures if ref() is not None] == []
        assert asyncio.all_tasks() == {asyncio.current_task()}

    asyncio.run(main())
    assert [(r.name, r.getMessage()) for r in caplog.records] == []
    refs = [weakref.ref(agent), weakref.ref(runner)] + gate.made
    del agent, runner, obs
    gc.collect()
    assert obs_ref() is None
    assert [ref for ref in refs if ref() is not None] == []


# --- cancelled after any number of loop iterations ---------------------------------------


SWEEP = [
    Case("package", "", perceptor=True, remote=("hold", "sense"), id="package selector"),
    Case("execute", "", perceptor=True, remote=("sense",), id="execute selector"),
    Case("reset", "", perceptor=True, remote=("walk", "hold"), id="reset selector"),
    Case("close", "", id="close"),
]


@pytest.mark.parametrize("case", SWEEP, ids=[c.id for c in SWEEP])
def test_cancellation_after_each_number_of_loop_iterations(case, checkpoints, gate, caplog):
    """Cancel after 0, 1, 2, ... turns of the loop until the operation
    completes first: every suspension on the way, bare yields included, is
    a point of cancellation once."""
    caplog.set_level(logging.DEBUG)
    agent = make_agent(checkpoints, case.remote, case.perceptor)
    runner = make_runner()
    alive_before = processors_alive()

    async def cancel_after(turns):
        task = asyncio.ensure_future(op_call(case, runner, agent))
        for _ in range(turns):
            await asyncio.sleep(0)
        caplog.clear()
        cancelled = task.cancel(f"stop after {turns}")
        try:
            await asyncio.wait_for(task, TIMEOUT)
        except asyncio.CancelledError as e:
            assert cancelled and e.args in cancel_args(f"stop after {turns}")
            assert [(r.name, r.getMessage()) for r in caplog.records] == []
            assert asyncio.all_tasks() == {asyncio.current_task()}
            return True
        return False

    async def main():
        await prepare(case, runner, agent)
        packaged = runner.skill_processor
        turns = 0
        while await cancel_after(turns):
            assert runner.skill_processor is packaged
            turns += 1
        return turns

    turns = asyncio.run(main())
    assert turns >= 5  # the operation really went through many suspensions
    del runner, agent
    gate.made.clear()
    gc.collect()
    assert processors_alive() == alive_before


# --- a task dropped while it waits -----------------------------------------------------


def keeping(teacher_cls, method):
    """`teacher_cls` whose `method` keeps the future of its pending call on the
    teacher, as a proxy keeps its table of requests in flight."""

    async def keep(self, *args):
        self.pending = asyncio.get_running_loop().create_future()
        await self.pending

    return type(f"Keeping{teacher_cls.__name__}", (teacher_cls,), {method: keep})


def test_a_dropped_task_whose_cycle_runs_through_a_parameter_is_collected():
    """task -> execute -> (C++ frame parameter `obs`) -> task: the collector
    sees the parameters of a suspended frame, and the finaliser closes it."""
    closed = []

    class Obs:
        pass

    async def wait_forever():
        try:
            await asyncio.get_running_loop().create_future()
        except GeneratorExit:
            closed.append(True)
            raise

    class Waiting:
        def _execute(self, obs, **kwargs):
            return wait_forever()

    runner = AgentRunner(network_mgr=None)
    runner.skill_processor = Waiting()
    loop = asyncio.new_event_loop()
    loop.set_exception_handler(lambda loop, context: None)
    try:
        async def start():
            obs = Obs()
            obs.task = asyncio.ensure_future(runner.execute(obs))
            await asyncio.sleep(0)
            return weakref.ref(obs.task)

        task_ref = loop.run_until_complete(start())
        gc.collect()
        assert task_ref() is None
        assert closed == [True]
    finally:
        loop.close()


class SensorsOf(dict):
    """Transformed sensors that refer back to the teacher that made them."""


def referring_back(teacher_cls):
    """`teacher_cls` whose transformed sensors refer back to the teacher."""

    async def transform_sensors(self, obs, previous_action):
        sensors = SensorsOf(await teacher_cls.transform_sensors(self, obs, previous_action))
        sensors.teacher = self
        return sensors

    return type(f"Referring{teacher_cls.__name__}", (teacher_cls,),
                {"transform_sensors": transform_sensors})


def execute_op(runner, processor):
    return runner.execute(SIM_SENSORS)


def step_op(runner, processor):
    return processor.step(SIM_SENSORS, 0.5, False, False, {}, 1)


def reset_op(runner, processor):
    return runner.skill_processor.reset()


# (root skill, skill whose teacher keeps its future, kept method, operation,
#  whether the teacher's transformed sensors refer back to it)
KEEPERS = [(root, keeper, method, execute_op, False)
           for root, keeper in (("walk", "walk"), ("top", "top"), ("top", "walk"))
           for method in ("transform_sensors", "compute_action_mask", "transform_action")]
KEEPERS += [(root, keeper, method, execute_op, True)
            for root, keeper in (("walk", "walk"), ("top", "top"))
            for method in ("compute_action_mask", "transform_action")]
KEEPERS += [(root, root, method, step_op, referring)
            for root in ("walk", "top")
            for method in ("compute_reward", "compute_success_criteria", "compute_termination")
            for referring in (False, True)]
# A remote teacher's processor awaits its reset (a local one is replaced).
KEEPERS += [(root, "walk", "reset", reset_op, False) for root in ("walk", "top")]


def keeper_id(case):
    root, keeper, method, op, referring = case
    return (f"{op.__name__[:-3]} from {root}, {keeper}.{method}"
            + (", sensors refer back" if referring else ""))


@pytest.mark.parametrize("root, keeper, method, op, referring", KEEPERS,
                         ids=[keeper_id(case) for case in KEEPERS])
def test_a_dropped_task_whose_teacher_keeps_its_future_is_collected(checkpoints, gate, root,
                                                                   keeper, method, op,
                                                                   referring):
    """task -> operation -> (C++ frames) -> teacher -> future -> task: the same
    cycle through native coroutines is collected, from a learned skill, a
    selector, and a learned skill below a selector; for a step, for `step`
    and for a reset; also when the frames hold sensors that refer back to
    the teacher."""
    teachers = {"walk": WalkTeacher, "top": TopTeacher}
    if referring:
        teachers[keeper] = referring_back(teachers[keeper])
    teachers[keeper] = keeping(teachers[keeper], method)
    remote = method == "reset"
    walk = Skill("walk", Discrete(3), checkpoint_uri=str(checkpoints / "walk"),
                 teacher_cls=teachers["walk"], remote=remote)
    hold = Skill("hold", Discrete(3), teacher_cls=HoldController, controller=True)
    top = SkillSelector("top", children=["walk", "hold"],
                        checkpoint_uri=str(checkpoints / "top"), teacher_cls=teachers["top"])
    runner = AgentRunner()
    if remote:
        runner.network_mgr.remote_skill_mgr.proxy_cls = teachers["walk"]
    loop = asyncio.new_event_loop()
    loop.set_exception_handler(lambda loop, context: None)
    try:
        loop.run_until_complete(runner.package(
            Agent("agent", [Sensor("obs", -1.0, 1.0, [OBS_DIM])], [walk, hold, top], root)))
        processor = runner.skill_processor
        if root != keeper:
            processor = processor.child_skill_processors[0]

        async def start():
            task = asyncio.ensure_future(op(runner, processor))
            for _ in range(10):
                await asyncio.sleep(0)
            assert isinstance(processor.teacher.pending, asyncio.Future)
            return weakref.ref(task), weakref.ref(processor.teacher)

        task_ref, teacher_ref = loop.run_until_complete(start())
    finally:
        loop.close()
    del processor
    runner_ref = weakref.ref(runner)
    del runner
    gc.collect()
    assert task_ref() is None and teacher_ref() is None and runner_ref() is None
