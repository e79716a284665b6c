// GraphRuntime's work: one ONNX Runtime inference session for one model file.
// Loads the model once with full graph optimisation, runs it on one
// observation at a time (with an optional action mask) under a per-instance
// lock, and returns every model output by name. It lives in the shared core
// so that a processor runs it directly while its engine's
// `get_action_dist_inputs` is GraphRuntime's own. Module-level names
// (os, threading, np, ort, logger) are looked up on korva_inference.graph_runtime
// at call time.
#pragma once

#include "core/py.hpp"

namespace kv KV_API { namespace runtime {

// The names of the model lock's methods, interned before any lock is held
// (releasing never needs to create them).
handle id_acquire();
handle id_release();

// graph_runtime.session_settings: replaces the process-wide settings that
// every session loaded afterwards uses (each None: ONNX Runtime's default)
// and returns them as a dict. Arguments are checked before anything changes.
object session_settings(object intra_op_num_threads, object inter_op_num_threads,
                        object allow_spinning);

void init(handle self, object model_path, object providers);
void load_model(handle self, object providers);
object infer(handle self, object observation, object action_mask);
object get_action_dist_inputs(handle self, object observation, object action_mask);
object get_vf_preds(handle self, object observation, object action_mask);

// Remember GraphRuntime's own functions, as the module's class binds them
// (called once, when korva_inference.graph_runtime builds the class).
void capture_own_functions(handle cls);

// `engine.get_action_dist_inputs(observation, action_mask)`, run here
// directly while the engine's method is GraphRuntime's own (dispatch.hpp).
object action_dist_inputs(handle engine, object observation, object action_mask);

}}  // namespace kv::runtime
