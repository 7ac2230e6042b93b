// Segment masks packed 64 rows to a word, compared many at a time.
#pragma once
#include <cstdint>
#include <utility>
#include <vector>

#include "kavo/span.hpp"

namespace kavo {

// Parent of each queried segment: the smallest segment that shares a tag
// with it, holds strictly more rows and every one of its rows; ties go to
// the lower index. -1 where no segment qualifies.
//
// words:       one row of packed mask bits per segment (bits past a mask's
//              length are zero); columns must be contiguous.
// lengths:     rows of each mask; masks of different lengths never contain
//              one another.
// tag_offsets: segment s owns tag_ids[tag_offsets[s] .. tag_offsets[s+1]),
//              sorted ascending.
// queries:     indices of the segments whose parent is wanted.
std::vector<std::int64_t> segment_parents(const MatrixView<std::uint64_t>& words,
                                          Span<std::int64_t> lengths,
                                          Span<std::int64_t> tag_offsets,
                                          Span<std::int64_t> tag_ids,
                                          Span<std::int64_t> queries);

// Every ordered pair of distinct segments (outer, inner) whose inner mask is
// contained in the outer one, segments taken in `order` (indices into the
// rows of `words`): outer in that order, and for each outer the inner ones
// in that order. Identical masks give both pairs.
std::vector<std::pair<std::int64_t, std::int64_t>> containing_pairs(const MatrixView<std::uint64_t>& words,
                                                                    Span<std::int64_t> order);

}  // namespace kavo
