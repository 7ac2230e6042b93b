/*
 * Gives Python checks that look for rows in numpy columns: where one column exceeds another, where
 * values are NaN, and which rows repeat their key columns. A call takes views of its arrays while
 * it holds the GIL, runs the engine's kernel in an inner block with the GIL released, and builds
 * the numpy result after that block.
 */
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "column_view.hpp"
#include "number_column_view.hpp"
#include "kavo/row_checks.hpp"
#include "registry.hpp"

namespace kavo_bind {

namespace {

py::array_t<std::int64_t> greater_positions(const py::array& lesser, const py::array& greater) {
    const auto a = as_column<double>(lesser, "lesser");
    const auto b = as_column<double>(greater, "greater");
    std::vector<std::int64_t> positions;
    {
        // The arguments are viewed before this block and to_numpy runs after it, as both work with
        // Python objects; leaving the block takes the GIL back, on an exception too.
        py::gil_scoped_release release;
        positions = kavo::greater_positions(a, b);
    }
    return to_numpy(std::move(positions));
}

py::array_t<std::int64_t> missing_positions(const py::array& values) {
    const auto column = as_column<double>(values, "values");
    std::vector<std::int64_t> positions;
    {
        py::gil_scoped_release release;
        positions = kavo::missing_positions(column);
    }
    return to_numpy(std::move(positions));
}

kavo::NumberColumn code_column(const py::array& column) {
    const auto codes = number_column(column, "codes");
    // number_column also takes floats and booleans, so the dtype kind narrows it to integers: int8
    // and uint32 pass, float64 and bool raise ValueError.
    if (column.dtype().kind() != 'i' && column.dtype().kind() != 'u')
        throw py::value_error("codes: expected integers, got " + std::string(py::str(column.dtype())));
    return codes;
}

py::array_t<std::uint8_t> duplicated_rows(const std::vector<py::array>& values, const std::vector<py::array>& codes,
                                          std::size_t rows, const std::optional<py::array>& order) {
    kavo::RowKeys keys;
    keys.rows = rows;
    for (const auto& column : values) keys.values.push_back(number_column(column, "values"));
    for (const auto& column : codes) keys.codes.push_back(code_column(column));
    // Order applies to the numbers alone: with order {2, 0, 1}, row 0 takes its numbers from row 2
    // but its codes from row 0.
    if (order) keys.order = as_column<std::int64_t>(*order, "order");
    std::vector<std::uint8_t> mask;
    {
        py::gil_scoped_release release;
        mask = kavo::duplicated_rows(keys);
    }
    return to_numpy(std::move(mask));
}

}  // namespace

void register_checks(pybind11::module_& m) {
    m.def("greater_positions", &greater_positions, py::arg("lesser"), py::arg("greater"),
          "Positions where lesser > greater (float64 columns; NaN never qualifies)");
    m.def("missing_positions", &missing_positions, py::arg("values"), "Positions of NaN values");
    m.def("duplicated_rows", &duplicated_rows, py::arg("values"), py::arg("codes"), py::arg("rows"),
          py::arg("order") = py::none(),
          "Mask of the rows whose key columns, all present, repeat in another row (numbers of any dtype read in "
          "place, NaN missing; integer codes of any width, negative missing). The codes and the mask are in the "
          "rows' order; with order (int64), row i of the rows is row order[i] of the numbers");
}

}  // namespace kavo_bind
