// Split search of the exploratory tree, made once per tree and asked per node.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "common.hpp"
#include "kavo/eda_tree.hpp"
#include "registry.hpp"

namespace kavo_bind {

// No constructor is bound on EdaSplitSearch here, so Python obtains one by calling
// eda_split_search, then calls best_split on it for one node after another.
void register_eda(py::module_& m) {
    using kavo::eda::SplitSearch;
    py::class_<SplitSearch, std::shared_ptr<SplitSearch>>(m, "EdaSplitSearch")
        .def(
            "best_split",
            [](const SplitSearch& search, const py::array& rows) -> py::object {
                // The view is taken before the search starts, so the lambda given to released
                // touches no Python object.
                auto view = as_span<kavo::RowIndex>(rows, "rows");
                const kavo::eda::BestSplit best = released([&] { return search.best_split(view); });
                // A node without a usable split gives None rather than a tuple, so the caller must
                // test the result before unpacking it.
                if (!best.found) return py::none();
                return py::make_tuple(best.score, best.column, best.value, best.code);
            },
            py::arg("rows"),
            "None, or (score, column, threshold, category code) of the node holding rows (ascending int64)");
    m.def(
        "eda_split_search",
        [](const py::list& columns, const py::array& target_levels, std::size_t level_count, int distance,
           double min_samples) {
            // This range check is what makes the cast to Distance further down valid, since
            // static_cast accepts an integer that names no distance.
            if (distance < 0 || distance > 1) throw py::value_error("distance: 0 (Hellinger) or 1 (Kolmogorov-Smirnov)");
            std::vector<kavo::eda::Column> views;
            for (const py::handle& entry : columns) {
                const auto fields = entry.cast<py::tuple>();
                kavo::eda::Column column;
                // The kind decides how many further fields are read: a skipped column needs just
                // (0,), a continuous one two fields and a categorical one all three.
                const int kind = fields[0].cast<int>();
                if (kind == 1) {
                    column.kind = kavo::tree::FeatureKind::Categorical;
                    column.codes = as_span<std::int64_t>(fields[1].cast<py::array>(), "category codes");
                    column.categories = fields[2].cast<std::size_t>();
                } else if (kind == 2) {
                    column.kind = kavo::tree::FeatureKind::Continuous;
                    column.values = as_span<double>(fields[1].cast<py::array>(), "values");
                } else if (kind != 0) {
                    throw py::value_error("column kind: 0 (skip), 1 (categorical) or 2 (continuous)");
                }
                // A skipped column is stored too, as a Column with its defaults, so that positions
                // in views stay equal to positions in the Python list.
                views.push_back(column);
            }
            kavo::eda::Target target;
            target.distance = static_cast<kavo::eda::Distance>(distance);
            target.levels = as_span<std::int64_t>(target_levels, "target levels");
            target.level_count = level_count;
            // The search outlives this call, so the keep_alive policies below tie the columns list
            // (argument 1) and the target array (argument 2) to the returned object (0).
            return released([&] { return std::make_shared<SplitSearch>(std::move(views), target, min_samples); });
        },
        py::arg("columns"), py::arg("target_levels"), py::arg("level_count"), py::arg("distance"),
        py::arg("min_samples"), py::keep_alive<0, 1>(), py::keep_alive<0, 2>(),
        "The split search over columns [(kind, codes or float64 values, categories)] of a target given as"
        " int64 class codes (Hellinger, 0) or ranks of its distinct values (Kolmogorov-Smirnov, 1)");
}

}  // namespace kavo_bind
