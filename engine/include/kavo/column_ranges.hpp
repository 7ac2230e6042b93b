// Ranges of many float64 columns at once (NaN marks a missing value).
#pragma once
#include <vector>

#include "kavo/column_stats.hpp"
#include "kavo/span.hpp"

namespace kavo {

// The profile (missing count, minimum, maximum; no distinct count) of each
// column, the columns in parallel.
std::vector<ColumnProfile> column_ranges(const std::vector<MatrixView<double>>& columns);

}  // namespace kavo
