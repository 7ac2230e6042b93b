// Exact nearest rows of a matrix queried against itself.
#pragma once
#include <cstddef>
#include <cstdint>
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

// The k nearest rows (Euclidean) of every row of `points`, nearest first, as
// rows x k positions. Rows at equal distance come in ascending position, so
// a row follows its exact duplicates at lower positions. Needs finite values
// and k <= rows.
std::vector<std::int64_t> nearest_neighbours(const MatrixView<double>& points, std::size_t k);

}  // namespace kavo
