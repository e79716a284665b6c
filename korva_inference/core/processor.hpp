// The operations of BaseSkillProcessor. They live in the shared core so that
// the subclasses' modules run "the base class's" operation directly, the way
// a Python subclass would call super(). Module-level names (space_utils,
// plugin_util, korva_spaces, asyncio, ...) are looked up in
// korva_inference.node_common at call time.
#pragma once

#include "core/coro.hpp"
#include "core/dispatch.hpp"

namespace kv KV_API { namespace processor {

// korva_inference.node_common, imported once.
handle node_common();

// BaseSkillProcessor's own functions for the operations below, captured
// when korva_inference.node_common builds the class: while runs_own(self, ...)
// holds (see dispatch.hpp), a caller in the package runs the operation
// directly, which is what the call through the instance would run.
extern OwnFunction own_process_sim_sensors, own_compute_action_mask, own_process_action;
void capture_own_functions(handle cls);

// self.teacher.<name>(args...), or a null object when the processor has no
// teacher. A coroutine body awaits the result as it is, so that nothing but
// the awaitable is held across the suspension (see method_call).
template <typename... Args> object teacher_call(handle self, handle name, Args &&...args) {
    object teacher = read_attr(self, KV_ID(teacher));
    if (teacher.is_none()) return object();
    return method_call(teacher, name, std::forward<Args>(args)...);
}

void construct(handle self, handle context);
Coro init(object self);

Coro process_sim_sensors(object self, object sensors, object sim_action_mask,
                         object previous_action);

// `self.process_sim_sensors(sensors, sim_action_mask, previous_action)` as
// the call through the instance runs it: the class's own operation `run`,
// directly, while `own` is what that call reaches (see runs_own). Awaited,
// it gives the pair (sensors_filtered, korva_obs). The arguments are
// borrowed: the awaiting body holds them, where the collector sees them.
using SensorPipeline = Coro (*)(object self, object sensors, object sim_action_mask,
                                object previous_action);
Coro run_sensor_pipeline(handle self, handle sensors, handle sim_action_mask,
                         handle previous_action, const OwnFunction &own, SensorPipeline run);

// A mask operation a class defines itself: its C++ coroutine, and the
// function its class binds it as. The sensor pipeline runs the coroutine
// directly while `self.compute_action_mask` is that function, and calls
// through the instance otherwise.
struct OwnMaskOperation {
    Coro (*run)(object self, object korva_obs, object sim_action_mask, object previous_action);
    const OwnFunction *function;
};
// The base class's own compute_action_mask.
OwnMaskOperation base_mask_operation();
// process_sim_sensors, with the mask computed by `mask` when the instance's
// compute_action_mask is its function (the base class's own operation in
// process_sim_sensors).
Coro process_sim_sensors_with(object self, object sensors, object sim_action_mask,
                              object previous_action, OwnMaskOperation mask);
Coro compute_action_mask(object self, object korva_obs, object sim_action_mask,
                         object previous_action);

Coro process_action(object self, object sim_sensors, object korva_obs, object action,
                    object sim_action_mask, object unsquash_action);
Coro step(object self, object sim_sensors, object sim_reward, object sim_terminated,
          object truncated, object info, object action);
Coro reset(object self);
object execute(handle self, object obs, object sim_action_mask, object explore,
               object previous_action, object return_as_teacher_dict);

// "observation" of a filtered-sensors dict as the float32 array a model takes:
// a dict's values in order, anything else as it is.
object observation_array(handle sensors_filtered);
// The mask handed to a model: the model form of "action_mask", or None.
object model_mask(handle sensors_filtered);
// The teacher dictionary of a decision: "action", "sensors_filtered",
// "korva_obs", in that order.
nb::dict teacher_dict(handle action, handle sensors_filtered, handle korva_obs);

// The first row of a model output with more than one dimension.
object first_row(handle action_dist_inputs);

}}  // namespace kv::processor
