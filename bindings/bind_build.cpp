// Kernels of building a dataset from a table: guessing feature kinds, converting and splitting columns.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <vector>

#include "common.hpp"
#include "kavo/distinct_count.hpp"
#include "kavo/object_cells.hpp"
#include "kavo/take_rows.hpp"
#include "number_column_view.hpp"
#include "registry.hpp"

namespace kavo_bind {

namespace {

py::array capped_distinct_counts(const std::vector<py::array>& columns, std::int64_t cap) {
    std::vector<kavo::NumberColumn> views;
    views.reserve(columns.size());
    for (const auto& column : columns) views.push_back(number_column(column, "columns"));
    return to_numpy(released([&] { return kavo::capped_distinct_counts(views, cap); }));
}


// The rows at `positions` of every 1-D column (numbers or objects), as new arrays of the columns' dtypes.
std::vector<py::array> take_columns(const std::vector<py::array>& columns, const py::array& positions) {
    const auto rows = as_span<std::int64_t>(positions, "positions");
    std::vector<kavo::NumberColumn> views;
    std::vector<py::array> taken;
    std::vector<unsigned char*> outputs;
    for (const auto& column : columns) {
        const bool objects = column.ndim() == 1 && column.dtype().kind() == 'O';
        views.push_back(objects ? object_addresses(column, "columns") : number_column(column, "columns"));
        // numpy zero-fills new object arrays: until the gather fills them they hold no references
        taken.emplace_back(column.dtype(), std::vector<py::ssize_t>{static_cast<py::ssize_t>(rows.size)});
        outputs.push_back(static_cast<unsigned char*>(taken.back().mutable_data()));
    }
    released([&] { kavo::take_rows(views, rows, outputs); });
    for (auto& column : taken) {
        if (column.dtype().kind() != 'O') continue;
        auto** cells = static_cast<PyObject**>(column.mutable_data());
        for (std::size_t i = 0; i < rows.size; ++i) Py_INCREF(cells[i]);  // the new array's own references
    }
    return taken;
}

py::array known_object_codes(const py::array& column, const py::array& known) {
    const auto addresses = object_addresses(column, "column");
    const auto known_addresses = as_span<std::uint64_t>(known, "known");
    return to_numpy(released([&] { return kavo::known_object_codes(addresses, known_addresses); }));
}

}  // namespace

void register_build(pybind11::module_& m) {
    m.def("capped_distinct_counts", &capped_distinct_counts, py::arg("columns"), py::arg("cap"),
          "min(distinct values, cap) of each numeric 1-D column, NaN one value and -0.0 equal to 0.0");
    m.def("take_columns", &take_columns, py::arg("columns"), py::arg("positions"),
          "The rows at int64 positions (below 0 from the end) of equal-length 1-D columns, as new arrays");
    m.def("known_object_codes", &known_object_codes, py::arg("column"), py::arg("known"),
          "For each cell of a 1-D object column, the position of its object's id() among the uint64 known ids, or -1");
}

}  // namespace kavo_bind
