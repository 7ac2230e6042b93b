// Metrics and measures: binning, drift distances, association, confusion counts.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "common.hpp"
#include "kavo/association.hpp"
#include "kavo/confusion.hpp"
#include "kavo/drift.hpp"
#include "kavo/histogram.hpp"
#include "registry.hpp"

namespace kavo_bind {

namespace {

py::array_t<double> to_array(const std::vector<double>& values) {
    py::array_t<double> out(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

// Runs an engine call without the GIL; engine argument errors become ValueError.
template <typename F>
auto released(F&& f) -> decltype(f()) {
    try {
        py::gil_scoped_release release;
        return f();
    } catch (const std::invalid_argument& error) {
        throw py::value_error(error.what());
    }
}

kavo::EdgeKind edge_kind(const std::string& name) {
    if (name == "bins") return kavo::EdgeKind::EqualWidth;
    if (name == "quantiles") return kavo::EdgeKind::Quantiles;
    throw py::value_error("unknown bucket type: " + name);
}

using DistanceFn = double (*)(kavo::Span<double>, kavo::Span<double>);

void def_distance(py::module_& m, const char* name, DistanceFn fn, const char* doc) {
    m.def(
        name,
        [fn](const py::array& a, const py::array& b) {
            auto sa = as_span<double>(a, "first");
            auto sb = as_span<double>(b, "second");
            return released([&] { return fn(sa, sb); });
        },
        py::arg("a"), py::arg("b"), doc);
}

}  // namespace

void register_measures(py::module_& m) {
    m.def(
        "derive_edges",
        [](const py::array& expected, const py::array& actual, std::size_t bin_count, const std::string& kind) {
            auto e = as_span<double>(expected, "expected");
            auto a = as_span<double>(actual, "actual");
            const kavo::EdgeKind k = edge_kind(kind);
            return to_array(released([&] { return kavo::derive_edges(e, a, bin_count, k); }));
        },
        py::arg("expected"), py::arg("actual"), py::arg("bin_count"), py::arg("kind"),
        "Bin edges over both samples; empty when every value is missing");
    m.def(
        "bin_shares",
        [](const py::array& expected, const py::array& actual, const py::array& edges) {
            auto e = as_span<double>(expected, "expected");
            auto a = as_span<double>(actual, "actual");
            auto s = as_span<double>(edges, "edges");
            std::vector<double> edge_values(s.begin(), s.end());
            auto shares = released([&] {
                return std::make_pair(kavo::bin_shares(e, edge_values), kavo::bin_shares(a, edge_values));
            });
            return py::make_tuple(to_array(shares.first), to_array(shares.second));
        },
        py::arg("expected"), py::arg("actual"), py::arg("edges"), "Per-bin shares of both samples");
    m.def(
        "histogram_shares",
        [](const py::array& expected, const py::array& actual, std::size_t bin_count, const std::string& kind) {
            auto e = as_span<double>(expected, "expected");
            auto a = as_span<double>(actual, "actual");
            const kavo::EdgeKind k = edge_kind(kind);
            auto shares = released([&] { return kavo::histogram_shares(e, a, bin_count, k); });
            return py::make_tuple(to_array(shares.first), to_array(shares.second));
        },
        py::arg("expected"), py::arg("actual"), py::arg("bin_count"), py::arg("kind"),
        "Per-bin shares of both samples over bins derived from both");
    m.def(
        "category_shares",
        [](const py::array& codes, std::size_t split, std::size_t category_count) {
            auto all = as_span<std::int64_t>(codes, "codes");
            if (split > all.size) throw py::value_error("split beyond the codes");
            kavo::Span<std::int64_t> expected(all.data, split);
            kavo::Span<std::int64_t> actual(all.data + split, all.size - split);
            auto shares = released([&] {
                return std::make_pair(kavo::category_shares(expected, category_count),
                                      kavo::category_shares(actual, category_count));
            });
            return py::make_tuple(shares.first, shares.second);
        },
        py::arg("codes"), py::arg("split"), py::arg("category_count"),
        "Per-category shares of codes[:split] and codes[split:], as lists");

    def_distance(m, "psi", &kavo::population_stability, "Population stability index of two share arrays");
    def_distance(m, "jensen_shannon", &kavo::jensen_shannon, "Jensen-Shannon distance, natural log");
    def_distance(m, "kl_divergence", &kavo::kullback_leibler, "Kullback-Leibler divergence of b from a");
    def_distance(m, "wasserstein", &kavo::wasserstein, "First Wasserstein distance of two samples");
    def_distance(m, "pearson", &kavo::pearson, "Pearson's correlation coefficient");
    def_distance(m, "spearman", &kavo::spearman, "Spearman's rank correlation coefficient");

    m.def(
        "cramers_v_table",
        [](const py::array& table) {
            auto view = as_matrix<double>(table, "table");
            return released([&] { return kavo::cramers_v_table(view); });
        },
        py::arg("table"), "Cramer's V of a table of counts");
    m.def(
        "cramers_v_codes",
        [](const py::array& x, std::size_t x_count, const py::array& y, std::size_t y_count) {
            auto sx = as_span<std::int64_t>(x, "x");
            auto sy = as_span<std::int64_t>(y, "y");
            return released([&] { return kavo::cramers_v_codes(sx, x_count, sy, y_count); });
        },
        py::arg("x"), py::arg("x_count"), py::arg("y"), py::arg("y_count"), "Cramer's V of two coded columns");
    m.def(
        "rank_biserial",
        [](const py::array& x, std::size_t x_count, const py::array& y) {
            auto sx = as_span<std::int64_t>(x, "x");
            auto sy = as_span<double>(y, "y");
            return released([&] { return kavo::rank_biserial(sx, x_count, sy); });
        },
        py::arg("x"), py::arg("x_count"), py::arg("y"), "Largest rank-biserial r over category pairs");
    m.def(
        "epsilon_square",
        [](const py::array& x, std::size_t x_count, const py::array& y) {
            auto sx = as_span<std::int64_t>(x, "x");
            auto sy = as_span<double>(y, "y");
            return released([&] { return kavo::epsilon_square(sx, x_count, sy); });
        },
        py::arg("x"), py::arg("x_count"), py::arg("y"), "Epsilon-squared of the Kruskal-Wallis test");
    m.def(
        "confusion_counts",
        [](const py::array& pred, const py::array& label, double positive, double negative) {
            kavo::ConfusionCounts k;
            if (py::isinstance<py::array_t<std::int64_t>>(pred) && pred.dtype().is(py::dtype::of<std::int64_t>())) {
                auto sp = as_span<std::int64_t>(pred, "pred");
                auto sl = as_span<std::int64_t>(label, "label");
                k = released([&] { return kavo::confusion_counts(sp, sl, positive, negative); });
            } else {
                auto sp = as_span<double>(pred, "pred");
                auto sl = as_span<double>(label, "label");
                k = released([&] { return kavo::confusion_counts(sp, sl, positive, negative); });
            }
            return py::make_tuple(k.rows, k.correct, k.actual_positive, k.true_positive, k.actual_negative,
                                  k.true_negative, k.predicted_positive);
        },
        py::arg("pred"), py::arg("label"), py::arg("positive"), py::arg("negative"),
        "(rows, correct, actual positive, true positive, actual negative, true negative, predicted positive)"
        " of float64 or int64 labels");
}

}  // namespace kavo_bind
