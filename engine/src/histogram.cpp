#include "kavo/histogram.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "kavo/parallel.hpp"

namespace kavo {

namespace {

constexpr std::size_t kChunk = 1 << 16;

std::size_t chunk_count(std::size_t n) { return (n + kChunk - 1) / kChunk; }

// The linear percentile of a sorted-by-selection buffer, as numpy's default method.
double lerp(double a, double b, double t) {
    const double diff = b - a;
    return t >= 0.5 ? b - diff * (1.0 - t) : a + diff * t;
}

std::vector<double> gather_present(Span<double> expected, Span<double> actual) {
    std::vector<double> values;
    values.reserve(expected.size + actual.size);
    for (double v : expected)
        if (!std::isnan(v)) values.push_back(v);
    for (double v : actual)
        if (!std::isnan(v)) values.push_back(v);
    return values;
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
        double lo = std::numeric_limits<double>::infinity();
        double hi = -lo;
        for (const Span<double>& sample : {expected, actual})
            for (double v : sample) {
                if (v < lo) lo = v;
                if (v > hi) hi = v;
            }
        if (lo > hi) return {};
        const double factor = (hi - lo) / 100.0;
        for (std::size_t k = 0; k < bin_count; ++k) edges[k] = percent_grid(k, bin_count) * factor + lo;
        edges[bin_count] = hi;
        return edges;
    }
    std::vector<double> values = gather_present(expected, actual);
    if (values.empty()) return {};
    const double last = static_cast<double>(values.size() - 1);
    // Selection on a shrinking range: each position found bounds the next.
    auto begin = values.begin();
    for (std::size_t k = 0; k <= bin_count; ++k) {
        const double q = percent_grid(k, bin_count) / 100.0;
        const double index = last * q;
        const double below = std::floor(index);
        const auto low = static_cast<std::ptrdiff_t>(below);
        const std::ptrdiff_t high = std::min<std::ptrdiff_t>(low + 1, static_cast<std::ptrdiff_t>(last));
        auto low_it = values.begin() + low;
        std::nth_element(begin, low_it, values.end());
        const double a = *low_it;
        double b = a;
        if (high > low) b = *std::min_element(low_it + 1, values.end());
        edges[k] = lerp(a, b, index - below);
        begin = low_it;
    }
    return edges;
}

std::vector<double> bin_shares(Span<double> sample, const std::vector<double>& edges) {
    if (edges.size() < 2) throw std::invalid_argument("at least two bin edges are needed");
    for (std::size_t i = 0; i < edges.size(); ++i) {
        if (std::isnan(edges[i])) throw std::invalid_argument("bin edges must not be NaN");
        if (i > 0 && edges[i] < edges[i - 1])
            throw std::invalid_argument("bins must increase monotonically");
    }
    const std::size_t bins = edges.size() - 1;
    const std::size_t chunks = chunk_count(sample.size);
    std::vector<std::vector<std::int64_t>> partial(chunks, std::vector<std::int64_t>(bins, 0));
    const double first = edges.front();
    const double final_edge = edges.back();
    parallel_for(chunks, [&](std::size_t c) {
        std::vector<std::int64_t>& counts = partial[c];
        const std::size_t end = std::min(sample.size, (c + 1) * kChunk);
        for (std::size_t i = c * kChunk; i < end; ++i) {
            const double v = sample[i];
            if (!(v >= first && v <= final_edge)) continue;
            // The last edge <= v names the bin; the closed last bin takes the maximum.
            auto it = std::upper_bound(edges.begin(), edges.end(), v);
            std::size_t bin = static_cast<std::size_t>(it - edges.begin()) - 1;
            if (bin >= bins) bin = bins - 1;
            ++counts[bin];
        }
    });
    std::vector<double> shares(bins, 0.0);
    if (sample.size == 0) return shares;
    for (std::size_t b = 0; b < bins; ++b) {
        std::int64_t total = 0;
        for (const auto& counts : partial) total += counts[b];
        shares[b] = static_cast<double>(total) / static_cast<double>(sample.size);
    }
    return shares;
}

std::vector<double> category_shares(Span<std::int64_t> codes, std::size_t category_count) {
    std::vector<std::int64_t> counts(category_count, 0);
    for (std::int64_t code : codes) {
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
