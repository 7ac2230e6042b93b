// What the histogram summaries of a table's columns are made of: per numeric
// column the figures that decide its bins, per text column the count of each
// value in first-seen order (rows numbered by object identity, then the
// identities merged by their texts). Columns are independent units of the pool.
#pragma once
#include <cstddef>
#include <cstdint>
#include <limits>
#include <variant>
#include <vector>

#include "kavo/scratch_vector.hpp"
#include "kavo/span.hpp"
#include "kavo/text_view.hpp"

namespace kavo {

// A numeric column: float64 (NaN missing, infinities allowed), int64, or bool
// (one byte a value, nonzero for true).
using NumberColumn = std::variant<MatrixView<double>, MatrixView<std::int64_t>, MatrixView<std::uint8_t>>;

struct NumberSummary {
    std::int64_t missing = 0;  // NaN
    std::int64_t below = 0;    // -inf
    std::int64_t above = 0;    // +inf
    std::int64_t finite = 0;
    double minimum = std::numeric_limits<double>::quiet_NaN();  // of the finite values
    double maximum = std::numeric_limits<double>::quiet_NaN();
    // Distinct finite values (-0.0 equals 0.0, integers compared as integers)
    // when all of them are whole numbers and there are at most `most_distinct`; else -1.
    std::int64_t distinct = -1;
};

// most_distinct: at most kMostDistinct.
constexpr std::size_t kMostDistinct = 127;
std::vector<NumberSummary> number_summaries(const std::vector<NumberColumn>& columns, std::size_t most_distinct);

// The distinct keys of a column (object identities) in first-seen order.
struct FirstSeen {
    ScratchVector<std::uint64_t> keys;
    ScratchVector<std::int64_t> counts;
    ScratchVector<std::int64_t> first_rows;
};

std::vector<FirstSeen> first_seen(const std::vector<MatrixView<std::uint64_t>>& columns);

// The distinct keys of each column merged by their texts (texts[c][k] of
// seen[c].keys[k]), still in first-seen order; keys without a text are left out.
std::vector<FirstSeen> text_counts(const std::vector<FirstSeen>& seen,
                                   const std::vector<ScratchVector<TextView>>& texts);

}  // namespace kavo
