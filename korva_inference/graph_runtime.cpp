// GraphRuntime: one ONNX Runtime inference session for one model file. The
// work is in the shared core (core/runtime), so that processors run it
// directly; this module binds it and holds the module-level names it reads.
#include "core/classes.hpp"
#include "core/runtime.hpp"

NB_MODULE(graph_runtime, m) {
    using namespace kv;
    share_nanobind_state();
    using namespace kv::runtime;
    m.attr("os") = import("os");
    m.attr("threading") = import("threading");
    m.attr("np") = import("numpy");
    m.attr("ort") = import("onnxruntime");
    m.attr("logger_util") = import("korva_core.utils.logger");
    bind_module_logger(m);
    // Interned before any lock is held, so releasing never needs to create them.
    id_acquire();
    id_release();

    object cls = ClassBuilder(m, "GraphRuntime")
        .method("__init__", &init, arg("model_path"), arg("providers") = nb::none())
        .method("_load_model", &load_model, arg("providers"))
        .method("infer", &infer, arg("observation"), arg("action_mask") = nb::none())
        .method("get_action_dist_inputs", &get_action_dist_inputs, arg("observation"),
                arg("action_mask") = nb::none())
        .method("get_vf_preds", &get_vf_preds, arg("observation"), arg("action_mask") = nb::none())
        .build();
    capture_own_functions(cls);

    def_function(m, "session_settings", &session_settings, nb::kw_only(),
                 arg("intra_op_num_threads") = nb::none(), arg("inter_op_num_threads") = nb::none(),
                 arg("allow_spinning") = nb::none());
}
