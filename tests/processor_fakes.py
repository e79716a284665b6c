"""Recording fakes of everything a skill processor talks to.

A ``Rig`` builds a context (agent, skill, network manager) out of fakes and
swaps the core-library helpers that ``korva_inference.node_common`` looks up
at call time (``space_utils``, ``plugin_util``, ``network_util``,
``korva_spaces``) for recording ones. Every call lands in ``rig.log`` as
``(name, args, kwargs)``; awaited methods log when they start running, and
each of them suspends once (``asyncio.sleep(0)``) so that the processor really
has to wait for it.
"""
from __future__ import annotations

import asyncio

import numpy as np

from korva_core.networking.config.skill_processor_context import SkillProcessorContext
from korva_inference import node_common
from korva_inference.actor_node import ActorNode
from korva_inference.route_node import RouteNode


class Raises:
    """A fake's outcome: raise this exception."""

    def __init__(self, exc):
        self.exc = exc


class Calls:
    """A fake's outcome: the result of fn(*args, **kwargs)."""

    def __init__(self, fn):
        self.fn = fn


def _produce(outcome, args, kwargs):
    if isinstance(outcome, Raises):
        raise outcome.exc
    if isinstance(outcome, Calls):
        return outcome.fn(*args, **kwargs)
    return outcome


class Marker:
    """A distinct object with a readable text form."""

    def __init__(self, label):
        self.label = label

    def __repr__(self):
        return self.label

    __str__ = __repr__


class Log(list):
    def names(self):
        return [entry[0] for entry in self]

    def calls(self, name):
        return [(args, kwargs) for n, args, kwargs in self if n == name]

    def only(self, name):
        calls = self.calls(name)
        assert len(calls) == 1, (name, calls)
        return calls[0]


def sync_fn(log, name, outcome=None):
    def fn(*args, **kwargs):
        log.append((name, args, kwargs))
        return _produce(outcome, args, kwargs)

    return fn


def async_fn(log, name, outcome=None):
    async def fn(*args, **kwargs):
        log.append((name, args, kwargs))
        await asyncio.sleep(0)
        return _produce(outcome, args, kwargs)

    return fn


class Fake:
    """An object whose methods record their calls as '<label>.<method>'."""

    def __init__(self, log, label, sync=(), coro=(), **outcomes):
        self.label = label
        for name in sync:
            setattr(self, name, sync_fn(log, f"{label}.{name}", outcomes.get(name)))
        for name in coro:
            setattr(self, name, async_fn(log, f"{label}.{name}", outcomes.get(name)))

    def __repr__(self):
        return self.label


TEACHER_METHODS = ("filtered_sensor_space", "transform_sensors", "compute_action_mask",
                   "transform_action", "compute_reward", "compute_success_criteria",
                   "compute_termination", "reset")
CONTROLLER_METHODS = ("filtered_sensor_space", "compute_action", "reset")


def teacher(log, label="teacher", **outcomes):
    outcomes.setdefault("transform_sensors", Marker("transformed"))
    outcomes.setdefault("transform_action", Calls(lambda obs, action: ("transformed", action)))
    return Fake(log, label, coro=TEACHER_METHODS, **outcomes)


def controller(log, label="controller", **outcomes):
    return Fake(log, label, coro=CONTROLLER_METHODS, **outcomes)


class FilteredSpace(Fake):
    def __init__(self, log):
        super().__init__(log, "filtered", sync=("flatten", "flatten_sample"),
                         flatten=Marker("flat observation space"),
                         flatten_sample=Calls(lambda sample: ("flat", sample)))


class Rig:
    """A context of fakes, and the core-library helpers replaced by recorders.

    remote / is_controller: what the skill answers.
    perceptors: None, or a list of (name, remote) pairs.
    sensors: the agent's sensor names.
    impl: "teacher", "controller" or None: what get_impl_cls_instance makes
          (default: a controller for a controller skill, else a teacher);
          ``teacher_outcomes`` / ``controller_outcomes`` configure them.
    """

    def __init__(self, monkeypatch, *, remote=False, is_controller=False, perceptors=None,
                 sensors=("a", "b", "c"), name=None, custom_action_space=False,
                 no_action_mask="default", impl="default", teacher_outcomes=None,
                 controller_outcomes=None, sample="default"):
        log = self.log = Log()
        self.teacher_outcomes = dict(teacher_outcomes or {})
        self.controller_outcomes = dict(controller_outcomes or {})
        if impl == "default":
            impl = "controller" if is_controller else "teacher"
        self.made = []  # every teacher / controller the skill or a manager made

        self.impl_cls = Marker("ImplCls")
        self.sim_sensor_space = Marker("sim sensor space")
        self.mask_space = Fake(log, "mask_space", sync=("flatten",),
                               flatten=Marker("flat mask space"))
        if isinstance(no_action_mask, str):
            no_action_mask = np.ones(3, dtype=np.int8)
        self.action_space = Fake(log, "action_space",
                                 sync=("get_action_mask_space", "get_no_action_mask"),
                                 get_action_mask_space=self.mask_space,
                                 get_no_action_mask=no_action_mask)
        self.skill = Fake(
            log, "skill",
            sync=("get_name", "is_remote", "is_controller", "get_impl_cls",
                  "get_impl_cls_instance", "get_sim_sensor_space", "get_action_space",
                  "has_custom_action_space"),
            get_name="walk", is_remote=remote, is_controller=is_controller,
            get_impl_cls=self.impl_cls,
            get_impl_cls_instance=Calls(lambda: self.make(impl)),
            get_sim_sensor_space=self.sim_sensor_space, get_action_space=self.action_space,
            has_custom_action_space=custom_action_space)

        self.sensors = [
            Fake(log, f"sensor.{s}", sync=("normalize_sample",),
                 normalize_sample=Calls(lambda value, s=s: ("norm", s, value)))
            for s in sensors]
        for sensor, sensor_name in zip(self.sensors, sensors):
            sensor.name = sensor_name
        self.perceptor_descriptions = None
        if perceptors is not None:
            self.perceptor_descriptions = []
            for p_name, p_remote in perceptors:
                desc = Fake(log, f"perceptor.{p_name}",
                            sync=("is_remote", "get_impl_cls", "get_impl_cls_instance"),
                            is_remote=p_remote, get_impl_cls=Marker(f"{p_name}Cls"),
                            get_impl_cls_instance=Calls(
                                lambda p_name=p_name: self.perceptor_instance(p_name)))
                self.perceptor_descriptions.append(desc)
        self.agent = Fake(log, "agent")
        self.agent.sensors = self.sensors
        self.agent.perceptors = self.perceptor_descriptions

        pair = lambda made: Calls(lambda *a, **k: ("client-id", made()))
        self.network_mgr = Fake(
            log, "network_mgr",
            coro=("call_remote_skill_mgr", "call_remote_controller_mgr",
                  "call_remote_perceptor_mgr"),
            call_remote_skill_mgr=pair(lambda: self.make("teacher")),
            call_remote_controller_mgr=pair(lambda: self.make("controller")),
            call_remote_perceptor_mgr=Calls(
                lambda *a, env_init, **k: ("client-id", self.perceptor_instance(env_init))))
        self.context = SkillProcessorContext(agent=self.agent, skill=self.skill,
                                             network_mgr=self.network_mgr, name=name)

        # Helpers of the core library.
        self.brindavel = Marker("brindavel space")
        self.filtered_space = FilteredSpace(log)
        if sample == "default":
            sample = Calls(lambda obs, keys: {k: f"raw-{k}" for k in keys})
        self.space_utils = Fake(
            log, "space_utils",
            sync=("filter_space", "filter_sample", "combine_masks", "unsquash_action"),
            coro=("get_korva_space_info", "convert_sim_sensors_to_korva_sensors"),
            get_korva_space_info=self.brindavel,
            convert_sim_sensors_to_korva_sensors=Calls(lambda *a: Marker("converted")),
            filter_space=self.filtered_space,
            filter_sample=sample,
            combine_masks=Calls(lambda a, b: np.logical_and(a, b).astype(np.int8)),
            unsquash_action=Calls(lambda action, space: ("unsquashed", action)))
        self.plugin_util = Fake(log, "plugin_util", coro=("get_korva_version",),
                                get_korva_version="9.9")
        self.network_util = Fake(log, "network_util", sync=("get_korva_url",),
                                 get_korva_url=Calls(lambda x: f"url:{x}"))
        self.korva_spaces = Fake(log, "korva_spaces", sync=("Dict",),
                                 Dict=Calls(lambda mapping: ("Dict", list(mapping.items()))))
        for attr in ("space_utils", "plugin_util", "network_util", "korva_spaces"):
            monkeypatch.setattr(node_common, attr, getattr(self, attr))

    def make(self, kind):
        if kind == "teacher":
            made = teacher(self.log, **self.teacher_outcomes)
        elif kind == "controller":
            made = controller(self.log, **self.controller_outcomes)
        else:
            made = None
        self.made.append(made)
        return made

    def perceptor_instance(self, source):
        return Fake(self.log, f"perceptor-instance({source})", coro=("reset",))

    def processor(self, cls=None):
        return (cls or node_common.BaseSkillProcessor)(self.context)

    def initialised(self, cls=None):
        proc = self.processor(cls)
        asyncio.run(proc.init())
        self.log.clear()
        return proc


def drive(coro):
    """Run a coroutine whose awaits only ever yield None, without an event loop
    (so that BaseException-only errors come out as the very objects raised)."""
    while True:
        try:
            coro.send(None)
        except StopIteration as stop:
            return stop.value


def python_unpack_error(value):
    """The error of Python's own `a, b = value`."""
    try:
        _, _ = value
    except Exception as exc:  # noqa: BLE001 - that is the point
        return exc
    raise AssertionError("value unpacks")


# --- a model's output through the actor's and the selector's masking --------------------


class Engine:
    """A model runtime that answers `output` for every run."""

    def __init__(self, output):
        self.output = output

    def get_action_dist_inputs(self, observation, action_mask):
        return self.output


class WalkContext:
    class skill:  # noqa: N801 - an attribute holder
        @staticmethod
        def is_controller():
            return False

        @staticmethod
        def get_name():
            return "walk"


class MaskedActor(ActorNode):
    """_execute's model path on the engine's output and `self.mask`; the
    vector that reaches the decoding is kept."""

    async def process_sim_sensors(self, sensors, sim_action_mask=None, previous_action=None):
        return {"observation": [0.0], "action_mask": self.mask}, {}

    def _decode_action_dist_inputs(self, action_dist_inputs, action_space, offset=0):
        self.decoded = action_dist_inputs
        return 0, 0

    async def process_action(self, *args, **kwargs):
        return 0


def masked_by_actor(output, mask):
    """The logits an ActorNode decodes, given the model's output and a mask."""
    actor = object.__new__(MaskedActor)
    actor.__dict__.update(onnx_engine=Engine(output), context=WalkContext(), action_space=None,
                          mask=mask, controller=None, _is_initialized=True)
    drive(actor._execute({}))
    return actor.decoded


def chosen_by_selector(output, mask):
    """The child a RouteNode chooses, given its model's output and a mask."""
    node = object.__new__(RouteNode)
    node.__dict__.update(onnx_engine=Engine(output), _is_initialized=True)
    return drive(node._get_selector_action({"observation": [0.0], "action_mask": mask}))
