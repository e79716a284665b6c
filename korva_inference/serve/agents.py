"""Agent versions (loaded, checked, packaged) and episodes (a packaged tree each)."""
from __future__ import annotations

import asyncio
import os
import sys
import time

from korva_inference.record import loaded_models, processors
from korva_inference.run import PathRecorder
from korva_inference.serve.base import PROG, LoadError, one_line


def _imported_from(module_name, module, folder):
    """Whether the module was imported from ``folder`` as the folder's own
    top-level module or package (not one that merely lies somewhere below it)."""
    path = getattr(module, "__file__", None)
    if not path:
        return False
    relative = os.path.relpath(os.path.realpath(path), os.path.realpath(folder))
    first = relative.split(os.sep, 1)[0]
    return first != os.pardir and first.split(".", 1)[0] == module_name.partition(".")[0]


def _forget_agent_modules(*folders):
    """Drop the modules imported from the agent folders from sys.modules, so
    that loading a folder imports its teachers' code as it is now (the
    running version keeps the classes it already holds)."""
    for name, module in list(sys.modules.items()):
        if any(folder and _imported_from(name, module, folder) for folder in folders):
            del sys.modules[name]


def _put_first_on_path(folder):
    if folder in sys.path:
        sys.path.remove(folder)
    sys.path.insert(0, folder)


class Version:
    """One loaded, checked and packaged agent folder; its runners are made from its agent."""

    def __init__(self, number, folder, agent, skill, spare):
        self.number = number
        self.folder = folder
        self.agent = agent
        self.skill = skill
        self.label = skill or agent.get_top_skill().get_name()
        self.boxes = dict(_sensor_space(agent, skill).spaces.items())
        self.models = loaded_models(spare.skill_processor)
        self._spare = spare  # the runner packaged while loading, for the first episode

    async def runner(self):
        """A newly packaged runner of this version."""
        from korva_inference.agent_runner import AgentRunner

        if self._spare is not None:
            runner, self._spare = self._spare, None
            return runner
        runner = AgentRunner()
        try:
            await runner.load_agent(self.agent)
            await runner.package(skill=self.skill)
        except BaseException:
            await runner.close()
            raise
        return runner

    async def close(self):
        if self._spare is not None:
            spare, self._spare = self._spare, None
            await spare.close()

    def describe(self):
        return {"version": self.number, "agent": self.agent.id, "skill": self.label}


def _sensor_space(agent, skill):
    node = agent.get_top_skill() if skill is None else agent.get_node_by_name(skill)
    if node is None or not hasattr(node, "get_sim_sensor_space"):
        raise LoadError(f"agent {agent.id} has no skill named {skill!r}")
    space = node.get_sim_sensor_space()
    if space is None:
        raise LoadError(f"skill {node.get_name()!r} has no sensor space")
    return space


async def load_version(number, folder, skill, previous_folder=None):
    """Load the agent in ``folder``, check its models and package it; LoadError on any problem.

    The check runs before packaging: packaging loads the models, and the
    loader's helper may rewrite a model file as it does, which must not
    happen to a model the check refuses.
    """
    from korva_inference.agent_runner import AgentRunner
    from korva_inference.check import preflight

    folder = os.path.abspath(folder)
    if not os.path.isdir(folder):
        raise LoadError(f"no agent folder {folder}")
    _forget_agent_modules(previous_folder, folder)
    _put_first_on_path(folder)
    runner = AgentRunner()
    try:
        try:
            await runner.load_agent(folder)
        except Exception as exc:
            raise LoadError(f"cannot load an agent from {folder}: {one_line(exc)}") from None
        _sensor_space(runner.agent, skill)
        await preflight(runner.agent, skill, runner.network_mgr, folder, error=LoadError,
                        prefix=PROG)
        try:
            await runner.package(skill=skill)
        except Exception as exc:
            name = skill or runner.agent.get_top_skill().get_name()
            raise LoadError(f"cannot package skill {name!r}: {one_line(exc)}") from None
        return Version(number, folder, runner.agent, skill, runner)
    except BaseException:
        await runner.close()
        raise


class Episode:
    """One episode's packaged processor tree, stepped one request at a time."""

    def __init__(self, episode_id):
        self.id = episode_id
        self.version = None
        self.runner = None
        self.path = None  # the PathRecorder on the runner's tree
        self.lock = asyncio.Lock()
        self.steps = 0
        self.last_used = time.monotonic()
        self.closed = False

    @property
    def busy(self):
        return self.lock.locked()

    async def use(self, version):
        """Step on ``version`` from now on (called with the lock held, between steps)."""
        if self.version is version:
            return
        await self.close_runner()
        self.runner = await version.runner()
        self.path = PathRecorder(self.runner.skill_processor)
        self.version = version

    async def close_runner(self):
        runner, self.runner, self.version, self.path = self.runner, None, None, None
        if runner is not None:
            _unwrap(runner.skill_processor)
            await runner.close()


def _unwrap(root):
    """Take the PathRecorder's wrappers off a tree's processors: each refers to
    its processor, a cycle that would keep the tree (and its ONNX Runtime
    sessions and their threads) alive until the garbage collector runs."""
    for processor in processors(root):
        try:
            del processor._execute  # the class's own method shows again
        except AttributeError:
            pass
