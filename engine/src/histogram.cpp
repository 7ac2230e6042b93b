/*
 * Turns samples into shares per bin or per category. For numeric samples the edges come from the
 * finite values of both samples pooled, either at equal widths or at percentiles, and each sample
 * is then counted against the same edges, which makes the two share vectors comparable bin by bin.
 * Range finding and counting run in chunks that write to their own partial results, merged
 * afterwards. Shares are divided by the full sample size, so a NaN lowers their sum instead of
 * being spread over the bins.
 */
#include "kavo/histogram.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "kavo/chunks.hpp"

namespace kavo {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The linear percentile of a sorted-by-selection buffer, as numpy's default method.
double lerp(double a, double b, double t) {
    const double diff = b - a;
    // Starting from the nearer end makes t = 0 return a exactly and t = 1 return b exactly.
    return t >= 0.5 ? b - diff * (1.0 - t) : a + diff * t;
}

// The bin of v (first <= v <= last edge): the last edge <= v names it, and the
// closed last bin takes the maximum. A guess from equal widths is corrected by
// comparing with the edges themselves, so any increasing edges give exact bins.
std::size_t find_bin(const std::vector<double>& edges, double v, double scale) {
    const std::size_t bins = edges.size() - 1;
    const double guess = (v - edges.front()) * scale;
    // A guess that is too large or NaN fails the comparison and becomes the last bin before any
    // cast.
    std::size_t bin = guess < static_cast<double>(bins) ? static_cast<std::size_t>(guess) : bins - 1;
    // A wrong guess is tried one bin to each side first, and only then is the whole edge list
    // searched.
    if (v < edges[bin] || (bin + 1 < bins && v >= edges[bin + 1])) {
        if (bin > 0 && v < edges[bin] && v >= edges[bin - 1]) return bin - 1;
        if (bin + 2 <= bins && v >= edges[bin + 1] && (bin + 2 == bins || v < edges[bin + 2])) return bin + 1;
        // Finds the last of repeated edges, which percentiles can produce: for edges 1, 1, 1, 5
        // and v = 1 it points at index 3, so the bin is 2. The cap puts v equal to the last edge
        // into the last bin.
        auto it = std::upper_bound(edges.begin(), edges.end(), v);
        bin = std::min(static_cast<std::size_t>(it - edges.begin()) - 1, bins - 1);
    }
    return bin;
}

std::vector<double> gather_finite(Span<double> expected, Span<double> actual) {
    // A copy is needed because the selection reorders the values.
    std::vector<double> values;
    values.reserve(expected.size + actual.size);
    for (double v : expected)
        if (std::isfinite(v)) values.push_back(v);
    for (double v : actual)
        if (std::isfinite(v)) values.push_back(v);
    return values;
}

// Puts the order statistics at the sorted `positions` in place, splitting the
// range at the middle position so each level of recursion touches every value once.
void select_positions(std::vector<double>& values, std::size_t begin, std::size_t end, const std::size_t* first,
                      const std::size_t* last) {
    if (first >= last || begin >= end) return;
    const std::size_t* middle = first + (last - first) / 2;
    auto base = values.begin();
    // Afterwards nothing before the middle position is larger and nothing after it is smaller, so
    // the two sides can be handled separately. Positions must be distinct, as the middle one
    // belongs to neither side.
    std::nth_element(base + static_cast<std::ptrdiff_t>(begin), base + static_cast<std::ptrdiff_t>(*middle),
                     base + static_cast<std::ptrdiff_t>(end));
    select_positions(values, begin, *middle, first, middle);
    select_positions(values, *middle + 1, end, middle + 1, last);
}

// Smallest and largest finite value of both samples; lo > hi when there is none.
std::pair<double, double> finite_range(Span<double> expected, Span<double> actual) {
    const std::size_t n = expected.size + actual.size;
    const std::size_t chunks = chunk_count(n);
    std::vector<std::pair<double, double>> partial(
        chunks, {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()});
    for_each_chunk(n, [&](std::size_t c, std::size_t begin, std::size_t end) {
        auto& range = partial[c];
        for (std::size_t i = begin; i < end; ++i) {
            const double value = i < expected.size ? expected[i] : actual[i - expected.size];
            // an infinite value becomes NaN, which compares false in min and max and is skipped
            const double v = std::isfinite(value) ? value : kNaN;
            // The running value must stay the first argument: std::min and std::max return the
            // first when the comparison with NaN is false.
            range.first = std::min(range.first, v);
            range.second = std::max(range.second, v);
        }
    });
    // With no chunks the range 1, 0 reports emptiness by lo > hi, just as the untouched infinities
    // do when no value is finite.
    std::pair<double, double> range = partial.empty() ? std::make_pair(1.0, 0.0) : partial.front();
    for (const auto& p : partial) {
        range.first = std::min(range.first, p.first);
        range.second = std::max(range.second, p.second);
    }
    return range;
}

double percent_grid(std::size_t k, std::size_t bin_count) {
    return (static_cast<double>(k) / static_cast<double>(bin_count)) * 100.0;
}

}  // namespace

std::vector<double> derive_edges(Span<double> expected, Span<double> actual, std::size_t bin_count,
                                 EdgeKind kind) {
    if (bin_count == 0) throw std::invalid_argument("number_of_bins must be at least 1");
    std::vector<double> edges(bin_count + 1);
    if (kind == EdgeKind::EqualWidth) {
        const auto [lo, hi] = finite_range(expected, actual);
        if (lo > hi) return {};
        const double factor = (hi - lo) / 100.0;
        for (std::size_t k = 0; k < bin_count; ++k) edges[k] = percent_grid(k, bin_count) * factor + lo;
        // Set directly, so that rounding in the formula cannot leave the maximum outside the last
        // bin.
        edges[bin_count] = hi;
        return edges;
    }
    std::vector<double> values = gather_finite(expected, actual);
    if (values.empty()) return {};
    const std::size_t last = values.size() - 1;
    // Every percentile interpolates between two order statistics; select all of them at once.
    std::vector<std::size_t> positions;
    for (std::size_t k = 0; k <= bin_count; ++k) {
        // With 4 values and 2 bins, k = 1 gives index 3 * 0.5 = 1.5, so positions 1 and 2 are
        // needed and the edge lies halfway between their values.
        const double index = static_cast<double>(last) * (percent_grid(k, bin_count) / 100.0);
        const auto low = static_cast<std::size_t>(std::floor(index));
        positions.push_back(low);
        // At the top percentile low is already the last position, and the one above it would be
        // past the end.
        positions.push_back(std::min(low + 1, last));
    }
    std::sort(positions.begin(), positions.end());
    // select_positions needs ascending positions without repeats, and neighbouring percentiles
    // often share one.
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    select_positions(values, 0, values.size(), positions.data(), positions.data() + positions.size());
    for (std::size_t k = 0; k <= bin_count; ++k) {
        // Must be the same formula as in the first loop: only the positions collected there are
        // sure to hold their sorted value.
        const double index = static_cast<double>(last) * (percent_grid(k, bin_count) / 100.0);
        const double below = std::floor(index);
        const auto low = static_cast<std::size_t>(below);
        edges[k] = lerp(values[low], values[std::min(low + 1, last)], index - below);
    }
    return edges;
}

std::vector<double> bin_shares(Span<double> sample, const std::vector<double>& edges) {
    if (edges.size() < 2) throw std::invalid_argument("at least two bin edges are needed");
    for (std::size_t i = 0; i < edges.size(); ++i) {
        if (std::isnan(edges[i])) throw std::invalid_argument("bin edges must not be NaN");
        // Equal neighbours are allowed, since percentile edges repeat when many values are the
        // same.
        if (i > 0 && edges[i] < edges[i - 1])
            throw std::invalid_argument("bins must increase monotonically");
    }
    const std::size_t bins = edges.size() - 1;
    const std::size_t chunks = chunk_count(sample.size);
    // Each chunk counts into its own vector, so no locking is needed, and integer totals do not
    // depend on how the sample was split.
    std::vector<std::vector<std::int64_t>> partial(chunks, std::vector<std::int64_t>(bins, 0));
    const double first = edges.front();
    const double final_edge = edges.back();
    const double scale = final_edge > first ? static_cast<double>(bins) / (final_edge - first) : 0.0;
    for_each_chunk(sample.size, [&](std::size_t c, std::size_t begin, std::size_t end) {
        std::vector<std::int64_t>& counts = partial[c];
        for (std::size_t i = begin; i < end; ++i) {
            const double v = sample[i];
            if (v >= first && v <= final_edge) {
                ++counts[find_bin(edges, v, scale)];
            } else if (std::isinf(v)) {
                ++counts[v < 0 ? 0 : bins - 1];  // beyond every edge: the outermost bin on its side
            }
        }
    });
    std::vector<double> shares(bins, 0.0);
    // An empty sample gives a zero for each bin, not an empty vector.
    if (sample.size == 0) return shares;
    for (std::size_t b = 0; b < bins; ++b) {
        std::int64_t total = 0;
        for (const auto& counts : partial) total += counts[b];
        shares[b] = static_cast<double>(total) / static_cast<double>(sample.size);
    }
    return shares;
}

std::pair<std::vector<double>, std::vector<double>> histogram_shares(Span<double> expected, Span<double> actual,
                                                                     std::size_t bin_count, EdgeKind kind) {
    std::vector<double> edges = derive_edges(expected, actual, bin_count, kind);
    // Without a finite value all edges are 0 and only infinities are counted: a sample of
    // +infinity and NaN over 3 bins gives 0, 0, 0.5. A zero bin_count has already thrown in
    // derive_edges.
    if (edges.empty()) edges.assign(bin_count + 1, 0.0);
    return {bin_shares(expected, edges), bin_shares(actual, edges)};
}

std::vector<double> category_shares(Span<std::int64_t> codes, std::size_t category_count) {
    std::vector<std::int64_t> counts(category_count, 0);
    for (std::int64_t code : codes) {
        // Negative codes are rejected too, so a caller cannot pass one to mean a missing value.
        if (code < 0 || static_cast<std::size_t>(code) >= category_count)
            throw std::invalid_argument("category code out of range");
        ++counts[static_cast<std::size_t>(code)];
    }
    std::vector<double> shares(category_count, 0.0);
    if (codes.size == 0) return shares;
    for (std::size_t c = 0; c < category_count; ++c)
        shares[c] = static_cast<double>(counts[c]) / static_cast<double>(codes.size);
    return shares;
}

}  // namespace kavo
