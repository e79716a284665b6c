"""ActorNode: finding and loading a skill's model, the decision of learned
skills and controllers, and the additive masking of the model's logits.

Processors are built on small in-memory agents (one sensor "obs" of three
values in [0, 1], so the normalised observation equals the raw values).
Where a test needs to see exactly what reaches the model or the decoding, the
processor's `onnx_engine` is replaced by a fake engine, or the test uses a
subclass that overrides `process_sim_sensors` / `_decode_action_dist_inputs`
(both are called through the instance).
"""
from __future__ import annotations

import asyncio
import gc
import logging
import os
import sys
import tracemalloc
import types

import numpy as np
import pytest

from korva_core.agent.agent import Agent
from korva_core.agent.sensor import Sensor
from korva_core.agent.skill.skill import Skill
from korva_core.agent.skill.skill_controller import SkillController
from korva_core.agent.skill.skill_teacher import SkillTeacher
from korva_core.networking.config.skill_processor_context import SkillProcessorContext
from korva_core.spaces import Box, Dict, Discrete

import korva_inference.onnx_helper as onnx_helper
from korva_inference import actor_node
from korva_inference.actor_node import ActorNode
from korva_inference.graph_runtime import GraphRuntime
from korva_inference.node_common import BaseSkillProcessor
from models import constant_policy, linear_policy

LOGGER = "korva_inference.actor_node"
FLOAT_MIN = -3.4e38
OBS = {"obs": np.array([0.25, 0.5, 0.75])}


def run(coro):
    return asyncio.run(coro)


def make_node(skill, cls=ActorNode):
    agent = Agent("agent", [Sensor("obs", 0.0, 1.0, [3])], [skill], skill.get_name())
    run(agent.init())
    return cls(SkillProcessorContext(agent=agent, skill=skill))


def ready_node(skill, cls=ActorNode):
    node = make_node(skill, cls)
    run(node.init())
    return node


@pytest.fixture
def log(caplog):
    """log() -> the (level, message) records of the actor_node logger so far."""
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return lambda: [(r.levelno, r.getMessage()) for r in caplog.records if r.name == LOGGER]


class FakeEngine:
    """Stands in for GraphRuntime: answers fixed logits and records its calls."""

    def __init__(self, output):
        self.output = output
        self.calls = []

    def get_action_dist_inputs(self, observation, action_mask):
        self.calls.append((observation, action_mask))
        return self.output


class Probe(ActorNode):
    """Records every vector that reaches the decoding, and the space used."""

    def _decode_action_dist_inputs(self, action_dist_inputs, action_space, offset=0):
        self.decoded.append((action_dist_inputs, action_space))
        return super()._decode_action_dist_inputs(action_dist_inputs, action_space, offset)


def probe(action_space, logits, cls=Probe):
    """A learned skill without a model file whose engine answers `logits`."""
    node = ready_node(Skill("walk", action_space), cls)
    node.decoded = []
    node.onnx_engine = FakeEngine(logits)
    return node


def f32(*values):
    return np.array([values], dtype=np.float32)


# --- class and lifecycle ---------------------------------------------------------------


def test_class_construction_and_init(tmp_path):
    assert issubclass(ActorNode, BaseSkillProcessor)
    assert callable(ActorNode._ActorNode__load_onnx_model)

    constant_policy(tmp_path / "walk.onnx", [0.0, 1.0, 0.0], 3)
    sensor = Sensor("obs", 0.0, 1.0, [3])
    skill = Skill("walk", Discrete(3), sim_sensor_space=Dict({"obs": sensor.get_space()}),
                  checkpoint_uri=str(tmp_path))
    agent = Agent("agent", [sensor], [skill], "walk")
    agent_inits = []
    real_init = agent.init

    async def counting_init():
        agent_inits.append(1)
        await real_init()

    agent.init = counting_init
    node = ActorNode(SkillProcessorContext(agent=agent, skill=skill))
    assert node.onnx_engine is None and node._is_initialized is False

    assert run(node.init()) is None
    assert node._is_initialized is True
    assert type(node.onnx_engine) is GraphRuntime
    assert agent_inits == [1]

    run(node.init())  # the agent is initialised by now
    assert agent_inits == [1]


def test_second_init_replaces_the_engine_only_when_it_loads_a_model(tmp_path, log):
    path = tmp_path / "walk.onnx"
    constant_policy(path, [0.0, 1.0, 0.0], 3)
    node = ready_node(Skill("walk", Discrete(3), checkpoint_uri=str(tmp_path)))
    first = node.onnx_engine

    path.unlink()
    run(node.init())
    assert node.onnx_engine is first
    assert log()[-1] == (logging.WARNING, "ONNX model not found at "
                         f"{tmp_path / 'checkpoint' / 'walk.onnx'} for skill walk")
    assert node.execute(OBS) == 1

    constant_policy(path, [0.0, 0.0, 1.0], 3)
    run(node.init())
    assert node.onnx_engine is not first
    assert node.execute(OBS) == 2


# --- finding the model -------------------------------------------------------------------

PLACES = {
    "direct": ("walk.onnx",),
    "nested": ("walk", "walk.onnx"),
    "checkpoint": ("checkpoint", "walk.onnx"),
}


@pytest.mark.parametrize("present, loaded", [
    (["direct"], "direct"),
    (["nested"], "nested"),
    (["checkpoint"], "checkpoint"),
    (["direct", "nested", "checkpoint"], "direct"),
    (["direct", "nested"], "direct"),
    (["nested", "checkpoint"], "nested"),
])
def test_model_is_loaded_from_the_first_place_that_exists(tmp_path, log, present, loaded):
    # Each place holds a policy that picks its own index, so the action shows
    # which file was loaded.
    paths = {}
    for index, place in enumerate(PLACES):
        paths[place] = tmp_path.joinpath(*PLACES[place])
        if place in present:
            paths[place].parent.mkdir(parents=True, exist_ok=True)
            logits = [0.0, 0.0, 0.0]
            logits[index] = 1.0
            constant_policy(paths[place], logits, 3)

    node = ready_node(Skill("walk", Discrete(3), checkpoint_uri=str(tmp_path)))

    assert node.onnx_engine.model_path == str(paths[loaded])
    assert node.execute(OBS) == list(PLACES).index(loaded)
    assert log() == [(logging.INFO, f"Loaded ONNX model for skill walk from {paths[loaded]}")]


def test_an_entry_of_any_kind_at_an_earlier_place_shadows_the_model(tmp_path, log, monkeypatch):
    # A directory named like the model file counts as existing: the loader
    # takes it and fails, although a model waits in checkpoint/.
    (tmp_path / "walk.onnx").mkdir()
    (tmp_path / "checkpoint").mkdir()
    constant_policy(tmp_path / "checkpoint" / "walk.onnx", [1.0, 0.0], 3)
    monkeypatch.setattr(onnx_helper, "ensure_onnx_model_has_action_mask", lambda *a, **k: None)
    node = make_node(Skill("walk", Discrete(2), checkpoint_uri=str(tmp_path)))

    with pytest.raises(Exception) as failure:
        run(node.init())

    assert log() == [(logging.ERROR, f"Failed to load ONNX model for skill walk: {failure.value}")]
    assert node.onnx_engine is None and node._is_initialized is False


def test_empty_checkpoint_uri_is_a_location_relative_to_the_working_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    constant_policy(tmp_path / "walk.onnx", [0.0, 1.0], 3)
    node = ready_node(Skill("walk", Discrete(2), checkpoint_uri=""))
    assert node.onnx_engine.model_path == "walk.onnx"
    assert node.execute(OBS) == 1


@pytest.mark.parametrize("checkpoint, message", [
    (None, "No checkpoint URI found for skill walk, cannot load ONNX model"),
    ("{tmp}", "ONNX model not found at {tmp}/checkpoint/walk.onnx for skill walk"),
])
def test_without_a_model_the_processor_is_usable_but_cannot_decide(tmp_path, log, checkpoint, message):
    uri = None if checkpoint is None else checkpoint.format(tmp=tmp_path)
    (tmp_path / "walk").mkdir()  # an empty folder named after the skill holds nothing
    node = ready_node(Skill("walk", Discrete(2), checkpoint_uri=uri))

    assert node._is_initialized is True and node.onnx_engine is None
    assert log() == [(logging.WARNING, message.format(tmp=tmp_path))]

    with pytest.raises(RuntimeError, match=r"^ONNX model not loaded for skill walk$"):
        node.execute(OBS)
    assert len(log()) == 1  # the failing decision logs nothing


# --- preparing the model's action-mask input -----------------------------------------------


class SpaceOnceSkill(Skill):
    """A skill whose get_action_space fails once `failure` is set (after construction)."""

    failure = None

    def get_action_space(self):
        if self.failure is not None:
            raise self.failure
        return super().get_action_space()


@pytest.fixture
def model_dir(tmp_path):
    constant_policy(tmp_path / "walk.onnx", [0.0, 1.0, 0.0], 3)
    return tmp_path


def test_helper_receives_the_path_then_action_space_and_skill_by_keyword(model_dir, log, monkeypatch):
    calls = []
    monkeypatch.setattr(onnx_helper, "ensure_onnx_model_has_action_mask",
                        lambda *args, **kwargs: calls.append((args, kwargs)))
    space = Discrete(3)
    skill = Skill("walk", space, checkpoint_uri=str(model_dir))
    ready_node(skill)

    [(args, kwargs)] = calls
    assert args == (str(model_dir / "walk.onnx"),)
    assert list(kwargs) == ["action_space", "skill"]
    assert kwargs["action_space"] is space and kwargs["skill"] is skill


def test_failing_action_space_query_hands_the_helper_none_silently(model_dir, log, monkeypatch):
    calls = []
    monkeypatch.setattr(onnx_helper, "ensure_onnx_model_has_action_mask",
                        lambda *args, **kwargs: calls.append(kwargs["action_space"]))
    skill = SpaceOnceSkill("walk", Discrete(3), checkpoint_uri=str(model_dir))
    node = make_node(skill)
    skill.failure = LookupError("no space yet")
    run(node.init())

    assert calls == [None]
    assert node.onnx_engine is not None
    assert [level for level, _ in log()] == [logging.INFO]


def _from_import_error():
    """The text of the error `from korva_inference.onnx_helper import ...` raises now."""
    try:
        from korva_inference.onnx_helper import ensure_onnx_model_has_action_mask  # noqa: F401
    except ImportError as e:
        return str(e)
    raise AssertionError("the import succeeded")


@pytest.mark.parametrize("breakage", ["raises", "module missing", "function missing"])
def test_helper_failures_are_warned_about_and_the_model_still_loads(model_dir, log, monkeypatch, breakage):
    if breakage == "raises":
        def ensure(*args, **kwargs):
            raise ValueError("cannot rewrite the model")
        monkeypatch.setattr(onnx_helper, "ensure_onnx_model_has_action_mask", ensure)
        text = "cannot rewrite the model"
    else:
        stand_in = None if breakage == "module missing" else types.ModuleType(onnx_helper.__name__)
        monkeypatch.setitem(sys.modules, onnx_helper.__name__, stand_in)
        text = _from_import_error()

    node = ready_node(Skill("walk", Discrete(3), checkpoint_uri=str(model_dir)))

    assert log() == [
        (logging.WARNING, f"Failed to ensure action_mask in ONNX model for skill walk: {text}"),
        (logging.INFO, f"Loaded ONNX model for skill walk from {model_dir / 'walk.onnx'}"),
    ]
    assert node.execute(OBS) == 1


class Interrupt(BaseException):
    """Outside the Exception family: no guard of model loading may catch it."""


@pytest.mark.parametrize("where", ["action space", "helper", "runtime"])
def test_exceptions_outside_the_exception_family_pass_unlogged(model_dir, log, monkeypatch, where):
    interrupt = Interrupt()
    skill = SpaceOnceSkill("walk", Discrete(3), checkpoint_uri=str(model_dir))
    node = make_node(skill)
    if where == "action space":
        skill.failure = interrupt
    elif where == "helper":
        def ensure(*args, **kwargs):
            raise interrupt
        monkeypatch.setattr(onnx_helper, "ensure_onnx_model_has_action_mask", ensure)
    else:
        def runtime(path):
            raise interrupt
        monkeypatch.setattr(actor_node, "GraphRuntime", runtime)

    with pytest.raises(Interrupt) as caught:
        run(node.init())
    assert caught.value is interrupt
    assert log() == [] and node._is_initialized is False


def test_runtime_failure_is_logged_and_the_same_exception_leaves_init(model_dir, log, monkeypatch):
    error = OSError("session refused the file")
    seen = []

    def runtime(path):
        seen.append(path)
        raise error

    monkeypatch.setattr(actor_node, "GraphRuntime", runtime)
    node = make_node(Skill("walk", Discrete(3), checkpoint_uri=str(model_dir)))

    with pytest.raises(OSError) as caught:
        run(node.init())

    assert caught.value is error
    assert seen == [str(model_dir / "walk.onnx")]
    assert log() == [(logging.ERROR, "Failed to load ONNX model for skill walk: session refused the file")]
    assert node.onnx_engine is None and node._is_initialized is False


def test_a_file_that_is_no_model_fails_init(tmp_path, log):
    (tmp_path / "walk.onnx").write_bytes(b"not a model")
    node = make_node(Skill("walk", Discrete(3), checkpoint_uri=str(tmp_path)))

    with pytest.raises(Exception) as caught:
        run(node.init())

    records = log()
    # the onnx helper cannot read the file either: a warning, then the error
    assert [level for level, _ in records] == [logging.WARNING, logging.ERROR]
    assert records[1][1] == f"Failed to load ONNX model for skill walk: {caught.value}"
    assert node._is_initialized is False


# --- controllers ---------------------------------------------------------------------------


class HalfController(SkillController):
    """Answers a fixed action already in the space's range and records its calls."""

    calls = []

    async def compute_action(self, obs, previous_action):
        HalfController.calls.append((obs, previous_action))
        return np.array([0.5, -1.5], dtype=np.float32)


def test_controller_skill_decides_with_its_controller(tmp_path, log):
    # A model in the checkpoint folder is not even loaded for a controller.
    constant_policy(tmp_path / "hold.onnx", [0.0, 0.0, 0.0, 0.0], 3)
    HalfController.calls = []
    skill = Skill("hold", Box(-2.0, 2.0, (2,)), checkpoint_uri=str(tmp_path),
                  teacher_cls=HalfController, controller=True)
    node = ready_node(skill)

    assert node._is_initialized is True and node.onnx_engine is None
    assert log() == [(logging.INFO, "Skill hold is a controller, will use Python implementation "
                                    "instead of ONNX model")]

    previous = object()
    action = run(node._execute(OBS, previous_action=previous))

    # not unsquashed: unsquashing would have given [1.0, -3.0]
    np.testing.assert_array_equal(action, [0.5, -1.5])
    [(korva_obs, prev)] = HalfController.calls
    assert prev is previous
    assert list(korva_obs) == ["obs"]
    np.testing.assert_array_equal(korva_obs["obs"], OBS["obs"])


@pytest.mark.parametrize("skill", [
    Skill("hold", Discrete(2), controller=True),  # a controller skill without a controller
    Skill("walk", Discrete(2)),                    # a learned skill without a model
], ids=["controller without controller", "learned without model"])
def test_model_path_without_a_model_raises(skill):
    node = ready_node(skill)
    assert node.controller is None and node.onnx_engine is None
    with pytest.raises(RuntimeError) as caught:
        run(node._execute(OBS))
    assert str(caught.value) == f"ONNX model not loaded for skill {skill.get_name()}"


def test_a_failing_model_run_leaves_execute_unchanged(tmp_path, log):
    constant_policy(tmp_path / "walk.onnx", [0.0, 1.0, 0.0], 4)  # expects four observations
    node = ready_node(Skill("walk", Discrete(3), checkpoint_uri=str(tmp_path)))
    loaded = log()

    with pytest.raises(ValueError, match=r"^Observation has too many dimensions: \(1, 3\)"):
        run(node._execute(OBS))
    assert log() == loaded  # the runtime logs it; the processor adds nothing


# --- the model's decision --------------------------------------------------------------------


def test_observation_and_mask_reach_the_model_in_model_form():
    node = probe(Discrete(3), f32(2.0, 5.0, 1.0))
    run(node._execute({"obs": [0.25, 0.5, 0.75]}, sim_action_mask=[1, 1, 0]))

    [(obs, mask)] = node.onnx_engine.calls
    assert obs.dtype == np.float32 and obs.shape == (3,)
    np.testing.assert_array_equal(obs, [0.25, 0.5, 0.75])
    assert mask.dtype == np.float64
    np.testing.assert_array_equal(mask, [1.0, 1.0, 0.0])


@pytest.mark.parametrize("sim_action_mask, decoded, action", [
    ([1, 0, 1], [2.0, 5.0 + FLOAT_MIN, 1.0], 0),
    ([0, 0, 0], [FLOAT_MIN, FLOAT_MIN, FLOAT_MIN], 0),  # logits of ordinary size vanish
    (None, [2.0, 5.0, 1.0], 1),                        # the all-allowing mask
    ([0, 1, 1], [FLOAT_MIN + 2.0, 5.0, 1.0], 1),
])
@pytest.mark.parametrize("explore", [False, True])
def test_discrete_logits_are_pushed_down_where_the_mask_forbids(sim_action_mask, decoded, action, explore):
    node = probe(Discrete(3), f32(2.0, 5.0, 1.0))
    result = run(node._execute(OBS, sim_action_mask, explore=explore, is_coordinated=explore))

    assert result == action
    [(vector, space)] = node.decoded
    assert vector.dtype == np.float64 and vector.shape == (3,)
    np.testing.assert_array_equal(vector, decoded)
    assert space is node.action_space


def test_box_logits_are_not_masked_when_the_mask_length_differs():
    # Box(2): four logits (means and log-stds) against a mask of two entries.
    node = probe(Box(-2.0, 2.0, (2,)), f32(0.5, -3.0, 0.25, 0.25))
    action = run(node._execute(OBS, sim_action_mask=[0, 0]))

    [(vector, _)] = node.decoded
    assert vector.dtype == np.float32
    np.testing.assert_array_equal(vector, [0.5, -3.0, 0.25, 0.25])
    [(_, mask)] = node.onnx_engine.calls
    np.testing.assert_array_equal(mask, [0.0, 0.0])  # still handed to the model
    # decoded means clipped to [-1, 1], then unsquashed into [-2, 2]
    assert action.dtype == np.float32
    np.testing.assert_array_equal(action, [1.0, -2.0])


@pytest.mark.parametrize("output, action", [
    (np.array([2.0, 5.0, 1.0], dtype=np.float32), 1),                    # one-dimensional
    (np.array([[2.0, 5.0, 1.0], [9.0, 0.0, 0.0]], dtype=np.float32), 1),  # only the first row
])
def test_first_row_of_the_model_output_is_decoded(output, action):
    node = probe(Discrete(3), output)
    assert run(node._execute(OBS)) == action
    [(vector, _)] = node.decoded
    np.testing.assert_array_equal(vector, [2.0, 5.0, 1.0])


def test_decoding_uses_the_processors_action_space_attribute():
    node = probe(Discrete(3), f32(1.0, 2.0, 9.0))
    assert run(node._execute(OBS)) == 2
    node.action_space = Discrete(2)
    assert run(node._execute(OBS)) == 1
    assert node.decoded[-1][1] is node.action_space


class SensorsOverride(Probe):
    """process_sim_sensors answers `self.sensors_result`."""

    async def process_sim_sensors(self, sensors, sim_action_mask=None, previous_action=None):
        return self.sensors_result


@pytest.mark.parametrize("sensors_filtered, observation, mask", [
    ({"observation": {"b": 2, "a": np.float64(1.5), "c": True}, "action_mask": None}, [2.0, 1.5, 1.0], None),
    ({"observation": [3, 4, 5]}, [3.0, 4.0, 5.0], None),
    ({"observation": np.arange(3), "action_mask": np.array([[1, 0, 1]])}, [0.0, 1.0, 2.0], [[1.0, 0.0, 1.0]]),
])
def test_observation_dict_values_and_optional_mask(sensors_filtered, observation, mask):
    node = probe(Discrete(3), f32(2.0, 5.0, 1.0), cls=SensorsOverride)
    node.sensors_result = (sensors_filtered, {"korva": "obs"})
    action = run(node._execute(OBS))

    [(obs, model_mask)] = node.onnx_engine.calls
    assert obs.dtype == np.float32
    np.testing.assert_array_equal(obs, observation)
    [(vector, _)] = node.decoded
    if mask is None:
        assert model_mask is None
        assert vector.dtype == np.float32  # the model's own row, untouched
        assert action == 1
    else:
        assert model_mask.dtype == np.float64 and model_mask.shape == np.shape(mask)
        np.testing.assert_array_equal(model_mask, mask)
        np.testing.assert_array_equal(vector, [2.0, 5.0 + FLOAT_MIN, 1.0])  # 2-D mask, raveled
        assert action == 0


@pytest.mark.parametrize("pair, message", [
    (({"observation": [0.0]}, {}, "extra"), "too many values to unpack (expected 2)"),
    (({"observation": [0.0]},), "not enough values to unpack (expected 2, got 1)"),
])
def test_sensor_result_must_be_a_pair(pair, message):
    node = probe(Discrete(3), f32(2.0, 5.0, 1.0), cls=SensorsOverride)
    node.sensors_result = pair
    with pytest.raises(ValueError) as caught:
        run(node._execute(OBS))
    assert str(caught.value) == message
    assert node.onnx_engine.calls == []


class PlusTenTeacher(SkillTeacher):
    """Adds a key to the sensors and 10 to every action."""

    async def transform_sensors(self, obs, previous_action):
        return {**obs, "seen": True}

    async def transform_action(self, obs, action):
        assert obs["seen"] is True
        return action + 10


class PlusTenController(SkillController):
    async def compute_action(self, obs, previous_action):
        return 7


@pytest.mark.parametrize("kind", ["learned", "controller"])
def test_teacher_dict_on_both_paths(kind):
    if kind == "learned":
        node = probe(Discrete(3), f32(2.0, 5.0, 1.0))
        node.teacher = PlusTenTeacher()
        expected_action, expected_obs_keys = 11, ["obs", "seen"]
    else:
        node = ready_node(Skill("hold", Discrete(9), teacher_cls=PlusTenController, controller=True))
        expected_action, expected_obs_keys = 7, ["obs"]

    plain = run(node._execute(OBS))
    result = run(node._execute(OBS, return_as_teacher_dict=1))

    assert plain == expected_action
    assert type(result) is dict
    assert list(result) == ["action", "sensors_filtered", "korva_obs"]
    assert result["action"] == expected_action
    assert list(result["sensors_filtered"]) == ["observation", "action_mask"]
    np.testing.assert_array_equal(result["sensors_filtered"]["observation"], OBS["obs"])
    assert list(result["korva_obs"]) == expected_obs_keys


# --- masking arithmetic against numpy --------------------------------------------------------


def numpy_masking(output, mask):
    """The masking written plainly with numpy."""
    logits = output[0] if output.ndim > 1 else output
    flat_mask = np.asarray(mask, dtype=np.float64).ravel()
    with np.errstate(over="ignore"):
        flat_mask = flat_mask.astype(np.float32)
    if flat_mask.shape[0] == logits.shape[0]:
        return logits + np.where(flat_mask > 0, 0.0, FLOAT_MIN)
    return logits


def read_only(array):
    array.setflags(write=False)
    return array


NAN, INF = float("nan"), float("inf")
MASKS = {
    "float32 logits": (f32(1.0, -2.0, 3.0), np.array([1.0, 0.0, 1.0])),
    "float64 logits": (np.array([[1.0, -2.0, 3.0]]), np.array([0.0, 1.0, 0.0])),
    "huge float64 logits": (np.array([[-3e38, 1e300, -1e308]]), np.array([0.0, 0.0, 0.0])),
    "NaN and inf logits": (f32(NAN, 1.0, NAN, INF, -INF), np.array([1.0, 1.0, 0.0, 0.0, 0.0])),
    "NaN and inf in the mask": (f32(1.0, 2.0, 3.0, 4.0), np.array([NAN, INF, -INF, 1.0])),
    "tiny mask values": (np.zeros((1, 8)), np.array([1e-50, 1e-40, 1e-46, 1e-45, -1e-50, -0.0, 0.5, 1e300])),
    "negative int8 mask": (f32(1.0, 2.0, 3.0), np.array([-1, 2, 0], dtype=np.int8)),
    "bool mask": (f32(1.0, 2.0, 3.0), np.array([True, False, True])),
    "2-D mask": (f32(1.0, 2.0, 3.0, 4.0), np.array([[1.0, 0.0], [0.0, 1.0]])),
    "Fortran-order mask": (f32(1.0, 2.0, 3.0, 4.0), np.asfortranarray([[1.0, 1.0], [0.0, 0.0]])),
    "strided mask": (f32(1.0, 2.0, 3.0), np.array([1.0, 9.0, 0.0, 9.0, 1.0])[::2]),
    "strided logits": (np.asfortranarray(np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]], np.float32)),
                       np.array([0.0, 1.0, 1.0])),
    "int64 logits": (np.array([[3, 1, 2]], dtype=np.int64), np.array([0.0, 1.0, 1.0])),
    "float16 logits": (np.array([[3, 1, 2]], dtype=np.float16), np.array([0.0, 1.0, 1.0])),
    "big-endian logits": (np.array([[3.0, 1.0, 2.0]], dtype=">f8"), np.array([0.0, 1.0, 1.0])),
    "read-only arrays": (read_only(f32(1.0, 2.0, 3.0)), read_only(np.array([1.0, 0.0, 1.0]))),
    "longer mask": (f32(1.0, 2.0, 3.0), np.array([0.0, 1.0, 1.0, 1.0])),
    "shorter mask": (f32(1.0, 2.0, 3.0), np.array([0.0, 1.0])),
}


@pytest.mark.parametrize("output, mask", MASKS.values(), ids=MASKS.keys())
def test_masking_matches_numpy(output, mask):
    node = probe(Discrete(2), output, cls=SensorsOverride)
    node.sensors_result = ({"observation": [0.0, 0.0, 0.0], "action_mask": mask}, {})
    run(node._execute(OBS))

    [(vector, _)] = node.decoded
    expected = numpy_masking(output, mask)
    assert vector.dtype == expected.dtype and vector.shape == expected.shape
    np.testing.assert_array_equal(vector, expected)


# --- a long run ---------------------------------------------------------------------------


class MaskingTeacher(SkillTeacher):
    async def compute_action_mask(self, obs, previous_action):
        return np.array([1, 1, 0, 1], dtype=np.int8)


def test_long_run_keeps_memory_flat(tmp_path):
    linear_policy(tmp_path / "walk.onnx", np.arange(12).reshape(3, 4) / 10, np.zeros(4))
    node = ready_node(Skill("walk", Discrete(4), checkpoint_uri=str(tmp_path),
                            teacher_cls=MaskingTeacher))
    sim_mask = np.array([1, 0, 1, 1], dtype=np.int8)

    async def steps(count):
        for _ in range(count):
            action = await node._execute(OBS, sim_mask)
        return action

    async def soak():
        assert await steps(6000) == 3  # caches and free lists settle
        gc.collect()
        tracemalloc.start()
        try:
            await steps(1000)
            gc.collect()
            objects, traced = len(gc.get_objects()), tracemalloc.get_traced_memory()[0]
            await steps(13000)
            gc.collect()
            return len(gc.get_objects()) - objects, tracemalloc.get_traced_memory()[0] - traced
        finally:
            tracemalloc.stop()

    objects, traced = run(soak())
    assert objects <= 10, f"{objects} live objects more after 13000 steps"
    # Under the sanitizers (bench/sanitize.sh), ONNX Runtime's own run keeps
    # traced memory of its own; live objects still tell a leak of ours.
    if not os.environ.get("KORVA_SANITIZER_RUN"):
        assert traced < 64 * 1024, f"{traced} bytes more traced after 13000 steps"


@pytest.mark.parametrize("operation", ["process_sim_sensors", "compute_action_mask",
                                       "process_action"])
@pytest.mark.parametrize("replace", ["instance attribute", "subclass", "base class"])
def test_step_reaches_each_operation_through_the_instance(operation, replace, monkeypatch):
    calls = []
    base = getattr(BaseSkillProcessor, operation)

    async def own(self, *args, **kwargs):
        calls.append((args, kwargs))
        return await base(self, *args, **kwargs)

    cls = Probe
    if replace == "subclass":
        cls = type("Sub", (Probe,), {operation: own})
    elif replace == "base class":
        monkeypatch.setattr(BaseSkillProcessor, operation, own)
    node = probe(Discrete(3), f32(2.0, 5.0, 1.0), cls=cls)
    if replace == "instance attribute":
        setattr(node, operation, own.__get__(node))
    assert run(node._execute(OBS)) == 1
    assert len(calls) == 1
    if operation == "process_action":
        assert calls[0][1] == {"unsquash_action": True}
