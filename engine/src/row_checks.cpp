#include "kavo/row_checks.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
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
constexpr std::uint64_t kSeed = 0x9e3779b97f4a7c15ULL;

// Rows are hashed a tile at a time, column after column: each column is read
// in long sweeps, and the tile's running hashes stay in the core's cache.
constexpr std::size_t kTile = 8192;

struct Tile {
    std::size_t size = 0;
    std::vector<std::uint64_t> hash = std::vector<std::uint64_t>(kTile);
    std::vector<std::uint8_t> absent = std::vector<std::uint8_t>(kTile);  // a key of the row is missing
};

// NaN is a missing number; a negative code is a missing code.
template <bool kCode, typename T>
bool missing_key(T value) {
    if constexpr (std::is_floating_point_v<T>) return std::isnan(value);
    if constexpr (kCode && std::is_signed_v<T>) return value < 0;
    return false;
}

// The bits a present key is hashed by; equal keys, equal bits.
template <typename T>
std::uint64_t key_bits(T value) {
    if constexpr (std::is_floating_point_v<T>) return value_bits(static_cast<double>(value));
    return static_cast<std::uint64_t>(value);
}

// Folds the column's rows [first, first + tile.size) into the tile.
template <bool kCode>
void fold_column(const NumberColumn& column, std::size_t first, Tile& tile) {
    with_number_type(column.type, [&](auto type) {
        using T = decltype(type);
        const std::ptrdiff_t stride = column.stride;
        const unsigned char* cell = column.data + static_cast<std::ptrdiff_t>(first) * stride;
        for (std::size_t j = 0; j < tile.size; ++j, cell += stride) {
            T value;
            std::memcpy(&value, cell, sizeof value);
            tile.absent[j] |= missing_key<kCode>(value);
            // a cheap step per key, mixed in full once per row
            tile.hash[j] = ((tile.hash[j] << 26 | tile.hash[j] >> 38) ^ key_bits(value)) * 0x9fb21c651e98df25ULL;
        }
    });
}

// out[r] for r in [0, count): the hash `fill` folds into a fresh tile of rows,
// kAbsent where a key is missing (and never for a row whose keys are present).
template <typename Fill>
void hash_rows(std::size_t count, std::uint64_t* out, Fill fill) {
    parallel_for(chunk_count(count), [&](std::size_t k) {
        Tile tile;
        const std::size_t stop = std::min(count, (k + 1) * kChunk);
        for (std::size_t first = k * kChunk; first < stop; first += kTile) {
            tile.size = std::min(stop - first, kTile);
            std::fill_n(tile.hash.begin(), tile.size, kSeed);
            std::fill_n(tile.absent.begin(), tile.size, 0);
            fill(first, tile);
            for (std::size_t j = 0; j < tile.size; ++j) {
                const std::uint64_t hash = mix64(tile.hash[j]);
                out[first + j] = tile.absent[j] ? kAbsent : hash == kAbsent ? kAbsent - 1 : hash;
            }
        }
    });
}

bool numbers_equal(const NumberColumn& column, std::size_t a, std::size_t b) {
    return with_number_type(column.type, [&](auto type) {
        using T = decltype(type);
        return column.at<T>(a) == column.at<T>(b);
    });
}

bool rows_equal(const RowKeys& keys, bool ordered, std::size_t a, std::size_t b) {
    const auto value_a = ordered ? static_cast<std::size_t>(keys.order->at(a, 0)) : a;
    const auto value_b = ordered ? static_cast<std::size_t>(keys.order->at(b, 0)) : b;
    for (const auto& column : keys.values)
        if (!numbers_equal(column, value_a, value_b)) return false;
    for (const auto& column : keys.codes)
        if (!numbers_equal(column, a, b)) return false;
    return true;
}

// The hash of every row's keys in the rows' order, kAbsent where one is missing.
std::vector<std::uint64_t> row_hashes(const RowKeys& keys, bool ordered) {
    const std::size_t n = keys.rows;
    std::vector<std::uint64_t> hashes(n);
    const auto fold_codes = [&](std::size_t first, Tile& tile) {
        for (const auto& column : keys.codes) fold_column<true>(column, first, tile);
    };
    const auto fold_values = [&](std::size_t first, Tile& tile) {
        for (const auto& column : keys.values) fold_column<false>(column, first, tile);
    };
    if (!ordered) {
        hash_rows(n, hashes.data(), [&](std::size_t first, Tile& tile) {
            fold_values(first, tile);
            fold_codes(first, tile);
        });
        return hashes;
    }
    // the numbers hashed where they are kept; one gather of their hashes
    // costs less than one of the codes of many columns
    std::vector<std::uint64_t> kept(keys.values.front().rows);
    hash_rows(kept.size(), kept.data(), fold_values);
    hash_rows(n, hashes.data(), [&](std::size_t first, Tile& tile) {
        for (std::size_t j = 0; j < tile.size; ++j) {
            const std::uint64_t hash = kept[static_cast<std::size_t>(keys.order->at(first + j, 0))];
            tile.hash[j] = hash;
            tile.absent[j] = hash == kAbsent;
        }
        fold_codes(first, tile);
    });
    return hashes;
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
    const bool ordered = keys.order && !keys.values.empty();
    const std::size_t value_rows = ordered ? keys.values.front().rows : keys.rows;
    if (keys.order && keys.order->rows != keys.rows) throw std::invalid_argument("order differs in length");
    for (const auto& column : keys.values)
        if (column.rows != value_rows) throw std::invalid_argument("key columns differ in length");
    for (const auto& column : keys.codes)
        if (column.rows != keys.rows) throw std::invalid_argument("key columns differ in length");
    for (std::size_t r = 0; ordered && r < keys.rows; ++r) {
        const std::int64_t position = keys.order->at(r, 0);
        if (position < 0 || static_cast<std::size_t>(position) >= value_rows)
            throw std::invalid_argument("an order position outside the key columns");
    }
    const std::size_t n = keys.rows;
    const std::vector<std::uint64_t> hashes = row_hashes(keys, ordered);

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
                if (hashes[h] == hashes[r] && rows_equal(keys, ordered, h, r)) {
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
