// Per-feature binning of the drift scans: the pooled spread of a feature
// without its missing values, the shared bin edges of Scott's rule, and the
// shares of both samples, computed for many features at once.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kavo/span.hpp"

namespace kavo {

struct Spread {
    std::size_t count = 0;  // values present (not NaN)
    double std = 0.0;       // population standard deviation; NaN when none is present
    double minimum = 0.0;   // NaN when none is present
    double maximum = 0.0;
};

// Spread of the non-missing values of `first` (one column) followed by `second`; of their finite values
// only when `finite_only`.
Spread present_spread(const MatrixView<double>& first, const MatrixView<double>& second, bool finite_only = false);

// Equal-width edges from the minimum to the maximum, no wider than Scott's
// bin width 3.49 std / sample_count^(1/3). A constant column gets one bin and
// the bin count is capped at max_bins; empty when the spread is not finite.
std::vector<double> scott_edges(const Spread& spread, std::size_t sample_count, std::size_t max_bins);

struct FeatureDrift {
    bool measured = false;      // false when no edges can be formed
    std::vector<double> edges;  // empty for a categorical feature
    std::vector<double> expected;
    std::vector<double> actual;  // an empty sample gives an empty list
    double ks_pvalue = 0.0;      // when asked for; NaN for an empty sample or one holding NaN
};

// Shares of both samples of each feature, and optionally the p-value of the
// two-sample Kolmogorov-Smirnov test, in parallel over features.
// Categorical features: one share per distinct value (NaN is one value) in
// order of first appearance, expected sample first. Continuous features: shares
// of the bins of scott_edges over the finite values of both samples, half open
// except the last, -inf counted in the first bin and inf in the last, missing
// values counted in the sample size only.
std::vector<FeatureDrift> feature_drift(const std::vector<MatrixView<double>>& expected,
                                        const std::vector<MatrixView<double>>& actual,
                                        const std::vector<std::uint8_t>& categorical, std::size_t max_bins,
                                        bool with_ks);

}  // namespace kavo
