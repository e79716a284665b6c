// ActorNode: the processor of a learned skill or a controller. A learned
// skill's decision comes from its ONNX model, masked and decoded into an
// action of the skill's action space; a controller's from its controller.
#include "core/classes.hpp"
#include "core/coro.hpp"
#include "core/decode.hpp"
#include "core/masks.hpp"
#include "core/model_files.hpp"
#include "core/processor.hpp"

namespace kv {
namespace {

using namespace nb::literals;

ModuleRef mod;

object decode(handle self, handle action_dist_inputs, handle action_space, handle offset) {
    return decode_action_dist_inputs(self, action_dist_inputs, action_space, offset);
}

void construct(handle self, handle context) {
    processor::construct(self, context);
    self.attr(KV_ID(onnx_engine)) = nb::none();
    self.attr(KV_ID(_is_initialized)) = false;
}

// --- model loading -----------------------------------------------------------------

void load_onnx_model(handle self) {
    object skill = self.attr(KV_ID(context)).attr(KV_ID(skill));
    if (truthy(skill.attr(KV_ID(is_controller))())) {
        log_info(mod.logger(), text("Skill ", skill.attr(KV_ID(get_name))(),
                                    " is a controller, will use Python implementation instead of "
                                    "ONNX model"));
        return;
    }
    model_files::load_skill_model(self, mod, skill, model_files::learned_skill);
}

Coro init(object self) {
    try {
        object agent = self.attr(KV_ID(context)).attr(KV_ID(agent));
        if (!truthy(agent.attr(KV_ID(is_initialized)))) co_await agent.attr(KV_ID(init))();
        co_await processor::init(self);
        self.attr(KV_ID(_ActorNode__load_onnx_model))();
    } catch (nb::python_error &e) {
        // Whatever stopped it (the agent, the base steps, the model, a
        // cancellation), an initialisation that did not finish leaves the
        // processor uninitialised, even after the base steps marked it.
        while_handling(e, [&] { self.attr(KV_ID(_is_initialized)) = false; });
        throw;
    }
    self.attr(KV_ID(_is_initialized)) = true;
    co_return nb::none();
}

// --- the decision ------------------------------------------------------------------

// The model's raw action: run, take the first row, mask, decode.
object model_action(handle self, handle engine, handle sensors_filtered) {
    object obs = processor::observation_array(sensors_filtered);
    object action_mask = processor::model_mask(sensors_filtered);
    object action_dist_inputs = method_call(engine, KV_ATTR(get_action_dist_inputs), obs, action_mask);
    object logits = processor::first_row(action_dist_inputs);
    if (!action_mask.is_none()) logits = masks::add_mask_penalty(logits, action_mask);
    object decoded = method_call(self, KV_ATTR(_decode_action_dist_inputs),
        method_call(mod.module(), KV_ATTR(make_np_array), logits), read_attr(self, KV_ATTR(action_space)));
    return unpack_pair(decoded).first;
}

// `self.process_action(..., unsquash_action=unsquash)`: the base class's own
// operation run here directly while the instance still resolves to it.
Coro process_action(object self, object sim_sensors, object korva_obs, object raw_action,
                    object sim_action_mask, object unsquash) {
    if (processor::runs_base(self, processor::Operation::process_action))
        co_return co_await processor::process_action(self, sim_sensors, korva_obs, raw_action,
                                                     sim_action_mask, unsquash);
    co_return co_await method_call(self, KV_ATTR(process_action), sim_sensors, korva_obs,
                                   raw_action, sim_action_mask, "unsquash_action"_a = unsquash);
}

// The controller's compute_action for a controller skill that has one; a
// null object otherwise. Made outside the step's frame, which then holds no
// reference to the controller across the suspension.
object controller_action(handle self, handle skill, handle korva_obs, handle previous_action) {
    if (!truthy(method_call(skill, KV_ATTR(is_controller)))) return object();
    object controller = read_attr(self, KV_ATTR(controller));
    if (controller.is_none()) return object();
    return method_call(controller, KV_ATTR(compute_action), korva_obs, previous_action);
}

Coro execute(object self, object sim_sensors, object sim_action_mask, object explore,
             object is_coordinated, object previous_action, object return_as_teacher_dict) {
    // Through the instance; the base class's own operation is run here directly.
    object pair;
    if (processor::runs_base(self, processor::Operation::process_sim_sensors))
        pair = co_await processor::process_sim_sensors(self, sim_sensors, sim_action_mask,
                                                       previous_action);
    else
        pair = co_await method_call(self, KV_ATTR(process_sim_sensors), sim_sensors,
                                    sim_action_mask, previous_action);
    auto [sensors_filtered, korva_obs] = unpack_pair(pair);
    object skill = read_attr(read_attr(self, KV_ATTR(context)), KV_ATTR(skill));

    object processed_action;
    if (object computing = controller_action(self, skill, korva_obs, previous_action)) {
        // A controller's action is already in the space's own range.
        object raw_action = co_await std::move(computing);
        processed_action = co_await process_action(self, sim_sensors, korva_obs, raw_action,
                                                   sim_action_mask, nb::bool_(false));
    } else {
        object engine = read_attr(self, KV_ATTR(onnx_engine));
        if (engine.is_none())
            raise_text(PyExc_RuntimeError, "ONNX model not loaded for skill ",
                       method_call(skill, KV_ATTR(get_name)));
        object raw_action = model_action(self, engine, sensors_filtered);
        processed_action = co_await process_action(self, sim_sensors, korva_obs, raw_action,
                                                   sim_action_mask, nb::bool_(true));
    }

    if (truthy(return_as_teacher_dict))
        co_return processor::teacher_dict(processed_action, sensors_filtered, korva_obs);
    co_return processed_action;
}

}  // namespace
}  // namespace kv

NB_MODULE(actor_node, m) {
    using namespace kv;
    mod.set(m);
    m.attr("os") = import("os");
    m.attr("Optional") = import_attr("typing", "Optional");
    m.attr("korva_spaces") = import("korva_core.spaces");
    m.attr("logger_util") = import("korva_core.utils.logger");
    m.attr("np") = import("numpy");
    m.attr("ensure_cls_is_initialized") =
        import_attr("korva_core.decorators.ensure_is_initialized", "ensure_cls_is_initialized");
    m.attr("SkillProcessorContext") =
        import_attr("korva_core.networking.config.skill_processor_context", "SkillProcessorContext");
    m.attr("make_np_array") = import_attr("korva_core.utils.space_utils", "make_np_array");
    m.attr("GraphRuntime") = import_attr("korva_inference.graph_runtime", "GraphRuntime");
    m.attr("BaseSkillProcessor") = import_attr("korva_inference.node_common", "BaseSkillProcessor");
    bind_module_logger(m);

    def_function(m, "_space_type_name", &space_type_name, arg("action_space"));

    object actor_node =
        ClassBuilder(m, "ActorNode")
            .method("__init__", &construct, arg("context"))
            .coroutine<&init>("init")
            .method("_ActorNode__load_onnx_model", &load_onnx_model)
            .method("_decode_action_dist_inputs", &decode, arg("action_dist_inputs"),
                    arg("action_space"), arg("offset") = 0)
            .coroutine<&execute>("_execute", arg("sim_sensors"), arg("sim_action_mask") = nb::none(),
                    arg("explore") = false, arg("is_coordinated") = false,
                    arg("previous_action") = nb::none(),
                    arg("return_as_teacher_dict") = false)
            .build({nb::borrow(m.attr("BaseSkillProcessor"))});
    m.attr("ActorNode") = m.attr("ensure_cls_is_initialized")(actor_node);
}
