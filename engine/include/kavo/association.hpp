// Association and correlation between two columns. Categorical columns come
// as integer codes in [0, count), -1 for missing.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>

#include "kavo/number_column.hpp"
#include "kavo/span.hpp"

namespace kavo {

// Pearson's coefficient; NaN for a constant column or any NaN value.
double pearson(Span<double> x, Span<double> y);

// Spearman's coefficient (Pearson's on average ranks); NaN for fewer than two
// values, a constant column or any NaN value.
double spearman(Span<double> x, Span<double> y);

// Cramer's V of a table of counts (rows x columns) from Pearson's chi-square,
// without continuity or bias correction.
double cramers_v_table(MatrixView<double> table);

// Cramer's V of two coded columns over the pairs where neither is missing;
// NaN when fewer than two rows or columns of the table are occupied.
double cramers_v_codes(Span<std::int64_t> x, std::size_t x_count, Span<std::int64_t> y, std::size_t y_count);

// The same of two integer (or bool) columns of small non-negative values, counted by value: the
// rows and columns of the table in order of first occurrence, as the codes of the values give them.
// Nothing where a value is negative or the table of values would be too large to count this way.
std::optional<double> cramers_v_small_integers(const NumberColumn& x, const NumberColumn& y);

// Rank-biserial r = 2 U / (n_a n_b) - 1 of every pair of categories (a < b),
// U the Mann-Whitney statistic of the first; the r of largest magnitude,
// earliest pair on ties. n_a counts the rows of a. NaN for a pair with a NaN.
double rank_biserial(Span<std::int64_t> x, std::size_t x_count, Span<double> y);

// Kruskal-Wallis H (with tie correction) of y grouped by the codes of x, times
// (n + 1) / (n^2 - 1) with n = len(y). NaN for all-equal values or any NaN.
double epsilon_square(Span<std::int64_t> x, std::size_t x_count, Span<double> y);

}  // namespace kavo
