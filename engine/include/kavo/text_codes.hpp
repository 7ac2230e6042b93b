// Codes of text columns in first-seen order, -1 for a missing value. The
// cells are opaque handles read by a caller-given function, so the text is
// read where it lies, without a copy.
#pragma once
#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "kavo/scratch_vector.hpp"
#include "kavo/text_view.hpp"

namespace kavo {

// Reads one cell (width 0: missing); must be safe to call from several
// threads at once. A cell is a non-null handle of an immutable value: equal
// handles, equal values.
using TextReader = TextView (*)(const void* cell);

struct TextColumn {
    const void* const* cells = nullptr;
    std::size_t rows = 0;
    std::ptrdiff_t stride = 1;  // in cells
};

using TextCodeVector = std::variant<ScratchVector<std::int8_t>, ScratchVector<std::int16_t>,
                                    ScratchVector<std::int32_t>, ScratchVector<std::int64_t>>;

struct TextCodes {
    TextCodeVector codes;                 // one per row
    ScratchVector<std::int64_t> first_rows;  // the row where each code first appears
};

// Each column's codes. Codes count 0, 1, ... in the order values first appear,
// or, `ascending`, in the order of the values' code points (Python's order of
// str). With `narrow`, the codes are written in the smallest signed type whose
// maximum is at least their count (widened as new values appear), else as
// int64. Columns run in parallel.
std::vector<TextCodes> number_texts(const std::vector<TextColumn>& columns, TextReader read, bool ascending,
                                    bool narrow);

// Whether `a` orders before `b` by code points, then by length.
bool text_less(const TextView& a, const TextView& b);

}  // namespace kavo
