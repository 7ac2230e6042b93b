/*
 * Turns columns of numbers into quantile cut points, bin numbers, interval counts and dense class
 * numbers, and counts pairs of classes in a table. Rows are split into fixed chunks; each task
 * fills storage of its own, and the calling thread merges the results. Cut points from the
 * quantile step suit the binning step, which marks NaN with -1. Such codes must be made dense
 * before they are counted jointly, because the table accepts no negative class.
 */
#include "kavo/binning.hpp"

#include <algorithm>
#include <cstring>
#include <cmath>
#include <stdexcept>
#include <unordered_map>

#include "kavo/float_hash.hpp"
#include "kavo/parallel.hpp"

namespace kavo {

namespace {

constexpr std::size_t kChunk = 1 << 16;

// Rounds up, so 65537 values make two chunks and 0 values make none.
std::size_t chunk_count(std::size_t n) { return (n + kChunk - 1) / kChunk; }

// Shared by both codings: `key_of(i, key)` gives the hash key of value i and
// whether it is present; `less(a, b)` orders the present keys by value. Each
// chunk numbers its own keys through a hash map, in parallel; the chunks'
// keys are then merged, ranked and mapped back.
template <typename Key, typename KeyOf, typename Less>
std::vector<std::int64_t> number_classes(std::size_t n, KeyOf key_of, Less less, std::size_t& classes) {
    const std::size_t chunks = chunk_count(n);
    // Holds chunk-local numbers after the first pass and final classes after the second.
    std::vector<std::int64_t> local(n);
    std::vector<std::vector<Key>> chunk_keys(chunks);
    // Bytes, not vector<bool>, because neighbouring bits share a word and tasks writing them at
    // once would race.
    std::vector<std::uint8_t> chunk_missing(chunks, 0);
    parallel_for(chunks, [&](std::size_t k) {
        std::unordered_map<Key, std::int64_t> seen;
        std::vector<Key> keys;
        bool missing = false;
        const std::size_t stop = std::min(n, (k + 1) * kChunk);
        for (std::size_t i = k * kChunk; i < stop; ++i) {
            Key key;
            if (!key_of(i, key)) {
                local[i] = -1;
                missing = true;
                continue;
            }
            // The number offered is the key's future position in keys. If the key is already
            // known, emplace keeps the old entry and its number is used instead.
            const auto found = seen.emplace(key, static_cast<std::int64_t>(keys.size()));
            if (found.second) keys.push_back(key);
            local[i] = found.first->second;
        }
        chunk_keys[k] = std::move(keys);
        chunk_missing[k] = missing ? 1 : 0;
    });

    // Merging runs on one thread and hashes just the distinct keys of each chunk, not the values
    // again.
    std::unordered_map<Key, std::int64_t> global;
    std::vector<Key> keys;
    bool missing = false;
    for (std::size_t k = 0; k < chunks; ++k) {
        missing = missing || chunk_missing[k];
        for (const Key& key : chunk_keys[k])
            if (global.emplace(key, static_cast<std::int64_t>(keys.size())).second) keys.push_back(key);
    }
    // order lists key numbers by rising value and rank is its inverse. Keys met as 30, 10, 20 give
    // order 1, 2, 0 and rank 2, 0, 1, so 30 becomes class 2.
    std::vector<std::int64_t> order(keys.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = static_cast<std::int64_t>(k);
    std::sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) { return less(keys[a], keys[b]); });
    std::vector<std::int64_t> rank(keys.size());
    for (std::size_t k = 0; k < order.size(); ++k) rank[order[k]] = static_cast<std::int64_t>(k);

    // Missing values share one class placed after the present ones.
    const auto missing_class = static_cast<std::int64_t>(keys.size());
    parallel_for(chunks, [&](std::size_t k) {
        std::vector<std::int64_t> translate(chunk_keys[k].size());
        // Looks each distinct key up once per chunk, so the loop over the values needs only an
        // array access. The keys are all in global by now, and the lookup adds none.
        for (std::size_t j = 0; j < translate.size(); ++j) translate[j] = rank[global[chunk_keys[k][j]]];
        const std::size_t stop = std::min(n, (k + 1) * kChunk);
        for (std::size_t i = k * kChunk; i < stop; ++i)
            local[i] = local[i] < 0 ? missing_class : translate[static_cast<std::size_t>(local[i])];
    });
    // The missing class is counted only if a missing value occurred, so the classes in use run
    // from 0 to classes - 1 without gaps.
    classes = keys.size() + (missing ? 1 : 0);
    return local;
}

}  // namespace

namespace {

// Order-preserving unsigned keys of doubles (NaN excluded), and back.
std::uint64_t order_key(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    // Setting the top bit puts positive values above the negative ones. Negative values have all
    // bits flipped, because a larger magnitude must give a smaller key. Thus -2 maps below -1, and
    // -0.0 lands directly below +0.0.
    return (bits >> 63) ? ~bits : bits | (1ULL << 63);
}

double from_order_key(std::uint64_t key) {
    // The top bit of the key tells which of the two mappings to undo.
    const std::uint64_t bits = (key >> 63) ? key & ~(1ULL << 63) : ~key;
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

}  // namespace

// Finds order statistics without merging the sorted runs, by bisecting the range of possible keys.
// Column 0 is read and NaN is left out; if no value remains, the result is empty whatever the
// number of levels.
std::vector<double> quantiles(const MatrixView<double>& values, Span<double> levels) {
    // The negated test also rejects a NaN level.
    for (const double level : levels)
        if (!(level >= 0.0 && level <= 1.0)) throw std::invalid_argument("levels must lie in [0, 1]");
    // sorted runs of the present values, one per chunk, sorted in parallel
    const std::size_t chunks = chunk_count(values.rows);
    std::vector<std::vector<std::uint64_t>> runs(chunks);
    parallel_for(chunks, [&](std::size_t k) {
        std::vector<std::uint64_t> run;
        const std::size_t stop = std::min(values.rows, (k + 1) * kChunk);
        // Values are stored as integer keys because the search below halves a range of integers.
        for (std::size_t r = k * kChunk; r < stop; ++r)
            if (!std::isnan(values.at(r, 0))) run.push_back(order_key(values.at(r, 0)));
        std::sort(run.begin(), run.end());
        runs[k] = std::move(run);
    });
    std::size_t n = 0;
    for (const auto& run : runs) n += run.size();
    if (n == 0) return {};
    // the k-th smallest value: the least key with more than k keys at or below it
    auto kth = [&](std::size_t k) {
        // The wanted key stays within low..high, so at most 64 halvings find it, each with one
        // binary search per run.
        std::uint64_t low = 0, high = ~0ULL;
        while (low < high) {
            // Adding half the distance avoids the overflow that low + high could cause.
            const std::uint64_t middle = low + (high - low) / 2;
            std::size_t count = 0;
            for (const auto& run : runs)
                count += static_cast<std::size_t>(std::upper_bound(run.begin(), run.end(), middle) - run.begin());
            // For keys 5, 7, 7, 9 and k = 1, middle 7 has three keys at or below it and becomes
            // high, while 6 has one and moves low to 7. The search therefore ends on a key that is
            // present.
            if (count > k)
                high = middle;
            else
                low = middle + 1;
        }
        return from_order_key(low);
    };
    std::vector<double> cut_points(levels.size);
    for (std::size_t i = 0; i < levels.size; ++i) {
        // numpy's linear method: virtual index (n - 1) * q and its lerp
        const double index = static_cast<double>(n - 1) * levels[i];
        // At level 1 there is no next value to interpolate towards.
        if (index >= static_cast<double>(n - 1)) {
            cut_points[i] = kth(n - 1);
            continue;
        }
        const auto previous = static_cast<std::size_t>(std::floor(index));
        // For five values and level 0.3 the index is 1.2, so the second and third smallest are
        // blended with weight 0.2.
        cut_points[i] = numpy_lerp(kth(previous), kth(previous + 1), index - static_cast<double>(previous));
    }
    return cut_points;
}

// The bin is the number of cut points at or below the value, so a value equal to a cut point goes
// to the upper bin: with cuts 1 and 2, 0.5 gives 0, 1 gives 1 and 2 gives 2. The cut points must
// ascend for the binary search.
std::vector<std::int64_t> digitize(const MatrixView<double>& values, Span<double> cut_points) {
    std::vector<std::int64_t> bins(values.rows);
    parallel_for(chunk_count(values.rows), [&](std::size_t k) {
        const std::size_t stop = std::min(values.rows, (k + 1) * kChunk);
        for (std::size_t r = k * kChunk; r < stop; ++r) {
            const double value = values.at(r, 0);
            // NaN is handled apart, since its comparisons are all false and the search would place
            // it in the last bin.
            bins[r] = std::isnan(value)
                          ? -1
                          : std::upper_bound(cut_points.begin(), cut_points.end(), value) - cut_points.begin();
        }
    });
    return bins;
}

// Intervals are open below and closed above, except that the first also takes its lower edge.
// Values outside the edges are not counted, and fewer than two edges give an empty result. The
// edges must ascend.
std::vector<std::int64_t> interval_counts(const MatrixView<double>& values, Span<double> edges) {
    const std::size_t intervals = edges.size > 0 ? edges.size - 1 : 0;
    const std::size_t chunks = chunk_count(values.rows);
    std::vector<std::vector<std::int64_t>> partial(chunks);
    // a guess from equal widths, then steps to the interval the edges themselves give
    const double scale = intervals > 0 ? static_cast<double>(intervals) / (edges[intervals] - edges[0]) : 0.0;
    parallel_for(chunks, [&](std::size_t k) {
        std::vector<std::int64_t> counts(intervals, 0);
        const std::size_t stop = std::min(values.rows, (k + 1) * kChunk);
        for (std::size_t r = k * kChunk; r < stop; ++r) {
            const double value = values.at(r, 0);
            if (intervals == 0 || !(value >= edges[0] && value <= edges[intervals])) continue;  // NaN too
            const double guess = (value - edges[0]) * scale;
            // The range test comes before the cast, as converting NaN or an oversized double to an
            // integer is undefined. A value on the last edge fails the test, starts at 0 and is
            // walked up. With edges 0, 1, 2, 3 the value 2 starts at interval 2 and steps down to
            // 1, whose upper edge it is.
            std::size_t i = guess >= 0.0 && guess < static_cast<double>(intervals) ? static_cast<std::size_t>(guess) : 0;
            while (i > 0 && value <= edges[i]) --i;
            while (i + 1 < intervals && value > edges[i + 1]) ++i;
            ++counts[i];
        }
        partial[k] = std::move(counts);
    });
    // Integer counts add up exactly, so the order of the chunks has no effect here.
    std::vector<std::int64_t> total(intervals, 0);
    for (const auto& counts : partial)
        for (std::size_t i = 0; i < intervals; ++i) total[i] += counts[i];
    return total;
}

// Numbers the distinct values from 0 in ascending order, with NaN as a class of its own at the
// end.
std::vector<std::int64_t> dense_classes(const MatrixView<double>& values, std::size_t& classes) {
    return number_classes<std::uint64_t>(
        values.rows,
        [&](std::size_t i, std::uint64_t& key) {
            const double value = values.at(i, 0);
            if (std::isnan(value)) return false;
            key = value_bits(value);
            return true;
        },
        [](std::uint64_t a, std::uint64_t b) {
            // The keys are turned back into doubles to compare them, since the raw bits of
            // negative doubles sort the wrong way round.
            double x, y;
            std::memcpy(&x, &a, sizeof x);
            std::memcpy(&y, &b, sizeof y);
            return x < y;
        },
        classes);
}

// Negative codes count as missing, and gaps between codes close up: 7, -1, 3, 7 becomes 1, 2, 0, 1
// with classes set to 3.
std::vector<std::int64_t> dense_classes(Span<std::int64_t> codes, std::size_t& classes) {
    return number_classes<std::int64_t>(
        codes.size,
        [&](std::size_t i, std::int64_t& key) {
            key = codes[i];
            return key >= 0;
        },
        [](std::int64_t a, std::int64_t b) { return a < b; }, classes);
}

std::vector<std::int64_t> joint_counts(Span<std::int64_t> row_classes, Span<std::int64_t> column_classes,
                                       std::size_t rows, std::size_t columns) {
    if (row_classes.size != column_classes.size) throw std::invalid_argument("class arrays differ in length");
    // Each chunk holds a table of this size until the merge, so memory grows with cells times
    // chunks.
    const std::size_t cells = rows * columns;
    const std::size_t chunks = chunk_count(row_classes.size);
    // one partial table per chunk, summed in chunk order
    std::vector<std::vector<std::int64_t>> partial(chunks);
    parallel_for(chunks, [&](std::size_t k) {
        std::vector<std::int64_t> counts(cells, 0);  // local: small neighbouring tables share cache lines
        const std::size_t stop = std::min(row_classes.size, (k + 1) * kChunk);
        for (std::size_t i = k * kChunk; i < stop; ++i) {
            const auto r = row_classes[i];
            const auto c = column_classes[i];
            // A negative class is an error here and is not skipped as missing.
            if (r < 0 || c < 0 || static_cast<std::size_t>(r) >= rows || static_cast<std::size_t>(c) >= columns)
                throw std::invalid_argument("class number out of range");
            // Cells lie row by row: with three columns, row 1 and column 2 is cell 5.
            ++counts[static_cast<std::size_t>(r) * columns + static_cast<std::size_t>(c)];
        }
        partial[k] = std::move(counts);
    });
    std::vector<std::int64_t> total(cells, 0);
    for (const auto& counts : partial)
        for (std::size_t cell = 0; cell < cells; ++cell) total[cell] += counts[cell];
    return total;
}

}  // namespace kavo
