// AgentRunner: the facade an application uses to load an agent, package one
// of its skills into a processor tree, execute it per observation and close.
#include "core/actor.hpp"
#include "core/classes.hpp"
#include "core/coro.hpp"

namespace kv {
namespace {

using namespace nb::literals;

ModuleRef mod;

// Gives a new dict at each call, so a caller who changes one configuration cannot alter the next
// runner's. init spreads it into keyword arguments: {"target": {"local": {"address": ...}}}
// becomes TrainerConfig(target={"local": {...}}).
object default_config() {
    nb::dict local, target, config;
    local["address"] = "localhost:1337";
    target["local"] = local;
    config["target"] = target;
    return config;
}

void init(handle self, object config, object network_mgr) {
    // The check is exact, so a subclass of dict is refused as well. None passes through to the
    // default below.
    if (!config.is_none() && !PyDict_CheckExact(config.ptr()))
        raise_argument_type("config", "dict", config);
    if (config.is_none()) config = default_config();
    object trainer_config = mod.attr(KV_ID(TrainerConfig))(**nb::borrow<nb::dict>(config));
    self.attr(KV_ID(config)) = trainer_config;
    // The relay takes the TrainerConfig object rather than the dict, hence the order. A manager
    // passed in by the caller is kept as it is and gets nothing from the configuration here.
    if (network_mgr.is_none()) network_mgr = mod.attr(KV_ID(AsyncRelay))(trainer_config);
    self.attr(KV_ID(network_mgr)) = network_mgr;
    // None marks both as missing: package() without an agent raises ValueError while the first is
    // None, and execute() raises RuntimeError while the second is.
    self.attr(KV_ID(agent)) = nb::none();
    self.attr(KV_ID(skill_processor)) = nb::none();
}

// A path that is not a str: bytes, or an os.PathLike (whose __fspath__ gives
// str or bytes).
bool is_other_path(handle agent) {
    // Looks for __fspath__ on the type, as os.fspath does, so an attribute set on an instance
    // alone does not make it a path.
    return PyBytes_Check(agent.ptr()) ||
           nb::hasattr(handle((PyObject *) Py_TYPE(agent.ptr())), KV_ID(__fspath__));
}

// The path as the str Agent.load takes, as os.fsdecode gives it.
object path_text(handle path) {
    // The converter hands back a new reference, which steal takes over without another increment.
    // On failure it returns 0 with the Python error already set.
    PyObject *text = nullptr;
    if (!PyUnicode_FSDecoder(path.ptr(), &text)) throw nb::python_error();
    return nb::steal(text);
}

// Takes a str, another kind of path, or an agent object, in that order; whatever is neither str
// nor path is stored as the agent itself. The agent is stored before its init() is awaited, so it
// stays on self even when init() raises, and package() then tests is_initialized again.
Coro load_agent(object self, object agent) {
    if (is_str(agent))
        self.attr(KV_ID(agent)) = mod.attr(KV_ID(Agent)).attr(KV_ID(load))(agent);
    else if (is_other_path(agent)) {
        object path = path_text(agent);
        self.attr(KV_ID(agent)) = mod.attr(KV_ID(Agent)).attr(KV_ID(load))(path);
    } else
        self.attr(KV_ID(agent)) = agent;
    Kept loaded = object(self.attr(KV_ID(agent)));
    if (!truthy(loaded.attr(KV_ID(is_initialized)))) {
        object initialising = loaded.attr(KV_ID(init))();
        co_await std::move(initialising);
    }
    log_info(mod.logger(), text("Loaded agent: ", loaded.attr(KV_ID(id))));
    co_return nb::none();
}

// None selects the top skill and a str is looked up by node name. Anything else is taken to be the
// skill node and is not checked here.
object resolve_skill_node(handle agent, handle skill) {
    if (skill.is_none()) return agent.attr(KV_ID(get_top_skill))();
    if (is_str(skill)) return agent.attr(KV_ID(get_node_by_name))(skill);
    return nb::borrow(skill);
}

// An agent passed in takes precedence over the loaded one but does not replace self.agent. The
// agent is initialised before the skill is looked up in it. self.skill_processor changes only
// after the new processor has been created, so a failure on the way leaves the previous one in
// use.
Coro package(object self, object agent, object skill) {
    if (agent.is_none()) agent = self.attr(KV_ID(agent));
    if (agent.is_none()) raise(PyExc_ValueError, "No agent provided and no agent loaded");
    if (!truthy(agent.attr(KV_ID(is_initialized)))) {
        object initialising = agent.attr(KV_ID(init))();
        co_await std::move(initialising);
    }
    Kept node = resolve_skill_node(agent, skill);
    // The three flags are all false for plain inference. The processor shares the runner's network
    // manager, so close() acts on the same manager that the context carries.
    object context = mod.attr(KV_ID(SkillProcessorContext))(
        "agent"_a = agent, "skill"_a = node, "network_mgr"_a = self.attr(KV_ID(network_mgr)),
        "is_training"_a = false, "is_validating"_a = false, "for_skill_group"_a = false);
    object creating = import_attr("korva_inference.nodesmith", "create_actor_node")(context);
    // The call above has already received the context, so this frame drops its own reference
    // before it suspends.
    context.reset();
    object processor = co_await std::move(creating);
    self.attr(KV_ID(skill_processor)) = processor;
    log_info(mod.logger(), text("Packaged agent for inference with skill: ",
                                node.attr(KV_ID(get_name))(), " (processor type: ",
                                type_name_of(processor), ")"));
    co_return nb::none();
}

// Read again for each step, so a later package() takes effect from the next execute(). A step
// already under way keeps the processor it was given as a parameter.
object packaged_processor(handle self) {
    object processor = read_attr(self, KV_ID(skill_processor));
    if (processor.is_none())
        raise(PyExc_RuntimeError, "No skill processor available. Call package() first.");
    return processor;
}

// The root processor's _execute for one observation: ActorNode's own step is
// run here directly while the processor still resolves to it. The processor
// is a parameter, so that the collector sees it while the step is suspended.
Coro root_step(object processor, object obs, object sim_action_mask, object explore,
               object previous_action) {
    // Asked at each step, so a processor with another `_execute` gets the call through the
    // instance. The two false values are is_coordinated and return_as_teacher_dict, the same as
    // ActorNode's Python defaults; the other route leaves them out and so relies on the
    // processor's own defaults.
    if (actor::runs_own_execute(processor))
        co_return co_await actor::execute(processor, obs, sim_action_mask, explore,
                                          nb::bool_(false), previous_action, nb::bool_(false));
    co_return co_await method_call(processor, KV_ID(_execute), obs,
                                   "sim_action_mask"_a = sim_action_mask, "explore"_a = explore,
                                   "previous_action"_a = previous_action);
}

// The per-step path: one attribute read, one check, one forwarded call.
Coro execute(object self, object obs, object sim_action_mask, bool explore,
             object previous_action) {
    co_return co_await root_step(packaged_processor(self), obs, sim_action_mask,
                                 nb::bool_(explore), previous_action);
}

// Stops the remote managers first, waits for that to finish, and only then stops the watchdogs.
// The agent and the processor remain set on self.
Coro close(object self) {
    Kept network_mgr = object(self.attr(KV_ID(network_mgr)));
    if (!network_mgr.is_none()) {
        object result = network_mgr.attr(KV_ID(stop_all))();
        // AsyncRelay's stop_all gives a coroutine, but a manager supplied by the caller may do its
        // work synchronously and return a plain value, which must not be awaited.
        if (truthy(mod.attr(KV_ID(inspect)).attr(KV_ID(isawaitable))(result))) co_await std::move(result);
        network_mgr.attr(KV_ID(stop_watchdogs))();
    }
    log_info(mod.logger(), nb::str("Agent runner closed"));
    co_return nb::none();
}

}  // namespace
}  // namespace kv

// The names set on the module here are those the methods read through `mod` when they run, so
// renaming or dropping one shows up at the call and not at import.
NB_MODULE(agent_runner, m) {
    using namespace kv;
    share_nanobind_state();
    mod.set(m);
    m.attr("logger_util") = import("korva_core.utils.logger");
    m.attr("inspect") = import("inspect");
    m.attr("Agent") = import_attr("korva_core.agent.agent", "Agent");
    m.attr("TrainerConfig") = import_attr("korva_core.config.trainer_config", "TrainerConfig");
    m.attr("SkillProcessorContext") =
        import_attr("korva_core.networking.config.skill_processor_context", "SkillProcessorContext");
    m.attr("AsyncRelay") = import_attr("korva_inference.async_relay", "AsyncRelay");
    bind_module_logger(m);

    // execute is bound through a lambda because explore may be any object: its truth value is
    // taken before the coroutine exists, so a __bool__ that raises does so at the call and not at
    // the await. close is written kv::close since the bare name could also mean the POSIX
    // function.
    ClassBuilder(m, "AgentRunner")
        .method("__init__", &init, arg("config") = nb::none(),
                arg("network_mgr") = nb::none())
        .coroutine<&load_agent>("load_agent", arg("agent"))
        .coroutine<&package>("package", arg("agent") = nb::none(), arg("skill") = nb::none())
        .method("execute",
                [](handle self, object obs, object sim_action_mask, object explore,
                   object previous_action) {
                    bool explore_flag = truthy(explore);  // converted when called
                    return spawn("AgentRunner.execute",
                                 execute(nb::borrow(self), obs, sim_action_mask, explore_flag,
                                         previous_action));
                },
                arg("obs"), arg("sim_action_mask") = nb::none(),
                arg("explore") = false, arg("previous_action") = nb::none())
        .coroutine<&kv::close>("close")
        .build();
}
