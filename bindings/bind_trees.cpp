// Root-cause trees: growth and split search over a native scorer, or over a
// Python scorer called back through an adapter that holds the GIL.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common.hpp"
#include "issue_columns.hpp"
#include "kavo/tree_grow.hpp"
#include "kavo/tree_mean_scorer.hpp"
#include "kavo/issue_tree.hpp"
#include "registry.hpp"

namespace kavo_bind {

namespace {

using kavo::RowIndex;
using kavo::tree::Candidate;
using kavo::tree::Score;
using kavo::tree::Side;

// Turns Python descriptions of columns, rows and policy into engine inputs, runs tree growth or a
// split search with the GIL released, and turns the results back into Python values. Checked
// arrays become spans rather than copies, so the objects that own them must outlive the engine
// call. The scorer is either a native one or a Python object wrapped in PythonScorer, which takes
// the GIL back for its callbacks. Feature positions index both the engine's features and the
// category lists, which is how codes in a result become categories again. Issue trees follow the
// same path without a Python callback.
py::array_t<RowIndex> rows_array(kavo::Span<RowIndex> rows) {
    return py::array_t<RowIndex>(static_cast<py::ssize_t>(rows.size), rows.data);
}

// An empty score becomes None and a score of 0.0 stays 0.0: the test is whether the optional holds
// a value, not whether the number is nonzero.
py::object score_object(const Score& score) { return score ? py::object(py::float_(*score)) : py::object(py::none()); }

// Inverse of score_object: None means no score. Other values must convert to double, so a Python
// int is accepted, while a string makes the cast throw.
Score score_value(const py::handle& value) {
    if (value.is_none()) return std::nullopt;
    return value.cast<double>();
}

// Scores through a Python object with node_score(x_rows, y_rows),
// split_score(left_x, left_y, right_x, right_y, feature, value) and optionally
// stop(x_rows, y_rows, score); rows come as ascending int64 positions. Called
// from one thread, with the GIL taken for each call only.
class PythonScorer : public kavo::tree::Scorer {
public:
    PythonScorer(py::object target, std::vector<py::object> categories)
        : target_(std::move(target)), categories_(std::move(categories)) {
        // Looked up once, here, while the constructor's caller still holds the GIL. A stop method
        // added to the target later is not noticed.
        has_stop_ = py::hasattr(target_, "stop");
    }

    std::size_t width() const override { return 0; }
    bool concurrent() const override { return false; }

    Score node_score(const Side& node) const override {
        // The engine runs inside released(), so this thread does not hold the GIL on entry. It
        // must be taken before the first Python object is created and kept until the result has
        // been converted.
        py::gil_scoped_acquire hold;
        // rows_array names no owner for the memory, so numpy copies the rows. The target may keep
        // or change its arrays without touching the engine's row buffers.
        return score_value(target_.attr("node_score")(rows_array(node.x_rows), rows_array(node.y_rows)));
    }

    Score split_score(const Side&, const Side& left, const Side& right, const Candidate& candidate) const override {
        py::gil_scoped_acquire hold;
        // Python sees the category itself, not its code: with categories ["a", "b", "c"], code 2
        // is passed as "c". A continuous candidate passes its float value instead. Indexing the
        // sequence is a Python call, so it too needs the GIL taken above.
        py::object value = candidate.categorical
                               ? py::object(categories_[candidate.feature][py::int_(candidate.code)])
                               : py::object(py::float_(candidate.value));
        return score_value(target_.attr("split_score")(rows_array(left.x_rows), rows_array(left.y_rows),
                                                       rows_array(right.x_rows), rows_array(right.y_rows),
                                                       candidate.feature, value));
    }

    bool stop(const Side& node, const Score& score) const override {
        // Without a stop method the answer is false, and returning before the GIL is taken spares
        // each such call the wait for it.
        if (!has_stop_) return false;
        py::gil_scoped_acquire hold;
        // The result is judged by Python truthiness, so a stop method that returns None counts as
        // false.
        return py::bool_(target_.attr("stop")(rows_array(node.x_rows), rows_array(node.y_rows), score_object(score)));
    }

private:
    py::object target_;
    std::vector<py::object> categories_;  // per feature: its categories (a sequence) or None
    bool has_stop_ = false;
};

// The arrays of one growth problem, checked and viewed without copies.
struct ProblemArgs {
    kavo::tree::Problem problem;
    std::vector<py::object> categories;
    std::vector<py::array> arrays;  // what the spans point into: a list given for an array is converted into one

    // Stores the array first and returns the stored one, so that a span made from it points into
    // memory this struct holds on to. The reference lasts only until the next keep(), which may
    // move the vector's elements. The spans survive that, and a move of the whole struct, because
    // they point at numpy's buffers and not at the vector.
    const py::array& keep(const py::handle& data) { return arrays.emplace_back(data.cast<py::array>()); }
};

// features: one tuple per column of x: (kind, x_data, y_data, categories),
// kind 0 skip, 1 categorical (int64 codes, categories a sequence), 2
// continuous (float64 values); y_data is None unless y holds rows of its own.
ProblemArgs make_problem(const py::list& features, std::size_t x_rows, std::size_t y_rows, bool separate_y,
                         const py::tuple& policy) {
    ProblemArgs args;
    auto& problem = args.problem;
    problem.x_rows = x_rows;
    problem.y_rows = y_rows;
    problem.separate_y = separate_y;
    // The policy is read by position, so the caller's tuple must keep exactly this order. The size
    // is checked first because the lines below index up to 4.
    if (policy.size() != 5) throw py::value_error("policy: expected (threshold, maximize, min_samples, max_depth, find_most_granular)");
    problem.policy.threshold = policy[0].cast<double>();
    problem.policy.maximize = policy[1].cast<bool>();
    problem.policy.min_samples = policy[2].cast<double>();
    problem.policy.max_depth = policy[3].cast<long long>();
    problem.policy.find_most_granular = policy[4].cast<bool>();
    for (const auto& item : features) {
        const auto entry = item.cast<py::tuple>();
        if (entry.size() != 4) throw py::value_error("features: expected (kind, x_data, y_data, categories) tuples");
        kavo::tree::Feature feature;
        const int kind = entry[0].cast<int>();
        // When y shares the rows of x, y_data is ignored even if given, and the y spans stay
        // empty.
        const bool has_y = separate_y && !entry[2].is_none();
        if (kind == 1) {
            feature.kind = kavo::tree::FeatureKind::Categorical;
            // as_span takes only contiguous 1-D int64 here and does not convert: int32 codes raise
            // ValueError. The same holds for float64 in the continuous branch.
            feature.x_codes = as_span<std::int64_t>(args.keep(entry[1]), "x codes");
            if (has_y) feature.y_codes = as_span<std::int64_t>(args.keep(entry[2]), "y codes");
            // Only the number of categories goes to the engine. The sequence itself stays in
            // args.categories, to translate codes back.
            feature.categories = static_cast<std::size_t>(py::len(entry[3]));
        } else if (kind == 2) {
            feature.kind = kavo::tree::FeatureKind::Continuous;
            feature.x_values = as_span<double>(args.keep(entry[1]), "x values");
            if (has_y) feature.y_values = as_span<double>(args.keep(entry[2]), "y values");
        } else if (kind != 0) {
            throw py::value_error("features: unknown kind " + std::to_string(kind));
        }
        // Skipped features (kind 0) are appended too, with nothing filled in. Dropping them would
        // shift later positions: with kinds 0, 1, 2 the continuous column must stay feature 2,
        // both in args.categories and in the results Python gets.
        problem.features.push_back(feature);
        args.categories.push_back(py::reinterpret_borrow<py::object>(entry[3]));
    }
    return args;
}

// The native scorer behind a Python handle, or an adapter around a Python object.
std::shared_ptr<const kavo::tree::Scorer> scorer_of(const py::object& scorer, const ProblemArgs& args) {
    // A native scorer is shared with its Python handle and gets no wrapper. Other objects are
    // wrapped without checking for their methods, so a missing node_score shows up only when the
    // engine first asks for it.
    if (py::isinstance<kavo::tree::Scorer>(scorer)) return scorer.cast<std::shared_ptr<kavo::tree::Scorer>>();
    return std::make_shared<PythonScorer>(scorer, args.categories);
}

// Gives (feature, value, score), or None when no split was found. The found flag must be tested
// first, since the candidate is read only for a real split. Must run with the GIL held, as it
// indexes Python sequences.
py::object split_object(const kavo::tree::Split& split, const ProblemArgs& args) {
    if (!split.found) return py::none();
    const Candidate& c = split.candidate;
    py::object value = c.categorical ? py::object(args.categories[c.feature][py::int_(c.code)])
                                     : py::object(py::float_(c.value));
    return py::make_tuple(c.feature, value, score_object(split.score));
}

// Turns the list of nodes into parallel columns: entry i of each per-node array and of the score
// and split lists describes node i. The tree comes as an rvalue so that its row vectors can be
// handed to numpy without a copy.
py::dict grown_tree(kavo::tree::GrownTree&& tree, const ProblemArgs& args) {
    const std::size_t n = tree.nodes.size();
    std::vector<std::int64_t> parent(n), depth(n), left(n), right(n), x_begin(n), x_end(n), y_begin(n), y_end(n);
    py::list scores, splits;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& node = tree.nodes[i];
        parent[i] = node.parent;
        depth[i] = static_cast<std::int64_t>(node.depth);
        left[i] = node.left;
        right[i] = node.right;
        x_begin[i] = static_cast<std::int64_t>(node.x_range.begin);
        x_end[i] = static_cast<std::int64_t>(node.x_range.end);
        y_begin[i] = static_cast<std::int64_t>(node.y_range.begin);
        y_end[i] = static_cast<std::int64_t>(node.y_range.end);
        scores.append(score_object(node.score));
        splits.append(split_object(node.split, args));
    }
    py::dict out;
    out["parent"] = to_numpy(std::move(parent));
    out["depth"] = to_numpy(std::move(depth));
    out["left"] = to_numpy(std::move(left));
    out["right"] = to_numpy(std::move(right));
    out["x_begin"] = to_numpy(std::move(x_begin));
    out["x_end"] = to_numpy(std::move(x_end));
    out["y_begin"] = to_numpy(std::move(y_begin));
    out["y_end"] = to_numpy(std::move(y_end));
    out["score"] = scores;
    out["split"] = splits;
    // Unlike the columns above, these two hold rows and not nodes, so their length need not be n.
    out["x_rows"] = to_numpy(std::move(tree.x_rows));
    out["y_rows"] = to_numpy(std::move(tree.y_rows));
    return out;
}

// Checks each row against the column length before the engine uses it as an index. With limit 3,
// rows 0 to 2 pass, while -1 or 3 raises ValueError. An empty array passes.
kavo::Span<RowIndex> row_span(const py::array& rows, const char* what, std::size_t limit) {
    const auto span = as_span<RowIndex>(rows, what);
    for (const RowIndex row : span)
        if (row < 0 || static_cast<std::size_t>(row) >= limit) throw py::value_error(std::string(what) + ": row out of range");
    return span;
}

}  // namespace

void register_trees(py::module_& m) {
    register_issue_trees(m);
    // The shared_ptr holder must match the pointer type that scorer_of casts to and mean_scorer
    // returns, so that Python and a running engine call share ownership.
    py::class_<kavo::tree::Scorer, std::shared_ptr<kavo::tree::Scorer>>(m, "TreeScorer",
                                                                        "A native scorer of root-cause trees");
    // The span made from values does not own its memory. keep_alive<0, 1> therefore ties the array
    // (argument 1) to the returned scorer (0), which would otherwise be left with a dangling view
    // once Python dropped the array.
    m.def(
        "mean_scorer",
        [](const py::array& values, bool maximize) {
            return std::shared_ptr<kavo::tree::Scorer>(
                std::make_shared<kavo::tree::MeanScorer>(as_span<double>(values, "values"), maximize));
        },
        py::arg("values"), py::arg("maximize"), py::keep_alive<0, 1>(),
        "Scores a side by the mean of its rows' values; a split by its better side");
    m.def(
        "grow_tree",
        [](const py::list& features, std::size_t x_rows, std::size_t y_rows, bool separate_y, const py::tuple& policy,
           const py::object& scorer) {
            ProblemArgs args = make_problem(features, x_rows, y_rows, separate_y, policy);
            // args and the scorer both hold Python references and must last through the call
            // below. They are destroyed when the lambda returns, by which time released() has
            // taken the GIL back.
            const auto native = scorer_of(scorer, args);
            auto tree = released([&] { return kavo::tree::grow(args.problem, *native); });
            return grown_tree(std::move(tree), args);
        },
        py::arg("features"), py::arg("x_rows"), py::arg("y_rows"), py::arg("separate_y"), py::arg("policy"),
        py::arg("scorer"), "Grows a root-cause tree; nodes numbered in growth order");
    m.def(
        "best_split",
        [](const py::list& features, const py::array& x_rows, const py::array& y_rows, std::size_t x_count,
           std::size_t y_count, bool separate_y, const py::tuple& policy, const py::object& scorer) {
            ProblemArgs args = make_problem(features, x_count, y_count, separate_y, policy);
            const auto native = scorer_of(scorer, args);
            const auto xs = row_span(x_rows, "x_rows", x_count);
            // Without separate y rows both sides use the same span, and y_rows is neither checked
            // nor read.
            const auto ys = separate_y ? row_span(y_rows, "y_rows", y_count) : xs;
            const auto split = released([&] { return kavo::tree::find_best_split(args.problem, *native, xs, ys); });
            return split_object(split, args);
        },
        py::arg("features"), py::arg("x_rows"), py::arg("y_rows"), py::arg("x_count"), py::arg("y_count"),
        py::arg("separate_y"), py::arg("policy"), py::arg("scorer"),
        "The best split (feature position, value, score) of one node, or None");
}


// Multi-way issue trees over a protected attribute.

namespace {

namespace it = kavo::issue_tree;

py::dict grow_issue_tree(int kind, const std::vector<std::size_t>& positions, const std::vector<py::tuple>& columns,
                         int measure_kind, const py::tuple& first, const py::tuple& second,
                         const py::array& privileged, const py::array& unprivileged, const py::array& positive,
                         const py::array& root, double min_samples, double max_depth, double threshold,
                         std::int64_t root_depth) {
    // The kinds arrive as plain ints, so their ranges are checked before they are cast to enums.
    if (kind < 0 || kind > 2) throw py::value_error("unknown issue tree kind");
    if (measure_kind < 0 || measure_kind > 3) throw py::value_error("unknown measure kind");
    if (positions.size() != columns.size()) throw py::value_error("one position per split column");
    it::Input input;
    input.settings = it::Settings{static_cast<it::TreeKind>(kind), min_samples, max_depth, threshold, root_depth};
    for (std::size_t i = 0; i < columns.size(); ++i)
        input.columns.push_back(it::SplitColumn{positions[i], issue_tree_column(columns[i], "split column")});
    input.measure.kind = static_cast<it::MeasureKind>(measure_kind);
    // A skew tree leaves first and second unparsed, so the caller may pass empty tuples for them.
    // The other kinds need both in one of the two column forms.
    if (static_cast<it::TreeKind>(kind) != it::TreeKind::Skew) {
        input.measure.first = issue_tree_column(first, "first measure column");
        input.measure.second = issue_tree_column(second, "second measure column");
    }
    // The masks must be uint8: a numpy bool array has a different dtype and raises ValueError.
    input.groups.privileged = as_span<std::uint8_t>(privileged, "privileged");
    input.groups.unprivileged = as_span<std::uint8_t>(unprivileged, "unprivileged");
    input.groups.positive = as_span<std::uint8_t>(positive, "positive");
    input.root = as_span<std::uint8_t>(root, "root");
    const std::vector<it::Node> nodes = released([&] { return it::grow(input); });
    // Nodes hold differing numbers of items, so these are stored flat. item_offsets starts with 0
    // and gains one entry per node: node i owns items[item_offsets[i]] up to, but not including,
    // items[item_offsets[i + 1]]. Nodes with 3, 0 and 2 items give offsets 0, 3, 3, 5.
    std::vector<std::int64_t> parent, depth, samples, split_column, item_offsets{0}, items;
    std::vector<double> score, split_threshold;
    for (const auto& node : nodes) {
        parent.push_back(node.parent);
        depth.push_back(node.depth);
        samples.push_back(static_cast<std::int64_t>(node.samples));
        score.push_back(node.score);
        split_column.push_back(node.split_column);
        split_threshold.push_back(node.threshold);
        items.insert(items.end(), node.items.begin(), node.items.end());
        item_offsets.push_back(static_cast<std::int64_t>(items.size()));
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
    return out;
}

}  // namespace

void register_issue_trees(py::module_& m) {
    // py::arg names are matched to the C++ parameters by position. Reordering one list without the
    // other would send keyword arguments to the wrong parameters.
    m.def("grow_issue_tree", &grow_issue_tree, py::arg("kind"), py::arg("positions"), py::arg("columns"),
          py::arg("measure_kind"), py::arg("first"), py::arg("second"), py::arg("privileged"),
          py::arg("unprivileged"), py::arg("positive"), py::arg("root"), py::arg("min_samples"),
          py::arg("max_depth"), py::arg("threshold"), py::arg("root_depth"),
          "Grows an issue tree (0 proxy, 1 correlation, 2 skew); nodes in creation order");
}

}  // namespace kavo_bind
