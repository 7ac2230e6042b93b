// Growth of the multi-way issue trees (proxy, correlation, skew): categorical
// columns split one part per value, continuous columns in two at a quantile
// of the node's present values. Grown depth first from an explicit stack;
// nodes come back in the order in which they are created, each after its
// parent; children of a split come "<=" then ">", or one per item.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kavo/issue_tree_score.hpp"

namespace kavo::issue_tree {

// A column the tree may split on, with its position in the table. Split items
// of a categorical column are its codes, -1 for the missing value.
struct SplitColumn {
    std::size_t position = 0;
    Column column;
};

struct Settings {
    TreeKind kind = TreeKind::Proxy;
    double min_samples = 2;
    double max_depth = -1;  // 0 or less: no limit
    double threshold = 0.5;
    std::int64_t root_depth = 0;
};

struct Input {
    Settings settings;
    std::vector<SplitColumn> columns;  // in table order
    Measure measure;                   // unused by the skew tree
    Groups groups;
    Span<std::uint8_t> root;  // per row: 1 where the root holds it
};

struct Node {
    std::int64_t parent = -1;
    std::int64_t depth = 0;
    std::size_t samples = 0;
    double score = 0.0;
    std::int64_t split_column = -1;   // table position; -1 when no split was searched or found
    std::vector<std::int64_t> items;  // categorical split: codes in order of first appearance
    double threshold = 0.0;           // continuous split
};

std::vector<Node> grow(const Input& input);

}  // namespace kavo::issue_tree
