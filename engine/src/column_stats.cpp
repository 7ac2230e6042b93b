/*
 * Computes per-column minimum, maximum, missing count and, on request, distinct count, plus the
 * standard deviation of two samples taken together. The column work is split into fixed-size row
 * chunks: parallel tasks write only to their own slot of a result vector, and a serial loop then
 * merges the slots, so no locks are needed. NaN stands for a missing value in the column profile,
 * while the pooled deviation does not filter it and returns NaN if one occurs.
 */
#include "kavo/column_stats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "kavo/bits_set.hpp"
#include "kavo/float_hash.hpp"
#include "kavo/parallel.hpp"

namespace kavo {

namespace {

constexpr std::size_t kChunk = 1 << 16;
constexpr std::size_t kPartitions = 64;

// Rounds up so a partial last chunk counts: 65536 rows give 1, 65537 give 2, and 0 rows give 0,
// which leaves the parallel loops nothing to do.
std::size_t chunk_count(std::size_t n) { return (n + kChunk - 1) / kChunk; }

// Values are spread over partitions by hash (chunk by chunk, in parallel), so
// equal values meet in one partition; the partitions are counted in parallel.
std::int64_t count_distinct_values(const MatrixView<double>& values, std::size_t column) {
    using Parts = std::vector<std::vector<std::uint64_t>>;
    const std::size_t chunks = chunk_count(values.rows);
    std::vector<Parts> grid(chunks);
    parallel_for(chunks, [&](std::size_t k) {
        Parts parts(kPartitions);
        const std::size_t stop = std::min(values.rows, (k + 1) * kChunk);
        for (std::size_t r = k * kChunk; r < stop; ++r) {
            const double value = values.at(r, column);
            if (std::isnan(value)) continue;
            const std::uint64_t bits = value_bits(value);
            // The top 6 bits of the hash pick the partition, giving 0 to 63; the shift of 58 and
            // kPartitions = 64 must change together.
            parts[mix64(bits ^ 0x5bd1e995ULL) >> 58].push_back(bits);
        }
        grid[k] = std::move(parts);
    });
    std::vector<std::int64_t> counts(kPartitions, 0);
    parallel_for(kPartitions, [&](std::size_t p) {
        // Counts duplicates too, so it is an upper bound on the distinct values the set will hold.
        std::size_t expected = 0;
        for (const auto& parts : grid) expected += parts[p].size();
        BitsSet set(expected);
        for (const auto& parts : grid)
            for (const std::uint64_t bits : parts[p]) set.insert(bits);
        counts[p] = set.size();
    });
    std::int64_t total = 0;
    for (const auto count : counts) total += count;
    return total;
}

}  // namespace

ColumnProfile profile_column(const MatrixView<double>& values, std::size_t column, bool count_distinct) {
    ColumnProfile profile;
    const std::size_t chunks = chunk_count(values.rows);
    // Starting from the infinities makes a chunk without values neutral in the merge below.
    std::vector<double> minima(chunks, std::numeric_limits<double>::infinity());
    std::vector<double> maxima(chunks, -std::numeric_limits<double>::infinity());
    std::vector<std::int64_t> missing(chunks, 0);
    parallel_for(chunks, [&](std::size_t k) {
        // accumulate in locals: neighbouring slots share cache lines across threads
        double low = std::numeric_limits<double>::infinity();
        double high = -std::numeric_limits<double>::infinity();
        std::int64_t absent = 0;
        const std::size_t stop = std::min(values.rows, (k + 1) * kChunk);
        for (std::size_t r = k * kChunk; r < stop; ++r) {
            const double value = values.at(r, column);
            if (std::isnan(value)) {
                ++absent;
                continue;
            }
            low = std::min(low, value);
            high = std::max(high, value);
        }
        minima[k] = low;
        maxima[k] = high;
        missing[k] = absent;
    });
    double minimum = std::numeric_limits<double>::infinity();
    double maximum = -std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < chunks; ++k) {
        profile.missing += missing[k];
        minimum = std::min(minimum, minima[k]);
        maximum = std::max(maximum, maxima[k]);
    }
    // False for an empty column as well as an all-NaN one (0 < 0 fails), so both report NaN
    // instead of the starting infinities.
    const bool present = profile.missing < static_cast<std::int64_t>(values.rows);
    profile.minimum = present ? minimum : std::numeric_limits<double>::quiet_NaN();
    profile.maximum = present ? maximum : std::numeric_limits<double>::quiet_NaN();
    // Reads the whole column a second time, hence optional.
    if (count_distinct) profile.distinct = count_distinct_values(values, column);
    return profile;
}

double pooled_std(const MatrixView<double>& first, const MatrixView<double>& second) {
    const std::size_t n = first.rows + second.rows;
    if (n == 0) return std::numeric_limits<double>::quiet_NaN();
    // Presents both samples as one sequence without copying: with 2 rows in first, index 2 reads
    // row 0 of second.
    auto value = [&](std::size_t i) { return i < first.rows ? first.at(i, 0) : second.at(i - first.rows, 0); };
    long double sum = 0.0L;
    for (std::size_t i = 0; i < n; ++i) sum += value(i);
    const long double mean = sum / static_cast<long double>(n);
    long double squares = 0.0L;
    for (std::size_t i = 0; i < n; ++i) {
        const long double deviation = value(i) - mean;
        squares += deviation * deviation;
    }
    // Divides by n, not n - 1: samples {1, 3} and {5} have mean 3 and squares 8, giving sqrt(8 /
    // 3), about 1.63.
    return static_cast<double>(std::sqrt(squares / static_cast<long double>(n)));
}

}  // namespace kavo
