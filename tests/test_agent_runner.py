"""AgentRunner: construction, load_agent, package, execute and close.

The core library's objects are recording fakes here (agents, skills, network
managers, the context record, the factory), so that every call, its arguments
and its order are visible; one test at the end runs the whole life cycle on
the core library and the real factory.
"""
from __future__ import annotations

import asyncio
import logging
import pathlib
import sys
import types

import pytest

import korva_inference.nodesmith
from korva_core.config.trainer_config import TrainerConfig
from korva_inference import agent_runner
from korva_inference.agent_runner import AgentRunner
from korva_inference.async_relay import AsyncRelay

LOGGER = "korva_inference.agent_runner"
NO_AGENT = "No agent provided and no agent loaded"
NO_PROCESSOR = "No skill processor available. Call package() first."


def run(coro):
    return asyncio.run(coro)


class Log:
    """The runner's log lines as (level, message)."""

    def __init__(self, caplog):
        self.caplog = caplog

    def __call__(self):
        return [(r.levelname, r.getMessage()) for r in self.caplog.records if r.name == LOGGER]

    def clear(self):
        self.caplog.clear()


@pytest.fixture
def log(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return Log(caplog)


# --- fakes --------------------------------------------------------------------


class NetworkMgr:
    """Records stop_all / stop_watchdogs; stop_all returns `result()`."""

    def __init__(self, events, result=lambda: None, watchdogs_error=None):
        self.events, self.result, self.watchdogs_error = events, result, watchdogs_error

    def stop_all(self):
        self.events.append("stop_all")
        return self.result()

    def stop_watchdogs(self):
        self.events.append("stop_watchdogs")
        if self.watchdogs_error:
            raise self.watchdogs_error
        return Unawaited(self.events)


class Unawaited:
    """An awaitable that records being awaited (which must not happen)."""

    def __init__(self, events):
        self.events = events

    def __await__(self):
        self.events.append("awaited a stop_watchdogs result")
        return iter(())


class Skill:
    def __init__(self, name):
        self.name = name

    def get_name(self):
        return self.name


class Agent:
    def __init__(self, events, id="agent-7", initialized=False, init_error=None):
        self.events, self.id, self.init_error = events, id, init_error
        self.is_initialized = initialized
        self.top = Skill("top")
        self.nodes = {"walk": Skill("walk")}

    async def init(self):
        self.events.append(("init", self.id))
        await asyncio.sleep(0)
        if self.init_error:
            raise self.init_error
        self.is_initialized = True

    def get_top_skill(self):
        self.events.append("get_top_skill")
        return self.top

    def get_node_by_name(self, name):
        self.events.append(("get_node_by_name", name))
        return self.nodes[name]


class RouteNode:
    def __init__(self, context):
        self.context = context
        self.calls = []

    async def _execute(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        await asyncio.sleep(0)
        return ("action", args[0])


class ActorNode(RouteNode):
    pass


class Context:
    """Records how the runner builds the context."""

    def __init__(self, *args, **kwargs):
        self.args, self.kwargs = args, list(kwargs.items())
        for key, value in kwargs.items():
            setattr(self, key, value)


@pytest.fixture
def events():
    return []


@pytest.fixture
def factory(monkeypatch, events):
    """Replace create_actor_node; `factory.make(context)` builds the processor."""
    state = types.SimpleNamespace(contexts=[], make=RouteNode, seen_processor=[], runner=None)

    async def create_actor_node(*args, **kwargs):
        assert not kwargs and len(args) == 1
        state.contexts.append(args[0])
        events.append("create_actor_node")
        await asyncio.sleep(0)
        # what the runner holds while the factory is still running
        state.seen_processor.append(getattr(state.runner, "skill_processor", None))
        return state.make(args[0])

    monkeypatch.setattr(korva_inference.nodesmith, "create_actor_node", create_actor_node)
    monkeypatch.setattr(agent_runner, "SkillProcessorContext", Context)
    return state


# --- construction -------------------------------------------------------------


def test_default_construction():
    runner = AgentRunner()
    assert isinstance(runner.config, TrainerConfig)
    assert list(runner.config.raw) == ["target"]
    target = runner.config.raw["target"]
    assert list(target) == ["local"] and list(target["local"]) == ["address"]
    host, port = target["local"]["address"].rsplit(":", 1)
    assert host and port == "1337"
    assert type(runner.network_mgr) is AsyncRelay and runner.network_mgr.config is runner.config
    assert runner.agent is None and runner.skill_processor is None
    assert AgentRunner.__bases__ == (object,)
    assert set(vars(runner)) == {"config", "network_mgr", "agent", "skill_processor"}
    # a new dictionary for each runner
    assert AgentRunner().config.raw["target"] is not target


def test_construction_calls(monkeypatch):
    calls = []

    class RecordingConfig:
        def __init__(self, *args, **kwargs):
            calls.append(("TrainerConfig", args, kwargs))

    def relay(*args, **kwargs):
        calls.append(("AsyncRelay", args, kwargs))
        return "relay"

    monkeypatch.setattr(agent_runner, "TrainerConfig", RecordingConfig)
    monkeypatch.setattr(agent_runner, "AsyncRelay", relay)

    nested, other = {"local": {"address": "h:1"}}, object()
    runner = AgentRunner({"target": nested, "other": other})
    assert calls[0][:2] == ("TrainerConfig", ())
    assert calls[0][2]["target"] is nested and calls[0][2]["other"] is other
    assert calls[1] == ("AsyncRelay", (runner.config,), {})
    assert runner.network_mgr == "relay"

    calls.clear()
    AgentRunner({})  # empty: no keywords, not the default dictionary
    assert calls[0] == ("TrainerConfig", (), {}) and calls[1][0] == "AsyncRelay"

    calls.clear()
    mgr = object()
    runner = AgentRunner(network_mgr=mgr)
    assert runner.network_mgr is mgr
    assert [c[0] for c in calls] == ["TrainerConfig"]
    assert list(calls[0][2]) == ["target"]
    assert runner.agent is None and runner.skill_processor is None


class DictSubclass(dict):
    pass


@pytest.mark.parametrize("config", [[], DictSubclass(), "target", 0, ()], ids=repr)
def test_config_must_be_a_dict_or_none(config, monkeypatch):
    built = []
    monkeypatch.setattr(agent_runner, "TrainerConfig", lambda **kw: built.append(kw))
    with pytest.raises(TypeError) as info:
        AgentRunner(config)
    message = str(info.value)
    assert "config" in message and "dict" in message and type(config).__name__ in message
    assert built == []


def test_construction_failures_propagate(monkeypatch):
    config_error, relay_error = KeyError("cfg"), OSError("relay")

    def failing_config(**kwargs):
        raise config_error

    monkeypatch.setattr(agent_runner, "TrainerConfig", failing_config)
    with pytest.raises(KeyError) as info:
        AgentRunner()
    assert info.value is config_error
    monkeypatch.undo()

    def failing_relay(config):
        raise relay_error

    monkeypatch.setattr(agent_runner, "AsyncRelay", failing_relay)
    with pytest.raises(OSError) as info:
        AgentRunner()
    assert info.value is relay_error


@pytest.mark.parametrize(
    "call",
    [
        lambda r: AgentRunner(None, None, None),
        lambda r: AgentRunner(configuration={}),
        lambda r: r.load_agent(),
        lambda r: r.load_agent("a", "b"),
        lambda r: r.load_agent(path="a"),
        lambda r: r.package(None, None, None),
        lambda r: r.package(skill_name="x"),
        lambda r: r.execute(),
        lambda r: r.execute(1, None, False, None, None),
        lambda r: r.execute(1, return_as_teacher_dict=True),
        lambda r: r.close(None),
    ],
    ids=["init 3 args", "init bad keyword", "load_agent none", "load_agent 2", "load_agent keyword",
         "package 3", "package keyword", "execute none", "execute 5", "execute keyword", "close 1"],
)
def test_wrong_call_shapes_raise_type_error_when_called(call):
    runner = AgentRunner(network_mgr=NetworkMgr([]))
    with pytest.raises(TypeError):
        call(runner)


# --- load_agent ---------------------------------------------------------------


class PathText(str):
    pass


class BytesPath:
    """An os.PathLike whose path is bytes."""

    def __fspath__(self):
        return b"agents/walker"


@pytest.mark.parametrize("path", [
    "agents/walker", PathText("agents/walker"), pathlib.PurePosixPath("agents/walker"),
    b"agents/walker", BytesPath(),
], ids=["str", "str subclass", "pathlib", "bytes", "bytes PathLike"])
def test_load_agent_by_path(path, monkeypatch, events, log):
    """A str reaches Agent.load unchanged; bytes and any os.PathLike as the
    str that os.fsdecode gives."""
    loaded = Agent(events)

    class Loader:
        @staticmethod
        def load(*args, **kwargs):
            events.append(("load", args, kwargs))
            return loaded

    monkeypatch.setattr(agent_runner, "Agent", Loader)
    runner = AgentRunner(network_mgr=NetworkMgr(events))
    assert run(runner.load_agent(path)) is None
    assert events == [("load", ("agents/walker",), {}), ("init", "agent-7")]
    given = events[0][1][0]
    assert given is path if isinstance(path, str) else type(given) is str
    assert runner.agent is loaded
    assert log() == [("INFO", "Loaded agent: agent-7")]


def test_load_agent_path_whose_fspath_fails(monkeypatch, events):
    class BrokenPath:
        def __fspath__(self):
            raise error

    error = OSError("unmounted")
    monkeypatch.setattr(agent_runner, "Agent", None)  # never reached
    runner = AgentRunner(network_mgr=NetworkMgr(events))
    with pytest.raises(OSError) as info:
        run(runner.load_agent(BrokenPath()))
    assert info.value is error and runner.agent is None


def test_load_agent_object(events, log):
    runner = AgentRunner(network_mgr=NetworkMgr(events))
    ready = Agent(events, id=42, initialized=True)
    run(runner.load_agent(ready))
    assert runner.agent is ready and events == []
    assert log() == [("INFO", "Loaded agent: 42")]

    fresh = Agent(events, id="b")
    run(runner.load_agent(fresh))
    assert runner.agent is fresh and events == [("init", "b")]

    # no type check: any object with the attributes is adopted
    anything = types.SimpleNamespace(is_initialized=1, id=None)
    run(runner.load_agent(anything))
    assert runner.agent is anything
    assert log()[-1] == ("INFO", "Loaded agent: None")


def test_load_agent_failures(monkeypatch, events, log):
    runner = AgentRunner(network_mgr=NetworkMgr(events))
    first = Agent(events, id="first", initialized=True)
    run(runner.load_agent(first))

    load_error = FileNotFoundError("no agent.json")

    class Loader:
        @staticmethod
        def load(path):
            raise load_error

    monkeypatch.setattr(agent_runner, "Agent", Loader)
    with pytest.raises(FileNotFoundError) as info:
        run(runner.load_agent("missing"))
    assert info.value is load_error and runner.agent is first

    init_error = ValueError("bad sensors")
    broken = Agent(events, id="broken", init_error=init_error)
    with pytest.raises(ValueError) as info:
        run(runner.load_agent(broken))
    assert info.value is init_error
    assert runner.agent is broken  # replaced before init failed
    assert log() == [("INFO", "Loaded agent: first")]  # nothing for the failures


# --- package ------------------------------------------------------------------


def test_package_without_an_agent(factory, events):
    runner = AgentRunner(network_mgr=NetworkMgr(events))
    with pytest.raises(ValueError) as info:
        run(runner.package())
    assert str(info.value) == NO_AGENT and type(info.value) is ValueError
    with pytest.raises(ValueError, match=NO_AGENT):
        run(runner.package(None, "walk"))
    assert factory.contexts == [] and runner.skill_processor is None


def test_package_loaded_agent_top_skill(factory, events, log):
    mgr = NetworkMgr(events)
    runner = AgentRunner(network_mgr=mgr)
    agent = Agent(events, id="a1")
    runner.agent = agent  # loaded, not yet initialised
    factory.runner = runner
    previous = runner.skill_processor = ActorNode(None)

    assert run(runner.package()) is None
    assert events == [("init", "a1"), "get_top_skill", "create_actor_node"]
    (context,) = factory.contexts
    assert context.args == ()
    assert context.kwargs == [("agent", agent), ("skill", agent.top), ("network_mgr", mgr),
                              ("is_training", False), ("is_validating", False),
                              ("for_skill_group", False)]
    assert all(value is False for _, value in context.kwargs[3:])
    assert factory.seen_processor == [previous]  # replaced only once the factory returned
    assert type(runner.skill_processor) is RouteNode and runner.skill_processor.context is context
    assert log() == [("INFO", "Packaged agent for inference with skill: top (processor type: RouteNode)")]


def test_package_skill_by_name_object_and_other_agent(factory, events, log):
    runner = AgentRunner(network_mgr=NetworkMgr(events))
    loaded = Agent(events, id="loaded", initialized=True)
    runner.agent = loaded
    factory.make = ActorNode

    run(runner.package(skill="walk"))
    assert events == [("get_node_by_name", "walk"), "create_actor_node"]
    assert factory.contexts[-1].skill is loaded.nodes["walk"]

    del events[:]
    given = object.__new__(Skill)
    given.name = "given"
    run(runner.package(None, given))
    assert events == ["create_actor_node"]  # neither lookup
    assert factory.contexts[-1].skill is given

    del events[:]
    other = Agent(events, id="other")
    run(runner.package(other))
    assert events == [("init", "other"), "get_top_skill", "create_actor_node"]
    assert factory.contexts[-1].agent is other and factory.contexts[-1].skill is other.top
    assert runner.agent is loaded
    assert [m for _, m in log()] == [
        "Packaged agent for inference with skill: walk (processor type: ActorNode)",
        "Packaged agent for inference with skill: given (processor type: ActorNode)",
        "Packaged agent for inference with skill: top (processor type: ActorNode)",
    ]


def test_package_imports_the_factory_when_called(factory, monkeypatch, events):
    runner = AgentRunner(network_mgr=NetworkMgr(events))
    runner.agent = Agent(events, initialized=True)
    replaced = []

    async def later_factory(context):
        replaced.append(context)
        return ActorNode(context)

    coro = runner.package()
    monkeypatch.setattr(korva_inference.nodesmith, "create_actor_node", later_factory)
    run(coro)
    assert len(replaced) == 1 and factory.contexts == []


def failing_steps():
    def init(runner, error, monkeypatch):
        runner.agent = Agent([], init_error=error)

    def lookup(runner, error, monkeypatch):
        def get_top_skill():
            raise error

        runner.agent.get_top_skill = get_top_skill

    def context(runner, error, monkeypatch):
        def refuse(**kwargs):
            raise error

        monkeypatch.setattr(agent_runner, "SkillProcessorContext", refuse)

    def factory(runner, error, monkeypatch):
        async def refuse(context):
            await asyncio.sleep(0)
            raise error

        monkeypatch.setattr(korva_inference.nodesmith, "create_actor_node", refuse)

    def factory_import(runner, error, monkeypatch):
        monkeypatch.setitem(sys.modules, "korva_inference.nodesmith", None)

    return {
        "init": (init, ValueError("init failed")),
        "get_top_skill": (lookup, KeyError("top")),
        "SkillProcessorContext": (context, TypeError("context")),
        "create_actor_node": (factory, RuntimeError("Failed to create actor node for top: x")),
        "factory import": (factory_import, None),
    }


@pytest.mark.parametrize("step", failing_steps().values(), ids=failing_steps().keys())
def test_failing_package_keeps_the_earlier_processor(step, factory, monkeypatch, events, log):
    break_step, error = step
    runner = AgentRunner(network_mgr=NetworkMgr(events))
    runner.agent = Agent(events, initialized=True)
    run(runner.package())
    earlier = runner.skill_processor
    log.clear()

    break_step(runner, error, monkeypatch)
    with pytest.raises(Exception) as info:
        run(runner.package())
    if error is None:
        assert isinstance(info.value, ImportError)
    else:
        assert info.value is error
    assert runner.skill_processor is earlier
    assert log() == []
    assert run(runner.execute("obs")) == ("action", "obs")
    assert earlier.calls[-1][0] == ("obs",)


def test_overlapping_packages_keep_the_last_to_finish(factory, events):
    runner = AgentRunner(network_mgr=NetworkMgr(events))
    slow, fast = Agent(events, id="slow"), Agent(events, id="fast", initialized=True)

    async def main():
        await asyncio.gather(runner.package(slow), runner.package(fast))

    run(main())
    assert runner.skill_processor.context.agent is slow


# --- execute ------------------------------------------------------------------


def test_execute_before_package(events):
    runner = AgentRunner(network_mgr=NetworkMgr(events))
    with pytest.raises(RuntimeError) as info:
        run(runner.execute({"x": 1}))
    assert str(info.value) == NO_PROCESSOR and type(info.value) is RuntimeError


@pytest.mark.parametrize(
    "explore, expected",
    [(None, False), (1, True), ([], False), ([0], True), ("", False), (0.0, False), (True, True)],
    ids=repr,
)
def test_execute_forwards_to_the_root_processor(explore, expected, events, log):
    runner = AgentRunner(network_mgr=NetworkMgr(events))
    processor = runner.skill_processor = RouteNode(None)
    obs, mask, previous = {"pos": 1}, [1, 0], ("prev",)
    assert run(runner.execute(obs, mask, explore, previous)) == ("action", obs)
    assert run(runner.execute(obs=obs, explore=explore, previous_action=previous, sim_action_mask=mask))
    for args, kwargs in processor.calls:
        assert args == (obs,) and args[0] is obs
        assert list(kwargs) == ["sim_action_mask", "explore", "previous_action"]
        assert kwargs["sim_action_mask"] is mask and kwargs["previous_action"] is previous
        assert kwargs["explore"] is expected
    assert log() == []  # the per-step path writes nothing


def test_execute_defaults_and_result(events):
    runner = AgentRunner(network_mgr=NetworkMgr(events))
    result = object()

    class Processor:
        def _execute(self, *args, **kwargs):
            events.append((args, kwargs))
            return asyncio.sleep(0, result)

    runner.skill_processor = Processor()
    assert run(runner.execute("obs")) is result
    assert events == [(("obs",), {"sim_action_mask": None, "explore": False, "previous_action": None})]


def test_execute_converts_explore_when_called(events):
    runner = AgentRunner(network_mgr=NetworkMgr(events))
    runner.skill_processor = RouteNode(None)
    error = ZeroDivisionError("no truth value")

    class NoTruth:
        def __bool__(self):
            raise error

    with pytest.raises(ZeroDivisionError) as info:
        runner.execute("obs", explore=NoTruth())  # not awaited
    assert info.value is error

    class Flip:
        value = True

        def __bool__(self):
            return self.value

    flag = Flip()
    coro = runner.execute("obs", explore=flag)
    flag.value = False
    run(coro)
    assert runner.skill_processor.calls[-1][1]["explore"] is True


def test_execute_reads_the_processor_when_awaited(events):
    runner = AgentRunner(network_mgr=NetworkMgr(events))
    coro = runner.execute("obs")
    runner.skill_processor = ActorNode(None)
    assert run(coro) == ("action", "obs")


# --- close --------------------------------------------------------------------


def test_close_awaits_an_awaitable_stop_all(events, log):
    async def stopping():
        events.append("stop_all ran")
        await asyncio.sleep(0)
        events.append("stop_all finished")

    class Later:
        def __await__(self):
            events.append("custom awaited")
            return iter(())

    results = iter([stopping(), Later()])
    runner = AgentRunner(network_mgr=NetworkMgr(events, result=lambda: next(results)))
    assert run(runner.close()) is None
    assert events == ["stop_all", "stop_all ran", "stop_all finished", "stop_watchdogs"]
    del events[:]
    run(runner.close())
    assert events == ["stop_all", "custom awaited", "stop_watchdogs"]
    assert log() == [("INFO", "Agent runner closed")] * 2


@pytest.mark.parametrize("value", [None, 0, "done", [1]], ids=repr)
def test_close_ignores_a_plain_stop_all_result(value, events, log):
    runner = AgentRunner(network_mgr=NetworkMgr(events, result=lambda: value))
    run(runner.close())
    assert events == ["stop_all", "stop_watchdogs"]  # and its result is not awaited
    assert log() == [("INFO", "Agent runner closed")]


def test_close_twice_then_execute(events, log):
    mgr = NetworkMgr(events)
    runner = AgentRunner(network_mgr=mgr)
    processor = runner.skill_processor = RouteNode(None)
    agent = runner.agent = Agent(events)
    config = runner.config
    run(runner.close())
    run(runner.close())
    assert events == ["stop_all", "stop_watchdogs"] * 2
    assert log() == [("INFO", "Agent runner closed")] * 2
    assert (runner.network_mgr, runner.skill_processor, runner.agent, runner.config) == (mgr, processor, agent, config)
    assert run(runner.execute(5)) == ("action", 5)


def test_close_without_a_network_manager(log):
    runner = AgentRunner(network_mgr=NetworkMgr([]))
    runner.network_mgr = None
    run(runner.close())
    assert log() == [("INFO", "Agent runner closed")]


def test_close_failures_stop_the_sequence(events, log):
    error = ConnectionError("gone")

    def raising():
        raise error

    async def failing():
        raise error

    for result, expected in [(raising, ["stop_all"]), (failing, ["stop_all"])]:
        del events[:]
        runner = AgentRunner(network_mgr=NetworkMgr(events, result=result))
        with pytest.raises(ConnectionError) as info:
            run(runner.close())
        assert info.value is error and events == expected

    del events[:]
    runner = AgentRunner(network_mgr=NetworkMgr(events, watchdogs_error=error))
    with pytest.raises(ConnectionError) as info:
        run(runner.close())
    assert info.value is error and events == ["stop_all", "stop_watchdogs"]
    assert log() == []


def test_close_with_the_default_relay_stops_every_remote_manager(log):
    runner = AgentRunner()
    relay = runner.network_mgr
    order = []
    for mgr in relay._managers():
        mgr.stop_all = (lambda family: lambda: order.append(family) or asyncio.sleep(0))(mgr.family)
    run(runner.close())
    assert order == ["sim", "skill", "perceptor", "controller"]
    assert relay.stop_watchdogs_count == 1
    assert log() == [("INFO", "Agent runner closed")]


# --- the whole life cycle -------------------------------------------------------


def test_life_cycle_on_the_core_library(tmp_path, monkeypatch, log):
    """load_agent by a pathlib path, package through the real factory, execute, close."""
    from korva_core import spaces
    from korva_core.testing import write_agent_folder

    built = []

    class Processor:
        def __init__(self, context):
            self.context = context
            self.initialised = False

        async def init(self):
            await asyncio.sleep(0)
            self.initialised = True
            built.append(self)

        async def _execute(self, sim_sensors, sim_action_mask=None, explore=False,
                           is_coordinated=False, previous_action=None, return_as_teacher_dict=False):
            return (self.context.skill.get_name(), sim_sensors, explore)

    fake = types.ModuleType("fake_processors")
    fake.RouteNode = type("RouteNode", (Processor,), {})
    fake.ActorNode = type("ActorNode", (Processor,), {})
    monkeypatch.setitem(sys.modules, "korva_inference.route_node", fake)
    monkeypatch.setitem(sys.modules, "korva_inference.actor_node", fake)

    folder = write_agent_folder(
        tmp_path, agent_id="walker", top_skill="top",
        skills=[
            {"name": "walk", "kind": "skill", "action_space": spaces.Discrete(3)},
            {"name": "top", "kind": "selector", "children": ["walk"]},
        ],
    )
    runner = AgentRunner()

    async def life():
        await runner.load_agent(pathlib.Path(folder))
        assert runner.agent.is_initialized
        await runner.package()
        first = await runner.execute({"obs": [0.0] * 4}, explore=1)
        await runner.package(skill="walk")
        second = await runner.execute("sensors")
        await runner.close()
        return first, second

    first, second = run(life())
    assert first == ("top", {"obs": [0.0] * 4}, True) and second == ("walk", "sensors", False)
    assert [type(p).__name__ for p in built] == ["RouteNode", "ActorNode"]
    context = built[1].context
    assert (context.agent, context.network_mgr) == (runner.agent, runner.network_mgr)
    assert (context.is_training, context.is_validating, context.for_skill_group) == (False, False, False)
    assert [m.stop_count for m in runner.network_mgr._managers()] == [1, 1, 1, 1]
    assert runner.network_mgr.stop_watchdogs_count == 1
    assert log() == [
        ("INFO", "Loaded agent: walker"),
        ("INFO", "Packaged agent for inference with skill: top (processor type: RouteNode)"),
        ("INFO", "Packaged agent for inference with skill: walk (processor type: ActorNode)"),
        ("INFO", "Agent runner closed"),
    ]
