#include "kavo/confusion.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "kavo/parallel.hpp"

namespace kavo {

ConfusionCounts confusion_counts(Span<double> pred, Span<double> label, double positive, double negative) {
    const bool with_label = !label.empty();
    if (with_label && label.size != pred.size) throw std::invalid_argument("pred and label must have the same length");
    constexpr std::size_t chunk = 1 << 16;
    const std::size_t chunks = (pred.size + chunk - 1) / chunk;
    std::vector<ConfusionCounts> partial(chunks);
    parallel_for(chunks, [&](std::size_t c) {
        ConfusionCounts& k = partial[c];
        const std::size_t end = std::min(pred.size, (c + 1) * chunk);
        for (std::size_t i = c * chunk; i < end; ++i) {
            const double p = pred[i];
            k.predicted_positive += p == positive;
            if (!with_label) continue;
            const double l = label[i];
            const bool same = p == l;
            k.correct += same;
            k.actual_positive += l == positive;
            k.true_positive += same && l == positive;
            k.actual_negative += l == negative;
            k.true_negative += same && l == negative;
        }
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

}  // namespace kavo
