/*
 * Linear searches by exact name over the included tables; results point into those tables, so
 * callers must not free them.
 */
#include "core/declared.hpp"

namespace kv::declared {
namespace {
#include "declared_api.inc"
}  // namespace

const Function *function(std::string_view qualname) {
    for (const Function &f : functions)
        if (qualname == f.qualname) return &f;
    return nullptr;
}

const Class *cls(std::string_view name) {
    // Compares text, not pointers; the first match wins.
    for (const Class &c : classes)
        if (name == c.name) return &c;
    return nullptr;
}

}  // namespace kv::declared
