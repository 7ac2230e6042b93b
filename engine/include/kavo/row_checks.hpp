// Row selections of the data-quality checks: ordering violations, duplicated
// rows and missing values, as masks or row positions.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "kavo/number_column.hpp"
#include "kavo/span.hpp"

namespace kavo {

// Positions where lesser > greater; a NaN on either side never qualifies.
std::vector<std::int64_t> greater_positions(const MatrixView<double>& lesser, const MatrixView<double>& greater);

// Positions of NaN values.
std::vector<std::int64_t> missing_positions(const MatrixView<double>& values);

// Key columns of the duplicate check: numbers read in their own type (a
// floating NaN missing, -0.0 equal to 0.0) and integer codes of any width
// (negative missing), each viewed as one column. The codes are in the rows'
// order; the numbers too, unless `order` is given: then row i of the rows is
// their row order[i], so numbers kept in another order are read in place.
struct RowKeys {
    std::vector<NumberColumn> values;
    std::vector<NumberColumn> codes;
    std::optional<MatrixView<std::int64_t>> order;
    std::size_t rows = 0;
};

// 1 for every row whose keys, all present, equal those of at least one other
// row; in the rows' order.
std::vector<std::uint8_t> duplicated_rows(const RowKeys& keys);

}  // namespace kavo
