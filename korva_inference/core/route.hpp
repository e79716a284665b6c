// The step of RouteNode, the processor of a selector: it runs its own model to
// choose a child and hands the step to that child. It lives in the shared
// core beside ActorNode's step. Module-level names (space_utils) are looked up
// in korva_inference.route_node at call time.
#pragma once

#include "core/coro.hpp"

namespace kv KV_API { namespace route {

// Remember RouteNode's own step functions, as the module's class binds them
// (called once, when korva_inference.route_node builds the class).
void capture_own_functions(handle cls);

// The binding of _get_selector_action takes the filtered sensors as a dict.
void check_sensors_filtered(handle sensors_filtered);

// RouteNode._execute, process_sim_sensors, compute_action_mask,
// _get_selector_action and process_action.
Coro execute(object self, object sim_sensors, object sim_action_mask, object explore,
             object is_coordinated, object previous_action, object return_as_teacher_dict);
Coro process_sim_sensors(object self, object obs, object sim_action_mask, object previous_action);
Coro compute_action_mask(object self, object korva_obs, object sim_action_mask,
                         object previous_action);
Coro get_selector_action(object self, object sensors_filtered, object sim_action_mask);
Coro process_action(object self, object sim_sensors, object korva_obs, object action,
                    object sim_action_mask, object unsquash_action);

}}  // namespace kv::route
