"""Tests of korva_inference.route_node.RouteNode, the processor of selectors.

Most tests build a small agent in memory: a selector "top" over the learned
skills "a", "b", "c" (sensor "obs" of four values in [-1, 1]) whose
checkpoint folder holds a constant ONNX policy, so the logits the selector
sees are fixed by the test. Children are fake processors handed out by a
patched node factory, so a test sees exactly which child ran and how.
Selectors built through the real factory are covered in
test_end_to_end_selectors.py.
"""
from __future__ import annotations

import asyncio
import logging
import sys
from collections import OrderedDict

import numpy as np
import pytest

import korva_inference.nodesmith as nodesmith
import korva_inference.onnx_helper as onnx_helper
from korva_core import Skill, SkillSelector
from korva_core.agent.agent import Agent
from korva_core.agent.sensor import Sensor
from korva_core.agent.skill.skill_teacher import SkillTeacher
from korva_core.networking.config.skill_processor_context import SkillProcessorContext
from korva_core.spaces import Box, Dict, Discrete
from korva_inference.graph_runtime import GraphRuntime
from korva_inference.route_node import RouteNode
from models import constant_policy

LOGGER = "korva_inference.route_node"
OBS_DIM = 4
SIM_SENSORS = {"obs": np.array([0.5, -0.5, 0.25, 0.0])}
CHILDREN = ("a", "b", "c")


def run(coro):
    return asyncio.run(coro)


def records(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == LOGGER and (level is None or r.levelno == level)]


# --- fakes ---------------------------------------------------------------------------


class FakeChild:
    """Stands in for a child processor: records its calls, returns a marker."""

    def __init__(self, name, result=None, journal=None):
        self.name = name
        self.result = f"{name}-action" if result is None else result
        self.calls = []
        self.journal = journal if journal is not None else []

    def get_skill_name(self):
        return self.name

    async def _execute(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result

    async def reset(self):
        self.journal.append(("reset", self.name))


async def after(events, name):
    """Wait until `name` has finished (a bounded wait: a missing overlap
    fails the test instead of hanging it)."""
    await asyncio.wait_for(events.setdefault(name, asyncio.Event()).wait(), timeout=5)


def finished(events, name):
    events.setdefault(name, asyncio.Event()).set()


class FakeFactory:
    """Replaces nodesmith.create_actor_node. By child name: `waits_for` (the
    child whose build must end first), `failures`, `results`."""

    def __init__(self):
        self.contexts = []
        self.journal = []
        self.waits_for = {}
        self.failures = {}
        self.results = {}
        self.events = {}

    async def create_actor_node(self, context):
        name = context.skill.get_name()
        self.contexts.append(context)
        self.journal.append(("start", name))
        await asyncio.sleep(0)
        if name in self.waits_for:
            await after(self.events, self.waits_for[name])
        if name in self.failures:
            raise self.failures[name]
        self.journal.append(("done", name))
        finished(self.events, name)
        return FakeChild(name, self.results.get(name))


@pytest.fixture
def factory(monkeypatch):
    fake = FakeFactory()
    monkeypatch.setattr(nodesmith, "create_actor_node", fake.create_actor_node)
    return fake


def teacher_class(transform=None, mask=None, journal=None):
    """A teacher whose transform_action answers `transform(action)` and whose
    compute_action_mask answers `mask`; every call is noted in `journal`."""
    journal = journal if journal is not None else []

    class Teacher(SkillTeacher):
        async def transform_sensors(self, obs, previous_action):
            journal.append("transform_sensors")
            return obs

        async def compute_action_mask(self, obs, previous_action):
            journal.append("compute_action_mask")
            return mask

        async def transform_action(self, obs, action):
            journal.append(("transform_action", action))
            return action if transform is None else transform(action)

    return Teacher


# --- agents and nodes ------------------------------------------------------------------


def make_agent(tmp_path, logits=(1.0, 3.0, 2.0), *, model="direct", children=CHILDREN,
               checkpoint=True, **selector_kwargs):
    """Agent with the selector "top" over `children`; its model answers `logits`.

    `model`: "direct" (checkpoint/top.onnx), "nested" (checkpoint/top/top.onnx)
    or None (no file).
    """
    ckpt = tmp_path / "checkpoints" / "top"
    ckpt.mkdir(parents=True, exist_ok=True)
    if model == "direct":
        constant_policy(ckpt / "top.onnx", list(logits), OBS_DIM)
    elif model == "nested":
        (ckpt / "top").mkdir(exist_ok=True)
        constant_policy(ckpt / "top" / "top.onnx", list(logits), OBS_DIM)
    leaves = [Skill(name, Discrete(2)) for name in children]
    top = SkillSelector("top", children=list(children),
                        checkpoint_uri=str(ckpt) if checkpoint else None, **selector_kwargs)
    agent = Agent("agent", [Sensor("obs", -1.0, 1.0, [OBS_DIM])], leaves + [top], "top")
    run(agent.init())
    return agent


def make_node(agent, skill="top", **context_kwargs):
    context = SkillProcessorContext(agent=agent, skill=agent.get_node_by_name(skill),
                                    network_mgr=object(), **context_kwargs)
    return RouteNode(context)


def ready_node(tmp_path, logits=(1.0, 3.0, 2.0), context_kwargs=None, **agent_kwargs):
    node = make_node(make_agent(tmp_path, logits, **agent_kwargs), **(context_kwargs or {}))
    run(node.init())
    return node


# --- construction -------------------------------------------------------------------------


def test_construction_refuses_a_plain_skill(tmp_path):
    agent = make_agent(tmp_path)
    with pytest.raises(Exception) as caught:
        make_node(agent, skill="a")
    assert type(caught.value) is Exception
    assert str(caught.value) == (
        "RouteNode must be used with a SkillSelector, got a, "
        "<class 'korva_core.agent.skill.skill.Skill'>")


def test_construction_pushes_sensor_space_and_sets_discrete_action_space(tmp_path):
    agent = make_agent(tmp_path, action_space=Discrete(7))
    selector_space = Dict([("obs", Box(-5.0, 5.0, (OBS_DIM,)))])
    agent.get_node_by_name("top").set_sim_sensor_space(selector_space)

    node = make_node(agent)

    for name in CHILDREN:
        assert agent.get_node_by_name(name).get_sim_sensor_space() is selector_space
    assert isinstance(node.action_space, Discrete) and node.action_space.n == 3
    assert agent.get_node_by_name("top").get_action_space() is node.action_space
    assert node.get_action_space() is node.action_space
    assert node.child_skill_processors == [] and node.onnx_engine is None
    assert node.get_skill_name() == "top"


# --- init: the selector's model ---------------------------------------------------------------


@pytest.mark.parametrize("layout", ["direct", "nested", "both"])
def test_init_loads_the_model_from_the_checkpoint(tmp_path, factory, caplog, layout):
    caplog.set_level(logging.INFO, logger=LOGGER)
    agent = make_agent(tmp_path, (1.0, 3.0, 2.0), model="nested" if layout != "direct" else "direct")
    ckpt = tmp_path / "checkpoints" / "top"
    if layout == "both":  # the direct file wins over the nested one
        constant_policy(ckpt / "top.onnx", [5.0, 0.0, 0.0], OBS_DIM)
    node = make_node(agent)
    run(node.init())

    expected = ckpt / ("top/top.onnx" if layout == "nested" else "top.onnx")
    assert isinstance(node.onnx_engine, GraphRuntime)
    assert f"Loaded ONNX model for selector skill top from {expected}" in records(caplog, logging.INFO)
    sensors = {"observation": np.zeros(OBS_DIM, np.float32)}
    assert run(node._get_selector_action(sensors)) == (0 if layout == "both" else 1)
    assert [c.name for c in node.child_skill_processors] == list(CHILDREN)
    assert node._is_initialized is True


@pytest.mark.parametrize("checkpoint, warning", [
    (False, "No checkpoint URI found for skill top, cannot load ONNX model"),
    (True, "ONNX model not found at {ckpt}/top/top.onnx for skill top"),
])
def test_init_without_model_warns_and_still_builds_children(tmp_path, factory, caplog,
                                                            checkpoint, warning):
    caplog.set_level(logging.INFO, logger=LOGGER)
    node = ready_node(tmp_path, model=None, checkpoint=checkpoint)

    ckpt = tmp_path / "checkpoints" / "top"
    assert records(caplog, logging.WARNING) == [warning.format(ckpt=ckpt)]
    assert node.onnx_engine is None
    assert [c.name for c in node.get_child_skill_processors()] == list(CHILDREN)
    assert node._is_initialized is True


def test_mask_preparation_gets_path_action_space_and_skill(tmp_path, factory, monkeypatch):
    seen = []
    monkeypatch.setattr(onnx_helper, "ensure_onnx_model_has_action_mask",
                        lambda *args, **kwargs: seen.append((args, kwargs)))
    node = ready_node(tmp_path)

    skill = node.context.skill
    path = str(tmp_path / "checkpoints" / "top" / "top.onnx")
    assert seen == [((path,), {"action_space": skill.get_action_space(), "skill": skill})]


def test_mask_preparation_gets_no_action_space_when_the_skill_cannot_tell(tmp_path, factory,
                                                                          monkeypatch, caplog):
    seen = []
    monkeypatch.setattr(onnx_helper, "ensure_onnx_model_has_action_mask",
                        lambda *args, **kwargs: seen.append(kwargs["action_space"]))
    node = make_node(make_agent(tmp_path))

    def broken():
        raise LookupError("no space yet")

    monkeypatch.setattr(node.context.skill, "get_action_space", broken)
    run(node.init())
    assert seen == [None]
    assert records(caplog, logging.WARNING) == []
    assert node.onnx_engine is not None


@pytest.mark.parametrize("breakage, text", [
    ("raises", "model is read-only"),
    ("missing module", "import of korva_inference.onnx_helper halted; None in sys.modules"),
])
def test_failed_mask_preparation_is_only_a_warning(tmp_path, factory, monkeypatch, caplog,
                                                   breakage, text):
    if breakage == "raises":
        def ensure(*args, **kwargs):
            raise PermissionError("model is read-only")

        monkeypatch.setattr(onnx_helper, "ensure_onnx_model_has_action_mask", ensure)
    else:
        monkeypatch.setitem(sys.modules, "korva_inference.onnx_helper", None)
    caplog.set_level(logging.INFO, logger=LOGGER)
    node = ready_node(tmp_path)

    assert records(caplog, logging.WARNING) == [
        f"Failed to ensure action_mask in ONNX model for selector top: {text}"]
    assert isinstance(node.onnx_engine, GraphRuntime)
    assert len(node.child_skill_processors) == 3


def test_a_model_the_runtime_rejects_fails_init_before_any_child(tmp_path, factory, caplog):
    agent = make_agent(tmp_path, model=None)
    (tmp_path / "checkpoints" / "top" / "top.onnx").write_bytes(b"not a model")
    node = make_node(agent)
    with pytest.raises(Exception) as caught:
        run(node.init())

    errors = records(caplog, logging.ERROR)
    assert errors == [f"Failed to load ONNX model for selector skill top: {caught.value}"]
    assert factory.contexts == [] and node.child_skill_processors == []
    assert node.onnx_engine is None
    assert node._is_initialized is False


def test_cancellation_in_mask_preparation_is_not_swallowed(tmp_path, factory, monkeypatch):
    def ensure(*args, **kwargs):
        raise asyncio.CancelledError()

    monkeypatch.setattr(onnx_helper, "ensure_onnx_model_has_action_mask", ensure)
    node = make_node(make_agent(tmp_path))
    with pytest.raises(asyncio.CancelledError):
        run(node.init())
    assert factory.contexts == []


# --- init: the children ---------------------------------------------------------------------------


def test_children_are_built_concurrently_and_kept_in_child_order(tmp_path, factory):
    factory.waits_for = {"a": "b", "b": "c"}
    network_mgr = object()
    agent = make_agent(tmp_path)
    context = SkillProcessorContext(agent=agent, skill=agent.get_node_by_name("top"),
                                    network_mgr=network_mgr, is_training=True,
                                    is_validating=True, for_skill_group=True)
    node = RouteNode(context)
    run(node.init())

    # All builds start before any ends; they end in reverse order.
    assert factory.journal == [("start", "a"), ("start", "b"), ("start", "c"),
                               ("done", "c"), ("done", "b"), ("done", "a")]
    assert [c.name for c in node.child_skill_processors] == ["a", "b", "c"]
    for name, child_context in zip(CHILDREN, factory.contexts):
        assert child_context.skill is agent.get_node_by_name(name)
        assert child_context.agent is agent
        assert child_context.network_mgr is network_mgr
        assert child_context.is_training is False
        assert child_context.is_validating is True
        assert child_context.for_skill_group is False  # not handed down


def test_a_failing_child_fails_init_and_leaves_no_children(tmp_path, factory):
    failure = RuntimeError("Failed to create actor node for b: broken")
    factory.failures = {"b": failure}
    factory.waits_for = {"a": "c"}
    node = make_node(make_agent(tmp_path))
    with pytest.raises(RuntimeError) as caught:
        run(node.init())
    assert caught.value is failure
    assert node.child_skill_processors == []
    assert node._is_initialized is False


# --- reset ----------------------------------------------------------------------------------------


class ResetChild(FakeChild):
    """Notes when its reset starts (and whether the selector is still done)
    and ends; it may wait for another child's reset or fail."""

    def __init__(self, name, node, journal, events, waits_for=None, error=None):
        super().__init__(name, journal=journal)
        self.node, self.events, self.waits_for, self.error = node, events, waits_for, error

    async def reset(self):
        self.journal.append(("start", self.name, self.node.done))
        await asyncio.sleep(0)
        if self.waits_for is not None:
            await after(self.events, self.waits_for)
        if self.error is not None:
            raise self.error
        self.journal.append(("done", self.name))
        finished(self.events, self.name)


def test_reset_resets_children_concurrently_then_the_selector(tmp_path, factory):
    node = ready_node(tmp_path, teacher_cls=teacher_class())
    journal, events = [], {}
    node.child_skill_processors = [ResetChild("a", node, journal, events, waits_for="b"),
                                   ResetChild("b", node, journal, events)]
    node.done = True
    old_teacher = node.teacher

    assert run(node.reset()) is None
    # Both children start while the selector is still done; b ends first.
    assert journal == [("start", "a", True), ("start", "b", True), ("done", "b"), ("done", "a")]
    assert node.done is False
    assert node.teacher is not old_teacher  # the base reset made a fresh teacher


def test_a_failing_child_reset_propagates_and_skips_the_selector_reset(tmp_path, factory):
    node = ready_node(tmp_path)
    failure = ConnectionError("child teacher is gone")
    journal, events = [], {}
    node.child_skill_processors = [ResetChild("a", node, journal, events, error=failure),
                                   ResetChild("b", node, journal, events)]
    node.done = True
    with pytest.raises(ConnectionError) as caught:
        run(node.reset())
    assert caught.value is failure
    assert node.done is True


def test_reset_without_children_resets_the_selector(tmp_path):
    node = make_node(make_agent(tmp_path))
    node.done = True
    run(node.reset())
    assert node.done is False


# --- accessors ------------------------------------------------------------------------------------


def test_child_lookup_by_index(tmp_path):
    node = make_node(make_agent(tmp_path))
    children = [FakeChild(n) for n in CHILDREN]
    node.child_skill_processors = children
    assert node.get_child_skill_processors() is children

    for index, expected in [(0, 0), (2, 2), (1.7, 1), (True, 1), (np.int64(2), 2),
                            (-1, None), (3, None), (2**70, None), (-2**70, None)]:
        found = node.get_child_processor_by_index(index)
        assert found is (None if expected is None else children[expected]), index
    for bad in ["1", None, [1]]:
        with pytest.raises(TypeError):
            node.get_child_processor_by_index(bad)


def test_child_lookup_by_name(tmp_path):
    node = make_node(make_agent(tmp_path))
    first, second, other = FakeChild("twin"), FakeChild("twin"), FakeChild("c")
    node.child_skill_processors = [other, first, second]
    assert node.get_child_processor_by_name("twin") is first
    assert node.get_child_processor_by_name("c") is other
    assert node.get_child_processor_by_name("nobody") is None

    class Name(str):
        pass

    for bad in [Name("twin"), None, b"twin"]:
        with pytest.raises(TypeError):
            node.get_child_processor_by_name(bad)


def test_action_space_is_asked_of_the_skill(tmp_path):
    node = make_node(make_agent(tmp_path))
    replacement = Discrete(5)
    node.context.skill.set_action_space(replacement)
    assert node.get_action_space() is replacement


# --- selection --------------------------------------------------------------------------------------


def sensors(mask=None, **extra):
    filtered = {"observation": np.zeros(OBS_DIM, np.float32)}
    if mask is not None:
        filtered["action_mask"] = np.asarray(mask)
    filtered.update(extra)
    return filtered


@pytest.mark.parametrize("logits, mask, mask_input, expected", [
    ((1.0, 3.0, 2.0), (1, 0, 1), True, 2),
    ((1.0, 3.0, 2.0), None, True, 1),
    ((1.0, 3.0, 2.0), (0, 0, 0), True, 0),            # nothing allowed: equal odds
    ((1e38, 3e37, 2e38), (0, 0, 0), True, 0),         # ... whatever the logits
    ((2e38, -3e38, 1e38), (0, 1, 0), True, 1),        # masked logits are replaced, not shifted
    ((1.0, 3.0, 3.0), None, True, 1),                 # a tie goes to the lower index
    ((1.0, 3.0, 2.0), (0.5, -1.0, 0.0), True, 0),     # only entries > 0 allow
    ((1.0, 3.0, 2.0), (1, 0), False, 1),              # other length: logits unmasked
    ((1.0, 3.0, 2.0), (1, 0, 1, 1), False, 1),
    ((1.0, 3.0, 2.0), [[1.0], [0.0], [1.0]], False, 2),  # masks are flattened
])
def test_selector_action(tmp_path, logits, mask, mask_input, expected):
    agent = make_agent(tmp_path, model=None)
    constant_policy(tmp_path / "checkpoints" / "top" / "top.onnx", list(logits), OBS_DIM,
                    mask_inputs=(("action_mask", [1, 3]),) if mask_input else ())
    node = make_node(agent)
    node.child_skill_processors = []
    node.onnx_engine = GraphRuntime(str(tmp_path / "checkpoints" / "top" / "top.onnx"))

    choice = run(node._get_selector_action(sensors(mask), None))
    assert type(choice) is int and choice == expected


def softmax_choice(logits, mask):
    """The selection written out with numpy."""
    logits = logits[0] if logits.ndim > 1 else logits
    if mask is not None:
        flat = np.asarray(mask, np.float64).ravel().astype(np.float32)
        if flat.shape[0] == logits.shape[0]:
            logits = np.where(flat > 0, logits, -3.4e38)
    exp_logits = np.exp(logits - np.max(logits))
    return int(np.argmax(exp_logits / np.sum(exp_logits)))


F32, F64 = np.float32, np.float64


@pytest.mark.parametrize("logits, mask, expected", [
    # Nearly equal logits whose exponentials round to the same probability:
    # the first of them wins, not the larger logit.
    (np.array([1e-9, 2e-9, -1.0], F32), None, 0),
    # Masked, the result type follows numpy's promotion rules (float64 under numpy 1.x).
    (np.array([1e-9, 2e-9, -1.0], F32), (1, 1, 0), None),
    (np.array([1.0, 1.0 + 2**-23, 0.0], F32), None, None),
    (np.array([0.5, 0.5 + 1e-6, 0.0], F64), None, 1),
    (np.array([0.1, 7.0, 7.0, -2.0], F64), (1, 0, 1, 1), 2),
    (np.array([3e38, -3e38, 0.0], F32), (1, 1, 1), None),   # the subtraction overflows
    (np.array([np.inf, 1.0, np.inf], F32), None, None),
    (np.array([1.0, np.nan, 2.0], F32), None, None),
    (np.array([-np.inf, -np.inf], F64), None, None),
    (np.array([[0.2, 0.9, 0.4]], F64), (1, 0, 1), 2),
])
def test_selector_action_matches_numpy(tmp_path, logits, mask, expected):
    path = tmp_path / "m.onnx"
    mask_inputs = (("action_mask", [1, len(mask)]),) if mask is not None else ()
    constant_policy(path, logits.reshape(1, -1), OBS_DIM, mask_inputs=mask_inputs)
    node = make_node(make_agent(tmp_path, model=None))
    node.onnx_engine = GraphRuntime(str(path))
    with np.errstate(all="ignore"):
        reference = softmax_choice(logits, mask)
        assert run(node._get_selector_action(sensors(mask))) == reference
    if expected is not None:
        assert reference == expected


def test_selector_action_honours_numpys_error_handling(tmp_path):
    """A masked logit underflows in the exponential: under np.errstate that
    raises on underflow, the selection raises as numpy does."""
    node = ready_node(tmp_path)
    with np.errstate(under="raise"):
        with pytest.raises(FloatingPointError):
            softmax_choice(np.array([1.0, 3.0, 2.0], F32), (1, 0, 1))
        with pytest.raises(FloatingPointError):
            run(node._get_selector_action(sensors([1, 0, 1])))
    assert run(node._get_selector_action(sensors([1, 0, 1]))) == 2


@pytest.mark.parametrize("logits", [
    np.array([1.0, 3.0, 2.0], np.float32),           # a flat vector
    np.array([[1.0, 3.0, 2.0]], np.float32),         # one row
    np.array([[1.0, 3.0, 2.0]], np.float64),
])
def test_selector_action_reads_one_row_of_logits(tmp_path, logits):
    path = tmp_path / "m.onnx"
    constant_policy(path, logits, OBS_DIM, mask_inputs=(("action_mask", [1, 3]),))
    node = make_node(make_agent(tmp_path, model=None))
    node.onnx_engine = GraphRuntime(str(path))
    assert run(node._get_selector_action(sensors((1, 0, 1)))) == 2
    assert run(node._get_selector_action(sensors())) == 1


def test_mask_operations_are_reached_through_the_base_class(tmp_path, monkeypatch):
    """An operation replaced on BaseSkillProcessor itself is what the selector
    uses, for its model's mask and for its own combined mask."""
    from korva_inference.node_common import BaseSkillProcessor

    seen = []
    original = BaseSkillProcessor._format_action_mask_for_onnx

    def recording(mask):
        seen.append(mask)
        return original(mask)

    monkeypatch.setattr(BaseSkillProcessor, "_format_action_mask_for_onnx", staticmethod(recording))
    node = ready_node(tmp_path)
    filtered = sensors([1, 0, 1])
    assert run(node._get_selector_action(filtered)) == 2
    assert seen and seen[0] is filtered["action_mask"]

    seen.clear()
    run(node.compute_action_mask(None, None, None))
    assert seen  # the combined mask is brought into the model form through the class


def test_selector_action_takes_a_dict_observation_in_its_order(tmp_path):
    node = ready_node(tmp_path)
    observation = {"x": 0.0, "y": 0.0, "z": 0.0, "w": 0.0}
    assert run(node._get_selector_action({"observation": observation})) == 1


def test_selector_action_refuses_bad_sensors(tmp_path):
    node = make_node(make_agent(tmp_path))
    node.onnx_engine = GraphRuntime(str(tmp_path / "checkpoints" / "top" / "top.onnx"))
    for bad in [None, OrderedDict(sensors()), [("observation", np.zeros(OBS_DIM))]]:
        with pytest.raises(TypeError):
            node._get_selector_action(bad)  # refused at the call, nothing awaited
    with pytest.raises(KeyError):
        run(node._get_selector_action({"action_mask": np.ones(3)}))


def test_without_model_every_selection_refuses_before_any_work(tmp_path, factory):
    journal = []
    node = ready_node(tmp_path, model=None, teacher_cls=teacher_class(journal=journal))
    journal.clear()
    message = "ONNX model not loaded for selector skill top"

    # Sensors that the pipeline could not even convert.
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        run(node._execute({"wrong": 1}))
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        run(node._get_selector_action(sensors()))
    assert journal == []
    assert all(child.calls == [] for child in node.child_skill_processors)


# --- a step ----------------------------------------------------------------------------------------


def test_execute_runs_the_chosen_child_on_the_raw_inputs(tmp_path, factory):
    node = ready_node(tmp_path, selector_mask=[1, 0, 1])
    sim_mask = np.array([1, 0], np.int8)

    action = run(node._execute(SIM_SENSORS, sim_mask, explore=True, is_coordinated=True,
                               previous_action=1))

    a, b, c = node.child_skill_processors
    assert action == "c-action"
    assert a.calls == [] and b.calls == []
    (args, kwargs), = c.calls
    assert args[0] is SIM_SENSORS and args[1] is sim_mask
    assert kwargs == {"explore": False, "is_coordinated": False, "previous_action": None,
                      "return_as_teacher_dict": False}


@pytest.mark.parametrize("transformed, runs, reported", [
    ((0.4, 2), "c", 2),
    (1.0, "b", 1),
    (np.int64(0), "a", 0),
    (("x", 2.9), "c", 2),
    (-1, "c", -1),                    # plain list indexing
])
def test_teacher_transform_picks_the_child(tmp_path, factory, transformed, runs, reported):
    journal = []
    teacher = teacher_class(transform=lambda action: transformed, journal=journal)
    node = ready_node(tmp_path, teacher_cls=teacher)

    result = run(node._execute(SIM_SENSORS, return_as_teacher_dict=True))

    assert ("transform_action", 1) in journal  # the model's own choice goes in
    assert result["action"] == f"{runs}-action"
    assert type(result["top_selector_action"]) is int
    assert result["top_selector_action"] == reported


@pytest.mark.parametrize("transformed, error", [(7, IndexError), ("left", ValueError),
                                                (object(), TypeError)])
def test_bad_teacher_choices_propagate(tmp_path, factory, transformed, error):
    node = ready_node(tmp_path, teacher_cls=teacher_class(transform=lambda action: transformed))
    with pytest.raises(error):
        run(node._execute(SIM_SENSORS))


def test_in_a_skill_group_the_choice_is_returned_and_no_child_runs(tmp_path, factory):
    teacher = teacher_class(transform=lambda action: (None, 2.0))
    node = ready_node(tmp_path, teacher_cls=teacher, context_kwargs={"for_skill_group": True})
    choice = run(node._execute(SIM_SENSORS))
    assert type(choice) is int and choice == 2
    assert all(child.calls == [] for child in node.child_skill_processors)


def test_a_step_computes_the_selector_mask_twice(tmp_path, factory):
    journal = []
    node = ready_node(tmp_path, teacher_cls=teacher_class(mask=[1, 1, 0], journal=journal))
    journal.clear()
    action = run(node._execute(SIM_SENSORS))
    assert action == "b-action"
    assert journal == ["transform_sensors", "compute_action_mask", "compute_action_mask",
                       ("transform_action", 1)]


def test_the_mask_reaches_the_selection(tmp_path, factory):
    # The teacher forbids the model's favourite: the runner-up is chosen.
    node = ready_node(tmp_path, teacher_cls=teacher_class(mask=[1, 0, 1]))
    filtered, korva_obs = run(node.process_sim_sensors(SIM_SENSORS))
    assert list(filtered) == ["observation", "action_mask"]
    assert filtered["action_mask"].dtype == np.float64
    np.testing.assert_array_equal(filtered["action_mask"], [1, 0, 1])
    assert run(node._execute(SIM_SENSORS)) == "c-action"


@pytest.mark.parametrize("selector_mask, teacher_mask, action_space, expected", [
    (None, None, None, [1, 1, 1]),
    ([1, 0, 1], None, None, [1, 0, 1]),
    ([1, 0, 1], [1, 1, 0], None, [1, 0, 0]),
    ([1, 1, 1], [0, 1], None, [0, 1, 1]),             # short teacher mask: padded with ones
    ([1, 1, 1], [1, 1, 0, 0, 0], None, [1, 1, 0]),    # long teacher mask: cut
    ([1, 1, 1], np.array([[0.0], [2.0], [1.0]]), None, [0, 1, 1]),
    (None, None, Discrete(5), [1, 1, 1]),              # default mask of the old space: cut
    ([0, 1, 1], None, Discrete(2), [0, 1, 1]),         # ... or padded
])
def test_compute_action_mask(tmp_path, factory, selector_mask, teacher_mask, action_space,
                             expected):
    teacher = teacher_class(mask=teacher_mask)
    node = ready_node(tmp_path, teacher_cls=teacher, selector_mask=selector_mask,
                      action_space=action_space)
    # The simulator's mask takes no part in the selector's.
    mask = run(node.compute_action_mask({"obs": np.zeros(OBS_DIM)}, np.zeros(2), None))
    assert mask.dtype == np.float64
    np.testing.assert_array_equal(mask, expected)


def test_no_teacher_uses_the_selector_mask_alone(tmp_path, factory):
    node = ready_node(tmp_path, selector_mask=[0, 0, 1])
    assert node.teacher is None
    np.testing.assert_array_equal(run(node.compute_action_mask(None, None, None)), [0, 0, 1])
    assert run(node._execute(SIM_SENSORS)) == "c-action"


# --- teacher dictionaries and process_action -----------------------------------------------------------


def test_teacher_dict_from_a_plain_child_action(tmp_path, factory):
    node = ready_node(tmp_path)
    result = run(node._execute(SIM_SENSORS, return_as_teacher_dict=True))

    assert list(result) == ["action", "sensors_filtered", "korva_obs", "top_selector_action"]
    assert result["action"] == "b-action" and result["top_selector_action"] == 1
    assert list(result["sensors_filtered"]) == ["observation", "action_mask"]
    np.testing.assert_allclose(result["sensors_filtered"]["observation"], [0.75, 0.25, 0.625, 0.5])
    np.testing.assert_array_equal(result["korva_obs"]["obs"], SIM_SENSORS["obs"])
    (_, kwargs), = node.child_skill_processors[1].calls
    assert kwargs["return_as_teacher_dict"] is True


def test_teacher_dict_from_a_child_dict_is_updated_in_place(tmp_path, factory):
    child_dict = {"action": 3, "sensors_filtered": "inner", "korva_obs": "inner",
                  "top_selector_action": 0}
    factory.results = {"b": child_dict}
    node = ready_node(tmp_path)
    result = run(node._execute(SIM_SENSORS, return_as_teacher_dict=True))
    assert result is child_dict
    assert result == {"action": 3, "sensors_filtered": "inner", "korva_obs": "inner",
                      "top_selector_action": 1}


def test_process_action_runs_the_child_of_the_given_action(tmp_path, factory):
    journal = []
    teacher = teacher_class(transform=lambda action: action + 1, journal=journal)
    node = ready_node(tmp_path, model=None, teacher_cls=teacher)  # needs no model
    sim_mask = np.ones(2)

    child_action, selector_action = run(
        node.process_action(SIM_SENSORS, {"obs": 0}, 0, sim_mask, unsquash_action=False))

    assert (child_action, selector_action) == ("b-action", 1)
    (args, kwargs), = node.child_skill_processors[1].calls
    assert args[0] is SIM_SENSORS and args[1] is sim_mask
    assert kwargs == {"explore": False, "is_coordinated": False, "previous_action": None}


def test_a_step_goes_through_the_instance_operations(tmp_path, factory):
    class Pinned(RouteNode):
        async def _get_selector_action(self, sensors_filtered, sim_action_mask=None):
            return 2

    class BadPipeline(RouteNode):
        async def process_sim_sensors(self, obs, sim_action_mask=None, previous_action=None):
            return ({"observation": np.zeros(OBS_DIM)}, {}, "extra")

    agent = make_agent(tmp_path)
    context = SkillProcessorContext(agent=agent, skill=agent.get_node_by_name("top"))
    pinned, bad = Pinned(context), BadPipeline(context)
    run(pinned.init())
    run(bad.init())

    assert run(pinned._execute(SIM_SENSORS)) == "c-action"
    with pytest.raises(ValueError, match="too many values to unpack"):
        run(bad._execute(SIM_SENSORS))
