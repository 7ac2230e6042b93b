// Batched measures of the issue trees over many row sets.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <vector>

#include "common.hpp"
#include "issue_columns.hpp"
#include "kavo/measure_batch.hpp"
#include "registry.hpp"

namespace kavo_bind {

namespace {

namespace it = kavo::issue_tree;

// Tasks are pairs of positions, one into measures and one into row_sets, so a measure or row set
// used by several tasks is converted once. With task_measures [0, 0, 1] and task_rows [0, 1, 0],
// measure 0 runs over row sets 0 and 1, then measure 1 over row set 0.
py::array_t<double> measure_batch(const std::vector<py::tuple>& columns, const py::array& measures,
                                  const std::vector<py::array>& row_sets, const py::array& task_measures,
                                  const py::array& task_rows) {
    std::vector<it::Column> parsed;
    parsed.reserve(columns.size());
    for (const auto& column : columns) parsed.push_back(issue_tree_column(column, "column"));
    const auto table = as_matrix<std::int64_t>(measures, "measures");
    // A table without rows passes whatever its width, because none of its cells is read.
    if (table.rows > 0 && table.cols != 3) throw py::value_error("measures: expected rows of (kind, first, second)");
    std::vector<it::Measure> chosen(table.rows);
    for (std::size_t i = 0; i < table.rows; ++i) {
        const std::int64_t kind = table.at(i, 0), first = table.at(i, 1), second = table.at(i, 2);
        // The range must hold before the cast to MeasureKind below, which checks nothing itself.
        if (kind < 0 || kind > 3) throw py::value_error("unknown measure kind");
        const auto n = static_cast<std::int64_t>(parsed.size());
        // The column count is compared as a signed number, so a negative position is caught
        // instead of turning into a large unsigned one. With no columns at all, n is 0 and any
        // measure row is refused.
        if (first < 0 || first >= n || second < 0 || second >= n) throw py::value_error("measures: column out of range");
        chosen[i] = it::Measure{static_cast<it::MeasureKind>(kind), parsed[static_cast<std::size_t>(first)],
                                parsed[static_cast<std::size_t>(second)]};
    }
    std::vector<it::Rows> rows;
    rows.reserve(row_sets.size());
    // The vector row_sets holds a reference to each array for the length of the call, which covers
    // the use of these views.
    for (const auto& set : row_sets) rows.push_back(as_span<std::int64_t>(set, "row set"));
    const auto tm = as_span<std::int64_t>(task_measures, "task_measures");
    const auto tr = as_span<std::int64_t>(task_rows, "task_rows");
    if (tm.size != tr.size) throw py::value_error("one measure and one row set per task");
    std::vector<it::MeasureTask> tasks(tm.size);
    for (std::size_t t = 0; t < tm.size; ++t) {
        // Negative positions are refused before the cast to size_t, which would turn -1 into the
        // largest value of that type.
        if (tm[t] < 0 || tr[t] < 0) throw py::value_error("task index out of range");
        tasks[t] = it::MeasureTask{static_cast<std::size_t>(tm[t]), static_cast<std::size_t>(tr[t])};
    }
    return to_numpy(released([&] { return it::measure_batch(chosen, rows, tasks); }));
}

}  // namespace

void register_measure_batch(py::module_& m) {
    m.def("measure_batch", &measure_batch, py::arg("columns"), py::arg("measures"), py::arg("row_sets"),
          py::arg("task_measures"), py::arg("task_rows"),
          "Measure kind (0 Pearson, 1 Cramer's V, 2 rank-biserial, 3 epsilon squared) of column pairs over row sets:"
          " columns as (codes, count) or (values,), measures as an n x 3 int64 table (kind, first column, second"
          " column), row sets as ascending int64 positions; one float64 value per task (measure, row set)");
}

}  // namespace kavo_bind
