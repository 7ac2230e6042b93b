// The two-sample Kolmogorov-Smirnov gaps of both sides of every threshold split of a node, from one walk
// over the node's values in ascending order, each equal to the gap ks_two_sample_sorted finds on the
// side's own sorted values.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kavo/span.hpp"
#include "kavo/tree_rows.hpp"

namespace kavo {

// A node's non-missing values of the base and the comparison table, merged in ascending order.
struct KsOrder {
    std::vector<RowIndex> rows;               // the row in its own table
    std::vector<std::size_t> places;          // its place among the node's rows of its table
    std::vector<std::uint8_t> comparison;     // 1: a comparison row
    std::vector<std::uint8_t> ends_run;       // 1: the last of a run of equal values
};

KsOrder ks_order(Span<double> base_values, Span<RowIndex> base_rows, Span<double> comparison_values,
                 Span<RowIndex> comparison_rows);

struct KsSideGap {
    std::int64_t base = 0;        // non-missing values of each table on the side
    std::int64_t comparison = 0;
    double gap = 0.0;             // as ks_reported_statistic gives it; NaN for a side without values
};

// `sides[e]` is the side of order entry e: entry e is on the left side of candidates sides[e]..count-1 and
// on the right side of the others (count: on no left side). Gaps of candidate c's left side at c, of its
// right side at count + c.
std::vector<KsSideGap> ks_side_gaps(const KsOrder& order, const std::vector<std::uint32_t>& sides, std::size_t count);

}  // namespace kavo
