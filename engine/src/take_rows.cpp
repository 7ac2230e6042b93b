#include "kavo/take_rows.hpp"

#include <algorithm>
#include <stdexcept>

#include "kavo/parallel.hpp"

namespace kavo {

namespace {

constexpr std::size_t kRowsPerUnit = 1 << 16;

}  // namespace

void take_rows(const std::vector<NumberColumn>& columns, Span<std::int64_t> positions,
               const std::vector<unsigned char*>& outputs) {
    if (outputs.size() != columns.size()) throw std::invalid_argument("one output per column expected");
    if (columns.empty()) return;
    const auto rows = static_cast<std::int64_t>(columns.front().rows);
    for (const auto& column : columns)
        if (static_cast<std::int64_t>(column.rows) != rows) throw std::invalid_argument("columns of unequal length");
    for (const auto position : positions)
        if (position < -rows || position >= rows) throw std::invalid_argument("a position outside the columns");
    const std::size_t blocks = (positions.size + kRowsPerUnit - 1) / kRowsPerUnit;
    parallel_for(columns.size() * blocks, [&](std::size_t unit) {
        const NumberColumn& column = columns[unit / blocks];
        const std::size_t first = (unit % blocks) * kRowsPerUnit;
        const std::size_t last = std::min(positions.size, first + kRowsPerUnit);
        with_number_type(column.type, [&](auto tag) {
            using T = decltype(tag);
            T* out = reinterpret_cast<T*>(outputs[unit / blocks]);
            for (std::size_t i = first; i < last; ++i) {
                const std::int64_t position = positions[i];
                out[i] = column.at<T>(static_cast<std::size_t>(position < 0 ? position + rows : position));
            }
        });
    });
}

}  // namespace kavo
