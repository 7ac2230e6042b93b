// Bin numbers against cut points, class numbering through a hash map and joint
// counts of two class codings, behind the conditional probabilities.
#pragma once
#include <cstddef>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "kavo/span.hpp"

namespace kavo {

// numpy's interpolation between neighbouring order statistics a and b.
inline double numpy_lerp(double a, double b, double t) {
    const double diff = b - a;
    return t >= 0.5 ? b - diff * (1 - t) : a + diff * t;
}

// Order-preserving unsigned keys of doubles (NaN excluded), and back.
inline std::uint64_t order_key(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return (bits >> 63) ? ~bits : bits | (1ULL << 63);
}

inline double from_order_key(std::uint64_t key) {
    const std::uint64_t bits = (key >> 63) ? key & ~(1ULL << 63) : ~key;
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// numpy's linear quantiles of n values at `levels`, from `kth(k)`, the k-th
// smallest of them; empty when n is 0.
template <typename Kth>
std::vector<double> linear_quantiles(std::size_t n, Span<double> levels, Kth kth) {
    for (const double level : levels)
        if (!(level >= 0.0 && level <= 1.0)) throw std::invalid_argument("levels must lie in [0, 1]");
    if (n == 0) return {};
    std::vector<double> cut_points(levels.size);
    for (std::size_t i = 0; i < levels.size; ++i) {
        // numpy's linear method: virtual index (n - 1) * q and its lerp
        const double index = static_cast<double>(n - 1) * levels[i];
        if (index >= static_cast<double>(n - 1)) {
            cut_points[i] = kth(n - 1);
            continue;
        }
        const auto previous = static_cast<std::size_t>(std::floor(index));
        cut_points[i] = numpy_lerp(kth(previous), kth(previous + 1), index - static_cast<double>(previous));
    }
    return cut_points;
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
