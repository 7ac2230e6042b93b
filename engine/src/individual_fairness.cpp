#include "kavo/individual_fairness.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kavo/neighbours.hpp"
#include "kavo/tree_split.hpp"

namespace kavo {

namespace {

const double kLargestUnscaled = std::ldexp(1.0, 500);

// numpy.round(value, 2): scaled, rounded half to even, scaled back.
double numpy_round_two_decimals(double value) { return std::nearbyint(value * 100.0) / 100.0; }

}  // namespace

Standardised standardise(const MatrixView<double>& features, const std::vector<RowIndex>& rows) {
    const std::size_t n = rows.size(), cols = features.cols;
    const double count = static_cast<double>(n);
    Standardised result;
    result.values.resize(n * cols);
    result.scales.resize(cols);
    std::vector<double>& out = result.values;
    std::vector<double> column(n), centred(n);
    for (std::size_t c = 0; c < cols; ++c) {
        double largest = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            column[i] = features.at(static_cast<std::size_t>(rows[i]), c);
            largest = std::max(largest, std::fabs(column[i]));
        }
        // Huge values are first divided by a power of two near the largest, as the metric does: an exact
        // division, so the scaled rows are those the scaler would give were there no overflow.
        const bool divided = largest > kLargestUnscaled;
        if (divided) {
            const double power = std::exp2(std::floor(std::log2(largest)));
            for (std::size_t i = 0; i < n; ++i) column[i] /= power;
        }
        // The scaler's two-pass variance with its correction term; the column
        // is contiguous there, so numpy sums it pairwise.
        const double sum = numpy_sum(column.data(), n);
        const double mean = (0.0 + sum) / count;
        const double pass_mean = sum / count;
        for (std::size_t i = 0; i < n; ++i) centred[i] = column[i] - pass_mean;
        const double correction = numpy_sum(centred.data(), n);
        for (std::size_t i = 0; i < n; ++i) centred[i] *= centred[i];
        const double variance = (numpy_sum(centred.data(), n) - correction * correction / count) / count;
        // A variance within the rounding bound of the two-pass sum is a constant column.
        const double eps = std::numeric_limits<double>::epsilon();
        const double spread = count * mean * eps;
        const double bound = count * eps * variance + spread * spread;
        const double scale = variance <= bound ? 1.0 : std::sqrt(variance);
        for (std::size_t i = 0; i < n; ++i) out[i * cols + c] = (column[i] - mean) / scale;
        result.scales[c] = divided ? std::numeric_limits<double>::quiet_NaN() : scale;
    }
    return result;
}

std::vector<double> standardised_rows(const MatrixView<double>& features, const std::vector<RowIndex>& rows) {
    return standardise(features, rows).values;
}

double consistency(Span<double> outcomes, const std::vector<RowIndex>& rows, const std::vector<std::int64_t>& nearest) {
    const std::size_t n = rows.size();
    std::vector<double> gaps(n);
    double neighbourhood[kConsistencyNeighbours];
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < kConsistencyNeighbours; ++j)
            neighbourhood[j] =
                outcomes[static_cast<std::size_t>(rows[static_cast<std::size_t>(nearest[i * kConsistencyNeighbours + j])])];
        const double mean = numpy_sum(neighbourhood, kConsistencyNeighbours) / static_cast<double>(kConsistencyNeighbours);
        gaps[i] = std::fabs(outcomes[static_cast<std::size_t>(rows[i])] - mean);
    }
    return numpy_round_two_decimals(1.0 - numpy_sum(gaps.data(), n) / static_cast<double>(n));
}

double individual_fairness(const MatrixView<double>& features, Span<double> outcomes, const std::vector<RowIndex>& rows) {
    const std::size_t n = rows.size();
    if (n < kFairnessNeighbours) return std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> scaled = standardised_rows(features, rows);
    MatrixView<double> points;
    points.data = scaled.data();
    points.rows = n;
    points.cols = features.cols;
    points.row_stride = static_cast<std::ptrdiff_t>(features.cols);
    // Neighbours come nearest first, ties by position: the first five of the ten the metric asks for are
    // the five nearest, and only those count.
    const std::vector<std::int64_t> nearest = nearest_neighbours(points, kConsistencyNeighbours);
    return consistency(outcomes, rows, nearest);
}

}  // namespace kavo
