/*
 * Counts the distinct values of numeric columns up to a cap, viewing the arrays under the GIL and
 * handing them to the engine in one call without it.
 */
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <vector>

#include "common.hpp"
#include "kavo/distinct_count.hpp"
#include "number_column_view.hpp"
#include "registry.hpp"

namespace kavo_bind {

namespace {

py::array capped_distinct_counts(const std::vector<py::array>& columns, std::int64_t cap) {
    std::vector<kavo::NumberColumn> views;
    views.reserve(columns.size());
    // All columns are viewed before counting begins, so an array that number_column refuses ends
    // the call early.
    for (const auto& column : columns) views.push_back(number_column(column, "columns"));
    return to_numpy(released([&] { return kavo::capped_distinct_counts(views, cap); }));
}

}  // namespace

void register_distinct(pybind11::module_& m) {
    m.def("capped_distinct_counts", &capped_distinct_counts, py::arg("columns"), py::arg("cap"),
          "min(distinct values, cap) of each numeric 1-D column, NaN one value and -0.0 equal to 0.0");
}

}  // namespace kavo_bind
