// The step of ActorNode, the processor of a learned skill or a controller.
// It lives in the shared core so that a parent (the runner, a selector) runs
// it directly while a processor's `_execute` is still ActorNode's own, the way
// the call through the instance would run it. Module-level names
// (make_np_array) are looked up in korva_inference.actor_node at call time.
#pragma once

#include "core/coro.hpp"

namespace kv KV_API { namespace actor {

// ActorNode._execute.
Coro execute(object self, object sim_sensors, object sim_action_mask, object explore,
             object is_coordinated, object previous_action, object return_as_teacher_dict);

// ActorNode._decode_action_dist_inputs.
object decode(handle self, handle action_dist_inputs, handle action_space, handle offset);

// Whether `self._execute` still resolves to ActorNode's own function (no
// override, no instance attribute), so that actor::execute is what a call
// through the instance runs.
bool runs_own_execute(handle self);

}}  // namespace kv::actor
