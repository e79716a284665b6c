"""BaseSkillProcessor: construction, accessors, init() and the shape of the class.

The pipeline (sensors, actions, steps, resets, execute) is in
test_node_common_pipeline.py, the mask arithmetic in test_node_common_masks.py.
"""
from __future__ import annotations

import asyncio
import sys

import numpy as np
import pytest

from korva_inference import node_common
from korva_inference.node_common import BaseSkillProcessor
from processor_fakes import Marker, Raises, Rig, drive, python_unpack_error, teacher


def fail(error):
    def fn(*args, **kwargs):
        raise error

    return fn


# --- the class and its construction ----------------------------------------------------


def test_class_is_a_plain_instantiable_class():
    assert BaseSkillProcessor.__module__ == "korva_inference.node_common"
    assert BaseSkillProcessor.__mro__ == (BaseSkillProcessor, object)
    assert type(BaseSkillProcessor) is type
    # Module-level names the operations look up at call time.
    for name in ("asyncio", "abstractmethod", "Dict", "Optional", "Tuple", "korva_spaces",
                 "space_utils", "logger_util", "network_util", "plugin_util", "SkillTeacher",
                 "SkillProcessorContext", "np", "logger"):
        assert hasattr(node_common, name), name


def test_construction_sets_every_attribute(monkeypatch):
    rig = Rig(monkeypatch)
    proc = rig.processor()

    assert proc.context is rig.context
    assert proc.teacher is None and proc.controller is None
    assert proc.observation_space is None and proc.brindavel_sensor_space is None
    assert proc.filtered_brindavel_sensor_space is None
    assert proc.perceptors == [] and proc.skill_group_skill_processors == []
    assert proc.perceptors is not proc.skill_group_skill_processors
    assert proc.post_skill_group_skill_processor is None
    assert proc.sim_sensor_space is rig.sim_sensor_space
    assert proc.action_space is rig.action_space
    assert proc.action_mask_space is rig.mask_space
    np.testing.assert_array_equal(proc.no_action_mask, np.ones(3, np.int8))
    assert type(proc.filter_keys) is dict and proc.filter_keys == {}
    assert proc.done is False and proc._is_initialized is False
    assert not hasattr(proc, "previous_action")
    # Cheap synchronous queries only, in this order.
    assert rig.log.names() == ["skill.get_sim_sensor_space", "skill.get_action_space",
                               "action_space.get_action_mask_space",
                               "action_space.get_no_action_mask"]
    # Each instance gets lists of its own.
    other = rig.processor()
    assert other.perceptors is not proc.perceptors
    assert other.filter_keys is not proc.filter_keys


def test_construction_without_action_space(monkeypatch):
    rig = Rig(monkeypatch)
    rig.skill.get_action_space = lambda: None
    with pytest.raises(Exception) as info:
        rig.processor()
    assert type(info.value) is Exception
    assert str(info.value) == (
        "Unable to make a DRL SkillProcessor without an action space. Please check to ensure "
        "the training order of the agent allows for this skill to be used at this point in "
        "time.")


@pytest.mark.parametrize("owner, method", [
    ("skill", "get_sim_sensor_space"), ("skill", "get_action_space"),
    ("action_space", "get_action_mask_space"), ("action_space", "get_no_action_mask")])
def test_construction_lets_core_library_errors_through(monkeypatch, owner, method):
    rig = Rig(monkeypatch)
    error = LookupError("core")

    def boom():
        raise error

    setattr(getattr(rig, owner), method, boom)
    with pytest.raises(LookupError) as info:
        rig.processor()
    assert info.value is error


def test_accessors(monkeypatch):
    rig = Rig(monkeypatch)
    proc = rig.processor()
    assert proc.get_name() == "walk" and proc.get_skill_name() == "walk"
    assert proc.get_skill() is rig.skill
    assert proc.get_skill_sensor_space() is None
    assert proc.get_brindavel_sensor_space() is None
    assert proc.get_teacher() is None

    rig.context.name = "walk#2"
    assert proc.get_name() == "walk#2" and proc.get_skill_name() == "walk"
    rig.context.name = ""  # only None falls back to the skill's name
    assert proc.get_name() == ""

    # The accessors read the attributes as they are now.
    proc.observation_space, proc.brindavel_sensor_space, proc.teacher = "obs", "all", "t"
    assert (proc.get_skill_sensor_space(), proc.get_brindavel_sensor_space(),
            proc.get_teacher()) == ("obs", "all", "t")

    # get_action_space asks the skill anew; the attribute stays.
    other = Marker("other space")
    rig.skill.get_action_space = lambda: other
    assert proc.get_action_space() is other
    assert proc.action_space is rig.action_space


def test_attributes_are_plain_instance_attributes(monkeypatch):
    proc = Rig(monkeypatch).processor()
    assert "teacher" in vars(proc) and "done" in vars(proc)
    proc.done = "anything"
    assert proc.is_done() == "anything"
    proc.extra = 1  # no slots
    del proc.teacher
    assert not hasattr(proc, "teacher")


# --- init(): the skill's own teacher or controller -------------------------------------


def test_init_local_learned_skill(monkeypatch):
    rig = Rig(monkeypatch)
    proc = rig.processor()
    rig.log.clear()
    proc.done = True
    coro = proc.init()
    assert asyncio.iscoroutine(coro)
    assert rig.log == []  # nothing runs before the coroutine is awaited
    assert asyncio.run(coro) is None

    (the_teacher,) = rig.made
    assert proc.teacher is the_teacher and proc.controller is None
    assert rig.log.names() == [
        "skill.is_remote", "skill.is_controller", "skill.get_impl_cls_instance",
        "space_utils.get_korva_space_info", "teacher.filtered_sensor_space",
        "space_utils.filter_space", "filtered.flatten", "mask_space.flatten",
        "korva_spaces.Dict"]
    assert rig.log.only("space_utils.get_korva_space_info") == (
        (rig.sim_sensor_space, rig.sensors, proc.perceptors, proc.skill_group_skill_processors),
        {})
    args, _ = rig.log.only("space_utils.get_korva_space_info")
    assert args[2] is proc.perceptors and args[3] is proc.skill_group_skill_processors
    assert proc.brindavel_sensor_space is rig.brindavel
    # The teacher chose nothing: all the agent's sensors, in the agent's order.
    assert proc.filter_keys == ["a", "b", "c"]
    assert rig.log.only("space_utils.filter_space") == ((rig.brindavel, proc.filter_keys), {})
    assert proc.filtered_brindavel_sensor_space is rig.filtered_space
    # "observation" comes before "action_mask".
    assert proc.observation_space == ("Dict", [
        ("observation", rig.filtered_space.flatten()), ("action_mask", rig.mask_space.flatten())])
    assert proc.get_skill_sensor_space() is proc.observation_space
    assert proc._is_initialized is True and proc.done is False
    assert proc.post_skill_group_skill_processor is None


def test_init_local_controller(monkeypatch):
    rig = Rig(monkeypatch, is_controller=True,
              controller_outcomes={"filtered_sensor_space": ["c", "a"]})
    proc = rig.initialised()
    (the_controller,) = rig.made
    assert proc.controller is the_controller and proc.teacher is None
    assert proc.filter_keys == ["c", "a"]


def test_init_with_neither_teacher_nor_controller(monkeypatch):
    proc = Rig(monkeypatch, impl=None).initialised()
    assert proc.teacher is None and proc.controller is None
    assert proc.filter_keys == ["a", "b", "c"]
    assert proc._is_initialized is True


def test_init_renews_the_skill_group_list(monkeypatch):
    rig = Rig(monkeypatch)
    proc = rig.processor()
    before = proc.skill_group_skill_processors
    before.append("stale")
    proc.post_skill_group_skill_processor = "stale"
    asyncio.run(proc.init())
    assert proc.skill_group_skill_processors == [] and proc.skill_group_skill_processors is not before
    assert proc.post_skill_group_skill_processor is None


@pytest.mark.parametrize("selection", [None, [], (), {}, ""])
def test_empty_sensor_selection_falls_back_to_all_sensors(monkeypatch, selection):
    proc = Rig(monkeypatch, teacher_outcomes={"filtered_sensor_space": selection}).initialised()
    assert proc.filter_keys == ["a", "b", "c"] and type(proc.filter_keys) is list


def test_sensor_selection_is_kept_as_given(monkeypatch):
    selection = {"b": None}  # any collection: tested with membership and length
    rig = Rig(monkeypatch, teacher_outcomes={"filtered_sensor_space": selection})
    proc = rig.initialised()
    assert proc.filter_keys is selection


@pytest.mark.parametrize("is_controller", [False, True])
def test_init_remote_skill(monkeypatch, is_controller):
    rig = Rig(monkeypatch, remote=True, is_controller=is_controller)
    proc = rig.processor()
    rig.log.clear()
    asyncio.run(proc.init())

    family = "call_remote_controller_mgr" if is_controller else "call_remote_skill_mgr"
    (proxy,) = rig.made
    assert rig.log.names()[:6] == [
        "skill.is_remote", "skill.get_impl_cls", "plugin_util.get_korva_version",
        "skill.get_impl_cls", "network_util.get_korva_url", "skill.is_controller"]
    # The skill's version is looked up with its implementation class.
    assert rig.log.only("plugin_util.get_korva_version") == ((rig.impl_cls,), {})
    assert rig.log.only("network_util.get_korva_url") == ((rig.impl_cls,), {})
    assert rig.log.only(f"network_mgr.{family}") == (
        ("create_with_client",), {"env_init": "url:ImplCls", "version": "9.9"})
    assert "skill.get_impl_cls_instance" not in rig.log.names()
    if is_controller:
        assert proc.controller is proxy and proc.teacher is None
    else:
        assert proc.teacher is proxy and proc.controller is None
    assert proc._is_initialized is True


@pytest.mark.parametrize("where", ["get_impl_cls", "get_korva_version now",
                                   "get_korva_version when awaited"])
def test_failing_version_lookup_sends_latest(monkeypatch, where):
    rig = Rig(monkeypatch, remote=True)
    error = ValueError("no version")
    if where == "get_impl_cls":
        calls = []

        def get_impl_cls():  # fails only for the version lookup, the first call
            calls.append(1)
            if len(calls) == 1:
                raise error
            return rig.impl_cls

        rig.skill.get_impl_cls = get_impl_cls
    elif where == "get_korva_version now":
        rig.plugin_util.get_korva_version = fail(error)
    else:
        async def get_korva_version(cls):
            await asyncio.sleep(0)
            raise error

        rig.plugin_util.get_korva_version = get_korva_version
    proc = rig.processor()
    asyncio.run(proc.init())
    assert rig.log.only("network_mgr.call_remote_skill_mgr") == (
        ("create_with_client",), {"env_init": "url:ImplCls", "version": "latest"})
    assert rig.made == [proc.teacher] and proc._is_initialized is True


@pytest.mark.parametrize("error", [KeyboardInterrupt(), asyncio.CancelledError(), SystemExit(3)])
def test_base_exception_from_version_lookup_propagates(monkeypatch, error):
    rig = Rig(monkeypatch, remote=True)
    async def get_korva_version(cls):
        await asyncio.sleep(0)
        raise error

    rig.plugin_util.get_korva_version = get_korva_version
    proc = rig.processor()
    with pytest.raises(BaseException) as info:
        drive(proc.init())
    assert info.value is error
    assert "network_mgr.call_remote_skill_mgr" not in rig.log.names()
    assert proc.teacher is None and proc._is_initialized is False


@pytest.mark.parametrize("answer", [("id", "proxy", "extra"), ("id",), (), None, 42])
def test_manager_answer_must_unpack_into_two(monkeypatch, answer):
    rig = Rig(monkeypatch, remote=True)
    rig.network_mgr.call_remote_skill_mgr = lambda *a, **k: asyncio.sleep(0, answer)
    proc = rig.processor()
    expected = python_unpack_error(answer)
    with pytest.raises(type(expected)) as info:
        asyncio.run(proc.init())
    assert str(info.value) == str(expected)
    assert proc.teacher is None and proc._is_initialized is False


def test_manager_answer_may_be_any_iterable_of_two(monkeypatch):
    rig = Rig(monkeypatch, remote=True)
    proxy = teacher(rig.log, "proxy")
    rig.network_mgr.call_remote_skill_mgr = lambda *a, **k: asyncio.sleep(
        0, (x for x in ("id", proxy)))
    proc = rig.processor()
    asyncio.run(proc.init())
    assert proc.teacher is proxy


# --- init(): perceptors ---------------------------------------------------------------


@pytest.mark.parametrize("perceptors", [None, []])
def test_no_perceptors(monkeypatch, perceptors):
    proc = Rig(monkeypatch, perceptors=perceptors).initialised()
    assert proc.perceptors == []
    assert proc.observation_space is not None and proc._is_initialized is True


def test_local_and_remote_perceptors_in_agent_order(monkeypatch):
    rig = Rig(monkeypatch, perceptors=[("p1", True), ("p2", False), ("p3", True)])
    proc = rig.processor()
    initial_list = proc.perceptors
    rig.log.clear()
    asyncio.run(proc.init())

    assert proc.perceptors is initial_list  # appended to
    assert [p.label for p in proc.perceptors] == [
        "perceptor-instance(url:p1Cls)", "perceptor-instance(p2)", "perceptor-instance(url:p3Cls)"]
    perceptor_calls = [n for n in rig.log.names()
                       if n.startswith(("perceptor.", "network_util", "plugin_util",
                                        "network_mgr"))]
    # One after another, in the agent's order.
    assert perceptor_calls == [
        "perceptor.p1.is_remote", "perceptor.p1.get_impl_cls", "network_util.get_korva_url",
        "plugin_util.get_korva_version", "network_mgr.call_remote_perceptor_mgr",
        "perceptor.p2.is_remote", "perceptor.p2.get_impl_cls_instance",
        "perceptor.p3.is_remote", "perceptor.p3.get_impl_cls", "network_util.get_korva_url",
        "plugin_util.get_korva_version", "network_mgr.call_remote_perceptor_mgr"]
    # A perceptor's version is looked up with its address, not its class.
    assert [c[0] for c in rig.log.calls("plugin_util.get_korva_version")] == [
        ("url:p1Cls",), ("url:p3Cls",)]
    assert rig.log.calls("network_mgr.call_remote_perceptor_mgr") == [
        (("create_with_client",), {"env_init": "url:p1Cls", "version": "9.9"}),
        (("create_with_client",), {"env_init": "url:p3Cls", "version": "9.9"})]
    # The spaces are computed with the completed list.
    assert rig.log.names().index("space_utils.get_korva_space_info") > rig.log.names().index(
        "perceptor.p3.get_impl_cls")


def test_remote_perceptor_with_failing_version_gets_latest(monkeypatch):
    rig = Rig(monkeypatch, perceptors=[("p1", True)])
    rig.plugin_util.get_korva_version = fail(OSError("down"))
    proc = rig.processor()
    asyncio.run(proc.init())
    assert rig.log.only("network_mgr.call_remote_perceptor_mgr")[1]["version"] == "latest"
    assert len(proc.perceptors) == 1


def test_init_keeps_reference_counts_balanced(monkeypatch):
    # Everything init() passes around (the skill, the addresses it makes) is
    # released exactly once, whichever way the version lookups went.
    rig = Rig(monkeypatch, remote=True, perceptors=[("p1", True)])
    addresses = []

    def get_korva_url(x):
        addresses.append("".join(["url:", str(x)]))  # a fresh string per call
        return addresses[-1]

    rig.network_util.get_korva_url = get_korva_url
    skill_refs = sys.getrefcount(rig.skill)
    for _ in range(3):
        asyncio.run(rig.processor().init())
    rig.log.clear()
    skill_refs_after = sys.getrefcount(rig.skill)
    assert skill_refs_after == skill_refs
    held_alike = ["".join(["url:", "held only by a list"])]
    counts = lambda strings: [sys.getrefcount(s) for s in strings]
    assert len(addresses) == 6 and counts(addresses) == counts(held_alike) * 6


# --- init(): failures -----------------------------------------------------------------


@pytest.mark.parametrize("target, method", [
    ("network_util", "get_korva_url"), ("network_mgr", "call_remote_skill_mgr"),
    ("network_mgr", "call_remote_perceptor_mgr"), ("perceptor", "get_impl_cls_instance"),
    ("space_utils", "get_korva_space_info"), ("teacher", "filtered_sensor_space"),
    ("space_utils", "filter_space")])
def test_failing_init_step_keeps_what_was_set(monkeypatch, target, method):
    remote = target == "network_util" or method == "call_remote_skill_mgr"
    rig = Rig(monkeypatch, remote=remote, perceptors=[("p1", False), ("p2", True), ("p3", False)])
    error = RuntimeError(f"{target}.{method}")
    if target == "perceptor":
        rig.perceptor_descriptions[2].get_impl_cls_instance = fail(error)
    elif target == "teacher":
        rig.teacher_outcomes["filtered_sensor_space"] = Raises(error)
    else:
        setattr(getattr(rig, target), method, fail(error))
    proc = rig.processor()
    with pytest.raises(RuntimeError) as info:
        asyncio.run(proc.init())
    assert info.value is error
    assert proc._is_initialized is False and proc.observation_space is None

    got_teacher = target not in ("network_util",) and method != "call_remote_skill_mgr"
    assert (proc.teacher is not None) == got_teacher
    perceptors_done = {"get_korva_url": 0, "call_remote_skill_mgr": 0,
                       "call_remote_perceptor_mgr": 1, "get_impl_cls_instance": 2}
    assert len(proc.perceptors) == perceptors_done.get(method, 3)
    assert (proc.brindavel_sensor_space is rig.brindavel) == (
        method in ("filtered_sensor_space", "filter_space"))
    if method == "filter_space":
        assert proc.filter_keys == ["a", "b", "c"]  # set before the failure
    else:
        assert proc.filter_keys == {}
