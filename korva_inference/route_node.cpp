// RouteNode: the processor of a selector. It owns one child processor per
// child skill, runs its own model to choose a child at each step and hands
// the step to that child.
#include "core/arrays.hpp"
#include "core/classes.hpp"
#include "core/coro.hpp"
#include "core/model_files.hpp"
#include "core/processor.hpp"
#include "core/route.hpp"

namespace kv {
namespace {

using namespace nb::literals;

// Implements the processor for selector skills. Construction gives the children the selector's
// sensor space and sizes the action space to their number; init then runs the base steps, loads
// the selector's model and builds the child processors through `create_actor_node`, which may
// build further selectors in turn. The position of a child in `child_skill_processors` is the
// number the selector's action uses, so child order must stay the same throughout. The per-step
// work is in route::, and this code binds it next to the lifecycle and lookup methods.
ModuleRef mod;

object skill_of(handle self) { return read_attr(read_attr(self, KV_ID(context)), KV_ID(skill)); }

// --- construction -------------------------------------------------------------------

void construct(handle self, handle context) {
    // Comes first because the code below reads `sim_sensor_space` from self and does not set it.
    processor::construct(self, context);
    object skill = context.attr(KV_ID(skill));
    int is_selector = PyObject_IsInstance(skill.ptr(), mod.attr(KV_ID(SkillSelector)).ptr());
    if (is_selector < 0) throw nb::python_error();
    // Refuses a wrong skill before the agent's nodes or the skill's action space are changed
    // below.
    if (!is_selector)
        raise_text(PyExc_Exception, "RouteNode must be used with a SkillSelector, got ",
                   skill.attr(KV_ID(get_name))(), ", ", nb::borrow(skill.type()));

    // Every child skill sees the selector's raw sensors.
    object agent = context.attr(KV_ID(agent));
    // This changes the child skills held by the agent, not copies of them. It happens at
    // construction, so it is in place before init builds processors on those same skills.
    object sim_sensor_space = self.attr(KV_ID(sim_sensor_space));
    for (handle child_skill_name : skill.attr(KV_ID(get_children))())
        agent.attr(KV_ID(get_node_by_name))(child_skill_name)
            .attr(KV_ID(set_sim_sensor_space))(sim_sensor_space);

    // The selector's action is the index of a child.
    object action_space = mod.attr(KV_ID(korva_spaces))
                              .attr(KV_ID(Discrete))(nb::len(skill.attr(KV_ID(get_children))()));
    // Three children give Discrete(3), with actions 0, 1 and 2 as positions in the child list. The
    // space is stored on the skill as well, because `get_action_space` reads it from there and not
    // from the processor.
    self.attr(KV_ID(action_space)) = action_space;
    skill.attr(KV_ID(set_action_space))(action_space);

    // Lookups made before init completes find an empty list and return None.
    self.attr(KV_ID(child_skill_processors)) = nb::list();
    self.attr(KV_ID(onnx_engine)) = nb::none();
}

// --- initialisation -----------------------------------------------------------------

// Build every child concurrently; results keep the order of the children.
object gather_children_builds(handle context, handle skill) {
    // Imported on use, because nodesmith in turn imports this module to build selectors.
    object create_actor_node = import_attr("korva_inference.nodesmith", "create_actor_node");
    object agent = context.attr(KV_ID(agent));
    nb::list builds;
    for (handle child_skill_name : skill.attr(KV_ID(get_children))()) {
        object child_skill = agent.attr(KV_ID(get_node_by_name))(child_skill_name);
        // A child shares the agent, network manager and validating flag of its parent, but is
        // always built with training off.
        object child_context = mod.attr(KV_ID(SkillProcessorContext))(
            "agent"_a = agent, "skill"_a = child_skill,
            "network_mgr"_a = context.attr(KV_ID(network_mgr)), "is_training"_a = false,
            "is_validating"_a = context.attr(KV_ID(is_validating)));
        builds.append(create_actor_node(child_context));
    }
    // gather returns results in argument order, whichever build finishes first, so result i
    // belongs to action i. The first failing build raises from the await, and gather does not
    // cancel the others. With no children the result is an empty list.
    return mod.attr(KV_ID(asyncio)).attr(KV_ID(gather))(*builds);
}

Coro build_children(object self, object context, object skill) {
    object building = gather_children_builds(context, skill);
    object children = co_await std::move(building);
    // Stored only when every build has succeeded; after a failure the attribute keeps its earlier
    // value.
    self.attr(KV_ID(child_skill_processors)) = children;
    co_return nb::none();
}

// Runs the base steps, the model load and the child builds strictly in turn. A model that fails to
// load stops init before any child build is started.
Coro init(object self) {
    try {
        co_await processor::init(self);
        Kept context = object(self.attr(KV_ID(context)));
        Kept skill = object(context.attr(KV_ID(skill)));
        model_files::load_skill_model(self, mod, skill, model_files::selector);
        co_await build_children(self, context, skill);
    } catch (nb::python_error &e) {
        // Whatever stopped it (the base steps, the model, a child, a
        // cancellation), an initialisation that did not finish leaves the
        // processor uninitialised, even after the base steps marked it.
        while_handling(e, [&] { self.attr(KV_ID(_is_initialized)) = false; });
        // Passes on the same error, so `create_actor_node` can log it and wrap it with the skill's
        // name.
        throw;
    }
    // Written last, so a True left by this coroutine also covers the model and the children, not
    // just the base steps.
    self.attr(KV_ID(_is_initialized)) = true;
    co_return nb::none();
}

object gather_children_resets(handle self) {
    // Calls reset() on each child in list order and collects the awaitables; gather then waits for
    // them together.
    nb::list resets;
    for (handle child : self.attr(KV_ID(child_skill_processors)))
        resets.append(child.attr(KV_ID(reset))());
    return mod.attr(KV_ID(asyncio)).attr(KV_ID(gather))(*resets);
}

// Children are reset before the selector itself. If a child's reset raises, the base reset is not
// reached and the selector keeps its own state.
Coro reset(object self) {
    object resetting = gather_children_resets(self);
    co_await std::move(resetting);
    co_await processor::reset(self);
    co_return nb::none();
}

// --- accessors ----------------------------------------------------------------------

object child_by_index(handle self, handle index) {
    object position = integer_argument(index, "index");
    object children = self.attr(KV_ID(child_skill_processors));
    Py_ssize_t i = PyLong_AsSsize_t(position.ptr());
    // -1 is both a valid conversion and the error marker, so the pending error decides. An integer
    // too large for Py_ssize_t, such as 2**70, raises OverflowError; that is cleared and answered
    // with None like any other index out of range.
    if (i == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
        PyErr_Clear();
        return nb::none();
    }
    // With three children, 0 to 2 are found, while 3 and -1 give None. Negative numbers do not
    // count from the end as they would in a Python list.
    if (i < 0 || i >= (Py_ssize_t) nb::len(children)) return nb::none();
    return children[nb::int_(i)];
}

object child_by_name(handle self, handle name) {
    // The exact check also turns away subclasses of str.
    if (!PyUnicode_CheckExact(name.ptr())) raise_argument_type("name", "str", name);
    // Compares with the name each child reports for its skill, not with `get_name`, which may come
    // from the context. The first match wins if two children share a name.
    for (handle child : self.attr(KV_ID(child_skill_processors)))
        if (object(child.attr(KV_ID(get_skill_name))()).equal(name)) return nb::borrow(child);
    return nb::none();
}

}  // namespace
}  // namespace kv

NB_MODULE(route_node, m) {
    using namespace kv;
    share_nanobind_state();
    // Construction, init and reset look up classes and modules through `mod`, so it must be set
    // before any of them runs.
    mod.set(m);
    m.attr("asyncio") = import("asyncio");
    m.attr("os") = import("os");
    m.attr("np") = import("numpy");
    m.attr("korva_spaces") = import("korva_core.spaces");
    m.attr("space_utils") = import("korva_core.utils.space_utils");
    m.attr("logger_util") = import("korva_core.utils.logger");
    // Read by name at construction for the type check, so this attribute has to exist under this
    // spelling.
    m.attr("SkillSelector") = import_attr("korva_core", "SkillSelector");
    m.attr("ensure_cls_is_initialized") =
        import_attr("korva_core.decorators.ensure_is_initialized", "ensure_cls_is_initialized");
    m.attr("SkillProcessorContext") =
        import_attr("korva_core.networking.config.skill_processor_context", "SkillProcessorContext");
    m.attr("GraphRuntime") = import_attr("korva_inference.graph_runtime", "GraphRuntime");
    m.attr("BaseSkillProcessor") = import_attr("korva_inference.node_common", "BaseSkillProcessor");
    bind_module_logger(m);

    // Methods not listed here, such as `execute` and `is_done`, are inherited from
    // BaseSkillProcessor, passed as the base to build().
    object route_node =
        ClassBuilder(m, "RouteNode")
            .method("__init__", &construct, arg("context"))
            .coroutine<&init>("init")
            .coroutine<&reset>("reset")
            .method("get_skill_name",
                    [](handle self) { return skill_of(self).attr(KV_ID(get_name))(); })
            .method("get_action_space",
                    [](handle self) { return skill_of(self).attr(KV_ID(get_action_space))(); })
            .method("get_child_skill_processors",
                    [](handle self) { return self.attr(KV_ID(child_skill_processors)); })
            .method("get_child_processor_by_index", &child_by_index, arg("index"))
            .method("get_child_processor_by_name", &child_by_name, arg("name"))
            .method("_get_selector_action",
                    [](handle self, object sensors_filtered, object sim_action_mask) {
                        // Checked during the call itself, before a coroutine exists, so a bad
                        // argument raises at once and not at the await.
                        route::check_sensors_filtered(sensors_filtered);
                        // The coroutine can outlive this call, so it is given an owned reference
                        // to the processor instead of the bare handle.
                        return spawn("RouteNode._get_selector_action",
                                     route::get_selector_action(nb::borrow(self), sensors_filtered,
                                                         sim_action_mask));
                    },
                    arg("sensors_filtered"), arg("sim_action_mask") = nb::none())
            .coroutine<&route::process_sim_sensors>("process_sim_sensors", arg("obs"), arg("sim_action_mask") = nb::none(),
                    arg("previous_action") = nb::none())
            .coroutine<&route::compute_action_mask>("compute_action_mask", arg("korva_obs"), arg("sim_action_mask"), arg("previous_action"))
            .coroutine<&route::process_action>("process_action", arg("sim_sensors"), arg("korva_obs"), arg("action"),
                    arg("sim_action_mask") = nb::none(), arg("unsquash_action") = false)
            .coroutine<&route::execute>("_execute", arg("sim_sensors"), arg("sim_action_mask") = nb::none(),
                    arg("explore") = false, arg("is_coordinated") = false,
                    arg("previous_action") = nb::none(),
                    arg("return_as_teacher_dict") = false)
            .build({nb::borrow(m.attr("BaseSkillProcessor"))});
    // Captures from the class as built, before the decorator is applied to it.
    route::capture_own_functions(route_node);
    // The module's RouteNode is whatever the decorator returns, and that is the class
    // `create_actor_node` imports and constructs.
    m.attr("RouteNode") = m.attr("ensure_cls_is_initialized")(route_node);
}
