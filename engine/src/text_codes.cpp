#include "kavo/text_codes.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>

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
template <typename Code>
void sort_codes(ScratchVector<Code>& codes, const ScratchVector<TextView>& keys,
                ScratchVector<std::int64_t>& first_rows) {
    ScratchVector<std::int64_t> order(keys.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = static_cast<std::int64_t>(k);
    std::sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
        return text_less(keys[static_cast<std::size_t>(a)], keys[static_cast<std::size_t>(b)]);
    });
    ScratchVector<Code> rank(order.size());
    ScratchVector<std::int64_t> sorted_rows(order.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
        rank[static_cast<std::size_t>(order[k])] = static_cast<Code>(k);
        sorted_rows[k] = first_rows[static_cast<std::size_t>(order[k])];
    }
    for (Code& code : codes)
        if (code >= 0) code = rank[static_cast<std::size_t>(code)];
    first_rows.swap(sorted_rows);
}

// The codes of one column's cells, row by row.
class ColumnNumbering {
public:
    ColumnNumbering(const TextColumn& column, TextReader read)
        : column_(column), read_(read), table_(keys_), seen_(column.rows) {}

    // The code of row `r`; asking again for a row gives the same code.
    std::int64_t code_at(std::size_t r) {
        const void* cell = column_.cells[static_cast<std::ptrdiff_t>(r) * column_.stride];
        std::size_t slot = 0;
        std::int64_t code = cell == nullptr ? -1 : seen_.find(cell, slot);
        if (code == -2) {
            const TextView key = read_(cell);
            code = key.width == 0 ? -1 : table_.code_of(key);
            seen_.add(cell, slot, code);
            if (code >= 0 && static_cast<std::size_t>(code) == first_rows.size())
                first_rows.push_back(static_cast<std::int64_t>(r));
        }
        return code;
    }

    const ScratchVector<TextView>& keys() const { return keys_; }

    ScratchVector<std::int64_t> first_rows;

private:
    const TextColumn& column_;
    TextReader read_;
    ScratchVector<TextView> keys_;
    TextTable table_;
    HandleCodes seen_;
};

template <typename Code>
struct WiderCode;
template <>
struct WiderCode<std::int8_t> {
    using type = std::int16_t;
};
template <>
struct WiderCode<std::int16_t> {
    using type = std::int32_t;
};
template <>
struct WiderCode<std::int32_t> {
    using type = std::int64_t;
};

// Writes the codes from row `from` on; past the count `Code` holds, the rows
// written so far move to the next wider type, which takes the rest.
template <typename Code>
TextCodeVector write_codes(ColumnNumbering& numbering, ScratchVector<Code> codes, std::size_t from) {
    constexpr std::int64_t most = std::numeric_limits<Code>::max();
    for (std::size_t r = from; r < codes.size(); ++r) {
        const std::int64_t code = numbering.code_at(r);
        if constexpr (!std::is_same_v<Code, std::int64_t>) {
            if (code >= most) {
                ScratchVector<typename WiderCode<Code>::type> wider(codes.size());
                std::copy(codes.begin(), codes.begin() + static_cast<std::ptrdiff_t>(r), wider.begin());
                ScratchVector<Code>().swap(codes);
                return write_codes(numbering, std::move(wider), r);
            }
        }
        codes[r] = static_cast<Code>(code);
    }
    return codes;
}

TextCodes number_column(const TextColumn& column, TextReader read, bool ascending, bool narrow) {
    ColumnNumbering numbering(column, read);
    TextCodes result;
    result.codes = narrow ? write_codes(numbering, ScratchVector<std::int8_t>(column.rows), 0)
                          : write_codes(numbering, ScratchVector<std::int64_t>(column.rows), 0);
    result.first_rows.swap(numbering.first_rows);
    if (ascending)
        std::visit([&](auto& codes) { sort_codes(codes, numbering.keys(), result.first_rows); }, result.codes);
    return result;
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

std::vector<TextCodes> number_texts(const std::vector<TextColumn>& columns, TextReader read, bool ascending,
                                    bool narrow) {
    std::vector<TextCodes> numbered(columns.size());
    parallel_for(columns.size(),
                 [&](std::size_t k) { numbered[k] = number_column(columns[k], read, ascending, narrow); });
    return numbered;
}

}  // namespace kavo
