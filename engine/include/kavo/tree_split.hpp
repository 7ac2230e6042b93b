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

// Equal-width bins over [lowest, highest]: the bin of a value never decreases
// with the value (values outside fall in the end bins), so bin order is value
// order. make() fails where the range has no finite bin width.
struct ValueBins {
    static constexpr std::size_t count = 4096;
    double lowest = 0.0;
    double scale = 0.0;

    static bool make(double lowest, double highest, ValueBins& bins);
    std::size_t of(double value) const {
        const double position = (value - lowest) * scale;
        if (!(position > 0.0)) return 0;
        return position < static_cast<double>(count) ? static_cast<std::size_t>(position) : count - 1;
    }
};

// Position of the first candidate not below a (non-missing) value, or the
// number of candidates: a bin lookup plus a short scan where the candidates
// spread over the bins, else a binary search.
class CandidateLookup {
public:
    explicit CandidateLookup(const std::vector<double>& candidates);

    std::size_t operator()(double value) const {
        if (binned_) {
            const std::size_t bin = bins_.of(value);
            std::size_t first = first_[bin];
            const std::size_t end = first_[bin + 1];
            while (first < end && candidates_[first] < value) ++first;
            return first;
        }
        std::size_t first = 0;
        for (std::size_t half = padded_.size() / 2; half > 0; half /= 2) first += padded_[first + half - 1] < value ? half : 0;
        return first;
    }

private:
    const std::vector<double>& candidates_;
    bool binned_ = false;
    ValueBins bins_;
    std::vector<std::size_t> first_;  // candidates in bins below each bin
    std::vector<double> padded_;      // the candidates padded with +inf to a power of two
};

}  // namespace kavo
