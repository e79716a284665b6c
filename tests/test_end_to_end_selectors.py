"""Selector agents run end to end through AgentRunner.

Each test writes an agent folder with real ONNX policies in the checkpoint
folders, loads it, packages it and executes observations. The sensor "obs"
holds four values in [-1, 1]; the model sees them normalised to [0, 1].
Selector policies are linear so that the observation decides the child:
"top" compares obs[0] with obs[1], "inner" compares obs[2] with obs[3].
"""
from __future__ import annotations

import asyncio
import logging

import numpy as np
import pytest

from korva_core.agent.skill.skill_controller import SkillController
from korva_core.agent.skill.skill_teacher import SkillTeacher
from korva_core.spaces import Box, Discrete
from korva_core.testing import write_agent_folder
from korva_inference.actor_node import ActorNode
from korva_inference.agent_runner import AgentRunner
from korva_inference.route_node import RouteNode
from models import constant_policy, linear_policy

SENSORS = ({"name": "obs", "shape": [4], "low": -1.0, "high": 1.0},)

# Selector weights [4 inputs, 2 children].
PICK_BY_01 = [[1, 0], [0, 1], [0, 0], [0, 0]]
PICK_BY_23 = [[0, 0], [0, 0], [1, 0], [0, 1]]
# Leaf policies: constant logits.
LEAF_LOGITS = {"left": [0.0, 0.0, 5.0], "right": [4.0, 0.0]}
LEAF_SPACES = {"left": Discrete(3), "right": Discrete(2)}


class SpeedController(SkillController):
    """Answers 1 when obs[3] is positive, else 0."""

    async def compute_action(self, obs, previous_action):
        return int(np.asarray(obs["obs"])[3] > 0)


class BrokenTeacher(SkillTeacher):
    async def filtered_sensor_space(self):
        raise ValueError("sensor 'lidar' is not on this agent")


def leaf(name, **extra):
    return {"name": name, "kind": "skill", "action_space": LEAF_SPACES[name],
            "checkpoint": f"checkpoints/{name}", **extra}


def selector(name, children, weights=None, **extra):
    entry = {"name": name, "kind": "selector", "children": list(children),
             "checkpoint": f"checkpoints/{name}", **extra}
    if weights is not None:
        entry["weights"] = weights
    return entry


def write_policies(entry, checkpoint_dir):
    path = checkpoint_dir / f"{entry['name']}.onnx"
    if "weights" in entry:
        weights = np.asarray(entry["weights"], np.float32)
        linear_policy(path, weights, np.zeros(weights.shape[1]))
    elif entry["name"] in LEAF_LOGITS:
        constant_policy(path, LEAF_LOGITS[entry["name"]], 4)


def write_agent(tmp_path, skills, top):
    return write_agent_folder(tmp_path, skills=skills, top_skill=top, sensors=SENSORS,
                              checkpoint_writer=write_policies)


async def packaged(folder, skill=None):
    runner = AgentRunner()
    await runner.load_agent(str(folder))
    await runner.package(skill=skill)
    return runner


def obs(*values):
    return {"obs": np.asarray(values, np.float64)}


def test_selector_over_learned_skills(tmp_path):
    folder = write_agent(tmp_path, [leaf("left"), leaf("right"),
                                    selector("top", ["left", "right"], PICK_BY_01)], "top")

    async def scenario():
        runner = await packaged(folder)
        root = runner.skill_processor
        actions = [await runner.execute(obs(0.9, -0.9, 0, 0)),
                   await runner.execute(obs(-0.9, 0.9, 0, 0), explore=True)]
        as_dict = await root._execute(obs(-0.9, 0.9, 0, 0), return_as_teacher_dict=True)
        await runner.close()
        return root, actions, as_dict

    root, actions, as_dict = asyncio.run(scenario())
    assert isinstance(root, RouteNode)
    assert [type(c) for c in root.get_child_skill_processors()] == [ActorNode, ActorNode]
    assert [c.get_skill_name() for c in root.child_skill_processors] == ["left", "right"]
    assert [int(a) for a in actions] == [2, 0]
    assert as_dict["top_selector_action"] == 1 and int(as_dict["action"]) == 0


def test_nested_selectors_and_a_controller_child(tmp_path):
    skills = [leaf("left"), leaf("right"),
              {"name": "speed", "kind": "controller", "action_space": Discrete(2),
               "controller": SpeedController},
              selector("inner", ["left", "right"], PICK_BY_23),
              selector("top", ["inner", "speed"], PICK_BY_01)]
    folder = write_agent(tmp_path, skills, "top")
    cases = [  # observation, action, choice of the top selector
        (obs(0.9, -0.9, 0.5, -0.5), 2, 0),   # top -> inner -> left
        (obs(0.9, -0.9, -0.5, 0.5), 0, 0),   # top -> inner -> right
        (obs(-0.9, 0.9, 0.0, 0.5), 1, 1),    # top -> speed (obs[3] > 0)
        (obs(-0.9, 0.9, 0.0, -0.5), 0, 1),   # top -> speed
    ]

    async def scenario():
        runner = await packaged(folder)
        root = runner.skill_processor
        results = []
        for observation, _, _ in cases:
            results.append((await runner.execute(observation),
                            await root._execute(observation, return_as_teacher_dict=True)))
        await root.reset()
        await runner.close()
        return root, results

    root, results = asyncio.run(scenario())
    inner, speed = root.child_skill_processors
    assert isinstance(inner, RouteNode) and isinstance(speed, ActorNode)
    assert [c.get_skill_name() for c in inner.child_skill_processors] == ["left", "right"]
    for (_, action, top_choice), (plain, as_dict) in zip(cases, results):
        assert int(plain) == action
        assert int(as_dict["action"]) == action
        assert as_dict["top_selector_action"] == top_choice  # the outer selector's choice


def test_a_failing_child_is_wrapped_once_per_level(tmp_path, caplog):
    caplog.set_level(logging.ERROR, logger="korva_inference.nodesmith")
    skills = [leaf("left", teacher=BrokenTeacher), leaf("right"),
              selector("mid", ["right", "left"], PICK_BY_23),
              selector("top", ["mid", "right"], PICK_BY_01)]
    folder = write_agent(tmp_path, skills, "top")
    text = "sensor 'lidar' is not on this agent"

    with pytest.raises(RuntimeError) as caught:
        asyncio.run(packaged(folder))

    assert str(caught.value) == (
        f"Failed to create actor node for top: Failed to create actor node for mid: "
        f"Failed to create actor node for left: {text}")
    middle = caught.value.__cause__
    assert str(middle) == f"Failed to create actor node for mid: Failed to create actor node for left: {text}"
    assert type(middle.__cause__) is RuntimeError
    assert type(middle.__cause__.__cause__) is ValueError
    errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR
              and r.name == "korva_inference.nodesmith"]
    assert errors == [
        f"Failed to create skill processor for left: {text}",
        f"Failed to create skill processor for mid: Failed to create actor node for left: {text}",
        f"Failed to create skill processor for top: Failed to create actor node for mid: "
        f"Failed to create actor node for left: {text}",
    ]


def test_a_coordinated_set_child_fails_its_parent(tmp_path):
    skills = [leaf("left"), leaf("right"),
              {"name": "group", "kind": "coordinated_set", "children": ["left", "right"]},
              selector("top", ["left", "group"], PICK_BY_01)]
    folder = write_agent(tmp_path, skills, "top")
    message = "Graph runtime for SkillCoordinatedSet is not yet implemented. Skill: group"

    with pytest.raises(RuntimeError) as as_child:
        asyncio.run(packaged(folder))
    assert str(as_child.value) == f"Failed to create actor node for top: {message}"
    assert type(as_child.value.__cause__) is NotImplementedError

    with pytest.raises(NotImplementedError) as as_root:
        asyncio.run(packaged(folder, skill="group"))
    assert type(as_root.value) is NotImplementedError and str(as_root.value) == message


def test_selector_without_model_packages_but_refuses_to_step(tmp_path, caplog):
    skills = [leaf("left"), leaf("right"), selector("top", ["left", "right"])]  # no weights
    folder = write_agent(tmp_path, skills, "top")

    async def scenario():
        runner = await packaged(folder)
        try:
            with pytest.raises(RuntimeError, match="^ONNX model not loaded for selector skill top$"):
                await runner.execute(obs(0, 0, 0, 0))
            return runner.skill_processor
        finally:
            await runner.close()

    root = asyncio.run(scenario())
    assert root.onnx_engine is None
    assert [type(c) for c in root.child_skill_processors] == [ActorNode, ActorNode]
    assert any(r.getMessage().startswith("ONNX model not found at ") for r in caplog.records)
