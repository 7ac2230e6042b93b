// Columns of small non-negative integers coded by value, in the order of first occurrence a
// hash pass would give them, without hashing.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "kavo/number_column.hpp"

namespace kavo {

// The largest value + 1 of an integer (or bool) column whose values all lie in [0, limit), 0 for
// an empty one; nothing where a value lies outside.
std::optional<std::size_t> small_integer_bound(const NumberColumn& values, std::size_t limit);

// Codes in order of first occurrence of a column whose values lie in [0, bound), beside their count.
std::vector<std::int64_t> first_occurrence_codes(const NumberColumn& values, std::size_t bound, std::size_t& count);

// The values marked in `present` (indexed by value, the column's values all below its size) in
// the order of their first occurrence; the scan stops once all are seen.
std::vector<std::size_t> first_occurrence_order(const NumberColumn& values, const std::vector<bool>& present);

// visit(i, value) for the rows in [begin, end) of an integer or bool column, the value as a
// std::uint64_t (a negative one wraps around, beyond any bound); contiguous columns are read in
// a loop the compiler can vectorise.
template <typename Visit>
void for_each_integer(const NumberColumn& values, std::size_t begin, std::size_t end, Visit visit) {
    with_number_type(values.type, [&](auto tag) {
        using T = decltype(tag);
        if constexpr (std::is_floating_point_v<T>) {
            throw std::invalid_argument("expected an integer column");
        } else {
            auto as_unsigned = [](T v) {
                if constexpr (std::is_signed_v<T>)
                    return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
                else
                    return static_cast<std::uint64_t>(v);
            };
            if (values.stride == static_cast<std::ptrdiff_t>(sizeof(T))) {
                for (std::size_t i = begin; i < end; ++i) {
                    T v;
                    std::memcpy(&v, values.data + i * sizeof(T), sizeof v);
                    visit(i, as_unsigned(v));
                }
            } else {
                for (std::size_t i = begin; i < end; ++i) visit(i, as_unsigned(values.at<T>(i)));
            }
        }
    });
}

}  // namespace kavo
