#include "kavo/binning.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_map>

#include "kavo/float_hash.hpp"
#include "kavo/parallel.hpp"

namespace kavo {

namespace {

constexpr std::size_t kChunk = 1 << 16;

std::size_t chunk_count(std::size_t n) { return (n + kChunk - 1) / kChunk; }

// Shared by both codings: `key(i)` gives the hash key of value i and whether
// it is present; `less(a, b)` orders the present keys by value.
template <typename Key, typename KeyOf, typename Less>
std::vector<std::int64_t> number_classes(std::size_t n, KeyOf key_of, Less less, std::size_t& classes) {
    std::unordered_map<Key, std::int64_t> seen;
    std::vector<std::int64_t> first_seen(n);
    std::vector<Key> keys;
    bool missing = false;
    for (std::size_t i = 0; i < n; ++i) {
        Key key;
        if (!key_of(i, key)) {
            first_seen[i] = -1;
            missing = true;
            continue;
        }
        auto found = seen.emplace(key, static_cast<std::int64_t>(keys.size()));
        if (found.second) keys.push_back(key);
        first_seen[i] = found.first->second;
    }
    std::vector<std::int64_t> order(keys.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = static_cast<std::int64_t>(k);
    std::sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) { return less(keys[a], keys[b]); });
    std::vector<std::int64_t> rank(keys.size());
    for (std::size_t k = 0; k < order.size(); ++k) rank[order[k]] = static_cast<std::int64_t>(k);
    const auto missing_class = static_cast<std::int64_t>(keys.size());
    for (auto& value : first_seen) value = value < 0 ? missing_class : rank[value];
    classes = keys.size() + (missing ? 1 : 0);
    return first_seen;
}

}  // namespace

std::vector<std::int64_t> digitize(const MatrixView<double>& values, Span<double> cut_points) {
    std::vector<std::int64_t> bins(values.rows);
    parallel_for(chunk_count(values.rows), [&](std::size_t k) {
        const std::size_t stop = std::min(values.rows, (k + 1) * kChunk);
        for (std::size_t r = k * kChunk; r < stop; ++r) {
            const double value = values.at(r, 0);
            bins[r] = std::isnan(value)
                          ? -1
                          : std::upper_bound(cut_points.begin(), cut_points.end(), value) - cut_points.begin();
        }
    });
    return bins;
}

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
            double x, y;
            std::memcpy(&x, &a, sizeof x);
            std::memcpy(&y, &b, sizeof y);
            return x < y;
        },
        classes);
}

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
    const std::size_t cells = rows * columns;
    const std::size_t chunks = chunk_count(row_classes.size);
    // one partial table per chunk, summed in chunk order
    std::vector<std::vector<std::int64_t>> partial(chunks);
    parallel_for(chunks, [&](std::size_t k) {
        auto& counts = partial[k];
        counts.assign(cells, 0);
        const std::size_t stop = std::min(row_classes.size, (k + 1) * kChunk);
        for (std::size_t i = k * kChunk; i < stop; ++i) {
            const auto r = row_classes[i];
            const auto c = column_classes[i];
            if (r < 0 || c < 0 || static_cast<std::size_t>(r) >= rows || static_cast<std::size_t>(c) >= columns)
                throw std::invalid_argument("class number out of range");
            ++counts[static_cast<std::size_t>(r) * columns + static_cast<std::size_t>(c)];
        }
    });
    std::vector<std::int64_t> total(cells, 0);
    for (const auto& counts : partial)
        for (std::size_t cell = 0; cell < cells; ++cell) total[cell] += counts[cell];
    return total;
}

}  // namespace kavo
