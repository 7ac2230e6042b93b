#include "kavo/issue_tree.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include "kavo/parallel.hpp"
#include "kavo/tree_split.hpp"

namespace kavo::issue_tree {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Row visits a thread should get before a node's search is spread over threads.
constexpr std::size_t kRowsPerThread = 1 << 15;
// Thresholds scored one after another with the same buffers.
constexpr std::size_t kCutsPerBlock = 8;

Rows span_of(const RowList& rows) { return Rows(rows.data(), rows.size()); }

// Thresholds of a continuous column in a node: the distinct quantiles of its
// present values at the node's levels, or the median alone; only those that
// leave rows on both sides. The order statistics come from a counting pass,
// not a sort.
std::vector<double> thresholds(std::vector<double> present, double min_samples, std::size_t samples) {
    const std::size_t n = present.size();
    if (n == 0) return {};
    const double highest = *std::max_element(present.begin(), present.end());
    std::vector<double> cuts;
    if (quantile_levels(samples, min_samples).empty()) {
        const auto middle = present.begin() + static_cast<std::ptrdiff_t>(n / 2);
        std::nth_element(present.begin(), middle, present.end());
        const double upper = *middle;
        const double median = n % 2 == 1 ? upper : (*std::max_element(present.begin(), middle) + upper) / 2.0;
        cuts.push_back(median + 0.0);
    } else {
        cuts = continuous_candidates(present, samples, min_samples).values;
    }
    // a threshold at the maximum leaves no row above it
    cuts.erase(std::remove_if(cuts.begin(), cuts.end(), [&](double cut) { return !(cut < highest); }), cuts.end());
    return cuts;
}

// Slot of each code in [0, count] (count standing for the missing value) among
// the distinct codes of some rows, in order of first appearance.
class FirstAppearance {
public:
    explicit FirstAppearance(std::size_t count) : slot_(count + 1, -1), missing_(count) {}

    std::size_t slot(std::int64_t code, std::vector<std::int64_t>& items) {
        auto& s = slot_[code < 0 ? missing_ : static_cast<std::size_t>(code)];
        if (s < 0) {
            s = static_cast<std::int64_t>(items.size());
            items.push_back(code);
        }
        return static_cast<std::size_t>(s);
    }

private:
    std::vector<std::int64_t> slot_;
    std::size_t missing_;
};

// The candidates of one column in one node and their scores.
struct Candidate {
    bool usable = false;
    std::vector<std::int64_t> items;  // categorical: codes in order of first appearance, -1 missing
    double categorical_score = 0.0;
    bool categorical_scored = true;  // false: only bounded, by [categorical_low, categorical_high]
    double categorical_low = 0.0, categorical_high = 0.0;
    std::vector<double> cuts;  // continuous
    std::vector<double> cut_scores;
    std::vector<double> low, high;  // bounds on each threshold's score, where the scorer screens them
};

struct Split {
    double score = -kInfinity;
    std::int64_t column = -1;  // index into the input's columns
    std::vector<std::int64_t> items;
    double threshold = 0.0;
};

class Grower {
public:
    explicit Grower(const Input& input)
        : in_(input),
          scorer_(input.settings.kind, input.measure, input.groups, input.settings.min_samples),
          sets_(input.root.size) {}

    std::vector<Node> run() {
        const auto [root, outside] = sets_.split_two(sets_.all(), [&](RowIndex row) { return in_.root[row] != 0; });
        (void)outside;
        add_node(-1, in_.settings.root_depth, root);
        start(0);
        while (!stack_.empty()) {
            Frame& frame = stack_.back();
            if (frame.next == frame.children.size()) {
                stack_.pop_back();
                continue;
            }
            const RowRange range = frame.children[frame.next++];
            const std::size_t parent = frame.node;
            const std::size_t child = add_node(static_cast<std::int64_t>(parent), nodes_[parent].depth + 1, range);
            if (static_cast<double>(range.size()) >= in_.settings.min_samples) start(child);
        }
        return std::move(nodes_);
    }

private:
    struct Frame {
        std::size_t node;
        std::vector<RowRange> children;  // in creation order
        std::size_t next;
    };

    std::size_t add_node(std::int64_t parent, std::int64_t depth, RowRange range) {
        Node node;
        node.parent = parent;
        node.depth = depth;
        node.samples = range.size();
        node.score = scorer_.node(sets_.rows(range), scratch_);
        nodes_.push_back(std::move(node));
        ranges_.push_back(range);
        return nodes_.size() - 1;
    }

    bool is_leaf(const Node& node) const {
        return static_cast<double>(node.samples) < in_.settings.min_samples || node.score > in_.settings.threshold;
    }

    bool stops(const Node& node) const {
        const Settings& s = in_.settings;
        if (s.min_samples > 0 && static_cast<double>(node.samples) < s.min_samples) return true;
        if (s.max_depth > 0 && static_cast<double>(node.depth) >= s.max_depth) return true;
        return node.score == kInfinity;
    }

    // Searches the node's split and, unless it stops, stacks it with its children's rows.
    void start(std::size_t index) {
        if (is_leaf(nodes_[index])) return;
        const Split split = best_split(sets_.rows(ranges_[index]));
        Node& node = nodes_[index];
        if (split.column < 0) return;
        const Column& column = in_.columns[static_cast<std::size_t>(split.column)].column;
        node.split_column = static_cast<std::int64_t>(in_.columns[static_cast<std::size_t>(split.column)].position);
        node.items = split.items;
        node.threshold = split.threshold;
        if (stops(node) || split.score == 0.0) return;
        stack_.push_back(Frame{index, children_of(ranges_[index], column, node), 0});
    }

    // One range per child; rows that go to no child (missing values) end up after them.
    std::vector<RowRange> children_of(RowRange range, const Column& column, const Node& node) {
        std::vector<RowRange> ranges;
        if (column.categorical) {
            const std::size_t parts = node.items.size();
            std::vector<std::size_t> part_of(column.count, parts);
            for (std::size_t i = 0; i < parts; ++i)
                if (node.items[i] >= 0) part_of[static_cast<std::size_t>(node.items[i])] = i;
            ranges = sets_.split(range, parts + 1, [&](RowIndex row) {
                const std::int64_t code = column.codes[row];
                return code < 0 ? parts : part_of[static_cast<std::size_t>(code)];
            });
        } else {
            const double cut = node.threshold;
            ranges = sets_.split(range, 3, [&](RowIndex row) {
                const double v = column.values[row];
                return v <= cut ? 0 : (v > cut ? 1 : 2);
            });
        }
        ranges.pop_back();
        return ranges;
    }

    // A column's candidates in one node; scored here, but for the thresholds of
    // the association trees, which are scored in blocks.
    Candidate prepare(const Column& column, Rows rows) const {
        Candidate c;
        Scratch scratch;
        if (column.categorical && scorer_.sweeps_thresholds()) {
            std::vector<GroupCounts> parts;  // a skew needs no rows, only their counts
            FirstAppearance order(column.count);
            for (const RowIndex row : rows) {
                const std::int64_t code = column.codes[row];
                const std::size_t slot = order.slot(code, c.items);
                if (slot == parts.size()) parts.emplace_back();
                if (code >= 0) parts[slot].add(in_.groups, row);  // the missing value equals no row
            }
            c.usable = c.items.size() > 1;
            if (c.usable) c.categorical_score = scorer_.skew_of_parts(parts);
            return c;
        }
        if (column.categorical && scorer_.screens_thresholds()) {
            // bounds from sums per part; scored exactly only where it may be the best
            std::vector<std::uint32_t> part_of(rows.size);
            FirstAppearance order(column.count);
            for (std::size_t i = 0; i < rows.size; ++i) {
                const std::int64_t code = column.codes[rows[i]];
                const std::size_t slot = order.slot(code, c.items);
                part_of[i] = code >= 0 ? static_cast<std::uint32_t>(slot) : std::numeric_limits<std::uint32_t>::max();
            }
            c.usable = c.items.size() > 1;
            if (c.usable) {
                std::tie(c.categorical_low, c.categorical_high) = scorer_.screen_parts(rows, part_of, c.items.size());
                c.categorical_scored = c.categorical_high == 0.0;  // no part scored: 0.0 exactly
            }
            return c;
        }
        if (column.categorical) {
            c.usable = score_categorical(column, rows, c, scratch) > 1;
            return c;
        }
        std::vector<double> present;
        bool missing = false;
        for (const RowIndex row : rows) {
            const double v = column.values[row];
            if (std::isnan(v))
                missing = true;
            else
                present.push_back(v);
        }
        const bool two_values = !present.empty() &&
                                (missing || std::any_of(present.begin(), present.end(),
                                                        [&](double v) { return v != present[0]; }));
        c.usable = two_values;
        if (c.usable) c.cuts = thresholds(std::move(present), in_.settings.min_samples, rows.size);
        if (scorer_.sweeps_thresholds()) {
            c.cut_scores = scorer_.skew_sweep(column, rows, c.cuts);
            return c;
        }
        c.cut_scores.assign(c.cuts.size(), 0.0);
        if (scorer_.screens_thresholds())
            scorer_.screen(column, rows, c.cuts, c.low, c.high);
        else
            c.high.assign(c.cuts.size(), kInfinity);
        c.low.resize(c.cuts.size(), 0.0);
        return c;
    }

    // The exact score of a categorical split (its items, in order of first appearance, into c); the number of items.
    std::size_t score_categorical(const Column& column, Rows rows, Candidate& c, Scratch& scratch) const {
        std::vector<RowList> parts;
        FirstAppearance order(column.count);
        c.items.clear();
        for (const RowIndex row : rows) {
            const std::int64_t code = column.codes[row];
            const std::size_t slot = order.slot(code, c.items);
            if (slot == parts.size()) parts.emplace_back();
            if (code >= 0) parts[slot].push_back(row);  // the missing value equals no row
        }
        if (c.items.size() > 1) c.categorical_score = scorer_.categorical(parts, scratch);
        c.categorical_scored = true;
        return c.items.size();
    }

    double score_cut(const Column& column, Rows rows, double cut, Scratch& scratch) const {
        scratch.lhs.clear();
        scratch.rhs.clear();
        for (const RowIndex row : rows) {
            const double v = column.values[row];
            if (v <= cut)
                scratch.lhs.push_back(row);
            else if (v > cut)
                scratch.rhs.push_back(row);
        }
        // The scorer's own buffers are the scratch's others.
        return scorer_.continuous(span_of(scratch.lhs), span_of(scratch.rhs), scratch);
    }

    Split best_split(Rows rows) const {
        const std::size_t columns = in_.columns.size();
        const std::size_t per_thread = std::max<std::size_t>(1, kRowsPerThread / std::max<std::size_t>(1, rows.size));
        std::vector<Candidate> candidates(columns);
        parallel_for(
            columns, [&](std::size_t c) { candidates[c] = prepare(in_.columns[c].column, rows); }, per_thread);
        // Only a threshold whose score may reach the best lower bound can be the first best:
        // those are scored exactly, the others can never win.
        double floor = -kInfinity;
        for (std::size_t c = 0; c < columns; ++c) {
            const Candidate& candidate = candidates[c];
            if (!candidate.usable) continue;
            if (in_.columns[c].column.categorical)
                floor = std::max(floor, candidate.categorical_scored ? candidate.categorical_score
                                                                     : candidate.categorical_low);
            for (const double low : candidate.low) floor = std::max(floor, low);
        }
        std::vector<std::pair<std::size_t, std::size_t>> exact;  // (column, threshold; a categorical split: none)
        constexpr std::size_t kWhole = std::numeric_limits<std::size_t>::max();
        if (!scorer_.sweeps_thresholds())
            for (std::size_t c = 0; c < columns; ++c) {
                Candidate& candidate = candidates[c];
                if (candidate.usable && !candidate.categorical_scored) {
                    if (candidate.categorical_high >= floor)
                        exact.emplace_back(c, kWhole);
                    else
                        candidate.categorical_score = -kInfinity;
                }
                for (std::size_t j = 0; j < candidate.cuts.size(); ++j) {
                    if (candidate.high[j] == 0.0)
                        candidate.cut_scores[j] = 0.0;  // no part can be scored: 0.0 exactly
                    else if (candidate.high[j] >= floor)
                        exact.emplace_back(c, j);
                    else
                        candidate.cut_scores[j] = -kInfinity;
                }
            }
        parallel_for(
            (exact.size() + kCutsPerBlock - 1) / kCutsPerBlock,
            [&](std::size_t b) {
                Scratch scratch;
                const std::size_t last = std::min(exact.size(), (b + 1) * kCutsPerBlock);
                for (std::size_t i = b * kCutsPerBlock; i < last; ++i) {
                    const auto [c, j] = exact[i];
                    Candidate& candidate = candidates[c];
                    if (j == kWhole)
                        score_categorical(in_.columns[c].column, rows, candidate, scratch);
                    else
                        candidate.cut_scores[j] = score_cut(in_.columns[c].column, rows, candidate.cuts[j], scratch);
                }
            },
            std::max<std::size_t>(1, per_thread / kCutsPerBlock));
        // Fixed order: the first best candidate wins, column by column, thresholds ascending.
        Split best;
        for (std::size_t c = 0; c < columns; ++c) {
            Candidate& candidate = candidates[c];
            if (!candidate.usable) continue;
            if (in_.columns[c].column.categorical) {
                if (candidate.categorical_score > best.score) {
                    best.score = candidate.categorical_score;
                    best.column = static_cast<std::int64_t>(c);
                    best.items = std::move(candidate.items);
                }
                continue;
            }
            for (std::size_t j = 0; j < candidate.cuts.size(); ++j)
                if (candidate.cut_scores[j] > best.score) {
                    best.score = candidate.cut_scores[j];
                    best.column = static_cast<std::int64_t>(c);
                    best.items.clear();
                    best.threshold = candidate.cuts[j];
                }
        }
        return best;
    }

    const Input& in_;
    Scorer scorer_;
    RowSets sets_;
    Scratch scratch_;  // node scores, made one at a time
    std::vector<Node> nodes_;
    std::vector<RowRange> ranges_;  // each node's rows in sets_
    std::vector<Frame> stack_;
};

void check_column(const Column& c, std::size_t rows, const char* what) {
    const std::size_t size = c.categorical ? c.codes.size : c.values.size;
    if (size != rows) throw std::invalid_argument(std::string(what) + " must have one value per row");
    for (const std::int64_t code : c.codes)
        if (code < -1 || code >= static_cast<std::int64_t>(c.count))
            throw std::invalid_argument(std::string(what) + ": category code out of range");
}

}  // namespace

std::vector<Node> grow(const Input& input) {
    const std::size_t rows = input.root.size;
    if (input.groups.privileged.size != rows || input.groups.unprivileged.size != rows ||
        input.groups.positive.size != rows)
        throw std::invalid_argument("group flags must have one value per row");
    for (const auto& split : input.columns) check_column(split.column, rows, "split column");
    if (input.settings.kind != TreeKind::Skew) {
        check_column(input.measure.first, rows, "first measure column");
        check_column(input.measure.second, rows, "second measure column");
    }
    return Grower(input).run();
}

}  // namespace kavo::issue_tree
