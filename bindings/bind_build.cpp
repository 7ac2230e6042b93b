// Kernels of building a dataset from a table: guessing feature kinds, converting and splitting columns.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <future>
#include <optional>
#include <utility>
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

constexpr std::size_t kBoxedBlockBytes = 1 << 22;  // the numbers of a block of rows, gathered before they are boxed

using Type = kavo::NumberColumn::Type;

// The type a number column is gathered in before it is boxed, 8 bytes a cell (booleans as 0 and 1).
Type gathered_as(Type type) {
    if (type == Type::Float64 || type == Type::Float32) return Type::Float64;
    if (type == Type::UInt64 || type == Type::UInt32 || type == Type::UInt16 || type == Type::UInt8) return Type::UInt64;
    return Type::Int64;
}

// A column boxed into an object matrix; `shared` cells, where given, are the ints low, low + 1, ... that its
// cells reference instead of an int object each.
struct BoxedColumn {
    kavo::IndexedColumn view;
    std::optional<std::pair<std::int64_t, kavo::NumberColumn>> shared;
};

// A gathered cell as the object numpy's cast to objects makes of it (or its shared int).
PyObject* boxed(const BoxedColumn& column, std::uint64_t cell) {
    const Type type = column.view.values.type;
    if (type == Type::Float64 || type == Type::Float32) {
        double value;
        std::memcpy(&value, &cell, sizeof value);
        return PyFloat_FromDouble(value);
    }
    if (type == Type::Bool) return Py_NewRef(cell != 0 ? Py_True : Py_False);
    if (gathered_as(type) == Type::UInt64) return PyLong_FromUnsignedLongLong(cell);
    const auto value = static_cast<std::int64_t>(cell);
    if (column.shared) {
        const auto& [low, cells] = *column.shared;
        // unsigned, so that a value below low is outside too
        const auto offset = static_cast<std::uint64_t>(value) - static_cast<std::uint64_t>(low);
        if (offset >= cells.rows) {
            PyErr_SetString(PyExc_ValueError, "shared: a value outside its ints");
            return nullptr;
        }
        return Py_NewRef(reinterpret_cast<PyObject*>(cells.at<std::uint64_t>(offset)));
    }
    return PyLong_FromLongLong(value);
}

// Fills row targets[j] of `out`, a new C-contiguous object array of a row per column, with number column j read
// through `index` (or as it is), boxed as numpy boxes it. A block of rows is boxed with the interpreter while the
// engine's threads gather the next one, so that the numbers are read through the index without a copy of them all.
void box_columns(py::array out, const std::vector<std::size_t>& targets, const std::vector<py::array>& columns,
                 const py::object& index, const std::vector<py::object>& shared) {
    if (out.ndim() != 2 || !(out.flags() & py::array::c_style) || !out.writeable() || out.dtype().kind() != 'O')
        throw py::value_error("out: expected a writable C-contiguous 2-D object array");
    if (targets.size() != columns.size() || shared.size() != columns.size())
        throw py::value_error("expected one target row and one shared entry (or None) per column");
    const auto rows = static_cast<std::size_t>(out.shape(1));
    std::vector<BoxedColumn> boxed_columns(columns.size());
    for (std::size_t j = 0; j < columns.size(); ++j) {
        if (targets[j] >= static_cast<std::size_t>(out.shape(0))) throw py::value_error("targets: a row outside out");
        if (columns[j].dtype().kind() == 'O') throw py::value_error("columns: expected numbers");
        auto& column = boxed_columns[j];
        column.view = indexed_column(columns[j], index, rows);
        if (shared[j].is_none()) continue;
        if (gathered_as(column.view.values.type) != Type::Int64 || column.view.values.type == Type::Bool)
            throw py::value_error("shared: only signed integer columns share their ints");
        const auto pair = shared[j].cast<std::pair<std::int64_t, py::array>>();
        column.shared.emplace(pair.first, object_addresses(pair.second, "shared"));
    }
    const std::size_t count = boxed_columns.size();
    if (count == 0 || rows == 0) return;
    const std::size_t block_rows = std::clamp<std::size_t>(kBoxedBlockBytes / 8 / count, 1024, kMatrixBlockRows);
    std::vector<std::uint64_t> blocks[2] = {std::vector<std::uint64_t>(count * block_rows),
                                            std::vector<std::uint64_t>(count * block_rows)};
    // one thread is left to the boxing, which needs the interpreter
    const std::size_t units = std::min(count, std::max<std::size_t>(1, kavo::thread_count() - 1));
    const auto gather = [&](std::size_t first, std::vector<std::uint64_t>& block) {
        const std::size_t last = std::min(rows, first + block_rows);
        kavo::parallel_for(units, [&](std::size_t unit) {
            for (std::size_t j = unit; j < count; j += units) {
                const auto& view = boxed_columns[j].view;
                kavo::take_rows_as(view, first, last, gathered_as(view.values.type),
                                   reinterpret_cast<unsigned char*>(block.data() + j * block_rows));
            }
        });
    };
    auto** cells = reinterpret_cast<PyObject**>(out.mutable_data());
    gather(0, blocks[0]);
    for (std::size_t first = 0, turn = 0; first < rows; first += block_rows, turn ^= 1) {
        std::future<void> next;
        if (first + block_rows < rows)
            next = std::async(std::launch::async, gather, first + block_rows, std::ref(blocks[turn ^ 1]));
        const std::size_t last = std::min(rows, first + block_rows);
        for (std::size_t j = 0; j < count; ++j) {
            PyObject** row = cells + targets[j] * rows;
            release_cells(row, first, last);
            const std::uint64_t* gathered = blocks[turn].data() + j * block_rows;
            for (std::size_t r = first; r < last; ++r) {
                PyObject* const object = boxed(boxed_columns[j], gathered[r - first]);
                if (object == nullptr) {
                    for (std::size_t rest = r; rest < last; ++rest) row[rest] = Py_NewRef(Py_None);  // as numpy left them
                    if (next.valid()) next.wait();
                    throw py::error_already_set();
                }
                row[r] = object;  // its None was let go of above
            }
        }
        if (next.valid()) next.get();
    }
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
    m.def("box_columns", &box_columns, py::arg("out"), py::arg("targets"), py::arg("columns"), py::arg("index"),
          py::arg("shared"),
          "Fills row targets[j] of out, a new C-contiguous 2-D object array of a row per column, with 1-D number column "
          "j read through index (an integer array, below 0 from the end, or None), boxed as numpy boxes numbers; "
          "shared[j], None or (low, cells), gives a signed integer column the int objects low, low + 1, ... to "
          "reference");
    m.def("known_object_codes", &known_object_codes, py::arg("column"), py::arg("known"),
          "For each cell of a 1-D object column, the position of its object's id() among the uint64 known ids, or -1");
}

}  // namespace kavo_bind
