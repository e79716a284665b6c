"""Long runs through AgentRunner keep the number of live objects flat.

The sample rover agent (examples/sample_agent: nested selectors, learned
Box, MultiDiscrete and Discrete skills, a controller, teachers and a
perceptor) runs thousands of steps, and fifty runner lifetimes
(construct, load, package, execute, close). After a warm-up that fills
caches and free lists, neither may leave objects behind. Object counts, not
RSS, so that the check does not depend on the allocator; bench/soak.py is the
long version with RSS.
"""
from __future__ import annotations

import asyncio
import gc
import shutil
import sys
from pathlib import Path

import pytest

from korva_core.agent.agent import Agent
from korva_inference.agent_runner import AgentRunner

from korva_inference.sample_agent import FOLDER as SAMPLE_AGENT
from korva_inference.sample_agent.models import write_sample_models

SLACK = 10  # objects that may come and go between two counts


@pytest.fixture(scope="module")
def rover(tmp_path_factory):
    folder = tmp_path_factory.mktemp("memory") / "sample_agent"
    shutil.copytree(SAMPLE_AGENT, folder,
                    ignore=shutil.ignore_patterns("checkpoints", "__pycache__"))
    write_sample_models(str(folder))
    sys.path.insert(0, str(folder))
    yield str(folder)
    sys.path.remove(str(folder))
    sys.modules.pop("sample_agent_skills", None)


def observation(position=(0.0, 0.0), velocity=(0.0, 0.0), heading=0.5, battery=0.9):
    return {"position": list(position), "velocity": list(velocity),
            "heading": [heading], "battery": [battery]}


# One observation for each skill that can act: steer, signal, cruise, recharge.
OBSERVATIONS = [observation(position=(5, 8)),
                observation(position=(-5, 8), velocity=(-3, 0.5)),
                observation(velocity=(3, 3), heading=-0.5, battery=0.3),
                observation(heading=0.8, battery=0.1)]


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


@pytest.mark.parametrize("skill", [None, "signal"])
def test_steps_leave_no_objects_behind(rover, skill):
    async def soak():
        runner = AgentRunner()
        await runner.load_agent(rover)
        await runner.package(skill=skill)

        async def step(i):
            await runner.execute(OBSERVATIONS[i % len(OBSERVATIONS)])

        growth = await object_growth(step, 500, 3000)
        await runner.close()
        return growth

    assert asyncio.run(soak()) <= SLACK


@pytest.mark.parametrize("reuse_agent", [False, True], ids=["agent-from-folder", "agent-reused"])
def test_runner_cycles_leave_no_objects_behind(rover, reuse_agent):
    async def soak():
        agent = Agent.load(rover) if reuse_agent else None

        async def cycle(i):
            runner = AgentRunner()
            await runner.load_agent(agent if reuse_agent else rover)
            await runner.package()
            for obs in OBSERVATIONS:
                await runner.execute(obs)
            await runner.close()

        return await object_growth(cycle, 10, 50)

    assert asyncio.run(soak()) <= SLACK
