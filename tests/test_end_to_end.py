"""Learned skills and controllers run end to end through AgentRunner.

One agent folder, written once for the module, holds a skill of every kind of
action space and a few with teachers, masks and a controller; each learned
skill's ONNX policy sits in its checkpoint folder (directly, in a folder named
after the skill, or in checkpoint/). Every test loads the folder with
`AgentRunner.load_agent`, packages one skill and executes observations.
"""
from __future__ import annotations

import asyncio
import os

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from korva_core.agent.skill.skill_controller import SkillController
from korva_core.agent.skill.skill_teacher import SkillTeacher
from korva_core.spaces import Box, Dict, Discrete, MultiBinary, MultiDiscrete, Tuple
from korva_core.testing import write_agent_folder

from korva_inference.actor_node import ActorNode
from korva_inference.agent_runner import AgentRunner
from models import constant_policy, linear_policy

SENSORS = ({"name": "obs", "shape": [3], "low": 0.0, "high": 1.0},)  # normalised = raw
OBS = {"obs": np.array([0.2, 0.4, 0.6])}

# name, action space, the policy's constant logits, the action expected
LEARNED = [
    ("discrete", Discrete(3), [1.0, 5.0, 2.0], 1),
    ("box", Box(-2.0, 2.0, (2,)), [0.5, -3.0, 0.0, 0.0], np.array([1.0, -2.0], np.float32)),
    ("multi_discrete", MultiDiscrete([2, 3]), [0.0, 1.0, 3.0, 1.0, 2.0], np.array([1, 0])),
    ("multi_binary", MultiBinary(4), [1.0, -1.0, 0.0, 2.0], np.array([1, 0, 0, 1], np.int8)),
    ("tuple", Tuple([Discrete(2), Box(0.0, 10.0, (1,))]), [0.0, 1.0, 0.25, 0.0],
     (1, np.array([6.25], np.float32))),
    ("dict", Dict({"grip": Discrete(3), "lights": MultiBinary(2)}), [0.0, 0.0, 1.0, -1.0, 1.0],
     {"grip": 2, "lights": np.array([0, 1], np.int8)}),
]
PLACES = [("{name}.onnx",), ("{name}", "{name}.onnx"), ("checkpoint", "{name}.onnx")]
STEER_WEIGHTS = np.array([[1.0, -1.0, 0.0], [0.0, 1.0, -1.0], [-1.0, 0.0, 1.0]])


class ForbidLastTeacher(SkillTeacher):
    """Masks the last of three actions and reports actions shifted by 10."""

    async def compute_action_mask(self, obs, previous_action):
        return np.array([1, 1, 0], dtype=np.int8)

    async def transform_action(self, obs, action):
        return action + 10


class SumController(SkillController):
    """Answers the sum of the observation, already in its space's range."""

    async def compute_action(self, obs, previous_action):
        return np.array([np.asarray(obs["obs"]).sum()], dtype=np.float32)


def mask_echo_policy(path, size):
    """Box policy whose means and log-stds both equal the action mask it is fed."""
    nodes = [
        helper.make_node("ReduceSum", ["observation"], ["obs_sum"], keepdims=0),
        helper.make_node("Mul", ["obs_sum", "zero"], ["obs_zero"]),
        helper.make_node("Cast", ["action_mask"], ["mask"], to=TensorProto.FLOAT),
        helper.make_node("Add", ["mask", "obs_zero"], ["half"]),
        helper.make_node("Concat", ["half", "half"], ["action_dist_inputs"], axis=1),
    ]
    graph = helper.make_graph(
        nodes, "mask_echo",
        [helper.make_tensor_value_info("observation", TensorProto.FLOAT, [1, 3]),
         helper.make_tensor_value_info("action_mask", TensorProto.DOUBLE, [1, size])],
        [helper.make_tensor_value_info("action_dist_inputs", TensorProto.FLOAT, [1, 2 * size])],
        initializer=[numpy_helper.from_array(np.array(0.0, dtype=np.float32), "zero")],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.save(model, str(path))


def mask_length(space):
    return len(space.get_no_action_mask())


@pytest.fixture(scope="module")
def agent_folder(tmp_path_factory):
    models = {}
    skills = []
    for index, (name, space, logits, _) in enumerate(LEARNED):
        place = PLACES[index % len(PLACES)]
        models[name] = (place, lambda p, logits=logits, space=space: constant_policy(
            p, logits, 3, mask_inputs=(("action_mask", [1, mask_length(space)]),)))
        skills.append({"name": name, "kind": "skill", "action_space": space,
                       "checkpoint": f"checkpoints/{name}"})
    extra = {
        "steer": (Discrete(3), lambda p: linear_policy(p, STEER_WEIGHTS, [0.0, 0.0, 0.1]), None),
        "masked": (Discrete(3), lambda p: constant_policy(p, [2.0, 5.0, 1.0], 3), None),
        "bare": (Discrete(3), lambda p: constant_policy(p, [2.0, 5.0, 1.0], 3, mask_inputs=()), None),
        "echo": (Box(-1.0, 1.0, (2,)), lambda p: mask_echo_policy(p, 2), None),
        "taught": (Discrete(3), lambda p: constant_policy(p, [0.0, 1.0, 5.0], 3), ForbidLastTeacher),
    }
    for name, (space, write, teacher) in extra.items():
        models[name] = (PLACES[0], write)
        entry = {"name": name, "kind": "skill", "action_space": space,
                 "checkpoint": f"checkpoints/{name}"}
        if teacher is not None:
            entry["teacher"] = teacher
        skills.append(entry)
    skills.append({"name": "hold", "kind": "controller", "action_space": Box(-5.0, 5.0, (1,)),
                   "controller": SumController})

    def write_model(entry, checkpoint_dir):
        place, write = models[entry["name"]]
        path = checkpoint_dir.joinpath(*(part.format(name=entry["name"]) for part in place))
        path.parent.mkdir(parents=True, exist_ok=True)
        write(path)

    return write_agent_folder(tmp_path_factory.mktemp("agents"), skills=skills, top_skill="discrete",
                              sensors=SENSORS, checkpoint_writer=write_model)


def packaged(agent_folder, skill):
    """(runner, event loop) with `skill` packaged; the caller closes both."""
    loop = asyncio.new_event_loop()
    runner = AgentRunner()
    loop.run_until_complete(runner.load_agent(str(agent_folder)))
    loop.run_until_complete(runner.package(skill=skill))
    return runner, loop


@pytest.fixture
def run_skill(agent_folder):
    """run_skill(name) -> (runner, execute) where execute(obs, **kw) awaits runner.execute."""
    opened = []

    def make(name):
        runner, loop = packaged(agent_folder, name)
        opened.append((runner, loop))
        return runner, lambda obs=OBS, **kw: loop.run_until_complete(runner.execute(obs, **kw))

    yield make
    for runner, loop in opened:
        loop.run_until_complete(runner.close())
        loop.close()


def assert_same_action(actual, expected):
    assert type(actual) is type(expected), (actual, expected)
    if isinstance(expected, np.ndarray):
        assert actual.dtype == expected.dtype and actual.shape == expected.shape
        np.testing.assert_array_equal(actual, expected)
    elif isinstance(expected, tuple):
        assert len(actual) == len(expected)
        for a, e in zip(actual, expected):
            assert_same_action(a, e)
    elif isinstance(expected, dict):
        assert list(actual) == list(expected)
        for key in expected:
            assert_same_action(actual[key], expected[key])
    else:
        assert actual == expected


@pytest.mark.parametrize("index", range(len(LEARNED)), ids=[case[0] for case in LEARNED])
def test_learned_skill_of_each_space_kind(agent_folder, run_skill, index):
    name, _, _, expected = LEARNED[index]
    runner, execute = run_skill(name)

    node = runner.skill_processor
    assert type(node) is ActorNode
    place = PLACES[index % len(PLACES)]
    assert node.onnx_engine.model_path == os.path.join(
        agent_folder, "checkpoints", name, *(part.format(name=name) for part in place))
    assert_same_action(execute(), expected)
    assert_same_action(execute(explore=True), expected)


def test_policy_follows_the_observation(run_skill):
    _, execute = run_skill("steer")
    rng = np.random.default_rng(7)
    for _ in range(20):
        obs = rng.uniform(0.0, 1.0, 3)
        expected = int(np.argmax(obs.astype(np.float32) @ STEER_WEIGHTS + [0.0, 0.0, 0.1]))
        assert execute({"obs": obs}) == expected


@pytest.mark.parametrize("skill", ["masked", "bare"])
@pytest.mark.parametrize("sim_action_mask, action", [
    (None, 1),
    ([1, 0, 1], 0),
    (np.array([0, 0, 0], dtype=np.int8), 0),  # everything forbidden: the first action
    ([0, 0, 1], 2),
])
def test_simulator_mask_masks_the_logits(run_skill, skill, sim_action_mask, action):
    # "bare" has no action-mask input of its own: the onnx helper gives it one
    # when the skill is packaged, so the mask can be fed.
    _, execute = run_skill(skill)
    assert execute(sim_action_mask=sim_action_mask) == action


def test_helper_gave_the_bare_model_its_mask_input(agent_folder, run_skill):
    runner, _ = run_skill("bare")
    inputs = onnx.load(runner.skill_processor.onnx_engine.model_path).graph.input
    assert [i.name for i in inputs] == ["observation", "action_mask"]
    assert runner.skill_processor.onnx_engine.input_names == ["observation", "action_mask"]


@pytest.mark.parametrize("sim_action_mask, action", [
    (None, [1.0, 1.0]),
    ([1, 0], [1.0, 0.0]),
    ([0, 1], [0.0, 1.0]),
])
def test_simulator_mask_reaches_the_model(run_skill, sim_action_mask, action):
    # The Box mask is shorter than the logits, so only the model sees it.
    _, execute = run_skill("echo")
    result = execute(sim_action_mask=sim_action_mask)
    assert result.dtype == np.float32
    np.testing.assert_array_equal(result, action)


def test_teacher_masks_and_transforms_the_action(run_skill):
    runner, execute = run_skill("taught")
    assert execute() == 11  # action 2 is forbidden by the teacher, 1 plus 10
    result = asyncio.run(runner.skill_processor._execute(OBS, return_as_teacher_dict=True))
    assert list(result) == ["action", "sensors_filtered", "korva_obs"]
    assert result["action"] == 11
    np.testing.assert_array_equal(result["sensors_filtered"]["action_mask"], [1.0, 1.0, 0.0])


def test_controller_decides_with_its_python_implementation(run_skill):
    runner, execute = run_skill("hold")
    node = runner.skill_processor
    assert type(node) is ActorNode
    assert isinstance(node.controller, SumController) and node.onnx_engine is None
    for obs in ([0.2, 0.4, 0.6], [1.0, 1.0, 1.0]):
        action = execute({"obs": np.array(obs)})
        # already in the space's range: not unsquashed
        np.testing.assert_allclose(action, [sum(obs)], rtol=1e-6)
