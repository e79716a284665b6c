"""BaseSkillProcessor's pipeline: process_sim_sensors, process_action, step,
reset, execute and _execute, with subclasses written in Python."""
from __future__ import annotations

import asyncio
import warnings

import numpy as np
import pytest

from korva_inference.node_common import BaseSkillProcessor
from processor_fakes import Marker, Raises, Rig, controller, drive, python_unpack_error


def fail(error):
    def fn(*args, **kwargs):
        raise error

    return fn


# --- process_sim_sensors ---------------------------------------------------------------


def test_sensor_pipeline_with_a_teacher(monkeypatch):
    converted, transformed = Marker("converted"), Marker("transformed")
    rig = Rig(monkeypatch, sensors=("a", "b", "c"), teacher_outcomes={
        "filtered_sensor_space": ["c", "a", "extra"], "transform_sensors": transformed})
    rig.space_utils.convert_sim_sensors_to_korva_sensors = lambda *args: (
        rig.log.append(("convert", args, {})) or asyncio.sleep(0, converted))
    rig.space_utils.filter_sample = lambda obs, keys: (
        rig.log.append(("filter_sample", (obs, keys), {}))
        or {"c": "raw-c", "a": "raw-a", "extra": "raw-extra"})
    proc = rig.initialised()
    sensors, sim_mask, previous = Marker("raw"), np.array([1, 0, 1]), Marker("previous")

    result = asyncio.run(proc.process_sim_sensors(sensors, sim_mask, previous))

    assert rig.log.names() == [
        "convert", "teacher.transform_sensors", "filter_sample", "sensor.a.normalize_sample",
        "sensor.c.normalize_sample", "teacher.compute_action_mask",
        "skill.has_custom_action_space", "space_utils.combine_masks", "filtered.flatten_sample"]
    (args,) = [a for n, a, _ in rig.log if n == "convert"]
    assert args == (sensors, rig.sim_sensor_space, rig.sensors, [], [])
    assert args[3] is proc.perceptors and args[4] is proc.skill_group_skill_processors
    # The teacher's transform never receives previous_action.
    assert rig.log.only("teacher.transform_sensors") == ((converted, None), {})
    ((filtered_from, keys),) = [a for n, a, _ in rig.log if n == "filter_sample"]
    assert filtered_from is transformed and keys is proc.filter_keys
    # Only the agent's sensors named in filter_keys are normalised, once each.
    assert rig.log.only("sensor.a.normalize_sample") == (("raw-a",), {})
    assert rig.log.only("sensor.c.normalize_sample") == (("raw-c",), {})
    assert rig.log.only("teacher.compute_action_mask") == ((transformed, previous), {})
    (sample,), _ = rig.log.only("filtered.flatten_sample")
    assert sample == {"c": ("norm", "c", "raw-c"), "a": ("norm", "a", "raw-a"),
                      "extra": "raw-extra"}

    sensors_filtered, korva_obs = result
    assert type(result) is tuple and len(result) == 2
    assert list(sensors_filtered) == ["observation", "action_mask"]
    assert sensors_filtered["observation"] == ("flat", sample)
    np.testing.assert_array_equal(sensors_filtered["action_mask"], [1.0, 0.0, 1.0])
    assert korva_obs is transformed


@pytest.mark.parametrize("setup", ["controller", "teacher and controller", "neither"])
def test_sensors_are_not_transformed_without_a_lone_teacher(monkeypatch, setup):
    rig = Rig(monkeypatch, is_controller=setup == "controller",
              impl=None if setup == "neither" else "default")
    proc = rig.initialised()
    if setup == "teacher and controller":
        proc.controller = controller(rig.log)
    converted = Marker("converted once")
    rig.space_utils.convert_sim_sensors_to_korva_sensors = lambda *a: asyncio.sleep(0, converted)

    sensors_filtered, korva_obs = asyncio.run(proc.process_sim_sensors({"s": 1}))

    assert korva_obs is converted
    assert not [n for n in rig.log.names() if n.endswith("transform_sensors")]
    assert rig.log.only("space_utils.filter_sample")[0][0] is converted
    assert list(sensors_filtered) == ["observation", "action_mask"]


@pytest.mark.parametrize("keys", [{"c", "a"}, {"a": 0, "c": 1}, ("c", "a"), ["a", "zz", "c"]])
def test_normalisation_follows_filter_key_membership(monkeypatch, keys):
    rig = Rig(monkeypatch, sample={"a": 1, "b": 2, "c": 3})
    proc = rig.initialised()
    proc.filter_keys = keys
    asyncio.run(proc.process_sim_sensors(1))
    assert [n for n in rig.log.names() if n.endswith("normalize_sample")] == [
        "sensor.a.normalize_sample", "sensor.c.normalize_sample"]
    (sample,), _ = rig.log.only("filtered.flatten_sample")
    assert sample == {"a": ("norm", "a", 1), "b": 2, "c": ("norm", "c", 3)}


def test_mask_comes_from_the_subclass_with_arguments_unchanged(monkeypatch):
    seen = []

    class Sub(BaseSkillProcessor):
        async def compute_action_mask(self, korva_obs, sim_action_mask, previous_action,
                                      *more, **kw):
            seen.append((korva_obs, sim_action_mask, previous_action, more, kw))
            return "selector mask"

    rig = Rig(monkeypatch)
    proc = rig.initialised(Sub)
    sim_mask, previous = object(), object()
    sensors_filtered, korva_obs = asyncio.run(proc.process_sim_sensors(1, sim_mask, previous))
    assert seen == [(korva_obs, sim_mask, previous, (), {})]
    assert sensors_filtered["action_mask"] == "selector mask"
    # Defaults: None and None reach the mask unchanged.
    seen.clear()
    _, korva_obs = asyncio.run(proc.process_sim_sensors(sensors=1))
    assert seen == [(korva_obs, None, None, (), {})]
    # An instance attribute is reached too: the call goes through the instance.
    async def own_mask(*args):
        return "instance mask"

    proc.compute_action_mask = own_mask
    sensors_filtered, _ = asyncio.run(proc.process_sim_sensors(1))
    assert sensors_filtered["action_mask"] == "instance mask"


def test_missing_sample_message(monkeypatch):
    rig = Rig(monkeypatch, sample=None, teacher_outcomes={"filtered_sensor_space": ["zz"]})
    proc = rig.initialised()
    with pytest.raises(Exception) as info:
        asyncio.run(proc.process_sim_sensors(1))
    assert type(info.value) is Exception
    assert str(info.value) == (
        "Sensor values is 'None' (original: None, filter space: filtered) for skill 'walk")
    assert "teacher.compute_action_mask" not in rig.log.names()

    # Before init() there is no filter space: no normalisation, and it shows as None.
    rig.context.name = "display name is not used"
    fresh = rig.processor()
    with pytest.raises(Exception) as info:
        asyncio.run(fresh.process_sim_sensors(1))
    assert str(info.value) == (
        "Sensor values is 'None' (original: None, filter space: None) for skill 'walk")


def test_missing_sample_with_a_selected_agent_sensor(monkeypatch):
    proc = Rig(monkeypatch, sample=None).initialised()
    with pytest.raises(TypeError, match="'NoneType' object is not subscriptable"):
        asyncio.run(proc.process_sim_sensors(1))


def test_sample_without_a_selected_sensor(monkeypatch):
    rig = Rig(monkeypatch, sample={"a": 1})
    proc = rig.initialised()
    with pytest.raises(KeyError) as info:
        asyncio.run(proc.process_sim_sensors(1))
    assert info.value.args == ("b",)


def test_uninitialised_processor_fails_at_flattening(monkeypatch):
    rig = Rig(monkeypatch)
    proc = rig.processor()
    proc.filter_keys = ["a"]
    with pytest.raises(AttributeError, match="flatten_sample"):
        asyncio.run(proc.process_sim_sensors(1))
    assert not [n for n in rig.log.names() if n.endswith("normalize_sample")]


@pytest.mark.parametrize("failing", [
    "convert_sim_sensors_to_korva_sensors", "transform_sensors", "filter_sample",
    "normalize_sample", "compute_action_mask", "flatten_sample"])
def test_sensor_pipeline_errors_propagate_and_change_nothing(monkeypatch, failing):
    rig = Rig(monkeypatch)
    proc = rig.initialised()
    error = ArithmeticError(failing)
    if failing in ("transform_sensors", "compute_action_mask"):
        async def broken(*args):
            await asyncio.sleep(0)
            raise error

        setattr(proc.teacher, failing, broken)
    elif failing == "normalize_sample":
        rig.sensors[1].normalize_sample = fail(error)
    elif failing == "flatten_sample":
        rig.filtered_space.flatten_sample = fail(error)
    else:
        setattr(rig.space_utils, failing, fail(error))
    before = dict(vars(proc))
    with pytest.raises(ArithmeticError) as info:
        asyncio.run(proc.process_sim_sensors(1))
    assert info.value is error
    assert vars(proc) == before and all(vars(proc)[k] is v for k, v in before.items())


# --- process_action --------------------------------------------------------------------


def test_process_action_without_a_teacher(monkeypatch):
    rig = Rig(monkeypatch, impl=None)
    proc = rig.initialised()
    action = object()
    assert asyncio.run(proc.process_action(None, None, action)) is action
    assert rig.log == [] and not hasattr(proc, "previous_action")

    # Unsquashing uses the processor's attribute, not what the skill says now.
    proc.action_space = Marker("replaced space")
    rig.skill.get_action_space = lambda: Marker("skill's new space")
    got = asyncio.run(proc.process_action(None, None, action, None, True))
    assert got == ("unsquashed", action)
    assert rig.log.only("space_utils.unsquash_action") == ((action, proc.action_space), {})
    assert not hasattr(proc, "previous_action")


def test_process_action_with_a_teacher(monkeypatch):
    rig = Rig(monkeypatch)
    proc = rig.initialised()
    obs, action = object(), object()

    got = asyncio.run(proc.process_action(object(), obs, action))
    assert rig.log.names() == ["teacher.transform_action"]  # no unsquashing by default
    assert rig.log.only("teacher.transform_action") == ((obs, action), {})
    assert got == ("transformed", action) and proc.previous_action is got

    rig.log.clear()
    got = asyncio.run(proc.process_action(sim_sensors=None, korva_obs=obs, action=action,
                                          sim_action_mask=np.ones(2), unsquash_action=1))
    assert rig.log.names() == ["space_utils.unsquash_action", "teacher.transform_action"]
    assert rig.log.only("teacher.transform_action") == ((obs, ("unsquashed", action)), {})
    assert proc.previous_action is got


@pytest.mark.parametrize("failing", ["unsquash_action", "transform_action"])
def test_process_action_errors_leave_previous_action(monkeypatch, failing):
    rig = Rig(monkeypatch, teacher_outcomes={"transform_action": Raises(LookupError("t"))}
              if failing == "transform_action" else None)
    if failing == "unsquash_action":
        rig.space_utils.unsquash_action = fail(LookupError("u"))
    proc = rig.initialised()
    with pytest.raises(LookupError):
        asyncio.run(proc.process_action(None, None, 1, unsquash_action=True))
    assert not hasattr(proc, "previous_action")


def test_last_finished_action_wins(monkeypatch):
    rig = Rig(monkeypatch)
    proc = rig.initialised()
    release = {}

    async def transform_action(obs, action):
        release[action] = asyncio.Event()
        await release[action].wait()
        return action

    proc.teacher.transform_action = transform_action

    async def main():
        first = asyncio.create_task(proc.process_action(None, None, "first"))
        second = asyncio.create_task(proc.process_action(None, None, "second"))
        await asyncio.sleep(0)
        release["second"].set()
        await second
        assert proc.previous_action == "second"
        release["first"].set()
        await first

    asyncio.run(main())
    assert proc.previous_action == "first"


# --- step ------------------------------------------------------------------------------


class Stepper(BaseSkillProcessor):
    """Records how step() calls process_sim_sensors."""

    async def process_sim_sensors(self, *args, **kwargs):
        self.seen.append((args, kwargs))
        await asyncio.sleep(0)
        return self.pair


def stepper(rig, pair=("filtered", "korva obs")):
    proc = rig.initialised(Stepper)
    proc.seen, proc.pair = [], pair
    return proc


def test_step_without_a_teacher(monkeypatch):
    proc = stepper(Rig(monkeypatch, impl=None))
    sensors, mask, action = object(), object(), object()
    result = asyncio.run(proc.step(sensors, 5.0, True, True, {"action_mask": mask}, action))
    assert proc.seen == [((sensors, mask), {"previous_action": action})]
    assert result == ("filtered", "korva obs", 0.0, False, False, False)
    assert type(result) is tuple and type(result[2]) is float


def test_step_with_a_teacher(monkeypatch):
    success, terminated = Marker("success"), Marker("terminated")
    rig = Rig(monkeypatch, teacher_outcomes={
        "compute_reward": 1.5, "compute_success_criteria": success,
        "compute_termination": terminated})
    proc = stepper(rig)
    action = object()
    result = asyncio.run(proc.step(sim_sensors=1, sim_reward=7, _sim_terminated=False,
                                   _truncated=False, info={}, action=action))
    assert proc.seen == [((1, None), {"previous_action": action})]  # no mask in info
    assert rig.log == [
        ("teacher.compute_reward", ("korva obs", action, 7), {}),
        ("teacher.compute_success_criteria", ("korva obs", action), {}),
        ("teacher.compute_termination", ("korva obs", action), {})]
    assert result[:5] == ("filtered", "korva obs", 1.5, success, terminated)
    assert result[5] is success  # the verdict itself, not a bool


@pytest.mark.parametrize("success", [False, 0, [], None])
def test_step_truncated_falls_back_to_termination(monkeypatch, success):
    terminated = Marker("terminated")
    rig = Rig(monkeypatch, teacher_outcomes={"compute_success_criteria": success,
                                             "compute_termination": terminated})
    result = asyncio.run(stepper(rig).step(1, 0, False, False, {}, 0))
    assert result[3] is success and result[5] is terminated


def test_step_uses_the_base_sensor_pipeline(monkeypatch):
    rig = Rig(monkeypatch)
    proc = rig.initialised()
    action = object()
    result = asyncio.run(proc.step(1, 0, False, False, {"action_mask": [0, 1, 1]}, action))
    assert rig.log.only("teacher.compute_action_mask")[0][1] is action
    np.testing.assert_array_equal(result[0]["action_mask"], [0.0, 1.0, 1.0])


def test_step_errors(monkeypatch):
    rig = Rig(monkeypatch, teacher_outcomes={
        "compute_success_criteria": Raises(ZeroDivisionError("s"))})
    proc = stepper(rig)
    with pytest.raises(ZeroDivisionError):
        asyncio.run(proc.step(1, 0, False, False, {}, 0))
    assert rig.log.names() == ["teacher.compute_reward", "teacher.compute_success_criteria"]

    rig.log.clear()
    with pytest.raises(AttributeError, match="get"):
        asyncio.run(proc.step(1, 0, False, False, None, 0))
    assert proc.seen == [((1, None), {"previous_action": 0})] and rig.log == []


@pytest.mark.parametrize("pair", [("one",), ("a", "b", "c"), None, 3])
def test_step_needs_a_pair_from_the_sensors(monkeypatch, pair):
    proc = stepper(Rig(monkeypatch), pair=pair)
    expected = python_unpack_error(pair)
    with pytest.raises(type(expected)) as info:
        asyncio.run(proc.step(1, 0, False, False, {}, 0))
    assert str(info.value) == str(expected)


# --- reset -----------------------------------------------------------------------------


@pytest.mark.parametrize("is_controller", [False, True])
def test_reset_of_a_local_skill_renews_its_implementation(monkeypatch, is_controller):
    rig = Rig(monkeypatch, is_controller=is_controller, perceptors=[("p1", False)])
    proc = rig.initialised()
    attr = "controller" if is_controller else "teacher"
    keys, spaces = proc.filter_keys, proc.observation_space
    seen = [getattr(proc, attr)]
    for _ in range(2):
        proc.done = True
        assert asyncio.run(proc.reset()) is None
        seen.append(getattr(proc, attr))
        assert proc.done is False and proc.is_done() is False
    assert seen == rig.made and len(set(map(id, seen))) == 3
    assert getattr(proc, "teacher" if is_controller else "controller") is None
    # The old instances are dropped without a call; the perceptor is reset.
    assert rig.log.names() == ["skill.is_remote", "skill.is_controller",
                               "skill.get_impl_cls_instance",
                               "perceptor-instance(p1).reset"] * 2
    assert proc.filter_keys is keys and proc.observation_space is spaces


def test_reset_of_a_remote_skill_resets_its_proxies(monkeypatch):
    rig = Rig(monkeypatch, remote=True)
    proc = rig.initialised()
    proxy = proc.teacher
    proc.controller = controller(rig.log)
    asyncio.run(proc.reset())
    assert rig.log.names() == ["skill.is_remote", "teacher.reset", "controller.reset"]
    assert proc.teacher is proxy


def test_failing_perceptor_reset_is_skipped(monkeypatch):
    rig = Rig(monkeypatch, perceptors=[("p1", False), ("p2", True), ("p3", False)])
    proc = rig.initialised()
    proc.perceptors[0].reset = fail(ValueError("p1"))

    async def broken_later():
        await asyncio.sleep(0)
        raise RuntimeError("p2")

    proc.perceptors[1].reset = broken_later
    proc.done = True
    assert asyncio.run(proc.reset()) is None
    assert rig.log.names()[-1] == "perceptor-instance(p3).reset"
    assert proc.done is False


@pytest.mark.parametrize("error", [asyncio.CancelledError(), KeyboardInterrupt()])
def test_reset_stops_at_a_perceptor_base_exception(monkeypatch, error):
    rig = Rig(monkeypatch, perceptors=[("p1", False), ("p2", False)])
    proc = rig.initialised()

    async def interrupted():
        await asyncio.sleep(0)
        raise error

    proc.perceptors[0].reset = interrupted
    proc.done = True
    with pytest.raises(BaseException) as info:
        drive(proc.reset())
    assert info.value is error
    assert "perceptor-instance(p2).reset" not in rig.log.names() and proc.done is True


def test_cancelling_reset_while_a_perceptor_resets(monkeypatch):
    rig = Rig(monkeypatch, perceptors=[("p1", False), ("p2", False)])
    proc = rig.initialised()
    started = []

    async def slow_reset():
        started.append(1)
        await asyncio.Event().wait()

    proc.perceptors[0].reset = slow_reset
    proc.done = True

    async def main():
        task = asyncio.create_task(proc.reset())
        while not started:
            await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert task.cancelled()

    asyncio.run(main())
    assert "perceptor-instance(p2).reset" not in rig.log.names() and proc.done is True


@pytest.mark.parametrize("remote", [False, True])
def test_failing_skill_reset_stops_reset(monkeypatch, remote):
    rig = Rig(monkeypatch, remote=remote, perceptors=[("p1", False)])
    proc = rig.initialised()
    error = OSError("reset")
    if remote:
        proc.teacher.reset = fail(error)
    else:
        rig.skill.get_impl_cls_instance = fail(error)
    proc.done = True
    with pytest.raises(OSError) as info:
        asyncio.run(proc.reset())
    assert info.value is error and proc.done is True
    assert "perceptor-instance(p1).reset" not in rig.log.names()


# --- execute and _execute ----------------------------------------------------------------


class Executor(BaseSkillProcessor):
    async def _execute(self, *args, **kwargs):
        self.calls.append((args, kwargs, asyncio.get_running_loop()))
        await asyncio.sleep(0)
        return ("decided", args[0])


def test_execute_runs_the_subclass_decision_on_a_private_loop(monkeypatch):
    proc = Rig(monkeypatch).initialised(Executor)
    proc.calls = []
    assert proc.execute("obs") == ("decided", "obs")
    assert proc.execute(obs="o", sim_action_mask="m", explore=True, previous_action="p",
                        return_as_teacher_dict=True) == ("decided", "o")
    (args1, kwargs1, loop1), (args2, kwargs2, loop2) = proc.calls
    assert args1 == ("obs", None)
    assert kwargs1 == {"explore": False, "previous_action": None,
                       "return_as_teacher_dict": False}  # is_coordinated keeps its default
    assert (args2, kwargs2) == (("o", "m"), {"explore": True, "previous_action": "p",
                                             "return_as_teacher_dict": True})
    assert loop1 is not loop2 and loop1.is_closed() and loop2.is_closed()


def test_execute_inside_a_running_loop(monkeypatch):
    proc = Rig(monkeypatch).initialised(Executor)
    proc.calls = []

    async def main():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)  # the unawaited coroutine
            with pytest.raises(RuntimeError, match="cannot be called from a running event loop"):
                proc.execute("obs")

    asyncio.run(main())
    assert proc.calls == []


def test_base_execute_and_decision(monkeypatch):
    proc = Rig(monkeypatch).initialised()
    coro = proc._execute("obs")  # calling is fine
    assert asyncio.iscoroutine(coro)
    with pytest.raises(NotImplementedError) as info:
        asyncio.run(coro)
    assert info.value.args == ()
    proc._execute(1, 2, True, True, 3, True).close()
    proc._execute(sim_sensors=1, sim_action_mask=2, explore=True, is_coordinated=True,
                  previous_action=3, return_as_teacher_dict=True).close()
    with pytest.raises(NotImplementedError):
        proc.execute("obs")

    async def main():
        # asyncio.run refuses, and the coroutine it was given is dropped unawaited
        with pytest.warns(RuntimeWarning, match="was never awaited"):
            with pytest.raises(RuntimeError):
                proc.execute("obs")

    asyncio.run(main())


def test_execute_reaches_an_instance_attribute(monkeypatch):
    proc = Rig(monkeypatch).initialised()

    async def decide(obs, mask, **kwargs):
        return obs, mask, kwargs

    proc._execute = decide
    assert proc.execute(1, 2) == (1, 2, {"explore": False, "previous_action": None,
                                         "return_as_teacher_dict": False})


# --- Python subclasses, super() and signatures -----------------------------------------------


def test_subclass_can_extend_every_coroutine_through_super(monkeypatch):
    class Route(BaseSkillProcessor):
        async def init(self):
            self.trace = ["init"]
            return await super().init()

        async def process_action(self, *args, **kwargs):
            self.trace.append("process_action")
            return await super().process_action(*args, **kwargs)

        async def reset(self):
            self.trace.append("reset")
            return await super().reset()

        async def _execute(self, sim_sensors, sim_action_mask=None, **kwargs):
            self.trace.append("_execute")
            sensors_filtered, korva_obs = await self.process_sim_sensors(sim_sensors,
                                                                         sim_action_mask)
            return await self.process_action(sim_sensors, korva_obs, 2)

    rig = Rig(monkeypatch)
    proc = rig.processor(Route)
    asyncio.run(proc.init())
    assert proc._is_initialized is True
    assert proc.execute({"x": 1}) == ("transformed", 2)
    asyncio.run(proc.reset())
    assert proc.trace == ["init", "_execute", "process_action", "reset"]
    assert proc.previous_action == ("transformed", 2)


def test_pipeline_on_the_core_librarys_own_objects():
    """No fakes: the stand-in core library's skill, spaces and helpers."""
    from types import SimpleNamespace

    from korva_core import spaces as S
    from korva_core.agent.sensor import Sensor
    from korva_core.agent.skill.skill import Skill
    from korva_core.agent.skill.skill_teacher import SkillTeacher
    from korva_core.networking.config.skill_processor_context import SkillProcessorContext

    class Teacher(SkillTeacher):
        async def filtered_sensor_space(self):
            return ["pos"]

        async def compute_action_mask(self, obs, previous_action):
            return np.array([1, 0])

    sensors = [Sensor("pos", low=[0, 0], high=[10, 10]), Sensor("t", low=0, high=1)]
    sim_space = S.Dict([(s.name, s.get_space()) for s in sensors])
    skill = Skill("walk", action_space=S.Discrete(3), sim_sensor_space=sim_space,
                  teacher_cls=Teacher)
    agent = SimpleNamespace(sensors=sensors, perceptors=None)
    proc = BaseSkillProcessor(SkillProcessorContext(agent=agent, skill=skill))
    asyncio.run(proc.init())
    assert list(proc.observation_space.spaces) == ["observation", "action_mask"]
    assert proc.filter_keys == ["pos"]

    sensors_filtered, korva_obs = asyncio.run(
        proc.process_sim_sensors({"pos": [5, 10], "t": 0.5}, np.array([1, 1, 0])))
    np.testing.assert_allclose(sensors_filtered["observation"], [0.5, 1.0])
    np.testing.assert_array_equal(sensors_filtered["action_mask"], [1.0, 0.0, 0.0])
    result = asyncio.run(proc.step({"pos": [0, 0], "t": 0}, 2, False, False, {}, 1))
    assert result[2:] == (2.0, False, False, False)

    box = Skill("reach", action_space=S.Box(0.0, 10.0, (2,)), sim_sensor_space=sim_space,
                teacher_cls=SkillTeacher)
    proc = BaseSkillProcessor(SkillProcessorContext(agent=agent, skill=box))
    asyncio.run(proc.init())
    action = asyncio.run(proc.process_action(None, korva_obs, np.array([-1.0, 0.0]),
                                             unsquash_action=True))
    np.testing.assert_allclose(action, [0.0, 5.0])
    assert proc.previous_action is action


@pytest.mark.parametrize("call", [
    lambda p: BaseSkillProcessor(),
    lambda p: BaseSkillProcessor(p.context, 1),
    lambda p: BaseSkillProcessor(ctx=p.context),
    lambda p: p.init(1),
    lambda p: p.process_sim_sensors(),
    lambda p: p.process_sim_sensors(1, 2, 3, 4),
    lambda p: p.process_sim_sensors(1, mask=2),
    lambda p: p.process_action(1, 2),
    lambda p: p.process_action(1, 2, 3, unsquash=True),
    lambda p: p.step(1, 2, 3, 4, 5),
    lambda p: p.step(1, 2, 3, 4, 5, 6, 7),
    lambda p: p.step(1, 2, 3, truncated=4, info=5, action=6),
    lambda p: p.reset(1),
    lambda p: p.is_done(1),
    lambda p: p.execute(),
    lambda p: p.execute(1, is_coordinated=True),
    lambda p: p._execute(),
    lambda p: p._execute(1, 2, 3, 4, 5, 6, 7),
    lambda p: p._execute(1, coordinated=True),
    lambda p: p.get_name(1),
    lambda p: p.get_action_space(None),
])
def test_wrong_arguments_raise_type_error(monkeypatch, call):
    proc = Rig(monkeypatch).processor()
    with pytest.raises(TypeError):
        call(proc)


def test_coroutines_do_nothing_until_awaited(monkeypatch):
    rig = Rig(monkeypatch)
    proc = rig.initialised()
    for coro in (proc.init(), proc.process_sim_sensors(1), proc.compute_action_mask(1, 2, 3),
                 proc.process_action(1, 2, 3, None, True), proc.step(1, 2, 3, 4, {}, 6),
                 proc.reset()):
        assert asyncio.iscoroutine(coro)
        coro.close()
    assert rig.log == []
