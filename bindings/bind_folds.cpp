// Cross-validation folds.
#include <pybind11/numpy.h>

#include <cstdint>

#include "common.hpp"
#include "kavo/group_folds.hpp"
#include "registry.hpp"

namespace kavo_bind {

void register_folds(py::module_& m) {
    m.def(
        "assign_group_folds",
        [](const py::array& group_class_counts, const py::array& order, const py::array& class_counts,
           std::size_t folds) {
            // All three arrays are turned into views before the engine call, so a wrong array is
            // refused before any fold is assigned.
            const auto counts = as_matrix<double>(group_class_counts, "group_class_counts");
            const auto sequence = as_span<std::int64_t>(order, "order");
            const auto totals = as_span<double>(class_counts, "class_counts");
            // Within released the lambda uses just the views and the fold count; the NumPy result
            // is built after it has returned.
            return to_numpy(released([&] { return kavo::assign_group_folds(counts, sequence, totals, folds); }));
        },
        py::arg("group_class_counts"), py::arg("order"), py::arg("class_counts"), py::arg("folds"),
        "The fold of each group (row of float64 class counts), the groups taken in order, as scikit-learn's"
        " StratifiedGroupKFold assigns them");
}

}  // namespace kavo_bind
