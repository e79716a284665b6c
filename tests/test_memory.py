"""Long runs through AgentRunner keep the number of live objects flat.

One agent: a selector "top" over a learned Discrete skill whose teacher masks
an action, a learned Box skill, and a controller. After a warm-up that fills
caches and free lists, thousands of steps, and a hundred runner lifetimes
(construct, load, package, execute, close), must leave no objects behind.
Object counts, not RSS, so that the check does not depend on the allocator.
"""
from __future__ import annotations

import asyncio
import gc

import numpy as np
import pytest

from korva_core.agent.agent import Agent
from korva_core.agent.skill.skill_controller import SkillController
from korva_core.agent.skill.skill_teacher import SkillTeacher
from korva_core.spaces import Box, Discrete
from korva_core.testing import write_agent_folder
from korva_inference.agent_runner import AgentRunner
from models import linear_policy

SENSORS = ({"name": "obs", "shape": [4], "low": -1.0, "high": 1.0},)
# Selector [4 inputs, 3 children]: the largest of obs[0], obs[1], obs[2] wins.
WEIGHTS = {"top": np.eye(4, 3), "walk": np.ones((4, 3)) / 4, "jump": np.eye(4, 4)}
SLACK = 10  # objects that may come and go between two counts


class MaskingTeacher(SkillTeacher):
    async def compute_action_mask(self, obs, previous_action):
        return np.array([1, 0, 1], dtype=np.int8)


class SignController(SkillController):
    async def compute_action(self, obs, previous_action):
        return int(np.asarray(obs["obs"])[3] > 0)


def write_policy(entry, checkpoint_dir):
    weight = WEIGHTS[entry["name"]].astype(np.float32)
    # The Box skill's model has no mask input: the onnx helper adds one of the
    # action space's size, which is not the size of the model's output.
    linear_policy(checkpoint_dir / f"{entry['name']}.onnx", weight, np.zeros(weight.shape[1]),
                  with_mask=entry["name"] != "jump")


@pytest.fixture(scope="module")
def agent_folder(tmp_path_factory):
    skills = [
        {"name": "walk", "kind": "skill", "action_space": Discrete(3),
         "checkpoint": "checkpoints/walk", "teacher": MaskingTeacher},
        {"name": "jump", "kind": "skill", "action_space": Box(-2.0, 2.0, (2,)),
         "checkpoint": "checkpoints/jump"},
        {"name": "hold", "kind": "controller", "action_space": Discrete(2),
         "controller": SignController},
        {"name": "top", "kind": "selector", "children": ["walk", "jump", "hold"],
         "checkpoint": "checkpoints/top"},
    ]
    return str(write_agent_folder(tmp_path_factory.mktemp("memory"), skills=skills,
                                  top_skill="top", sensors=SENSORS,
                                  checkpoint_writer=write_policy))


# Each observation sends the selector to a different child.
OBSERVATIONS = [{"obs": np.array(values)} for values in
                [(0.9, -0.9, -0.9, 0.5), (-0.9, 0.9, -0.9, 0.5), (-0.9, -0.9, 0.9, -0.5)]]


def live_objects():
    gc.collect()
    return len(gc.get_objects())


async def object_growth(action, warm_up, count):
    """Live objects gained over `count` runs of `action`, after `warm_up` runs."""
    for i in range(warm_up):
        await action(i)
    before = live_objects()
    for i in range(count):
        await action(i)
    return live_objects() - before


@pytest.mark.parametrize("skill", [None, "walk", "jump"])
def test_steps_leave_no_objects_behind(agent_folder, skill):
    async def soak():
        runner = AgentRunner()
        await runner.load_agent(agent_folder)
        await runner.package(skill=skill)

        async def step(i):
            await runner.execute(OBSERVATIONS[i % 3])

        growth = await object_growth(step, 500, 3000)
        await runner.close()
        return growth

    assert asyncio.run(soak()) <= SLACK


@pytest.mark.parametrize("reuse_agent", [False, True], ids=["agent-from-folder", "agent-reused"])
def test_runner_cycles_leave_no_objects_behind(agent_folder, reuse_agent):
    agent = Agent.load(agent_folder) if reuse_agent else None

    async def cycle(i):
        runner = AgentRunner()
        await runner.load_agent(agent if reuse_agent else agent_folder)
        await runner.package()
        for obs in OBSERVATIONS:
            await runner.execute(obs)
        await runner.close()

    assert asyncio.run(object_growth(cycle, 10, 100)) <= SLACK
