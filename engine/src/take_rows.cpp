#include "kavo/take_rows.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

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

void check_index(const IndexedColumn& column) {
    if (!column.indexed) return;
    const auto rows = static_cast<std::int64_t>(column.values.rows);
    bool inside = true;
    with_number_type(column.index.type, [&](auto tag) {
        for (std::size_t r = 0; r < column.index.rows && inside; ++r) {
            const auto at = static_cast<std::int64_t>(column.index.at<decltype(tag)>(r));
            inside = at >= -rows && at < rows;
        }
    });
    if (!inside) throw std::invalid_argument("an index outside its column");
}

void take_rows_as(const IndexedColumn& column, std::size_t first, std::size_t last, NumberColumn::Type out_type,
                  unsigned char* out) {
    if (first > last || last > column.rows()) throw std::invalid_argument("row range outside the column");
    std::vector<std::size_t> positions;
    if (column.indexed) {
        const auto rows = static_cast<std::int64_t>(column.values.rows);
        positions.resize(last - first);
        with_number_type(column.index.type, [&](auto tag) {
            for (std::size_t r = first; r < last; ++r) {
                const auto at = static_cast<std::int64_t>(column.index.at<decltype(tag)>(r));
                positions[r - first] = static_cast<std::size_t>(at < 0 ? at + rows : at);
            }
        });
    }
    with_number_type(column.values.type, [&](auto value_tag) {
        using T = decltype(value_tag);
        with_number_type(out_type, [&](auto out_tag) {
            using Out = decltype(out_tag);
            Out* cells = reinterpret_cast<Out*>(out);
            if (column.indexed)
                for (std::size_t r = 0; r < positions.size(); ++r)
                    cells[r] = static_cast<Out>(column.values.at<T>(positions[r]));
            else
                for (std::size_t r = first; r < last; ++r) cells[r - first] = static_cast<Out>(column.values.at<T>(r));
        });
    });
}

}  // namespace kavo
