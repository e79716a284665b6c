// The step of ActorNode, the processor of a learned skill or a controller.
// It lives in the shared core so that a parent (the runner, a selector) runs
// it directly while a processor's `_execute` is ActorNode's own, as the call
// through the instance would. Module-level names
// (make_np_array) are looked up in korva_inference.actor_node at call time.
#pragma once

#include "core/coro.hpp"

namespace kv KV_API { namespace actor {

// Remember ActorNode's own functions, as the module's class binds them
// (called once, when korva_inference.actor_node builds the class, before the
// core library's class decorator sees it).
void capture_own_functions(handle cls);

// ActorNode._execute.
Coro execute(object self, object sim_sensors, object sim_action_mask, object explore,
             object is_coordinated, object previous_action, object return_as_teacher_dict);

// ActorNode._decode_action_dist_inputs.
object decode(handle self, handle action_dist_inputs, handle action_space, handle offset);

// Whether `self._execute` is ActorNode's own (see dispatch.hpp), so that
// actor::execute is what the call through the instance runs.
bool runs_own_execute(handle self);

}}  // namespace kv::actor
