/*
 * Finds which segments contain which, where a segment is a row of bits packed into 64-bit words.
 * One entry point picks for each queried segment the smallest larger segment that has the same
 * length, shares a tag and covers its bits. The other lists each containing pair among chosen
 * segments. Both check their arguments first, since the parallel loops then use offsets and
 * indices unchecked, and each task writes to a slot of its own.
 */
#include "kavo/bitmask.hpp"

#include <bitset>
#include <stdexcept>
#include <string>

#include "kavo/parallel.hpp"

namespace kavo {

namespace {

std::int64_t popcount(const std::uint64_t* row, std::size_t n_words) {
    std::int64_t count = 0;
    for (std::size_t k = 0; k < n_words; ++k) count += static_cast<std::int64_t>(std::bitset<64>(row[k]).count());
    return count;
}

// True when every bit set in inner is set in outer; stops at the first miss.
bool contains(const std::uint64_t* outer, const std::uint64_t* inner, std::size_t n_words) {
    // The mask keeps the bits that inner has and outer lacks: inner 0110 against outer 0100 leaves
    // 0010, a miss. An empty inner is contained in anything, and equal masks contain each other.
    for (std::size_t k = 0; k < n_words; ++k)
        if (inner[k] & ~outer[k]) return false;
    return true;
}

// Walks both lists together and moves on in the one with the smaller tag, so a match is found in
// one pass. This needs both lists in ascending order. An empty list shares nothing.
bool share_tag(const std::int64_t* a, const std::int64_t* a_end, const std::int64_t* b,
               const std::int64_t* b_end) {
    while (a != a_end && b != b_end) {
        if (*a == *b) return true;
        if (*a < *b)
            ++a;
        else
            ++b;
    }
    return false;
}

void check_inputs(const MatrixView<std::uint64_t>& words, Span<std::int64_t> lengths,
                  Span<std::int64_t> tag_offsets, Span<std::int64_t> tag_ids, Span<std::int64_t> queries) {
    const std::size_t n = words.rows;
    // The bit helpers step through a row with a plain pointer, which needs neighbouring words. A
    // matrix without words or rows is exempt because there is nothing to step through.
    if (words.cols > 0 && n > 0 && words.col_stride != 1)
        throw std::invalid_argument("segment_parents: mask words must be contiguous per segment");
    if (lengths.size != n) throw std::invalid_argument("segment_parents: one length per segment expected");
    // The tags of segment s lie from tag_offsets[s] up to, but not including, tag_offsets[s + 1],
    // so the last segment needs a closing entry. This check must come before the next one, which
    // reads entry n.
    if (tag_offsets.size != n + 1)
        throw std::invalid_argument("segment_parents: tag offsets must have one entry more than segments");
    if (tag_offsets[0] != 0 || tag_offsets[n] != static_cast<std::int64_t>(tag_ids.size))
        throw std::invalid_argument("segment_parents: tag offsets must span the tag ids");
    const std::int64_t capacity = static_cast<std::int64_t>(words.cols) * 64;
    for (std::size_t s = 0; s < n; ++s) {
        // With the first offset 0 and the last equal to the number of tags, offsets that never
        // decrease keep each range inside tag_ids.
        if (tag_offsets[s + 1] < tag_offsets[s])
            throw std::invalid_argument("segment_parents: tag offsets must not decrease");
        if (lengths[s] < 0 || lengths[s] > capacity)
            throw std::invalid_argument("segment_parents: mask length " + std::to_string(lengths[s]) +
                                        " does not fit the packed words");
    }
    for (std::size_t q = 0; q < queries.size; ++q)
        if (queries[q] < 0 || queries[q] >= static_cast<std::int64_t>(n))
            throw std::invalid_argument("segment_parents: query " + std::to_string(queries[q]) + " out of range");
}

}  // namespace

// Scans all segments for each query and keeps the best parent so far. The result follows the order
// of the queries, with -1 where no segment qualifies.
std::vector<std::int64_t> segment_parents(const MatrixView<std::uint64_t>& words, Span<std::int64_t> lengths,
                                          Span<std::int64_t> tag_offsets, Span<std::int64_t> tag_ids,
                                          Span<std::int64_t> queries) {
    check_inputs(words, lengths, tag_offsets, tag_ids, queries);
    const std::size_t n = words.rows;
    const std::size_t n_words = words.cols;
    auto row = [&](std::size_t s) { return &words.at(s, 0); };

    // Bit counts are taken once per segment, because each query compares against all of them.
    // Without mask words they stay 0, and no segment is then larger than another.
    std::vector<std::int64_t> sizes(n, 0);
    if (n_words > 0) parallel_for(n, [&](std::size_t s) { sizes[s] = popcount(row(s), n_words); }, 64);

    std::vector<std::int64_t> parents(queries.size, -1);
    parallel_for(
        queries.size,
        [&](std::size_t q) {
            const std::size_t child = static_cast<std::size_t>(queries[q]);
            const std::int64_t* child_tags = tag_ids.data + tag_offsets[child];
            const std::int64_t* child_tags_end = tag_ids.data + tag_offsets[child + 1];
            std::int64_t best = -1;
            std::int64_t best_size = 0;
            // The size test also rules out the child itself and segments with an identical mask.
            // With a child of 5 bits and fitting candidates of 9, 7 and 7, the first 7 replaces
            // the 9 and the second changes nothing, so the lower index wins a tie.
            for (std::size_t c = 0; c < n; ++c) {
                // A candidate can only replace the current parent by being strictly smaller.
                if (sizes[c] <= sizes[child] || (best >= 0 && sizes[c] >= best_size)) continue;
                // The remaining tests run from cheap to costly: one comparison, then the short tag
                // lists, then the words of both masks. A segment without tags fails the second and
                // gets no parent.
                if (lengths[c] != lengths[child]) continue;
                if (!share_tag(child_tags, child_tags_end, tag_ids.data + tag_offsets[c],
                               tag_ids.data + tag_offsets[c + 1]))
                    continue;
                if (!contains(row(c), row(child), n_words)) continue;
                best = static_cast<std::int64_t>(c);
                best_size = sizes[c];
            }
            parents[q] = best;
        },
        4);
    return parents;
}

// Gives pairs of (outer, inner) segment numbers. Size plays no part, so two segments with equal
// masks appear in both directions.
std::vector<std::pair<std::int64_t, std::int64_t>> containing_pairs(const MatrixView<std::uint64_t>& words,
                                                                    Span<std::int64_t> order) {
    if (words.cols > 0 && words.rows > 0 && words.col_stride != 1)
        throw std::invalid_argument("containing_pairs: mask words must be contiguous per segment");
    for (const std::int64_t s : order)
        if (s < 0 || s >= static_cast<std::int64_t>(words.rows))
            throw std::invalid_argument("containing_pairs: segment " + std::to_string(s) + " out of range");
    auto row = [&](std::int64_t s) { return &words.at(static_cast<std::size_t>(s), 0); };
    // A list per outer position lets tasks append without a lock and keeps the result independent
    // of their timing.
    std::vector<std::vector<std::pair<std::int64_t, std::int64_t>>> per_outer(order.size);
    parallel_for(
        order.size,
        [&](std::size_t a) {
            // Positions are compared, not segment numbers, so a segment listed twice in order
            // pairs with itself.
            for (std::size_t b = 0; b < order.size; ++b)
                if (b != a && contains(row(order[a]), row(order[b]), words.cols)) per_outer[a].emplace_back(order[a], order[b]);
        },
        4);
    std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
    // Pairs follow the outer segment's position in order, then the inner one's.
    for (const auto& found : per_outer) pairs.insert(pairs.end(), found.begin(), found.end());
    return pairs;
}

}  // namespace kavo
