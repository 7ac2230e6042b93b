/*
 * Turns a tree node, or the two sides of a candidate split, into an optional score for each kind
 * of measure: drift of codes or values, concept drift, metric shares and individual fairness.
 * Counting scorers add rows into a flat stats array and read it back in node_score; the value and
 * fairness scorers work from row lists and can use a per-node state built by prepare. Split scores
 * follow one rule for choosing between sides, set in combine_sides. Kolmogorov-Smirnov searches of
 * one node also share the smallest p-value found so far, so there an empty score can mean a split
 * that cannot win.
 */
#include "kavo/tree_scorers.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "kavo/drift.hpp"
#include "kavo/individual_fairness.hpp"
#include "kavo/ks.hpp"
#include "kavo/ks_splits.hpp"
#include "kavo/side_neighbours.hpp"
#include "kavo/tree_split.hpp"
#include "kavo/parallel_sort.hpp"

namespace kavo {
namespace tree {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// NaN compares false with everything, so a NaN reaching combine_sides would win or lose by its
// position. Turning it into an empty score here lets the code there handle it as a missing side.
Score unless_nan(double value) {
    if (std::isnan(value)) return std::nullopt;
    return value;
}

// Too few rows on either side to measure a drift between them.
bool unmeasured(const Side& side, double min_comparison) {
    // The configured minimum binds the y rows alone; a single x row is enough to pass.
    return side.x_count == 0 || side.y_count == 0 || static_cast<double>(side.y_count) < min_comparison;
}

// A side too small to measure gives the split no score at all.
bool too_small(const Side& left, const Side& right) { return left.x_count < 2 || right.x_count < 2; }

// Adds one row to the bin of its code. A negative code adds to no bin, and the sign has to be
// tested before the cast, which would turn -1 into a huge index. A code at or past limit throws,
// since writing it would land in the neighbouring bins or beyond the array.
void add_code(Span<std::int64_t> codes, std::size_t limit, RowIndex row, double* stats) {
    const std::int64_t code = codes[static_cast<std::size_t>(row)];
    if (code < 0) return;
    if (static_cast<std::size_t>(code) >= limit) throw std::invalid_argument("code out of range");
    stats[code] += 1.0;
}

double share_distance(ShareDistance distance, Span<double> base, Span<double> comparison) {
    return distance == ShareDistance::Psi ? population_stability(base, comparison) : jensen_shannon(base, comparison);
}

// Python's round(value, 2): the correctly rounded two-decimal text, read back.
double round_two_decimals(double value) {
    char text[64];
    // Rounding the text works on the exact stored value: 2.675 is held as slightly less than that,
    // so it gives 2.67, where scaling by 100 first could round up to 2.68.
    std::snprintf(text, sizeof text, "%.2f", value);
    return std::strtod(text, nullptr);
}

}  // namespace

// Chooses which side speaks for the split. When exactly one side reaches min_samples its score is
// returned even if it is empty; the small side never stands in for it. With min_samples 30 and
// sides of 40 and 10 rows, the left score is the result whatever the right one is. When both or
// neither reach it, a missing score yields to the other, the better one wins and a tie goes left.
Score combine_sides(std::size_t left_rows, std::size_t right_rows, const Score& left, const Score& right,
                    double min_samples, bool maximize) {
    const bool left_large = static_cast<double>(left_rows) >= min_samples;
    const bool right_large = static_cast<double>(right_rows) >= min_samples;
    if (left_large != right_large) return left_large ? left : right;
    if (!left) return right;
    if (!right) return left;
    const bool right_better = maximize ? *right > *left : *right < *left;
    return right_better ? right : left;
}

// ---- drift of codes ------------------------------------------------------

DriftCodeScorer::DriftCodeScorer(Span<std::int64_t> x_codes, Span<std::int64_t> y_codes, std::size_t codes,
                                 ShareDistance distance, double min_samples, bool maximize, double min_comparison)
    : x_codes_(x_codes), y_codes_(y_codes), codes_(codes), distance_(distance), min_samples_(min_samples),
      maximize_(maximize), min_comparison_(min_comparison) {}

void DriftCodeScorer::add_x(RowIndex row, double* stats) const { add_code(x_codes_, codes_, row, stats); }

// The y bins follow the x bins, so stats must hold 2 * codes_ entries; node_score reads them back
// with the same offset.
void DriftCodeScorer::add_y(RowIndex row, double* stats) const { add_code(y_codes_, codes_, row, stats + codes_); }

Score DriftCodeScorer::node_score(const Side& node) const {
    if (unmeasured(node, min_comparison_)) return std::nullopt;
    std::vector<double> base(codes_), comparison(codes_);
    for (std::size_t k = 0; k < codes_; ++k) {
        // The divisor is the side's row count and not the sum of its bins, so rows with a negative
        // code that are part of that count leave the shares summing to less than one. Neither
        // count can be zero here, as unmeasured has returned for both.
        base[k] = node.stats[k] / static_cast<double>(node.x_count);
        comparison[k] = node.stats[codes_ + k] / static_cast<double>(node.y_count);
    }
    return unless_nan(
        share_distance(distance_, Span<double>(base.data(), codes_), Span<double>(comparison.data(), codes_)));
}

Score DriftCodeScorer::split_score(const Side&, const Side& left, const Side& right, const Candidate&) const {
    if (too_small(left, right)) return std::nullopt;
    return combine_sides(left.x_count, right.x_count, node_score(left), node_score(right), min_samples_, maximize_);
}

// ---- drift of values -----------------------------------------------------

DriftSampleScorer::DriftSampleScorer(Span<double> x_values, Span<double> y_values, SampleMeasure measure,
                                     std::size_t bin_count, EdgeKind edges, double min_samples, bool maximize,
                                     double min_comparison)
    : x_values_(x_values), y_values_(y_values), measure_(measure), bin_count_(bin_count), edges_(edges),
      min_samples_(min_samples), maximize_(maximize), min_comparison_(min_comparison) {}

namespace {

// The node's values in ascending order, merged for the side gaps and apart for the node's own test.
struct SortedNode : NodeState {
    KsOrder order;
    std::vector<double> base, comparison;
    // The smallest split score any feature's search of this node has computed so far.
    mutable std::atomic<double> best{std::numeric_limits<double>::infinity()};

    // Lowers best to score if it is smaller, without a lock. A failed exchange reloads seen with
    // the current value, so the loop ends either by storing the score or on finding that another
    // thread has stored one at least as small.
    void offer(double score) const {
        double seen = best.load();
        while (score < seen && !best.compare_exchange_weak(seen, score)) {
        }
    }

    SortedNode(Span<double> x_column, Span<double> y_column, const Side& node)
        : order(ks_order(x_column, node.x_rows, y_column, node.y_rows)) {
        base.reserve(order.rows.size());
        comparison.reserve(order.rows.size());
        // Walking the merged order once and dealing each entry to its own table leaves both
        // vectors ascending, which ks_gap_sorted relies on in node_score.
        for (std::size_t e = 0; e < order.rows.size(); ++e) {
            const auto row = static_cast<std::size_t>(order.rows[e]);
            if (order.comparison[e])
                comparison.push_back(y_column[row]);
            else
                base.push_back(x_column[row]);
        }
    }
};

Span<double> span_of(const std::vector<double>& values) { return Span<double>(values.data(), values.size()); }

// Marks the places among the node's ascending rows of the rows of one side, a subset of them.
std::vector<std::uint8_t> places_of(Span<RowIndex> node_rows, Span<RowIndex> side_rows) {
    std::vector<std::uint8_t> in_side(node_rows.size, 0);
    // One pass over both lists, which works only if side_rows keeps the order of node_rows; a row
    // out of order would stall j and leave the rest unmarked. Node rows 2, 5, 7, 9 with side rows
    // 5, 9 give 0, 1, 0, 1.
    for (std::size_t i = 0, j = 0; i < node_rows.size && j < side_rows.size; ++i)
        if (node_rows[i] == side_rows[j]) {
            in_side[i] = 1;
            ++j;
        }
    return in_side;
}

}  // namespace

// One side of a split: its gap, and its p-value once computed.
struct KsSideScore {
    // ks_split fills in only the two counts; the row lists are not set, so code working on a
    // KsSideScore must not read them.
    Side side;
    KsSideGap gap;
    bool scored = false;  // a p-value is due: the side is measured and holds values of both tables
    double floor = 0.0;   // the p-value is at least this
    bool computed = false;
    Score pvalue;

    template <typename Pvalue>
    const Score& exact(const Pvalue& pvalue_of) {
        // Runs the costly computation at most once and keeps the outcome, even when that is an
        // empty score. Later calls, from whichever scoring path, read the stored value, and an
        // unscored side stays empty without a computation.
        if (!computed) {
            if (scored) pvalue = unless_nan(pvalue_of(gap.base, gap.comparison, gap.gap));
            computed = true;
        }
        return pvalue;
    }

    // A cheap p-value is computed at once and is its own floor.
    template <typename Pvalue>
    void plan(const Pvalue& pvalue_of) {
        if (!scored) return;
        // With a lower bound at hand the exact value is put off until something needs it. Without
        // one it is computed now; if that yields nothing, the floor becomes 0, which no p-value
        // lies below, so the split is not ruled out on account of this side.
        if (const auto bound = ks_pvalue_floor(gap.base, gap.comparison, gap.gap)) {
            floor = *bound;
        } else {
            const Score& p = exact(pvalue_of);
            floor = p ? *p : 0.0;
        }
    }
};

struct KsSplit {
    KsSideScore left, right;
    bool splits_node = false;  // both sides hold rows, two at least
    bool left_counts = true, right_counts = true;  // sides whose score the split's score can be
    // Infinity is the neutral start for the std::min calls in plan_split; it stays in place if
    // neither side is due.
    double floor = std::numeric_limits<double>::infinity();
};

std::unique_ptr<NodeState> DriftSampleScorer::prepare(const Side& node) const {
    // Only this measure gains from sorting once per node. For the others the null state sends
    // node_score and split_score down the path that gathers values from the rows.
    if (measure_ != SampleMeasure::KolmogorovSmirnov) return nullptr;
    return std::make_unique<SortedNode>(x_values_, y_values_, node);
}

bool DriftSampleScorer::scored(const Side& side, const KsSideGap& gap) const {
    return !unmeasured(side, min_comparison_) && !std::isnan(gap.gap);
}

double DriftSampleScorer::pvalue(std::int64_t base, std::int64_t comparison, double gap) const {
    // Only p-values that have a floor, the costly ones, are worth keeping. The lock is released
    // while computing so that other threads are not held up; two threads may then compute the same
    // key, and emplace simply keeps the first of two equal results. Callers rule out a NaN gap
    // beforehand, as a NaN in the key would not equal itself and could not be found again.
    if (!ks_pvalue_floor(base, comparison, gap)) return ks_pvalue(base, comparison, gap);
    const auto key = std::make_tuple(base, comparison, gap);
    {
        const std::lock_guard<std::mutex> lock(kept_mutex_);
        const auto kept = kept_.find(key);
        if (kept != kept_.end()) return kept->second;
    }
    const double p = ks_pvalue(base, comparison, gap);
    const std::lock_guard<std::mutex> lock(kept_mutex_);
    kept_.emplace(key, p);
    return p;
}

Score DriftSampleScorer::node_score(const Side& node) const {
    // The cast gives null both for a missing state and for a state of another type, so a side that
    // was never prepared falls through to the general path below.
    if (const auto* sorted = dynamic_cast<const SortedNode*>(node.state)) {
        if (unmeasured(node, min_comparison_)) return std::nullopt;
        const double gap = ks_gap_sorted(span_of(sorted->base), span_of(sorted->comparison));
        if (std::isnan(gap)) return std::nullopt;
        return unless_nan(pvalue(static_cast<std::int64_t>(sorted->base.size()),
                                 static_cast<std::int64_t>(sorted->comparison.size()), gap));
    }
    if (unmeasured(node, min_comparison_)) return std::nullopt;
    std::vector<double> base, comparison;
    base.reserve(node.x_rows.size);
    comparison.reserve(node.y_rows.size);
    for (const RowIndex row : node.x_rows) base.push_back(x_values_[static_cast<std::size_t>(row)]);
    for (const RowIndex row : node.y_rows) comparison.push_back(y_values_[static_cast<std::size_t>(row)]);
    const Span<double> b(base.data(), base.size()), c(comparison.data(), comparison.size());
    if (measure_ == SampleMeasure::KolmogorovSmirnov) return unless_nan(ks_two_sample(b, c).pvalue);
    std::size_t bins = bin_count_;
    if (bins == 0) {
        // The default histogram's bin count for the side's size.
        const double size = static_cast<double>(base.size() + comparison.size());
        // For 1000 values this is 1 + 3.322 * 3 = 10.966, rounded to 11 bins. For 100 values it is
        // 7.644, rounded to 8 and then raised to the minimum of 10.
        bins = static_cast<std::size_t>(std::max(10.0, std::nearbyint(1 + 3.322 * std::log10(size))));
    }
    const auto shares = histogram_shares(b, c, bins, edges_);
    const Span<double> sb(shares.first.data(), shares.first.size()), sc(shares.second.data(), shares.second.size());
    return unless_nan(share_distance(measure_ == SampleMeasure::Psi ? ShareDistance::Psi : ShareDistance::JensenShannon,
                                     sb, sc));
}

KsSplit DriftSampleScorer::ks_split(std::size_t left_x, std::size_t left_y, const Side& node, const KsSideGap& left_gap,
                                    const KsSideGap& right_gap) const {
    KsSplit split;
    split.left.side.x_count = left_x;
    split.left.side.y_count = left_y;
    split.right.side.x_count = node.x_count - left_x;
    split.right.side.y_count = node.y_count - left_y;
    split.left.gap = left_gap;
    split.right.gap = right_gap;
    split.left.scored = scored(split.left.side, split.left.gap);
    split.right.scored = scored(split.right.side, split.right.gap);
    split.splits_node = left_x > 0 && split.right.side.x_count > 0 && !too_small(split.left.side, split.right.side);
    const bool left_large = static_cast<double>(split.left.side.x_count) >= min_samples_;
    const bool right_large = static_cast<double>(split.right.side.x_count) >= min_samples_;
    // Mirrors the size rule of combine_sides ahead of time, so that no p-value is computed for a
    // side whose score would be dropped. With min_samples_ 50 and sides of 80 and 20 rows only the
    // left counts; with 80 and 60, or 30 and 20, both do. The two rules must change together.
    split.left_counts = left_large == right_large || left_large;
    split.right_counts = left_large == right_large || right_large;
    return split;
}

// Computes every side that counts, with no pruning. A side that does not count is passed as empty,
// which cannot alter the result because combine_sides then returns the large side without looking
// at the other.
Score DriftSampleScorer::ks_split_score(KsSplit& split) const {
    const auto pvalue_of = [this](std::int64_t base, std::int64_t comparison, double gap) {
        return pvalue(base, comparison, gap);
    };
    return combine_sides(split.left.side.x_count, split.right.side.x_count,
                         split.left_counts ? split.left.exact(pvalue_of) : Score{},
                         split.right_counts ? split.right.exact(pvalue_of) : Score{}, min_samples_, maximize_);
}

// Only the smallest p-value wins, so a split whose counting sides' floors lie above a score already computed
// for the node is never scored: it could neither win nor tie. Of a split's two sides the one with the lower
// floor is computed first; the other only if its floor does not rule it out.
bool DriftSampleScorer::plan_split(KsSplit& split) const {
    const auto pvalue_of = [this](std::int64_t base, std::int64_t comparison, double gap) {
        return pvalue(base, comparison, gap);
    };
    const bool left_due = split.left_counts && split.left.scored;
    const bool right_due = split.right_counts && split.right.scored;
    if (!left_due && !right_due) return false;  // no score: nothing to compute
    if (left_due) {
        split.left.plan(pvalue_of);
        // When minimising, the split's score is the smaller of its due sides' p-values, so the
        // smaller of their floors bounds it from below. A side that is not due must stay out of
        // this minimum, or its untouched floor of 0 would keep the split from ever being skipped.
        split.floor = std::min(split.floor, split.left.floor);
    }
    if (right_due) {
        split.right.plan(pvalue_of);
        split.floor = std::min(split.floor, split.right.floor);
    }
    return true;
}

Score DriftSampleScorer::least_split_score(KsSplit& split) const {
    const auto pvalue_of = [this](std::int64_t base, std::int64_t comparison, double gap) {
        return pvalue(base, comparison, gap);
    };
    KsSideScore& left = split.left;
    KsSideScore& right = split.right;
    // With only one side able to give the score there is no second computation to save, so the
    // plain path does the work.
    if (!(split.left_counts && split.right_counts && left.scored && right.scored)) return ks_split_score(split);
    const bool left_first = left.floor <= right.floor;
    KsSideScore& first = left_first ? left : right;
    KsSideScore& second = left_first ? right : left;
    const Score& p = first.exact(pvalue_of);
    // the other side is then at least as large: on a tie either side gives this same score
    if (p && second.floor >= *p) return p;
    return ks_split_score(split);
}

Score DriftSampleScorer::split_score(const Side& node, const Side& left, const Side& right, const Candidate&) const {
    if (too_small(left, right)) return std::nullopt;
    const auto* sorted = dynamic_cast<const SortedNode*>(node.state);
    if (sorted == nullptr)
        return combine_sides(left.x_count, right.x_count, node_score(left), node_score(right), min_samples_, maximize_);
    const KsOrder& order = sorted->order;
    const auto left_x = places_of(node.x_rows, left.x_rows);
    const auto left_y = places_of(node.y_rows, left.y_rows);
    // Labels each entry of the merged order 0 for left and 1 for right. places gives an entry's
    // position among the node's rows of its own table, which is how the marks in left_x and left_y
    // are indexed.
    std::vector<std::uint32_t> sides(order.rows.size());
    for (std::size_t e = 0; e < sides.size(); ++e)
        sides[e] = (order.comparison[e] ? left_y : left_x)[order.places[e]] ? 0 : 1;
    const auto gaps = ks_side_gaps(order, sides, 1);
    KsSplit split = ks_split(left.x_count, left.y_count, node, gaps[0], gaps[1]);
    // Floors bound a p-value from below only, so they cannot show that a split is too small to win
    // a search for the largest.
    if (maximize_) return ks_split_score(split);
    // A split ruled out here returns the same empty score as one that cannot be measured. Which
    // splits are ruled out depends on what was scored before, so an empty score must not be read
    // as a lack of data.
    if (!plan_split(split) || split.floor > sorted->best.load()) return std::nullopt;
    const Score score = least_split_score(split);
    if (score) sorted->offer(*score);
    return score;
}

// Scores all thresholds of one feature together, sorting each row into its place among the
// thresholds once instead of building row lists for each split. An empty result as a whole means
// the node has no sorted state and the method does not apply; an empty entry means that threshold
// has no score or cannot win. The counts and gaps build up from one threshold to the next, so
// thresholds must be in ascending order.
std::optional<std::vector<Score>> DriftSampleScorer::threshold_scores(const Side& node, Span<double> x_feature,
                                                                      Span<double> y_feature,
                                                                      const std::vector<double>& thresholds,
                                                                      bool maximize) const {
    const auto* sorted = dynamic_cast<const SortedNode*>(node.state);
    if (sorted == nullptr) return std::nullopt;
    const std::size_t count = thresholds.size();
    const CandidateLookup lookup(thresholds);
    // a row is on the left side of the candidates from side_of(value) on; missing values go right
    auto side_of = [&](double value) { return std::isnan(value) ? count : lookup(value); };
    auto left_counts = [&](Span<double> feature, Span<RowIndex> rows) {
        // The extra last slot takes rows that are on the right of every candidate, missing values
        // among them, and the running sum stops before it. With three thresholds, slots 2, 1, 0, 4
        // become left counts 2, 3, 3, and the 4 is never added.
        std::vector<std::size_t> in(count + 1, 0);
        for (const RowIndex row : rows) in[side_of(feature[static_cast<std::size_t>(row)])] += 1;
        for (std::size_t k = 1; k < count; ++k) in[k] += in[k - 1];
        return in;
    };
    const auto left_x = left_counts(x_feature, node.x_rows);
    const auto left_y = left_counts(y_feature, node.y_rows);
    const KsOrder& order = sorted->order;
    std::vector<std::uint32_t> sides(order.rows.size());
    for (std::size_t e = 0; e < sides.size(); ++e) {
        const auto row = static_cast<std::size_t>(order.rows[e]);
        sides[e] = static_cast<std::uint32_t>(side_of(order.comparison[e] ? y_feature[row] : x_feature[row]));
    }
    // The first count entries are the left gaps by threshold and the next count the right gaps,
    // hence the gaps[count + k] below.
    const auto gaps = ks_side_gaps(order, sides, count);
    std::vector<KsSplit> splits;
    splits.reserve(count);
    for (std::size_t k = 0; k < count; ++k) splits.push_back(ks_split(left_x[k], left_y[k], node, gaps[k], gaps[count + k]));
    std::vector<Score> scores(count);
    // If either flag asks for the largest score, the pruning below would drop possible winners, so
    // every split that really divides the node is scored in full.
    if (maximize || maximize_) {
        for (std::size_t k = 0; k < count; ++k)
            if (splits[k].splits_node) scores[k] = ks_split_score(splits[k]);
        return scores;
    }
    std::vector<std::size_t> by_floor;
    for (std::size_t k = 0; k < count; ++k)
        if (splits[k].splits_node && plan_split(splits[k])) by_floor.push_back(k);
    // Taking the lowest floors first tends to bring the shared best down early, and it is what
    // allows the loop below to stop altogether instead of skipping single splits. The stable sort
    // keeps equal floors in threshold order, so the order of work is repeatable.
    std::stable_sort(by_floor.begin(), by_floor.end(),
                     [&](std::size_t a, std::size_t b) { return splits[a].floor < splits[b].floor; });
    for (const std::size_t k : by_floor) {
        // All remaining floors are at least this large and best only ever falls, so none of them
        // can win. With floors 0.001, 0.02 and 0.3, a first score of 0.01 ends the loop at the
        // second. The best may also come from another feature's search of the same node.
        if (splits[k].floor > sorted->best.load()) break;
        scores[k] = least_split_score(splits[k]);
        if (scores[k]) sorted->offer(*scores[k]);
    }
    return scores;
}

// ---- concept drift -------------------------------------------------------

ConceptDriftScorer::ConceptDriftScorer(Span<std::int64_t> x_feature, Span<std::int64_t> y_feature,
                                       std::size_t feature_classes, Span<std::int64_t> x_target,
                                       Span<std::int64_t> y_target, std::size_t target_classes,
                                       ColumnDistance distance, double min_samples, bool maximize)
    : x_feature_(x_feature), y_feature_(y_feature), x_target_(x_target), y_target_(y_target),
      feature_classes_(feature_classes), target_classes_(target_classes), distance_(distance),
      min_samples_(min_samples), maximize_(maximize) {}

// Joint counts, target class by feature class, of the base rows then of the comparison rows.
void ConceptDriftScorer::add_x(RowIndex row, double* stats) const {
    const auto i = static_cast<std::size_t>(row);
    const auto f = static_cast<std::size_t>(x_feature_[i]);
    const auto t = static_cast<std::size_t>(x_target_[i]);
    // A negative code has become a very large number in the cast, so this one test catches both
    // ends of the range. Unlike add_code, nothing is skipped: a negative class is an error here.
    if (f >= feature_classes_ || t >= target_classes_) throw std::invalid_argument("class code out of range");
    // With 3 feature classes and 2 target classes, target 1 and feature 2 land at 1 * 3 + 2 = 5,
    // the last base entry.
    stats[t * feature_classes_ + f] += 1.0;
}

void ConceptDriftScorer::add_y(RowIndex row, double* stats) const {
    const auto i = static_cast<std::size_t>(row);
    const auto f = static_cast<std::size_t>(y_feature_[i]);
    const auto t = static_cast<std::size_t>(y_target_[i]);
    if (f >= feature_classes_ || t >= target_classes_) throw std::invalid_argument("class code out of range");
    // Shifting the target class by target_classes_ skips the whole base block: in a 2 by 3 table,
    // target 1 and feature 2 land at (2 + 1) * 3 + 2 = 11, the last of 12 entries.
    stats[(target_classes_ + t) * feature_classes_ + f] += 1.0;
}

Score ConceptDriftScorer::node_score(const Side& node) const {
    if (node.x_count == 0 || node.y_count == 0) return std::nullopt;
    const std::size_t F = feature_classes_, T = target_classes_;
    const double* base = node.stats;
    const double* comparison = node.stats + T * F;
    std::vector<double> b(T), c(T);
    double running = 0.0;
    // For each feature class, turns its column of counts into target shares for both tables and
    // measures the distance between them. The node's score is the largest such distance, so one
    // strongly drifting class is enough to raise it. Classes without rows in one of the tables are
    // passed over, which also avoids dividing by zero.
    for (std::size_t j = 0; j < F; ++j) {
        double base_total = 0.0, comparison_total = 0.0;
        for (std::size_t t = 0; t < T; ++t) {
            base_total += base[t * F + j];
            comparison_total += comparison[t * F + j];
        }
        const bool measured = base_total != 0.0 && comparison_total != 0.0;  // a class without rows is NaN
        if (measured) {
            for (std::size_t t = 0; t < T; ++t) {
                b[t] = base[t * F + j] / base_total;
                c[t] = comparison[t * F + j] / comparison_total;
            }
            const Span<double> sb(b.data(), T), sc(c.data(), T);
            double d = kNaN;
            switch (distance_) {
                case ColumnDistance::KullbackLeibler: d = kullback_leibler(sb, sc); break;
                case ColumnDistance::JensenShannon: d = jensen_shannon(sb, sc); break;
                case ColumnDistance::Wasserstein: d = wasserstein(sb, sc); break;
            }
            // The first class replaces the start value outright; later ones keep the larger.
            running = (j == 0 || !(running > d)) ? d : running;
        }
    }
    return unless_nan(running);
}

// There is no minimum of two rows per side as in the other scorers here: a side with one row in
// each table is scored, and an empty one gives way through its missing score.
Score ConceptDriftScorer::split_score(const Side&, const Side& left, const Side& right, const Candidate&) const {
    return combine_sides(left.x_count, right.x_count, node_score(left), node_score(right), min_samples_, maximize_);
}

// Only an exact zero asks for a stop; a missing score or a tiny distance lets the node be split
// further.
bool ConceptDriftScorer::stop(const Side&, const Score& score) const { return score && *score == 0.0; }

// ---- metrics -------------------------------------------------------------

MetricScorer::MetricScorer(MatrixView<double> counts, MetricKind metric, bool difference, double min_samples,
                           bool maximize)
    : counts_(counts), metric_(metric), difference_(difference), min_samples_(min_samples), maximize_(maximize) {
    // Two columns, denominator then numerator, make one metric; a difference needs two such pairs
    // side by side.
    if (counts_.cols != (difference ? 4u : 2u)) throw std::invalid_argument("counts: unexpected number of columns");
}

void MetricScorer::add_x(RowIndex row, double* stats) const {
    const auto r = static_cast<std::size_t>(row);
    if (r >= counts_.rows) throw std::invalid_argument("row out of range");
    // Summing the counts pools the rows before the division, so rows weigh by their denominators:
    // 1 of 2 and 8 of 8 give 9 / 10 = 0.9, not the mean of the two shares, 0.75.
    for (std::size_t j = 0; j < counts_.cols; ++j) stats[j] += counts_.at(r, j);
}

namespace {

// stats: denominator, numerator; NaN without a denominator, as the metrics give.
double metric_of(MetricKind metric, const double* stats) {
    if (stats[0] == 0) return kNaN;
    const double share = stats[1] / stats[0];
    return metric == MetricKind::Accuracy ? round_two_decimals(share) : share;
}

}  // namespace

Score MetricScorer::node_score(const Side& node) const {
    if (!difference_) return unless_nan(metric_of(metric_, node.stats));
    // Accuracy is rounded before the subtraction, so 0.876 and 0.874 become 0.88 and 0.87 and
    // differ by about 0.01 instead of 0.002. If either pair has no denominator, the NaN carries
    // through and the score is missing.
    return unless_nan(metric_of(metric_, node.stats) - metric_of(metric_, node.stats + 2));
}

Score MetricScorer::split_score(const Side&, const Side& left, const Side& right, const Candidate&) const {
    if (too_small(left, right)) return std::nullopt;
    return combine_sides(left.x_count, right.x_count, node_score(left), node_score(right), min_samples_, maximize_);
}

// ---- individual fairness ------------------------------------------------

IndividualFairnessScorer::IndividualFairnessScorer(MatrixView<double> features, Span<double> outcomes,
                                                   Span<std::uint8_t> groups, double min_samples, bool maximize)
    : features_(features), outcomes_(outcomes), groups_(groups), min_samples_(min_samples), maximize_(maximize) {
    // Groups may be left out entirely, which selects the single score over all rows; if given,
    // they must cover every row because members indexes them by row.
    if (outcomes.size != features.rows || (!groups.empty() && groups.size != features.rows))
        throw std::invalid_argument("features, outcomes and groups need one entry per row");
    for (std::size_t r = 0; r < features.rows; ++r)
        for (std::size_t c = 0; c < features.cols; ++c)
            if (!std::isfinite(features.at(r, c))) throw std::invalid_argument("features: expected finite values");
}

namespace {

// The node's neighbour lists of each group (0: every row; 1, 2: by group bit), where it has enough rows.
struct FairnessState : NodeState {
    std::unique_ptr<SetNeighbours> groups[3];
};

}  // namespace

// group 0: every row; else the rows whose group bits hold it.
std::vector<RowIndex> IndividualFairnessScorer::members(Span<RowIndex> rows, std::uint8_t group) const {
    // Keeps the order of rows. Group bits may overlap: a row with value 3 belongs to both groups,
    // one with 0 to neither. Testing group == 0 first matters, because groups_ may be empty in
    // that case and must not be indexed.
    std::vector<RowIndex> out;
    out.reserve(rows.size);
    for (const RowIndex row : rows)
        if (group == 0 || (groups_[static_cast<std::size_t>(row)] & group)) out.push_back(row);
    return out;
}

std::unique_ptr<NodeState> IndividualFairnessScorer::prepare(const Side& node) const {
    auto state = std::make_unique<FairnessState>();
    for (const std::uint8_t group : groups_.empty() ? std::vector<std::uint8_t>{0} : std::vector<std::uint8_t>{1, 2}) {
        std::vector<RowIndex> rows = members(node.x_rows, group);
        // A group with too few rows keeps a null pointer, which fairness_of takes as the sign to
        // compute directly. The size is tested before the rows are moved into the lists, and the
        // group number itself is the index, so slot 0 stays null when groups are in use.
        if (rows.size() >= kFairnessNeighbours) state->groups[group] = std::make_unique<SetNeighbours>(features_, std::move(rows));
    }
    return state;
}

double IndividualFairnessScorer::fairness_of(Span<RowIndex> rows, std::uint8_t group, const NodeState* state) const {
    const std::vector<RowIndex> side = members(rows, group);
    const auto* lists = state == nullptr ? nullptr : dynamic_cast<const FairnessState&>(*state).groups[group].get();
    // Without prepared lists, or with too few rows on this side, the score is computed from
    // scratch. Otherwise the node's lists are searched for neighbours within the side, so rows
    // must be a subset of the rows prepare saw. The features are standardised anew for each side,
    // as its scale can differ from the node's. A state of another type makes the cast above throw.
    if (lists == nullptr || side.size() < kFairnessNeighbours) return individual_fairness(features_, outcomes_, side);
    return consistency(outcomes_, side, lists->nearest_in(side, standardise(features_, side)));
}

Score IndividualFairnessScorer::score_of(const Side& side, const NodeState* state) const {
    if (groups_.empty()) return unless_nan(fairness_of(side.x_rows, 0, state));
    // The sign matters: positive means group 1 has the higher consistency. A NaN from either group
    // leaves the whole score missing.
    return unless_nan(fairness_of(side.x_rows, 1, state) - fairness_of(side.x_rows, 2, state));
}

Score IndividualFairnessScorer::node_score(const Side& node) const { return score_of(node, node.state); }

Score IndividualFairnessScorer::split_score(const Side& node, const Side& left, const Side& right, const Candidate&) const {
    if (too_small(left, right)) return std::nullopt;
    // Both sides are given the parent node's state, since the neighbour lists were built for the
    // parent's rows and serve each of its splits. Going through node_score would use the sides'
    // own state instead.
    return combine_sides(left.x_count, right.x_count, score_of(left, node.state), score_of(right, node.state),
                         min_samples_, maximize_);
}

}  // namespace tree
}  // namespace kavo
