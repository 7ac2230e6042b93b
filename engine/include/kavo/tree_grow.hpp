// Split search and growth of binary root-cause trees over a native scorer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kavo/span.hpp"
#include "kavo/tree_rows.hpp"
#include "kavo/tree_scorer.hpp"

namespace kavo {
namespace tree {

enum class FeatureKind : std::uint8_t { Skip = 0, Categorical = 1, Continuous = 2 };

// One column of x (and the same-named column of y where y holds rows of its
// own). Continuous: float64 values, NaN missing. Categorical: codes numbering
// the categories in ascending order of value, -1 missing.
struct Feature {
    FeatureKind kind = FeatureKind::Skip;
    Span<double> x_values;
    Span<double> y_values;
    Span<std::int64_t> x_codes;
    Span<std::int64_t> y_codes;
    std::size_t categories = 0;
};

// The thresholded policy: better split scores, stop rules.
struct Policy {
    double threshold = 0.5;
    bool maximize = true;
    double min_samples = 2;
    long long max_depth = -1;
    bool find_most_granular = false;
};

struct Problem {
    std::size_t x_rows = 0;
    std::size_t y_rows = 0;
    bool separate_y = false;  // y is a row set of its own, split on its same-named columns
    std::vector<Feature> features;
    Policy policy;
};

// Strictly better in the policy's direction; nothing beats a NaN best and
// a missing score is never better.
bool better_score(const Score& candidate, const Score& best, const Policy& policy);
// The stop rules, in order: no score, too few rows, too deep, +inf, NaN,
// passing the threshold unless the most granular segments are wanted.
bool stop_rules(const Score& score, std::size_t rows, std::size_t depth, const Policy& policy);

struct Split {
    bool found = false;
    Candidate candidate;
    Score score;
};

// The first best split of one node: features in column order, values in
// ascending order; sides without rows of x are no split.
Split find_best_split(const Problem& problem, const Scorer& scorer, Span<RowIndex> x_rows, Span<RowIndex> y_rows);

struct GrownNode {
    std::int64_t parent = -1;
    std::size_t depth = 0;
    Score score;
    Split split;  // found when the node has children
    std::int64_t left = -1;
    std::int64_t right = -1;
    RowRange x_range;  // into GrownTree::x_rows
    RowRange y_range;  // into GrownTree::y_rows (separate y only)
};

struct GrownTree {
    std::vector<GrownNode> nodes;  // numbered as the depth-first growth hands numbers out
    std::vector<RowIndex> x_rows;
    std::vector<RowIndex> y_rows;
};

// Grows the whole tree from an explicit stack (left subtree first): score the
// node, ask the stop rules and the scorer's own, split on the best candidate.
GrownTree grow(const Problem& problem, const Scorer& scorer);

}  // namespace tree
}  // namespace kavo
