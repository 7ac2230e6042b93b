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

// Counts of one chunk. Comparisons become all-ones masks subtracted from the
// totals, a form the compiler vectorises; an outcome label that no value can
// equal is compared anyway and its counts cleared afterwards.
template <typename T>
inline ConfusionCounts count_rows(const T* pred, const T* label, std::size_t n, T pos, T neg, bool pos_valid,
                                  bool neg_valid) {
    ConfusionCounts k;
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
        partial[c] = count_chunk(pred.data + begin, with_label ? label.data + begin : nullptr, end - begin, pos, neg,
                                 pos_valid, neg_valid);
    }, kChunksPerThread);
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
