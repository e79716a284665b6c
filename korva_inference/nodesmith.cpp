// The node factory: maps a skill's kind to its processor class, builds the
// processor on the context and awaits its initialisation.
#include "core/classes.hpp"
#include "core/coro.hpp"

namespace kv {
namespace {

// Turns a context into a ready processor. `create_actor_node` picks a class from the skill's kind,
// constructs it on the context and awaits its init, so the caller receives a processor only once
// that has finished. Failures in construction or init are logged and raised again as RuntimeError,
// while a refused skill kind reaches the caller unwrapped.
ModuleRef mod;

// The processor class for this skill, by the first rule that applies;
// coordinated kinds and unknown objects are refused here.
object choose_processor_class(handle skill, handle route_node, handle actor_node) {
    const bool controller = truthy(skill.attr(KV_ID(is_controller))());
    auto is_a = [&](handle cls_name) {
        // PyObject_IsInstance gives -1 when the check itself raised, which must not be read as
        // true or false. The class is looked up on the module at each check.
        int r = PyObject_IsInstance(skill.ptr(), mod.attr(cls_name).ptr());
        if (r < 0) throw nb::python_error();
        return r == 1;
    };
    // Deferred, so the skill is asked for its name only in the branch that is taken.
    auto name = [&] { return skill.attr(KV_ID(get_name))(); };
    handle logger_name = KV_ID(logger);
    object logger = mod.attr(logger_name);

    // Controller rules come first. A controller that is also a coordinated set therefore gets the
    // ActorNode class and never reaches the refusals below.
    if (controller && is_a(KV_ID(SkillSelector))) {
        log_info(logger, text("Creating RouteNode for selector controller: ", name()));
        return nb::borrow(route_node);
    }
    if (controller) {
        log_info(logger, text("Creating ActorNode for controller: ", name()));
        return nb::borrow(actor_node);
    }
    if (is_a(KV_ID(SkillSelector))) {
        log_info(logger, text("Creating RouteNode for selector: ", name()));
        return nb::borrow(route_node);
    }
    // Tested ahead of the general Skill rule, so an object that is an instance of both is refused
    // instead of getting an ActorNode.
    if (is_a(KV_ID(SkillCoordinatedSet)))
        raise_text(PyExc_NotImplementedError,
                   "Graph runtime for SkillCoordinatedSet is not yet implemented. Skill: ", name());
    if (is_a(KV_ID(SkillCoordinatedPopulation)))
        raise_text(PyExc_NotImplementedError,
                   "Graph runtime for SkillCoordinatedPopulation is not yet implemented. Skill: ",
                   name());
    if (is_a(KV_ID(Skill))) {
        log_info(logger, text("Creating ActorNode for skill: ", name()));
        return nb::borrow(actor_node);
    }
    raise_text(PyExc_ValueError, "Unsupported skill type for Graph runtime: ", type_name_of(skill),
               ". Skill: ", name());
}

Coro create_actor_node(object context) {
    // Imported at call time. The route_node module also imports nodesmith from inside a function,
    // so neither needs the other while loading.
    object route_node = import_attr("korva_inference.route_node", "RouteNode");
    object actor_node = import_attr("korva_inference.actor_node", "ActorNode");
    Kept skill = object(context.attr(KV_ID(skill)));
    // Outside the try, so NotImplementedError and ValueError from the choice keep their types.
    object cls = choose_processor_class(skill, route_node, actor_node);
    // Dropped before the await, so the suspended coroutine does not hold on to the classes.
    route_node.reset();
    actor_node.reset();
    try {
        Kept processor = cls(context);
        cls.reset();
        object initialising = processor.attr(KV_ID(init))();
        co_await std::move(initialising);
        log_info(mod.logger(), text("Successfully created and initialized skill processor for: ",
                                    skill.attr(KV_ID(get_name))()));
        co_return processor;
    } catch (nb::python_error &e) {
        // Errors that is_exception rejects pass through with no log entry and no wrapping.
        if (!is_exception(e)) throw;
        while_handling(e, [&] {
            object error_text = to_str(e.value());
            log_error(mod.logger(), text("Failed to create skill processor for ",
                                         skill.attr(KV_ID(get_name))(), ": ", error_text));
            // Keeps the first error as the cause and repeats its text. If init of skill "walk"
            // fails with "bad shape", the message is "Failed to create actor node for walk: bad
            // shape". When "walk" is a child of a selector, the selector's own build adds its
            // prefix in front of that message.
            raise_from(PyExc_RuntimeError,
                       text("Failed to create actor node for ", skill.attr(KV_ID(get_name))(),
                            ": ", error_text),
                       e);
        });
    }
}

}  // namespace
}  // namespace kv

NB_MODULE(nodesmith, m) {
    using namespace kv;
    share_nanobind_state();
    mod.set(m);
    object core = import("korva_core");
    // choose_processor_class finds these classes through the module by name, so each must be set
    // here.
    for (const char *name : {"Skill", "SkillCoordinatedPopulation", "SkillCoordinatedSet", "SkillSelector"})
        m.attr(name) = core.attr(name);
    m.attr("SkillProcessorContext") =
        import_attr("korva_core.networking.config.skill_processor_context", "SkillProcessorContext");
    m.attr("BaseSkillProcessor") = import_attr("korva_inference.node_common", "BaseSkillProcessor");
    bind_module_logger(m);

    // Returns the spawned coroutine, not a processor; callers must await it or pass it to gather.
    def_function(m, "create_actor_node",
                 [](object context) { return spawn("create_actor_node", create_actor_node(context)); },
                 arg("context"));
}
