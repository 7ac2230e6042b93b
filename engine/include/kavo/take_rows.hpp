// Rows of many columns gathered at once: the split of a table into parts.
#pragma once
#include <cstdint>
#include <vector>

#include "kavo/number_column.hpp"
#include "kavo/span.hpp"

namespace kavo {

// Writes the rows at `positions` of each column to its output, contiguous
// cells of the column's own type (positions below 0 count from the end); in
// parallel over columns and blocks of rows. Throws before writing anything
// when a position is outside the columns.
void take_rows(const std::vector<NumberColumn>& columns, Span<std::int64_t> positions,
               const std::vector<unsigned char*>& outputs);

}  // namespace kavo
