// Bin numbers against cut points, class numbering through a hash map and joint
// counts of two class codings, behind the conditional probabilities.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kavo/span.hpp"

namespace kavo {

// numpy's interpolation between neighbouring order statistics a and b.
inline double numpy_lerp(double a, double b, double t) {
    const double diff = b - a;
    return t >= 0.5 ? b - diff * (1 - t) : a + diff * t;
}

// numpy.quantile of the non-NaN values at `levels` (linear interpolation);
// empty when no value is present.
std::vector<double> quantiles(const MatrixView<double>& values, Span<double> levels);

// numpy.digitize(values, cut_points) for ascending cut points (the number of
// cut points <= the value); NaN gets -1.
std::vector<std::int64_t> digitize(const MatrixView<double>& values, Span<double> cut_points);

// Counts per right-closed interval (edges[i-1], edges[i]], the first one also
// holding edges[0] (pandas' cut with include_lowest); NaN and values outside
// the edges are not counted.
std::vector<std::int64_t> interval_counts(const MatrixView<double>& values, Span<double> edges);

// Numbers the distinct values 0..k-1 in ascending order, missing values (NaN,
// or a negative code) as one class after them. Returns the class of every
// value; `classes` receives k.
std::vector<std::int64_t> dense_classes(const MatrixView<double>& values, std::size_t& classes);
std::vector<std::int64_t> dense_classes(Span<std::int64_t> codes, std::size_t& classes);

// counts[r * columns + c]: positions whose row class is r and column class is c.
std::vector<std::int64_t> joint_counts(Span<std::int64_t> row_classes, Span<std::int64_t> column_classes,
                                       std::size_t rows, std::size_t columns);

}  // namespace kavo
