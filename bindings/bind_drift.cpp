// Drift scans: the spread of a feature without its missing values, bin edges and per-feature shares.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <stdexcept>
#include <vector>

#include "column_view.hpp"
#include "kavo/feature_drift.hpp"
#include "registry.hpp"

namespace kavo_bind {

namespace {


// The two columns form one sample, so the std is not an average of two: {1, 3} and {5} give count
// 3, std sqrt(8/3), about 1.63, minimum 1 and maximum 5.
py::tuple present_spread(const py::array& first, const py::array& second) {
    const auto a = as_column<double>(first, "first");
    const auto b = as_column<double>(second, "second");
    kavo::Spread spread;
    {
        py::gil_scoped_release release;
        spread = kavo::present_spread(a, b);
    }
    return py::make_tuple(spread.count, spread.std, spread.minimum, spread.maximum);
}

py::array_t<double> drift_edges(const py::array& first, const py::array& second, std::size_t max_bins) {
    const auto a = as_column<double>(first, "first");
    const auto b = as_column<double>(second, "second");
    std::vector<double> edges;
    try {
        // The release is declared inside the try, so unwinding destroys it and the GIL is held
        // again by the time the catch block runs.
        py::gil_scoped_release release;
        // The row total includes missing values, unlike the spread's count: two columns of 50 rows
        // with 10 NaN between them pass 100 here beside a count of 90.
        edges = kavo::scott_edges(kavo::present_spread(a, b), a.rows + b.rows, max_bins);
    } catch (const std::invalid_argument& error) {
        throw py::value_error(error.what());
    }
    return to_numpy(std::move(edges));
}

py::list feature_drift(const std::vector<py::array>& expected, const std::vector<py::array>& actual,
                       const py::array& categorical, std::size_t max_bins, bool with_ks) {
    std::vector<kavo::MatrixView<double>> e, a;
    for (const auto& column : expected) e.push_back(as_column<double>(column, "expected"));
    for (const auto& column : actual) a.push_back(as_column<double>(column, "actual"));
    const auto flags = as_span<std::uint8_t>(categorical, "categorical");
    // The flags are copied into a vector because the kernel takes one, and they are read again
    // below to shape each feature's result.
    std::vector<std::uint8_t> is_categorical(flags.begin(), flags.end());
    std::vector<kavo::FeatureDrift> drift;
    try {
        py::gil_scoped_release release;
        drift = kavo::feature_drift(e, a, is_categorical, max_bins, with_ks);
    } catch (const std::invalid_argument& error) {
        throw py::value_error(error.what());
    }
    py::list result;
    for (auto& feature : drift) {
        if (!feature.measured) {
            // An unmeasured feature still takes a place in the list, so result[i] stays the answer
            // for column i of expected and actual.
            result.append(py::none());
            continue;
        }
        // result.size() is the index of the current feature, as each pass appends exactly one
        // entry: after one measured and one unmeasured feature it is 2. It must be read before
        // this pass's append, and a pass that appended nothing would shift the later flags.
        py::object edges = is_categorical[result.size()] ? py::object(py::none()) : to_numpy(std::move(feature.edges));
        py::object ks = with_ks ? py::object(py::float_(feature.ks_pvalue)) : py::object(py::none());
        result.append(py::make_tuple(edges, to_numpy(std::move(feature.expected)), to_numpy(std::move(feature.actual)),
                                     ks));
    }
    return result;
}

}  // namespace

void register_drift(py::module_& m) {
    m.def("present_spread", &present_spread, py::arg("first"), py::arg("second"),
          "(count, population std, min, max) of the non-NaN values of two float64 columns taken together");
    m.def("drift_edges", &drift_edges, py::arg("first"), py::arg("second"), py::arg("max_bins"),
          "Shared equal-width bin edges of two float64 columns by Scott's rule; empty when not measurable");
    m.def("feature_drift", &feature_drift, py::arg("expected"), py::arg("actual"), py::arg("categorical"),
          py::arg("max_bins"), py::arg("with_ks"),
          "Per feature (edges or None, expected shares, actual shares, KS p-value or None), or None when no edges"
          " can be formed; in parallel over features");
}

}  // namespace kavo_bind
