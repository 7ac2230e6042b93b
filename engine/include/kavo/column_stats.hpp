// Single-pass scans of float64 columns (NaN marks a missing value) behind the
// dataset profiles, ranges and pooled spread.
#pragma once
#include <cstddef>
#include <cstdint>

#include "kavo/span.hpp"

namespace kavo {

struct ColumnProfile {
    std::int64_t missing = 0;   // NaN entries
    double minimum = 0.0;       // NaN when no value is present
    double maximum = 0.0;
    std::int64_t distinct = 0;  // distinct present values (-0.0 equals 0.0); 0 unless asked for
};

// Profile of column `column` of `values`.
ColumnProfile profile_column(const MatrixView<double>& values, std::size_t column, bool count_distinct);

// Population standard deviation of the values of `first` followed by
// `second` (one column each); NaN when a value is NaN or there is none.
double pooled_std(const MatrixView<double>& first, const MatrixView<double>& second);

}  // namespace kavo
