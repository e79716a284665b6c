"""create_actor_node: choosing the processor class, building and initialising
it, and the failures that are wrapped and those that are not.

The processor modules are replaced by fake modules (in sys.modules) whose
classes record construction and init, so these tests do not depend on the
real processors. Skills are instances of the core library's skill classes
(or of subclasses that count calls), since the factory tests classes with
the instance test.
"""
from __future__ import annotations

import asyncio
import logging
import sys
import types

import pytest

from korva_core import Skill, SkillCoordinatedPopulation, SkillCoordinatedSet, SkillSelector
from korva_inference import nodesmith
from korva_inference.nodesmith import create_actor_node

LOGGER = "korva_inference.nodesmith"


class Events(list):
    """One ordered record of calls and of the factory's log lines."""


class EventHandler(logging.Handler):
    def __init__(self, events):
        super().__init__(logging.DEBUG)
        self.events = events

    def emit(self, record):
        self.events.append(("log", record.levelname, record.getMessage()))


@pytest.fixture
def events():
    events = Events()
    logger = logging.getLogger(LOGGER)
    handler = EventHandler(events)
    previous = logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    yield events
    logger.removeHandler(handler)
    logger.setLevel(previous)


def logs(events):
    return [e[1:] for e in events if e[0] == "log"]


def make_skill(cls, name, events, controller=False, get_name_error=None):
    """An instance of `cls` (any class) that records is_controller/get_name.

    `get_name_error` is a pair (n, exception): this skill's n-th get_name call raises it.
    """
    name_calls = []

    def is_controller(self):
        events.append("is_controller")
        if isinstance(controller, BaseException):
            raise controller
        return controller

    def get_name(self):
        events.append("get_name")
        name_calls.append(name)
        if get_name_error and len(name_calls) == get_name_error[0]:
            raise get_name_error[1]
        return name

    counted = type(cls.__name__, (cls,), {"is_controller": is_controller, "get_name": get_name})
    return object.__new__(counted)


class Context:
    def __init__(self, skill):
        self.skill = skill


class Processors:
    """The fake processor modules; `init` is the coroutine function each
    processor's init runs (processor, events) -> awaitable."""

    def __init__(self, events):
        self.events = events
        self.init = None
        self.construct_error = None
        processors = self

        class Processor:
            def __init__(self, *args, **kwargs):
                processors.events.append(("construct", type(self).__name__))
                assert not kwargs and len(args) == 1
                if processors.construct_error:
                    raise processors.construct_error
                self.context = args[0]
                self.initialised = False

            def init(self, *args, **kwargs):
                assert not args and not kwargs
                processors.events.append(("init", type(self).__name__))
                return processors.run_init(self)

        self.RouteNode = type("RouteNode", (Processor,), {})
        self.ActorNode = type("ActorNode", (Processor,), {})

    async def run_init(self, processor):
        if self.init is not None:
            await self.init(processor)
        processor.initialised = True
        return "ignored"

    def module(self, name, cls):
        module = types.ModuleType(name)

        def __getattr__(attr):
            if attr != cls.__name__:
                raise AttributeError(attr)
            self.events.append(("import", attr))
            return cls

        module.__getattr__ = __getattr__
        return module


@pytest.fixture
def processors(monkeypatch, events):
    fakes = Processors(events)
    monkeypatch.setitem(sys.modules, "korva_inference.route_node",
                        fakes.module("korva_inference.route_node", fakes.RouteNode))
    monkeypatch.setitem(sys.modules, "korva_inference.actor_node",
                        fakes.module("korva_inference.actor_node", fakes.ActorNode))
    return fakes


def build(context):
    return asyncio.run(create_actor_node(context))


class Unrelated:
    """Not a core-library skill at all."""


class CustomSkill(Skill):
    pass


class CustomSelector(SkillSelector):
    pass


class CustomSet(SkillCoordinatedSet):
    pass


# --- choosing the class -------------------------------------------------------


@pytest.mark.parametrize(
    "cls, controller, expected, message",
    [
        (SkillSelector, True, "RouteNode", "Creating RouteNode for selector controller: "),
        (Skill, True, "ActorNode", "Creating ActorNode for controller: "),
        (SkillCoordinatedSet, True, "ActorNode", "Creating ActorNode for controller: "),
        (SkillCoordinatedPopulation, 1, "ActorNode", "Creating ActorNode for controller: "),
        (Unrelated, "yes", "ActorNode", "Creating ActorNode for controller: "),
        (SkillSelector, False, "RouteNode", "Creating RouteNode for selector: "),
        (CustomSelector, None, "RouteNode", "Creating RouteNode for selector: "),
        (Skill, False, "ActorNode", "Creating ActorNode for skill: "),
        (CustomSkill, 0, "ActorNode", "Creating ActorNode for skill: "),
    ],
    ids=lambda v: v.__name__ if isinstance(v, type) else repr(v),
)
def test_processor_class_by_skill_kind(cls, controller, expected, message, processors, events):
    skill = make_skill(cls, "nav", events, controller)
    context = Context(skill)
    processor = build(context)

    assert type(processor).__name__ == expected and processor.context is context
    assert processor.initialised
    assert events == [
        ("import", "RouteNode"),
        ("import", "ActorNode"),
        "is_controller",
        "get_name",
        ("log", "INFO", message + "nav"),
        ("construct", expected),
        ("init", expected),
        "get_name",
        ("log", "INFO", "Successfully created and initialized skill processor for: nav"),
    ]


@pytest.mark.parametrize(
    "cls, error, message",
    [
        (SkillCoordinatedSet, NotImplementedError,
         "Graph runtime for SkillCoordinatedSet is not yet implemented. Skill: team"),
        (CustomSet, NotImplementedError,
         "Graph runtime for SkillCoordinatedSet is not yet implemented. Skill: team"),
        (SkillCoordinatedPopulation, NotImplementedError,
         "Graph runtime for SkillCoordinatedPopulation is not yet implemented. Skill: team"),
        (Unrelated, ValueError, "Unsupported skill type for Graph runtime: Unrelated. Skill: team"),
    ],
    ids=lambda v: v.__name__ if isinstance(v, type) else "",
)
def test_refused_skill_kinds_raise_unwrapped_and_unlogged(cls, error, message, processors, events):
    skill = make_skill(cls, "team", events, controller=False)
    with pytest.raises(BaseException) as info:
        build(Context(skill))
    assert type(info.value) is error and str(info.value) == message
    assert info.value.__cause__ is None
    assert not any(e[0] == "construct" for e in events if isinstance(e, tuple))
    assert logs(events) == []
    assert events.count("is_controller") == 1


# --- failures inside construction and init -----------------------------------------


@pytest.mark.parametrize(
    "where, error, text",
    [
        ("constructor", ValueError("no model"), "no model"),
        ("init", ValueError("bad checkpoint"), "bad checkpoint"),
        ("init", KeyError("obs"), "'obs'"),
        ("init", Exception(), ""),
        ("init result not awaitable", None, "object int can't be used in 'await' expression"),
        ("success log line", LookupError("name lost"), "name lost"),
    ],
    ids=lambda v: v if isinstance(v, str) else type(v).__name__,
)
def test_construction_failures_are_wrapped_with_their_cause(where, error, text, processors, events):
    fail_on_get_name = (2, error) if where == "success log line" else None
    skill = make_skill(Skill, "walk", events, get_name_error=fail_on_get_name)
    if where == "constructor":
        processors.construct_error = error
    elif where == "init":
        async def failing(processor):
            await asyncio.sleep(0)
            raise error
        processors.init = failing
    elif where == "init result not awaitable":
        processors.ActorNode.init = lambda self: 42

    with pytest.raises(RuntimeError) as info:
        build(Context(skill))
    wrapped = info.value
    assert type(wrapped) is RuntimeError
    assert str(wrapped) == "Failed to create actor node for walk: " + text
    if error is not None:
        assert wrapped.__cause__ is error
        if where == "init":  # the cause keeps the traceback of where it was raised
            tb, names = error.__traceback__, []
            while tb:
                names.append(tb.tb_frame.f_code.co_name)
                tb = tb.tb_next
            assert names[-1] == "failing"
    else:
        assert type(wrapped.__cause__) is TypeError and str(wrapped.__cause__) == text
    assert wrapped.__suppress_context__
    assert logs(events) == [
        ("INFO", "Creating ActorNode for skill: walk"),
        ("ERROR", "Failed to create skill processor for walk: " + text),
    ]


def test_failures_before_construction_pass_unchanged(processors, monkeypatch, events):
    cases = []

    missing = AttributeError("skill")

    class NoSkill:
        @property
        def skill(self):
            raise missing

    cases.append((NoSkill(), missing))
    controller_error = OSError("is_controller")
    cases.append((Context(make_skill(Skill, "a", events, controller=controller_error)), controller_error))
    name_error = KeyError("name")
    cases.append((Context(make_skill(Skill, "b", events, get_name_error=(1, name_error))), name_error))
    set_name_error = KeyError("set name")
    cases.append((Context(make_skill(SkillCoordinatedSet, "c", events,
                                     get_name_error=(1, set_name_error))), set_name_error))

    for context, error in cases:
        with pytest.raises(BaseException) as info:
            build(context)
        assert info.value is error
    assert logs(events) == []
    assert not any(isinstance(e, tuple) and e[0] == "construct" for e in events)


@pytest.mark.parametrize("broken", ["korva_inference.route_node", "korva_inference.actor_node"])
def test_import_failure_of_a_processor_module(broken, processors, monkeypatch, events):
    monkeypatch.setitem(sys.modules, broken, None)

    class Watched:
        @property
        def skill(self):
            events.append("read skill")
            return make_skill(Skill, "s", events)

    with pytest.raises(ImportError):
        build(Watched())
    expected = [] if broken.endswith("route_node") else [("import", "RouteNode")]
    assert events == expected


@pytest.mark.parametrize(
    "error",
    [KeyboardInterrupt(), SystemExit(3), asyncio.CancelledError("outer")],
    ids=lambda e: type(e).__name__,
)
def test_exceptions_outside_the_exception_family_are_not_wrapped(error, processors, events):
    async def init(processor):
        raise error

    processors.init = init
    coro = create_actor_node(Context(make_skill(Skill, "walk", events)))
    with pytest.raises(BaseException) as info:
        coro.send(None)
    assert info.value is error
    assert logs(events) == [("INFO", "Creating ActorNode for skill: walk")]


def test_cancelling_while_init_is_awaited(processors, events):
    seen = []

    async def init(processor):
        try:
            await asyncio.Event().wait()
        except asyncio.CancelledError as e:
            seen.append(e)
            raise

    processors.init = init

    async def main():
        task = asyncio.ensure_future(create_actor_node(Context(make_skill(Skill, "walk", events))))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert task.cancelled()

    asyncio.run(main())
    assert len(seen) == 1
    assert logs(events) == [("INFO", "Creating ActorNode for skill: walk")]


# --- recursion through a selector's children ----------------------------------------


def selector_building_children(processors, children):
    """RouteNode.init builds one child processor per child skill through the
    factory, concurrently, as a selector does."""

    async def init(processor):
        if type(processor).__name__ == "RouteNode":
            built = await asyncio.gather(*(create_actor_node(Context(c)) for c in children))
            processor.children = built

    processors.init = init


def test_selector_children_built_concurrently(processors, events):
    children = [make_skill(Skill, name, events) for name in ("left", "right")]
    children.append(make_skill(SkillSelector, "inner", events))
    inner_children = []
    selector_building_children(processors, children)
    # the inner selector builds no children of its own
    original = processors.init

    async def init(processor):
        if processor.context.skill is children[2]:
            processor.children = inner_children
            return
        await original(processor)

    processors.init = init
    top = build(Context(make_skill(SkillSelector, "top", events)))
    assert [type(c).__name__ for c in top.children] == ["ActorNode", "ActorNode", "RouteNode"]
    assert [c.context.skill for c in top.children] == children
    assert all(c.initialised for c in top.children)


def test_child_failure_is_wrapped_once_per_level(processors, events):
    child_error = ValueError("child model missing")
    leaf = make_skill(Skill, "leaf", events)
    selector_building_children(processors, [leaf])
    building_children = processors.init

    async def init(processor):
        if processor.context.skill is leaf:
            raise child_error
        await building_children(processor)

    processors.init = init
    with pytest.raises(RuntimeError) as info:
        build(Context(make_skill(SkillSelector, "top", events)))
    outer = info.value
    assert str(outer) == ("Failed to create actor node for top: "
                          "Failed to create actor node for leaf: child model missing")
    assert type(outer.__cause__) is RuntimeError
    assert str(outer.__cause__) == "Failed to create actor node for leaf: child model missing"
    assert outer.__cause__.__cause__ is child_error
    assert [line for line in logs(events) if line[0] == "ERROR"] == [
        ("ERROR", "Failed to create skill processor for leaf: child model missing"),
        ("ERROR", "Failed to create skill processor for top: "
                  "Failed to create actor node for leaf: child model missing"),
    ]


def test_coordinated_child_fails_its_parent_but_a_coordinated_root_is_bare(processors, events):
    team = make_skill(SkillCoordinatedSet, "team", events)
    selector_building_children(processors, [team])
    with pytest.raises(RuntimeError) as info:
        build(Context(make_skill(SkillSelector, "top", events)))
    message = "Graph runtime for SkillCoordinatedSet is not yet implemented. Skill: team"
    assert str(info.value) == "Failed to create actor node for top: " + message
    assert type(info.value.__cause__) is NotImplementedError
    assert [line for line in logs(events) if line[0] == "ERROR"] == [
        ("ERROR", "Failed to create skill processor for top: " + message)]

    with pytest.raises(NotImplementedError, match="^" + message + "$"):
        build(Context(team))


# --- call shapes ------------------------------------------------------------------


def test_call_shapes(processors, events):
    context = Context(make_skill(Skill, "s", events))
    for call in (lambda: create_actor_node(), lambda: create_actor_node(context, context),
                 lambda: create_actor_node(ctx=context), lambda: create_actor_node(context, skill=1)):
        with pytest.raises(TypeError):
            call()
    assert events == []
    assert build(context) is not None
    assert asyncio.run(create_actor_node(context=context)).context is context
    assert nodesmith.logger.name == LOGGER
