// Native scorers of the drift, concept-drift and metric root-cause trees.
#include <pybind11/numpy.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common.hpp"
#include "kavo/individual_fairness.hpp"
#include "kavo/tree_scorers.hpp"
#include "registry.hpp"

namespace kavo_bind {

namespace {

using kavo::tree::Scorer;

// Moves a freshly built scorer to the heap and returns it as its base type, so that the factories
// below hand out the same pointer type. It expects a temporary: for a named object T would be
// deduced as a reference, which make_shared cannot create. The scorer type must also be movable.
template <typename T>
std::shared_ptr<Scorer> shared(T&& scorer) {
    return std::shared_ptr<Scorer>(std::make_shared<T>(std::move(scorer)));
}

// The match is exact and case-sensitive; any other name reaches Python as a ValueError that quotes
// it.
kavo::EdgeKind edge_kind_of(const std::string& name) {
    if (name == "bins") return kavo::EdgeKind::EqualWidth;
    if (name == "quantiles") return kavo::EdgeKind::Quantiles;
    throw py::value_error("unknown bucket type: " + name);
}

}  // namespace

// The scorer factories take numpy arrays plus settings and return a std::shared_ptr<Scorer>.
// Selectors arrive as plain integers and are range-checked before they are cast to their enums.
// The last two entries make no scorer: they compute their values at once over all rows.
void register_tree_scorers(py::module_& m) {
    m.def(
        "drift_code_scorer",
        [](const py::array& x_codes, const py::array& y_codes, std::size_t codes, int distance, double min_samples,
           bool maximize, double min_comparison) {
            // A static_cast to an enum checks nothing by itself, so an unknown number has to be
            // refused before the cast below.
            if (distance < 0 || distance > 1) throw py::value_error("distance: 0 (psi) or 1 (Jensen-Shannon)");
            // The scorer is built from spans over the two arrays, so the keep_alive entries keep
            // those arrays alive as long as the returned scorer: 0 stands for the return value, 1
            // and 2 for the first two arguments. A new array argument viewed by a scorer needs its
            // own entry.
            return shared(kavo::tree::DriftCodeScorer(as_span<std::int64_t>(x_codes, "x_codes"),
                                                      as_span<std::int64_t>(y_codes, "y_codes"), codes,
                                                      static_cast<kavo::tree::ShareDistance>(distance), min_samples,
                                                      maximize, min_comparison));
        },
        py::arg("x_codes"), py::arg("y_codes"), py::arg("codes"), py::arg("distance"), py::arg("min_samples"),
        py::arg("maximize"), py::arg("min_comparison") = 0.0, py::keep_alive<0, 1>(), py::keep_alive<0, 2>(),
        "Drift of coded values (-1: in no bin) by psi (0) or Jensen-Shannon (1) over the codes' shares; no score"
        " for a side with fewer than min_comparison comparison rows");
    m.def(
        "drift_sample_scorer",
        [](const py::array& x_values, const py::array& y_values, int measure, std::size_t bin_count,
           const std::string& bucket_type, double min_samples, bool maximize, double min_comparison) {
            // This numbering differs from that of drift_code_scorer: psi is 1 here but 0 there,
            // and Jensen-Shannon is 2 here but 1 there. A selector cannot be carried over from one
            // factory to the other.
            if (measure < 0 || measure > 2)
                throw py::value_error("measure: 0 (KS p-value), 1 (psi) or 2 (Jensen-Shannon)");
            // made in place: the scorer keeps its long p-values behind a lock
            return std::shared_ptr<Scorer>(std::make_shared<kavo::tree::DriftSampleScorer>(
                as_span<double>(x_values, "x_values"), as_span<double>(y_values, "y_values"),
                static_cast<kavo::tree::SampleMeasure>(measure), bin_count, edge_kind_of(bucket_type), min_samples,
                maximize, min_comparison));
        },
        py::arg("x_values"), py::arg("y_values"), py::arg("measure"), py::arg("bin_count"), py::arg("bucket_type"),
        py::arg("min_samples"), py::arg("maximize"), py::arg("min_comparison") = 0.0, py::keep_alive<0, 1>(),
        py::keep_alive<0, 2>(),
        "Drift of float64 values by the KS p-value (0), or psi (1) / Jensen-Shannon (2) over per-side bins"
        " (bin_count 0: the default histogram's count); no score for a side with fewer than min_comparison"
        " comparison rows");
    m.def(
        "concept_drift_scorer",
        [](const py::array& x_feature, const py::array& y_feature, std::size_t feature_classes,
           const py::array& x_target, const py::array& y_target, std::size_t target_classes, int distance,
           double min_samples, bool maximize) {
            // Three distances are accepted here, again with their own numbering: Jensen-Shannon is
            // 1 and 0 is Kullback-Leibler, not psi.
            if (distance < 0 || distance > 2)
                throw py::value_error("distance: 0 (Kullback-Leibler), 1 (Jensen-Shannon) or 2 (Wasserstein)");
            // Four arrays are viewed, and the keep_alive entries name arguments 1, 2, 4 and 5.
            // Argument 3 is the plain number feature_classes and needs none, so adding or
            // reordering parameters means renumbering them.
            return shared(kavo::tree::ConceptDriftScorer(
                as_span<std::int64_t>(x_feature, "x_feature"), as_span<std::int64_t>(y_feature, "y_feature"),
                feature_classes, as_span<std::int64_t>(x_target, "x_target"),
                as_span<std::int64_t>(y_target, "y_target"), target_classes,
                static_cast<kavo::tree::ColumnDistance>(distance), min_samples, maximize));
        },
        py::arg("x_feature"), py::arg("y_feature"), py::arg("feature_classes"), py::arg("x_target"),
        py::arg("y_target"), py::arg("target_classes"), py::arg("distance"), py::arg("min_samples"),
        py::arg("maximize"), py::keep_alive<0, 1>(), py::keep_alive<0, 2>(), py::keep_alive<0, 4>(),
        py::keep_alive<0, 5>(),
        "Largest distance of the target's class shares per feature class (int64 class codes)");
    m.def(
        "metric_scorer",
        [](const py::array& counts, int metric, bool difference, double min_samples, bool maximize) {
            // The upper bound has to move together with MetricKind and the message when a metric
            // is added, as the cast below takes the number as it is.
            if (metric < 0 || metric > 3)
                throw py::value_error("metric: 0 accuracy, 1 true positive rate, 2 true negative rate, 3 positive rate");
            return shared(kavo::tree::MetricScorer(as_matrix<double>(counts, "counts"),
                                                   static_cast<kavo::tree::MetricKind>(metric), difference,
                                                   min_samples, maximize));
        },
        py::arg("counts"), py::arg("metric"), py::arg("difference"), py::arg("min_samples"), py::arg("maximize"),
        py::keep_alive<0, 1>(),
        "A model metric from per-row (denominator, numerator) counts; 4 columns: privileged then unprivileged");
    m.def(
        "individual_fairness_scorer",
        [](const py::array& features, const py::array& outcomes, const py::array& groups, double min_samples,
           bool maximize) {
            // A std::invalid_argument raised while the scorer is built is passed on with its
            // message as a ValueError, the same type that the argument checks in the other
            // factories raise.
            try {
                return shared(kavo::tree::IndividualFairnessScorer(
                    as_matrix<double>(features, "features"), as_span<double>(outcomes, "outcomes"),
                    as_span<std::uint8_t>(groups, "groups"), min_samples, maximize));
            } catch (const std::invalid_argument& error) {
                throw py::value_error(error.what());
            }
        },
        py::arg("features"), py::arg("outcomes"), py::arg("groups"), py::arg("min_samples"), py::arg("maximize"),
        py::keep_alive<0, 1>(), py::keep_alive<0, 2>(), py::keep_alive<0, 3>(),
        "Individual fairness of a side's rows (float64 features, 0/1 float64 outcomes); with uint8 groups (bit 1"
        " privileged, bit 2 unprivileged; empty: none), the privileged rows' value minus the unprivileged rows'");
    m.def(
        "standardised",
        [](const py::array& features) {
            const auto view = as_matrix<double>(features, "features");
            // The engine works on a list of row numbers, so the whole matrix is selected by
            // listing each row in order: 3 rows give 0, 1, 2.
            std::vector<kavo::RowIndex> rows(view.rows);
            for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<kavo::RowIndex>(i);
            // The scaled values come back as one flat sequence and are folded into the shape of
            // the input, row by row. With 2 columns, entries 0 and 1 form the first row. The numpy
            // array is made only after the released call has returned.
            return to_numpy(released([&] { return kavo::standardised_rows(view, rows); }))
                .reshape({static_cast<py::ssize_t>(view.rows), static_cast<py::ssize_t>(view.cols)});
        },
        py::arg("features"),
        "Every column to zero mean and unit variance (ddof 0; a constant column keeps scale 1), as the"
        " individual fairness metric scales its rows");
    m.def(
        "individual_fairness",
        [](const py::array& features, const py::array& outcomes) {
            const auto view = as_matrix<double>(features, "features");
            const auto values = as_span<double>(outcomes, "outcomes");
            // The row numbers listed below are handed over together with both views, so the
            // outcomes must have exactly one entry for each feature row.
            if (values.size != view.rows) throw py::value_error("features and outcomes need one entry per row");
            std::vector<kavo::RowIndex> rows(view.rows);
            for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<kavo::RowIndex>(i);
            // The result is a plain number, so no array has to be built or kept alive after the
            // call.
            return released([&] { return kavo::individual_fairness(view, values, rows); });
        },
        py::arg("features"), py::arg("outcomes"),
        "1 - mean |outcome - mean outcome of the 5 nearest rows| in standardised space, rounded as numpy"
        " rounds to 2 decimals; NaN below 10 rows");
}

}  // namespace kavo_bind
