// Many measurements of the issue-tree measures at once: each task is one
// measure over one row set, as measure_rows computes it.
#pragma once
#include <cstddef>
#include <vector>

#include "kavo/issue_tree_score.hpp"

namespace kavo::issue_tree {

struct MeasureTask {
    std::size_t measure = 0;  // index into the measures
    std::size_t rows = 0;     // index into the row sets
};

// The value of every task, in task order. Tasks run in parallel; each value
// depends on its own task alone, so results do not depend on the number of
// threads. Throws std::invalid_argument for an index out of range or a row
// beyond a column of the measure.
std::vector<double> measure_batch(const std::vector<Measure>& measures, const std::vector<Rows>& row_sets,
                                  const std::vector<MeasureTask>& tasks);

}  // namespace kavo::issue_tree
