"""The C++ coroutine bridge, driven through real operations.

`AgentRunner.execute` awaits whatever `skill_processor._execute(...)` returns,
so a fake processor lets each test choose the inner awaitable. The protocol
cases compare the bridge step by step with a native coroutine that does the
same `await` (the interpreter's own `yield from`), so every send, throw and
close must come out the same: yielded objects, results, exception objects
and what the inner awaitable saw.
"""
from __future__ import annotations

import asyncio
import collections.abc
import gc
import inspect
import sys
import tracemalloc
import types
import weakref

import pytest

from korva_core import Skill
from korva_inference import agent_runner
from korva_inference.agent_runner import AgentRunner
from korva_inference.async_relay import AsyncRelay
from korva_inference.nodesmith import create_actor_node


# --- fakes --------------------------------------------------------------------


class QuietNetworkMgr:
    def __init__(self, stop_all=None):
        self._stop_all = stop_all

    def stop_all(self):
        return self._stop_all() if self._stop_all else None

    def stop_watchdogs(self):
        return None


class Processor:
    """`_execute` returns whatever `make(obs)` gives: the awaitable under test."""

    def __init__(self, make):
        self.make = make

    def _execute(self, obs, **kwargs):
        return self.make(obs)


def runner_for(make):
    runner = AgentRunner(network_mgr=QuietNetworkMgr())
    runner.skill_processor = Processor(make)
    return runner


async def reference_execute(processor, obs):
    """What AgentRunner.execute does, as a native coroutine."""
    return await processor._execute(obs, sim_action_mask=None, explore=False, previous_action=None)


@types.coroutine
def suspend(value):
    """Yield `value` to whoever drives the coroutine; return what is sent back."""
    return (yield value)


async def hang():
    """Wait for a future that nobody will ever complete."""
    await asyncio.get_running_loop().create_future()


def install_processors(monkeypatch, node_cls):
    """Let create_actor_node build `node_cls` for every skill kind."""
    fake = types.ModuleType("fake_processors")
    fake.RouteNode = fake.ActorNode = node_cls
    monkeypatch.setitem(sys.modules, "korva_inference.route_node", fake)
    monkeypatch.setitem(sys.modules, "korva_inference.actor_node", fake)


class HangingNode:
    def __init__(self, context):
        self.context = context

    async def init(self):
        await hang()


class Marker:
    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return self.name


A, B = Marker("A"), Marker("B")


# --- inner awaitables for the protocol comparison --------------------------------
# Each factory takes a log list and returns a fresh awaitable that suspends
# twice (yielding A, then B), records what it is sent or thrown, catches
# ValueError and returns, and lets everything else through.


def async_def_inner(log):
    async def inner():
        try:
            log.append(("got", await suspend(A)))
            log.append(("got", await suspend(B)))
            return ("done", log[-1][1])
        except ValueError as e:
            log.append(("caught", e))
            return ("caught", e)
        except GeneratorExit:
            log.append("exit")
            raise
        finally:
            log.append("finally")

    return inner()


def generator_coroutine_inner(log):
    @types.coroutine
    def inner():
        try:
            log.append(("got", (yield A)))
            log.append(("got", (yield B)))
            return ("done", log[-1][1])
        except ValueError as e:
            log.append(("caught", e))
            return ("caught", e)
        finally:
            log.append("finally")

    return inner()


class DunderAwaitGenerator:
    """A class whose __await__ is a generator function (iterator with throw/close)."""

    def __init__(self, log):
        self.log = log

    def __await__(self):
        try:
            self.log.append(("got", (yield A)))
            self.log.append(("got", (yield B)))
            return ("done", self.log[-1][1])
        except ValueError as e:
            self.log.append(("caught", e))
            return ("caught", e)
        finally:
            self.log.append("finally")


class BareIterator:
    """An awaitable whose iterator has send but neither throw nor close."""

    def __init__(self, log):
        self.log = log
        self.step = 0

    def __await__(self):
        return self

    def __iter__(self):
        return self

    def __next__(self):
        return self.send(None)

    def send(self, value):
        self.log.append(("sent", value))
        self.step += 1
        if self.step == 1:
            return A
        if self.step == 2:
            return B
        raise StopIteration(("done", value))


def raising_inner(log):
    async def inner():
        await suspend(A)
        error = LookupError("from inner")
        log.append(("raised", error))
        raise error

    return inner()


def immediate_inner(log):
    async def inner():
        log.append("ran")
        return ("now", None)

    return inner()


class AwaitReturnsInt:
    def __await__(self):
        return 42


INNERS = {
    "async def": async_def_inner,
    "types.coroutine": generator_coroutine_inner,
    "__await__ generator": DunderAwaitGenerator,
    "iterator without throw": BareIterator,
    "raises after suspending": raising_inner,
    "finishes without suspending": immediate_inner,
    "not awaitable": lambda log: 42,
    "__await__ not an iterator": lambda log: AwaitReturnsInt(),
}

class StopSubclass(StopIteration):
    pass


# Operations: ("send", value), ("__await__ send", value): a send through a new
# coro.__await__(), ("throw", exception factory), ("close",).
SCRIPTS = {
    "run to the end, then reuse": [("send", None), ("send", 1), ("send", (2, 3)), ("send", None)],
    "throw caught inside": [("send", None), ("throw", lambda: ValueError("v")), ("send", None)],
    "throw not caught": [("send", None), ("throw", lambda: KeyError("k")), ("send", None)],
    "throw on the second await": [("send", None), ("send", "x"), ("throw", lambda: ValueError("v2"))],
    "throw GeneratorExit": [("send", None), ("throw", lambda: GeneratorExit())],
    "close suspended, then send": [("send", None), ("close",), ("close",), ("send", None)],
    "close unstarted, then send": [("close",), ("send", None)],
    "throw into unstarted": [("throw", lambda: KeyError("early")), ("send", None)],
    "send non-None to unstarted": [("send", 5), ("send", None), ("send", None)],
    # From 3.12 on, a StopIteration thrown in at an await finishes that await.
    "throw StopIteration": [("send", None), ("throw", lambda: StopIteration(7)), ("send", None)],
    "throw StopIteration subclass": [("send", None), ("throw", lambda: StopSubclass("s")),
                                     ("send", None)],
    # Before 3.12 raised inside the unstarted frame, where it becomes a RuntimeError.
    "throw StopIteration into unstarted": [("throw", lambda: StopIteration(7)), ("send", None)],
    # __await__() gives a working iterator whatever the state; `await` is what checks.
    "__await__ of a suspended coroutine": [("send", None), ("__await__ send", "x"),
                                           ("__await__ send", None), ("send", None)],
}


def run_script(coro, script, log):
    """Drive `coro` by hand; describe every outcome, exceptions by type, args and origin."""
    thrown = []

    def describe(value):
        if isinstance(value, tuple):
            return tuple(describe(v) for v in value)
        if isinstance(value, BaseException):
            origin = "thrown" if any(value is t for t in thrown) else "inner" if any(
                isinstance(e, tuple) and e[-1] is value for e in log) else "new"
            return (type(value).__name__, describe(value.args), origin)
        return value

    outcomes = []
    for op in script:
        try:
            if op[0] == "send":
                outcomes.append(("yield", describe(coro.send(op[1]))))
            elif op[0] == "__await__ send":
                outcomes.append(("yield", describe(coro.__await__().send(op[1]))))
            elif op[0] == "throw":
                exc = op[1]()
                thrown.append(exc)
                outcomes.append(("yield", describe(coro.throw(exc))))
            else:
                outcomes.append(("close", describe(coro.close())))
        except StopIteration as e:
            outcomes.append(("return", describe(e.value)))
        except BaseException as e:
            outcomes.append(("raise", describe(e)))
    seen = [describe(entry) for entry in log]
    coro.close()
    return outcomes, seen


@pytest.mark.parametrize("inner", INNERS.values(), ids=INNERS.keys())
@pytest.mark.parametrize("script", SCRIPTS.values(), ids=SCRIPTS.keys())
def test_protocol_matches_native_await(inner, script):
    bridge_log, native_log = [], []
    runner = runner_for(lambda obs: inner(bridge_log))
    bridged = run_script(runner.execute("obs"), script, bridge_log)
    native = run_script(reference_execute(Processor(lambda obs: inner(native_log)), "obs"),
                        script, native_log)
    assert bridged == native


def test_is_a_coroutine_to_asyncio_and_inspect():
    runner = runner_for(lambda obs: immediate_inner([]))
    coro = runner.execute(1)
    assert asyncio.iscoroutine(coro)
    assert inspect.isawaitable(coro)
    assert isinstance(coro, collections.abc.Coroutine)
    assert coro.__name__ == "execute" and "AgentRunner.execute" in repr(coro)
    assert asyncio.run(coro) == ("now", None)
    # asyncio.run refuses anything that is not a coroutine
    assert asyncio.run(runner.close()) is None


def test_nothing_runs_before_the_first_send(monkeypatch):
    """A coroutine that is created and then closed or dropped makes no call."""
    events = []

    class Recorder:
        """Records every attribute read: an agent, a context, a loader."""

        def __getattr__(self, name):
            events.append(name)
            raise AttributeError(name)

    monkeypatch.setattr(agent_runner, "Agent", Recorder())
    runner = runner_for(lambda obs: events.append("_execute"))
    relay = AsyncRelay(None)
    for name in ("call_sim_mgr", "call_remote_skill_mgr", "call_remote_perceptor_mgr",
                 "call_remote_controller_mgr", "stop_watchdogs"):
        monkeypatch.setattr(relay, name, lambda *args, name=name: events.append(name))
    created = [
        runner.execute(1),
        runner.load_agent("some/agent/folder"),
        runner.package(Recorder()),
        AgentRunner(network_mgr=relay).close(),
        relay.stop_all(),
        create_actor_node(Recorder()),
    ]
    for coro in created[:3]:
        coro.close()
    with pytest.warns(RuntimeWarning, match="^coroutine '.*' was never awaited$") as dropped:
        del created, coro
        gc.collect()
    assert len(dropped) == 3  # as for native coroutines: the three never closed
    assert events == []
    assert runner.agent is None


@pytest.mark.parametrize(
    "result",
    [(1, 2), (1, 2, 3, 4, 5, 6), ((1, 2),), (), None, StopIteration(7), [None], 0],
    ids=repr,
)
@pytest.mark.parametrize("suspends", [False, True], ids=["immediate", "suspended"])
def test_results_arrive_unchanged(result, suspends):
    async def inner():
        if suspends:
            await asyncio.sleep(0)
        return result

    runner = runner_for(lambda obs: inner())
    assert asyncio.run(runner.execute(0)) is result

    async def awaited_from_python():
        return await runner.execute(0)

    assert asyncio.run(awaited_from_python()) is result

    coro = runner.execute(0)
    if suspends:
        assert coro.send(None) is None  # asyncio.sleep(0) yields a bare None
    with pytest.raises(StopIteration) as stop:
        coro.send(None)
    assert stop.value.value is result


def test_results_under_a_tracer():
    """Under sys.settrace (debuggers, coverage) the interpreter steps awaited
    objects with __next__ and send instead of the send slot."""

    async def pair():
        await asyncio.sleep(0)
        return ("a", "b")

    async def nothing():
        await asyncio.sleep(0)

    async def main():
        return (await runner_for(lambda obs: pair()).execute(0),
                await runner_for(lambda obs: nothing()).execute(0))

    def tracer(frame, event, arg):
        return tracer

    previous = sys.gettrace()
    sys.settrace(tracer)
    try:
        assert asyncio.run(main()) == (("a", "b"), None)
    finally:
        sys.settrace(previous)


def test_gather_and_tasks_interleave():
    order = []

    async def inner(obs):
        order.append(("start", obs))
        for _ in range(obs):
            await asyncio.sleep(0)
        order.append(("end", obs))
        return obs * 10

    runner = runner_for(inner)

    async def main():
        task = asyncio.get_running_loop().create_task(runner.execute(5))
        gathered = await asyncio.gather(*(runner.execute(n) for n in (3, 1, 2)))
        return gathered, await task

    assert asyncio.run(main()) == ([30, 10, 20], 50)
    assert [e for e in order if e[0] == "end"] == [("end", 1), ("end", 2), ("end", 3), ("end", 5)]


def test_exception_object_reaches_the_caller_with_its_traceback_and_chain():
    cause = OSError("disk")
    raised = []

    async def deep_failure():
        await asyncio.sleep(0)
        try:
            raise cause
        except OSError as e:
            error = RuntimeError("failed in the processor")
            raised.append(error)
            raise error from e

    runner = runner_for(lambda obs: deep_failure())
    with pytest.raises(RuntimeError) as info:
        asyncio.run(runner.execute(0))
    assert info.value is raised[0]
    assert info.value.__cause__ is cause and info.value.__suppress_context__
    assert "deep_failure" in [entry.name for entry in info.traceback]


def raise_stop(*args):
    raise StopIteration("no more managers")


class RelayStoppingOnce(AsyncRelay):
    """The simulator manager stops after one suspension; the skill manager's
    stop request then raises StopIteration in a plain call."""

    def call_sim_mgr(self, op):
        return asyncio.sleep(0)

    call_remote_skill_mgr = raise_stop


@pytest.mark.parametrize("make", [
    lambda: runner_for(raise_stop).execute(0),
    lambda: RelayStoppingOnce(None).stop_all(),
], ids=["before the first suspension", "after a suspension"])
def test_stop_iteration_leaving_the_body_is_a_runtime_error(make):
    """As in a native coroutine: a StopIteration escaping the C++ body must not
    read as a return (a task would stall on it) but as a chained RuntimeError."""
    coro = make()
    with pytest.raises(RuntimeError, match="^coroutine raised StopIteration$") as info:
        while True:
            coro.send(None)
    assert isinstance(info.value.__cause__, StopIteration)
    assert info.value.__cause__.args == ("no more managers",)
    assert info.value.__context__ is info.value.__cause__

    async def main():
        return await make()

    with pytest.raises(RuntimeError, match="^coroutine raised StopIteration$"):
        asyncio.run(main())


def test_throw_into_a_suspended_coroutine_reaches_the_inner_awaitable_as_the_same_object():
    seen = []

    async def inner():
        while True:
            try:
                await asyncio.sleep(0)
            except KeyError as e:
                seen.append(e)
                if len(seen) == 2:
                    return "stopped"

    coro = runner_for(lambda obs: inner()).execute(0)
    coro.send(None)
    first, second = KeyError(1), KeyError(2)
    assert coro.throw(first) is None  # caught inside, suspended again
    with pytest.raises(StopIteration) as stop:
        coro.throw(second)
    assert stop.value.value == "stopped"
    assert seen[0] is first and seen[1] is second


@pytest.mark.parametrize("swallow", [False, True], ids=["re-raised", "swallowed by the processor"])
def test_cancellation_in_the_middle_of_an_await(swallow):
    seen = []

    async def inner():
        try:
            await asyncio.Event().wait()
        except asyncio.CancelledError as e:
            seen.append(e)
            if swallow:
                return "cleaned up"
            raise

    runner = runner_for(lambda obs: inner())

    async def main():
        task = asyncio.ensure_future(runner.execute(0))
        await asyncio.sleep(0)
        task.cancel("stop now")
        if swallow:
            return await task
        with pytest.raises(asyncio.CancelledError):
            await task
        assert task.cancelled()
        return None

    result = asyncio.run(main())
    assert len(seen) == 1 and seen[0].args == ("stop now",)
    assert result == ("cleaned up" if swallow else None)


def test_cancellation_of_an_awaitable_without_throw_is_raised_at_the_await():
    class FutureWithoutThrow:
        def __await__(self):
            self.future = asyncio.get_running_loop().create_future()
            return self

        def __next__(self):
            if not self.future.done():
                self.future._asyncio_future_blocking = True
                return self.future
            raise StopIteration(self.future.result())

    runner = runner_for(lambda obs: FutureWithoutThrow())

    async def main():
        task = asyncio.ensure_future(runner.execute(0))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert task.cancelled()

    asyncio.run(main())


def test_nested_bridge_coroutines_forward_close_and_cancellation(monkeypatch):
    """package -> create_actor_node -> processor.init(): closing or cancelling
    the outermost reaches the innermost Python coroutine."""
    seen = []

    class Node:
        def __init__(self, context):
            pass

        async def init(self):
            try:
                await asyncio.Event().wait()
            except BaseException as e:
                seen.append(type(e))
                raise

    class Agent:
        is_initialized = True

        def get_top_skill(self):
            return Skill("leaf")

    install_processors(monkeypatch, Node)
    runner = AgentRunner(network_mgr=QuietNetworkMgr())

    async def main():
        task = asyncio.ensure_future(runner.package(Agent()))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

        coro = runner.package(Agent())
        coro.send(None)  # suspended in Event.wait
        coro.close()

    asyncio.run(main())
    assert seen == [asyncio.CancelledError, GeneratorExit]
    assert runner.skill_processor is None


def test_soak_memory_and_object_count_stay_flat():
    class Obs:
        def __init__(self, i):
            self.i = i

    async def inner(obs):
        if obs.i % 2:
            await asyncio.sleep(0)
        return (obs.i, None)

    class Stateless:
        def _execute(self, obs, **kwargs):
            return inner(obs)

    runner = AgentRunner(network_mgr=QuietNetworkMgr())
    runner.skill_processor = Stateless()

    async def soak(n):
        for i in range(n):
            assert await runner.execute(Obs(i)) == (i, None)

    asyncio.run(soak(2000))  # warm up caches
    gc.collect()
    objects_before = len(gc.get_objects())
    tracemalloc.start()
    try:
        asyncio.run(soak(20000))
        gc.collect()
        current, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert len(gc.get_objects()) - objects_before < 200
    assert current < 200_000

    obs = Obs(1)
    ref = weakref.ref(obs)
    asyncio.run(runner.execute(obs))
    del obs
    assert ref() is None


def abandoned_operations():
    """Coroutines that suspend forever, one per bridge operation."""

    def execute():
        return runner_for(lambda obs: hang()).execute(object())

    def close():
        return AgentRunner(network_mgr=QuietNetworkMgr(stop_all=hang)).close()

    def stop_all():
        relay = AsyncRelay(None)
        relay.sim_mgr.stop_all = hang
        return relay.stop_all()

    def factory():
        context = types.SimpleNamespace(skill=Skill("leaf"))
        return create_actor_node(context)

    def package():
        agent = types.SimpleNamespace(is_initialized=True, get_top_skill=lambda: Skill("leaf"))
        return AgentRunner(network_mgr=QuietNetworkMgr()).package(agent)

    return {"execute": execute, "close": close, "stop_all": stop_all,
            "create_actor_node": factory, "package": package}


@pytest.mark.parametrize("make", abandoned_operations().values(), ids=abandoned_operations().keys())
def test_a_dropped_suspended_task_is_collected(make, monkeypatch):
    """task -> coroutine -> inner awaitable -> future -> task is a cycle the
    collector must be able to see through."""
    install_processors(monkeypatch, HangingNode)
    errors = []

    async def start():
        task = asyncio.ensure_future(make())
        await asyncio.sleep(0)
        assert not task.done()
        return weakref.ref(task)

    loop = asyncio.new_event_loop()
    loop.set_exception_handler(lambda loop, context: errors.append(context["message"]))
    try:
        task_ref = loop.run_until_complete(start())
        gc.collect()
        assert task_ref() is None
        assert errors == ["Task was destroyed but it is pending!"]
    finally:
        loop.close()


# --- the coroutine object, as native code sees it ----------------------------------------


def test_the_coroutine_is_not_an_iterator_and_await_gives_one():
    async def native():
        await asyncio.sleep(0)

    for coro in (runner_for(lambda obs: immediate_inner([])).execute(1), native()):
        assert not isinstance(coro, collections.abc.Iterator)
        assert not isinstance(coro, collections.abc.Iterable)
        with pytest.raises(TypeError, match="not iterable"):
            list(coro)
        it = coro.__await__()
        assert it is not coro and isinstance(it, collections.abc.Iterator)
        assert iter(it) is it
        coro.close()


def test_list_of_a_coroutine_inside_async_def_raises_as_native():
    runner = runner_for(lambda obs: immediate_inner([]))

    async def native_execute(obs):
        return ("now", None)

    async def main(make):
        coro = make(1)
        try:
            list(coro)
        finally:
            coro.close()

    for make in (runner.execute, native_execute):
        with pytest.raises(TypeError, match="not iterable"):
            asyncio.run(main(make))


def test_await_iterator_steps_the_coroutine():
    coro = runner_for(lambda obs: BareIterator([])).execute(1)
    it = coro.__await__()
    assert next(it) is A
    assert it.send(None) is B
    with pytest.raises(StopIteration) as stop:
        it.send("last")
    assert stop.value.value == ("done", "last")
    it.close()


def test_weak_references_and_states_as_native():
    box = {}

    async def inner(obs):
        box["running"] = inspect.getcoroutinestate(box["coro"])
        await suspend(A)
        return "done"

    async def native():
        return await inner(None)

    def states(coro):
        box["coro"] = coro
        assert weakref.ref(coro)() is coro
        seen = [inspect.getcoroutinestate(coro)]
        coro.send(None)
        seen += [box["running"], inspect.getcoroutinestate(coro)]
        assert coro.cr_frame is not None and coro.cr_running is False
        with pytest.raises(StopIteration):
            coro.send(None)
        seen.append(inspect.getcoroutinestate(coro))
        assert coro.cr_frame is None and coro.cr_await is None
        del box["coro"]
        return seen

    bridged = states(runner_for(inner).execute(1))
    coro = runner_for(inner).execute(1)
    ref = weakref.ref(coro)
    coro.close()
    del coro
    assert ref() is None
    assert bridged == states(native())
    assert bridged == [inspect.CORO_CREATED, inspect.CORO_RUNNING, inspect.CORO_SUSPENDED,
                       inspect.CORO_CLOSED]


def test_task_introspection_reads_the_coroutine():
    async def main():
        task = asyncio.ensure_future(runner_for(lambda obs: asyncio.sleep(10)).execute(1))
        await asyncio.sleep(0)
        assert "AgentRunner.execute" in repr(task)
        assert isinstance(task.get_stack(), list)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())


def test_the_coroutine_types_are_immutable():
    coro = runner_for(lambda obs: immediate_inner([])).execute(1)
    for cls in (type(coro), type(coro.__await__())):
        with pytest.raises(TypeError):
            cls.send = lambda self, value: None
        with pytest.raises(TypeError):
            cls()
    coro.close()
