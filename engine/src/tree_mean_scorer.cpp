/*
 * Scores a node by its mean, stats[0] over the row count, and a split by its better side, where
 * ties go left and empty sides yield.
 */
#include "kavo/tree_mean_scorer.hpp"

namespace kavo {
namespace tree {

Score MeanScorer::node_score(const Side& node) const {
    if (node.x_count == 0) return std::nullopt;
    return node.stats[0] / static_cast<double>(node.x_count);
}

Score MeanScorer::split_score(const Side&, const Side& left, const Side& right, const Candidate&) const {
    const Score a = node_score(left), b = node_score(right);
    if (!a) return b;
    if (!b) return a;
    return (maximize_ ? *b > *a : *b < *a) ? b : a;
}

}  // namespace tree
}  // namespace kavo
