// ActorNode: the processor of a learned skill or a controller. A learned
// skill's decision comes from its ONNX model, masked and decoded into an
// action of the skill's action space; a controller's from its controller.
#include "core/actor.hpp"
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

// The agent's init() while the agent is not initialised; a null object
// otherwise. Made outside init's frame, which then holds no reference to the
// agent across the suspension.
object agent_initialisation(handle self) {
    object agent = self.attr(KV_ID(context)).attr(KV_ID(agent));
    if (truthy(agent.attr(KV_ID(is_initialized)))) return object();
    return agent.attr(KV_ID(init))();
}

Coro init(object self) {
    try {
        if (object initialising = agent_initialisation(self)) co_await std::move(initialising);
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

}  // namespace
}  // namespace kv

NB_MODULE(actor_node, m) {
    using namespace kv;
    share_nanobind_state();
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
            .method("_decode_action_dist_inputs", &actor::decode, arg("action_dist_inputs"),
                    arg("action_space"), arg("offset") = 0)
            .coroutine<&actor::execute>("_execute", arg("sim_sensors"), arg("sim_action_mask") = nb::none(),
                    arg("explore") = false, arg("is_coordinated") = false,
                    arg("previous_action") = nb::none(),
                    arg("return_as_teacher_dict") = false)
            .build({nb::borrow(m.attr("BaseSkillProcessor"))});
    actor::capture_own_functions(actor_node);
    m.attr("ActorNode") = m.attr("ensure_cls_is_initialized")(actor_node);
}
