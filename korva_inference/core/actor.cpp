#include "core/actor.hpp"

#include "core/classes.hpp"
#include "core/decode.hpp"
#include "core/masks.hpp"
#include "core/processor.hpp"
#include "core/runtime.hpp"

#include <memory>

namespace kv::actor {

using namespace nb::literals;

namespace {

// korva_inference.actor_node, imported once.
handle module() {
    static PyObject *found = nullptr;
    return made_once(found, [] { return import("korva_inference.actor_node"); });
}

// The class ActorNode as the module built it: the core library's class
// decorator may have put a subclass in its place, so it is found along the
// MRO of what the module exports, by the name and module the module gave it.
// A null object when the module exports something else entirely.
object class_as_built() {
    object exported = module().attr("ActorNode");
    if (!PyType_Check(exported.ptr())) return object();
    object mro = nb::borrow(reinterpret_cast<PyTypeObject *>(exported.ptr())->tp_mro);
    if (!mro || !PyTuple_Check(mro.ptr())) return object();
    for (handle cls : mro) {
        if (!PyType_Check(cls.ptr())) continue;
        object defined_in = cls.attr("__dict__").attr("get")("__module__");
        if (defined_in.equal(nb::str("korva_inference.actor_node")) &&
            object(cls.attr("__qualname__")).equal(nb::str("ActorNode")))
            return nb::borrow(cls);
    }
    return object();
}

// ActorNode's own functions, as its class binds them (kept for the life of
// the process); null objects when the class is not found, so that every
// call goes through the instance.
struct OwnFunctions {
    object execute, decode;
};
const OwnFunctions &own() {
    static const OwnFunctions *functions = nullptr;
    return made_once(functions, [] {
        auto made = std::make_unique<OwnFunctions>();
        if (object cls = class_as_built()) {
            object namespace_ = cls.attr("__dict__");
            made->execute = namespace_["_execute"];
            made->decode = namespace_["_decode_action_dist_inputs"];
        }
        return std::unique_ptr<const OwnFunctions>(std::move(made));
    });
}

// `self._decode_action_dist_inputs(logits, self.action_space)`'s action.
object decoded_action(handle self, handle logits) {
    object action_space = read_attr(self, KV_ATTR(action_space));
    const OwnFunctions &functions = own();
    object decoded = functions.decode && resolves_to(self, KV_ATTR(_decode_action_dist_inputs),
                                                     functions.decode)
                         ? decode(self, logits, action_space, nb::int_(0))
                         : method_call(self, KV_ATTR(_decode_action_dist_inputs), logits,
                                       action_space);
    return unpack_pair(decoded).first;
}

// The model's raw action: run, take the first row, mask, decode.
object model_action(handle self, handle engine, handle sensors_filtered) {
    object obs = processor::observation_array(sensors_filtered);
    object action_mask = processor::model_mask(sensors_filtered);
    object action_dist_inputs = runtime::action_dist_inputs(engine, obs, action_mask);
    object logits = processor::first_row(action_dist_inputs);
    if (!action_mask.is_none()) logits = masks::add_mask_penalty(logits, action_mask);
    return decoded_action(self, method_call(module(), KV_ATTR(make_np_array), logits));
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

}  // namespace

object decode(handle self, handle action_dist_inputs, handle action_space, handle offset) {
    return decode_action_dist_inputs(self, action_dist_inputs, action_space, offset);
}

bool runs_own_execute(handle self) {
    const OwnFunctions &functions = own();
    return functions.execute && resolves_to(self, KV_ATTR(_execute), functions.execute);
}

Coro execute(object self, object sim_sensors, object sim_action_mask, object explore,
             object is_coordinated, object previous_action, object return_as_teacher_dict) {
    // Through the instance; the base class's own operations are run here directly.
    object pair;
    if (processor::runs_base(self, processor::Operation::process_sim_sensors)) {
        pair = co_await processor::process_sim_sensors_with(self, sim_sensors, sim_action_mask,
                                                            previous_action,
                                                            processor::base_mask_operation());
    } else {
        object processing = method_call(self, KV_ATTR(process_sim_sensors), sim_sensors,
                                        sim_action_mask, previous_action);
        pair = co_await std::move(processing);
    }
    auto [filtered, obs] = unpack_pair(pair);
    pair.reset();
    Kept sensors_filtered = std::move(filtered), korva_obs = std::move(obs);
    Kept skill = read_attr(read_attr(self, KV_ATTR(context)), KV_ATTR(skill));

    Kept raw_action;
    Kept unsquash;  // a controller's action is already in the space's own range
    if (object computing = controller_action(self, skill, korva_obs, previous_action)) {
        raw_action = co_await std::move(computing);
        unsquash = nb::bool_(false);
    } else {
        object engine = read_attr(self, KV_ATTR(onnx_engine));
        if (engine.is_none())
            raise_text(PyExc_RuntimeError, "ONNX model not loaded for skill ",
                       method_call(skill, KV_ATTR(get_name)));
        raw_action = model_action(self, engine, sensors_filtered);
        unsquash = nb::bool_(true);
    }

    object processed_action;
    if (processor::runs_base(self, processor::Operation::process_action)) {
        processed_action = co_await processor::process_action(
            self, sim_sensors, korva_obs, raw_action, sim_action_mask, unsquash);
    } else {
        object processing = method_call(self, KV_ATTR(process_action), sim_sensors, korva_obs,
                                        raw_action, sim_action_mask,
                                        "unsquash_action"_a = unsquash);
        processed_action = co_await std::move(processing);
    }

    if (truthy(return_as_teacher_dict))
        co_return processor::teacher_dict(processed_action, sensors_filtered, korva_obs);
    co_return processed_action;
}

}  // namespace kv::actor
