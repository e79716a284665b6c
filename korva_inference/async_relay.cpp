// AsyncRelay: a network manager whose remote calls hand coroutines back to
// the caller, who awaits them on its own event loop.
#include "core/classes.hpp"
#include "core/coro.hpp"

namespace kv {
namespace {

ModuleRef mod;

// Call `attr` and return its result as it comes: a coroutine function's
// coroutine is handed back unstarted; nothing is awaited or scheduled.
object call_method(handle self, object attr, nb::args args, nb::kwargs kwargs) {
    return attr(*args, **kwargs);
}

// Ask each remote-manager family to stop, strictly one after another.
Coro stop_all(object self) {
    for (const char *family : {"call_sim_mgr", "call_remote_skill_mgr", "call_remote_perceptor_mgr",
                               "call_remote_controller_mgr"}) {
        object stopping = self.attr(family)("stop_all");
        co_await std::move(stopping);
    }
    co_return nb::none();
}

}  // namespace
}  // namespace kv

NB_MODULE(async_relay, m) {
    using namespace kv;
    share_nanobind_state();
    mod.set(m);
    object network_mgr = import_attr("korva_core.networking.network_mgr", "NetworkMgr");
    m.attr("NetworkMgr") = network_mgr;
    m.attr("Callable") = import_attr("typing", "Callable");

    ClassBuilder(m, "AsyncRelay")
        .method("_call_method", &call_method, arg("attr"), arg("args"),
                arg("kwargs"))
        .coroutine<&stop_all>("stop_all")
        .build({network_mgr});
}
