#include "core/coro.hpp"
NB_MODULE(node_common, m) { kv::register_coroutine_type(m); }
