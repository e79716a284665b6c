#include "core/coro.hpp"
NB_MODULE(actor_node, m) { kv::register_coroutine_type(m); }
