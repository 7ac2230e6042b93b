// Counts behind the accuracy and group-fairness metrics.
#pragma once
#include <cstdint>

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

}  // namespace kavo
