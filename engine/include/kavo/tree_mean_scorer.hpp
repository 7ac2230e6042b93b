// A native scorer: the mean of one value per row (for example 1 for a correct
// prediction, 0 for a wrong one) over the rows of x.
#pragma once
#include "kavo/span.hpp"
#include "kavo/tree_scorer.hpp"

namespace kavo {
namespace tree {

// Side score: the mean of the side's values, none for a side without rows.
// Split score: the better side score in the tree's direction, the left side
// on ties, the scored side where only one has a score.
class MeanScorer : public Scorer {
public:
    MeanScorer(Span<double> values, bool maximize) : values_(values), maximize_(maximize) {}

    std::size_t width() const override { return 1; }
    void add_x(RowIndex row, double* stats) const override { stats[0] += values_[static_cast<std::size_t>(row)]; }
    Score node_score(const Side& node) const override;
    Score split_score(const Side& node, const Side& left, const Side& right, const Candidate& candidate) const override;

private:
    Span<double> values_;
    bool maximize_;
};

}  // namespace tree
}  // namespace kavo
