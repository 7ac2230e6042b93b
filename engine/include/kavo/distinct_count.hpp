// Distinct values of numeric columns counted only as far as a caller needs:
// whether a column holds fewer than `cap` values is known once `cap` are seen.
#pragma once
#include <cstdint>
#include <vector>

#include "kavo/number_column.hpp"

namespace kavo {

// min(distinct values, cap) of each column, all NaN being one value and -0.0
// equal to 0.0 (as pandas' unique() counts them); in parallel over columns.
std::vector<std::int64_t> capped_distinct_counts(const std::vector<NumberColumn>& columns, std::int64_t cap);

}  // namespace kavo
