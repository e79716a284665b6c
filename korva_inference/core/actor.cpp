/*
 * Runs one inference step, from raw sensors to a processed action. The sensor pipeline yields the
 * filtered sensors and the observation; a controller or the ONNX engine turns these into a raw
 * action, and the action processing finishes it, told whether to unsquash. For decoding and action
 * processing, runs_own chooses between a direct C++ call and a call through the Python instance,
 * so overrides still take effect. That comparison relies on capture_own_functions having been
 * given the class beforehand. The model branch runs without suspending, while the pipeline, the
 * controller and the action processing are awaited.
 */
#include "core/actor.hpp"

#include "core/classes.hpp"
#include "core/decode.hpp"
#include "core/dispatch.hpp"
#include "core/masks.hpp"
#include "core/processor.hpp"
#include "core/runtime.hpp"

namespace kv::actor {

using namespace nb::literals;

namespace {

// korva_inference.actor_node, imported once.
handle module() {
    // Only the module object is cached. make_np_array is looked up on it at each use, so a
    // replacement set on the module is picked up.
    static PyObject *found = nullptr;
    return made_once(found, [] { return import("korva_inference.actor_node"); });
}

// ActorNode's own functions, captured when its module builds the class.
OwnFunction own_execute{"_execute"};
OwnFunction own_decode{"_decode_action_dist_inputs"};

// `self._decode_action_dist_inputs(logits, self.action_space)`'s action.
object decoded_action(handle self, handle logits) {
    // The direct call has to spell out offset 0, as the C++ function has no default. An override
    // is called with two arguments and applies its own default.
    object action_space = read_attr(self, KV_ID(action_space));
    object decoded = runs_own(self, own_decode)
                         ? decode(self, logits, action_space, nb::int_(0))
                         : method_call(self, KV_ID(_decode_action_dist_inputs), logits,
                                       action_space);
    // Decoding returns a pair, of which a step needs only the action.
    return unpack_pair(decoded).first;
}

// The model's raw action: run, take the first row, mask, decode.
object model_action(handle self, handle engine, handle sensors_filtered) {
    // The mask comes from the filtered sensors, not from the caller's sim_action_mask, and serves
    // twice: as an input to the engine and as a penalty on the logits. Without a mask the logits
    // go to decoding unpenalised. The row is taken before the penalty, so the penalty works on the
    // logits of a single observation.
    object obs = processor::observation_array(sensors_filtered);
    object action_mask = processor::model_mask(sensors_filtered);
    object action_dist_inputs = runtime::action_dist_inputs(engine, obs, action_mask);
    object logits = processor::first_row(action_dist_inputs);
    if (!action_mask.is_none()) logits = masks::add_mask_penalty(logits, action_mask);
    return decoded_action(self, method_call(module(), KV_ID(make_np_array), logits));
}

// The controller's compute_action for a controller skill that has one; a
// null object otherwise. Made outside the step's frame, which then holds no
// reference to the controller across the suspension.
object controller_action(handle self, handle skill, handle korva_obs, handle previous_action) {
    // A controller skill whose controller is None also gives a null object, so the step goes on to
    // the model branch. ActorNode loads no model for controller skills, so onnx_engine is still
    // None there and the step ends in the RuntimeError.
    if (!truthy(method_call(skill, KV_ID(is_controller)))) return object();
    object controller = read_attr(self, KV_ID(controller));
    if (controller.is_none()) return object();
    return method_call(controller, KV_ID(compute_action), korva_obs, previous_action);
}

}  // namespace

object decode(handle self, handle action_dist_inputs, handle action_space, handle offset) {
    return decode_action_dist_inputs(self, action_dist_inputs, action_space, offset);
}

void capture_own_functions(handle cls) {
    own_execute.capture(cls);
    own_decode.capture(cls);
}

bool runs_own_execute(handle self) { return runs_own(self, own_execute); }

namespace {

// The parameters are objects held by value, so the coroutine's frame owns them across its
// suspensions and does not depend on the caller's references.
Coro execute_body(object self, object sim_sensors, object sim_action_mask, object explore,
                  object is_coordinated, object previous_action, object return_as_teacher_dict) {
    // Through the instance; the base class's own operations are run here directly.
    object pair = co_await processor::run_sensor_pipeline(
        self, sim_sensors, sim_action_mask, previous_action, processor::own_process_sim_sensors,
        &processor::process_sim_sensors);
    // The two entries are moved into their own variables and the pair is released, so the frame
    // does not hold the tuple through the later awaits.
    auto [filtered, obs] = unpack_pair(pair);
    pair.reset();
    Kept sensors_filtered = std::move(filtered), korva_obs = std::move(obs);
    Kept skill = read_attr(read_attr(self, KV_ID(context)), KV_ID(skill));

    Kept raw_action;
    Kept unsquash;  // a controller's action is already in the space's own range
    // A null object tests false, which sends learned skills to the model branch. Both branches
    // must set raw_action and unsquash, as the processing below reads them whichever was taken.
    if (object computing = controller_action(self, skill, korva_obs, previous_action)) {
        raw_action = co_await std::move(computing);
        unsquash = nb::bool_(false);
    } else {
        object engine = read_attr(self, KV_ID(onnx_engine));
        if (engine.is_none())
            raise_text(PyExc_RuntimeError, "ONNX model not loaded for skill ",
                       method_call(skill, KV_ID(get_name)));
        raw_action = model_action(self, engine, sensors_filtered);
        unsquash = nb::bool_(true);
    }

    object processed_action;
    // Both routes pass the same values, but the instance call names the last one, so an override
    // must accept the keyword unsquash_action.
    if (runs_own(self, processor::own_process_action)) {
        processed_action = co_await processor::process_action(
            self, sim_sensors, korva_obs, raw_action, sim_action_mask, unsquash);
    } else {
        object processing = method_call(self, KV_ID(process_action), sim_sensors, korva_obs,
                                        raw_action, sim_action_mask,
                                        "unsquash_action"_a = unsquash);
        processed_action = co_await std::move(processing);
    }

    // The teacher form needs the filtered sensors and the observation next to the action, which is
    // why both are kept to the end.
    if (truthy(return_as_teacher_dict))
        co_return processor::teacher_dict(processed_action, sensors_filtered, korva_obs);
    co_return processed_action;
}

}  // namespace

Coro execute(object self, object sim_sensors, object sim_action_mask, object explore,
             object is_coordinated, object previous_action, object return_as_teacher_dict) {
    // Not a coroutine itself: it moves the arguments on and returns execute_body's Coro, so a step
    // has one frame here instead of two.
    return execute_body(std::move(self), std::move(sim_sensors), std::move(sim_action_mask),
                        std::move(explore), std::move(is_coordinated), std::move(previous_action),
                        std::move(return_as_teacher_dict));
}

}  // namespace kv::actor
