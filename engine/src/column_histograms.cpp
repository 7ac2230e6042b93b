/*
 * Summarises number columns and counts how often keys or texts occur. For numbers, chunks of each
 * column are summarised in parallel and then merged into counts, range and number of distinct
 * whole values. For keys, each column is numbered by first appearance. The caller then supplies
 * one text per key in that same order, and keys whose texts are equal are merged. Both kinds of
 * lookup use open addressing in tables kept at most half full, so a probe soon meets a free slot.
 */
#include "kavo/column_histograms.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "kavo/chunks.hpp"
#include "kavo/float_hash.hpp"
#include "kavo/parallel.hpp"
#include "kavo/scratch_vector.hpp"

namespace kavo {

namespace {

// The distinct keys of a column while there are at most `limit` of them.
class FewKeys {
public:
    // The limit must stay below kSlots: in a full table the search for an unknown key would never
    // end.
    explicit FewKeys(std::size_t limit) : limit_(limit) {}

    // False once the keys would outnumber the limit.
    bool add(std::uint64_t key) {
        // The mask picks a slot because kSlots is a power of two.
        std::size_t slot = mix64(key) & (kSlots - 1);
        while (used_[slot]) {
            if (keys_[slot] == key) return true;
            slot = (slot + 1) & (kSlots - 1);
        }
        // Tested only after the search, so a known key is still accepted at the limit. With limit
        // 2, the keys 5, 8, 5 pass and a following 9 fails.
        if (size_ == limit_) return false;
        used_[slot] = true;
        keys_[slot] = key;
        ++size_;
        return true;
    }

    // Stops at the first key that does not fit and leaves the set partly merged, so it is of no
    // use for counting after a false.
    bool add_all(const FewKeys& other) {
        for (std::size_t slot = 0; slot < kSlots; ++slot)
            if (other.used_[slot] && !add(other.keys_[slot])) return false;
        return true;
    }

    std::size_t size() const { return size_; }

private:
    static constexpr std::size_t kSlots = 256;  // at least twice kMostDistinct
    std::size_t limit_;
    std::size_t size_ = 0;
    std::array<std::uint64_t, kSlots> keys_{};
    std::array<bool, kSlots> used_{};
};

struct ChunkSummary {
    std::int64_t missing = 0, below = 0, above = 0, finite = 0;
    // Starting from the opposite infinities lets the first finite value replace both bounds, and a
    // chunk without one changes nothing when merged.
    double lowest = std::numeric_limits<double>::infinity();
    double highest = -std::numeric_limits<double>::infinity();
    bool few = true;  // every finite value so far is whole, and they hold at most the limit's distinct keys
    FewKeys keys;

    explicit ChunkSummary(std::size_t limit) : keys(limit) {}

    void add_finite(double value, std::uint64_t key, bool whole) {
        ++finite;
        lowest = std::min(lowest, value);
        highest = std::max(highest, value);
        // Once false this stays false, and later values skip the key lookup.
        if (few) few = whole && keys.add(key);
    }
};

void summarise(const MatrixView<double>& column, std::size_t begin, std::size_t end, ChunkSummary& summary) {
    for (std::size_t r = begin; r < end; ++r) {
        const double value = column.at(r, 0);
        if (std::isnan(value)) {
            ++summary.missing;
        } else if (std::isinf(value)) {
            // Infinities are counted apart, so they reach neither the range nor the distinct keys.
            ++(value < 0 ? summary.below : summary.above);
        } else {
            summary.add_finite(value, value_bits(value), value == std::trunc(value));
        }
    }
}

void summarise(const MatrixView<std::int64_t>& column, std::size_t begin, std::size_t end, ChunkSummary& summary) {
    for (std::size_t r = begin; r < end; ++r) {
        const std::int64_t value = column.at(r, 0);
        // The key keeps all 64 bits while the range goes through double, which cannot hold each
        // integer past 2^53. So 2^53 and 2^53 + 1 still count as two distinct values.
        summary.add_finite(static_cast<double>(value), static_cast<std::uint64_t>(value), true);
    }
}

void summarise(const MatrixView<std::uint8_t>& column, std::size_t begin, std::size_t end, ChunkSummary& summary) {
    for (std::size_t r = begin; r < end; ++r) {
        // Any nonzero byte counts as 1, so at most two keys arise.
        const bool value = column.at(r, 0) != 0;
        summary.add_finite(value ? 1.0 : 0.0, value ? 1 : 0, true);
    }
}

std::size_t rows_of(const NumberColumn& column) {
    return std::visit([](const auto& view) { return view.rows; }, column);
}

// The summary of one column from its chunks, merged in chunk order.
NumberSummary merged(const ChunkSummary* chunk, const ChunkSummary* end, std::size_t limit) {
    ChunkSummary total(limit);
    for (; chunk != end; ++chunk) {
        total.missing += chunk->missing;
        total.below += chunk->below;
        total.above += chunk->above;
        total.finite += chunk->finite;
        total.lowest = std::min(total.lowest, chunk->lowest);
        total.highest = std::max(total.highest, chunk->highest);
        // Chunks can each be within the limit while their union is not: with limit 127, two chunks
        // of 100 different keys end with few false.
        total.few = total.few && chunk->few && total.keys.add_all(chunk->keys);
    }
    NumberSummary summary;
    summary.missing = total.missing;
    summary.below = total.below;
    summary.above = total.above;
    summary.finite = total.finite;
    // Without a finite value the bounds keep their defaults, and the infinities used as starting
    // points do not leak out.
    if (total.finite > 0) {
        summary.minimum = total.lowest;
        summary.maximum = total.highest;
    }
    // The mark -1 covers both a value that is not whole and too many distinct keys. A column
    // without finite values gets 0.
    summary.distinct = total.few ? static_cast<std::int64_t>(total.keys.size()) : -1;
    return summary;
}

// Numbers keys by first appearance: open addressing over (hash, number) slots.
class Numbering {
public:
    // The number of slots starts as a power of two and doubles, which the masking in the probes
    // relies on.
    Numbering() : slots_(64) {}

    // The number of the key with this hash for which same(number) holds, and
    // whether it is new; a new key takes the next number.
    template <typename Same>
    std::pair<std::size_t, bool> find_or_add(std::uint64_t hash, Same same) {
        // Stored hashes are compared before same, so the costlier test runs only on equal hashes.
        // Reaching a free slot proves the key is new, because slots are never emptied.
        std::size_t slot = hash & (slots_.size() - 1);
        for (; slots_[slot].number >= 0; slot = (slot + 1) & (slots_.size() - 1))
            if (slots_[slot].hash == hash && same(static_cast<std::size_t>(slots_[slot].number)))
                return {static_cast<std::size_t>(slots_[slot].number), false};
        const std::size_t number = size_++;
        slots_[slot] = Slot{hash, static_cast<std::int64_t>(number)};
        // Growing comes after the insert: the 33rd key in 64 slots makes 66 > 64 and doubles the
        // table. Numbers do not change, so the one returned stays valid.
        if (size_ * 2 > slots_.size()) grow();
        return {number, true};
    }

private:
    struct Slot {
        std::uint64_t hash = 0;
        // A negative number marks a free slot.
        std::int64_t number = -1;
    };

    void grow() {
        ScratchVector<Slot> slots(slots_.size() * 2);
        for (const Slot& old : slots_) {
            if (old.number < 0) continue;
            // The wider mask can change the slot, so each entry is placed anew from its stored
            // hash. The entries are known to differ, and no comparison is needed.
            std::size_t slot = old.hash & (slots.size() - 1);
            while (slots[slot].number >= 0) slot = (slot + 1) & (slots.size() - 1);
            slots[slot] = old;
        }
        slots_ = std::move(slots);
    }

    ScratchVector<Slot> slots_;  // at least twice as many as the numbers
    std::size_t size_ = 0;
};

// Runs through the rows in order on one thread. A key's number is also its index in keys, counts
// and first_rows, so the three lists must grow together.
FirstSeen first_seen(const MatrixView<std::uint64_t>& column) {
    FirstSeen seen;
    Numbering numbering;
    for (std::size_t row = 0; row < column.rows; ++row) {
        const std::uint64_t key = column.at(row, 0);
        // mix64 is one-to-one, so equal hashes are equal keys
        const auto [number, added] = numbering.find_or_add(mix64(key), [](std::size_t) { return true; });
        if (added) {
            seen.keys.push_back(key);
            seen.counts.push_back(1);
            seen.first_rows.push_back(static_cast<std::int64_t>(row));
        } else {
            ++seen.counts[number];
        }
    }
    return seen;
}

// Keys come in first-seen order, so the first key of a text holds the text's first row.
FirstSeen merged_texts(const FirstSeen& seen, const ScratchVector<TextView>& texts) {
    FirstSeen merged;
    // Leads from a text's number to the key that introduced it, so a new text can be compared with
    // the stored one. Equal hashes alone do not prove equal texts.
    ScratchVector<std::size_t> first_key;  // per text number
    Numbering numbering;
    for (std::size_t k = 0; k < seen.keys.size(); ++k) {
        const TextView& text = texts[k];
        // A key whose text has width 0 is left out, and its count goes with it.
        if (text.width == 0) continue;
        const auto [number, added] =
            numbering.find_or_add(text_hash(text), [&](std::size_t n) { return same_text(texts[first_key[n]], text); });
        if (added) {
            first_key.push_back(k);
            merged.keys.push_back(seen.keys[k]);
            merged.counts.push_back(seen.counts[k]);
            merged.first_rows.push_back(seen.first_rows[k]);
        } else {
            // Keys with counts 3, 1, 2 and texts a, b, a give the counts 5 and 1.
            merged.counts[number] += seen.counts[k];
        }
    }
    return merged;
}

}  // namespace

std::vector<NumberSummary> number_summaries(const std::vector<NumberColumn>& columns, std::size_t most_distinct) {
    // The cap keeps the fixed table of FewKeys at most half full.
    if (most_distinct > kMostDistinct) throw std::invalid_argument("most_distinct: at most 127");
    // every (column, chunk) is a unit, so one long column still spreads over the pool
    std::vector<std::size_t> first_unit(columns.size() + 1, 0);
    for (std::size_t c = 0; c < columns.size(); ++c)
        first_unit[c + 1] = first_unit[c] + chunk_count(rows_of(columns[c]));
    std::vector<ChunkSummary> chunks(first_unit.back(), ChunkSummary(most_distinct));
    parallel_for(chunks.size(), [&](std::size_t unit) {
        // Finds the column of a unit from the running totals. Columns of 3, 0 and 2 chunks give 0,
        // 3, 3, 5; for unit 3 the first larger entry is at index 3, so the column is 2 and the one
        // without rows is passed over.
        const auto after = std::upper_bound(first_unit.begin(), first_unit.end(), unit);
        const auto c = static_cast<std::size_t>(after - first_unit.begin()) - 1;
        // The unit's position within its column, times the chunk length, gives its first row.
        const std::size_t begin = (unit - first_unit[c]) * kChunkRows;
        std::visit(
            [&](const auto& view) { summarise(view, begin, std::min(view.rows, begin + kChunkRows), chunks[unit]); },
            columns[c]);
    });
    std::vector<NumberSummary> summaries(columns.size());
    for (std::size_t c = 0; c < columns.size(); ++c)
        summaries[c] = merged(chunks.data() + first_unit[c], chunks.data() + first_unit[c + 1], most_distinct);
    return summaries;
}

// Columns run in parallel but each stays within one task, since numbering by first appearance
// depends on row order.
std::vector<FirstSeen> first_seen(const std::vector<MatrixView<std::uint64_t>>& columns) {
    std::vector<FirstSeen> results(columns.size());
    parallel_for(columns.size(), [&](std::size_t c) { results[c] = first_seen(columns[c]); });
    return results;
}

// Expects the result of first_seen for the same columns, with texts[c][k] belonging to key k of
// column c.
std::vector<FirstSeen> text_counts(const std::vector<FirstSeen>& seen,
                                   const std::vector<ScratchVector<TextView>>& texts) {
    // The sizes are checked before the tasks start, because merged_texts indexes the texts by key
    // number without a check.
    if (texts.size() != seen.size()) throw std::invalid_argument("texts: one list per column expected");
    for (std::size_t c = 0; c < seen.size(); ++c)
        if (texts[c].size() != seen[c].keys.size()) throw std::invalid_argument("texts: one text per key expected");
    std::vector<FirstSeen> results(seen.size());
    parallel_for(seen.size(), [&](std::size_t c) { results[c] = merged_texts(seen[c], texts[c]); });
    return results;
}

}  // namespace kavo
