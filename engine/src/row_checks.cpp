#include "kavo/row_checks.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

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

bool row_present(const RowKeys& keys, std::size_t r) {
    for (const auto& column : keys.values)
        if (std::isnan(column.at(r, 0))) return false;
    for (const auto& column : keys.codes)
        if (column.at(r, 0) < 0) return false;
    return true;
}

std::uint64_t row_hash(const RowKeys& keys, std::size_t r) {
    std::uint64_t h = 0x9e3779b97f4a7c15ULL;
    for (const auto& column : keys.values) h = mix64(h ^ value_bits(column.at(r, 0)));
    for (const auto& column : keys.codes) h = mix64(h ^ static_cast<std::uint64_t>(column.at(r, 0)));
    return h;
}

bool rows_equal(const RowKeys& keys, std::size_t a, std::size_t b) {
    for (const auto& column : keys.values)
        if (column.at(a, 0) != column.at(b, 0)) return false;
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
    constexpr std::uint64_t kAbsent = ~0ULL;
    std::vector<std::uint64_t> hashes(n);
    parallel_for(chunk_count(n), [&](std::size_t k) {
        const std::size_t stop = std::min(n, (k + 1) * kChunk);
        for (std::size_t r = k * kChunk; r < stop; ++r) hashes[r] = row_present(keys, r) ? row_hash(keys, r) : kAbsent;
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
