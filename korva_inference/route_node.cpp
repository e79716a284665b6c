#include "core/coro.hpp"
NB_MODULE(route_node, m) { kv::register_coroutine_type(m); }
