#include "kavo/row_checks.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <type_traits>

#include "kavo/float_hash.hpp"
#include "kavo/parallel.hpp"

namespace kavo {

namespace {

constexpr std::size_t kChunk = 1 << 16;

std::size_t chunk_count(std::size_t n) { return (n + kChunk - 1) / kChunk; }

// Positions selected by `keep`, gathered per chunk and joined in chunk order.
template <typename Keep>
std::vector<std::int64_t> select_positions(std::size_t n, Keep keep) {
    const std::size_t chunks = chunk_count(n);
    std::vector<std::vector<std::int64_t>> partial(chunks);
    parallel_for(chunks, [&](std::size_t k) {
        std::vector<std::int64_t> part;  // built locally: the vector headers share cache lines
        const std::size_t stop = std::min(n, (k + 1) * kChunk);
        for (std::size_t i = k * kChunk; i < stop; ++i)
            if (keep(i)) part.push_back(static_cast<std::int64_t>(i));
        partial[k] = std::move(part);
    });
    std::vector<std::int64_t> positions;
    for (const auto& part : partial) positions.insert(positions.end(), part.begin(), part.end());
    return positions;
}

constexpr std::uint64_t kAbsent = ~0ULL;

template <typename T>
bool missing_number(T value) {
    if constexpr (std::is_floating_point_v<T>) return std::isnan(value);
    return false;
}

// The bits a present number is hashed by; equal numbers, equal bits.
template <typename T>
std::uint64_t number_bits(T value) {
    if constexpr (std::is_floating_point_v<T>) return value_bits(static_cast<double>(value));
    return static_cast<std::uint64_t>(value);
}

// Folds rows [start, stop) of one key column into their hashes (kAbsent once
// a key is missing), column by column so that each column is read in its own
// type in one sweep.
void fold_number_column(const NumberColumn& column, std::size_t start, std::size_t stop, std::uint64_t* hashes) {
    with_number_type(column.type, [&](auto type) {
        using T = decltype(type);
        for (std::size_t r = start; r < stop; ++r) {
            if (hashes[r] == kAbsent) continue;
            const T value = column.at<T>(r);
            hashes[r] = missing_number(value) ? kAbsent : mix64(hashes[r] ^ number_bits(value));
        }
    });
}

void fold_code_column(const MatrixView<std::int64_t>& column, std::size_t start, std::size_t stop,
                      std::uint64_t* hashes) {
    for (std::size_t r = start; r < stop; ++r) {
        if (hashes[r] == kAbsent) continue;
        const std::int64_t code = column.at(r, 0);
        hashes[r] = code < 0 ? kAbsent : mix64(hashes[r] ^ static_cast<std::uint64_t>(code));
    }
}

bool numbers_equal(const NumberColumn& column, std::size_t a, std::size_t b) {
    return with_number_type(column.type, [&](auto type) {
        using T = decltype(type);
        return column.at<T>(a) == column.at<T>(b);
    });
}

bool rows_equal(const RowKeys& keys, std::size_t a, std::size_t b) {
    for (const auto& column : keys.values)
        if (!numbers_equal(column, a, b)) return false;
    for (const auto& column : keys.codes)
        if (column.at(a, 0) != column.at(b, 0)) return false;
    return true;
}

}  // namespace

std::vector<std::int64_t> greater_positions(const MatrixView<double>& lesser, const MatrixView<double>& greater) {
    if (lesser.rows != greater.rows) throw std::invalid_argument("columns differ in length");
    return select_positions(lesser.rows, [&](std::size_t i) { return lesser.at(i, 0) > greater.at(i, 0); });
}

std::vector<std::int64_t> missing_positions(const MatrixView<double>& values) {
    return select_positions(values.rows, [&](std::size_t i) { return std::isnan(values.at(i, 0)); });
}

std::vector<std::uint8_t> duplicated_rows(const RowKeys& keys) {
    for (const auto& column : keys.values)
        if (column.rows != keys.rows) throw std::invalid_argument("key columns differ in length");
    for (const auto& column : keys.codes)
        if (column.rows != keys.rows) throw std::invalid_argument("key columns differ in length");
    const std::size_t n = keys.rows;
    std::vector<std::uint64_t> hashes(n, 0x9e3779b97f4a7c15ULL);
    // Each column is read over a tile of rows at a time: the tile's cells of
    // a row-major matrix stay cached from one column to the next.
    constexpr std::size_t kTile = 64;
    parallel_for(chunk_count(n), [&](std::size_t k) {
        const std::size_t stop = std::min(n, (k + 1) * kChunk);
        for (std::size_t start = k * kChunk; start < stop; start += kTile) {
            const std::size_t end = std::min(stop, start + kTile);
            for (const auto& column : keys.values) fold_number_column(column, start, end, hashes.data());
            for (const auto& column : keys.codes) fold_code_column(column, start, end, hashes.data());
        }
    });

    // Rows are spread over partitions by hash, so equal rows meet in one
    // partition and every partition is grouped on its own.
    constexpr std::size_t kPartitions = 64;
    std::vector<std::vector<std::uint32_t>> members(kPartitions);
    for (std::size_t r = 0; r < n; ++r)
        if (hashes[r] != kAbsent) members[hashes[r] >> 58].push_back(static_cast<std::uint32_t>(r));

    std::vector<std::uint8_t> duplicated(n, 0);
    parallel_for(kPartitions, [&](std::size_t p) {
        const auto& rows = members[p];
        std::size_t capacity = 16;
        while (capacity < 2 * rows.size()) capacity <<= 1;
        const std::size_t mask = capacity - 1;
        std::vector<std::int64_t> first(capacity, -1);  // first row of the group in each slot
        for (const std::uint32_t r : rows) {
            std::size_t slot = hashes[r] & mask;
            for (;;) {
                const std::int64_t head = first[slot];
                if (head < 0) {
                    first[slot] = r;
                    break;
                }
                const auto h = static_cast<std::size_t>(head);
                if (hashes[h] == hashes[r] && rows_equal(keys, h, r)) {
                    duplicated[h] = 1;
                    duplicated[r] = 1;
                    break;
                }
                slot = (slot + 1) & mask;
            }
        }
    });
    return duplicated;
}

}  // namespace kavo
