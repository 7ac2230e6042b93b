// Built without floating-point contraction (see CMakeLists.txt): numpy rounds
// every product before it is summed, and so must the scores here.
#include "kavo/group_folds.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "kavo/tree_split.hpp"

namespace kavo {

namespace {

// numpy's sum over the folds of one class: a sum over the first axis of a
// (folds, classes) array runs row after row, except where there is one class
// and the folds lie along the fast axis, summed pairwise.
double sum_over_folds(const std::vector<double>& values, bool one_class) {
    // The two orders of summation can round differently, and a last-digit difference may decide
    // between folds with nearly equal scores.
    if (one_class) return numpy_sum(values.data(), values.size());
    double sum = 0.0;
    for (const double value : values) sum += value;
    return sum;
}

bool numpy_isclose(double a, double b) {
    // The tolerance scales with b only, so swapping the arguments can change the answer; the
    // equality test covers equal infinities.
    return (std::fabs(a - b) <= 1e-08 + 1e-05 * std::fabs(b) && std::isfinite(b)) || a == b;
}

}  // namespace

std::vector<std::int64_t> assign_group_folds(MatrixView<double> group_class_counts, Span<std::int64_t> order,
                                             Span<double> class_counts, std::size_t folds) {
    const std::size_t groups = group_class_counts.rows;
    const std::size_t classes = class_counts.size;
    if (folds == 0) throw std::invalid_argument("folds must be at least 1");
    if (group_class_counts.cols != classes)
        throw std::invalid_argument("group_class_counts: expected a column per class count");
    if (order.size != groups) throw std::invalid_argument("order: expected one position per group");
    // -1 means not yet seen in order and 0 means seen. With the size check above, rejecting
    // repeats is enough to prove a permutation.
    std::vector<std::int64_t> fold_of(groups, -1);
    for (const std::int64_t group : order) {
        if (group < 0 || static_cast<std::size_t>(group) >= groups || fold_of[static_cast<std::size_t>(group)] != -1)
            throw std::invalid_argument("order: expected a permutation of the groups");
        fold_of[static_cast<std::size_t>(group)] = 0;
    }
    const bool one_class = classes == 1;
    const auto fold_count = static_cast<double>(folds);
    std::vector<double> fold_class_counts(folds * classes, 0.0);  // a row per fold
    std::vector<double> fold_rows(folds, 0.0);
    std::vector<double> shares(folds);
    std::vector<double> spreads(classes);
    // Greedy: each group goes where it leaves the classes most evenly spread, and is never moved
    // again, so the result depends on the order given.
    for (const std::int64_t group : order) {
        const auto row = static_cast<std::size_t>(group);
        std::size_t best = 0;
        double best_score = std::numeric_limits<double>::infinity();
        double best_rows = std::numeric_limits<double>::infinity();
        for (std::size_t candidate = 0; candidate < folds; ++candidate) {
            for (std::size_t c = 0; c < classes; ++c) {
                for (std::size_t f = 0; f < folds; ++f) {
                    double count = fold_class_counts[f * classes + c];
                    // The group is added to a local copy only. With one class of 10 rows, folds
                    // holding 4 and 0 and a group of 4, fold 0 gives shares 0.8 and 0 with
                    // deviation 0.4, while fold 1 gives 0.4 twice with deviation 0 and wins.
                    if (f == candidate) count += group_class_counts.at(row, c);
                    shares[f] = count / class_counts[c];
                }
                const double mean = sum_over_folds(shares, one_class) / fold_count;
                // The shares are overwritten by their squared deviations, so they are refilled for
                // each class and candidate.
                for (double& share : shares) {
                    const double deviation = share - mean;
                    share = deviation * deviation;
                }
                spreads[c] = std::sqrt(sum_over_folds(shares, one_class) / fold_count);
            }
            const double score = numpy_sum(spreads.data(), classes) / static_cast<double>(classes);
            const double rows = fold_rows[candidate];
            // Among close scores the fold with fewer rows wins; if the rows are equal too, the
            // earlier fold stays unless the score is strictly lower.
            if (score < best_score || (numpy_isclose(score, best_score) && rows < best_rows)) {
                best = candidate;
                best_score = score;
                best_rows = rows;
            }
        }
        fold_of[row] = static_cast<std::int64_t>(best);
        // Later groups are scored against these totals, so both must be updated before the next
        // group.
        for (std::size_t c = 0; c < classes; ++c) {
            fold_class_counts[best * classes + c] += group_class_counts.at(row, c);
            fold_rows[best] += group_class_counts.at(row, c);
        }
    }
    return fold_of;
}

}  // namespace kavo
