"""AsyncRelay: a network manager whose remote calls hand coroutines back.

The relay derives from the core library's NetworkMgr; the family methods are
replaced on the instance (or in a subclass) by recording fakes where the order
of calls matters.
"""
from __future__ import annotations

import asyncio

import pytest

from korva_core.networking.network_mgr import NetworkMgr
from korva_inference.async_relay import AsyncRelay

FAMILIES = ["call_sim_mgr", "call_remote_skill_mgr", "call_remote_perceptor_mgr",
            "call_remote_controller_mgr"]


def test_class_shape():
    assert issubclass(AsyncRelay, NetworkMgr) and AsyncRelay.__module__ == "korva_inference.async_relay"
    own = {name for name in vars(AsyncRelay) if not (name.startswith("__") and name.endswith("__"))}
    assert own == {"_call_method", "stop_all"}
    for inherited in FAMILIES + ["__init__", "stop_watchdogs"]:
        assert getattr(AsyncRelay, inherited) is getattr(NetworkMgr, inherited)
    config = object()
    assert AsyncRelay(config).config is config


def test_call_method_hands_back_an_unstarted_coroutine():
    relay = AsyncRelay(None)
    ran = []
    marker = object()

    async def remote(*args, **kwargs):
        ran.append((args, kwargs))
        await asyncio.sleep(0)
        return marker

    async def main():
        # called on a running loop: nothing is run, scheduled or awaited
        coro = relay._call_method(remote, 1, "two", key=[3])
        assert asyncio.iscoroutine(coro) and ran == []
        await asyncio.sleep(0)
        assert ran == []
        assert await coro is marker
        assert ran == [((1, "two"), {"key": [3]})]

    asyncio.run(main())


def test_call_method_with_a_plain_callable():
    relay = AsyncRelay(None)
    args, kwargs = (object(), [1]), {"env_init": object(), "version": "1.2"}
    result = relay._call_method(lambda *a, **k: (a, k), *args, **kwargs)
    assert result[0] == args and all(x is y for x, y in zip(result[0], args))
    assert result[1] == kwargs and result[1]["env_init"] is kwargs["env_init"]
    assert relay._call_method(attr=lambda: "by keyword") == "by keyword"

    error = PermissionError("refused")

    def failing(*args):
        raise error

    with pytest.raises(PermissionError) as info:
        relay._call_method(failing, 1)
    assert info.value is error
    with pytest.raises(TypeError):
        relay._call_method()


def test_family_calls_return_awaitables_on_the_callers_loop():
    """Through the core library's families: create_with_client is a coroutine
    function of the remote manager, awaited by the caller."""
    relay = AsyncRelay(None)

    async def main():
        result = relay.call_remote_skill_mgr("create_with_client", env_init="addr", version="7")
        assert asyncio.iscoroutine(result)
        return await result

    client_id, proxy = asyncio.run(main())
    assert client_id == "skill-1" and proxy is relay.remote_skill_mgr.clients[client_id]
    assert relay.remote_skill_mgr.created == [("skill-1", "addr", "7")]


def recording_relay(events, fail=None, plain=None):
    """A relay whose families record calls; the awaited results record start and end.

    fail: (family, "call" | "await", exception); plain: family returning a non-awaitable.
    """
    relay = AsyncRelay(None)

    def family(name):
        async def stop():
            events.append(("start", name))
            await asyncio.sleep(0)
            if fail and fail[0] == name and fail[1] == "await":
                raise fail[2]
            events.append(("end", name))
            return name  # discarded

        def call(*args, **kwargs):
            events.append((name, args, kwargs))
            if fail and fail[0] == name and fail[1] == "call":
                raise fail[2]
            return "not awaitable" if name == plain else stop()

        return call

    for name in FAMILIES:
        setattr(relay, name, family(name))
    return relay


def test_stop_all_stops_each_family_in_turn():
    events = []
    relay = recording_relay(events)
    assert asyncio.run(relay.stop_all()) is None
    expected = []
    for name in FAMILIES:
        expected += [(name, ("stop_all",), {}), ("start", name), ("end", name)]
    assert events == expected


def test_stop_all_is_lazy_and_takes_no_arguments():
    events = []
    relay = recording_relay(events)
    coro = relay.stop_all()
    coro.close()
    del coro
    assert events == []
    with pytest.raises(TypeError):
        relay.stop_all(True)


@pytest.mark.parametrize("how", ["call", "await"])
def test_a_failing_stop_request_ends_the_sequence(how):
    events = []
    error = ConnectionResetError("skill manager gone")
    relay = recording_relay(events, fail=("call_remote_skill_mgr", how, error))
    with pytest.raises(ConnectionResetError) as info:
        asyncio.run(relay.stop_all())
    assert info.value is error
    called = [e[0] for e in events if e[0] in FAMILIES]
    assert called == ["call_sim_mgr", "call_remote_skill_mgr"]


def test_a_non_awaitable_family_result_is_a_type_error():
    events = []
    relay = recording_relay(events, plain="call_remote_perceptor_mgr")
    with pytest.raises(TypeError, match="can't be used in 'await' expression"):
        asyncio.run(relay.stop_all())
    called = [e[0] for e in events if e[0] in FAMILIES]
    assert called == ["call_sim_mgr", "call_remote_skill_mgr", "call_remote_perceptor_mgr"]


def test_stop_all_calls_the_families_through_the_instance():
    """A subclass that overrides a family is used by the inherited stop_all."""
    events = []

    class Audited(AsyncRelay):
        def call_remote_controller_mgr(self, op, *args, **kwargs):
            events.append(("audited", op))
            return asyncio.sleep(0)

    relay = Audited(None)
    for mgr in relay._managers():
        mgr.stop_all = (lambda family: lambda: events.append(family) or asyncio.sleep(0))(mgr.family)
    asyncio.run(relay.stop_all())
    assert events == ["sim", "skill", "perceptor", ("audited", "stop_all")]
    assert relay.stop_watchdogs_count == 0  # stop_all leaves the watchdogs alone
