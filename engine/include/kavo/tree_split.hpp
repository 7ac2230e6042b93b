// Split candidates of one node and feature, computed exactly as numpy would
// on the node's values, so native and Python trees pick the same splits.
#pragma once
#include <cstddef>
#include <vector>

#include "kavo/span.hpp"

namespace kavo {

// numpy's sum of `n` doubles (pairwise summation, in the same blocks), so a
// mean matches numpy.mean bit for bit.
double numpy_sum(const double* values, std::size_t n);

// numpy.quantile (linear method) of ascending values at `level`; n > 0.
double sorted_quantile(const double* sorted, std::size_t n, double level);

// The quantile levels tried on a node of `node_rows` rows: i * s for
// i = 1 .. floor(1 / s) - 1, with s = max(min_samples / node_rows, 0.01).
std::vector<double> quantile_levels(std::size_t node_rows, double min_samples);

// Candidate thresholds of a continuous feature on one node.
struct ContinuousCandidates {
    std::vector<double> values;  // ascending; empty: fewer than two distinct values
    bool median_at_maximum = false;  // the mean replaced a median equal to the maximum
};

// `present` holds the node's non-missing values in row order (it is
// reordered); `node_rows` counts every row of the node, missing ones included.
// Candidates are the distinct quantiles at quantile_levels(); with no level,
// the median, or the mean when the median equals the maximum.
ContinuousCandidates continuous_candidates(std::vector<double>& present, std::size_t node_rows, double min_samples);

}  // namespace kavo
