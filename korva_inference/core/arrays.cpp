#include "core/arrays.hpp"

namespace kv::arrays {

const Numpy &numpy() {
    // Kept for the life of the process, like the numpy module it points into.
    static const Numpy *cached = nullptr;
    return made_once(cached, [] {
        object np = import("numpy");
        return std::make_unique<const Numpy>(Numpy{np,
                         np.attr("ndarray"),
                         np.attr("float32"),
                         np.attr("float64"),
                         np.attr("int8"),
                         np.attr("int64"),
                         np.attr("asarray"),
                         np.attr("concatenate"),
                         np.attr("atleast_1d"),
                         np.attr("ones"),
                         np.attr("where"),
                         np.attr("empty")});
    });
}

}  // namespace kv::arrays
