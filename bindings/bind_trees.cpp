#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "common.hpp"
#include "kavo/issue_tree.hpp"
#include "registry.hpp"

namespace kavo_bind {

namespace {

namespace it = kavo::issue_tree;

// A column given as (codes, count) or (values,): codes make it categorical.
it::Column issue_tree_column(const py::tuple& column, const char* what) {
    it::Column c;
    if (column.size() == 2) {
        c.categorical = true;
        c.codes = as_span<std::int64_t>(column[0].cast<py::array>(), what);
        c.count = column[1].cast<std::size_t>();
    } else if (column.size() == 1) {
        c.values = as_span<double>(column[0].cast<py::array>(), what);
    } else {
        throw py::value_error(std::string(what) + ": expected (codes, count) or (values,)");
    }
    return c;
}

py::dict grow_issue_tree(int kind, const std::vector<std::size_t>& positions, const std::vector<py::tuple>& columns,
                         int measure_kind, const py::tuple& first, const py::tuple& second,
                         const py::array& privileged, const py::array& unprivileged, const py::array& positive,
                         const py::array& root_rows, double min_samples, double max_depth, double threshold,
                         std::int64_t root_depth) {
    if (kind < 0 || kind > 2) throw py::value_error("unknown issue tree kind");
    if (measure_kind < 0 || measure_kind > 3) throw py::value_error("unknown measure kind");
    if (positions.size() != columns.size()) throw py::value_error("one position per split column");
    it::Input input;
    input.settings = it::Settings{static_cast<it::TreeKind>(kind), min_samples, max_depth, threshold, root_depth};
    for (std::size_t i = 0; i < columns.size(); ++i)
        input.columns.push_back(it::SplitColumn{positions[i], issue_tree_column(columns[i], "split column")});
    input.measure.kind = static_cast<it::MeasureKind>(measure_kind);
    if (static_cast<it::TreeKind>(kind) != it::TreeKind::Skew) {
        input.measure.first = issue_tree_column(first, "first measure column");
        input.measure.second = issue_tree_column(second, "second measure column");
    }
    input.groups.privileged = as_span<std::uint8_t>(privileged, "privileged");
    input.groups.unprivileged = as_span<std::uint8_t>(unprivileged, "unprivileged");
    input.groups.positive = as_span<std::uint8_t>(positive, "positive");
    const auto rows = as_span<std::int64_t>(root_rows, "root_rows");
    if (input.groups.privileged.size > std::numeric_limits<std::uint32_t>::max())
        throw py::value_error("too many rows for an issue tree");
    for (const std::int64_t row : rows) {
        if (row < 0) throw py::value_error("root_rows: negative row");
        input.root.push_back(static_cast<std::uint32_t>(row));
    }
    std::vector<it::Node> nodes;
    try {
        py::gil_scoped_release release;
        nodes = it::grow(input);
    } catch (const std::invalid_argument& error) {
        throw py::value_error(error.what());
    }
    std::vector<std::int64_t> parent, depth, samples, split_column, item_offsets{0}, items;
    std::vector<double> score, split_threshold;
    std::vector<std::uint8_t> expanded;
    for (const auto& node : nodes) {
        parent.push_back(node.parent);
        depth.push_back(node.depth);
        samples.push_back(static_cast<std::int64_t>(node.samples));
        score.push_back(node.score);
        split_column.push_back(node.split_column);
        split_threshold.push_back(node.threshold);
        items.insert(items.end(), node.items.begin(), node.items.end());
        item_offsets.push_back(static_cast<std::int64_t>(items.size()));
        expanded.push_back(node.expanded ? 1 : 0);
    }
    py::dict out;
    out["parent"] = to_numpy(std::move(parent));
    out["depth"] = to_numpy(std::move(depth));
    out["samples"] = to_numpy(std::move(samples));
    out["score"] = to_numpy(std::move(score));
    out["split_column"] = to_numpy(std::move(split_column));
    out["threshold"] = to_numpy(std::move(split_threshold));
    out["item_offsets"] = to_numpy(std::move(item_offsets));
    out["items"] = to_numpy(std::move(items));
    out["expanded"] = to_numpy(std::move(expanded));
    return out;
}

}  // namespace

// Multi-way issue trees over a protected attribute.
void register_issue_trees(py::module_& m) {
    m.def("grow_issue_tree", &grow_issue_tree, py::arg("kind"), py::arg("positions"), py::arg("columns"),
          py::arg("measure_kind"), py::arg("first"), py::arg("second"), py::arg("privileged"),
          py::arg("unprivileged"), py::arg("positive"), py::arg("root_rows"), py::arg("min_samples"),
          py::arg("max_depth"), py::arg("threshold"), py::arg("root_depth"),
          "Grows an issue tree (0 proxy, 1 correlation, 2 skew); nodes in creation order");
}

void register_trees(py::module_& m) {
    register_issue_trees(m);
}

}  // namespace kavo_bind
