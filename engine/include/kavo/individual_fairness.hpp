// Individual fairness (consistency) of a set of rows, computed as the
// package's Python metric computes it, to the bit: the rows standardised as
// scikit-learn's StandardScaler does, the engine's nearest-neighbour search,
// numpy's sums and numpy's rounding.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kavo/span.hpp"
#include "kavo/tree_rows.hpp"

namespace kavo {

// Rows with fewer than this many members have no value (NaN).
constexpr std::size_t kFairnessNeighbours = 10;

// Rows in the metric's neighbourhood of a row: the row and its four nearest others.
constexpr std::size_t kConsistencyNeighbours = 5;

// Rows standardised, with what each column was divided by.
struct Standardised {
    std::vector<double> values;  // rows x columns, row-major
    // Per column; NaN where huge values were first divided by a power of two.
    std::vector<double> scales;
};

// The rows `rows` of `features` (finite values), each column to zero mean and
// unit variance (variance with ddof 0; a constant column keeps scale 1).
Standardised standardise(const MatrixView<double>& features, const std::vector<RowIndex>& rows);

// standardise()'s values alone, a row-major matrix of rows.size x features.cols.
std::vector<double> standardised_rows(const MatrixView<double>& features, const std::vector<RowIndex>& rows);

// 1 - mean |outcome - mean outcome of the 5 nearest rows (the row first)| over
// `rows`, in their own standardised space, rounded to two decimals as
// numpy.round does; NaN for fewer than kFairnessNeighbours rows.
double individual_fairness(const MatrixView<double>& features, Span<double> outcomes, const std::vector<RowIndex>& rows);

// The same value from each row's kConsistencyNeighbours nearest (positions in
// `rows`, nearest first), however they were found.
double consistency(Span<double> outcomes, const std::vector<RowIndex>& rows, const std::vector<std::int64_t>& nearest);

}  // namespace kavo
