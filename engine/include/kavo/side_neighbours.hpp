// The five nearest rows of every row of many subsets of one set of rows, each
// subset standardised on its own, as a search within the subset gives them.
//
// Each row's kListNeighbours nearest in the whole set are found once, with
// their distances. In a subset, every column's scale differs from the set's
// by a factor of at least a = min over columns of (set scale / subset scale),
// so a row outside the list lies at least a * (its list's last distance) away
// there. A row whose fifth nearest among its list members in the subset,
// measured exactly in the subset's space, is nearer than that bound (less a
// rounding margin) has its five among them. The list is read nearest first
// and stops where the bound at the next member's distance already certifies.
// The other rows are searched in a tree of the set, whose boxes are measured
// column by column in the subset's scaling.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kavo/individual_fairness.hpp"
#include "kavo/span.hpp"
#include "kavo/tree_rows.hpp"

namespace kavo {

constexpr std::size_t kListNeighbours = 32;

class SetNeighbours {
public:
    // `rows`: ascending positions in `features` (finite values).
    SetNeighbours(const MatrixView<double>& features, std::vector<RowIndex> rows);
    ~SetNeighbours();
    SetNeighbours(const SetNeighbours&) = delete;
    SetNeighbours& operator=(const SetNeighbours&) = delete;

    const std::vector<RowIndex>& rows() const { return rows_; }

    // What nearest_neighbours(standardise(features, subset).values, 5) gives: for
    // `subset` (ascending, a part of rows()) and `scaled`, its standardise().
    std::vector<std::int64_t> nearest_in(const std::vector<RowIndex>& subset, const Standardised& scaled) const;

private:
    struct Tree;
    struct Bound;

    MatrixView<double> features_;
    std::vector<RowIndex> rows_;
    Standardised scaled_;
    std::size_t listed_ = 0;               // neighbours listed per row
    std::vector<std::int32_t> lists_;      // rows x listed_ positions in rows_, nearest first
    std::vector<double> list_distances_;   // their squared distances
    double largest_norm_ = 0.0;
    std::vector<double> largest_values_;   // per column, the largest magnitude
    std::unique_ptr<Tree> tree_;
};

}  // namespace kavo
