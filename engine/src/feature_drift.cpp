/*
 * Measures, feature by feature, how an expected and an actual column are distributed over common
 * categories or bins, with an optional Kolmogorov-Smirnov p-value. Workers pull feature indices
 * from a shared counter. A categorical feature is counted through one hash table that numbers
 * values for both samples; a continuous one first gets its pooled spread, then edges from that
 * spread, and only then the shares of each sample over those edges. The p-value comes last,
 * because it is computed only for features marked as measured. Only column 0 of each matrix is
 * read.
 */
#include "kavo/feature_drift.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "kavo/binning.hpp"
#include "kavo/float_hash.hpp"
#include "kavo/ks.hpp"
#include "kavo/parallel.hpp"
#include "kavo/scratch_vector.hpp"

namespace kavo {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <typename Visit>
void for_each_value(const MatrixView<double>& first, const MatrixView<double>& second, Visit visit) {
    for (std::size_t r = 0; r < first.rows; ++r) visit(first.at(r, 0));
    for (std::size_t r = 0; r < second.rows; ++r) visit(second.at(r, 0));
}

// The bin of v (first <= v <= last edge): the last edge <= v names it, the
// closed last bin takes the maximum. A guess from equal widths is corrected
// against the edges themselves, so the bins are exact for any increasing edges.
std::size_t bin_of(const std::vector<double>& edges, double v, double scale) {
    // Needs at least two edges and v inside them. With edges 0, 1, 4 and v = 1.5 the scale is 2 /
    // 4 = 0.5 and the guess 0.75 names bin 0; the upward loop then moves to bin 1, since 1.5 >= 1.
    const std::size_t bins = edges.size() - 1;
    const double guess = (v - edges.front()) * scale;
    // A guess that is too large or NaN fails the comparison and starts from the last bin, so it
    // never reaches the integer cast.
    std::size_t bin = guess < static_cast<double>(bins) ? static_cast<std::size_t>(guess) : bins - 1;
    while (bin > 0 && v < edges[bin]) --bin;
    while (bin + 1 < bins && v >= edges[bin + 1]) ++bin;
    return bin;
}

// A worker's sort buffers, kept from one feature to the next: only its first
// feature pays for fresh pages.
struct SortBuffers {
    // keys and spare trade storage during the radix sort, while the two value buffers stay
    // separate because the test reads both sorted samples at once.
    ScratchVector<std::uint64_t> keys, spare;
    ScratchVector<double> expected, actual;
};

// Sorts order keys by their 11-bit digits, lowest first (stable, so each pass
// keeps the order of the digits below); a digit all keys share is skipped.
void radix_sort(ScratchVector<std::uint64_t>& keys, ScratchVector<std::uint64_t>& buffer) {
    constexpr int kBits = 11;
    // 64 bits in 11-bit digits, rounded up: 74 / 11 gives 6 passes, the last over the 9 bits that
    // remain.
    constexpr std::size_t kDigits = (64 + kBits - 1) / kBits;
    constexpr std::size_t kRadix = std::size_t{1} << kBits;
    // One read of the keys counts all the digits, which works because reordering keys does not
    // change how often a digit occurs.
    std::vector<std::size_t> counts(kDigits * kRadix, 0);
    for (const auto key : keys)
        for (std::size_t d = 0; d < kDigits; ++d) ++counts[d * kRadix + ((key >> (d * kBits)) & (kRadix - 1))];
    buffer.resize(keys.size());
    for (std::size_t d = 0; d < kDigits; ++d) {
        std::size_t* count = counts.data() + d * kRadix;
        // With no keys at all every count equals the size, so each pass is skipped.
        if (std::any_of(count, count + kRadix, [&](std::size_t c) { return c == keys.size(); })) continue;
        // Turns counts into the first output index of each digit value: counts 2, 0, 3 become 0,
        // 2, 2.
        std::size_t start = 0;
        for (std::size_t b = 0; b < kRadix; ++b) {
            const std::size_t c = count[b];
            count[b] = start;
            start += c;
        }
        for (const auto key : keys) buffer[count[(key >> (d * kBits)) & (kRadix - 1)]++] = key;
        // After the swap the newest order is in keys again, so the result ends there however many
        // passes were skipped.
        keys.swap(buffer);
    }
}

// The sample's present values, ascending: missing values take no part in the test.
// (-0.0 sorts before 0.0; the test only compares values, so that order does not matter.)
void sorted_present(const MatrixView<double>& sample, SortBuffers& buffers, ScratchVector<double>& values) {
    auto& keys = buffers.keys;
    keys.clear();
    keys.reserve(sample.rows);
    for (std::size_t r = 0; r < sample.rows; ++r)
        if (!std::isnan(sample.at(r, 0))) keys.push_back(order_key(sample.at(r, 0)));
    radix_sort(keys, buffers.spare);
    values.resize(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) values[i] = from_order_key(keys[i]);
}

double ks_pvalue(const MatrixView<double>& expected, const MatrixView<double>& actual, SortBuffers& buffers) {
    // Both calls use the same key buffers, so they must run one after the other; only the sorted
    // values outlive each call.
    sorted_present(expected, buffers, buffers.expected);
    sorted_present(actual, buffers, buffers.actual);
    const auto& a = buffers.expected;
    const auto& b = buffers.actual;
    return ks_two_sample_sorted(Span<double>(a.data(), a.size()), Span<double>(b.data(), b.size())).pvalue;
}

std::vector<double> shares_of(const std::vector<std::int64_t>& counts, std::size_t size) {
    std::vector<double> shares;
    // An empty sample gives an empty vector instead of dividing by zero. The size is the caller's
    // row count, not the sum of the counts: 10 rows with 2 uncounted values give shares that add
    // up to 0.8.
    if (size == 0) return shares;
    shares.reserve(counts.size());
    for (const auto count : counts) shares.push_back(static_cast<double>(count) / static_cast<double>(size));
    return shares;
}

std::vector<double> bin_shares_of(const MatrixView<double>& sample, const std::vector<double>& edges) {
    const std::size_t bins = edges.size() - 1;
    const double first = edges.front();
    const double last = edges.back();
    // Coinciding edges would divide by zero; a scale of 0 makes the guess bin 0 instead.
    const double scale = last > first ? static_cast<double>(bins) / (last - first) : 0.0;
    std::vector<std::int64_t> counts(bins, 0);
    for (std::size_t r = 0; r < sample.rows; ++r) {
        const double v = sample.at(r, 0);
        if (v >= first && v <= last) {  // NaN fails both tests
            ++counts[bin_of(edges, v, scale)];
        } else if (std::isinf(v)) {
            ++counts[v < 0 ? 0 : bins - 1];  // beyond every edge: the outermost bin on its side
        }
    }
    return shares_of(counts, sample.rows);
}

// Value -> position in order of first appearance; all NaNs are one value, -0.0 is 0.0.
class FirstSeen {
public:
    std::size_t position(double value) {
        const std::uint64_t key = std::isnan(value) ? kNaNKey : value_bits(value);
        // Growing before more than half the slots are taken keeps a free slot in the table, which
        // is what ends the probing loop. An empty table grows here on its first use.
        if (2 * (size_ + 1) > keys_.size()) grow();
        std::size_t slot = mix64(key) & (keys_.size() - 1);
        // A negative position marks a free slot, and keys_ is read only where the position is not
        // negative.
        while (positions_[slot] >= 0) {
            if (keys_[slot] == key) return static_cast<std::size_t>(positions_[slot]);
            slot = (slot + 1) & (keys_.size() - 1);
        }
        keys_[slot] = key;
        positions_[slot] = static_cast<std::int64_t>(size_);
        return size_++;
    }
    std::size_t size() const { return size_; }

private:
    // A NaN bit pattern, so the bits of a number cannot collide with it.
    static constexpr std::uint64_t kNaNKey = 0x7ff8000000000001ULL;

    void grow() {
        // The size starts at 16 and doubles, because the slot masks work only for powers of two.
        ScratchVector<std::uint64_t> keys(std::max<std::size_t>(16, 2 * keys_.size()));
        ScratchVector<std::int64_t> positions(keys.size(), -1);
        for (std::size_t s = 0; s < keys_.size(); ++s) {
            if (positions_[s] < 0) continue;
            // Stored keys are distinct, so reinserting needs only a free slot and no key
            // comparison. Positions are carried over unchanged, so those already handed out stay
            // valid.
            std::size_t slot = mix64(keys_[s]) & (keys.size() - 1);
            while (positions[slot] >= 0) slot = (slot + 1) & (keys.size() - 1);
            keys[slot] = keys_[s];
            positions[slot] = positions_[s];
        }
        keys_.swap(keys);
        positions_.swap(positions);
    }

    ScratchVector<std::uint64_t> keys_;
    ScratchVector<std::int64_t> positions_;
    std::size_t size_ = 0;
};

FeatureDrift categorical_shares(const MatrixView<double>& expected, const MatrixView<double>& actual) {
    // One numbering serves both samples, so index p means the same value in each. Expected 3, 5, 3
    // and actual 5, 7 give counts 2, 1, 0 and 0, 1, 1.
    FirstSeen seen;
    std::vector<std::int64_t> expected_counts, actual_counts;
    auto count = [&](std::vector<std::int64_t>& counts, double value) {
        const std::size_t p = seen.position(value);
        // Both vectors grow together, so a value seen in one sample has a zero count in the other.
        if (p >= expected_counts.size()) {
            expected_counts.resize(p + 1, 0);
            actual_counts.resize(p + 1, 0);
        }
        ++counts[p];
    };
    for (std::size_t r = 0; r < expected.rows; ++r) count(expected_counts, expected.at(r, 0));
    for (std::size_t r = 0; r < actual.rows; ++r) count(actual_counts, actual.at(r, 0));
    FeatureDrift shares;
    shares.measured = true;
    shares.expected = shares_of(expected_counts, expected.rows);
    shares.actual = shares_of(actual_counts, actual.rows);
    return shares;
}

FeatureDrift continuous_shares(const MatrixView<double>& expected, const MatrixView<double>& actual,
                                std::size_t max_bins) {
    FeatureDrift shares;
    // the edges span the finite values; an infinite one counts in the outermost bin on its side
    shares.edges = scott_edges(present_spread(expected, actual, true), expected.rows + actual.rows, max_bins);
    // Without a finite value in either sample there are no edges, and the result goes back before
    // measured is set.
    if (shares.edges.empty()) return shares;
    shares.measured = true;
    shares.expected = bin_shares_of(expected, shares.edges);
    shares.actual = bin_shares_of(actual, shares.edges);
    return shares;
}

}  // namespace

Spread present_spread(const MatrixView<double>& first, const MatrixView<double>& second, bool finite_only) {
    Spread spread;
    long double sum = 0.0L;
    double minimum = std::numeric_limits<double>::infinity();
    double maximum = -std::numeric_limits<double>::infinity();
    // With finite_only off, an infinite value is kept and turns the deviation into NaN, for which
    // scott_edges returns no edges.
    const auto left_out = [finite_only](double v) { return finite_only ? !std::isfinite(v) : std::isnan(v); };
    for_each_value(first, second, [&](double v) {
        if (left_out(v)) return;
        ++spread.count;
        sum += v;
        minimum = std::min(minimum, v);
        maximum = std::max(maximum, v);
    });
    if (spread.count == 0) {
        spread.std = spread.minimum = spread.maximum = kNaN;
        return spread;
    }
    const long double mean = sum / static_cast<long double>(spread.count);
    // The deviations need the finished mean, hence a second pass with the same filter. The divisor
    // is the count itself: values 1 and 3 have squares summing to 2 and a deviation of 1.
    long double squares = 0.0L;
    for_each_value(first, second, [&](double v) {
        if (left_out(v)) return;
        const long double deviation = v - mean;
        squares += deviation * deviation;
    });
    spread.std = static_cast<double>(std::sqrt(squares / static_cast<long double>(spread.count)));
    spread.minimum = minimum;
    spread.maximum = maximum;
    return spread;
}

std::vector<double> scott_edges(const Spread& spread, std::size_t sample_count, std::size_t max_bins) {
    if (max_bins == 0) throw std::invalid_argument("max_bins must be at least 1");
    if (!std::isfinite(spread.std) || !std::isfinite(spread.minimum) || !std::isfinite(spread.maximum)) return {};
    const double width = (3.49 * spread.std) / std::pow(static_cast<double>(sample_count), 0.3333333333333333);
    double bins = (spread.maximum - spread.minimum) / width;
    // Here 0 / 0 gave the NaN. A zero width under a nonzero range gives infinity instead, which
    // the cap below turns into max_bins.
    if (std::isnan(bins)) bins = 1.0;  // zero spread: every value in one bin
    bins = std::min(bins, static_cast<double>(max_bins));
    // The percent grid k / bins * 100 for k < bins + 1, rescaled onto [minimum, maximum].
    std::vector<double> edges(static_cast<std::size_t>(std::ceil(bins + 1.0)));
    for (std::size_t k = 0; k < edges.size(); ++k) edges[k] = static_cast<double>(k) / bins * 100.0;
    // With fractional bins the last grid value lies above 100, so dividing by it rather than by
    // 100 brings the last edge back to the maximum.
    const double factor = (spread.maximum - spread.minimum) / edges.back();
    for (auto& edge : edges) edge = edge * factor + spread.minimum;
    return edges;
}

std::vector<FeatureDrift> feature_drift(const std::vector<MatrixView<double>>& expected,
                                        const std::vector<MatrixView<double>>& actual,
                                        const std::vector<std::uint8_t>& categorical, std::size_t max_bins,
                                        bool with_ks) {
    if (expected.size() != actual.size() || expected.size() != categorical.size())
        throw std::invalid_argument("one expected column, one actual column and one flag per feature expected");
    std::vector<FeatureDrift> result(expected.size());
    // Each index is handed out once, so one worker alone writes result[f], and a worker done with
    // a cheap feature simply takes the next.
    std::atomic<std::size_t> next{0};
    parallel_for(std::min(thread_count(), expected.size()), [&](std::size_t) {
        SortBuffers buffers;
        for (std::size_t f = next++; f < expected.size(); f = next++) {
            result[f] = categorical[f] ? categorical_shares(expected[f], actual[f])
                                       : continuous_shares(expected[f], actual[f], max_bins);
            // Categorical features are tested too, on their raw values.
            if (with_ks && result[f].measured) result[f].ks_pvalue = ks_pvalue(expected[f], actual[f], buffers);
        }
    });
    return result;
}

}  // namespace kavo
