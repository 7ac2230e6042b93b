// Stratified folds that keep every group in one fold: the greedy assignment of
// scikit-learn's StratifiedGroupKFold, scored in numpy's order of operations so
// that near ties break as they do there.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kavo/span.hpp"

namespace kavo {

// The fold of each group (a row of `group_class_counts`, a column per class),
// the groups taken in `order` (a permutation of the rows). Each goes to the
// fold that then gives the least score: the mean over the classes of the
// standard deviation over the folds of the fold's share of the class
// (counts / `class_counts`). A score within numpy.isclose of the best so far
// wins where the fold held fewer rows before the group; remaining ties go to
// the first fold.
std::vector<std::int64_t> assign_group_folds(MatrixView<double> group_class_counts, Span<std::int64_t> order,
                                             Span<double> class_counts, std::size_t folds);

}  // namespace kavo
