#include "kavo/eda_tree.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "kavo/ks.hpp"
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

// Positions 0..n-1 grouped by key (in [0, groups)), ascending within each
// group: group g holds positions[start[g] .. start[g + 1]).
struct Groups {
    std::vector<std::size_t> start;
    std::vector<std::uint32_t> positions;

    Groups(const std::vector<std::size_t>& keys, std::size_t groups) : start(groups + 1, 0), positions(keys.size()) {
        for (const std::size_t key : keys) ++start[key + 1];
        for (std::size_t g = 0; g < groups; ++g) start[g + 1] += start[g];
        std::vector<std::size_t> fill(start.begin(), start.end() - 1);
        for (std::size_t pos = 0; pos < keys.size(); ++pos) positions[fill[keys[pos]]++] = static_cast<std::uint32_t>(pos);
    }
    std::size_t size(std::size_t g) const { return start[g + 1] - start[g]; }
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

// A node's rows, each with the level index its side counts are kept by: the
// class code for Hellinger; for Kolmogorov-Smirnov the rank of its target
// level among the node's distinct levels, which are the only places where a
// side's cumulative share can change.
struct SplitSearch::Node {
    Span<RowIndex> rows;
    std::vector<std::uint32_t> level;
    std::vector<std::int64_t> distinct;  // Kolmogorov-Smirnov: the node's target levels, ascending
    std::size_t levels = 0;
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

double SplitSearch::side_distance(const Node& node, const std::vector<std::int64_t>& counts, std::size_t rows,
                                  std::vector<double>& scratch) const {
    const double size = static_cast<double>(rows);
    if (target_.distance == Distance::Hellinger) {
        scratch.resize(node.levels);
        for (std::size_t c = 0; c < node.levels; ++c) {
            const double gap = root_share_sqrt_[c] - std::sqrt(static_cast<double>(counts[c]) / size);
            scratch[c] = gap * gap;
        }
        return std::sqrt(numpy_sum(scratch.data(), node.levels)) / std::sqrt(2.0);
    }
    // the largest gap of the cumulative shares; between two of the side's
    // levels its share stays put while the population's grows, so the gap
    // peaks at a level of the side or just below one
    double distance = 0.0;
    std::int64_t below = 0;
    for (std::size_t d = 0; d < node.levels; ++d) {
        const auto level = static_cast<std::size_t>(node.distinct[d]);
        if (level > 0) distance = std::max(distance, std::fabs(cdf_[level - 1] - static_cast<double>(below) / size));
        below += counts[d];
        distance = std::max(distance, std::fabs(cdf_[level] - static_cast<double>(below) / size));
    }
    return ks_reported_statistic(distance, static_cast<std::int64_t>(population_), static_cast<std::int64_t>(rows));
}

// Sides scored from their level counts: left given, right the rest of `total`.
struct SplitSearch::Sides {
    const SplitSearch& search;
    const Node& node;
    std::vector<std::int64_t> total, left, right;
    std::vector<double> scratch;

    Sides(const SplitSearch& s, const Node& n) : search(s), node(n), total(n.levels, 0), left(n.levels, 0), right(n.levels, 0) {}

    double score(std::size_t left_rows, std::size_t right_rows) {
        return split_score(left_rows, right_rows, [&](bool on_left) {
            if (on_left) return search.side_distance(node, left, left_rows, scratch);
            for (std::size_t d = 0; d < node.levels; ++d) right[d] = total[d] - left[d];
            return search.side_distance(node, right, right_rows, scratch);
        });
    }
};

BestSplit SplitSearch::search_categorical(const Node& node, std::size_t position) const {
    const Column& column = columns_[position];
    const std::size_t missing = column.categories;  // the slot of missing values
    std::vector<std::size_t> slots(node.rows.size);
    std::vector<std::size_t> order;
    std::vector<bool> seen(column.categories + 1, false);
    for (std::size_t pos = 0; pos < node.rows.size; ++pos) {
        const std::int64_t code = column.codes[static_cast<std::size_t>(node.rows[pos])];
        slots[pos] = code < 0 ? missing : static_cast<std::size_t>(code);
        if (!seen[slots[pos]]) {
            seen[slots[pos]] = true;
            order.push_back(slots[pos]);
        }
    }
    BestSplit best;
    if (order.size() < 2) return best;
    const Groups groups(slots, column.categories + 1);
    Sides sides(*this, node);
    for (std::size_t pos = 0; pos < node.rows.size; ++pos) ++sides.total[node.level[pos]];
    BestSplit candidate;
    candidate.found = true;
    candidate.column = position;
    for (const std::size_t slot : order) {
        if (slot == missing) continue;  // nothing equals a missing value: no split
        const std::uint32_t* members = groups.positions.data() + groups.start[slot];
        for (std::size_t k = 0; k < groups.size(slot); ++k) ++sides.left[node.level[members[k]]];
        candidate.code = static_cast<std::int64_t>(slot);
        candidate.score = sides.score(groups.size(slot), node.rows.size - groups.size(slot));
        for (std::size_t k = 0; k < groups.size(slot); ++k) --sides.left[node.level[members[k]]];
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
        for (double& threshold : thresholds) threshold += 0.0;  // -0.0 and 0.0 are one threshold
    }
    // bucket b holds the rows above threshold b - 1 and at most threshold b;
    // bucket n holds those above every threshold, bucket n + 1 the missing ones
    const std::size_t n = thresholds.size();
    const CandidateLookup bucket_of(thresholds);
    std::vector<std::size_t> buckets(node.rows.size);
    for (std::size_t pos = 0; pos < node.rows.size; ++pos) {
        const double value = column.values[static_cast<std::size_t>(node.rows[pos])];
        buckets[pos] = std::isnan(value) ? n + 1 : bucket_of(value);
    }
    const Groups groups(buckets, n + 2);
    Sides sides(*this, node);
    for (std::size_t pos = 0; pos < node.rows.size; ++pos)
        if (buckets[pos] <= n) ++sides.total[node.level[pos]];
    const std::size_t valued = node.rows.size - groups.size(n + 1);
    std::size_t left_rows = 0;
    BestSplit candidate;
    candidate.found = true;
    candidate.column = position;
    for (std::size_t j = 0; j < n; ++j) {
        const std::uint32_t* members = groups.positions.data() + groups.start[j];
        for (std::size_t k = 0; k < groups.size(j); ++k) ++sides.left[node.level[members[k]]];
        left_rows += groups.size(j);
        candidate.value = thresholds[j];
        candidate.score = sides.score(left_rows, valued - left_rows);
        offer(best, candidate);
    }
    return best;
}

BestSplit SplitSearch::best_split(Span<RowIndex> rows) const {
    if (rows.size > std::numeric_limits<std::uint32_t>::max())
        throw std::invalid_argument("nodes of more than 2^32 rows are not supported");
    for (std::size_t i = 0; i < rows.size; ++i)
        if (rows[i] < 0 || static_cast<std::size_t>(rows[i]) >= population_ || (i > 0 && rows[i] <= rows[i - 1]))
            throw std::invalid_argument("node rows must be ascending positions of the table");
    Node node;
    node.rows = rows;
    node.level.resize(rows.size);
    auto target_level = [&](std::size_t pos) { return target_.levels[static_cast<std::size_t>(rows[pos])]; };
    if (target_.distance == Distance::Hellinger) {
        for (std::size_t pos = 0; pos < rows.size; ++pos) node.level[pos] = static_cast<std::uint32_t>(target_level(pos));
        node.levels = target_.level_count;
    } else {
        // the node's levels ranked by a pass over all levels, not by sorting its rows
        std::vector<std::uint32_t> rank(target_.level_count, 0);
        for (std::size_t pos = 0; pos < rows.size; ++pos) rank[static_cast<std::size_t>(target_level(pos))] = 1;
        for (std::size_t level = 0; level < target_.level_count; ++level) {
            if (rank[level] == 0) continue;
            rank[level] = static_cast<std::uint32_t>(node.distinct.size());
            node.distinct.push_back(static_cast<std::int64_t>(level));
        }
        for (std::size_t pos = 0; pos < rows.size; ++pos)
            node.level[pos] = rank[static_cast<std::size_t>(target_level(pos))];
        node.levels = node.distinct.size();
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
