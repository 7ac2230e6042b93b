/*
 * Counts agreement between predictions and labels, and the totals for a positive and a negative
 * outcome, either over all rows or separately for two groups of rows. Public overloads forward to
 * count or count_members, which convert the outcome values to the column type, count chunks in
 * parallel into separate slots and add the slots up serially. Group membership comes either from
 * ready codes, which membership_codes can build from lists of values, or from comparing a value
 * column with two group values during the count. Both routes share one counting loop through a
 * small member type with a pair method.
 */
#include "kavo/confusion.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "kavo/chunks.hpp"

namespace kavo {

namespace {

// A label value as T, or nothing when no T equals it (NaN, 0.5 for integers).
template <typename T>
bool as_label(double value, T& out) {
    // For double the cast changes nothing, so only NaN fails the comparison.
    out = static_cast<T>(value);
    return static_cast<double>(out) == value;
}

// The range test comes first because casting an out-of-range double to an integer is undefined;
// written as a negation, it also rejects NaN. For 0.5 the cast gives 0, which does not compare
// equal to 0.5, so the result is false, yet out has been overwritten with 0.
template <>
bool as_label<std::int64_t>(double value, std::int64_t& out) {
    if (!(value >= -9.2e18 && value <= 9.2e18)) return false;
    out = static_cast<std::int64_t>(value);
    return static_cast<double>(out) == value;
}

// Counts of one chunk. Comparisons become all-ones masks subtracted from the
// totals, a form the compiler vectorises; an outcome label that no value can
// equal is compared anyway and its counts cleared afterwards.
template <typename T>
inline ConfusionCounts count_rows(const T* pred, const T* label, std::size_t n, T pos, T neg, bool pos_valid,
                                  bool neg_valid) {
    ConfusionCounts k;
    // Without labels only predicted_positive can be counted; the other fields keep their initial
    // values.
    if (label == nullptr) {
        std::int64_t pred_pos = 0;
        for (std::size_t i = 0; i < n; ++i) pred_pos -= -static_cast<std::int64_t>(pred[i] == pos);
        k.predicted_positive = pos_valid ? pred_pos : 0;
        return k;
    }
    std::int64_t correct = 0, actual_pos = 0, true_pos = 0, actual_neg = 0, true_neg = 0, pred_pos = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const T p = pred[i];
        const T l = label[i];
        // True becomes -1, all bits set, so subtracting it adds one and the & of two masks is
        // again -1 or 0. A row with p == l == pos has same & is_pos = -1 and raises true_pos by
        // one.
        const std::int64_t same = -static_cast<std::int64_t>(p == l);
        const std::int64_t is_pos = -static_cast<std::int64_t>(l == pos);
        const std::int64_t is_neg = -static_cast<std::int64_t>(l == neg);
        correct -= same;
        actual_pos -= is_pos;
        true_pos -= same & is_pos;
        actual_neg -= is_neg;
        true_neg -= same & is_neg;
        pred_pos -= -static_cast<std::int64_t>(p == pos);
    }
    k.correct = correct;
    // When conversion failed, pos still holds some ordinary T: a positive value of 0.5 on integer
    // columns leaves 0, and rows labelled 0 would have matched it. The flag keeps those matches
    // out of the result.
    if (pos_valid) {
        k.actual_positive = actual_pos;
        k.true_positive = true_pos;
        k.predicted_positive = pred_pos;
    }
    if (neg_valid) {
        k.actual_negative = actual_neg;
        k.true_negative = true_neg;
    }
    return k;
}

// The baseline x86-64 instruction set has no 64-bit lane compare, so the loop
// also gets an AVX2 build, picked at load time where the processor has it.
#if defined(__GNUC__) && defined(__x86_64__) && defined(__linux__)
#define KAVO_WITH_AVX2 __attribute__((target_clones("avx2", "default")))
#else
#define KAVO_WITH_AVX2
#endif

// The attribute covers this wrapper's own body, so the loop of count_rows gains the wider
// instructions by being inlined here.
KAVO_WITH_AVX2 ConfusionCounts count_chunk(const double* pred, const double* label, std::size_t n, double pos,
                                           double neg, bool pos_valid, bool neg_valid) {
    return count_rows(pred, label, n, pos, neg, pos_valid, neg_valid);
}

KAVO_WITH_AVX2 ConfusionCounts count_chunk(const std::int64_t* pred, const std::int64_t* label, std::size_t n,
                                           std::int64_t pos, std::int64_t neg, bool pos_valid, bool neg_valid) {
    return count_rows(pred, label, n, pos, neg, pos_valid, neg_valid);
}

// A few comparisons per row: memory bound, so more threads than this only
// add start-up cost.
constexpr std::size_t kChunksPerThread = 4;

// An empty label span means no labels were given; any other length must equal that of pred.
template <typename T>
ConfusionCounts count(Span<T> pred, Span<T> label, double positive, double negative) {
    const bool with_label = !label.empty();
    if (with_label && label.size != pred.size) throw std::invalid_argument("pred and label must have the same length");
    T pos{};
    T neg{};
    const bool pos_valid = as_label(positive, pos);
    const bool neg_valid = as_label(negative, neg);
    std::vector<ConfusionCounts> partial(chunk_count(pred.size));
    for_each_chunk(pred.size, [&](std::size_t c, std::size_t begin, std::size_t end) {
        // Both pointers are moved to the chunk's start, so count_rows indexes from 0. The null
        // pointer selects its branch without labels.
        partial[c] = count_chunk(pred.data + begin, with_label ? label.data + begin : nullptr, end - begin, pos, neg,
                                 pos_valid, neg_valid);
    }, kChunksPerThread);
    ConfusionCounts total;
    // Set from the input size, since count_rows does not fill in rows.
    total.rows = static_cast<std::int64_t>(pred.size);
    for (const ConfusionCounts& k : partial) {
        // Plain sums suffice here: count_rows has already left out the counts of an outcome that
        // failed to convert.
        total.correct += k.correct;
        total.actual_positive += k.actual_positive;
        total.true_positive += k.true_positive;
        total.actual_negative += k.actual_negative;
        total.true_negative += k.true_negative;
        total.predicted_positive += k.predicted_positive;
    }
    return total;
}

// Folds one chunk's counts for one group into the total; rows and correct do not depend on the
// outcome labels, so they are added unconditionally.
void add_counts(ConfusionCounts& total, const ConfusionCounts& k, bool pos_valid, bool neg_valid) {
    total.rows += k.rows;
    total.correct += k.correct;
    // An outcome label that no value can equal was compared anyway; its counts are dropped here.
    if (pos_valid) {
        total.actual_positive += k.actual_positive;
        total.true_positive += k.true_positive;
        total.predicted_positive += k.predicted_positive;
    }
    if (neg_valid) {
        total.actual_negative += k.actual_negative;
        total.true_negative += k.true_negative;
    }
}

// Two counts in one 64-bit lane, the first group's in the low half and the second's in the high
// half: a chunk's rows fit either half, and half the accumulators stay in registers.
constexpr int kHalf = 32;
// Without this bound the low half could overflow and carry into the second group's count.
static_assert(kChunkRows < (std::uint64_t{1} << kHalf), "a chunk's count must fit half a lane");

// Row i's groups as a pair of bits (bit 0: first, bit kHalf: second), from ready codes.
struct CodedMembers {
    const std::uint8_t* codes;
    std::uint64_t pair(std::size_t i) const {
        const std::uint64_t code = codes[i];
        // Bit 1 of the code has to land on bit 32, hence a shift of 31: code 3, a row in both
        // groups, becomes 1 + 2^32, and code 2 becomes 2^32 alone.
        return (code & 1) | ((code & 2) << (kHalf - 1));
    }
};

// The same from a row's value and the two group values.
template <typename V>
struct ValueMembers {
    const V* values;
    V first;
    V second;
    std::uint64_t pair(std::size_t i) const {
        // A row equal to neither value yields 0 and adds nothing; if first and second are equal, a
        // matching row counts in both groups.
        return static_cast<std::uint64_t>(values[i] == first) |
               (static_cast<std::uint64_t>(values[i] == second) << kHalf);
    }
};

// Counts of both groups of one chunk in one pass: the row's pair of group bits, masked by each of its
// properties, adds to both groups' counts at once.
template <typename T, typename Members>
inline MemberCounts count_member_rows(const T* pred, const T* label, Members members, std::size_t begin,
                                      std::size_t end, T pos, T neg) {
    // Unlike in count_rows, these lanes are added to, not subtracted from: the masks only select
    // bits of the row's pair, which is already positive.
    std::uint64_t rows = 0, correct = 0, actual_pos = 0, true_pos = 0, actual_neg = 0, true_neg = 0, pred_pos = 0;
    for (std::size_t i = begin; i < end; ++i) {
        const T p = pred[i];
        const T l = label[i];
        const std::uint64_t in = members.pair(i);
        const std::uint64_t same = -static_cast<std::uint64_t>(p == l);
        const std::uint64_t is_pos = -static_cast<std::uint64_t>(l == pos);
        const std::uint64_t is_neg = -static_cast<std::uint64_t>(l == neg);
        rows += in;
        // For a correct row in the second group, in is 2^32 and same is all ones, so the high half
        // grows by one; for a wrong row same is 0 and nothing is added.
        correct += in & same;
        actual_pos += in & is_pos;
        true_pos += in & same & is_pos;
        actual_neg += in & is_neg;
        true_neg += in & same & is_neg;
        pred_pos += in & -static_cast<std::uint64_t>(p == pos);
    }
    MemberCounts k;
    for (int g = 0; g < 2; ++g) {
        // Takes group g's half of a lane: 5 + 3 * 2^32 gives 5 for g = 0 and 3 for g = 1.
        auto half = [g](std::uint64_t lane) { return static_cast<std::int64_t>((lane >> (kHalf * g)) & 0xffffffffu); };
        // Filled by position, so this order must match the field order of ConfusionCounts.
        k[g] = {half(rows), half(correct), half(actual_pos), half(true_pos), half(actual_neg), half(true_neg),
                half(pred_pos)};
    }
    return k;
}

// Takes no validity flags: counts for an unmatched outcome pass through here and are discarded by
// add_counts.
template <typename T, typename Members>
KAVO_WITH_AVX2 MemberCounts count_member_chunk(const T* pred, const T* label, Members members, std::size_t begin,
                                               std::size_t end, T pos, T neg) {
    return count_member_rows(pred, label, members, begin, end, pos, neg);
}

template <typename T, typename Members>
MemberCounts count_members(Span<T> pred, Span<T> label, std::size_t member_rows, Members members, double positive,
                           double negative) {
    // Labels are mandatory here, unlike in count. The member types hold bare pointers, so their
    // row count is passed separately and has to be checked before the loop reads them.
    if (label.size != pred.size || member_rows != pred.size)
        throw std::invalid_argument("pred, label and the group values must have the same length");
    T pos{};
    T neg{};
    const bool pos_valid = as_label(positive, pos);
    const bool neg_valid = as_label(negative, neg);
    std::vector<MemberCounts> partial(chunk_count(pred.size));
    for_each_chunk(pred.size, [&](std::size_t c, std::size_t begin, std::size_t end) {
        // Passes whole arrays with absolute bounds, because members looks rows up by their
        // position in the full column.
        partial[c] = count_member_chunk(pred.data, label.data, members, begin, end, pos, neg);
    }, kChunksPerThread);
    MemberCounts total;
    for (const MemberCounts& k : partial)
        for (int g = 0; g < 2; ++g) add_counts(total[g], k[g], pos_valid, neg_valid);
    return total;
}

// ORs the bit in, so marks from earlier candidates survive and a repeated candidate changes
// nothing.
template <typename T>
KAVO_WITH_AVX2 void mark_members(const T* values, std::size_t n, T candidate, std::uint8_t bit, std::uint8_t* codes) {
    for (std::size_t i = 0; i < n; ++i) codes[i] |= static_cast<std::uint8_t>(values[i] == candidate ? bit : 0);
}

// Builds one code per row: 0 for neither list, 1 for first, 2 for second, 3 for both. Each
// candidate costs a full pass over the values, so the work grows with rows times candidates.
// Chunks cover separate ranges of codes and can be written concurrently.
template <typename T>
std::vector<std::uint8_t> membership(Span<T> values, Span<T> first, Span<T> second) {
    std::vector<std::uint8_t> codes(values.size, 0);
    for_each_chunk(values.size, [&](std::size_t, std::size_t begin, std::size_t end) {
        for (const T candidate : first) mark_members(values.data + begin, end - begin, candidate, 1, codes.data() + begin);
        for (const T candidate : second) mark_members(values.data + begin, end - begin, candidate, 2, codes.data() + begin);
    }, kChunksPerThread);
    return codes;
}

}  // namespace

// Expects one code per row in the layout membership produces; bits above the lowest two are
// ignored.
MemberCounts member_confusion_counts(Span<double> pred, Span<double> label, Span<std::uint8_t> members,
                                     double positive, double negative) {
    return count_members(pred, label, members.size, CodedMembers{members.data}, positive, negative);
}

MemberCounts member_confusion_counts(Span<std::int64_t> pred, Span<std::int64_t> label, Span<std::uint8_t> members,
                                     double positive, double negative) {
    return count_members(pred, label, members.size, CodedMembers{members.data}, positive, negative);
}

template <typename T, typename V>
MemberCounts value_confusion_counts(Span<T> pred, Span<T> label, Span<V> values, V first, V second, double positive,
                                    double negative) {
    return count_members(pred, label, values.size, ValueMembers<V>{values.data, first, second}, positive, negative);
}

// The template body lives in this source file, so callers elsewhere can link only against the type
// combinations instantiated here.
template MemberCounts value_confusion_counts(Span<double>, Span<double>, Span<double>, double, double, double,
                                             double);
template MemberCounts value_confusion_counts(Span<double>, Span<double>, Span<std::int64_t>, std::int64_t,
                                             std::int64_t, double, double);
template MemberCounts value_confusion_counts(Span<std::int64_t>, Span<std::int64_t>, Span<double>, double, double,
                                             double, double);
template MemberCounts value_confusion_counts(Span<std::int64_t>, Span<std::int64_t>, Span<std::int64_t>,
                                             std::int64_t, std::int64_t, double, double);

std::vector<std::uint8_t> membership_codes(Span<double> values, Span<double> first, Span<double> second) {
    return membership(values, first, second);
}

std::vector<std::uint8_t> membership_codes(Span<std::int64_t> values, Span<std::int64_t> first,
                                           Span<std::int64_t> second) {
    return membership(values, first, second);
}

ConfusionCounts confusion_counts(Span<double> pred, Span<double> label, double positive, double negative) {
    return count(pred, label, positive, negative);
}

// The outcomes stay double even for integer columns; one that is no exact integer matches no row,
// and its counts are left out.
ConfusionCounts confusion_counts(Span<std::int64_t> pred, Span<std::int64_t> label, double positive,
                                 double negative) {
    return count(pred, label, positive, negative);
}

}  // namespace kavo
