"""A processor whose init() raised never claims to be initialised.

Both node classes run the base initialisation (which sets the flag) before
their own steps (loading the model; building the children). Whatever makes
init() fail afterwards, or before, the flag ends false; a completed init()
leaves it true. The agents here are real folders with real children.
"""
import asyncio

import numpy as np
import pytest

import korva_inference.nodesmith as nodesmith
from korva_core.agent.agent import Agent
from korva_core.networking.config.skill_processor_context import SkillProcessorContext
from korva_core.spaces import Discrete
from korva_core.testing import write_agent_folder
from korva_inference.actor_node import ActorNode
from korva_inference.route_node import RouteNode
from models import constant_policy

NODE_CLASSES = {"walk": ActorNode, "top": RouteNode}


def write_models(entry, folder):
    outputs = 2 if entry["name"] == "top" else 3
    constant_policy(folder / f"{entry['name']}.onnx", list(np.arange(outputs, dtype=float)), 4)


def load_agent(tmp_path, broken=None):
    """A selector "top" over the learned skills "walk" and "run"; the model
    file of the skill named `broken` holds bytes that are not a model."""
    skills = [
        {"name": "walk", "kind": "skill", "action_space": Discrete(3), "checkpoint": "ck/walk"},
        {"name": "run", "kind": "skill", "action_space": Discrete(3), "checkpoint": "ck/run"},
        {"name": "top", "kind": "selector", "children": ["walk", "run"], "checkpoint": "ck/top"},
    ]
    folder = write_agent_folder(tmp_path, skills=skills, top_skill="top",
                                checkpoint_writer=write_models)
    if broken is not None:
        (folder / "ck" / broken / f"{broken}.onnx").write_bytes(b"not a model")
    return Agent.load(str(folder))


def make_node(agent, skill):
    context = SkillProcessorContext(agent=agent, skill=agent.get_node_by_name(skill))
    return NODE_CLASSES[skill](context)


@pytest.mark.parametrize("skill", ["walk", "top"])
def test_a_completed_init_sets_the_flag(tmp_path, skill):
    node = make_node(load_agent(tmp_path), skill)
    assert node._is_initialized is False
    asyncio.run(node.init())
    assert node._is_initialized is True


@pytest.mark.parametrize("skill, broken", [
    ("walk", "walk"),  # its own model does not load
    ("top", "top"),    # its own model does not load
    ("top", "run"),    # a child's build raises
])
def test_a_failed_build_step_leaves_the_flag_false(tmp_path, skill, broken):
    node = make_node(load_agent(tmp_path, broken=broken), skill)
    with pytest.raises(Exception):
        asyncio.run(node.init())
    assert node._is_initialized is False
    if (skill, broken) == ("top", "run"):
        # the selector's own model loaded before the child failed, and stays
        assert node.onnx_engine is not None and node.child_skill_processors == []


async def cancel_while_blocked(node, blocked):
    """Start node.init(), wait until it blocks on `blocked`, cancel it."""
    task = asyncio.ensure_future(node.init())
    await asyncio.wait_for(blocked.wait(), timeout=5)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


@pytest.mark.parametrize("skill", ["walk", "top"])
def test_init_cancelled_in_the_agent_initialisation(tmp_path, skill):
    agent = load_agent(tmp_path)
    node = make_node(agent, skill)

    async def scenario():
        blocked = asyncio.Event()

        async def never_ending_init():
            blocked.set()
            await asyncio.get_running_loop().create_future()

        agent.init = never_ending_init
        agent.is_initialized = False
        await cancel_while_blocked(node, blocked)

    asyncio.run(scenario())
    assert node._is_initialized is False


def test_init_cancelled_while_a_child_is_built(tmp_path, monkeypatch):
    agent = load_agent(tmp_path)
    node = make_node(agent, "top")

    async def scenario():
        blocked = asyncio.Event()

        async def never_ending_build(context):
            blocked.set()
            await asyncio.get_running_loop().create_future()

        monkeypatch.setattr(nodesmith, "create_actor_node", never_ending_build)
        await cancel_while_blocked(node, blocked)

    asyncio.run(scenario())
    assert node._is_initialized is False and node.child_skill_processors == []


@pytest.mark.parametrize("skill", ["walk", "top"])
def test_a_failed_second_init_clears_the_flag_of_the_first(tmp_path, skill):
    agent = load_agent(tmp_path)
    node = make_node(agent, skill)
    asyncio.run(node.init())
    failure = RuntimeError("agent lost")

    async def failing_init():
        raise failure

    agent.init = failing_init
    agent.is_initialized = False
    with pytest.raises(RuntimeError) as caught:
        asyncio.run(node.init())
    # a selector meets the agent's failure in its children's builds
    assert failure in (caught.value, caught.value.__cause__)
    assert node._is_initialized is False
