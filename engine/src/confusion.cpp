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
    out = static_cast<T>(value);
    return static_cast<double>(out) == value;
}

template <>
bool as_label<std::int64_t>(double value, std::int64_t& out) {
    if (!(value >= -9.2e18 && value <= 9.2e18)) return false;
    out = static_cast<std::int64_t>(value);
    return static_cast<double>(out) == value;
}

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
        std::int64_t correct = 0, actual_pos = 0, true_pos = 0, actual_neg = 0, true_neg = 0, pred_pos = 0;
        if (with_label) {
            for (std::size_t i = begin; i < end; ++i) {
                const T p = pred[i];
                const T l = label[i];
                const std::int64_t same = p == l;
                const std::int64_t is_pos = pos_valid & (l == pos);
                const std::int64_t is_neg = neg_valid & (l == neg);
                correct += same;
                actual_pos += is_pos;
                true_pos += same & is_pos;
                actual_neg += is_neg;
                true_neg += same & is_neg;
                pred_pos += pos_valid & (p == pos);
            }
        } else {
            for (std::size_t i = begin; i < end; ++i) pred_pos += pos_valid & (pred[i] == pos);
        }
        partial[c] = {0, correct, actual_pos, true_pos, actual_neg, true_neg, pred_pos};
    });
    ConfusionCounts total;
    total.rows = static_cast<std::int64_t>(pred.size);
    for (const ConfusionCounts& k : partial) {
        total.correct += k.correct;
        total.actual_positive += k.actual_positive;
        total.true_positive += k.true_positive;
        total.actual_negative += k.actual_negative;
        total.true_negative += k.true_negative;
        total.predicted_positive += k.predicted_positive;
    }
    return total;
}

}  // namespace

ConfusionCounts confusion_counts(Span<double> pred, Span<double> label, double positive, double negative) {
    return count(pred, label, positive, negative);
}

ConfusionCounts confusion_counts(Span<std::int64_t> pred, Span<std::int64_t> label, double positive,
                                 double negative) {
    return count(pred, label, positive, negative);
}

}  // namespace kavo
