// Counts behind the accuracy and group-fairness metrics.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "kavo/span.hpp"

namespace kavo {

struct ConfusionCounts {
    std::int64_t rows = 0;
    std::int64_t correct = 0;          // pred == label
    std::int64_t actual_positive = 0;  // label == positive
    std::int64_t true_positive = 0;    // pred == label == positive
    std::int64_t actual_negative = 0;
    std::int64_t true_negative = 0;
    std::int64_t predicted_positive = 0;
};

// Labels as float64 (NaN never equals anything) or int64, the outcome labels
// as float64; `label` may be empty when only the predictions are counted.
ConfusionCounts confusion_counts(Span<double> pred, Span<double> label, double positive, double negative);
ConfusionCounts confusion_counts(Span<std::int64_t> pred, Span<std::int64_t> label, double positive, double negative);

// The counts of two groups in one pass over the rows: bit 0 of members[i] puts row i in the
// first group, bit 1 in the second (a row may be in both, or in neither).
using MemberCounts = std::array<ConfusionCounts, 2>;
MemberCounts member_confusion_counts(Span<double> pred, Span<double> label, Span<std::uint8_t> members,
                                     double positive, double negative);
MemberCounts member_confusion_counts(Span<std::int64_t> pred, Span<std::int64_t> label, Span<std::uint8_t> members,
                                     double positive, double negative);

// The same with the first group the rows whose value equals `first`, the second those equal to
// `second`; T and V each double or int64 (NaN equals nothing).
template <typename T, typename V>
MemberCounts value_confusion_counts(Span<T> pred, Span<T> label, Span<V> values, V first, V second, double positive,
                                    double negative);

// Group code of every row: bit 0 set where the value equals one of `first`,
// bit 1 where it equals one of `second` (NaN equals nothing).
std::vector<std::uint8_t> membership_codes(Span<double> values, Span<double> first, Span<double> second);
std::vector<std::uint8_t> membership_codes(Span<std::int64_t> values, Span<std::int64_t> first,
                                           Span<std::int64_t> second);

}  // namespace kavo
