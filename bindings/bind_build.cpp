// Kernels of building a dataset from a table: guessing feature kinds, converting and splitting columns.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common.hpp"
#include "kavo/distinct_count.hpp"
#include "kavo/object_cells.hpp"
#include "kavo/parallel.hpp"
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

// A column of the matrix: numbers or object addresses, read through an integer index or as they are.
kavo::IndexedColumn indexed_column(const py::array& column, const py::object& index, std::size_t rows) {
    const bool objects = column.ndim() == 1 && column.dtype().kind() == 'O';
    kavo::IndexedColumn view;
    view.values = objects ? object_addresses(column, "columns") : number_column(column, "columns");
    if (!index.is_none()) {
        view.index = number_column(index.cast<py::array>(), "indices");
        using Type = kavo::NumberColumn::Type;
        if (view.index.type == Type::Float64 || view.index.type == Type::Float32 || view.index.type == Type::Bool)
            throw py::value_error("indices: expected integer arrays");
        view.indexed = true;
    }
    if (view.rows() != rows) throw py::value_error("columns: expected one row per column of the matrix");
    kavo::check_index(view);
    return view;
}

constexpr std::size_t kMatrixBlockRows = 1 << 16;

// Lets go of what cells [first, last) hold. numpy fills a new object array with None, whose count is
// lowered once: a decrement per cell inside the gather's loop tripled an indexed gather. Anything
// else is let go after None takes its cell, as its deallocation may read the matrix.
void release_cells(PyObject** cells, std::size_t first, std::size_t last) {
    for (std::size_t r = first; r < last; ++r) {
        PyObject* const held = cells[r];
        if (held == Py_None) continue;
        cells[r] = Py_NewRef(Py_None);
        Py_XDECREF(held);
    }
    // a no-op where None is immortal
    Py_SET_REFCNT(Py_None, Py_REFCNT(Py_None) - static_cast<Py_ssize_t>(last - first));
}

// Rows [first, last) of an object column put into cells, each object referenced.
void reference_rows(const kavo::IndexedColumn& column, std::size_t first, std::size_t last, PyObject** cells) {
    release_cells(cells, first, last);
    const auto held = static_cast<std::int64_t>(column.values.rows);
    const auto object_at = [&](std::size_t row) {
        return Py_NewRef(reinterpret_cast<PyObject*>(column.values.at<std::uint64_t>(row)));
    };
    if (!column.indexed) {
        for (std::size_t r = first; r < last; ++r) cells[r] = object_at(r);
        return;
    }
    kavo::with_number_type(column.index.type, [&](auto tag) {
        for (std::size_t r = first; r < last; ++r) {
            const auto at = static_cast<std::int64_t>(column.index.at<decltype(tag)>(r));
            cells[r] = object_at(static_cast<std::size_t>(at < 0 ? at + held : at));
        }
    });
}

// Fills row targets[j] of `out`, a new C-contiguous (rows of the matrix's columns, rows) array, with column j read
// through indices[j]: numbers converted to out's dtype in parallel, or objects referenced in an object `out`
// (numbers are boxed by numpy, as quickly).
void gather_matrix(py::array out, const std::vector<std::size_t>& targets, const std::vector<py::array>& columns,
                   const std::vector<py::object>& indices) {
    if (out.ndim() != 2 || !(out.flags() & py::array::c_style) || !out.writeable())
        throw py::value_error("out: expected a writable C-contiguous 2-D array");
    if (targets.size() != columns.size() || indices.size() != columns.size())
        throw py::value_error("expected one target row and one index (or None) per column");
    const auto rows = static_cast<std::size_t>(out.shape(1));
    std::vector<kavo::IndexedColumn> views;
    std::vector<bool> objects;
    for (std::size_t j = 0; j < columns.size(); ++j) {
        if (targets[j] >= static_cast<std::size_t>(out.shape(0))) throw py::value_error("targets: a row outside out");
        views.push_back(indexed_column(columns[j], indices[j], rows));
        objects.push_back(columns[j].dtype().kind() == 'O');
    }
    auto* data = static_cast<unsigned char*>(out.mutable_data());
    const bool into_objects = out.dtype().kind() == 'O';
    for (const bool object : objects)
        if (object != into_objects) throw py::value_error("columns: objects go into an object matrix, numbers into numbers");
    if (into_objects) {
        auto** cells = reinterpret_cast<PyObject**>(data);
        for (std::size_t j = 0; j < views.size(); ++j) reference_rows(views[j], 0, rows, cells + targets[j] * rows);
        return;
    }
    const auto out_type = number_column(py::array(out.dtype(), std::vector<py::ssize_t>{0}), "out").type;
    const std::size_t cell_bytes = static_cast<std::size_t>(out.itemsize());
    const std::size_t blocks = (rows + kMatrixBlockRows - 1) / kMatrixBlockRows;
    released([&] {
        kavo::parallel_for(views.size() * blocks, [&](std::size_t unit) {
            const std::size_t j = unit / blocks, first = (unit % blocks) * kMatrixBlockRows;
            const std::size_t last = std::min(rows, first + kMatrixBlockRows);
            kavo::take_rows_as(views[j], first, last, out_type, data + (targets[j] * rows + first) * cell_bytes);
        });
    });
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
    m.def("gather_matrix", &gather_matrix, py::arg("out"), py::arg("targets"), py::arg("columns"), py::arg("indices"),
          "Fills row targets[j] of out, a new C-contiguous 2-D array of a row per column, with 1-D column j read "
          "through indices[j] (an integer array, below 0 from the end, or None): numbers take out's dtype, objects are "
          "referenced in an object array");
    m.def("known_object_codes", &known_object_codes, py::arg("column"), py::arg("known"),
          "For each cell of a 1-D object column, the position of its object's id() among the uint64 known ids, or -1");
}

}  // namespace kavo_bind
