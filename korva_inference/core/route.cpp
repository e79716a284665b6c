/*
 * Runs a selector node: a model picks one of the node's child processors, and that child then
 * produces the action. execute takes the sensors through the pipeline, gets a choice from the
 * masked model output, lets a teacher transform it, and runs the chosen child on the raw sensors.
 * Steps that an instance has not overridden are called directly in C++, others through the Python
 * method; capture_own_functions records what that test compares against. The public functions are
 * plain wrappers that move their arguments into a coroutine body, whose frame then owns them.
 */
#include "core/route.hpp"

#include "core/actor.hpp"
#include "core/classes.hpp"
#include "core/dispatch.hpp"
#include "core/masks.hpp"
#include "core/processor.hpp"
#include "core/runtime.hpp"

namespace kv::route {

using namespace nb::literals;

namespace {

// korva_inference.route_node, imported once.
handle module() {
    static PyObject *found = nullptr;
    // If the import fails, the slot stays null and the next call tries again.
    return made_once(found, [] { return import("korva_inference.route_node"); });
}

// RouteNode's own step functions, captured when its module builds the class.
OwnFunction own_process_sim_sensors{"process_sim_sensors"};
OwnFunction own_compute_action_mask{"compute_action_mask"};
OwnFunction own_get_selector_action{"_get_selector_action"};
OwnFunction own_execute{"_execute"};

object skill_of(handle self) { return read_attr(read_attr(self, KV_ID(context)), KV_ID(skill)); }

}  // namespace

// Each recorded function guards one shortcut: own_process_sim_sensors in the sensor pipeline,
// own_compute_action_mask in the mask steps, own_get_selector_action in execute_body and
// own_execute in child_step. A new step with a direct C++ path needs its own record captured here
// as well.
void capture_own_functions(handle cls) {
    own_process_sim_sensors.capture(cls);
    own_compute_action_mask.capture(cls);
    own_get_selector_action.capture(cls);
    own_execute.capture(cls);
}

// --- selection and execution ------------------------------------------------------------

namespace {

// The skill name is looked up only on failure, so the normal path costs one attribute read.
void refuse_without_model(handle self) {
    if (read_attr(self, KV_ID(onnx_engine)).is_none())
        raise_text(PyExc_RuntimeError, "ONNX model not loaded for selector skill ",
                   method_call(skill_of(self), KV_ID(get_name)));
}

// The child with the highest probability of the masked softmax.
object choose_child(handle engine, handle sensors_filtered) {
    object obs = processor::observation_array(sensors_filtered);
    // The same mask is used twice: as an input to the engine, and again when the choice is made
    // from the logits.
    object action_mask = processor::model_mask(sensors_filtered);
    object action_dist_inputs = runtime::action_dist_inputs(engine, obs, action_mask);
    object logits = processor::first_row(action_dist_inputs);
    return masks::selector_choice(logits, action_mask);
}

}  // namespace

namespace {

Coro get_selector_action_body(object self, object sensors_filtered, object sim_action_mask) {
    // execute_body makes this check too, but get_selector_action can also be called without it.
    refuse_without_model(self);
    co_return choose_child(read_attr(self, KV_ID(onnx_engine)), sensors_filtered);
}

}  // namespace

Coro get_selector_action(object self, object sensors_filtered, object sim_action_mask) {
    return get_selector_action_body(std::move(self), std::move(sensors_filtered),
                                    std::move(sim_action_mask));
}

void check_sensors_filtered(handle sensors_filtered) {
    // The exact check refuses dict subclasses too: an OrderedDict raises "Argument
    // 'sensors_filtered' has incorrect type (expected dict, got OrderedDict)".
    if (!PyDict_CheckExact(sensors_filtered.ptr()))
        raise_argument_type("sensors_filtered", "dict", sensors_filtered);
}

namespace {

// `self.compute_action_mask(...)`, through the instance.
Coro action_mask(object self, object korva_obs, object sim_action_mask, object previous_action) {
    // Skips the Python call while the instance still uses the class's own method. An override on a
    // subclass fails this test and is reached through the look-up below.
    if (runs_own(self, own_compute_action_mask))
        co_return co_await compute_action_mask(self, korva_obs, sim_action_mask, previous_action);
    co_return co_await method_call(self, KV_ID(compute_action_mask), korva_obs, sim_action_mask,
                                   previous_action);
}

}  // namespace

namespace {

Coro process_sim_sensors_body(object self, object obs, object sim_action_mask,
                              object previous_action) {
    // The last argument pairs the C++ function with its record, so the shared pipeline can make
    // the same choice between the direct and the Python call.
    object pair = co_await processor::process_sim_sensors_with(
        self, obs, sim_action_mask, previous_action,
        {&compute_action_mask, &own_compute_action_mask});
    auto [filtered, transformed] = unpack_pair(pair);
    // Dropped before the next suspension, because a reference held only by the C++ frame is hidden
    // from the garbage collector. The two elements are moved into Kept variables, since they are
    // needed after the await.
    pair.reset();
    Kept filtered_obs = std::move(filtered), korva_obs = std::move(transformed);
    object mask = co_await action_mask(self, korva_obs, sim_action_mask, previous_action);
    // The mask can be stored only now, as it is computed from the transformed observation. It goes
    // into the filtered object itself, which is returned as the first element, not into a copy.
    filtered_obs[KV_ID(action_mask)] = mask;
    co_return nb::make_tuple(filtered_obs, korva_obs);
}

}  // namespace

Coro process_sim_sensors(object self, object obs, object sim_action_mask, object previous_action) {
    return process_sim_sensors_body(std::move(self), std::move(obs), std::move(sim_action_mask),
                                    std::move(previous_action));
}

namespace {

Coro compute_action_mask_body(object self, object korva_obs, object sim_action_mask,
                              object previous_action) {
    // Read from the Python module on each call, so a replacement of `space_utils` there takes
    // effect.
    Kept space_utils = read_attr(module(), KV_ID(space_utils));
    Kept selector_mask = method_call(space_utils, KV_ID(compute_selector_action_mask),
        skill_of(self), previous_action);
    object teacher_mask;
    // An empty result from teacher_call means there is nothing to await. `masking` is moved into
    // the await so that no reference to it stays in this frame while suspended.
    if (object masking = processor::teacher_call(self, KV_ID(compute_action_mask), korva_obs,
                                                 previous_action))
        teacher_mask = co_await std::move(masking);
    // No teacher call and a teacher that answers None are treated alike: the node's
    // `no_action_mask` stands in, so the combination below has two masks in either case.
    if (!teacher_mask || teacher_mask.is_none())
        teacher_mask = read_attr(self, KV_ID(no_action_mask));

    selector_mask = masks::base_for_combine(selector_mask);
    teacher_mask = masks::base_for_combine(teacher_mask);
    // The selector mask sets the length: with a selector mask of size 5, the teacher's mask is
    // aligned to 5, never the other way round. This has to come after both conversions and before
    // combine_masks.
    teacher_mask = masks::base_align_length(teacher_mask, read_attr(selector_mask, KV_ID(size)));
    object total_mask =
        method_call(space_utils, KV_ID(combine_masks), selector_mask, teacher_mask);
    // The conversion for the model comes last, on the combined mask; the steps before it work on
    // the base form.
    co_return masks::base_for_onnx(total_mask);
}

}  // namespace

Coro compute_action_mask(object self, object korva_obs, object sim_action_mask,
                         object previous_action) {
    return compute_action_mask_body(std::move(self), std::move(korva_obs),
                                    std::move(sim_action_mask), std::move(previous_action));
}

namespace {

object chosen_child(handle self, handle choice) {
    // An ordinary Python item look-up, so a choice the container does not hold raises the
    // container's own error.
    return read_attr(self, KV_ID(child_skill_processors))[choice];
}

// The chosen child's _execute on the raw sensors, with exploration off and no
// previous action, and `return_as_teacher_dict` passed on when it is given
// (not null). ActorNode's and RouteNode's own steps are run here directly
// while the child's `_execute` is one of them. The child is a parameter, so that
// the collector sees it while the step is suspended.
Coro child_step(object child, object sim_sensors, object sim_action_mask,
                object return_as_teacher_dict) {
    // Must be noted before the next line fills in the default, after which an omitted argument
    // looks the same as an explicit False.
    const bool given = bool(return_as_teacher_dict);
    if (!given) return_as_teacher_dict = nb::bool_(false);
    if (actor::runs_own_execute(child))
        co_return co_await actor::execute(child, sim_sensors, sim_action_mask, nb::bool_(false),
                                          nb::bool_(false), nb::none(), return_as_teacher_dict);
    // The child may itself be a selector; the call then re-enters execute in this namespace, one
    // level further down. The positional values after the mask are explore, is_coordinated and
    // previous_action.
    if (runs_own(child, own_execute))
        co_return co_await execute(child, sim_sensors, sim_action_mask, nb::bool_(false),
                                   nb::bool_(false), nb::none(), return_as_teacher_dict);
    // An overriding `_execute` may not accept `return_as_teacher_dict`, so the keyword is left out
    // when the caller gave none.
    if (!given)
        co_return co_await method_call(child, KV_ID(_execute), sim_sensors, sim_action_mask,
                                       "explore"_a = false, "is_coordinated"_a = false,
                                       "previous_action"_a = nb::none());
    co_return co_await method_call(child, KV_ID(_execute), sim_sensors, sim_action_mask,
                                   "explore"_a = false, "is_coordinated"_a = false,
                                   "previous_action"_a = nb::none(),
                                   "return_as_teacher_dict"_a = return_as_teacher_dict);
}

}  // namespace

namespace {

Coro process_action_body(object self, object sim_sensors, object korva_obs, object action,
                         object sim_action_mask, object unsquash_action) {
    Kept processed_selector_action = co_await processor::process_action(
        self, sim_sensors, korva_obs, action, sim_action_mask, unsquash_action);
    // The processed selector action, not the raw `action`, picks the child. The empty object()
    // means "not given", so an overridden `_execute` is called without the teacher keyword.
    object child_action = co_await child_step(chosen_child(self, processed_selector_action),
                                              sim_sensors, sim_action_mask, object());
    co_return nb::make_tuple(child_action, processed_selector_action);
}

}  // namespace

Coro process_action(object self, object sim_sensors, object korva_obs, object action,
                    object sim_action_mask, object unsquash_action) {
    return process_action_body(std::move(self), std::move(sim_sensors), std::move(korva_obs),
                               std::move(action), std::move(sim_action_mask),
                               std::move(unsquash_action));
}

namespace {

// The teacher's version of the choice: element 1 of a tuple, else the value,
// made an int.
object teacher_choice(handle transformed) {
    // For example, (state, 2.0) gives 2 and a bare 3 gives 3. A tuple with fewer than two elements
    // raises IndexError, and a value int() cannot convert raises its error.
    object choice = PyTuple_Check(transformed.ptr()) ? object(transformed[nb::int_(1)])
                                                      : nb::borrow(transformed);
    PyObject *as_int = PyNumber_Long(choice.ptr());
    if (!as_int) throw nb::python_error();
    return nb::steal(as_int);
}

}  // namespace

namespace {

Coro execute_body(object self, object sim_sensors, object sim_action_mask, object explore,
                  object is_coordinated, object previous_action, object return_as_teacher_dict) {
    // Checked first, so that a node without a model fails before any sensor processing runs.
    refuse_without_model(self);
    object pair = co_await processor::run_sensor_pipeline(
        self, sim_sensors, sim_action_mask, previous_action, own_process_sim_sensors,
        &process_sim_sensors);
    auto [filtered, transformed] = unpack_pair(pair);
    pair.reset();
    Kept sensors_filtered = std::move(filtered), korva_obs = std::move(transformed);
    Kept selector_action;
    if (runs_own(self, own_get_selector_action)) {
        // The direct path checks the type itself, as no Python call stands in between; an
        // overriding method receives whatever the pipeline produced.
        check_sensors_filtered(sensors_filtered);
        selector_action = co_await get_selector_action(self, sensors_filtered, sim_action_mask);
    } else {
        object choosing = method_call(self, KV_ID(_get_selector_action), sensors_filtered,
                                      sim_action_mask);
        // Moving the awaitable leaves `choosing` empty, so the frame keeps no extra reference to
        // it during the suspension.
        selector_action = co_await std::move(choosing);
    }

    // Without a teacher transform the selector's choice is used as it is; only a transformed
    // choice goes through the int conversion.
    Kept teacher_action = object(selector_action);
    if (object transforming =
            processor::teacher_call(self, KV_ID(transform_action), korva_obs, selector_action))
        teacher_action = teacher_choice(co_await std::move(transforming));

    // For a skill group the choice itself is the result: no child runs, and
    // `return_as_teacher_dict` has no effect.
    if (truthy(read_attr(read_attr(self, KV_ID(context)), KV_ID(for_skill_group))))
        co_return teacher_action;

    // The child runs on the raw sensors, with exploration off and no previous action.
    object child_action = co_await child_step(chosen_child(self, teacher_action), sim_sensors,
                                              sim_action_mask, return_as_teacher_dict);

    if (truthy(return_as_teacher_dict)) {
        // A child that honoured the flag already returned a dict, which is extended in place. With
        // nested selectors the outer one writes last: if the inner chose 0 and the outer 2,
        // `top_selector_action` ends up as 2.
        if (PyDict_Check(child_action.ptr())) {
            child_action[KV_ID(top_selector_action)] = teacher_action;
        } else {
            // A bare action is wrapped here, using this node's filtered sensors and observation,
            // not the child's.
            nb::dict result = processor::teacher_dict(child_action, sensors_filtered, korva_obs);
            result["top_selector_action"] = teacher_action;
            co_return result;
        }
    }
    co_return child_action;
}

}  // namespace

Coro execute(object self, object sim_sensors, object sim_action_mask, object explore,
             object is_coordinated, object previous_action, object return_as_teacher_dict) {
    return execute_body(std::move(self), std::move(sim_sensors), std::move(sim_action_mask),
                        std::move(explore), std::move(is_coordinated), std::move(previous_action),
                        std::move(return_as_teacher_dict));
}

}  // namespace kv::route
