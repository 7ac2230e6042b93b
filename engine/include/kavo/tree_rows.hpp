// Row sets of tree nodes: every node of one tree owns a range of one shared
// buffer of row positions, so a tree never copies its table per node.
#pragma once
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "kavo/span.hpp"

namespace kavo {

using RowIndex = std::int64_t;

// A node's rows: positions [begin, end) of a RowSets buffer.
struct RowRange {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t size() const { return end - begin; }
    bool empty() const { return end == begin; }
};

// Splitting a node reorders only the node's own range, stably, so the
// children's ranges lie inside the parent's and rows of a fresh range stay
// ascending. Splits of disjoint ranges may run concurrently.
class RowSets {
public:
    explicit RowSets(std::size_t rows) : rows_(rows), scratch_(rows) {
        for (std::size_t i = 0; i < rows; ++i) rows_[i] = static_cast<RowIndex>(i);
    }

    RowRange all() const { return RowRange{0, rows_.size()}; }
    Span<RowIndex> rows(RowRange range) const { return Span<RowIndex>(rows_.data() + range.begin, range.size()); }
    const std::vector<RowIndex>& buffer() const { return rows_; }

    // Groups the rows of `range` by group_of(row) in [0, groups), keeping
    // their order within each group; returns the ranges of the groups.
    template <typename GroupOf>
    std::vector<RowRange> split(RowRange range, std::size_t groups, GroupOf group_of) {
        std::vector<std::size_t> group(range.size());
        std::vector<std::size_t> start(groups + 1, 0);
        for (std::size_t i = 0; i < range.size(); ++i) {
            group[i] = static_cast<std::size_t>(group_of(rows_[range.begin + i]));
            ++start[group[i] + 1];
        }
        for (std::size_t g = 0; g < groups; ++g) start[g + 1] += start[g];
        std::vector<RowRange> ranges(groups);
        for (std::size_t g = 0; g < groups; ++g) ranges[g] = RowRange{range.begin + start[g], range.begin + start[g + 1]};
        for (std::size_t i = 0; i < range.size(); ++i) scratch_[range.begin + start[group[i]]++] = rows_[range.begin + i];
        std::copy(scratch_.begin() + static_cast<std::ptrdiff_t>(range.begin),
                  scratch_.begin() + static_cast<std::ptrdiff_t>(range.end),
                  rows_.begin() + static_cast<std::ptrdiff_t>(range.begin));
        return ranges;
    }

    // Two-way split: the rows for which take(row) holds first, then the rest.
    template <typename Take>
    std::pair<RowRange, RowRange> split_two(RowRange range, Take take) {
        const auto ranges = split(range, 2, [&](RowIndex row) { return take(row) ? 0 : 1; });
        return {ranges[0], ranges[1]};
    }

private:
    std::vector<RowIndex> rows_;
    std::vector<RowIndex> scratch_;
};

}  // namespace kavo
