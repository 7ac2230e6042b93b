#include "kavo/tree_grow.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

#include "kavo/parallel.hpp"
#include "kavo/tree_split.hpp"

namespace kavo {
namespace tree {

bool better_score(const Score& candidate, const Score& best, const Policy& policy) {
    if (!candidate) return false;
    if (!best) return true;
    return policy.maximize ? *candidate > *best : *candidate < *best;
}

bool stop_rules(const Score& score, std::size_t rows, std::size_t depth, const Policy& policy) {
    if (!score) return true;
    if (policy.min_samples > 0 && static_cast<double>(rows) < policy.min_samples) return true;
    if (policy.max_depth > 0 && static_cast<long long>(depth) >= policy.max_depth) return true;
    const double value = *score;
    if (value == std::numeric_limits<double>::infinity() || std::isnan(value)) return true;
    const bool passes = policy.maximize ? value > policy.threshold : value < policy.threshold;
    return passes && !policy.find_most_granular;
}

namespace {

constexpr std::size_t kChunk = 1 << 15;

// The candidates of one feature folded so that folding the features' results
// in column order gives what one serial pass over every candidate gives.
struct Fold {
    bool scored = false;
    bool first_is_nan = false;
    Candidate first;
    bool has_number = false;
    double number = 0.0;
    Candidate number_candidate;

    void offer(const Candidate& candidate, const Score& score, const Policy& policy) {
        if (!score) return;
        if (!scored) {
            scored = true;
            first_is_nan = std::isnan(*score);
            first = candidate;
        }
        if (std::isnan(*score)) return;
        if (!has_number || better_score(score, number, policy)) {
            has_number = true;
            number = *score;
            number_candidate = candidate;
        }
    }
};

void merge(Split& best, const Fold& fold, const Policy& policy) {
    if (!fold.scored) return;
    if (!best.found) {
        best.found = true;
        best.candidate = fold.first_is_nan ? fold.first : fold.number_candidate;
        best.score = fold.first_is_nan ? std::numeric_limits<double>::quiet_NaN() : fold.number;
        return;
    }
    if (std::isnan(*best.score)) return;
    if (fold.has_number && better_score(fold.number, best.score, policy)) {
        best.candidate = fold.number_candidate;
        best.score = fold.number;
    }
}

// Sums the statistics of rows in fixed chunks, added in chunk order, so the
// totals do not depend on the number of threads.
void add_rows(const Scorer& scorer, Span<RowIndex> rows, bool y_side, double* out, bool parallel) {
    const std::size_t width = scorer.width();
    const std::size_t chunks = (rows.size + kChunk - 1) / kChunk;
    std::vector<double> partial(chunks * width, 0.0);
    auto body = [&](std::size_t k) {
        double* stats = partial.data() + k * width;
        const std::size_t stop = std::min(rows.size, (k + 1) * kChunk);
        for (std::size_t i = k * kChunk; i < stop; ++i) {
            if (y_side)
                scorer.add_y(rows[i], stats);
            else
                scorer.add_x(rows[i], stats);
        }
    };
    if (parallel)
        parallel_for(chunks, body);
    else
        for (std::size_t k = 0; k < chunks; ++k) body(k);
    for (std::size_t k = 0; k < chunks; ++k)
        for (std::size_t j = 0; j < width; ++j) out[j] += partial[k * width + j];
}

// A node's rows and, for scorers with statistics, their totals.
struct NodeData {
    Span<RowIndex> x_rows;
    Span<RowIndex> y_rows;
    std::vector<double> totals;
    std::unique_ptr<NodeState> state;
    Side side;
};

NodeData node_data(const Problem& problem, const Scorer& scorer, Span<RowIndex> x_rows, Span<RowIndex> y_rows) {
    NodeData node;
    node.x_rows = x_rows;
    node.y_rows = problem.separate_y ? y_rows : x_rows;
    node.side.x_count = node.x_rows.size;
    node.side.y_count = node.y_rows.size;
    if (scorer.width() > 0) {
        node.totals.assign(scorer.width(), 0.0);
        add_rows(scorer, node.x_rows, false, node.totals.data(), scorer.concurrent());
        if (problem.separate_y) add_rows(scorer, node.y_rows, true, node.totals.data(), scorer.concurrent());
        node.side.stats = node.totals.data();
    } else {
        node.side.x_rows = node.x_rows;
        node.side.y_rows = node.y_rows;
    }
    node.state = scorer.prepare(node.side);
    node.side.state = node.state.get();
    return node;
}

// Scores the split whose left side holds the rows for which left(row) is
// true (separately for x and y rows); the right side is the rest.
template <typename LeftX, typename LeftY>
Score score_by_rows(const Problem& problem, const Scorer& scorer, const NodeData& node, const Candidate& candidate,
                    LeftX left_x, LeftY left_y) {
    std::vector<RowIndex> lx, rx, ly, ry;
    for (const RowIndex row : node.x_rows) (left_x(row) ? lx : rx).push_back(row);
    if (lx.empty() || rx.empty()) return std::nullopt;
    if (problem.separate_y)
        for (const RowIndex row : node.y_rows) (left_y(row) ? ly : ry).push_back(row);
    Side left, right;
    left.x_count = lx.size();
    right.x_count = rx.size();
    left.x_rows = Span<RowIndex>(lx.data(), lx.size());
    right.x_rows = Span<RowIndex>(rx.data(), rx.size());
    left.y_rows = problem.separate_y ? Span<RowIndex>(ly.data(), ly.size()) : left.x_rows;
    right.y_rows = problem.separate_y ? Span<RowIndex>(ry.data(), ry.size()) : right.x_rows;
    left.y_count = left.y_rows.size;
    right.y_count = right.y_rows.size;
    return scorer.split_score(node.side, left, right, candidate);
}

Score score_by_stats(const Scorer& scorer, const NodeData& node, const Candidate& candidate, const double* left_stats,
                     std::size_t left_x, std::size_t left_y, std::vector<double>& right_stats) {
    Side left, right;
    left.stats = left_stats;
    left.x_count = left_x;
    left.y_count = left_y;
    for (std::size_t j = 0; j < right_stats.size(); ++j) right_stats[j] = node.totals[j] - left_stats[j];
    right.stats = right_stats.data();
    right.x_count = node.side.x_count - left_x;
    right.y_count = node.side.y_count - left_y;
    return scorer.split_score(node.side, left, right, candidate);
}

Fold search_continuous(const Problem& problem, const Scorer& scorer, const NodeData& node, std::size_t position) {
    const Feature& feature = problem.features[position];
    Fold fold;
    std::vector<double> present;
    present.reserve(node.x_rows.size);
    for (const RowIndex row : node.x_rows) {
        const double value = feature.x_values[static_cast<std::size_t>(row)];
        if (!std::isnan(value)) present.push_back(value);
    }
    const ContinuousCandidates candidates = continuous_candidates(present, node.x_rows.size, problem.policy.min_samples);
    if (candidates.values.empty()) return fold;
    Candidate candidate;
    candidate.feature = position;

    if (scorer.width() == 0) {
        const Span<double> y_values = problem.separate_y ? feature.y_values : feature.x_values;
        if (const auto scores =
                scorer.threshold_scores(node.side, feature.x_values, y_values, candidates.values, problem.policy.maximize)) {
            for (std::size_t j = 0; j < candidates.values.size(); ++j) {
                candidate.value = candidates.values[j];
                fold.offer(candidate, (*scores)[j], problem.policy);
            }
            return fold;
        }
        for (const double threshold : candidates.values) {
            candidate.value = threshold;
            const Score score = score_by_rows(
                problem, scorer, node, candidate,
                [&](RowIndex row) { return feature.x_values[static_cast<std::size_t>(row)] <= threshold; },
                [&](RowIndex row) { return feature.y_values[static_cast<std::size_t>(row)] <= threshold; });
            fold.offer(candidate, score, problem.policy);
        }
        return fold;
    }
    // each row lands in the bucket of the first candidate not below its value;
    // the left side of candidate j is then buckets 0..j, the right the rest
    const std::size_t width = scorer.width();
    const std::size_t k = candidates.values.size();
    std::vector<double> buckets(k * width, 0.0);
    std::vector<std::size_t> x_count(k, 0), y_count(k, 0);
    const CandidateLookup bucket_of(candidates.values);
    auto fill = [&](Span<RowIndex> rows, Span<double> values, std::vector<std::size_t>& counts, bool y_side) {
        for (const RowIndex row : rows) {
            const double value = values[static_cast<std::size_t>(row)];
            if (std::isnan(value)) continue;
            const std::size_t b = bucket_of(value);
            if (b == k) continue;
            ++counts[b];
            if (y_side)
                scorer.add_y(row, buckets.data() + b * width);
            else
                scorer.add_x(row, buckets.data() + b * width);
        }
    };
    fill(node.x_rows, feature.x_values, x_count, false);
    if (problem.separate_y) fill(node.y_rows, feature.y_values, y_count, true);
    std::vector<double> left(width, 0.0), right(width, 0.0);
    std::size_t left_x = 0, left_y = 0;
    for (std::size_t j = 0; j < k; ++j) {
        for (std::size_t w = 0; w < width; ++w) left[w] += buckets[j * width + w];
        left_x += x_count[j];
        left_y += y_count[j];
        if (left_x == 0 || left_x == node.side.x_count) continue;
        candidate.value = candidates.values[j];
        const std::size_t y_side = problem.separate_y ? left_y : left_x;
        fold.offer(candidate, score_by_stats(scorer, node, candidate, left.data(), left_x, y_side, right),
                   problem.policy);
    }
    return fold;
}

Fold search_categorical(const Problem& problem, const Scorer& scorer, const NodeData& node, std::size_t position) {
    const Feature& feature = problem.features[position];
    Fold fold;
    auto code_of = [&](Span<std::int64_t> codes, RowIndex row) {
        const std::int64_t code = codes[static_cast<std::size_t>(row)];
        if (code >= static_cast<std::int64_t>(feature.categories)) throw std::invalid_argument("category code out of range");
        return code;
    };
    std::vector<std::size_t> x_count(feature.categories, 0), y_count;
    const std::size_t width = scorer.width();
    std::vector<double> stats(width * feature.categories, 0.0);
    for (const RowIndex row : node.x_rows) {
        const std::int64_t code = code_of(feature.x_codes, row);
        if (code < 0) continue;
        ++x_count[static_cast<std::size_t>(code)];
        if (width > 0) scorer.add_x(row, stats.data() + static_cast<std::size_t>(code) * width);
    }
    if (problem.separate_y) {
        y_count.assign(feature.categories, 0);
        for (const RowIndex row : node.y_rows) {
            const std::int64_t code = code_of(feature.y_codes, row);
            if (code < 0) continue;
            ++y_count[static_cast<std::size_t>(code)];
            if (width > 0) scorer.add_y(row, stats.data() + static_cast<std::size_t>(code) * width);
        }
    }
    std::size_t present = 0;
    for (const std::size_t count : x_count) present += count > 0 ? 1 : 0;
    if (present < 2) return fold;
    Candidate candidate;
    candidate.feature = position;
    candidate.categorical = true;
    std::vector<double> right(width, 0.0);
    for (std::size_t code = 0; code < feature.categories; ++code) {
        if (x_count[code] == 0) continue;
        candidate.code = static_cast<std::int64_t>(code);
        Score score;
        if (width == 0) {
            const auto wanted = static_cast<std::int64_t>(code);
            score = score_by_rows(
                problem, scorer, node, candidate,
                [&](RowIndex row) { return feature.x_codes[static_cast<std::size_t>(row)] == wanted; },
                [&](RowIndex row) { return feature.y_codes[static_cast<std::size_t>(row)] == wanted; });
        } else {
            const std::size_t left_y = problem.separate_y ? y_count[code] : x_count[code];
            score = score_by_stats(scorer, node, candidate, stats.data() + code * width, x_count[code], left_y, right);
        }
        fold.offer(candidate, score, problem.policy);
    }
    return fold;
}

Split search(const Problem& problem, const Scorer& scorer, const NodeData& node) {
    std::vector<Fold> folds(problem.features.size());
    auto body = [&](std::size_t position) {
        switch (problem.features[position].kind) {
            case FeatureKind::Categorical: folds[position] = search_categorical(problem, scorer, node, position); break;
            case FeatureKind::Continuous: folds[position] = search_continuous(problem, scorer, node, position); break;
            case FeatureKind::Skip: break;
        }
    };
    if (scorer.concurrent())
        parallel_for(folds.size(), body);
    else
        for (std::size_t position = 0; position < folds.size(); ++position) body(position);
    Split best;
    for (const Fold& fold : folds) merge(best, fold, problem.policy);
    return best;
}

void check(const Problem& problem) {
    for (const Feature& feature : problem.features) {
        if (feature.kind == FeatureKind::Continuous) {
            if (feature.x_values.size != problem.x_rows || (problem.separate_y && feature.y_values.size != problem.y_rows))
                throw std::invalid_argument("feature values do not match the number of rows");
        } else if (feature.kind == FeatureKind::Categorical) {
            if (feature.x_codes.size != problem.x_rows || (problem.separate_y && feature.y_codes.size != problem.y_rows))
                throw std::invalid_argument("feature codes do not match the number of rows");
        }
    }
}

bool goes_left(const Feature& feature, const Candidate& candidate, bool y_side, RowIndex row) {
    const auto i = static_cast<std::size_t>(row);
    if (candidate.categorical) return (y_side ? feature.y_codes : feature.x_codes)[i] == candidate.code;
    return (y_side ? feature.y_values : feature.x_values)[i] <= candidate.value;
}

}  // namespace

Split find_best_split(const Problem& problem, const Scorer& scorer, Span<RowIndex> x_rows, Span<RowIndex> y_rows) {
    check(problem);
    return search(problem, scorer, node_data(problem, scorer, x_rows, y_rows));
}

GrownTree grow(const Problem& problem, const Scorer& scorer) {
    check(problem);
    RowSets x_sets(problem.x_rows);
    RowSets y_sets(problem.separate_y ? problem.y_rows : 0);
    GrownTree tree;
    GrownNode root;
    root.x_range = x_sets.all();
    root.y_range = y_sets.all();
    tree.nodes.push_back(root);
    std::vector<std::size_t> stack{0};
    while (!stack.empty()) {
        const std::size_t id = stack.back();
        stack.pop_back();
        const NodeData node = node_data(problem, scorer, x_sets.rows(tree.nodes[id].x_range), y_sets.rows(tree.nodes[id].y_range));
        const Score score = scorer.node_score(node.side);
        tree.nodes[id].score = score;
        if (stop_rules(score, node.side.x_count, tree.nodes[id].depth, problem.policy) || scorer.stop(node.side, score))
            continue;
        const Split split = search(problem, scorer, node);
        if (!split.found) continue;
        const Feature& feature = problem.features[split.candidate.feature];
        const auto x_parts = x_sets.split_two(tree.nodes[id].x_range,
                                              [&](RowIndex row) { return goes_left(feature, split.candidate, false, row); });
        std::pair<RowRange, RowRange> y_parts{RowRange{}, RowRange{}};
        if (problem.separate_y)
            y_parts = y_sets.split_two(tree.nodes[id].y_range,
                                       [&](RowIndex row) { return goes_left(feature, split.candidate, true, row); });
        GrownNode left, right;
        left.parent = right.parent = static_cast<std::int64_t>(id);
        left.depth = right.depth = tree.nodes[id].depth + 1;
        left.x_range = x_parts.first;
        right.x_range = x_parts.second;
        left.y_range = y_parts.first;
        right.y_range = y_parts.second;
        tree.nodes[id].split = split;
        tree.nodes[id].left = static_cast<std::int64_t>(tree.nodes.size());
        tree.nodes[id].right = static_cast<std::int64_t>(tree.nodes.size() + 1);
        tree.nodes.push_back(left);
        tree.nodes.push_back(right);
        stack.push_back(static_cast<std::size_t>(tree.nodes[id].right));
        stack.push_back(static_cast<std::size_t>(tree.nodes[id].left));
    }
    tree.x_rows = x_sets.buffer();
    tree.y_rows = y_sets.buffer();
    return tree;
}

}  // namespace tree
}  // namespace kavo
