// Split search of the exploratory (EDA) tree: every side of a candidate split
// is measured against the whole population, by the Hellinger distance of the
// target's class shares or by the two-sample Kolmogorov-Smirnov statistic.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kavo/span.hpp"
#include "kavo/tree_grow.hpp"
#include "kavo/tree_rows.hpp"

namespace kavo {
namespace eda {

enum class Distance : std::uint8_t { Hellinger = 0, KolmogorovSmirnov = 1 };

// The target of every row as a level: Hellinger, a class code in [0, levels);
// Kolmogorov-Smirnov, the rank of the value among the ascending distinct
// values.
struct Target {
    Distance distance = Distance::Hellinger;
    Span<std::int64_t> levels;
    std::size_t level_count = 0;
};

// One column of x. Continuous: float64, NaN missing (on neither side of a
// split). Categorical: codes in [0, categories), -1 missing (a candidate of
// its own, on the "!=" side of every other value).
struct Column {
    tree::FeatureKind kind = tree::FeatureKind::Skip;
    Span<double> values;
    Span<std::int64_t> codes;
    std::size_t categories = 0;
};

struct BestSplit {
    bool found = false;
    std::size_t column = 0;
    double value = 0.0;       // threshold of a continuous column
    std::int64_t code = -1;   // category code of a categorical column
    double score = 0.0;
};

// The split search of one tree: the columns, the target and what the
// population's side of every distance needs, made once per tree.
class SplitSearch {
public:
    SplitSearch(std::vector<Column> columns, Target target, double min_samples);

    // The first best split of the node holding `rows` (ascending positions):
    // columns in order; categories in order of first appearance among the
    // rows, thresholds ascending; only a strictly greater score replaces the
    // best. A split scores the larger of 0 and its two sides' distances, 0
    // when a side has fewer than two rows; a split with an empty side is no
    // split.
    BestSplit best_split(Span<RowIndex> rows) const;

private:
    struct Node;
    struct Sides;
    double side_distance(const Node& node, const std::vector<std::int64_t>& counts, std::size_t rows,
                         std::vector<double>& scratch) const;
    BestSplit search_categorical(const Node& node, std::size_t position) const;
    BestSplit search_continuous(const Node& node, std::size_t position) const;

    std::vector<Column> columns_;
    Target target_;
    double min_samples_;
    std::size_t population_ = 0;
    std::vector<double> root_share_sqrt_;  // Hellinger: square roots of the population's class shares
    std::vector<double> cdf_;              // Kolmogorov-Smirnov: the population's share at or below each level
};

// Hellinger distance of two share vectors, summed as numpy sums.
double hellinger(const double* p, const double* q, std::size_t n);

}  // namespace eda
}  // namespace kavo
