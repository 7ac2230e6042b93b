#include "kavo/tree_scorers.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "kavo/drift.hpp"
#include "kavo/individual_fairness.hpp"
#include "kavo/ks.hpp"
#include "kavo/parallel_sort.hpp"

namespace kavo {
namespace tree {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Score unless_nan(double value) {
    if (std::isnan(value)) return std::nullopt;
    return value;
}

// Too few rows on either side to measure a drift between them.
bool unmeasured(const Side& side, double min_comparison) {
    return side.x_count == 0 || side.y_count == 0 || static_cast<double>(side.y_count) < min_comparison;
}

// A side too small to measure gives the split no score at all.
bool too_small(const Side& left, const Side& right) { return left.x_count < 2 || right.x_count < 2; }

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
    std::snprintf(text, sizeof text, "%.2f", value);
    return std::strtod(text, nullptr);
}

}  // namespace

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

void DriftCodeScorer::add_y(RowIndex row, double* stats) const { add_code(y_codes_, codes_, row, stats + codes_); }

Score DriftCodeScorer::node_score(const Side& node) const {
    if (unmeasured(node, min_comparison_)) return std::nullopt;
    std::vector<double> base(codes_), comparison(codes_);
    for (std::size_t k = 0; k < codes_; ++k) {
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

// A node's non-missing values of one table in ascending order, each with its
// place among the node's rows.
struct SortedRows {
    std::vector<double> values;
    std::vector<std::size_t> places;

    SortedRows(Span<double> column, Span<RowIndex> rows) {
        std::vector<std::pair<double, std::size_t>> pairs;
        pairs.reserve(rows.size);
        for (std::size_t i = 0; i < rows.size; ++i) {
            const double value = column[static_cast<std::size_t>(rows[i])];
            if (!std::isnan(value)) pairs.emplace_back(value, i);
        }
        // equal values may come in any order: the test counts them alike
        parallel_sort(pairs, [](const auto& a, const auto& b) { return a.first < b.first; });
        values.reserve(pairs.size());
        places.reserve(pairs.size());
        for (const auto& pair : pairs) {
            values.push_back(pair.first);
            places.push_back(pair.second);
        }
    }

    // The sorted values of the side rows `side` (ascending, a subset of the
    // node's ascending `rows`) and of the rest of the node.
    void split(Span<RowIndex> rows, Span<RowIndex> side, std::vector<double>& in_side, std::vector<double>& rest) const {
        std::vector<std::uint8_t> member(rows.size, 0);
        for (std::size_t i = 0, j = 0; i < rows.size && j < side.size; ++i)
            if (rows[i] == side[j]) {
                member[i] = 1;
                ++j;
            }
        in_side.clear();
        rest.clear();
        for (std::size_t k = 0; k < values.size(); ++k) (member[places[k]] ? in_side : rest).push_back(values[k]);
    }
};

struct SortedNode : NodeState {
    SortedRows x, y;
    SortedNode(Span<double> x_column, Span<double> y_column, const Side& node)
        : x(x_column, node.x_rows), y(y_column, node.y_rows) {}
};

Span<double> span_of(const std::vector<double>& values) { return Span<double>(values.data(), values.size()); }

}  // namespace

std::unique_ptr<NodeState> DriftSampleScorer::prepare(const Side& node) const {
    if (measure_ != SampleMeasure::KolmogorovSmirnov) return nullptr;
    return std::make_unique<SortedNode>(x_values_, y_values_, node);
}

Score DriftSampleScorer::side_score(const Side& side, Span<double> base_sorted, Span<double> comparison_sorted) const {
    if (unmeasured(side, min_comparison_)) return std::nullopt;
    return unless_nan(ks_two_sample_sorted(base_sorted, comparison_sorted).pvalue);
}

Score DriftSampleScorer::node_score(const Side& node) const {
    if (const auto* sorted = dynamic_cast<const SortedNode*>(node.state))
        return side_score(node, span_of(sorted->x.values), span_of(sorted->y.values));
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
        bins = static_cast<std::size_t>(std::max(10.0, std::nearbyint(1 + 3.322 * std::log10(size))));
    }
    const auto shares = histogram_shares(b, c, bins, edges_);
    const Span<double> sb(shares.first.data(), shares.first.size()), sc(shares.second.data(), shares.second.size());
    return unless_nan(share_distance(measure_ == SampleMeasure::Psi ? ShareDistance::Psi : ShareDistance::JensenShannon,
                                     sb, sc));
}

Score DriftSampleScorer::split_score(const Side& node, const Side& left, const Side& right, const Candidate&) const {
    if (too_small(left, right)) return std::nullopt;
    const auto* sorted = dynamic_cast<const SortedNode*>(node.state);
    if (sorted == nullptr)
        return combine_sides(left.x_count, right.x_count, node_score(left), node_score(right), min_samples_, maximize_);
    std::vector<double> left_x, right_x, left_y, right_y;
    sorted->x.split(node.x_rows, left.x_rows, left_x, right_x);
    sorted->y.split(node.y_rows, left.y_rows, left_y, right_y);
    return combine_sides(left.x_count, right.x_count, side_score(left, span_of(left_x), span_of(left_y)),
                         side_score(right, span_of(right_x), span_of(right_y)), min_samples_, maximize_);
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
    if (f >= feature_classes_ || t >= target_classes_) throw std::invalid_argument("class code out of range");
    stats[t * feature_classes_ + f] += 1.0;
}

void ConceptDriftScorer::add_y(RowIndex row, double* stats) const {
    const auto i = static_cast<std::size_t>(row);
    const auto f = static_cast<std::size_t>(y_feature_[i]);
    const auto t = static_cast<std::size_t>(y_target_[i]);
    if (f >= feature_classes_ || t >= target_classes_) throw std::invalid_argument("class code out of range");
    stats[(target_classes_ + t) * feature_classes_ + f] += 1.0;
}

Score ConceptDriftScorer::node_score(const Side& node) const {
    if (node.x_count == 0 || node.y_count == 0) return std::nullopt;
    const std::size_t F = feature_classes_, T = target_classes_;
    const double* base = node.stats;
    const double* comparison = node.stats + T * F;
    std::vector<double> b(T), c(T);
    double running = 0.0;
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

Score ConceptDriftScorer::split_score(const Side&, const Side& left, const Side& right, const Candidate&) const {
    return combine_sides(left.x_count, right.x_count, node_score(left), node_score(right), min_samples_, maximize_);
}

bool ConceptDriftScorer::stop(const Side&, const Score& score) const { return score && *score == 0.0; }

// ---- metrics -------------------------------------------------------------

MetricScorer::MetricScorer(MatrixView<double> counts, MetricKind metric, bool difference, double min_samples,
                           bool maximize)
    : counts_(counts), metric_(metric), difference_(difference), min_samples_(min_samples), maximize_(maximize) {
    if (counts_.cols != (difference ? 4u : 2u)) throw std::invalid_argument("counts: unexpected number of columns");
}

void MetricScorer::add_x(RowIndex row, double* stats) const {
    const auto r = static_cast<std::size_t>(row);
    if (r >= counts_.rows) throw std::invalid_argument("row out of range");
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
    if (outcomes.size != features.rows || (!groups.empty() && groups.size != features.rows))
        throw std::invalid_argument("features, outcomes and groups need one entry per row");
    for (std::size_t r = 0; r < features.rows; ++r)
        for (std::size_t c = 0; c < features.cols; ++c)
            if (!std::isfinite(features.at(r, c))) throw std::invalid_argument("features: expected finite values");
}

// group 0: every row; else the rows whose group bits hold it.
double IndividualFairnessScorer::fairness_of(Span<RowIndex> rows, std::uint8_t group) const {
    std::vector<RowIndex> members;
    members.reserve(rows.size);
    for (const RowIndex row : rows)
        if (group == 0 || (groups_[static_cast<std::size_t>(row)] & group)) members.push_back(row);
    return individual_fairness(features_, outcomes_, members);
}

Score IndividualFairnessScorer::node_score(const Side& node) const {
    if (groups_.empty()) return unless_nan(fairness_of(node.x_rows, 0));
    return unless_nan(fairness_of(node.x_rows, 1) - fairness_of(node.x_rows, 2));
}

Score IndividualFairnessScorer::split_score(const Side&, const Side& left, const Side& right, const Candidate&) const {
    if (too_small(left, right)) return std::nullopt;
    return combine_sides(left.x_count, right.x_count, node_score(left), node_score(right), min_samples_, maximize_);
}

}  // namespace tree
}  // namespace kavo
