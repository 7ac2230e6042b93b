// What a root-cause tree asks of its scorer. A scorer sees the rows of a node
// or of one side of a candidate split: the rows of x and, for trees whose
// comparison rows are a table of their own, the rows of y.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kavo/span.hpp"
#include "kavo/tree_rows.hpp"

namespace kavo {
namespace tree {

// A score, or none (the Python None): a side or node that cannot be scored.
using Score = std::optional<double>;

// What a scorer works out once per node and reads for every candidate of it.
struct NodeState {
    virtual ~NodeState() = default;
};

// One node, or one side of a candidate split. The second side of a split is
// always the rest of the node's rows, missing values of the split feature
// included, in scoring and in growth alike.
struct Side {
    std::size_t x_count = 0;  // rows of x on this side
    std::size_t y_count = 0;  // rows of y (equal to x_count when y is aligned with x)
    // Additive statistics, width() values; set only when width() > 0.
    const double* stats = nullptr;
    // Ascending row positions; set only when width() == 0. y_rows is x_rows
    // when y is aligned with x.
    Span<RowIndex> x_rows;
    Span<RowIndex> y_rows;
    // The scorer's prepare() of this node; set on the node, never on a side.
    const NodeState* state = nullptr;
};

// The candidate being scored, for scorers that want to know it.
struct Candidate {
    std::size_t feature = 0;  // column position in x
    bool categorical = false;
    double value = 0.0;       // threshold of a continuous feature
    std::int64_t code = -1;   // category code of a categorical feature
};

// A scorer either keeps additive statistics (width() > 0: the engine sums
// them over rows and sweeps them across candidates, so a candidate costs no
// pass over the rows) or scores row positions (width() == 0).
class Scorer {
public:
    virtual ~Scorer() = default;

    // Number of additive statistics per side; 0 scores from row positions.
    virtual std::size_t width() const = 0;
    // Adds x row `row` (a base row) to `stats`.
    virtual void add_x(RowIndex row, double* stats) const { (void)row; (void)stats; }
    // Adds y row `row` (a comparison row) to `stats`; called only when y holds
    // rows of its own.
    virtual void add_y(RowIndex row, double* stats) const { (void)row; (void)stats; }

    // Work shared by the node's score and all its candidates, done before either.
    virtual std::unique_ptr<NodeState> prepare(const Side& node) const { (void)node; return nullptr; }
    // Score of a node (the tree's calculate_score).
    virtual Score node_score(const Side& node) const = 0;
    // Score of a candidate split from its two sides (the tree's score_split).
    virtual Score split_score(const Side& node, const Side& left, const Side& right, const Candidate& candidate) const = 0;
    // Scores of the splits of a node at each of the ascending thresholds of one continuous feature
    // (x_feature and y_feature its values in x and y), as split_score gives them; none for a candidate
    // that is certainly not the best in the policy's direction. nullopt: split_score is asked per candidate.
    virtual std::optional<std::vector<Score>> threshold_scores(const Side& node, Span<double> x_feature,
                                                               Span<double> y_feature,
                                                               const std::vector<double>& thresholds,
                                                               bool maximize) const {
        (void)node, (void)x_feature, (void)y_feature, (void)thresholds, (void)maximize;
        return std::nullopt;
    }
    // A stop rule of the scorer's own, asked after the tree's stop rules let
    // the node grow.
    virtual bool stop(const Side& node, const Score& score) const { (void)node; (void)score; return false; }

    // False: the engine calls this scorer from one thread at a time.
    virtual bool concurrent() const { return true; }
};

}  // namespace tree
}  // namespace kavo
