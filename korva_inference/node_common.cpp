// BaseSkillProcessor: the base of every skill processor. Its operations live
// in the shared core (core/processor.cpp); this module binds them.
#include "core/classes.hpp"
#include "core/dispatch.hpp"
#include "core/masks.hpp"
#include "core/processor.hpp"

namespace kv {
namespace {

using namespace nb::literals;

// Binds the Python base class for skill processors. The asynchronous steps and the mask helpers
// are functions of processor:: and masks::, while the small accessors are written here and read
// through the processor's context to its skill. `_execute` is the abstract step: the base version
// only raises. Loading the module fills in its attributes first, then builds the class, and last
// hands the finished class to the two capture calls.
ModuleRef mod;

// `raise NotImplementedError`, without a message.
Coro not_implemented() {
    // The Python error has to be pending before the throw, because nb::python_error takes over the
    // error that is currently set.
    PyErr_SetNone(PyExc_NotImplementedError);
    throw nb::python_error();
    // Not reached, but its presence makes this function a coroutine, so the error is raised inside
    // the coroutine body.
    co_return nb::none();
}

// Reads the attribute afresh on each call, so a context replaced on the processor is seen by the
// next accessor.
object context_of(handle self) { return self.attr(KV_ID(context)); }
object skill_of(handle self) { return context_of(self).attr(KV_ID(skill)); }

// The arg() names and defaults form the signature Python callers see, so renaming one breaks
// keyword calls. `compute_action_mask` gives no defaults: its callers must pass both the mask and
// the previous action, even when they are None.
void bind_base_skill_processor(nb::module_ &m) {
    object cls = ClassBuilder(m, "BaseSkillProcessor")
        .method("__init__", &processor::construct, arg("context"))
        .coroutine<&processor::init>("init")
        .coroutine<&processor::process_sim_sensors>("process_sim_sensors", arg("sensors"),
                                                    arg("sim_action_mask") = nb::none(),
                                                    arg("previous_action") = nb::none())
        .coroutine<&processor::compute_action_mask>("compute_action_mask", arg("korva_obs"),
                                                    arg("sim_action_mask"), arg("previous_action"))
        .static_method("_align_mask_length", &masks::align_length, arg("mask"), arg("target_size"))
        .static_method("_format_action_mask_for_combine", &masks::format_for_combine, arg("mask"))
        .static_method("_format_action_mask_for_onnx", &masks::format_for_onnx, arg("mask"))
        .coroutine<&processor::process_action>("process_action", arg("sim_sensors"),
                                               arg("korva_obs"), arg("action"),
                                               arg("sim_action_mask") = nb::none(),
                                               arg("unsquash_action") = false)
        .coroutine<&processor::step>("step", arg("sim_sensors"), arg("sim_reward"),
                                     arg("_sim_terminated"), arg("_truncated"), arg("info"),
                                     arg("action"))
        .coroutine<&processor::reset>("reset")
        .method("is_done", [](handle self) { return self.attr(KV_ID(done)); })
        .method("execute", &processor::execute, arg("obs"), arg("sim_action_mask") = nb::none(),
                arg("explore") = false, arg("previous_action") = nb::none(),
                arg("return_as_teacher_dict") = false)
        .abstract_method("_execute",
                [](handle, object, object, object, object, object, object) {
                    // All arguments are accepted and ignored; they only fix the call shape. The
                    // caller gets what spawn makes of the coroutine, as with a real
                    // implementation.
                    return spawn("BaseSkillProcessor._execute", not_implemented());
                },
                arg("sim_sensors"), arg("sim_action_mask") = nb::none(), arg("explore") = false,
                arg("is_coordinated") = false, arg("previous_action") = nb::none(),
                arg("return_as_teacher_dict") = false)
        .method("get_name",
                [](handle self) {
                    // A name on the context wins over the skill's own. Only None falls back, so an
                    // empty string is returned as it is. `get_skill_name` skips the context and
                    // asks the skill directly, so the two can differ for one processor.
                    object name = context_of(self).attr(KV_ID(name));
                    return name.is_none() ? skill_of(self).attr(KV_ID(get_name))() : name;
                })
        .method("get_skill_name", [](handle self) { return skill_of(self).attr(KV_ID(get_name))(); })
        .method("get_skill_sensor_space", [](handle self) { return self.attr(KV_ID(observation_space)); })
        .method("get_brindavel_sensor_space",
                [](handle self) { return self.attr(KV_ID(brindavel_sensor_space)); })
        .method("get_teacher", [](handle self) { return self.attr(KV_ID(teacher)); })
        .method("get_skill", [](handle self) { return skill_of(self); })
        .method("get_action_space",
                [](handle self) { return skill_of(self).attr(KV_ID(get_action_space))(); })
        .build();
    // Both captures take the built class, so they must stay after build().
    processor::capture_own_functions(cls);
    masks::capture_own_functions(cls);
}

}  // namespace
}  // namespace kv

NB_MODULE(node_common, m) {
    using namespace kv;
    share_nanobind_state();
    mod.set(m);
    m.attr("asyncio") = import("asyncio");
    m.attr("abstractmethod") = import_attr("abc", "abstractmethod");
    object typing = import("typing");
    // Copies these typing names onto the module under the same names, so they can be imported from
    // here.
    for (const char *name : {"Dict", "Optional", "Tuple"}) m.attr(name) = typing.attr(name);
    m.attr("korva_spaces") = import("korva_core.spaces");
    m.attr("space_utils") = import("korva_core.utils.space_utils");
    m.attr("logger_util") = import("korva_core.utils.logger");
    // import_attr fetches one named attribute of the given module, so this binds `network_util`
    // itself and not the networking package.
    m.attr("network_util") = import_attr("korva_core.networking", "network_util");
    m.attr("plugin_util") = import_attr("korva_core.utils", "plugin_util");
    m.attr("SkillTeacher") = import_attr("korva_core.agent.skill.skill_teacher", "SkillTeacher");
    m.attr("SkillProcessorContext") =
        import_attr("korva_core.networking.config.skill_processor_context", "SkillProcessorContext");
    m.attr("np") = import("numpy");
    bind_module_logger(m);
    bind_base_skill_processor(m);
    def_function(m, "_direct_runs", &direct_runs);
}
