/*
 * Column statistics, binning and class counting for numpy arrays. The wrappers view their
 * arguments and check what the engine relies on while they hold the interpreter lock, release it
 * for the computation, and take it back before building the Python result. Results are collected
 * in plain vectors declared outside the unlocked scope and then moved into numpy arrays. The
 * functions share no state, so they can be called in any order.
 */
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <vector>

#include "column_view.hpp"
#include "kavo/binning.hpp"
#include "kavo/column_stats.hpp"
#include "registry.hpp"

namespace kavo_bind {

namespace {

// Profiles of the listed columns of a float64 matrix (or of a 1-D array);
// each column scan is itself parallel.
py::tuple profile_columns(const py::array& values, const py::array& columns, const py::array& count_distinct) {
    const auto matrix = as_rows<double>(values, "values");
    const auto selected = as_span<std::int64_t>(columns, "columns");
    const auto distinct_flags = as_span<std::uint8_t>(count_distinct, "count_distinct");
    if (distinct_flags.size != selected.size) throw py::value_error("count_distinct: one flag per column expected");
    // Negative indices are refused, not counted from the end as numpy would do. With 3 columns, 0
    // to 2 pass, while 3 and -1 throw before any column is scanned.
    for (const auto column : selected)
        if (column < 0 || static_cast<std::size_t>(column) >= matrix.cols)
            throw py::value_error("columns: index out of range");
    // Results are placed by position in the request, not by column number: for columns [2, 0],
    // entry 0 describes column 2. A column listed twice is scanned twice and gets two entries.
    std::vector<std::int64_t> missing(selected.size), distinct(selected.size);
    std::vector<double> minimum(selected.size), maximum(selected.size);
    {
        py::gil_scoped_release release;
        for (std::size_t k = 0; k < selected.size; ++k) {
            // Any non-zero flag asks for the distinct count. The loop itself is sequential, one
            // column after another.
            const auto profile =
                kavo::profile_column(matrix, static_cast<std::size_t>(selected[k]), distinct_flags[k] != 0);
            missing[k] = profile.missing;
            minimum[k] = profile.minimum;
            maximum[k] = profile.maximum;
            distinct[k] = profile.distinct;
        }
    }
    return py::make_tuple(to_numpy(std::move(missing)), to_numpy(std::move(minimum)), to_numpy(std::move(maximum)),
                          to_numpy(std::move(distinct)));
}

double pooled_std(const py::array& first, const py::array& second) {
    const auto a = as_column<double>(first, "first");
    const auto b = as_column<double>(second, "second");
    // Held until the function returns. The lock is taken back before pybind11 turns the plain
    // double into a Python float.
    py::gil_scoped_release release;
    return kavo::pooled_std(a, b);
}

py::array_t<double> quantiles(const py::array& values, const py::array& levels) {
    const auto column = as_column<double>(values, "values");
    const auto wanted = as_span<double>(levels, "levels");
    std::vector<double> cut_points;
    {
        py::gil_scoped_release release;
        cut_points = kavo::quantiles(column, wanted);
    }
    return to_numpy(std::move(cut_points));
}

py::array_t<std::int64_t> digitize(const py::array& values, const py::array& cut_points) {
    const auto column = as_column<double>(values, "values");
    const auto cuts = as_span<double>(cut_points, "cut_points");
    // Written as a negated <= so that a NaN next to another value fails too, since every
    // comparison with NaN is false. [1, 2, 2] passes; [2, 1] and [1, NaN, 3] throw.
    for (std::size_t i = 1; i < cuts.size; ++i)
        if (!(cuts[i - 1] <= cuts[i])) throw py::value_error("cut_points: expected ascending values");
    std::vector<std::int64_t> bins;
    {
        py::gil_scoped_release release;
        bins = kavo::digitize(column, cuts);
    }
    return to_numpy(std::move(bins));
}

py::array_t<std::int64_t> interval_counts(const py::array& values, const py::array& edges) {
    const auto column = as_column<double>(values, "values");
    const auto bounds = as_span<double>(edges, "edges");
    // The same test as in digitize: equal neighbours are accepted, while a descending step or a
    // NaN beside another edge throws.
    for (std::size_t i = 1; i < bounds.size; ++i)
        if (!(bounds[i - 1] <= bounds[i])) throw py::value_error("edges: expected ascending values");
    std::vector<std::int64_t> counts;
    {
        py::gil_scoped_release release;
        counts = kavo::interval_counts(column, bounds);
    }
    return to_numpy(std::move(counts));
}

py::tuple dense_classes(const py::array& values) {
    std::vector<std::int64_t> classes;
    // Passed to the engine along with the values and read only after the call, as the second
    // member of the returned tuple.
    std::size_t count = 0;
    // The dtype picks the overload: float64 goes through a column view, and everything else is
    // taken as int64 codes. In both branches the release ends with the branch, so the lock is held
    // again when the tuple is made.
    if (has_dtype<double>(values)) {
        const auto column = as_column<double>(values, "values");
        py::gil_scoped_release release;
        classes = kavo::dense_classes(column, count);
    } else {
        const auto codes = as_span<std::int64_t>(values, "values");
        py::gil_scoped_release release;
        classes = kavo::dense_classes(codes, count);
    }
    return py::make_tuple(to_numpy(std::move(classes)), count);
}

py::array_t<std::int64_t> joint_counts(const py::array& row_classes, const py::array& column_classes,
                                       std::size_t rows, std::size_t columns) {
    const auto r = as_span<std::int64_t>(row_classes, "row_classes");
    const auto c = as_span<std::int64_t>(column_classes, "column_classes");
    std::vector<std::int64_t> counts;
    {
        py::gil_scoped_release release;
        counts = kavo::joint_counts(r, c, rows, columns);
    }
    auto table = to_numpy(std::move(counts));
    // The flat counts become a row-major table, cell (r, c) being entry r * columns + c: with 3
    // columns, cell (1, 2) is entry 5. The reshape needs exactly rows * columns counts.
    return table.reshape({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(columns)});
}

}  // namespace

void register_stats(pybind11::module_& m) {
    m.def("profile_columns", &profile_columns, py::arg("values"), py::arg("columns"), py::arg("count_distinct"),
          "Missing count, NaN-skipping min and max and (where flagged) distinct count of float64 columns");
    m.def("pooled_std", &pooled_std, py::arg("first"), py::arg("second"),
          "Population standard deviation of two float64 columns taken together");
    m.def("quantiles", &quantiles, py::arg("values"), py::arg("levels"),
          "numpy.quantile (linear) of the non-NaN values at each level; empty when none is present");
    m.def("digitize", &digitize, py::arg("values"), py::arg("cut_points"),
          "numpy.digitize against ascending cut points; NaN gets -1");
    m.def("interval_counts", &interval_counts, py::arg("values"), py::arg("edges"),
          "Counts per right-closed interval between ascending edges, the first one closed on both sides");
    m.def("dense_classes", &dense_classes, py::arg("values"),
          "Ascending class numbers of float64 values or int64 codes, missing values last; returns (classes, k)");
    m.def("joint_counts", &joint_counts, py::arg("row_classes"), py::arg("column_classes"), py::arg("rows"),
          py::arg("columns"), "Counts of each (row class, column class) pair");
}

}  // namespace kavo_bind
