// Codes of text columns in first-seen order, -1 for a missing value. The
// cells are opaque handles read by a caller-given function, so the text is
// read where it lies, without a copy.
#pragma once
#include <cstddef>
#include <cstdint>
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
    std::ptrdiff_t stride = 1;     // in cells
    std::int64_t* codes = nullptr;  // rows entries, written by number_texts
};

// Writes each column's codes and returns, per column, the row where each
// code first appears. Codes count 0, 1, ... in the order values first appear,
// or, `ascending`, in the order of the values' code points (Python's order of
// str). Columns run in parallel.
std::vector<ScratchVector<std::int64_t>> number_texts(const std::vector<TextColumn>& columns, TextReader read,
                                                      bool ascending);

// Whether `a` orders before `b` by code points, then by length.
bool text_less(const TextView& a, const TextView& b);

}  // namespace kavo
