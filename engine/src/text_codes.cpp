#include "kavo/text_codes.hpp"

#include <algorithm>
#include <cstring>

#include "kavo/float_hash.hpp"
#include "kavo/parallel.hpp"
#include "kavo/scratch_vector.hpp"
#include "kavo/text_table.hpp"

namespace kavo {

namespace {

std::uint32_t code_point(const TextView& key, std::size_t i) {
    if (key.width == 1) return static_cast<unsigned char>(key.data[i]);
    if (key.width == 2) {
        std::uint16_t unit;
        std::memcpy(&unit, key.data + 2 * i, 2);
        return unit;
    }
    std::uint32_t unit;
    std::memcpy(&unit, key.data + 4 * i, 4);
    return unit;
}

// Codes by handle: one handle is one value, and columns mostly repeat a few
// handles per value, so most cells skip reading the text. A column whose
// cells are mostly distinct objects stops adding handles past a bound.
class HandleCodes {
public:
    explicit HandleCodes(std::size_t rows) : limit_(std::max<std::size_t>(rows / 4, 1024)), slots_(1024) {}

    // The code of `handle`, or -2 when it was not seen; `slot` is where to add it.
    std::int64_t find(const void* handle, std::size_t& slot) const {
        const std::size_t mask = slots_.size() - 1;
        for (slot = mix64(reinterpret_cast<std::uintptr_t>(handle)) & mask;; slot = (slot + 1) & mask) {
            if (slots_[slot].handle == handle) return slots_[slot].code;
            if (slots_[slot].handle == nullptr) return -2;
        }
    }

    void add(const void* handle, std::size_t slot, std::int64_t code) {
        if (count_ >= limit_) return;
        slots_[slot] = {handle, code};
        if (2 * ++count_ > slots_.size()) grow();
    }

private:
    struct Entry {
        const void* handle = nullptr;
        std::int64_t code = -1;
    };

    void grow() {
        ScratchVector<Entry> old(slots_.size() * 2);
        old.swap(slots_);
        const std::size_t mask = slots_.size() - 1;
        for (const Entry& entry : old) {
            if (entry.handle == nullptr) continue;
            std::size_t slot = mix64(reinterpret_cast<std::uintptr_t>(entry.handle)) & mask;
            while (slots_[slot].handle != nullptr) slot = (slot + 1) & mask;
            slots_[slot] = entry;
        }
    }

    std::size_t limit_;
    std::size_t count_ = 0;
    ScratchVector<Entry> slots_;
};

// Renumbers the codes of a column in ascending order of their values.
void sort_codes(const TextColumn& column, const ScratchVector<TextView>& keys, ScratchVector<std::int64_t>& first_rows) {
    ScratchVector<std::int64_t> order(keys.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = static_cast<std::int64_t>(k);
    std::sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
        return text_less(keys[static_cast<std::size_t>(a)], keys[static_cast<std::size_t>(b)]);
    });
    ScratchVector<std::int64_t> rank(order.size()), sorted_rows(order.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
        rank[static_cast<std::size_t>(order[k])] = static_cast<std::int64_t>(k);
        sorted_rows[k] = first_rows[static_cast<std::size_t>(order[k])];
    }
    for (std::size_t r = 0; r < column.rows; ++r)
        if (column.codes[r] >= 0) column.codes[r] = rank[static_cast<std::size_t>(column.codes[r])];
    first_rows.swap(sorted_rows);
}

ScratchVector<std::int64_t> number_column(const TextColumn& column, TextReader read, bool ascending) {
    ScratchVector<TextView> keys;
    ScratchVector<std::int64_t> first_rows;
    TextTable table(keys);
    HandleCodes seen(column.rows);
    for (std::size_t r = 0; r < column.rows; ++r) {
        const void* cell = column.cells[static_cast<std::ptrdiff_t>(r) * column.stride];
        std::size_t slot = 0;
        std::int64_t code = cell == nullptr ? -1 : seen.find(cell, slot);
        if (code == -2) {
            const TextView key = read(cell);
            code = key.width == 0 ? -1 : table.code_of(key);
            seen.add(cell, slot, code);
            if (code >= 0 && static_cast<std::size_t>(code) == first_rows.size())
                first_rows.push_back(static_cast<std::int64_t>(r));
        }
        column.codes[r] = code;
    }
    if (ascending) sort_codes(column, keys, first_rows);
    return first_rows;
}

}  // namespace

bool text_less(const TextView& a, const TextView& b) {
    const std::size_t a_length = a.bytes / a.width, b_length = b.bytes / b.width;
    const std::size_t common = std::min(a_length, b_length);
    if (a.width == 1 && b.width == 1) {
        const int order = std::memcmp(a.data, b.data, common);
        if (order != 0) return order < 0;
    } else {
        for (std::size_t i = 0; i < common; ++i) {
            const std::uint32_t x = code_point(a, i), y = code_point(b, i);
            if (x != y) return x < y;
        }
    }
    return a_length < b_length;
}

std::vector<ScratchVector<std::int64_t>> number_texts(const std::vector<TextColumn>& columns, TextReader read,
                                                      bool ascending) {
    std::vector<ScratchVector<std::int64_t>> first_rows(columns.size());
    parallel_for(columns.size(), [&](std::size_t k) { first_rows[k] = number_column(columns[k], read, ascending); });
    return first_rows;
}

}  // namespace kavo
