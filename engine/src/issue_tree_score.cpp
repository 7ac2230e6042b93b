/*
 * Scores tree nodes and candidate splits, either exactly or, for Pearson measures, as cheap lower
 * and upper bounds. An exact score selects a node's rows, measures them with an association
 * statistic or a difference in positive rates, and takes the best part of a split; a part that
 * cannot be measured yields NaN and drops out. The bounds come from one pass that adds each row's
 * centred sums to its bucket or part, so many thresholds share the same work. Both routes must
 * apply the same size rules, since the tree search discards candidates on the bounds alone.
 * Scratch buffers are overwritten by each measurement.
 */
#include "kavo/issue_tree_score.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <limits>

#include "kavo/association.hpp"
#include "kavo/tree_split.hpp"

namespace kavo::issue_tree {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Returns the buffer it fills, so the result is valid only until the same buffer is gathered into
// again.
const std::vector<double>& gather_values(const Column& column, const Rows& rows, std::vector<double>& out) {
    out.resize(rows.size);
    for (std::size_t i = 0; i < rows.size; ++i) out[i] = column.values[rows[i]];
    return out;
}

// Codes in order of first appearance within the rows, as factorizing the
// selected values gives them; missing values form a category of their own
// only when asked.
const LocalCodes& recode(const Column& column, const Rows& rows, bool missing_is_category, LocalCodes& local) {
    // The buffers are reused between calls, so the count of the previous selection has to be
    // cleared.
    local.count = 0;
    local.codes.resize(rows.size);
    std::vector<std::int64_t> mapped(column.count + 1, -1);  // the last slot is the missing value
    for (std::size_t i = 0; i < rows.size; ++i) {
        const std::int64_t code = column.codes[rows[i]];
        if (code < 0 && !missing_is_category) {
            local.codes[i] = -1;
            continue;
        }
        // Codes 7, 2, missing, 7 become 0, 1, 2, 0 when missing is a category, and 0, 1, -1, 0
        // when it is not.
        auto& slot = mapped[code < 0 ? column.count : static_cast<std::size_t>(code)];
        if (slot < 0) slot = static_cast<std::int64_t>(local.count++);
        local.codes[i] = slot;
    }
    return local;
}


Span<double> span_of(const std::vector<double>& v) { return Span<double>(v.data(), v.size()); }
Span<std::int64_t> span_of(const std::vector<std::int64_t>& v) { return Span<std::int64_t>(v.data(), v.size()); }

// Keeps the larger score and skips NaN. Callers start from 0.0, so a split with nothing measurable
// scores 0.0 and never NaN.
double best_of(double best, double score) {
    if (!std::isnan(score) && !(best > score)) return score;
    return best;
}

}  // namespace

// NaN means the rows cannot be measured, which best_of later ignores. The rows must not be a view
// of the value or code buffers in the scratch, because those are refilled here.
double measure_rows(const Measure& measure, const Rows& rows, Scratch& scratch) {
    if (rows.size < 2) return kNaN;
    switch (measure.kind) {
        case MeasureKind::Pearson:
            // Both gathered columns are alive at once during the call, hence a separate buffer for
            // each.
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
            // With a single category there are no groups to compare. Missing values count as a
            // category here, so one present category plus missing values still passes.
            if (a.count == 1) return kNaN;
            const auto b = span_of(gather_values(measure.second, rows, scratch.second_values));
            return measure.kind == MeasureKind::RankBiserial ? rank_biserial(span_of(a.codes), a.count, b)
                                                              : epsilon_square(span_of(a.codes), a.count, b);
        }
    }
    return kNaN;
}

// The two flags are tested independently: a row may count in both groups, in one, or in neither.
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

// Absolute gap between the groups' positive rates: 3 of 4 unprivileged against 1 of 2 privileged
// gives |0.75 - 0.5| = 0.25. An empty group has no rate, so the result is NaN rather than a
// division by zero.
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

// Measures each group separately and takes the absolute gap. If either group yields NaN, so does
// the difference. The first result is held as a plain number because the second measurement reuses
// the same value and code buffers.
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

// Unlike part, this applies no minimum size and lets NaN through to the caller.
double Scorer::node(const Rows& rows, Scratch& scratch) const {
    switch (kind_) {
        case TreeKind::Proxy: return std::fabs(measure_rows(measure_, rows, scratch));
        case TreeKind::Correlation: return difference(rows, scratch);
        case TreeKind::Skew: return skew_of(rows);
    }
    return kNaN;
}

// The size test is strict for Proxy but inclusive for Correlation: with min_samples 10, a part of
// exactly 10 rows is measured only by the latter. part_bounds repeats these comparisons and has to
// change with them.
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

// One side that is too small voids the whole threshold: 1 row against 50 scores 0.0 even if the 50
// are strongly associated. screen applies the same rule.
double Scorer::continuous(const Rows& lhs, const Rows& rhs, Scratch& scratch) const {
    // The association trees measure no side of fewer than two rows.
    if (kind_ != TreeKind::Skew && (lhs.size < 2 || rhs.size < 2)) return 0.0;
    return best_of(best_of(0.0, part(lhs, scratch)), part(rhs, scratch));
}

double Scorer::skew_of_parts(const std::vector<GroupCounts>& parts) const {
    double best = 0.0;
    for (const GroupCounts& counts : parts) best = best_of(best, skew(counts));
    return best;
}

// Scores all thresholds from one pass over the rows. The cuts must be ascending, because the left
// side of each threshold is the running total of the buckets up to it. With cuts 2 and 5, values 1
// and 2 fall in bucket 0, 3 in bucket 1 and 9 in bucket 2.
std::vector<double> Scorer::skew_sweep(const Column& split, const Rows& rows, const std::vector<double>& cuts) const {
    // counts per bucket: the rows whose first threshold not below their value is that one (k: none)
    const std::size_t k = cuts.size();
    std::vector<GroupCounts> buckets(k + 1);
    GroupCounts total;
    const CandidateLookup bucket_of(cuts);
    for (const RowIndex row : rows) {
        const double v = split.values[row];
        // Skipped in the total as well as in the buckets; otherwise the subtraction below would
        // place missing values on the right side.
        if (std::isnan(v)) continue;
        buckets[bucket_of(v)].add(groups_, row);
        total.add(groups_, row);
    }
    std::vector<double> scores;
    scores.reserve(k);
    GroupCounts lhs;
    for (std::size_t j = 0; j < k; ++j) {  // ascending
        lhs.privileged += buckets[j].privileged;
        lhs.privileged_positive += buckets[j].privileged_positive;
        lhs.unprivileged += buckets[j].unprivileged;
        lhs.unprivileged_positive += buckets[j].unprivileged_positive;
        // Initialised by position, so the order here must follow the order in which GroupCounts
        // declares its fields.
        const GroupCounts rhs{total.privileged - lhs.privileged, total.privileged_positive - lhs.privileged_positive,
                              total.unprivileged - lhs.unprivileged,
                              total.unprivileged_positive - lhs.unprivileged_positive};
        scores.push_back(best_of(best_of(0.0, skew(lhs)), skew(rhs)));
    }
    return scores;
}

namespace {

// Sums of one group's rows on one side of a threshold, the measure's values
// taken from a centre to keep the squares from cancelling.
struct PearsonSums {
    // The sums are stored in flat arrays of doubles, and this order gives the slots: 0 for n, 1
    // for nonfinite, up to 6 for xy. add_sums and pearson_bound index them by number.
    double n = 0, nonfinite = 0, x = 0, y = 0, xx = 0, yy = 0, xy = 0;
    static constexpr std::size_t width = 7;
};

// Largest relative error of a single double operation rounded to nearest.
constexpr double kUnitRoundoff = std::numeric_limits<double>::epsilon() / 2;

// Bounds on a part's measure: ignored (NaN: it takes no part), known within
// +-error, or unknown.
struct Bound {
    // Unknown is the default, so an early return that sets nothing leads to an exact score instead
    // of a wrong exclusion.
    enum State { Ignored, Known, Unknown } state = Unknown;
    double value = 0.0;
    double error = 0.0;
};

// Pearson's r of the sums: every rounding of the sums and of the engine's own
// two-pass computation stays within the error, which grows with the rows
// summed and with the cancellation of each centred sum of squares.
Bound pearson_bound(const double* sums, double rows_summed) {
    Bound b;
    const double n = sums[0];
    if (n < 2 || sums[1] > 0) {
        b.state = Bound::Ignored;  // fewer than two rows, or a missing or infinite value: NaN
        return b;
    }
    // Centred sums recovered from raw ones: values 1, 2, 3 give 14 - 6 * 6 / 3 = 2. The centre
    // subtracted beforehand does not alter the result mathematically, only its rounding.
    const double sxx = sums[4] - sums[2] * sums[2] / n;
    const double syy = sums[5] - sums[3] * sums[3] / n;
    const double sxy = sums[6] - sums[2] * sums[3] / n;
    // A spread that is zero, or negative through rounding, decides nothing. The negated test also
    // catches NaN from overflowed sums.
    if (!(sxx > 0 && syy > 0)) return b;
    // How much each subtraction cancelled: 14 / 2 = 7 for values 1, 2, 3 taken from 0, but 2 / 2 =
    // 1 when taken from their mean 2.
    const double kx = sums[4] / sxx, ky = sums[5] / syy;
    // For 1000 rows and no cancellation (kx = ky = 1) this is about 6.3e-12, so the bounds are
    // normally very tight.
    const double error = 16 * rows_summed * kUnitRoundoff * (kx + ky + std::sqrt(kx * ky)) + 1e-12;
    if (!(error < 0.25)) return b;
    b.state = Bound::Known;
    // Rounding can push the quotient slightly past 1 in size, which a correlation cannot be.
    b.value = std::clamp(sxy / std::sqrt(sxx * syy), -1.0, 1.0);
    b.error = error;
    return b;
}

}  // namespace

// Doubles per bucket or part: one row count plus 7 sums per group, so 15 for Correlation and 8
// otherwise.
std::size_t Scorer::screen_width() const { return 1 + (kind_ == TreeKind::Correlation ? 2 : 1) * PearsonSums::width; }

// Mean of the rows where both measure values are finite, the same test add_sums uses. One centre
// serves the whole node, since sums taken from different centres could not be added across
// buckets. With no finite pair it falls back to zero instead of dividing by zero.
std::pair<double, double> Scorer::centre(const Rows& rows) const {
    double cx = 0.0, cy = 0.0, finite = 0.0;
    for (const RowIndex row : rows) {
        const double x = measure_.first.values[row], y = measure_.second.values[row];
        if (std::isfinite(x) && std::isfinite(y)) {
            cx += x;
            cy += y;
            ++finite;
        }
    }
    return finite > 0 ? std::make_pair(cx / finite, cy / finite) : std::make_pair(0.0, 0.0);
}

void Scorer::add_sums(RowIndex row, std::pair<double, double> centre, double* part) const {
    // Counts every row, even one in neither group or with a missing measure value, because the
    // size limits in part apply to all rows of the part.
    part[0] += 1;  // the part's rows, then each group's sums
    const double x = measure_.first.values[row], y = measure_.second.values[row];
    const bool finite = std::isfinite(x) && std::isfinite(y);
    const double dx = finite ? x - centre.first : 0.0, dy = finite ? y - centre.second : 0.0;
    const bool correlation = kind_ == TreeKind::Correlation;
    for (std::size_t g = 0; g < (correlation ? 2u : 1u); ++g) {
        if (correlation && !(g == 0 ? groups_.privileged[row] : groups_.unprivileged[row])) continue;
        double* sums = part + 1 + g * PearsonSums::width;
        sums[0] += 1;
        if (!finite) {
            // A single such row makes the group's measure NaN, so it is only counted; adding its
            // value would spoil the sums.
            sums[1] += 1;
            continue;
        }
        sums[2] += dx;
        sums[3] += dy;
        sums[4] += dx * dx;
        sums[5] += dy * dy;
        sums[6] += dx * dy;
    }
}

// Bounds on a part's contribution to a best-of-parts score: [0, 0] when it takes no part.
std::pair<double, double> Scorer::part_bounds(const double* part, double rows_summed) const {
    const double size = part[0];
    if (kind_ != TreeKind::Correlation) {
        if (!(size > min_samples_)) return {0.0, 0.0};
        const Bound r = pearson_bound(part + 1, rows_summed);
        if (r.state == Bound::Ignored) return {0.0, 0.0};
        // The size of a correlation is at most 1, and the lower end 0 also covers an exact result
        // of NaN.
        if (r.state == Bound::Unknown) return {0.0, 1.0};
        return {std::max(0.0, std::fabs(r.value) - r.error), std::fabs(r.value) + r.error};
    }
    if (!(size >= min_samples_)) return {0.0, 0.0};
    const Bound a = pearson_bound(part + 1, rows_summed);
    const Bound b = pearson_bound(part + 1 + PearsonSums::width, rows_summed);
    if (a.state == Bound::Ignored || b.state == Bound::Ignored) return {0.0, 0.0};
    // Two correlations between -1 and 1 differ by at most 2.
    if (a.state == Bound::Unknown || b.state == Bound::Unknown) return {0.0, 2.0};
    // The errors add up: 0.6 within 0.01 and -0.2 within 0.02 give a gap of 0.8 within 0.03, hence
    // bounds of 0.77 and 0.83.
    const double d = std::fabs(a.value - b.value), e = a.error + b.error;
    return {std::max(0.0, d - e), d + e};
}

// Fills low and high with one entry per threshold, bounding what continuous would return. The cuts
// must be ascending for the bucket sums to form the two sides.
void Scorer::screen(const Column& split, const Rows& rows, const std::vector<double>& cuts, std::vector<double>& low,
                    std::vector<double>& high) const {
    const std::size_t width = screen_width();
    const std::size_t k = cuts.size();
    if (!std::all_of(cuts.begin(), cuts.end(), [](double cut) { return std::isfinite(cut); })) {
        low.assign(k, 0.0);  // nothing known: every threshold is scored exactly
        high.assign(k, std::numeric_limits<double>::infinity());
        return;
    }
    const auto at = centre(rows);
    // each row lands in the bucket of the first threshold not below its value; k: above them all
    std::vector<double> buckets((k + 1) * width, 0.0);
    const CandidateLookup bucket_of(cuts);
    for (const RowIndex row : rows) {
        const double v = split.values[row];
        if (!std::isnan(v)) add_sums(row, at, buckets.data() + bucket_of(v) * width);  // NaN: on neither side
    }
    // the left side of threshold j is buckets 0..j, the right side the buckets after it
    std::vector<double> left((k + 1) * width, 0.0), right((k + 1) * width, 0.0);
    for (std::size_t j = 0; j <= k; ++j)
        for (std::size_t w = 0; w < width; ++w)
            left[j * width + w] = (j ? left[(j - 1) * width + w] : 0.0) + buckets[j * width + w];
    // Summed from the far end instead of subtracting the left side from a total, which would bring
    // in cancellation. With two cuts, threshold 0 pairs left entry 0 with right entry 1, which
    // holds buckets 1 and 2.
    for (std::size_t j = k + 1; j-- > 0;)
        for (std::size_t w = 0; w < width; ++w)
            right[j * width + w] = (j < k ? right[(j + 1) * width + w] : 0.0) + buckets[j * width + w];
    // The node's row count is at least that of either side, so the error derived from it is not
    // too small for a side.
    const double rows_summed = static_cast<double>(rows.size);
    low.assign(k, 0.0);
    high.assign(k, 0.0);
    for (std::size_t j = 0; j < k; ++j) {
        const double* lhs = left.data() + j * width;
        const double* rhs = right.data() + (j + 1) * width;
        // Both bounds stay 0.0, and the search takes an upper bound of 0.0 as the final score
        // without measuring the threshold.
        if (lhs[0] < 2 || rhs[0] < 2) continue;  // scored 0.0 exactly
        const auto l = part_bounds(lhs, rows_summed), r = part_bounds(rhs, rows_summed);
        // The score is the larger of the two sides, so the maxima bound it: sides in [0.3, 0.4]
        // and [0.1, 0.6] give [0.3, 0.6].
        low[j] = std::max(l.first, r.first);
        high[j] = std::max(l.second, r.second);
    }
}

// Bounds what categorical would return. part_of is indexed by position within rows, not by row
// number, and an entry of parts or more leaves that row out, which is how the caller excludes
// missing values.
std::pair<double, double> Scorer::screen_parts(const Rows& rows, const std::vector<std::uint32_t>& part_of,
                                               std::size_t parts) const {
    const std::size_t width = screen_width();
    const auto at = centre(rows);
    std::vector<double> sums(parts * width, 0.0);
    for (std::size_t i = 0; i < rows.size; ++i)
        if (part_of[i] < parts) add_sums(rows[i], at, sums.data() + part_of[i] * width);
    // Starts at zero like categorical, so a split whose parts are all ignored is bounded by
    // exactly [0, 0].
    std::pair<double, double> bounds{0.0, 0.0};
    for (std::size_t p = 0; p < parts; ++p) {
        const auto b = part_bounds(sums.data() + p * width, static_cast<double>(rows.size));
        bounds = {std::max(bounds.first, b.first), std::max(bounds.second, b.second)};
    }
    return bounds;
}

}  // namespace kavo::issue_tree
