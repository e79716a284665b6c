/*
 * Resolves a skill's ONNX file by probing candidate paths under its checkpoint URI, hands the path
 * to a helper that prepares the action-mask input, and then builds the runtime the processor
 * keeps. The steps run strictly in that order, each using the path the one before has settled. A
 * missing URI, a missing file or a failed preparation costs a warning, while a failed runtime
 * construction is logged and reaches the caller.
 */
#include "core/model_files.hpp"

namespace kv::model_files {

using namespace nb::literals;

namespace {

bool exists(const ModuleRef &mod, handle path) {
    return truthy(mod.attr(KV_ID(os)).attr(KV_ID(path)).attr(KV_ID(exists))(path));
}

// The first place that holds the model file, else the last place tried.
object locate(const ModuleRef &mod, handle checkpoint_uri, handle skill_name, const Kind &kind) {
    object join = mod.attr(KV_ID(os)).attr(KV_ID(path)).attr(KV_ID(join));
    object file_name = text(skill_name, ".onnx");
    object onnx_path = join(checkpoint_uri, file_name);
    // For a skill named walk the order is <uri>/walk.onnx, then <uri>/walk/walk.onnx, then, if the
    // kind allows it, <uri>/checkpoint/walk.onnx; an earlier hit stops the search.
    if (!exists(mod, onnx_path)) onnx_path = join(checkpoint_uri, skill_name, file_name);
    if (kind.checkpoint_folder && !exists(mod, onnx_path))
        onnx_path = join(checkpoint_uri, "checkpoint", file_name);
    return onnx_path;
}

// Let the onnx helper give the model its action-mask input; failures are
// only warned about, and the model is loaded all the same.
void prepare_action_mask_input(const ModuleRef &mod, handle skill, handle onnx_path,
                               handle skill_name, const Kind &kind) {
    try {
        object ensure = import_attr("korva_inference.onnx_helper", "ensure_onnx_model_has_action_mask");
        // None stays in place when get_action_space raises an ordinary exception, so the helper is
        // still called.
        object action_space = nb::none();
        try {
            action_space = skill.attr(KV_ID(get_action_space))();
        } catch (nb::python_error &e) {
            if (!is_exception(e)) throw;
        }
        ensure(onnx_path, "action_space"_a = action_space, "skill"_a = skill);
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        while_handling(e, [&] {
            log_warning(mod.logger(), text(kind.mask_failure, skill_name, ": ", e.value()));
        });
    }
}

}  // namespace

void load_skill_model(handle self, const ModuleRef &mod, handle skill, const Kind &kind) {
    object checkpoint_uri = skill.attr(KV_ID(get_checkpoint_uri))();
    if (checkpoint_uri.is_none()) {
        log_warning(mod.logger(), text("No checkpoint URI found for skill ",
                                       skill.attr(KV_ID(get_name))(), ", cannot load ONNX model"));
        return;
    }
    object skill_name = to_str(skill.attr(KV_ID(get_name))());
    object onnx_path = locate(mod, checkpoint_uri, skill_name, kind);
    // locate may return a path that does not exist, so its answer is tested again here.
    if (!exists(mod, onnx_path)) {
        log_warning(mod.logger(),
                    text("ONNX model not found at ", onnx_path, " for skill ", skill_name));
        return;
    }
    // The helper works from the path, so it has to run before GraphRuntime opens the file.
    prepare_action_mask_input(mod, skill, onnx_path, skill_name, kind);
    try {
        self.attr(KV_ID(onnx_engine)) = mod.attr(KV_ID(GraphRuntime))(onnx_path);
        log_info(mod.logger(), text(kind.loaded, skill_name, " from ", onnx_path));
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        while_handling(e, [&] {
            log_error(mod.logger(), text(kind.load_failure, skill_name, ": ", e.value()));
        });
        // The assignment to onnx_engine had not happened yet, so a failed construction leaves the
        // previous value there.
        throw;
    }
}

}  // namespace kv::model_files
