"""Many operations in flight at once: on one event loop, and from threads.

The agent: a selector "top" (its linear model compares obs[0] with obs[1])
over a learned skill "walk" (linear model) and a controller "hold" (actions
from 10 up). Besides
"obs" every observation carries a "tag" that no model sees but that every
teacher and the controller fold into the action, so that an action handed
to the wrong call would show. Teachers and the controller yield to the loop
a few times at every call, so concurrent steps really interleave.
"""
from __future__ import annotations

import asyncio
import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

from korva_core import Skill, SkillSelector
from korva_core.agent.agent import Agent
from korva_core.agent.sensor import Sensor
from korva_core.agent.skill.skill_controller import SkillController
from korva_core.agent.skill.skill_teacher import SkillTeacher
from korva_core.spaces import Discrete
from korva_inference.agent_runner import AgentRunner
from korva_inference.graph_runtime import GraphRuntime
from models import linear_policy

OBS_DIM = 4
PICK_BY_01 = [[1, 0], [0, 1], [0, 0], [0, 0]]
WALK_WEIGHTS = np.arange(OBS_DIM * 3, dtype=np.float32).reshape(OBS_DIM, 3) / 10.0 - 0.5
TIMEOUT = 60
THREADS = 8


async def yield_a_few(tag):
    for _ in range(int(tag) % 4):
        await asyncio.sleep(0)


class TaggingTeacher(SkillTeacher):
    async def filtered_sensor_space(self):
        return ["obs"]

    async def transform_sensors(self, obs, previous_action):
        await yield_a_few(obs["tag"][0])
        return obs

    async def compute_action_mask(self, obs, previous_action):
        await yield_a_few(obs["tag"][0] + 1)
        return None

    async def transform_action(self, obs, action):
        await yield_a_few(obs["tag"][0] + 2)
        return (int(action), int(obs["tag"][0]))


class SelectorTeacher(TaggingTeacher):
    async def transform_action(self, obs, action):
        await yield_a_few(obs["tag"][0] + 2)
        return action  # the choice of a child stays as it is


class TaggingController(SkillController):
    async def filtered_sensor_space(self):
        return ["obs"]

    async def compute_action(self, obs, previous_action):
        await yield_a_few(obs["tag"][0] + 3)
        return (10 + int(obs["obs"][3] > 0), int(obs["tag"][0]))


@pytest.fixture(scope="module")
def checkpoints(tmp_path_factory):
    root = tmp_path_factory.mktemp("checkpoints")
    for name in ("walk", "top"):
        (root / name).mkdir()
    linear_policy(root / "walk" / "walk.onnx", WALK_WEIGHTS, [0.0, 0.1, 0.2])
    linear_policy(root / "top" / "top.onnx", PICK_BY_01, [0.0, 0.0])
    return root


def make_agent(checkpoints):
    walk = Skill("walk", Discrete(3), checkpoint_uri=str(checkpoints / "walk"),
                 teacher_cls=TaggingTeacher)
    hold = Skill("hold", Discrete(2), teacher_cls=TaggingController, controller=True)
    top = SkillSelector("top", children=["walk", "hold"],
                        checkpoint_uri=str(checkpoints / "top"), teacher_cls=SelectorTeacher)
    sensors = [Sensor("obs", -1.0, 1.0, [OBS_DIM]), Sensor("tag")]
    return Agent("agent", sensors, [walk, hold, top], "top")


def observations(n, seed=7):
    rng = np.random.default_rng(seed)
    return [{"obs": rng.uniform(-1, 1, OBS_DIM), "tag": np.array([float(i)])} for i in range(n)]


def plain(action):
    """An action as plain Python values, for comparison."""
    if isinstance(action, tuple):
        return tuple(plain(a) for a in action)
    return np.asarray(action).tolist()


async def packaged(checkpoints):
    runner = AgentRunner()
    await runner.package(make_agent(checkpoints))
    return runner


def test_many_executes_in_flight_on_one_loop_match_a_serial_run(checkpoints):
    batch = observations(120)

    async def scenario():
        runner = await packaged(checkpoints)
        serial = [await runner.execute(obs) for obs in batch]
        concurrent = await asyncio.wait_for(
            asyncio.gather(*(runner.execute(obs) for obs in batch)), TIMEOUT)
        # Resets of the whole tree overlap with steps, too.
        mixed = await asyncio.wait_for(
            asyncio.gather(*(runner.skill_processor.reset() if i % 10 == 0 else
                             runner.execute(obs) for i, obs in enumerate(batch))), TIMEOUT)
        return serial, concurrent, mixed

    serial, concurrent, mixed = asyncio.run(scenario())
    serial = [plain(a) for a in serial]
    assert [plain(a) for a in concurrent] == serial
    assert [plain(a) for i, a in enumerate(mixed) if i % 10] == \
        [a for i, a in enumerate(serial) if i % 10]
    # Both children were chosen, and every tag came back to its own call.
    assert {a[0] >= 10 for a in serial} == {True, False}
    assert [a[1] for a in serial] == list(range(len(batch)))


def run_threads(target, count=THREADS):
    """Run target(i) in `count` threads started together; their results.
    Threads still running after TIMEOUT fail the test (a deadlock)."""
    start = threading.Barrier(count)
    results = [None] * count
    errors = []

    def body(i):
        try:
            start.wait()
            results[i] = target(i)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=body, args=(i,), daemon=True) for i in range(count)]
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)  # switch threads as often as possible
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join(TIMEOUT)
    finally:
        sys.setswitchinterval(interval)
    assert not [t for t in threads if t.is_alive()], "deadlock"
    assert errors == []
    return results


def test_threads_share_one_graph_runtime(checkpoints):
    runtime = GraphRuntime(str(checkpoints / "walk" / "walk.onnx"))
    rng = np.random.default_rng(3)
    inputs = [[(rng.uniform(-1, 1, OBS_DIM).astype(np.float32),
                None if j % 2 else np.ones((1, 3)))
               for j in range(150)] for _ in range(THREADS)]
    serial = [[runtime.infer(obs, mask)["action_dist_inputs"] for obs, mask in calls]
              for calls in inputs]

    results = run_threads(lambda i: [runtime.get_action_dist_inputs(obs, mask)
                                     for obs, mask in inputs[i]])

    for got, expected in zip(results, serial):
        assert all(np.array_equal(g, e) for g, e in zip(got, expected))
    assert not runtime.model_lock.locked()


def test_threads_step_one_processor_tree_each_on_its_own_loop(checkpoints):
    """BaseSkillProcessor.execute runs a private event loop in the calling
    thread: one tree, several threads, each stepping its own observations."""
    root = asyncio.run(packaged(checkpoints)).skill_processor
    batch = observations(THREADS * 25)
    chunks = [batch[i::THREADS] for i in range(THREADS)]
    serial = [[plain(root.execute(obs)) for obs in chunk] for chunk in chunks]

    results = run_threads(lambda i: [plain(root.execute(obs)) for obs in chunks[i]])

    assert results == serial


# A fresh interpreter in which several threads make the package's first
# coroutine objects together. Making the first one runs Python code (the
# coroutine type's registration as a Coroutine); one thread is held there
# while the others package and make their first steps.
FIRST_STEPS = textwrap.dedent("""
    import asyncio, sys, threading, time
    import numpy as np
    from korva_core import Skill
    from korva_core.agent.agent import Agent
    from korva_core.agent.sensor import Sensor
    from korva_core.spaces import Discrete
    from korva_inference.agent_runner import AgentRunner

    walk = Skill("walk", Discrete(3), checkpoint_uri=sys.argv[1])
    agent = Agent("agent", [Sensor("obs", -1.0, 1.0, [4])], [walk], "walk")
    holding = threading.Event()

    def hold_in_registration(frame, event, arg):
        code = frame.f_code
        if (event == "call" and code.co_name == "register" and code.co_filename.endswith(("abc.py", "abc>"))
                and not holding.is_set()):
            holding.set()
            time.sleep(0.5)

    def first_step(i):
        if i == 0:
            sys.setprofile(hold_in_registration)
        else:
            holding.wait(10)
        runner = AgentRunner()
        asyncio.run(runner.package(agent))
        root = runner.skill_processor
        asyncio.run(root.process_sim_sensors({"obs": np.zeros(4)}))
        return int(root.execute({"obs": np.zeros(4)}))

    results = [None] * 4
    def body(i):
        results[i] = first_step(i)
    threads = [threading.Thread(target=body, args=(i,), daemon=True) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    print("held", holding.is_set(), "alive", sum(t.is_alive() for t in threads),
          "results", results, flush=True)
""")


def run_script(script, *args):
    """Run `script` in a fresh interpreter; its output. A deadlock there
    (which no timeout inside the process could end) fails the test."""
    try:
        done = subprocess.run([sys.executable, "-c", script, *map(str, args)],
                              capture_output=True, text=True, timeout=60,
                              env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"deadlock: {e.stdout!r}")
    assert done.returncode == 0, done.stderr
    return done.stdout.split()


def test_first_steps_from_several_threads_do_not_deadlock(checkpoints):
    assert run_script(FIRST_STEPS, checkpoints / "walk")[:4] == ["held", "True", "alive", "0"]


# One thread runs the model (held inside the session's run) while another
# waits for the model lock: the waiting thread must let the others run.
WAITING_FOR_THE_LOCK = textwrap.dedent("""
    import sys, threading, time
    import numpy as np
    from korva_inference.graph_runtime import GraphRuntime

    runtime = GraphRuntime(sys.argv[1])
    session = runtime.session
    running, finish = threading.Event(), threading.Event()

    class HeldSession:
        def get_inputs(self):
            return session.get_inputs()

        def run(self, names, feed):
            running.set()
            finish.wait(20)
            return session.run(names, feed)

    runtime.session = HeldSession()
    results = {}

    def infer(name):
        results[name] = runtime.infer(np.zeros(4))["action_dist_inputs"].tolist()

    first = threading.Thread(target=infer, args=("first",), daemon=True)
    first.start()
    running.wait(20)
    second = threading.Thread(target=infer, args=("second",), daemon=True)
    second.start()
    time.sleep(0.2)  # the second thread now waits for the lock
    waiting = runtime.model_lock.locked() and "second" not in results
    finish.set()
    first.join(20)
    second.join(20)
    print("waited", waiting, "same", results["first"] == results["second"], flush=True)
""")


def test_a_thread_waiting_for_the_model_lock_lets_the_others_run(checkpoints):
    assert run_script(WAITING_FOR_THE_LOCK, checkpoints / "walk/walk.onnx") == \
        ["waited", "True", "same", "True"]
