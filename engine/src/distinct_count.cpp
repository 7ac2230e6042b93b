/*
 * Counts distinct values per column up to a cap, one parallel task per column, by inserting 64-bit
 * keys into a set until the cap or the last row is reached.
 */
#include "kavo/distinct_count.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "kavo/bits_set.hpp"
#include "kavo/float_hash.hpp"
#include "kavo/parallel.hpp"

namespace kavo {

namespace {

template <typename T>
std::uint64_t key_of(T value) {
    if constexpr (std::is_floating_point_v<T>) {
        const double number = static_cast<double>(value);
        // NaNs can differ in their bits; replacing them with one quiet NaN makes them count as a
        // single value.
        return value_bits(std::isnan(number) ? std::numeric_limits<double>::quiet_NaN() : number);
    } else {
        return static_cast<std::uint64_t>(value);  // the column's own keys: integers never meet floats
    }
}

std::int64_t capped_count(const NumberColumn& column, std::int64_t cap) {
    const std::size_t most = std::min(column.rows, static_cast<std::size_t>(cap));
    BitsSet seen(most);
    return with_number_type(column.type, [&](auto tag) -> std::int64_t {
        using T = decltype(tag);
        // Stopping at the cap makes the result the smaller of cap and the distinct count.
        for (std::size_t r = 0; r < column.rows && seen.size() < cap; ++r) seen.insert(key_of(column.at<T>(r)));
        return seen.size();
    });
}

}  // namespace

std::vector<std::int64_t> capped_distinct_counts(const std::vector<NumberColumn>& columns, std::int64_t cap) {
    // Must precede the cast to size_t in capped_count, which would turn -1 into a huge number.
    if (cap < 0) throw std::invalid_argument("cap must not be negative");
    std::vector<std::int64_t> counts(columns.size(), 0);
    parallel_for(columns.size(), [&](std::size_t c) { counts[c] = capped_count(columns[c], cap); });
    return counts;
}

}  // namespace kavo
