#include "kavo/tree_split.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kavo/binning.hpp"

namespace kavo {

double numpy_sum(const double* values, std::size_t n) {
    if (n < 8) {
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) sum += values[i];
        return sum;
    }
    if (n <= 128) {
        double r[8];
        for (std::size_t j = 0; j < 8; ++j) r[j] = values[j];
        std::size_t i = 8;
        for (; i < n - n % 8; i += 8)
            for (std::size_t j = 0; j < 8; ++j) r[j] += values[i + j];
        double sum = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) sum += values[i];
        return sum;
    }
    std::size_t half = n / 2;
    half -= half % 8;
    return numpy_sum(values, half) + numpy_sum(values + half, n - half);
}

double sorted_quantile(const double* sorted, std::size_t n, double level) {
    const double index = static_cast<double>(n - 1) * level;
    if (index >= static_cast<double>(n - 1)) return sorted[n - 1];
    const auto previous = static_cast<std::size_t>(std::floor(index));
    return numpy_lerp(sorted[previous], sorted[previous + 1], index - static_cast<double>(previous));
}

std::vector<double> quantile_levels(std::size_t node_rows, double min_samples) {
    const double step = std::max(min_samples / static_cast<double>(node_rows), 0.01);
    const auto count = static_cast<long long>(std::floor(1.0 / step));
    std::vector<double> levels;
    for (long long i = 1; i < count; ++i) levels.push_back(static_cast<double>(i) * step);
    return levels;
}

namespace {

// Puts the values of the wanted ranks (ascending, within [begin, end)) in
// place, as a full sort would, without sorting the rest.
void select_ranks(double* values, std::size_t begin, std::size_t end, const std::size_t* ranks, std::size_t count) {
    while (count > 0 && begin < end) {
        const std::size_t middle = count / 2;
        const std::size_t rank = ranks[middle];
        std::nth_element(values + begin, values + rank, values + end);
        select_ranks(values, begin, rank, ranks, middle);
        begin = rank + 1;
        ranks += middle + 1;
        count -= middle + 1;
    }
}

// select_ranks for many values: one counting pass over the bins finds the
// bins that hold the wanted ranks, and only their values are selected.
// Returns false (values untouched) where the range cannot be binned.
bool select_ranks_binned(std::vector<double>& values, double lowest, double highest, const std::vector<std::size_t>& ranks) {
    ValueBins bins;
    if (!ValueBins::make(lowest, highest, bins)) return false;
    constexpr std::size_t kBins = ValueBins::count;
    std::vector<std::size_t> start(kBins + 1, 0);
    for (const double value : values) ++start[bins.of(value) + 1];
    for (std::size_t b = 0; b < kBins; ++b) start[b + 1] += start[b];
    // the wanted bins, in ascending order, each with its place in the gathered values
    std::vector<std::size_t> place(kBins, 0);
    std::vector<bool> wanted(kBins, false);
    std::vector<std::size_t> wanted_bins;
    std::size_t gathered = 0;
    std::size_t b = 0;
    for (const std::size_t rank : ranks) {
        while (start[b + 1] <= rank) ++b;
        if (wanted[b]) continue;
        wanted[b] = true;
        wanted_bins.push_back(b);
        place[b] = gathered;
        gathered += start[b + 1] - start[b];
    }
    std::vector<double> picked(gathered);
    std::vector<std::size_t> fill(place);
    for (const double value : values) {
        const std::size_t bin = bins.of(value);
        if (wanted[bin]) picked[fill[bin]++] = value;
    }
    // ranks within the gathered values, selected there and written back in place
    std::vector<std::size_t> local;
    std::size_t next = 0;
    for (const std::size_t bin : wanted_bins) {
        local.clear();
        for (; next < ranks.size() && ranks[next] < start[bin + 1]; ++next) local.push_back(ranks[next] - start[bin] + place[bin]);
        select_ranks(picked.data(), place[bin], place[bin] + start[bin + 1] - start[bin], local.data(), local.size());
        for (const std::size_t rank : local) values[rank - place[bin] + start[bin]] = picked[rank];
    }
    return true;
}

}  // namespace

ContinuousCandidates continuous_candidates(std::vector<double>& present, std::size_t node_rows, double min_samples) {
    ContinuousCandidates out;
    const std::size_t n = present.size();
    if (n < 2) return out;
    const auto range = std::minmax_element(present.begin(), present.end());
    const double lowest = *range.first, highest = *range.second;
    if (lowest == highest) return out;
    const std::vector<double> levels = quantile_levels(node_rows, min_samples);
    if (levels.empty()) {
        // the mean sums in row order, as numpy does, so take it before sorting
        const double mean = numpy_sum(present.data(), n) / static_cast<double>(n);
        std::sort(present.begin(), present.end());
        const double median = n % 2 == 1 ? present[n / 2] : (present[n / 2 - 1] + present[n / 2]) / 2.0;
        out.median_at_maximum = median == highest;
        // + 0.0: a zero threshold is 0.0, never -0.0, wherever it is shown
        out.values.push_back((out.median_at_maximum ? mean : median) + 0.0);
        return out;
    }
    // only the order statistics next to each level are needed
    std::vector<std::size_t> ranks;
    for (const double level : levels) {
        const double index = static_cast<double>(n - 1) * level;
        const auto previous = std::min(static_cast<std::size_t>(std::floor(index)), n - 1);
        ranks.push_back(previous);
        if (previous + 1 < n) ranks.push_back(previous + 1);
    }
    std::sort(ranks.begin(), ranks.end());
    ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
    if (n < ValueBins::count * 4 || !select_ranks_binned(present, lowest, highest, ranks))
        select_ranks(present.data(), 0, n, ranks.data(), ranks.size());
    for (const double level : levels) out.values.push_back(sorted_quantile(present.data(), n, level) + 0.0);
    std::sort(out.values.begin(), out.values.end());
    out.values.erase(std::unique(out.values.begin(), out.values.end()), out.values.end());
    return out;
}

bool ValueBins::make(double lowest, double highest, ValueBins& bins) {
    bins.lowest = lowest;
    bins.scale = static_cast<double>(count) / (highest - lowest);
    return std::isfinite(bins.scale) && bins.scale > 0.0;
}

CandidateLookup::CandidateLookup(const std::vector<double>& candidates) : candidates_(candidates) {
    // a bin holding many candidates would make the scan slower than the search
    constexpr std::size_t kMostPerBin = 8;
    if (candidates.size() > 1 && ValueBins::make(candidates.front(), candidates.back(), bins_)) {
        first_.assign(ValueBins::count + 1, 0);
        for (const double candidate : candidates) ++first_[bins_.of(candidate) + 1];
        binned_ = true;
        for (std::size_t b = 0; b < ValueBins::count; ++b) {
            binned_ = binned_ && first_[b + 1] <= kMostPerBin;
            first_[b + 1] += first_[b];
        }
    }
    if (binned_) return;
    std::size_t padded = 1;
    while (padded < candidates.size() + 1) padded *= 2;
    padded_ = candidates;
    padded_.resize(padded, std::numeric_limits<double>::infinity());
}

}  // namespace kavo
