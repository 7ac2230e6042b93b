// Exact nearest rows of a matrix queried against itself.
#pragma once
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "kavo/span.hpp"

namespace kavo {

// The exact squared distance: differences summed in column order, the same
// for every pair and either order of the two.
inline double squared_distance(const double* a, const double* b, std::size_t dims) {
    double total = 0.0;
    for (std::size_t c = 0; c < dims; ++c) {
        const double diff = a[c] - b[c];
        total += diff * diff;
    }
    return total;
}

// The stack of a tree search, (lower bound of the distance, node): the nearer of two children is pushed
// last, so that it is searched first.
using SearchStack = std::vector<std::pair<double, std::size_t>>;

inline void push_nearer_last(SearchStack& stack, double to_left, std::size_t left, double to_right,
                             std::size_t right) {
    if (to_left <= to_right) {
        stack.emplace_back(to_right, right);
        stack.emplace_back(to_left, left);
    } else {
        stack.emplace_back(to_left, left);
        stack.emplace_back(to_right, right);
    }
}

// The k nearest rows (Euclidean) of every row of `points`, nearest first, as
// rows x k positions. Rows at equal distance come in ascending position, so
// a row follows its exact duplicates at lower positions. Needs finite values
// and k <= rows.
std::vector<std::int64_t> nearest_neighbours(const MatrixView<double>& points, std::size_t k);

}  // namespace kavo
