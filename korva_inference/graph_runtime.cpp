#include "core/coro.hpp"
NB_MODULE(graph_runtime, m) { kv::register_coroutine_type(m); }
