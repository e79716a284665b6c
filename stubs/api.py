"""The public typing of korva_inference's seven extension modules.

The classes of these modules are created at import time as ordinary Python
types whose methods are native functions. Their native signatures give the
parameter names and defaults and tell coroutine functions apart, but carry no
types, and reading them at build time would mean importing the modules, which
needs the core library and ONNX Runtime in the build environment. So the
typing is declared here, and tests/test_typing.py checks the installed stubs
against the modules at run time (module attributes, classes and bases,
methods, parameters, defaults, `async def` for each coroutine function).

Keep each entry in step with the binding in korva_inference/<module>.cpp.
"""
from __future__ import annotations

from decl import Class, Module, coroutine, static, sync

# Parameters shared by every processor's decision.
EXECUTE_PARAMS = (
    "sim_sensors: Any, sim_action_mask: Any | None = None, explore: bool = False, "
    "is_coordinated: bool = False, previous_action: Any | None = None, "
    "return_as_teacher_dict: bool = False"
)
PROCESS_ACTION_PARAMS = (
    "sim_sensors: Any, korva_obs: Any, action: Any, sim_action_mask: Any | None = None, "
    "unsquash_action: bool = False"
)
SKILL_PROCESSOR_CONTEXT = (
    "from korva_core.networking.config.skill_processor_context import "
    "SkillProcessorContext as SkillProcessorContext"
)
LOGGER = "logger: Any"

AGENT_RUNNER = Module(
    "agent_runner",
    "AgentRunner: the facade an application uses to load an agent, package one of its\n"
    "skills into a processor tree, execute it per observation and close.",
    imports=[
        "import inspect as inspect",
        "from typing import Any",
        "import korva_core.utils.logger",
        "from korva_core import Skill",
        "from korva_core.agent.agent import Agent as Agent",
        "from korva_core.config.trainer_config import TrainerConfig as TrainerConfig",
        "from korva_core.networking.network_mgr import NetworkMgr",
        SKILL_PROCESSOR_CONTEXT,
        "from korva_inference.async_relay import AsyncRelay as AsyncRelay",
        "from korva_inference.node_common import BaseSkillProcessor",
    ],
    attributes=["logger_util = korva_core.utils.logger", LOGGER],
    members=[
        Class(
            "AgentRunner",
            "Loads an agent, packages one skill into a processor tree and executes it once "
            "per observation.",
            attributes=[
                "config: TrainerConfig",
                "network_mgr: NetworkMgr",
                "agent: Agent | None",
                "skill_processor: BaseSkillProcessor | None",
            ],
            methods=[
                sync("__init__",
                     "config: dict[str, Any] | None = None, network_mgr: NetworkMgr | None = None",
                     doc="config: a dict for the TrainerConfig (default: one local target at port "
                         "1337); network_mgr: the network manager (default: an AsyncRelay on "
                         "that config)."),
                coroutine("load_agent", "agent: Agent | str",
                          doc="Adopt an agent, or load one from a path, and await its "
                              "initialisation."),
                coroutine("package", "agent: Agent | None = None, skill: str | Skill | None = None",
                          doc="Build the processor tree for the top skill (or the skill named or "
                              "given) of the loaded agent (or of `agent`)."),
                coroutine("execute",
                          "obs: Any, sim_action_mask: Any | None = None, explore: bool = False, "
                          "previous_action: Any | None = None",
                          "Any",
                          doc="The action for one observation, from the packaged processor tree."),
                coroutine("close", doc="Stop the remote managers and the watchdogs."),
            ],
        ),
    ],
)

ASYNC_RELAY = Module(
    "async_relay",
    "AsyncRelay: a network manager whose remote calls hand coroutines back to the\n"
    "caller, who awaits them on its own event loop.",
    imports=[
        "from typing import Any",
        "from typing import Callable as Callable",
        "from korva_core.networking.network_mgr import NetworkMgr as NetworkMgr",
    ],
    members=[
        Class(
            "AsyncRelay",
            "Network manager for code that runs on an event loop: remote calls return their "
            "coroutines unawaited.",
            bases=["NetworkMgr"],
            methods=[
                sync("_call_method", "attr: Callable[..., Any], *args: Any, **kwargs: Any", "Any",
                     doc="Call `attr` and return its result as it comes (a coroutine unstarted)."),
                coroutine("stop_all",
                          doc="Stop the simulator, remote-skill, remote-perceptor and "
                              "remote-controller managers, in that order."),
            ],
        ),
    ],
)

NODESMITH = Module(
    "nodesmith",
    "The node factory: maps a skill's kind to its processor class, builds the\n"
    "processor on the context and awaits its initialisation.",
    imports=[
        "from typing import Any",
        "from korva_core import Skill as Skill",
        "from korva_core import SkillCoordinatedPopulation as SkillCoordinatedPopulation",
        "from korva_core import SkillCoordinatedSet as SkillCoordinatedSet",
        "from korva_core import SkillSelector as SkillSelector",
        SKILL_PROCESSOR_CONTEXT,
        "from korva_inference.node_common import BaseSkillProcessor as BaseSkillProcessor",
    ],
    attributes=[LOGGER],
    members=[
        coroutine("create_actor_node", "context: SkillProcessorContext", "BaseSkillProcessor",
                  doc="Build the skill processor for context.skill and await its "
                      "initialisation."),
    ],
)

NODE_COMMON = Module(
    "node_common",
    "BaseSkillProcessor: the base of every skill processor.",
    imports=[
        "import asyncio as asyncio",
        "from abc import abstractmethod as abstractmethod",
        "from collections.abc import Collection",
        "from typing import Any",
        "from typing import Dict as Dict",
        "from typing import Optional as Optional",
        "from typing import Tuple as Tuple",
        "import numpy",
        "from numpy.typing import NDArray",
        "import korva_core.spaces",
        "import korva_core.utils.logger",
        "from korva_core.agent.skill.skill_teacher import SkillTeacher as SkillTeacher",
        "from korva_core.networking import network_util as network_util",
        "from korva_core.utils import plugin_util as plugin_util",
        "from korva_core.utils import space_utils as space_utils",
        SKILL_PROCESSOR_CONTEXT,
    ],
    attributes=[
        "np = numpy",
        "korva_spaces = korva_core.spaces",
        "logger_util = korva_core.utils.logger",
        LOGGER,
    ],
    members=[
        Class(
            "BaseSkillProcessor",
            "Base of all skill processors: teachers, controllers, perceptors, spaces, the sensor "
            "pipeline, action masks and action processing.",
            attributes=[
                "context: SkillProcessorContext",
                "teacher: Any",
                "controller: Any",
                "observation_space: Any",
                "brindavel_sensor_space: Any",
                "filtered_brindavel_sensor_space: Any",
                "filter_keys: Collection[str]",
                "perceptors: list[Any]",
                "skill_group_skill_processors: list[BaseSkillProcessor]",
                "post_skill_group_skill_processor: BaseSkillProcessor | None",
                "sim_sensor_space: Any",
                "action_space: Any",
                "action_mask_space: Any",
                "no_action_mask: Any",
                "done: bool",
                "_is_initialized: bool",
                "previous_action: Any",
            ],
            methods=[
                sync("__init__", "context: SkillProcessorContext"),
                coroutine("init", doc="Set up the teacher or controller and the perceptors, and "
                                      "derive the spaces."),
                coroutine("process_sim_sensors",
                          "sensors: Any, sim_action_mask: Any | None = None, "
                          "previous_action: Any | None = None",
                          "tuple[dict[str, Any], space_utils.TypeKorvaSpace]",
                          doc="The filtered sensors ({'observation', 'action_mask'}) and the "
                              "teacher-transformed sensors."),
                coroutine("compute_action_mask",
                          "korva_obs: Any, sim_action_mask: Any, previous_action: Any",
                          "NDArray[numpy.float64]"),
                static("_align_mask_length", "mask: NDArray[Any], target_size: int",
                       "NDArray[Any]"),
                static("_format_action_mask_for_combine", "mask: Any", "NDArray[numpy.int8]"),
                static("_format_action_mask_for_onnx", "mask: Any",
                       "NDArray[numpy.float64] | None"),
                coroutine("process_action", PROCESS_ACTION_PARAMS, "Any"),
                coroutine("step",
                          "sim_sensors: Any, sim_reward: Any, _sim_terminated: Any, "
                          "_truncated: Any, info: dict[str, Any], action: Any",
                          "tuple[dict[str, Any], Any, Any, Any, Any, Any]",
                          doc="(sensors_filtered, korva_obs, reward, success, terminated, "
                              "truncated)."),
                coroutine("reset"),
                sync("is_done", returns="bool"),
                sync("execute",
                     "obs: Any, sim_action_mask: Any | None = None, explore: bool = False, "
                     "previous_action: Any | None = None, return_as_teacher_dict: bool = False",
                     "Any",
                     doc="Run `_execute` to completion on a private event loop; not for use "
                         "from a running loop."),
                coroutine("_execute", EXECUTE_PARAMS, "Any",
                          doc="The decision for one step; subclasses provide it (awaiting this "
                              "one raises NotImplementedError)."),
                sync("get_name", returns="str"),
                sync("get_skill_name", returns="str"),
                sync("get_skill_sensor_space", returns="Any"),
                sync("get_brindavel_sensor_space", returns="Any"),
                sync("get_teacher", returns="Any"),
                sync("get_skill", returns="Any"),
                sync("get_action_space", returns="Any"),
            ],
        ),
    ],
)

GRAPH_RUNTIME = Module(
    "graph_runtime",
    "GraphRuntime: one ONNX Runtime inference session for one model file.",
    imports=[
        "import os as os",
        "import threading as threading",
        "from typing import Any",
        "import numpy",
        "import onnxruntime",
        "from numpy.typing import NDArray",
        "import korva_core.utils.logger",
    ],
    attributes=[
        "np = numpy",
        "ort = onnxruntime",
        "logger_util = korva_core.utils.logger",
        LOGGER,
    ],
    members=[
        Class(
            "GraphRuntime",
            "One ONNX Runtime session for one model file: runs one observation at a time under "
            "a lock and returns every output by name.",
            attributes=[
                "model_path: str",
                "model_lock: threading.Lock",
                "session: onnxruntime.InferenceSession | None",
                "input_names: list[str]",
                "output_names: list[str]",
            ],
            methods=[
                sync("__init__", "model_path: str, providers: list[str] | None = None",
                     doc="Load the model at `model_path` on `providers` (default: the CPU "
                         "provider only)."),
                sync("_load_model", "providers: list[str]"),
                sync("infer",
                     "observation: NDArray[Any], action_mask: NDArray[Any] | None = None",
                     "dict[str, NDArray[Any]]",
                     doc="Every output of one run, by output name."),
                sync("get_action_dist_inputs",
                     "observation: NDArray[Any], action_mask: NDArray[Any] | None = None",
                     "NDArray[Any]",
                     doc="The 'action_dist_inputs' output, else the last output."),
                sync("get_vf_preds",
                     "observation: NDArray[Any], action_mask: NDArray[Any] | None = None",
                     "NDArray[Any] | None",
                     doc="The 'vf_preds' output, or None."),
            ],
        ),
    ],
)

ACTOR_NODE = Module(
    "actor_node",
    "ActorNode: the processor of a learned skill (its ONNX model) or of a controller.",
    imports=[
        "import os as os",
        "from typing import Any",
        "from typing import Optional as Optional",
        "import numpy",
        "from numpy.typing import NDArray",
        "import korva_core.spaces",
        "import korva_core.utils.logger",
        "from korva_core.decorators.ensure_is_initialized import "
        "ensure_cls_is_initialized as ensure_cls_is_initialized",
        SKILL_PROCESSOR_CONTEXT,
        "from korva_core.utils.space_utils import make_np_array as make_np_array",
        "from korva_inference.graph_runtime import GraphRuntime as GraphRuntime",
        "from korva_inference.node_common import BaseSkillProcessor as BaseSkillProcessor",
    ],
    attributes=[
        "np = numpy",
        "korva_spaces = korva_core.spaces",
        "logger_util = korva_core.utils.logger",
        LOGGER,
    ],
    members=[
        sync("_space_type_name", "action_space: Any", "str",
             doc="The name of the class of `action_space`: decoding branches on it."),
        Class(
            "ActorNode",
            "Processor of a learned skill (its ONNX model) or of a controller.",
            bases=["BaseSkillProcessor"],
            attributes=["onnx_engine: GraphRuntime | None"],
            methods=[
                sync("__init__", "context: SkillProcessorContext"),
                coroutine("init"),
                sync("__load_onnx_model"),
                sync("_decode_action_dist_inputs",
                     "action_dist_inputs: NDArray[Any], action_space: Any, offset: int = 0",
                     "tuple[Any, int]",
                     doc="The action that the segment at `offset` encodes, and the offset "
                         "after it."),
                coroutine("_execute", EXECUTE_PARAMS, "Any",
                          doc="The processed action, or with `return_as_teacher_dict` the dict "
                              "of 'action', 'sensors_filtered' and 'korva_obs'."),
            ],
        ),
    ],
)

ROUTE_NODE = Module(
    "route_node",
    "RouteNode: the processor of a selector, which chooses one child skill per\n"
    "step with its own model and delegates the step to it.",
    imports=[
        "import asyncio as asyncio",
        "import os as os",
        "from typing import Any",
        "import numpy",
        "from numpy.typing import NDArray",
        "import korva_core.spaces",
        "import korva_core.utils.logger",
        "from korva_core import SkillSelector as SkillSelector",
        "from korva_core.decorators.ensure_is_initialized import "
        "ensure_cls_is_initialized as ensure_cls_is_initialized",
        SKILL_PROCESSOR_CONTEXT,
        "from korva_core.utils import space_utils as space_utils",
        "from korva_inference.graph_runtime import GraphRuntime as GraphRuntime",
        "from korva_inference.node_common import BaseSkillProcessor as BaseSkillProcessor",
    ],
    attributes=[
        "np = numpy",
        "korva_spaces = korva_core.spaces",
        "logger_util = korva_core.utils.logger",
        LOGGER,
    ],
    members=[
        Class(
            "RouteNode",
            "Processor of a selector: chooses one child skill per step with its own model and "
            "delegates the step to it.",
            bases=["BaseSkillProcessor"],
            attributes=[
                "child_skill_processors: list[BaseSkillProcessor]",
                "onnx_engine: GraphRuntime | None",
            ],
            methods=[
                sync("__init__", "context: SkillProcessorContext"),
                coroutine("init", doc="Load the selector's model and build every child "
                                      "processor."),
                coroutine("reset", doc="Reset the base state and every child, concurrently."),
                sync("get_skill_name", returns="str"),
                sync("get_action_space", returns="Any"),
                sync("get_child_skill_processors", returns="list[BaseSkillProcessor]"),
                sync("get_child_processor_by_index", "index: int", "BaseSkillProcessor | None"),
                sync("get_child_processor_by_name", "name: str", "BaseSkillProcessor | None"),
                coroutine("_get_selector_action",
                          "sensors_filtered: dict[str, Any], sim_action_mask: Any | None = None",
                          "int", doc="The index of the chosen child."),
                coroutine("process_sim_sensors",
                          "obs: Any, sim_action_mask: Any | None = None, "
                          "previous_action: Any | None = None",
                          "tuple[dict[str, Any], space_utils.TypeKorvaSpace]"),
                coroutine("compute_action_mask",
                          "korva_obs: Any, sim_action_mask: Any, previous_action: Any",
                          "NDArray[numpy.float64]"),
                coroutine("process_action", PROCESS_ACTION_PARAMS, "tuple[Any, Any]",
                          doc="(child_action, processed_selector_action)."),
                coroutine("_execute", EXECUTE_PARAMS, "Any",
                          doc="The chosen child's action (its index in a skill group), or with "
                              "`return_as_teacher_dict` a dict that adds "
                              "'top_selector_action'."),
            ],
        ),
    ],
)

MODULES = [AGENT_RUNNER, ASYNC_RELAY, NODESMITH, NODE_COMMON, GRAPH_RUNTIME, ACTOR_NODE, ROUTE_NODE]
