#include "kavo/issue_tree_score.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <limits>

#include "kavo/association.hpp"

namespace kavo::issue_tree {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const std::vector<double>& gather_values(const Column& column, const Rows& rows, std::vector<double>& out) {
    out.resize(rows.size);
    for (std::size_t i = 0; i < rows.size; ++i) out[i] = column.values[rows[i]];
    return out;
}

// Codes in order of first appearance within the rows, as factorizing the
// selected values gives them; missing values form a category of their own
// only when asked.
const LocalCodes& recode(const Column& column, const Rows& rows, bool missing_is_category, LocalCodes& local) {
    local.count = 0;
    local.codes.resize(rows.size);
    std::vector<std::int64_t> mapped(column.count + 1, -1);  // the last slot is the missing value
    for (std::size_t i = 0; i < rows.size; ++i) {
        const std::int64_t code = column.codes[rows[i]];
        if (code < 0 && !missing_is_category) {
            local.codes[i] = -1;
            continue;
        }
        auto& slot = mapped[code < 0 ? column.count : static_cast<std::size_t>(code)];
        if (slot < 0) slot = static_cast<std::int64_t>(local.count++);
        local.codes[i] = slot;
    }
    return local;
}


Span<double> span_of(const std::vector<double>& v) { return Span<double>(v.data(), v.size()); }
Span<std::int64_t> span_of(const std::vector<std::int64_t>& v) { return Span<std::int64_t>(v.data(), v.size()); }

double best_of(double best, double score) {
    if (!std::isnan(score) && !(best > score)) return score;
    return best;
}

}  // namespace

double measure_rows(const Measure& measure, const Rows& rows, Scratch& scratch) {
    if (rows.size < 2) return kNaN;
    switch (measure.kind) {
        case MeasureKind::Pearson:
            return pearson(span_of(gather_values(measure.first, rows, scratch.first_values)),
                           span_of(gather_values(measure.second, rows, scratch.second_values)));
        case MeasureKind::CramersV: {
            const auto& a = recode(measure.first, rows, false, scratch.first_codes);
            const auto& b = recode(measure.second, rows, false, scratch.second_codes);
            return cramers_v_codes(span_of(a.codes), a.count, span_of(b.codes), b.count);
        }
        case MeasureKind::RankBiserial:
        case MeasureKind::EpsilonSquare: {
            const auto& a = recode(measure.first, rows, true, scratch.first_codes);
            if (a.count == 1) return kNaN;
            const auto b = span_of(gather_values(measure.second, rows, scratch.second_values));
            return measure.kind == MeasureKind::RankBiserial ? rank_biserial(span_of(a.codes), a.count, b)
                                                              : epsilon_square(span_of(a.codes), a.count, b);
        }
    }
    return kNaN;
}

void GroupCounts::add(const Groups& groups, RowIndex row) {
    const bool positive = groups.positive[row] != 0;
    if (groups.privileged[row]) {
        ++privileged;
        privileged_positive += positive;
    }
    if (groups.unprivileged[row]) {
        ++unprivileged;
        unprivileged_positive += positive;
    }
}

double skew(const GroupCounts& counts) {
    if (counts.privileged == 0 || counts.unprivileged == 0) return kNaN;
    const double unprivileged_rate =
        static_cast<double>(counts.unprivileged_positive) / static_cast<double>(counts.unprivileged);
    const double privileged_rate =
        static_cast<double>(counts.privileged_positive) / static_cast<double>(counts.privileged);
    return std::fabs(unprivileged_rate - privileged_rate);
}

Scorer::Scorer(TreeKind kind, const Measure& measure, const Groups& groups, double min_samples)
    : kind_(kind), measure_(measure), groups_(groups), min_samples_(min_samples) {}

double Scorer::difference(const Rows& rows, Scratch& scratch) const {
    scratch.privileged.clear();
    scratch.unprivileged.clear();
    for (const RowIndex row : rows) {
        if (groups_.privileged[row]) scratch.privileged.push_back(row);
        if (groups_.unprivileged[row]) scratch.unprivileged.push_back(row);
    }
    const double privileged = measure_rows(measure_, span_of(scratch.privileged), scratch);
    return std::fabs(privileged - measure_rows(measure_, span_of(scratch.unprivileged), scratch));
}

double Scorer::skew_of(const Rows& rows) const {
    GroupCounts counts;
    for (const RowIndex row : rows) counts.add(groups_, row);
    return skew(counts);
}

double Scorer::node(const Rows& rows, Scratch& scratch) const {
    switch (kind_) {
        case TreeKind::Proxy: return std::fabs(measure_rows(measure_, rows, scratch));
        case TreeKind::Correlation: return difference(rows, scratch);
        case TreeKind::Skew: return skew_of(rows);
    }
    return kNaN;
}

double Scorer::part(const Rows& rows, Scratch& scratch) const {
    const auto size = static_cast<double>(rows.size);
    switch (kind_) {
        case TreeKind::Proxy: return size > min_samples_ ? std::fabs(measure_rows(measure_, rows, scratch)) : kNaN;
        case TreeKind::Correlation: return size >= min_samples_ ? difference(rows, scratch) : kNaN;
        case TreeKind::Skew: return skew_of(rows);
    }
    return kNaN;
}

double Scorer::categorical(const std::vector<RowList>& parts, Scratch& scratch) const {
    double best = 0.0;
    for (const auto& rows : parts) best = best_of(best, part(span_of(rows), scratch));
    return best;
}

double Scorer::continuous(const Rows& lhs, const Rows& rhs, Scratch& scratch) const {
    // The association trees measure no side of fewer than two rows.
    if (kind_ != TreeKind::Skew && (lhs.size < 2 || rhs.size < 2)) return 0.0;
    return best_of(best_of(0.0, part(lhs, scratch)), part(rhs, scratch));
}

std::vector<double> Scorer::skew_sweep(const Column& split, const Rows& rows, const std::vector<double>& cuts) const {
    std::vector<std::pair<double, RowIndex>> present;
    present.reserve(rows.size);
    GroupCounts total;
    for (const RowIndex row : rows) {
        const double v = split.values[row];
        if (std::isnan(v)) continue;
        present.emplace_back(v, row);
        total.add(groups_, row);
    }
    std::sort(present.begin(), present.end());
    std::vector<double> scores;
    scores.reserve(cuts.size());
    GroupCounts lhs;
    std::size_t next = 0;
    for (const double cut : cuts) {  // ascending
        for (; next < present.size() && present[next].first <= cut; ++next) lhs.add(groups_, present[next].second);
        const GroupCounts rhs{total.privileged - lhs.privileged, total.privileged_positive - lhs.privileged_positive,
                              total.unprivileged - lhs.unprivileged,
                              total.unprivileged_positive - lhs.unprivileged_positive};
        scores.push_back(best_of(best_of(0.0, skew(lhs)), skew(rhs)));
    }
    return scores;
}

}  // namespace kavo::issue_tree
