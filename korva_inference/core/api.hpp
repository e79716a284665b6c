// What the core library exports. The core is one shared library that every
// module links against; its API is declared inside `namespace kv KV_API { ... }`
// blocks in the headers. The attribute has to be explicit: the nanobind types
// in the signatures are hidden, and a function taking a hidden type would be
// hidden as well. Helpers that only a .cpp file declares stay hidden.
#pragma once

#define KV_API __attribute__((visibility("default")))
