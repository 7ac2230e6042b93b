#include "kavo/small_integers.hpp"

#include <algorithm>

#include "kavo/chunks.hpp"

namespace kavo {

std::optional<std::size_t> small_integer_bound(const NumberColumn& values, std::size_t limit) {
    if (values.type == NumberColumn::Type::Float64 || values.type == NumberColumn::Type::Float32) return std::nullopt;
    std::vector<std::uint64_t> largest(chunk_count(values.rows), 0);
    for_each_chunk(values.rows, [&](std::size_t c, std::size_t begin, std::size_t end) {
        std::uint64_t most = 0;
        for_each_integer(values, begin, end, [&](std::size_t, std::uint64_t v) { most = std::max(most, v); });
        largest[c] = most;
    }, 4);
    if (values.rows == 0) return std::size_t{0};
    const std::uint64_t most = *std::max_element(largest.begin(), largest.end());
    if (most >= limit) return std::nullopt;
    return static_cast<std::size_t>(most) + 1;
}

std::vector<std::int64_t> first_occurrence_codes(const NumberColumn& values, std::size_t bound, std::size_t& count) {
    std::vector<std::int64_t> code_of(bound, -1);
    std::vector<std::int64_t> codes(values.rows);
    std::int64_t next = 0;
    for_each_integer(values, 0, values.rows, [&](std::size_t i, std::uint64_t v) {
        if (v >= bound) throw std::invalid_argument("value beyond the bound");
        std::int64_t& code = code_of[v];
        if (code < 0) code = next++;
        codes[i] = code;
    });
    count = static_cast<std::size_t>(next);
    return codes;
}

std::vector<std::size_t> first_occurrence_order(const NumberColumn& values, const std::vector<bool>& present) {
    const auto wanted = static_cast<std::size_t>(std::count(present.begin(), present.end(), true));
    std::vector<bool> seen(present.size(), false);
    std::vector<std::size_t> order;
    order.reserve(wanted);
    // Typically every value turns up within the first rows: read in short runs until all have.
    constexpr std::size_t kRun = 1024;
    for (std::size_t begin = 0; begin < values.rows && order.size() < wanted; begin += kRun) {
        for_each_integer(values, begin, std::min(values.rows, begin + kRun), [&](std::size_t, std::uint64_t v) {
            if (v >= present.size()) throw std::invalid_argument("value beyond the bound");
            if (!seen[v]) {
                seen[v] = true;
                order.push_back(static_cast<std::size_t>(v));
            }
        });
    }
    if (order.size() != wanted) throw std::invalid_argument("a value marked present does not occur");
    return order;
}

}  // namespace kavo
