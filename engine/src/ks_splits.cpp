#include "kavo/ks_splits.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

#include "kavo/ks.hpp"
#include "kavo/parallel_sort.hpp"

namespace kavo {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t kMaxExactSize = 10000;

// The non-missing values of the rows, ascending, each with its place among the rows.
std::vector<std::pair<double, std::size_t>> sorted_present(Span<double> values, Span<RowIndex> rows) {
    std::vector<std::pair<double, std::size_t>> pairs;
    pairs.reserve(rows.size);
    for (std::size_t place = 0; place < rows.size; ++place) {
        const double value = values[static_cast<std::size_t>(rows[place])];
        if (!std::isnan(value)) pairs.emplace_back(value, place);
    }
    parallel_sort(pairs, [](const auto& a, const auto& b) { return a.first < b.first; });
    return pairs;
}

// The gap i / base - j / comparison as ks_statistic computes it.
double gap_of(std::int64_t i, std::int64_t j, std::int64_t base, std::int64_t comparison) {
    return static_cast<double>(i) / static_cast<double>(base) - static_cast<double>(j) / static_cast<double>(comparison);
}

// The largest or smallest scaled gap s = i * comparison - j * base of each side, and the base counts i of
// the first and last point that reach it: one point unless they differ. Counts and scaled gaps are whole
// numbers far inside a double's exact range, held as doubles so that the walk's loops vectorise.
struct Extremes {
    std::vector<double> value, first_i, last_i;

    Extremes(std::size_t width, double start) : value(width, start), first_i(width, 0.0), last_i(width, 0.0) {}

    template <typename Beyond>
    void reach(std::size_t p, double s, double i, Beyond beyond) {
        if (beyond(s, value[p])) {
            value[p] = s;
            first_i[p] = i;
        }
        if (s == value[p]) last_i[p] = i;
    }
};

// The float gap of a side by ks_statistic's own walk, where an extreme is reached at several points
// whose roundings may differ.
double walked_gap(const KsOrder& order, const std::vector<std::uint32_t>& sides, std::size_t count, std::size_t side,
                  std::int64_t base, std::int64_t comparison) {
    const bool left = side < count;
    const std::size_t candidate = left ? side : side - count;
    double largest = -std::numeric_limits<double>::infinity();
    double smallest = std::numeric_limits<double>::infinity();
    std::int64_t i = 0, j = 0;
    for (std::size_t e = 0; e < order.rows.size(); ++e) {
        if ((sides[e] <= candidate) == left) (order.comparison[e] ? j : i) += 1;
        if (!order.ends_run[e]) continue;
        const double diff = gap_of(i, j, base, comparison);
        largest = std::max(largest, diff);
        smallest = std::min(smallest, diff);
    }
    const double below = std::min(1.0, std::max(0.0, -smallest));
    return below > largest ? below : largest;
}

}  // namespace

KsOrder ks_order(Span<double> base_values, Span<RowIndex> base_rows, Span<double> comparison_values,
                 Span<RowIndex> comparison_rows) {
    const auto base = sorted_present(base_values, base_rows);
    const auto comparison = sorted_present(comparison_values, comparison_rows);
    KsOrder order;
    const std::size_t total = base.size() + comparison.size();
    order.rows.reserve(total);
    order.places.reserve(total);
    order.comparison.reserve(total);
    order.ends_run.assign(total, 0);
    std::vector<double> values;
    values.reserve(total);
    std::size_t i = 0, j = 0;
    while (i < base.size() || j < comparison.size()) {
        const bool from_base = j >= comparison.size() || (i < base.size() && base[i].first <= comparison[j].first);
        const auto& entry = from_base ? base[i++] : comparison[j++];
        values.push_back(entry.first);
        order.places.push_back(entry.second);
        order.rows.push_back((from_base ? base_rows : comparison_rows)[entry.second]);
        order.comparison.push_back(from_base ? 0 : 1);
    }
    for (std::size_t e = 0; e < total; ++e) order.ends_run[e] = e + 1 == total || values[e + 1] != values[e];
    return order;
}

std::vector<KsSideGap> ks_side_gaps(const KsOrder& order, const std::vector<std::uint32_t>& sides, std::size_t count) {
    const std::size_t width = 2 * count;
    // side p: the left side of candidate p, or for p >= count the right side of candidate p - count; the
    // sides an entry falls on are then the run sides[e] .. sides[e] + count - 1
    std::vector<std::int64_t> base(width, 0), comparison(width, 0);
    {
        std::vector<std::int64_t> base_in(count + 1, 0), comparison_in(count + 1, 0);
        for (std::size_t e = 0; e < sides.size(); ++e) (order.comparison[e] ? comparison_in : base_in)[sides[e]] += 1;
        const std::int64_t base_total = std::accumulate(base_in.begin(), base_in.end(), std::int64_t{0});
        const std::int64_t comparison_total = std::accumulate(comparison_in.begin(), comparison_in.end(), std::int64_t{0});
        std::int64_t b = 0, c = 0;
        for (std::size_t k = 0; k < count; ++k) {
            b += base_in[k];
            c += comparison_in[k];
            base[k] = b;
            comparison[k] = c;
            base[count + k] = base_total - b;
            comparison[count + k] = comparison_total - c;
        }
    }
    const std::vector<double> base_d(base.begin(), base.end()), comparison_d(comparison.begin(), comparison.end());
    std::vector<double> scaled(width, 0.0), base_seen(width, 0.0);
    Extremes largest(width, -std::numeric_limits<double>::infinity());
    Extremes smallest(width, std::numeric_limits<double>::infinity());
    const auto above = [](double s, double v) { return s > v; };
    const auto below = [](double s, double v) { return s < v; };
    auto reach_all = [&](std::size_t from, std::size_t to, bool maxima, bool minima) {
        for (std::size_t p = from; p < to; ++p) {
            if (maxima) largest.reach(p, scaled[p], base_seen[p], above);
            if (minima) smallest.reach(p, scaled[p], base_seen[p], below);
        }
    };
    const std::size_t entries = order.rows.size();
    bool starts_run = true;
    for (std::size_t e = 0; e < entries; ++e) {
        const std::size_t from = sides[e], to = from + count;
        const bool alone = starts_run && order.ends_run[e];  // the whole of its run
        // a base value only raises the sides' gaps, a comparison value only lowers them; an extreme is
        // rarely reached, so the sides are first only checked for one
        int reached = 0;
        if (order.comparison[e]) {
            for (std::size_t p = from; p < to; ++p) {
                scaled[p] -= base_d[p];
                reached |= scaled[p] <= smallest.value[p];
            }
            if (alone && reached) reach_all(from, to, false, true);
        } else {
            for (std::size_t p = from; p < to; ++p) {
                scaled[p] += comparison_d[p];
                base_seen[p] += 1.0;
                reached |= scaled[p] >= largest.value[p];
            }
            if (alone && reached) reach_all(from, to, true, false);
        }
        // a gap counts only at the end of a run of equal values, where every side is reached
        if (order.ends_run[e] && !alone) reach_all(0, width, true, true);
        starts_run = order.ends_run[e];
    }
    std::vector<KsSideGap> gaps(width);
    for (std::size_t p = 0; p < width; ++p) {
        KsSideGap& gap = gaps[p];
        gap.base = base[p];
        gap.comparison = comparison[p];
        if (gap.base == 0 || gap.comparison == 0) {
            gap.gap = kNaN;
            continue;
        }
        if (std::max(gap.base, gap.comparison) <= kMaxExactSize) {
            // reported as the nearest multiple of 1/lcm, which the scaled gaps give exactly
            const std::int64_t g = std::gcd(gap.base, gap.comparison);
            const std::int64_t lcm = (gap.base / g) * gap.comparison;
            const auto h = static_cast<std::int64_t>(std::max(largest.value[p], -smallest.value[p])) / g;
            gap.gap = static_cast<double>(h) / static_cast<double>(lcm);
            continue;
        }
        if (largest.first_i[p] != largest.last_i[p] || smallest.first_i[p] != smallest.last_i[p]) {
            gap.gap = walked_gap(order, sides, count, p, gap.base, gap.comparison);
            continue;
        }
        auto float_gap = [&](const Extremes& x) {
            const auto i = static_cast<std::int64_t>(x.first_i[p]);
            const std::int64_t j = (i * gap.comparison - static_cast<std::int64_t>(x.value[p])) / gap.base;
            return gap_of(i, j, gap.base, gap.comparison);
        };
        const double top = float_gap(largest);
        const double under = std::min(1.0, std::max(0.0, -float_gap(smallest)));
        gap.gap = under > top ? under : top;
    }
    return gaps;
}

}  // namespace kavo
