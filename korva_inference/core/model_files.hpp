// Finding, preparing and loading a skill's ONNX model from its checkpoint
// directory: shared by the processors of learned skills and of selectors.
#pragma once

#include "core/py.hpp"

namespace kv KV_API { namespace model_files {

// What differs between a learned skill's model and a selector's: the places
// it may lie in, and how the messages name it.
struct Kind {
    bool checkpoint_folder;    // also try <checkpoint>/checkpoint/<name>.onnx
    const char *mask_failure;  // warning when the action-mask input can't be prepared
    const char *loaded;        // info once loaded
    const char *load_failure;  // error before re-raising a failed load
};

inline constexpr Kind learned_skill{true, "Failed to ensure action_mask in ONNX model for skill ",
                                    "Loaded ONNX model for skill ",
                                    "Failed to load ONNX model for skill "};
inline constexpr Kind selector{false, "Failed to ensure action_mask in ONNX model for selector ",
                               "Loaded ONNX model for selector skill ",
                               "Failed to load ONNX model for selector skill "};

// Find the skill's model in its checkpoint directory (named after the skill,
// directly there, else in the sub-directory named after the skill, else, for
// learned skills, in "checkpoint"), let the onnx helper prepare its
// action-mask input, and store a GraphRuntime of it in self.onnx_engine.
// No checkpoint directory or no file: a warning, and nothing is loaded. A
// model that does not load: an error line, and the exception propagates.
// `os`, `GraphRuntime` and `logger` are the calling module's.
void load_skill_model(handle self, const ModuleRef &mod, handle skill, const Kind &kind);

}}  // namespace kv::model_files
