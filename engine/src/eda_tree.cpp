#include "kavo/eda_tree.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "kavo/parallel.hpp"
#include "kavo/tree_split.hpp"

namespace kavo {
namespace eda {

namespace {

constexpr double kNoSplit = -std::numeric_limits<double>::infinity();

// The split score from its sides' sizes and distances: the larger of 0 and
// both distances, in the order the trees compare them (a NaN of the second
// side stays).
template <typename SideDistance>
double split_score(std::size_t left_rows, std::size_t right_rows, SideDistance distance) {
    if (left_rows == 0 || right_rows == 0) return kNoSplit;
    if (left_rows < 2 || right_rows < 2) return 0.0;
    double score = 0.0;
    for (const bool left : {true, false}) {
        const double side = distance(left);
        if (!(score > side)) score = side;
    }
    return score;
}

// Only a strictly greater score replaces the best, so the first of equals
// wins, and no split (minus infinity) or a NaN score never does.
void offer(BestSplit& best, const BestSplit& candidate) {
    if (candidate.found && candidate.score > (best.found ? best.score : kNoSplit)) best = candidate;
}

// Kolmogorov-Smirnov distance of one side from the population, fed the
// side's rows in ascending target level: the largest gap between the two
// cumulative shares. Between two levels of the side the side's share stays
// put while the population's grows, so the gap peaks at the side's levels or
// just below them.
class KsSide {
public:
    KsSide(const std::vector<double>& cdf, std::size_t rows) : cdf_(cdf), rows_(static_cast<double>(rows)) {}

    void add(std::int64_t level) {
        if (level != level_) {
            if (level_ >= 0) gap_at(static_cast<std::size_t>(level_));
            if (level > 0) gap_at(static_cast<std::size_t>(level - 1));
            level_ = level;
        }
        ++count_;
    }

    double finish() {
        if (level_ >= 0) gap_at(static_cast<std::size_t>(level_));
        return distance_;
    }

private:
    void gap_at(std::size_t level) {
        distance_ = std::max(distance_, std::fabs(cdf_[level] - static_cast<double>(count_) / rows_));
    }

    const std::vector<double>& cdf_;
    double rows_;
    std::size_t count_ = 0;
    std::int64_t level_ = -1;
    double distance_ = 0.0;
};

}  // namespace

double hellinger(const double* p, const double* q, std::size_t n) {
    std::vector<double> terms(n);
    for (std::size_t k = 0; k < n; ++k) {
        const double gap = std::sqrt(p[k]) - std::sqrt(q[k]);
        terms[k] = gap * gap;
    }
    return std::sqrt(numpy_sum(terms.data(), n)) / std::sqrt(2.0);
}

struct SplitSearch::Node {
    Span<RowIndex> rows;
    std::vector<RowIndex> by_level;  // Kolmogorov-Smirnov: the rows in ascending target level, stably
};

SplitSearch::SplitSearch(std::vector<Column> columns, Target target, double min_samples)
    : columns_(std::move(columns)), target_(target), min_samples_(min_samples), population_(target.levels.size) {
    for (const Column& column : columns_) {
        const std::size_t rows = column.kind == tree::FeatureKind::Continuous ? column.values.size : column.codes.size;
        if (column.kind != tree::FeatureKind::Skip && rows != population_)
            throw std::invalid_argument("a column does not match the number of target rows");
        if (column.kind == tree::FeatureKind::Categorical)
            for (const std::int64_t code : column.codes)
                if (code < -1 || code >= static_cast<std::int64_t>(column.categories))
                    throw std::invalid_argument("category code out of range");
    }
    std::vector<std::int64_t> counts(target_.level_count, 0);
    for (const std::int64_t level : target_.levels) {
        if (level < 0 || level >= static_cast<std::int64_t>(target_.level_count))
            throw std::invalid_argument("target level out of range");
        ++counts[static_cast<std::size_t>(level)];
    }
    const double n = static_cast<double>(population_);
    if (target_.distance == Distance::Hellinger) {
        for (const std::int64_t count : counts) root_share_sqrt_.push_back(std::sqrt(static_cast<double>(count) / n));
    } else {
        std::int64_t below = 0;
        for (const std::int64_t count : counts) {
            below += count;
            cdf_.push_back(static_cast<double>(below) / n);
        }
    }
}

double SplitSearch::hellinger_side(const std::int64_t* counts, std::size_t rows, std::vector<double>& scratch) const {
    const std::size_t k = target_.level_count;
    scratch.resize(k);
    for (std::size_t c = 0; c < k; ++c) {
        const double gap = root_share_sqrt_[c] - std::sqrt(static_cast<double>(counts[c]) / static_cast<double>(rows));
        scratch[c] = gap * gap;
    }
    return std::sqrt(numpy_sum(scratch.data(), k)) / std::sqrt(2.0);
}

template <typename LeftOf>
double SplitSearch::ks_split(const Node& node, std::size_t left_rows, std::size_t right_rows, LeftOf left_of) const {
    return split_score(left_rows, right_rows, [&](bool left) {
        KsSide side(cdf_, left ? left_rows : right_rows);
        for (const RowIndex row : node.by_level) {
            const int on_left = left_of(row);
            if (on_left < 0 || (on_left == 1) != left) continue;
            side.add(target_.levels[static_cast<std::size_t>(row)]);
        }
        return side.finish();
    });
}

BestSplit SplitSearch::search_categorical(const Node& node, std::size_t position) const {
    const Column& column = columns_[position];
    const std::size_t missing = column.categories;  // the slot of missing values
    auto slot_of = [&](RowIndex row) {
        const std::int64_t code = column.codes[static_cast<std::size_t>(row)];
        return code < 0 ? missing : static_cast<std::size_t>(code);
    };
    std::vector<std::size_t> order;
    std::vector<std::size_t> count(column.categories + 1, 0);
    for (const RowIndex row : node.rows) {
        const std::size_t slot = slot_of(row);
        if (count[slot]++ == 0) order.push_back(slot);
    }
    BestSplit best;
    if (order.size() < 2) return best;
    const std::size_t total = node.rows.size;
    std::vector<std::int64_t> table;
    std::vector<std::int64_t> totals;
    const std::size_t k = target_.level_count;
    if (target_.distance == Distance::Hellinger) {
        table.assign((column.categories + 1) * k, 0);
        totals.assign(k, 0);
        for (const RowIndex row : node.rows) {
            const auto level = static_cast<std::size_t>(target_.levels[static_cast<std::size_t>(row)]);
            ++table[slot_of(row) * k + level];
            ++totals[level];
        }
    }
    std::vector<std::int64_t> rest(k);
    std::vector<double> scratch;
    BestSplit candidate;
    candidate.found = true;
    candidate.column = position;
    for (const std::size_t slot : order) {
        if (slot == missing) continue;  // nothing equals a missing value: no split
        const std::size_t left_rows = count[slot];
        const std::size_t right_rows = total - left_rows;
        candidate.code = static_cast<std::int64_t>(slot);
        if (target_.distance == Distance::Hellinger) {
            const std::int64_t* left = table.data() + slot * k;
            for (std::size_t c = 0; c < k; ++c) rest[c] = totals[c] - left[c];
            candidate.score = split_score(left_rows, right_rows, [&](bool on_left) {
                return on_left ? hellinger_side(left, left_rows, scratch) : hellinger_side(rest.data(), right_rows, scratch);
            });
        } else {
            candidate.score = ks_split(node, left_rows, right_rows,
                                       [&](RowIndex row) { return slot_of(row) == slot ? 1 : 0; });
        }
        offer(best, candidate);
    }
    return best;
}

BestSplit SplitSearch::search_continuous(const Node& node, std::size_t position) const {
    const Column& column = columns_[position];
    std::vector<double> present;
    present.reserve(node.rows.size);
    for (const RowIndex row : node.rows) {
        const double value = column.values[static_cast<std::size_t>(row)];
        if (!std::isnan(value)) present.push_back(value);
    }
    ContinuousCandidates found = continuous_candidates(present, node.rows.size, min_samples_);
    BestSplit best;
    if (found.values.empty()) return best;
    std::vector<double>& thresholds = found.values;
    if (thresholds.size() == 1) {
        // one threshold while the values differ: every distinct value is one
        std::sort(present.begin(), present.end());
        present.erase(std::unique(present.begin(), present.end()), present.end());
        thresholds = present;
    }
    const std::size_t n_thresholds = thresholds.size();
    const CandidateLookup bucket_of(thresholds);
    const std::size_t k = target_.level_count;
    const bool hellinger = target_.distance == Distance::Hellinger;
    // bucket b holds the rows whose value is above threshold b - 1 and at most threshold b
    std::vector<std::size_t> bucket_rows(n_thresholds + 1, 0);
    std::vector<std::int64_t> bucket_levels(hellinger ? (n_thresholds + 1) * k : 0, 0);
    std::vector<std::int64_t> totals(k, 0);
    std::size_t valued = 0;
    for (const RowIndex row : node.rows) {
        const double value = column.values[static_cast<std::size_t>(row)];
        if (std::isnan(value)) continue;
        const std::size_t bucket = bucket_of(value);
        ++bucket_rows[bucket];
        ++valued;
        if (hellinger) {
            const auto level = static_cast<std::size_t>(target_.levels[static_cast<std::size_t>(row)]);
            ++bucket_levels[bucket * k + level];
            ++totals[level];
        }
    }
    std::vector<std::int64_t> left(k, 0), rest(k, 0);
    std::vector<double> scratch;
    std::size_t left_rows = 0;
    BestSplit candidate;
    candidate.found = true;
    candidate.column = position;
    for (std::size_t j = 0; j < n_thresholds; ++j) {
        left_rows += bucket_rows[j];
        const std::size_t right_rows = valued - left_rows;
        const double threshold = thresholds[j];
        candidate.value = threshold;
        if (hellinger) {
            for (std::size_t c = 0; c < k; ++c) {
                left[c] += bucket_levels[j * k + c];
                rest[c] = totals[c] - left[c];
            }
            candidate.score = split_score(left_rows, right_rows, [&](bool on_left) {
                return on_left ? hellinger_side(left.data(), left_rows, scratch)
                               : hellinger_side(rest.data(), right_rows, scratch);
            });
        } else {
            candidate.score = ks_split(node, left_rows, right_rows, [&](RowIndex row) {
                const double value = column.values[static_cast<std::size_t>(row)];
                if (std::isnan(value)) return -1;
                return value <= threshold ? 1 : 0;
            });
        }
        offer(best, candidate);
    }
    return best;
}

BestSplit SplitSearch::best_split(Span<RowIndex> rows) const {
    for (std::size_t i = 0; i < rows.size; ++i)
        if (rows[i] < 0 || static_cast<std::size_t>(rows[i]) >= population_ || (i > 0 && rows[i] <= rows[i - 1]))
            throw std::invalid_argument("node rows must be ascending positions of the table");
    Node node;
    node.rows = rows;
    if (target_.distance == Distance::KolmogorovSmirnov) {
        node.by_level.assign(rows.begin(), rows.end());
        std::stable_sort(node.by_level.begin(), node.by_level.end(), [&](RowIndex a, RowIndex b) {
            return target_.levels[static_cast<std::size_t>(a)] < target_.levels[static_cast<std::size_t>(b)];
        });
    }
    std::vector<BestSplit> per_column(columns_.size());
    parallel_for(columns_.size(), [&](std::size_t position) {
        switch (columns_[position].kind) {
            case tree::FeatureKind::Categorical: per_column[position] = search_categorical(node, position); break;
            case tree::FeatureKind::Continuous: per_column[position] = search_continuous(node, position); break;
            case tree::FeatureKind::Skip: break;
        }
    });
    BestSplit best;
    for (const BestSplit& candidate : per_column) offer(best, candidate);
    return best;
}

}  // namespace eda
}  // namespace kavo
