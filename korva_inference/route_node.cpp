// RouteNode: the processor of a selector. It owns one child processor per
// child skill, runs its own model to choose a child at each step and hands
// the step to that child.
#include "core/actor.hpp"
#include "core/arrays.hpp"
#include "core/classes.hpp"
#include "core/coro.hpp"
#include "core/masks.hpp"
#include "core/model_files.hpp"
#include "core/processor.hpp"
#include "core/runtime.hpp"

namespace kv {
namespace {

using namespace nb::literals;

ModuleRef mod;

// RouteNode's own step functions, as its class binds them (kept for the life
// of the process). While `self.<name>` still resolves to one of them, the
// step runs its coroutine here directly, which is what the call through the
// instance would run.
struct OwnFunctions {
    PyObject *process_sim_sensors = nullptr;
    PyObject *compute_action_mask = nullptr;
    PyObject *get_selector_action = nullptr;
    PyObject *execute = nullptr;
} own;

object skill_of(handle self) { return read_attr(read_attr(self, KV_ATTR(context)), KV_ATTR(skill)); }

// --- construction -------------------------------------------------------------------

void construct(handle self, handle context) {
    processor::construct(self, context);
    object skill = context.attr(KV_ID(skill));
    int is_selector = PyObject_IsInstance(skill.ptr(), mod.attr(KV_ID(SkillSelector)).ptr());
    if (is_selector < 0) throw nb::python_error();
    if (!is_selector)
        raise_text(PyExc_Exception, "RouteNode must be used with a SkillSelector, got ",
                   skill.attr(KV_ID(get_name))(), ", ", nb::borrow(skill.type()));

    // Every child skill sees the selector's raw sensors.
    object agent = context.attr(KV_ID(agent));
    object sim_sensor_space = self.attr(KV_ID(sim_sensor_space));
    for (handle child_skill_name : skill.attr(KV_ID(get_children))())
        agent.attr(KV_ID(get_node_by_name))(child_skill_name)
            .attr(KV_ID(set_sim_sensor_space))(sim_sensor_space);

    // The selector's action is the index of a child.
    object action_space = mod.attr(KV_ID(korva_spaces))
                              .attr(KV_ID(Discrete))(nb::len(skill.attr(KV_ID(get_children))()));
    self.attr(KV_ID(action_space)) = action_space;
    skill.attr(KV_ID(set_action_space))(action_space);

    self.attr(KV_ID(child_skill_processors)) = nb::list();
    self.attr(KV_ID(onnx_engine)) = nb::none();
}

// --- initialisation -----------------------------------------------------------------

// Build every child concurrently; results keep the order of the children.
Coro build_children(object self, object context, object skill) {
    object create_actor_node = import_attr("korva_inference.nodesmith", "create_actor_node");
    object agent = context.attr(KV_ID(agent));
    nb::list builds;
    for (handle child_skill_name : skill.attr(KV_ID(get_children))()) {
        object child_skill = agent.attr(KV_ID(get_node_by_name))(child_skill_name);
        object child_context = mod.attr(KV_ID(SkillProcessorContext))(
            "agent"_a = agent, "skill"_a = child_skill,
            "network_mgr"_a = context.attr(KV_ID(network_mgr)), "is_training"_a = false,
            "is_validating"_a = context.attr(KV_ID(is_validating)));
        builds.append(create_actor_node(child_context));
    }
    self.attr(KV_ID(child_skill_processors)) =
        co_await mod.attr(KV_ID(asyncio)).attr(KV_ID(gather))(*builds);
    co_return nb::none();
}

Coro init(object self) {
    try {
        co_await processor::init(self);
        object context = self.attr(KV_ID(context));
        object skill = context.attr(KV_ID(skill));
        model_files::load_skill_model(self, mod, skill, model_files::selector);
        co_await build_children(self, context, skill);
    } catch (nb::python_error &e) {
        // Whatever stopped it (the base steps, the model, a child, a
        // cancellation), an initialisation that did not finish leaves the
        // processor uninitialised, even after the base steps marked it.
        while_handling(e, [&] { self.attr(KV_ID(_is_initialized)) = false; });
        throw;
    }
    self.attr(KV_ID(_is_initialized)) = true;
    co_return nb::none();
}

Coro reset(object self) {
    nb::list resets;
    for (handle child : self.attr(KV_ID(child_skill_processors)))
        resets.append(child.attr(KV_ID(reset))());
    co_await mod.attr(KV_ID(asyncio)).attr(KV_ID(gather))(*resets);
    co_await processor::reset(self);
    co_return nb::none();
}

// --- accessors ----------------------------------------------------------------------

object child_by_index(handle self, handle index) {
    object position = integer_argument(index, "index");
    object children = self.attr(KV_ID(child_skill_processors));
    Py_ssize_t i = PyLong_AsSsize_t(position.ptr());
    if (i == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
        PyErr_Clear();
        return nb::none();
    }
    if (i < 0 || i >= (Py_ssize_t) nb::len(children)) return nb::none();
    return children[nb::int_(i)];
}

object child_by_name(handle self, handle name) {
    if (!PyUnicode_CheckExact(name.ptr())) raise_argument_type("name", "str", name);
    for (handle child : self.attr(KV_ID(child_skill_processors)))
        if (object(child.attr(KV_ID(get_skill_name))()).equal(name)) return nb::borrow(child);
    return nb::none();
}

// --- selection and execution ------------------------------------------------------------

void refuse_without_model(handle self) {
    if (read_attr(self, KV_ATTR(onnx_engine)).is_none())
        raise_text(PyExc_RuntimeError, "ONNX model not loaded for selector skill ",
                   method_call(skill_of(self), KV_ATTR(get_name)));
}

// The child with the highest probability of the masked softmax.
object choose_child(handle engine, handle sensors_filtered) {
    object obs = processor::observation_array(sensors_filtered);
    object action_mask = processor::model_mask(sensors_filtered);
    object action_dist_inputs = runtime::action_dist_inputs(engine, obs, action_mask);
    object logits = processor::first_row(action_dist_inputs);
    return masks::selector_choice(logits, action_mask);
}

Coro get_selector_action(object self, object sensors_filtered, object sim_action_mask) {
    refuse_without_model(self);
    co_return choose_child(read_attr(self, KV_ATTR(onnx_engine)), sensors_filtered);
}

// The binding of _get_selector_action: it takes the filtered sensors as a dict.
void check_sensors_filtered(handle sensors_filtered) {
    if (!PyDict_CheckExact(sensors_filtered.ptr()))
        raise_argument_type("sensors_filtered", "dict", sensors_filtered);
}

Coro compute_action_mask(object self, object korva_obs, object sim_action_mask,
                         object previous_action);

// `self.compute_action_mask(...)`, through the instance.
Coro action_mask(object self, object korva_obs, object sim_action_mask, object previous_action) {
    if (resolves_to(self, KV_ATTR(compute_action_mask), own.compute_action_mask))
        co_return co_await compute_action_mask(self, korva_obs, sim_action_mask, previous_action);
    co_return co_await method_call(self, KV_ATTR(compute_action_mask), korva_obs, sim_action_mask,
                                   previous_action);
}

Coro process_sim_sensors(object self, object obs, object sim_action_mask, object previous_action) {
    object pair = co_await processor::process_sim_sensors_with(
        self, obs, sim_action_mask, previous_action,
        {&compute_action_mask, own.compute_action_mask});
    auto [filtered_obs, korva_obs] = unpack_pair(pair);
    filtered_obs[KV_ID(action_mask)] =
        co_await action_mask(self, korva_obs, sim_action_mask, previous_action);
    co_return nb::make_tuple(filtered_obs, korva_obs);
}

Coro compute_action_mask(object self, object korva_obs, object sim_action_mask,
                         object previous_action) {
    object space_utils = mod.attr(KV_ATTR(space_utils));
    object selector_mask = method_call(space_utils, KV_ATTR(compute_selector_action_mask),
        skill_of(self), previous_action);
    object teacher_mask = nb::none();
    if (object masking = processor::teacher_call(self, KV_ATTR(compute_action_mask), korva_obs,
                                                 previous_action))
        teacher_mask = co_await std::move(masking);
    if (teacher_mask.is_none()) teacher_mask = read_attr(self, KV_ATTR(no_action_mask));

    selector_mask = masks::base_for_combine(selector_mask);
    teacher_mask = masks::base_for_combine(teacher_mask);
    teacher_mask = masks::base_align_length(teacher_mask, read_attr(selector_mask, KV_ATTR(size)));
    object total_mask =
        method_call(space_utils, KV_ATTR(combine_masks), selector_mask, teacher_mask);
    co_return masks::base_for_onnx(total_mask);
}

Coro execute(object self, object sim_sensors, object sim_action_mask, object explore,
             object is_coordinated, object previous_action, object return_as_teacher_dict);

object chosen_child(handle self, handle choice) {
    return read_attr(self, KV_ATTR(child_skill_processors))[choice];
}

// The chosen child's _execute on the raw sensors, with exploration off and no
// previous action, and `return_as_teacher_dict` passed on when it is given
// (not null). ActorNode's and RouteNode's own steps are run here directly
// while the child still resolves to them. The child is a parameter, so that
// the collector sees it while the step is suspended.
Coro child_step(object child, object sim_sensors, object sim_action_mask,
                object return_as_teacher_dict) {
    object as_teacher_dict = return_as_teacher_dict ? return_as_teacher_dict : nb::bool_(false);
    if (actor::runs_own_execute(child))
        co_return co_await actor::execute(child, sim_sensors, sim_action_mask, nb::bool_(false),
                                          nb::bool_(false), nb::none(), as_teacher_dict);
    if (resolves_to(child, KV_ATTR(_execute), own.execute))
        co_return co_await execute(child, sim_sensors, sim_action_mask, nb::bool_(false),
                                   nb::bool_(false), nb::none(), as_teacher_dict);
    if (!return_as_teacher_dict)
        co_return co_await method_call(child, KV_ATTR(_execute), sim_sensors, sim_action_mask,
                                       "explore"_a = false, "is_coordinated"_a = false,
                                       "previous_action"_a = nb::none());
    co_return co_await method_call(child, KV_ATTR(_execute), sim_sensors, sim_action_mask,
                                   "explore"_a = false, "is_coordinated"_a = false,
                                   "previous_action"_a = nb::none(),
                                   "return_as_teacher_dict"_a = return_as_teacher_dict);
}

Coro process_action(object self, object sim_sensors, object korva_obs, object action,
                    object sim_action_mask, object unsquash_action) {
    object processed_selector_action = co_await processor::process_action(
        self, sim_sensors, korva_obs, action, sim_action_mask, unsquash_action);
    object child_action = co_await child_step(chosen_child(self, processed_selector_action),
                                              sim_sensors, sim_action_mask, object());
    co_return nb::make_tuple(child_action, processed_selector_action);
}

// The teacher's version of the choice: element 1 of a tuple, else the value,
// made an int.
object teacher_choice(handle transformed) {
    object choice = PyTuple_Check(transformed.ptr()) ? object(transformed[nb::int_(1)])
                                                      : nb::borrow(transformed);
    PyObject *as_int = PyNumber_Long(choice.ptr());
    if (!as_int) throw nb::python_error();
    return nb::steal(as_int);
}

Coro execute(object self, object sim_sensors, object sim_action_mask, object explore,
             object is_coordinated, object previous_action, object return_as_teacher_dict) {
    refuse_without_model(self);
    object pair;
    if (resolves_to(self, KV_ATTR(process_sim_sensors), own.process_sim_sensors))
        pair = co_await process_sim_sensors(self, sim_sensors, sim_action_mask, previous_action);
    else
        pair = co_await method_call(self, KV_ATTR(process_sim_sensors), sim_sensors,
                                    sim_action_mask, previous_action);
    auto [sensors_filtered, korva_obs] = unpack_pair(pair);
    object selector_action;
    if (resolves_to(self, KV_ATTR(_get_selector_action), own.get_selector_action)) {
        check_sensors_filtered(sensors_filtered);
        selector_action = co_await get_selector_action(self, sensors_filtered, sim_action_mask);
    } else {
        selector_action = co_await method_call(self, KV_ATTR(_get_selector_action),
                                               sensors_filtered, sim_action_mask);
    }

    object teacher_action = selector_action;
    if (object transforming =
            processor::teacher_call(self, KV_ATTR(transform_action), korva_obs, selector_action))
        teacher_action = teacher_choice(co_await std::move(transforming));

    if (truthy(read_attr(read_attr(self, KV_ATTR(context)), KV_ATTR(for_skill_group))))
        co_return teacher_action;

    // The child runs on the raw sensors, with exploration off and no previous action.
    object child_action = co_await child_step(chosen_child(self, teacher_action), sim_sensors,
                                              sim_action_mask, return_as_teacher_dict);

    if (truthy(return_as_teacher_dict)) {
        if (PyDict_Check(child_action.ptr())) {
            child_action[KV_ID(top_selector_action)] = teacher_action;
        } else {
            nb::dict result = processor::teacher_dict(child_action, sensors_filtered, korva_obs);
            result["top_selector_action"] = teacher_action;
            co_return result;
        }
    }
    co_return child_action;
}

}  // namespace
}  // namespace kv

NB_MODULE(route_node, m) {
    using namespace kv;
    share_nanobind_state();
    mod.set(m);
    m.attr("asyncio") = import("asyncio");
    m.attr("os") = import("os");
    m.attr("np") = import("numpy");
    m.attr("korva_spaces") = import("korva_core.spaces");
    m.attr("space_utils") = import("korva_core.utils.space_utils");
    m.attr("logger_util") = import("korva_core.utils.logger");
    m.attr("SkillSelector") = import_attr("korva_core", "SkillSelector");
    m.attr("ensure_cls_is_initialized") =
        import_attr("korva_core.decorators.ensure_is_initialized", "ensure_cls_is_initialized");
    m.attr("SkillProcessorContext") =
        import_attr("korva_core.networking.config.skill_processor_context", "SkillProcessorContext");
    m.attr("GraphRuntime") = import_attr("korva_inference.graph_runtime", "GraphRuntime");
    m.attr("BaseSkillProcessor") = import_attr("korva_inference.node_common", "BaseSkillProcessor");
    bind_module_logger(m);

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
                        check_sensors_filtered(sensors_filtered);
                        return spawn("RouteNode._get_selector_action",
                                     get_selector_action(nb::borrow(self), sensors_filtered,
                                                         sim_action_mask));
                    },
                    arg("sensors_filtered"), arg("sim_action_mask") = nb::none())
            .coroutine<&process_sim_sensors>("process_sim_sensors", arg("obs"), arg("sim_action_mask") = nb::none(),
                    arg("previous_action") = nb::none())
            .coroutine<&compute_action_mask>("compute_action_mask", arg("korva_obs"), arg("sim_action_mask"), arg("previous_action"))
            .coroutine<&process_action>("process_action", arg("sim_sensors"), arg("korva_obs"), arg("action"),
                    arg("sim_action_mask") = nb::none(), arg("unsquash_action") = false)
            .coroutine<&execute>("_execute", arg("sim_sensors"), arg("sim_action_mask") = nb::none(),
                    arg("explore") = false, arg("is_coordinated") = false,
                    arg("previous_action") = nb::none(),
                    arg("return_as_teacher_dict") = false)
            .build({nb::borrow(m.attr("BaseSkillProcessor"))});
    object functions = route_node.attr("__dict__");
    own.process_sim_sensors = object(functions["process_sim_sensors"]).release().ptr();
    own.compute_action_mask = object(functions["compute_action_mask"]).release().ptr();
    own.get_selector_action = object(functions["_get_selector_action"]).release().ptr();
    own.execute = object(functions["_execute"]).release().ptr();
    m.attr("RouteNode") = m.attr("ensure_cls_is_initialized")(route_node);
}
