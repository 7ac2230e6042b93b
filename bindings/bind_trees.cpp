#include "registry.hpp"

namespace kavo_bind {

void register_trees(pybind11::module_& m) {
    (void)m;
}

}  // namespace kavo_bind
