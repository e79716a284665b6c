"""The coroutine bridge under hostile callers and misbehaving awaitables.

The differential part drives a bridge coroutine (`AgentRunner.execute`, which
awaits whatever the processor's `_execute` returns) and a native `async def`
doing the same await with the same scripts of send/throw/close, over
awaitables that misbehave, and requires identical outcomes. The crash
repros run in a child interpreter, so a crash fails the test instead of
ending the run.
"""
from __future__ import annotations

import asyncio
import gc
import os
import subprocess
import sys
import textwrap
import types
import warnings
import weakref

import numpy as np
import pytest

from korva_core import Skill, SkillSelector
from korva_core.agent.agent import Agent
from korva_core.agent.sensor import Sensor
from korva_core.networking.config.skill_processor_context import SkillProcessorContext
from korva_core.spaces import Discrete
from korva_inference import nodesmith
from korva_inference.agent_runner import AgentRunner
from korva_inference.route_node import RouteNode
from test_bridge import Marker, Processor, reference_execute, run_script, runner_for, suspend
from test_cancellation import OBS_DIM, checkpoints, gate, make_agent, make_runner  # noqa: F401

TESTS = os.path.dirname(os.path.abspath(__file__))
A, B = Marker("A"), Marker("B")


@pytest.fixture(autouse=True)
def collect_afterwards():
    """Leave no processor of these tests for a later test's object counts."""
    yield
    gc.collect()


def run_child(source, timeout=300):
    """Run `source` in a fresh interpreter; return (returncode, stdout, stderr)."""
    env = dict(os.environ, PYTHONPATH=TESTS + os.pathsep + os.environ.get("PYTHONPATH", ""))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(source)], capture_output=True,
                          text=True, timeout=timeout, env=env, cwd="/")
    return done.returncode, done.stdout, done.stderr


# --- misbehaving awaitables ---------------------------------------------------------
# Each factory takes (log, box): `box[0]` is the outer coroutine being driven,
# so a delegate can call back into it.


class Iterator:
    """An awaitable iterator yielding A then B, returning ("done", last sent)."""

    def __init__(self, log, box):
        self.log, self.box, self.step = log, box, 0

    def __await__(self):
        return self

    def __iter__(self):
        return self

    def __next__(self):
        return self.send(None)

    def send(self, value):
        self.log.append(("sent", value, self.box[0].cr_running))
        self.step += 1
        if self.step == 1:
            return A
        if self.step == 2:
            return B
        raise StopIteration(("done", value))


class ThrowRaises(Iterator):
    def throw(self, *args):
        self.log.append(("thrown", len(args), self.box[0].cr_running))
        raise LookupError("from throw")

    def close(self):
        self.log.append(("closed", self.box[0].cr_running))


class StopWithValueProperty(StopIteration):
    @property
    def value(self):
        raise RuntimeError("value property read")


class ThrowStops(Iterator):
    """throw() finishes the delegate with a StopIteration subclass."""

    stop = StopWithValueProperty

    def throw(self, *args):
        self.log.append(("thrown", self.box[0].cr_running))
        raise self.stop(("stopped", 7))


class ThrowYieldsOddValues(Iterator):
    """throw() yields a tuple, then a StopIteration instance, then returns one."""

    def throw(self, *args):
        self.step += 1
        if self.step < 3:
            return (1, 2)
        if self.step < 4:
            return StopIteration(3)
        raise StopIteration(StopIteration(4))


class ReentersOnThrow(Iterator):
    """(A re-entrant throw() is left out: CPython 3.11's own coroutines recurse
    without end on it; test_reentrant_calls_are_refused covers the bridge.)"""

    def throw(self, *args):
        for name, call in (("send", lambda: self.box[0].send(None)),
                           ("close", lambda: self.box[0].close())):
            try:
                call()
            except BaseException as e:
                self.log.append((name, type(e).__name__, str(e)))
        raise LookupError("after re-entering")


class ReentersOnSend(Iterator):
    def send(self, value):
        if self.step == 1:
            try:
                self.box[0].close()
            except BaseException as e:
                self.log.append(("close", type(e).__name__, str(e)))
        return super().send(value)


class ReentersOnClose(Iterator):
    def close(self):
        try:
            self.box[0].send(None)
        except BaseException as e:
            self.log.append(("send", type(e).__name__, str(e)))


class CloseRaises(Iterator):
    def close(self):
        raise LookupError("from close")


class CloseLookupRaises(Iterator):
    def __getattr__(self, name):
        if name == "close":
            raise ValueError("looking up close")
        raise AttributeError(name)


class ThrowLookupRaises(Iterator):
    def __getattr__(self, name):
        if name == "throw":
            raise ValueError("looking up throw")
        raise AttributeError(name)


class AwaitReturnsCoroutine:
    def __await__(self):
        return _native()


async def _native():
    return 1


def started_native(log, box):
    """A native coroutine that another awaiter is already delegating to."""

    async def inner():
        await suspend(A)

    coro = inner()
    coro.send(None)
    box.append(coro)  # closed after the script
    return coro


def started_bridge(log, box):
    """A bridge coroutine that another awaiter is already delegating to."""

    async def inner():
        await suspend(A)

    coro = runner_for(lambda obs: inner()).execute(0)
    coro.send(None)
    box.append(coro)
    return coro


def generator_coroutine_over_bridge(log, box):
    """A types.coroutine generator that does `yield from` a bridge coroutine's
    await iterator."""

    @types.coroutine
    def outer():
        return (yield from runner_for(lambda obs: Iterator(log, box)).execute(0).__await__())

    return outer()


HOSTILE = {
    "throw raises": ThrowRaises,
    "throw stops, value property raises": ThrowStops,
    "throw yields tuples and StopIteration": ThrowYieldsOddValues,
    "re-enters from throw": ReentersOnThrow,
    "re-enters from send": ReentersOnSend,
    "re-enters from close": ReentersOnClose,
    "close raises": CloseRaises,
    "close look-up raises": CloseLookupRaises,
    "throw look-up raises": ThrowLookupRaises,
    "__await__ returns a coroutine": lambda log, box: AwaitReturnsCoroutine(),
    "native coroutine awaited already": started_native,
    "bridge coroutine awaited already": started_bridge,
    "yield from a bridge coroutine": generator_coroutine_over_bridge,
}

# Operations as in test_bridge; a throw factory returns the exception, or a
# tuple of several throw() arguments.
HOSTILE_SCRIPTS = {
    "send values": [("send", None), ("send", (2, 3)), ("send", StopIteration(9)), ("send", None)],
    "throw instance": [("send", None), ("throw", lambda: ValueError("v")),
                       ("throw", lambda: ValueError("w")), ("throw", lambda: ValueError("x")),
                       ("send", None)],
    "throw class": [("send", None), ("throw", lambda: KeyError), ("send", None)],
    "throw class and value": [("send", None), ("throw", lambda: (KeyError, KeyError("kv"))),
                              ("send", None)],
    "throw bad arguments": [("send", None), ("throw", lambda: 42),
                            ("throw", lambda: (KeyError("k"), "v")), ("send", None), ("close",)],
    "throw GeneratorExit class": [("send", None), ("throw", lambda: GeneratorExit),
                                  ("send", None)],
    "close twice": [("send", None), ("close",), ("close",), ("throw", lambda: KeyError)],
}


class ThrowArguments:
    """Lets run_script pass several throw() arguments given as a tuple."""

    def __init__(self, coro):
        self.coro = coro

    def send(self, value):
        return self.coro.send(value)

    def throw(self, exc):
        return self.coro.throw(*exc) if isinstance(exc, tuple) else self.coro.throw(exc)

    def close(self):
        return self.coro.close()


def drive(coro, script, log):
    """run_script, plus what went to sys.unraisablehook."""
    unraisable = []
    previous = sys.unraisablehook
    sys.unraisablehook = lambda u: unraisable.append((type(u.exc_value).__name__,
                                                      str(u.exc_value)))
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            outcomes, seen = run_script(ThrowArguments(coro), script, log)
    finally:
        sys.unraisablehook = previous
    return outcomes, seen, unraisable


@pytest.mark.parametrize("inner", HOSTILE.values(), ids=HOSTILE.keys())
@pytest.mark.parametrize("script", HOSTILE_SCRIPTS.values(), ids=HOSTILE_SCRIPTS.keys())
def test_misbehaving_awaitables_match_native_await(inner, script):
    results = []
    for make_outer in (lambda make: runner_for(make).execute("obs"),
                       lambda make: reference_execute(Processor(make), "obs")):
        log, box = [], [None]
        coro = make_outer(lambda obs: inner(log, box))
        box[0] = coro
        outcome = drive(coro, script, log)
        results.append(outcome + (coro.cr_running,))
        for started in box[1:]:
            started.close()
    assert results[0] == results[1]


def test_reentrant_calls_are_refused():
    """Every slot refuses a call into the coroutine it is working for."""
    box = []
    seen = []

    class Delegate(Iterator):
        def throw(self, *args):
            reenter()
            raise LookupError("after re-entering")

        def close(self):
            reenter()

    def reenter():
        for op in (lambda c: c.send(None), lambda c: c.throw(KeyError()), lambda c: c.close(),
                   lambda c: c.__await__()):
            try:
                op(box[0])
                seen.append(None)
            except BaseException as e:
                seen.append((type(e), str(e), box[0].cr_running))

    refused = [(ValueError, "coroutine already executing", True)] * 3 + [None]
    box.append(None)
    coro = runner_for(lambda obs: Delegate([], box)).execute(0)
    box[0] = coro
    assert coro.send(None) is A
    with pytest.raises(LookupError, match="after re-entering"):
        coro.throw(KeyError())
    assert seen == refused and not coro.cr_running
    seen.clear()
    coro = runner_for(lambda obs: Delegate([], box)).execute(0)
    box[0] = coro
    coro.send(None)
    coro.close()
    assert seen == refused


def test_a_generator_coroutine_can_yield_from_a_bridge_coroutines_await_iterator():
    """The coroutine is not an iterator (a native one is not either); its
    __await__ gives the iterator that a generator-based coroutine delegates to."""
    async def inner():
        await asyncio.sleep(0)
        return ("pair", 2)

    @types.coroutine
    def outer():
        return (yield from runner_for(lambda obs: inner()).execute(0).__await__())

    async def main():  # asyncio.run itself takes native coroutines only from 3.12 on
        return await outer()

    assert asyncio.run(main()) == ("pair", 2)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the refused coroutines were never awaited
        with pytest.raises(TypeError, match="is not iterable"):
            iter(runner_for(lambda obs: inner()).execute(0))
        gc.collect()


def test_a_second_awaiter_is_refused_and_the_first_keeps_its_result():
    release = []

    async def inner():
        future = asyncio.get_running_loop().create_future()
        release.append(future)
        return await future

    async def main():
        shared = runner_for(lambda obs: inner()).execute(0)

        async def first():
            return await shared

        async def second():
            return await shared

        task = asyncio.ensure_future(first())
        await asyncio.sleep(0)
        with pytest.raises(RuntimeError, match="^coroutine is being awaited already$"):
            await asyncio.wait_for(second(), 5)
        # also when the second awaiter is a bridge coroutine
        with pytest.raises(RuntimeError, match="^coroutine is being awaited already$"):
            await asyncio.wait_for(runner_for(lambda obs: shared).execute(0), 5)
        release[0].set_result("result")
        return await task

    assert asyncio.run(main()) == "result"


# --- dropped coroutines -----------------------------------------------------------------


def test_a_dropped_suspended_coroutine_closes_what_it_awaits():
    """As a native coroutine's finaliser does: close() reaches the awaited
    iterator (here one with a close method and no finaliser of its own)."""
    for make_outer in (lambda make: runner_for(make).execute("obs"),
                       lambda make: reference_execute(Processor(make), "obs")):
        log = []

        class Closing(Iterator):
            def close(self):
                log.append("closed")

        box = [None]
        coro = box[0] = make_outer(lambda obs: Closing([], box))
        assert coro.send(None) is A
        box.clear()
        del coro
        assert log == ["closed"]


def test_a_dropped_unstarted_coroutine_warns_like_a_native_one():
    async def native():
        pass

    def message_of(make):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            coro = make()
            del coro
            gc.collect()
        return [(w.category, str(w.message)) for w in caught]

    bridge = message_of(lambda: runner_for(lambda obs: None).execute(0))
    assert bridge == [(RuntimeWarning, "coroutine 'AgentRunner.execute' was never awaited")]
    assert message_of(native) == [(RuntimeWarning, f"coroutine '{native.__qualname__}' was "
                                                   "never awaited")]
    # closed or thrown into before being dropped: no warning, as native
    for finish in (lambda c: c.close(), lambda c: pytest.raises(KeyError, c.throw, KeyError())):
        def make():
            coro = runner_for(lambda obs: None).execute(0)
            finish(coro)
            return coro
        assert message_of(make) == []


def test_a_route_node_init_dropped_while_its_children_load_is_not_initialised(checkpoints, gate):
    agent = make_agent(checkpoints)
    runner = make_runner()

    async def main():
        await agent.init()
        context = SkillProcessorContext(agent=agent, skill=agent.get_node_by_name("top"),
                                        network_mgr=runner.network_mgr, is_training=False,
                                        is_validating=False)
        node = RouteNode(context)
        gate.points = ("walk.filtered_sensor_space",)
        coro = node.init()
        while gate.arrivals == 0:
            if coro.send(None) is not None:  # the gathered children's future
                while gate.arrivals == 0:
                    await asyncio.sleep(0)
        assert node._is_initialized  # the base steps mark it before the children
        del coro
        gc.collect()
        return node

    node = asyncio.run(main())
    assert node._is_initialized is False


# --- errors raised while handling another --------------------------------------------------


def test_an_error_raised_while_reporting_a_failed_node_keeps_its_context(monkeypatch):
    """create_actor_node logs a failure; if logging fails, the new error is
    chained to the failure, as Python's implicit chaining does."""
    failure = ValueError("init failed")
    logging_error = OSError("log target gone")

    class Failing:
        def __init__(self, context):
            pass

        async def init(self):
            raise failure

    class BrokenLogger:
        def info(self, message):
            pass

        def error(self, message):
            raise logging_error

    fake = types.ModuleType("fake_processors")
    fake.RouteNode = fake.ActorNode = Failing
    monkeypatch.setitem(sys.modules, "korva_inference.actor_node", fake)
    monkeypatch.setitem(sys.modules, "korva_inference.route_node", fake)
    monkeypatch.setattr(nodesmith, "logger", BrokenLogger())
    context = types.SimpleNamespace(skill=Skill("leaf"))
    with pytest.raises(OSError) as info:
        asyncio.run(nodesmith.create_actor_node(context))
    assert info.value is logging_error
    assert info.value.__context__ is failure


def test_an_error_while_unmarking_a_failed_init_keeps_its_context(checkpoints, gate):
    agent = make_agent(checkpoints)
    failure = LookupError("teacher space")
    refused = AttributeError("read-only")

    class Node(RouteNode):
        def __setattr__(self, name, value):
            if name == "_is_initialized" and value is False and self.__dict__.get(name):
                raise refused  # unmarking after the base steps marked it
            super().__setattr__(name, value)

    async def main():
        await agent.init()
        context = SkillProcessorContext(agent=agent, skill=agent.get_node_by_name("top"),
                                        network_mgr=make_runner().network_mgr,
                                        is_training=False, is_validating=False)
        node = Node(context)

        node.context.skill.get_checkpoint_uri = lambda: (_ for _ in ()).throw(failure)
        await node.init()

    with pytest.raises(AttributeError) as info:
        asyncio.run(main())
    assert info.value is refused and info.value.__context__ is failure


# --- crash repros, each in a child interpreter ---------------------------------------------

CHILD_PRELUDE = """
    import asyncio, gc, sys, types, warnings
    from test_bridge import runner_for, Processor
    from korva_inference.agent_runner import AgentRunner
"""


@pytest.mark.parametrize("body, expected", [
    # A delegate whose `throw` look-up closes the coroutine it is awaited by.
    ("""
    class Evil:
        def __await__(self): return self
        def __iter__(self): return self
        def __next__(self): return "yielded"
        def __getattr__(self, name):
            if name == "throw":
                coro.close()
            raise AttributeError(name)
    coro = runner_for(lambda obs: Evil()).execute(0)
    coro.send(None)
    try:
        coro.throw(KeyError("k"))
    except ValueError as e:
        print(type(e).__name__, e)
    coro.close()
    """, "ValueError coroutine already executing"),
    # throw() of the delegate raises a StopIteration whose `value` is a raising property.
    ("""
    class Stop(StopIteration):
        @property
        def value(self): raise RuntimeError("property")
    class Delegate:
        def __await__(self): return self
        def __next__(self): return "yielded"
        def throw(self, exc): raise Stop("result")
    coro = runner_for(lambda obs: Delegate()).execute(0)
    coro.send(None)
    try:
        coro.throw(KeyError("k"))
    except StopIteration as e:
        print("result", e.value)
    """, "result result"),
    # 50,000 bridge coroutines awaiting one another.
    ("""
    class Link:
        def __init__(self, nxt): self.nxt = nxt
        def _execute(self, obs, **kwargs):
            return self.nxt.execute(obs) if self.nxt is not None else asyncio.sleep(0, "end")
    head = None
    for _ in range(50000):
        runner = AgentRunner(network_mgr=None)
        runner.skill_processor = Link(head)
        head = runner
    try:
        asyncio.run(head.execute(0))
    except RecursionError as e:
        print("RecursionError")
    """, "RecursionError"),
    # Dropping a chain of 300,000 coroutines, each holding the next.
    ("""
    warnings.simplefilter("ignore")
    runner = runner_for(lambda obs: None)
    coro = None
    for _ in range(300000):
        coro = runner.execute(coro)
    del coro
    gc.collect()
    print("released")
    """, "released"),
    # A delegate finishing with a StopIteration whose __init__ leaves the value
    # unset (the interpreter's own `await` crashes on it): the result is None.
    ("""
    class Stop(StopIteration):
        def __init__(self, *args): pass
    class Delegate:
        def __init__(self): self.steps = 0
        def __await__(self): return self
        def __next__(self):
            self.steps += 1
            if self.steps > 1: raise Stop(1)
            return "yielded"
        def throw(self, exc): raise Stop(2)
    results = []
    for finish in ("send", "throw"):
        coro = runner_for(lambda obs: Delegate()).execute(0)
        coro.send(None)
        try:
            coro.send(None) if finish == "send" else coro.throw(KeyError())
        except StopIteration as e:
            results.append(e.value)
    print(results)
    """, "[None, None]"),
], ids=["throw look-up re-enters", "StopIteration value property", "StopIteration without value",
        "deep await chain",
        "deep release"])
def test_hostile_repro_raises_instead_of_crashing(body, expected):
    code, out, err = run_child(textwrap.dedent(CHILD_PRELUDE) + textwrap.dedent(body))
    assert code == 0, err[-3000:]
    assert out.strip().splitlines()[-1] == expected


def test_a_selector_that_contains_itself_raises_recursion_error(tmp_path):
    code, out, err = run_child(f"""
    import asyncio, numpy as np
    from korva_core import Skill, SkillSelector
    from korva_core.agent.agent import Agent
    from korva_core.agent.sensor import Sensor
    from korva_core.spaces import Discrete
    from korva_inference.agent_runner import AgentRunner
    from models import constant_policy, linear_policy
    root = {str(tmp_path)!r}
    import os
    os.makedirs(root + "/walk"); os.makedirs(root + "/top")
    linear_policy(root + "/walk/walk.onnx", np.ones(({OBS_DIM}, 3), np.float32), [0.0, 0.1, 0.2])
    constant_policy(root + "/top/top.onnx", [5.0, 1.0], {OBS_DIM})
    walk = Skill("walk", Discrete(3), checkpoint_uri=root + "/walk")
    hold = Skill("hold", Discrete(3), checkpoint_uri=root + "/walk")
    top = SkillSelector("top", children=["walk", "hold"], checkpoint_uri=root + "/top")
    agent = Agent("agent", [Sensor("obs", -1.0, 1.0, [{OBS_DIM}])], [walk, hold, top], "top")
    runner = AgentRunner()
    async def main():
        await runner.package(agent)
        selector = runner.skill_processor
        selector.child_skill_processors[0] = selector
        try:
            await runner.execute({{"obs": np.zeros({OBS_DIM})}})
        except RecursionError:
            print("RecursionError")
    asyncio.run(main())
    """)
    assert code == 0, err[-3000:]
    assert out.strip().splitlines()[-1] == "RecursionError"
