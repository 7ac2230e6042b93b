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

// A column read through an index: row r is the column's row index[r] (below 0
// counted from the end); without one (`indexed` false), row r itself.
struct IndexedColumn {
    NumberColumn values;
    NumberColumn index;
    bool indexed = false;

    std::size_t rows() const { return indexed ? index.rows : values.rows; }
};

// Throws where an index points outside its column's values.
void check_index(const IndexedColumn& column);

// Rows [first, last) of `column` written to `out` as contiguous cells of
// `out_type`, converted as static_cast converts them (the caller asks only for
// conversions that keep every value, as a matrix's common dtype does).
void take_rows_as(const IndexedColumn& column, std::size_t first, std::size_t last, NumberColumn::Type out_type,
                  unsigned char* out);

}  // namespace kavo
