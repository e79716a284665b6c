// ActorNode: the processor of a learned skill or a controller. It runs the
// skill's model and decodes the model's output into an action of the skill's
// action space.
#include "core/classes.hpp"
#include "core/coro.hpp"
#include "core/decode.hpp"

namespace kv {
namespace {

ModuleRef mod;

// The function bound as ActorNode._decode_action_dist_inputs, kept for the
// life of the process: while an instance still resolves to it, the parts of
// composite spaces are decoded without a call through the interpreter.
PyObject *decode_method = nullptr;

object decode(handle self, handle action_dist_inputs, handle action_space, handle offset) {
    return decode_action_dist_inputs(self, action_dist_inputs, action_space, offset,
                                     decode_method);
}

}  // namespace
}  // namespace kv

NB_MODULE(actor_node, m) {
    using namespace kv;
    register_coroutine_type(m);
    mod.set(m);
    m.attr("np") = import("numpy");
    m.attr("korva_spaces") = import("korva_core.spaces");

    m.def("_space_type_name", &space_type_name, nb::arg("action_space"),
          "The name of the class of `action_space`: decoding branches on it.");

    // ActorNode: action decoding.
    object actor_node =
        ClassBuilder(m, "ActorNode")
            .method("_decode_action_dist_inputs", &decode, nb::arg("action_dist_inputs"),
                    nb::arg("action_space"), nb::arg("offset") = 0)
            .build();
    decode_method = object(actor_node.attr("__dict__")["_decode_action_dist_inputs"]).release().ptr();
}
