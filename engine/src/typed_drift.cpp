/*
 * Gives the two sides of each feature integer keys in one shared numbering, then works out, for
 * each class of keys, what share of a side's rows falls in each target class. Continuous input is
 * binned at quantiles of both sides pooled, plain values are numbered by distinct value, and codes
 * go through a table into the union of categories. All three routes end in the same key structure,
 * whose seen flags must be set by both sides before the keys are compacted into classes.
 * Per-column distances and category shares are separate entry points, the latter reusing the union
 * keys. Parallel units write only their own result slot, so they need no lock.
 */
#include "kavo/typed_drift.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "kavo/binning.hpp"
#include "kavo/float_hash.hpp"
#include "kavo/parallel.hpp"

namespace kavo {

namespace {

// A feature's values on one side as keys 0 .. key_count-1, and key_count for a
// missing value; `seen[key]` marks the keys either side holds.
using Key = std::uint32_t;

struct FeatureKeys {
    std::vector<Key> first, second;
    std::size_t key_count = 0;
    std::vector<std::uint8_t> seen;  // key_count + 1 flags

    // The count itself serves as the missing key, so it has to fit in Key, and seen gets one flag
    // more than there are ordinary keys. With a count of 3, values use keys 0 to 2, missing is 3
    // and seen has 4 flags.
    explicit FeatureKeys(std::size_t count) : key_count(count), seen(count + 1, 0) {
        if (count >= std::numeric_limits<Key>::max()) throw std::invalid_argument("too many categories");
    }
};

// The category of every row of one side in the numbering of both sides.
template <typename Code>
void union_keys_of(Span<Code> codes, Span<std::int64_t> to_union, FeatureKeys& keys, std::vector<Key>& out) {
    out.resize(codes.size);
    const auto missing = static_cast<Key>(keys.key_count);
    for (std::size_t i = 0; i < codes.size; ++i) {
        const std::int64_t code = codes[i];
        Key key = missing;
        // A negative code means a missing value and keeps the missing key. The sign test also has
        // to come before the cast to an unsigned index below.
        if (code >= 0) {
            if (static_cast<std::size_t>(code) >= to_union.size) throw std::invalid_argument("code beyond its categories");
            const std::int64_t shared = to_union[static_cast<std::size_t>(code)];
            // A shared number equal to key_count would pass for a missing value, and a larger one
            // would index past the end of seen.
            if (shared < 0 || static_cast<std::size_t>(shared) >= keys.key_count)
                throw std::invalid_argument("category number out of range");
            key = static_cast<Key>(shared);
        }
        out[i] = key;
        // Flags are only ever set, so the two sides can be keyed in either order and seen ends up
        // as their union.
        keys.seen[key] = 1;
    }
}

// The visit settles the code type once per column, so the row loop runs on a concrete span type.
void union_keys(const Codes& codes, Span<std::int64_t> to_union, FeatureKeys& keys, std::vector<Key>& out) {
    std::visit([&](const auto& span) { union_keys_of(span, to_union, keys, out); }, codes);
}

// Puts the order statistic of every rank in [first, last) (ascending) at its
// position among keys[low, high), which hold exactly those ranks' candidates.
void select_ranks(std::vector<std::uint64_t>& keys, std::size_t low, std::size_t high, const std::size_t* first,
                  const std::size_t* last) {
    if (first == last) return;
    const std::size_t* middle = first + (last - first) / 2;
    // After this call nothing left of *middle is greater and nothing right of it is smaller, so
    // each half can be searched alone. For ranks 2, 5, 9 among 12 keys, 5 is placed first, then 2
    // within [0, 5) and 9 within [6, 12). Ranks must be distinct, or the right half would be asked
    // for a position before its start.
    std::nth_element(keys.begin() + static_cast<std::ptrdiff_t>(low), keys.begin() + static_cast<std::ptrdiff_t>(*middle),
                     keys.begin() + static_cast<std::ptrdiff_t>(high));
    select_ranks(keys, low, *middle, first, middle);
    select_ranks(keys, *middle + 1, high, middle + 1, last);
}

// Order statistics of the present values of both sides, found through buckets of
// the values' order keys by their top bits: one pass counts the buckets, a
// second gathers the few buckets holding a wanted rank, and only those are searched.
class OrderStatistics {
public:
    // Counting into bucket + 1 lets the running sum turn counts into starts: counts 2, 0, 3 become
    // 0, 2, 2, 5, the last entry being the total. Only pointers to the two views are kept, so both
    // must outlive this object.
    OrderStatistics(const MatrixView<double>& first, const MatrixView<double>& second)
        : sides_{&first, &second}, start_(kBuckets + 1, 0) {
        for_each_key([&](std::uint64_t key) { ++start_[bucket(key) + 1]; });
        for (std::size_t b = 0; b < kBuckets; ++b) start_[b + 1] += start_[b];
    }

    std::size_t size() const { return start_.back(); }

    // Makes kth(rank) answer for every rank given (in any order, repeats allowed).
    void select(std::vector<std::size_t> ranks) {
        std::sort(ranks.begin(), ranks.end());
        ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
        std::vector<std::int32_t> slot_of(kBuckets, -1);
        std::vector<std::size_t> bucket_of_rank(ranks.size());
        std::vector<std::vector<std::uint64_t>> gathered;
        for (std::size_t i = 0; i < ranks.size(); ++i) {
            // Finds the last bucket starting at or before the rank, which steps over empty
            // buckets: with starts 0, 2, 2, 5, rank 2 lands in bucket 2, not in the empty bucket
            // 1. Each rank must be below size(), or the result would lie past the last bucket.
            const auto b = static_cast<std::size_t>(std::upper_bound(start_.begin(), start_.end(), ranks[i]) -
                                                    start_.begin()) - 1;
            bucket_of_rank[i] = b;
            if (slot_of[b] < 0) {
                slot_of[b] = static_cast<std::int32_t>(gathered.size());
                gathered.emplace_back();
                gathered.back().reserve(start_[b + 1] - start_[b]);
            }
        }
        for_each_key([&](std::uint64_t key) {
            const auto slot = slot_of[bucket(key)];
            if (slot >= 0) gathered[static_cast<std::size_t>(slot)].push_back(key);
        });
        // Replaces whatever an earlier select prepared; ranks_ stays sorted because kth searches
        // it by bisection.
        ranks_ = ranks;
        values_.resize(ranks.size());
        // Ranks ascend, so those sharing a bucket are adjacent and each bucket is searched once
        // for its whole run [i, j).
        for (std::size_t i = 0; i < ranks.size();) {
            const auto b = bucket_of_rank[i];
            auto& keys = gathered[static_cast<std::size_t>(slot_of[b])];
            std::vector<std::size_t> local;  // the ranks within the bucket
            std::size_t j = i;
            // A bucket's keys are gathered from position 0, so its start is subtracted: rank 4 in
            // a bucket starting at 2 is local rank 2.
            for (; j < ranks.size() && bucket_of_rank[j] == b; ++j) local.push_back(ranks[j] - start_[b]);
            select_ranks(keys, 0, keys.size(), local.data(), local.data() + local.size());
            for (std::size_t k = i; k < j; ++k) values_[k] = from_order_key(keys[local[k - i]]);
            i = j;
        }
    }

    // Valid only for ranks passed to the latest select, since the search does not check that it
    // found an exact match.
    double kth(std::size_t rank) const {
        return values_[static_cast<std::size_t>(std::lower_bound(ranks_.begin(), ranks_.end(), rank) - ranks_.begin())];
    }

private:
    // A shift of 48 keeps the top 16 bits, giving 65536 buckets. Shifting preserves order, so a
    // key in a lower bucket is smaller than any key in a higher one, which the rank arithmetic
    // relies on.
    static constexpr int kShift = 48;
    static constexpr std::size_t kBuckets = std::size_t{1} << (64 - kShift);
    static std::size_t bucket(std::uint64_t key) { return static_cast<std::size_t>(key >> kShift); }

    template <typename Visit>
    void for_each_key(Visit visit) const {
        for (const auto* side : sides_)
            for (std::size_t r = 0; r < side->rows; ++r) {
                const double value = side->at(r, 0);
                // NaN is skipped in both passes, so the bucket counts and the gathered keys agree
                // and size() covers present values only.
                if (!std::isnan(value)) visit(order_key(value));
            }
    }

    const MatrixView<double>* sides_[2];
    std::vector<std::size_t> start_;  // start_[b]: present values in the buckets before b
    std::vector<std::size_t> ranks_;
    std::vector<double> values_;
};

std::vector<double> quantile_cuts(const MatrixView<double>& first, const MatrixView<double>& second,
                                  Span<double> levels) {
    OrderStatistics present(first, second);
    std::vector<std::size_t> wanted;  // the ranks the quantiles read, found by a dry run
    // The placeholder 0.0 only feeds a result that is thrown away. This works as long as the ranks
    // read depend on the size and levels alone, not on the values returned.
    linear_quantiles(present.size(), levels, [&](std::size_t k) {
        wanted.push_back(k);
        return 0.0;
    });
    present.select(std::move(wanted));
    return linear_quantiles(present.size(), levels, [&](std::size_t k) { return present.kth(k); });
}

// The key is the number of cuts at or below the value: with cuts 10 and 20, 5 gets 0, 10 gets 1
// and 25 gets 2. Keys therefore run from 0 to cuts.size(), and key_count must be cuts.size() + 1
// to keep the missing key apart. Both branches give the same key. Equal cuts leave a bin empty,
// which class_of_keys later drops.
void bins_of(const MatrixView<double>& values, const std::vector<double>& cuts, FeatureKeys& keys,
             std::vector<Key>& out) {
    out.resize(values.rows);
    const auto missing = static_cast<Key>(keys.key_count);
    const bool few_cuts = cuts.size() <= 32;  // counting them all beats a search that mispredicts
    for (std::size_t r = 0; r < values.rows; ++r) {
        const double value = values.at(r, 0);
        Key key = missing;
        if (!std::isnan(value)) {
            if (few_cuts) {
                key = 0;
                for (const double cut : cuts) key += cut <= value ? 1 : 0;
            } else {
                key = static_cast<Key>(std::upper_bound(cuts.begin(), cuts.end(), value) - cuts.begin());
            }
        }
        out[r] = key;
        keys.seen[key] = 1;
    }
}

// Distinct values by their bits (-0.0 folded into 0.0), numbered in order of
// first appearance through an open-addressing table that grows as they come.
class DistinctValues {
public:
    // The slot count must stay a power of two, because probing wraps with a mask of size - 1.
    DistinctValues() : slots_(64, kEmpty) {}

    Key number(double value) {
        const std::uint64_t bits = value_bits(value);
        // Linear probing from the hashed slot. It ends because the table is kept at most half
        // full, so an empty slot is always met.
        for (std::size_t slot = mix64(bits) & (slots_.size() - 1);; slot = (slot + 1) & (slots_.size() - 1)) {
            if (slots_[slot] == kEmpty) {
                // Keeps every number below kEmpty, which would otherwise read as a free slot.
                if (values_.size() >= std::numeric_limits<Key>::max() - 1) throw std::invalid_argument("too many values");
                slots_[slot] = static_cast<Key>(values_.size());
                values_.push_back(bits);
                // The 33rd distinct value doubles the 64 slots to 128. Numbers are indices into
                // values_, so growing moves slots but leaves numbers already handed out valid.
                if (2 * values_.size() > slots_.size()) grow();
                return static_cast<Key>(values_.size() - 1);
            }
            if (values_[slots_[slot]] == bits) return slots_[slot];
        }
    }

    // The rank of each value (by first appearance) in ascending order of value.
    std::vector<Key> ranks() const {
        // Sorts the numbers by value, then inverts that order. Values 5, 1, 3 sort as numbers 1,
        // 2, 0, giving ranks 2, 0, 1. NaN must not have been numbered, since it would break the
        // comparison; value_keys filters it out.
        std::vector<Key> order(values_.size());
        for (std::size_t k = 0; k < order.size(); ++k) order[k] = static_cast<Key>(k);
        std::sort(order.begin(), order.end(), [&](Key a, Key b) { return as_double(values_[a]) < as_double(values_[b]); });
        std::vector<Key> rank(values_.size());
        for (std::size_t k = 0; k < order.size(); ++k) rank[order[k]] = static_cast<Key>(k);
        return rank;
    }

    std::size_t size() const { return values_.size(); }

private:
    static constexpr Key kEmpty = std::numeric_limits<Key>::max();

    static double as_double(std::uint64_t bits) {
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }

    void grow() {
        std::vector<Key> slots(2 * slots_.size(), kEmpty);
        for (std::size_t k = 0; k < values_.size(); ++k) {
            // The stored values are distinct, so reinsertion needs only a free slot and no
            // equality test.
            std::size_t slot = mix64(values_[k]) & (slots.size() - 1);
            while (slots[slot] != kEmpty) slot = (slot + 1) & (slots.size() - 1);
            slots[slot] = static_cast<Key>(k);
        }
        slots_.swap(slots);
    }

    // Each slot holds an index into values_, or kEmpty.
    std::vector<Key> slots_;
    std::vector<std::uint64_t> values_;
};

// Each distinct value a key, in ascending order of value; missing values the key after them.
FeatureKeys value_keys(const ConceptFeature& feature) {
    DistinctValues distinct;
    // Stands in for a missing value until both sides are numbered, because the final missing key
    // is the distinct count, not known before then. DistinctValues never hands out this number.
    constexpr Key kUnnumbered = std::numeric_limits<Key>::max();
    std::vector<Key> first(feature.base_values.rows), second(feature.comparison_values.rows);
    auto number = [&](const MatrixView<double>& values, std::vector<Key>& out) {
        for (std::size_t r = 0; r < values.rows; ++r) {
            const double value = values.at(r, 0);
            out[r] = std::isnan(value) ? kUnnumbered : distinct.number(value);
        }
    };
    number(feature.base_values, first);
    number(feature.comparison_values, second);
    FeatureKeys keys(distinct.size());
    const auto rank = distinct.ranks();
    const auto missing = static_cast<Key>(keys.key_count);
    for (auto* side : {&first, &second})
        for (auto& key : *side) {
            // Turns first-appearance numbers into ascending ranks, so the keys no longer depend on
            // row order.
            key = key == kUnnumbered ? missing : rank[key];
            keys.seen[key] = 1;
        }
    keys.first = std::move(first);
    keys.second = std::move(second);
    return keys;
}

// The view does not own its data: the vector must outlive it and must not be resized meanwhile.
MatrixView<double> column_of(const std::vector<double>& values) {
    MatrixView<double> view;
    view.data = values.data();
    view.rows = values.size();
    view.cols = 1;
    view.row_stride = 1;
    return view;
}

FeatureKeys feature_keys(const ConceptFeature& feature, Span<double> levels) {
    switch (feature.kind) {
        case ConceptInput::Values:
            return value_keys(feature);
        case ConceptInput::Continuous: {
            // If either side has integers, both sides are taken from the integer spans, replacing
            // any double values.
            if (!feature.base_integers.empty() || !feature.comparison_integers.empty()) {
                // as numpy's astype(float64) gives them, converted here in parallel with other features
                std::vector<double> base(feature.base_integers.begin(), feature.base_integers.end());
                std::vector<double> comparison(feature.comparison_integers.begin(), feature.comparison_integers.end());
                ConceptFeature as_doubles = feature;
                as_doubles.base_values = column_of(base);
                as_doubles.comparison_values = column_of(comparison);
                // Emptying the integer spans is what ends the recursion: the next call takes the
                // double path. The converted vectors live until it returns, and the keys it yields
                // do not refer to them.
                as_doubles.base_integers = as_doubles.comparison_integers = Span<std::int64_t>();
                return feature_keys(as_doubles, levels);
            }
            const auto cuts = quantile_cuts(feature.base_values, feature.comparison_values, levels);
            // a cut between two infinite values is NaN (as numpy's): no bins can be cut
            for (std::size_t i = 1; i < cuts.size(); ++i)
                if (!(cuts[i - 1] <= cuts[i])) throw std::invalid_argument("cut_points: expected ascending values");
            // n cuts make n + 1 bins, counting the open ones below the first cut and from the last
            // cut up.
            FeatureKeys keys(cuts.size() + 1);
            bins_of(feature.base_values, cuts, keys, keys.first);
            bins_of(feature.comparison_values, cuts, keys, keys.second);
            return keys;
        }
        case ConceptInput::Codes: {
            const PairedCodes& codes = feature.codes;
            FeatureKeys keys(codes.union_count);
            union_keys(codes.base, codes.base_union, keys, keys.first);
            union_keys(codes.comparison, codes.comparison_union, keys, keys.second);
            return keys;
        }
    }
    throw std::invalid_argument("unknown feature input");
}

// The class of every key: the keys seen numbered densely in ascending order,
// the missing key after them. Returns the number of classes.
std::size_t class_of_keys(const FeatureKeys& keys, std::vector<std::size_t>& rank) {
    // Seen flags 1, 0, 1, 1 give ranks 0, 1, 1, 2 and 3 classes. An unseen key shares the next
    // key's rank, which is harmless as no row carries it. The missing key, being last, adds a
    // class only if some row on either side is missing.
    rank.assign(keys.key_count + 1, 0);
    std::size_t classes = 0;
    for (std::size_t key = 0; key <= keys.key_count; ++key) {
        rank[key] = classes;
        classes += keys.seen[key];
    }
    return classes;
}

// Builds a table with one row per target class and one column per key class, stored row by row, so
// cell % class_count recovers the column. Each column is divided by its own total: 3 of 4 rows
// give 0.75.
std::vector<double> conditional(const TargetClasses& target, const std::vector<Key>& keys,
                                const std::vector<std::size_t>& rank, std::size_t class_count) {
    if (target.classes.size != keys.size()) throw std::invalid_argument("class arrays differ in length");
    std::vector<std::int64_t> counts(target.count * class_count, 0), totals(class_count, 0);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const auto t = target.classes[i];
        if (t < 0 || static_cast<std::size_t>(t) >= target.count) throw std::invalid_argument("class number out of range");
        const std::size_t c = rank[keys[i]];
        ++counts[static_cast<std::size_t>(t) * class_count + c];
        ++totals[c];
    }
    std::vector<double> probs(counts.size());
    // A class held only by the other side has a total of 0 here, so its cells are 0/0 and come out
    // as NaN.
    for (std::size_t cell = 0; cell < counts.size(); ++cell)
        probs[cell] = static_cast<double>(counts[cell]) / static_cast<double>(totals[cell % class_count]);
    return probs;
}

}  // namespace

std::vector<ConditionalProbs> conditional_probs(const TargetClasses& base_target,
                                                const TargetClasses& comparison_target,
                                                const std::vector<ConceptFeature>& features, Span<double> levels) {
    // Written as a negated range test so that a NaN level is rejected too.
    for (const double level : levels)
        if (!(level >= 0.0 && level <= 1.0)) throw std::invalid_argument("levels must lie in [0, 1]");
    // the costly features first, so that no thread is left with one of them at the end
    std::vector<std::size_t> order(features.size());
    for (std::size_t f = 0; f < order.size(); ++f) order[f] = f;
    // The sort follows the numeric values of the ConceptInput enumerators, so renumbering them
    // would change the schedule. Results are unaffected, since each is stored under its original
    // index f.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return static_cast<int>(features[a].kind) < static_cast<int>(features[b].kind);
    });
    std::vector<ConditionalProbs> result(features.size());
    parallel_for(order.size(), [&](std::size_t k) {
        const std::size_t f = order[k];
        const FeatureKeys keys = feature_keys(features[f], levels);
        std::vector<std::size_t> rank;
        ConditionalProbs& probs = result[f];
        probs.classes = class_of_keys(keys, rank);
        probs.base = conditional(base_target, keys.first, rank, probs.classes);
        probs.comparison = conditional(comparison_target, keys.second, rank, probs.classes);
    });
    return result;
}

// The row counts may differ, but the columns must pair up. Each column is copied into contiguous
// memory because distance takes plain spans, and distance must tolerate being called from several
// threads at once.
std::vector<double> column_distances(const MatrixView<double>& a, const MatrixView<double>& b,
                                     double (*distance)(Span<double>, Span<double>)) {
    if (a.cols != b.cols) throw std::invalid_argument("the matrices differ in columns");
    std::vector<double> result(a.cols);
    parallel_for(
        a.cols,
        [&](std::size_t c) {
            std::vector<double> first(a.rows), second(b.rows);
            for (std::size_t r = 0; r < a.rows; ++r) first[r] = a.at(r, c);
            for (std::size_t r = 0; r < b.rows; ++r) second[r] = b.at(r, c);
            result[c] = distance(Span<double>(first.data(), first.size()), Span<double>(second.data(), second.size()));
        },
        256);
    return result;
}

std::vector<CodeShares> code_shares(const std::vector<PairedCodes>& columns) {
    std::vector<CodeShares> result(columns.size());
    parallel_for(columns.size(), [&](std::size_t c) {
        const PairedCodes& codes = columns[c];
        FeatureKeys keys(codes.union_count);
        union_keys(codes.base, codes.base_union, keys, keys.first);
        union_keys(codes.comparison, codes.comparison_union, keys, keys.second);
        std::vector<std::int64_t> position(keys.key_count + 1, -1);  // a key's place in order of appearance
        std::vector<std::int64_t> base_counts, comparison_counts;
        // Both count vectors grow together, so an index means the same category in each. Base keys
        // 2, 0, 2 and comparison keys 1, 2 give the order 2, 0, 1, with counts 2, 1, 0 and 1, 0,
        // 1. Categories on neither side get no entry, while missing values are counted like a
        // category.
        auto count = [&](std::vector<std::int64_t>& counts, Key key) {
            auto& slot = position[key];
            if (slot < 0) {
                slot = static_cast<std::int64_t>(base_counts.size());
                base_counts.push_back(0);
                comparison_counts.push_back(0);
            }
            ++counts[static_cast<std::size_t>(slot)];
        };
        // Base goes first, so its order of appearance leads and categories only in the comparison
        // follow.
        for (const auto key : keys.first) count(base_counts, key);
        for (const auto key : keys.second) count(comparison_counts, key);
        auto shares = [](const std::vector<std::int64_t>& counts, std::size_t size) {
            std::vector<double> out;
            // An empty side yields an empty vector instead of dividing by zero, so the two share
            // vectors can differ in length.
            if (size == 0) return out;
            out.reserve(counts.size());
            for (const auto n : counts) out.push_back(static_cast<double>(n) / static_cast<double>(size));
            return out;
        };
        result[c].base = shares(base_counts, code_count(codes.base));
        result[c].comparison = shares(comparison_counts, code_count(codes.comparison));
    });
    return result;
}

}  // namespace kavo
