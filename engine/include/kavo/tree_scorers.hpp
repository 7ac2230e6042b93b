// Native scorers of the drift, concept-drift and metric root-cause trees.
// Each scores a side as the tree's Python measure or metric would, so native
// and callback growth pick the same splits.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "kavo/histogram.hpp"
#include "kavo/ks_splits.hpp"
#include "kavo/span.hpp"
#include "kavo/tree_scorer.hpp"

namespace kavo {
namespace tree {

// The split score from its two side scores: both count when both sides hold
// at least min_samples base rows, or both fewer (the better one in the
// tree's direction, the left one on ties or NaN, the scored one where only
// one has a score); otherwise only the large side's score counts.
Score combine_sides(std::size_t left_rows, std::size_t right_rows, const Score& left, const Score& right,
                    double min_samples, bool maximize);

enum class ShareDistance : std::uint8_t { Psi = 0, JensenShannon = 1 };

// Drift of a score feature given as codes (a category, or a fixed bin; -1
// for a value in no bin): the distance between the shares of the codes among
// a side's base rows and among its comparison rows. None for a side without
// base rows, with fewer than min_comparison comparison rows (or none), or a
// NaN distance.
class DriftCodeScorer : public Scorer {
public:
    DriftCodeScorer(Span<std::int64_t> x_codes, Span<std::int64_t> y_codes, std::size_t codes, ShareDistance distance,
                    double min_samples, bool maximize, double min_comparison = 0.0);
    std::size_t width() const override { return 2 * codes_; }
    void add_x(RowIndex row, double* stats) const override;
    void add_y(RowIndex row, double* stats) const override;
    Score node_score(const Side& node) const override;
    Score split_score(const Side& node, const Side& left, const Side& right, const Candidate& candidate) const override;

private:
    Span<std::int64_t> x_codes_, y_codes_;
    std::size_t codes_;
    ShareDistance distance_;
    double min_samples_;
    bool maximize_;
    double min_comparison_;
};

struct KsSplit;

enum class SampleMeasure : std::uint8_t { KolmogorovSmirnov = 0, Psi = 1, JensenShannon = 2 };

// Drift of a numeric score feature from the values themselves: the
// two-sample Kolmogorov-Smirnov p-value, or a distance between shares over
// bins derived from each side's own values (bin_count 0: as many as the
// default histogram takes for the side's size). None as DriftCodeScorer's.
class DriftSampleScorer : public Scorer {
public:
    DriftSampleScorer(Span<double> x_values, Span<double> y_values, SampleMeasure measure, std::size_t bin_count,
                      EdgeKind edges, double min_samples, bool maximize, double min_comparison = 0.0);
    std::size_t width() const override { return 0; }
    // The Kolmogorov-Smirnov test sorts the node's values once; the gaps of every side are found in
    // walks over them, with no sort per candidate.
    std::unique_ptr<NodeState> prepare(const Side& node) const override;
    Score node_score(const Side& node) const override;
    Score split_score(const Side& node, const Side& left, const Side& right, const Candidate& candidate) const override;
    std::optional<std::vector<Score>> threshold_scores(const Side& node, Span<double> x_feature, Span<double> y_feature,
                                                       const std::vector<double>& thresholds,
                                                       bool maximize) const override;

private:
    bool scored(const Side& side, const KsSideGap& gap) const;
    KsSplit ks_split(std::size_t left_x, std::size_t left_y, const Side& node, const KsSideGap& left_gap,
                     const KsSideGap& right_gap) const;
    Score ks_split_score(KsSplit& split) const;
    bool plan_split(KsSplit& split) const;
    Score least_split_score(KsSplit& split) const;
    // The long p-values are kept by sample sizes and gap: a child node's own p-value is then the one its
    // side was given in the parent's search.
    double pvalue(std::int64_t base, std::int64_t comparison, double gap) const;

    Span<double> x_values_, y_values_;
    SampleMeasure measure_;
    std::size_t bin_count_;
    EdgeKind edges_;
    double min_samples_;
    bool maximize_;
    double min_comparison_;
    mutable std::mutex kept_mutex_;
    mutable std::map<std::tuple<std::int64_t, std::int64_t, double>, double> kept_;
};

enum class ColumnDistance : std::uint8_t { KullbackLeibler = 0, JensenShannon = 1, Wasserstein = 2 };

// Concept drift: per class of the score feature, the distance between the
// target's class shares among a side's base rows and among its comparison
// rows; the score is the running maximum over the classes measured on both.
// Stops a node scoring exactly zero.
class ConceptDriftScorer : public Scorer {
public:
    ConceptDriftScorer(Span<std::int64_t> x_feature, Span<std::int64_t> y_feature, std::size_t feature_classes,
                       Span<std::int64_t> x_target, Span<std::int64_t> y_target, std::size_t target_classes,
                       ColumnDistance distance, double min_samples, bool maximize);
    std::size_t width() const override { return 2 * feature_classes_ * target_classes_; }
    void add_x(RowIndex row, double* stats) const override;
    void add_y(RowIndex row, double* stats) const override;
    Score node_score(const Side& node) const override;
    Score split_score(const Side& node, const Side& left, const Side& right, const Candidate& candidate) const override;
    bool stop(const Side& node, const Score& score) const override;

private:
    Span<std::int64_t> x_feature_, y_feature_, x_target_, y_target_;
    std::size_t feature_classes_, target_classes_;
    ColumnDistance distance_;
    double min_samples_;
    bool maximize_;
};

enum class MetricKind : std::uint8_t { Accuracy = 0, TruePositiveRate = 1, TrueNegativeRate = 2, PositiveRate = 3 };

// A model metric from per-row counts: its denominator and numerator (rows and
// correct predictions for accuracy, actual and true positives for the true
// positive rate, ...), as a row-major matrix of 2 columns, or 4 for the
// privileged then the unprivileged group, scored as their difference. A split
// with a side of fewer than two rows has no score.
class MetricScorer : public Scorer {
public:
    MetricScorer(MatrixView<double> counts, MetricKind metric, bool difference, double min_samples, bool maximize);
    std::size_t width() const override { return counts_.cols; }
    void add_x(RowIndex row, double* stats) const override;
    Score node_score(const Side& node) const override;
    Score split_score(const Side& node, const Side& left, const Side& right, const Candidate& candidate) const override;

private:
    MatrixView<double> counts_;
    MetricKind metric_;
    bool difference_;
    double min_samples_;
    bool maximize_;
};

// Individual fairness of a side's rows (kavo/individual_fairness.hpp), from
// each row's features (finite) and outcome (1 positive, 0 otherwise). With
// groups (per row: bit 1 privileged, bit 2 unprivileged), the privileged
// rows' value minus the unprivileged rows'. None where the value is NaN
// (fewer than ten rows), and for a split with a side of fewer than two rows.
class IndividualFairnessScorer : public Scorer {
public:
    IndividualFairnessScorer(MatrixView<double> features, Span<double> outcomes, Span<std::uint8_t> groups,
                             double min_samples, bool maximize);
    std::size_t width() const override { return 0; }
    // Each group's neighbour lists in the node, reused by every side of it.
    std::unique_ptr<NodeState> prepare(const Side& node) const override;
    Score node_score(const Side& node) const override;
    Score split_score(const Side& node, const Side& left, const Side& right, const Candidate& candidate) const override;

private:
    std::vector<RowIndex> members(Span<RowIndex> rows, std::uint8_t group) const;
    double fairness_of(Span<RowIndex> rows, std::uint8_t group, const NodeState* state) const;
    Score score_of(const Side& side, const NodeState* state) const;

    MatrixView<double> features_;
    Span<double> outcomes_;
    Span<std::uint8_t> groups_;  // empty: no difference
    double min_samples_;
    bool maximize_;
};

}  // namespace tree
}  // namespace kavo
