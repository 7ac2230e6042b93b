#include "kavo/issue_tree.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "kavo/parallel.hpp"

namespace kavo::issue_tree {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Row visits a thread should get before a node's search is spread over threads.
constexpr std::size_t kRowsPerThread = 1 << 15;

// numpy's linear quantile of sorted values.
double quantile_of_sorted(const std::vector<double>& sorted, double level) {
    const std::size_t n = sorted.size();
    const double index = static_cast<double>(n - 1) * level;
    if (index >= static_cast<double>(n - 1)) return sorted[n - 1];
    const auto previous = static_cast<std::size_t>(std::floor(index));
    const double a = sorted[previous], b = sorted[previous + 1];
    const double t = index - static_cast<double>(previous);
    const double diff = b - a;
    return t >= 0.5 ? b - diff * (1 - t) : a + diff * t;
}

double median_of_sorted(const std::vector<double>& sorted) {
    const std::size_t n = sorted.size();
    if (n % 2 == 1) return sorted[n / 2];
    return (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
}

// Thresholds of a continuous column in a node: the distinct quantiles at a step
// that grows as the node shrinks, or the median alone; only those that leave
// rows on both sides.
std::vector<double> thresholds(std::vector<double> present, double min_samples, std::size_t samples) {
    std::sort(present.begin(), present.end());
    const double step = std::max(min_samples / static_cast<double>(samples), 0.01);
    const auto k = static_cast<std::int64_t>(std::floor(1 / step));
    std::vector<double> cuts;
    for (std::int64_t i = 1; i < k; ++i) cuts.push_back(quantile_of_sorted(present, static_cast<double>(i) * step));
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    if (cuts.empty()) cuts.push_back(median_of_sorted(present));
    std::vector<double> splitting;
    for (const double cut : cuts) {
        const auto below = std::upper_bound(present.begin(), present.end(), cut) - present.begin();
        if (below > 0 && static_cast<std::size_t>(below) < present.size()) splitting.push_back(cut);
    }
    return splitting;
}

bool has_two_values(const std::vector<double>& present, bool missing) {
    if (present.empty()) return false;
    if (missing) return true;
    for (const double v : present)
        if (v != present[0]) return true;
    return false;
}

// The candidates of one column in one node and their scores.
struct Candidate {
    bool usable = false;
    std::vector<std::int64_t> items;  // categorical
    double categorical_score = 0.0;
    std::vector<double> cuts;  // continuous
    std::vector<double> cut_scores;
};

// The distinct codes of the rows in order of first appearance (-1 once, for any
// missing value) and the rows of each.
void partition_by_code(const Column& column, const Rows& rows, std::vector<std::int64_t>& items,
                       std::vector<Rows>& parts) {
    std::vector<std::int64_t> slot(column.count + 1, -1);
    for (const std::uint32_t row : rows) {
        const std::int64_t code = column.codes[row];
        auto& s = slot[code < 0 ? column.count : static_cast<std::size_t>(code)];
        if (s < 0) {
            s = static_cast<std::int64_t>(items.size());
            items.push_back(code);
            parts.emplace_back();
        }
        if (code >= 0) parts[static_cast<std::size_t>(s)].push_back(row);
    }
}

void split_at(const Column& column, const Rows& rows, double cut, Rows& lhs, Rows& rhs) {
    for (const std::uint32_t row : rows) {
        const double v = column.values[row];
        if (v <= cut)
            lhs.push_back(row);
        else if (v > cut)
            rhs.push_back(row);
    }
}

struct Split {
    double score = -kInfinity;
    std::int64_t column = -1;  // index into the input's columns
    std::vector<std::int64_t> items;
    double threshold = 0.0;
};

class Grower {
public:
    explicit Grower(const Input& input)
        : in_(input), scorer_(input.settings.kind, input.measure, input.groups, input.settings.min_samples) {}

    std::vector<Node> run() {
        add_node(-1, in_.settings.root_depth, Rows(in_.root));
        start(0);
        while (!stack_.empty()) {
            const Frame frame = stack_.back();
            if (frame.next == frame.count) {
                Rows().swap(rows_[frame.node]);
                stack_.pop_back();
                continue;
            }
            ++stack_.back().next;
            Rows child_rows = child_of(frame.node, frame.next);
            const bool build = static_cast<double>(child_rows.size()) >= in_.settings.min_samples;
            const std::size_t child = add_node(static_cast<std::int64_t>(frame.node), nodes_[frame.node].depth + 1,
                                               std::move(child_rows));
            if (build)
                start(child);
            else
                Rows().swap(rows_[child]);
        }
        return std::move(nodes_);
    }

private:
    struct Frame {
        std::size_t node;
        std::size_t next;
        std::size_t count;
    };

    std::size_t add_node(std::int64_t parent, std::int64_t depth, Rows rows) {
        Node node;
        node.parent = parent;
        node.depth = depth;
        node.samples = rows.size();
        node.score = scorer_.node(rows);
        nodes_.push_back(std::move(node));
        rows_.push_back(std::move(rows));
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

    // Searches the node's split and, unless it stops, stacks it for its children.
    void start(std::size_t index) {
        if (is_leaf(nodes_[index])) {
            Rows().swap(rows_[index]);
            return;
        }
        const Split split = best_split(rows_[index]);
        Node& node = nodes_[index];
        if (split.column >= 0) {
            node.split_column = static_cast<std::int64_t>(in_.columns[static_cast<std::size_t>(split.column)].position);
            node.items = split.items;
            node.threshold = split.threshold;
        }
        if (stops(node) || split.score == 0.0 || split.column < 0) {
            Rows().swap(rows_[index]);
            return;
        }
        node.expanded = true;
        split_of_.resize(nodes_.size());
        split_of_[index] = split.column;
        const bool categorical = in_.columns[static_cast<std::size_t>(split.column)].column.categorical;
        stack_.push_back(Frame{index, 0, categorical ? node.items.size() : 2});
    }

    Rows child_of(std::size_t parent, std::size_t child) const {
        const Node& node = nodes_[parent];
        const Column& column = in_.columns[static_cast<std::size_t>(split_of_[parent])].column;
        Rows rows;
        if (column.categorical) {
            const std::int64_t item = node.items[child];
            if (item < 0) return rows;  // the missing value equals no row
            for (const std::uint32_t row : rows_[parent])
                if (column.codes[row] == item) rows.push_back(row);
            return rows;
        }
        Rows lhs, rhs;
        split_at(column, rows_[parent], node.threshold, lhs, rhs);
        return child == 0 ? lhs : rhs;
    }

    Candidate prepare(const Column& column, const Rows& rows) const {
        Candidate c;
        if (column.categorical) {
            std::vector<Rows> parts;
            partition_by_code(column, rows, c.items, parts);
            c.usable = c.items.size() > 1;
            if (c.usable) c.categorical_score = scorer_.categorical(parts);
            return c;
        }
        std::vector<double> present;
        bool missing = false;
        for (const std::uint32_t row : rows) {
            const double v = column.values[row];
            if (std::isnan(v))
                missing = true;
            else
                present.push_back(v);
        }
        c.usable = has_two_values(present, missing);
        if (c.usable) c.cuts = thresholds(std::move(present), in_.settings.min_samples, rows.size());
        c.cut_scores.assign(c.cuts.size(), 0.0);
        return c;
    }

    Split best_split(const Rows& rows) const {
        const std::size_t columns = in_.columns.size();
        const std::size_t per_thread = std::max<std::size_t>(1, kRowsPerThread / std::max<std::size_t>(1, rows.size()));
        std::vector<Candidate> candidates(columns);
        parallel_for(
            columns, [&](std::size_t c) { candidates[c] = prepare(in_.columns[c].column, rows); }, per_thread);
        std::vector<std::pair<std::size_t, std::size_t>> units;
        for (std::size_t c = 0; c < columns; ++c)
            for (std::size_t j = 0; j < candidates[c].cuts.size(); ++j) units.emplace_back(c, j);
        parallel_for(
            units.size(),
            [&](std::size_t u) {
                const auto [c, j] = units[u];
                Rows lhs, rhs;
                split_at(in_.columns[c].column, rows, candidates[c].cuts[j], lhs, rhs);
                candidates[c].cut_scores[j] = scorer_.continuous(lhs, rhs);
            },
            per_thread);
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
    std::vector<Node> nodes_;
    std::vector<Rows> rows_;              // a node's rows, released once its children exist
    std::vector<std::int64_t> split_of_;  // input column of an expanded node's split
    std::vector<Frame> stack_;
};

}  // namespace

namespace {

void check_column(const Column& c, std::size_t rows, const char* what) {
    const std::size_t size = c.categorical ? c.codes.size : c.values.size;
    if (size != rows) throw std::invalid_argument(std::string(what) + " must have one value per row");
    for (const std::int64_t code : c.codes)
        if (code < -1 || code >= static_cast<std::int64_t>(c.count))
            throw std::invalid_argument(std::string(what) + ": category code out of range");
}

}  // namespace

std::vector<Node> grow(const Input& input) {
    const std::size_t rows = input.groups.privileged.size;
    if (input.groups.unprivileged.size != rows || input.groups.positive.size != rows)
        throw std::invalid_argument("group flags must have one value per row");
    for (const auto& split : input.columns) check_column(split.column, rows, "split column");
    if (input.settings.kind != TreeKind::Skew) {
        check_column(input.measure.first, rows, "first measure column");
        check_column(input.measure.second, rows, "second measure column");
    }
    for (const std::uint32_t row : input.root)
        if (row >= rows) throw std::invalid_argument("root rows out of range");
    return Grower(input).run();
}

}  // namespace kavo::issue_tree
