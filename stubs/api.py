"""The public typing of korva_inference's seven extension modules.

The classes of these modules are created at import time as ordinary Python
types whose methods are native functions. Their native signatures would give
the parameter names and defaults but no types, and reading them at build time
would mean importing the modules, which needs the core library and ONNX
Runtime in the build environment. So the typing is declared here, once: the
build renders it into the `.pyi` stubs and into C++ data
(`declared_api.inc`) from which every binding takes the signature and
docstring that `help()` and `__doc__` show. A binding whose parameter names,
defaults or kind (coroutine function, static method) differ from its entry
here, or that has no entry, fails the import of its module;
tests/test_typing.py also checks the installed stubs against the modules at
run time (module attributes, classes and bases, methods, parameters,
defaults, `async def` for each coroutine function).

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
        "import os",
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
                coroutine("load_agent",
                          "agent: Agent | str | bytes | os.PathLike[str] | os.PathLike[bytes]",
                          doc="Adopt an agent, or load one with Agent.load from a path (a str, "
                              "or bytes or an os.PathLike, passed as the str os.fsdecode gives), "
                              "and await its initialisation."),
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
                sync("__init__", "context: SkillProcessorContext",
                     doc="A processor on `context`; await init() before any other operation."),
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
                          "NDArray[numpy.float64]",
                          doc="The teacher's mask combined with the simulator's, in model form "
                              "(float64)."),
                static("_align_mask_length", "mask: NDArray[Any], target_size: int",
                       "NDArray[Any]",
                       doc="`mask` cut to `target_size` elements or padded with ones."),
                static("_format_action_mask_for_combine", "mask: Any", "NDArray[numpy.int8]",
                       doc="`mask` as a one-dimensional int8 array (empty for None)."),
                static("_format_action_mask_for_onnx", "mask: Any",
                       "NDArray[numpy.float64] | None",
                       doc="`mask` as a float64 array for the model, or None for None."),
                coroutine("process_action", PROCESS_ACTION_PARAMS, "Any",
                          doc="The action to apply: unsquashed into the action space on request, "
                              "then passed through the teacher."),
                coroutine("step",
                          "sim_sensors: Any, sim_reward: Any, _sim_terminated: Any, "
                          "_truncated: Any, info: dict[str, Any], action: Any",
                          "tuple[dict[str, Any], Any, Any, Any, Any, Any]",
                          doc="(sensors_filtered, korva_obs, reward, success, terminated, "
                              "truncated)."),
                coroutine("reset", doc="Prepare for a new episode: reset the teacher or "
                                        "controller and the perceptors."),
                sync("is_done", returns="bool", doc="The attribute `done`."),
                sync("execute",
                     "obs: Any, sim_action_mask: Any | None = None, explore: bool = False, "
                     "previous_action: Any | None = None, return_as_teacher_dict: bool = False",
                     "Any",
                     doc="Run `_execute` to completion on a private event loop; not for use "
                         "from a running loop."),
                coroutine("_execute", EXECUTE_PARAMS, "Any",
                          doc="The decision for one step; subclasses provide it (awaiting this "
                              "one raises NotImplementedError)."),
                sync("get_name", returns="str",
                     doc="The context's name, else the skill's name."),
                sync("get_skill_name", returns="str", doc="The skill's name."),
                sync("get_skill_sensor_space", returns="Any",
                     doc="The attribute `observation_space` (None before init())."),
                sync("get_brindavel_sensor_space", returns="Any",
                     doc="The attribute `brindavel_sensor_space`."),
                sync("get_teacher", returns="Any", doc="The attribute `teacher`."),
                sync("get_skill", returns="Any", doc="The context's skill."),
                sync("get_action_space", returns="Any", doc="The skill's action space."),
            ],
        ),
        sync("_direct_runs", returns="dict[str, int]",
             doc="Diagnostics: for each of the package's own operations, as 'Class.name', how "
                 "often a call through the instance was found to reach it unchanged and ran it "
                 "directly."),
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
                sync("_load_model", "providers: list[str]",
                     doc="Open the session on `providers` and read the input and output names."),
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
        sync("session_settings",
             "*, intra_op_num_threads: int | None = None, inter_op_num_threads: int | None = "
             "None, allow_spinning: bool | None = None",
             "dict[str, int | bool | None]",
             doc="Set what every session loaded from now on uses, process-wide: "
                 "intra_op_num_threads and inter_op_num_threads (positive ints) and "
                 "allow_spinning (a bool, for both thread pools); None leaves ONNX Runtime's "
                 "default. Each call replaces all three, so session_settings() with no "
                 "arguments restores the defaults. Sessions already loaded keep theirs. Returns "
                 "the settings now in force, by name."),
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
                sync("__init__", "context: SkillProcessorContext",
                     doc="The processor of context.skill; await init() before any other "
                         "operation."),
                coroutine("init", doc="The base initialisation, then the skill's model (none for "
                                      "a controller)."),
                sync("__load_onnx_model",
                     doc="Find the skill's model file in its checkpoint folder and load it into "
                         "`onnx_engine`."),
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
                sync("__init__", "context: SkillProcessorContext",
                     doc="The processor of the selector context.skill; await init() before any "
                         "other operation."),
                coroutine("init", doc="Load the selector's model and build every child "
                                      "processor."),
                coroutine("reset", doc="Reset the base state and every child, concurrently."),
                sync("get_skill_name", returns="str", doc="The selector's name."),
                sync("get_action_space", returns="Any", doc="The selector's action space."),
                sync("get_child_skill_processors", returns="list[BaseSkillProcessor]",
                     doc="The child processors, in the order of the selector's children."),
                sync("get_child_processor_by_index", "index: int", "BaseSkillProcessor | None",
                     doc="The child processor at `index`, or None."),
                sync("get_child_processor_by_name", "name: str", "BaseSkillProcessor | None",
                     doc="The child processor of the skill named `name`, or None."),
                coroutine("_get_selector_action",
                          "sensors_filtered: dict[str, Any], sim_action_mask: Any | None = None",
                          "int", doc="The index of the chosen child."),
                coroutine("process_sim_sensors",
                          "obs: Any, sim_action_mask: Any | None = None, "
                          "previous_action: Any | None = None",
                          "tuple[dict[str, Any], space_utils.TypeKorvaSpace]",
                          doc="The selector's filtered sensors and the teacher-transformed "
                              "sensors."),
                coroutine("compute_action_mask",
                          "korva_obs: Any, sim_action_mask: Any, previous_action: Any",
                          "NDArray[numpy.float64]",
                          doc="The mask over the children, in model form (float64)."),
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
