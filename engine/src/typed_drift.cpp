#include "kavo/typed_drift.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "kavo/binning.hpp"
#include "kavo/parallel.hpp"

namespace kavo {

namespace {

constexpr std::int64_t kMissing = -1;

// The category of every row of one side in the numbering of both sides.
std::vector<std::int64_t> union_keys(Span<std::int64_t> codes, Span<std::int64_t> to_union, std::size_t union_count) {
    std::vector<std::int64_t> keys(codes.size);
    for (std::size_t i = 0; i < codes.size; ++i) {
        const std::int64_t code = codes[i];
        if (code < 0) {
            keys[i] = kMissing;
            continue;
        }
        if (static_cast<std::size_t>(code) >= to_union.size) throw std::invalid_argument("code beyond its categories");
        const std::int64_t key = to_union[static_cast<std::size_t>(code)];
        if (key < 0 || static_cast<std::size_t>(key) >= union_count)
            throw std::invalid_argument("category number out of range");
        keys[i] = key;
    }
    return keys;
}

// The present values of both sides as order keys, and the k-th smallest by selection.
class PresentValues {
public:
    PresentValues(const MatrixView<double>& first, const MatrixView<double>& second) {
        keys_.reserve(first.rows + second.rows);
        for (const auto* side : {&first, &second})
            for (std::size_t r = 0; r < side->rows; ++r)
                if (!std::isnan(side->at(r, 0))) keys_.push_back(order_key(side->at(r, 0)));
    }

    std::size_t size() const { return keys_.size(); }

    // Each selection leaves the keys between its neighbouring selections around it, so a
    // later one only reorders the keys between the two selections next to it.
    double kth(std::size_t k) {
        const auto next = std::lower_bound(selected_.begin(), selected_.end(), k);
        if (next == selected_.end() || *next != k) {
            const std::size_t low = next == selected_.begin() ? 0 : *(next - 1) + 1;
            const std::size_t high = next == selected_.end() ? keys_.size() : *next;
            std::nth_element(keys_.begin() + static_cast<std::ptrdiff_t>(low),
                             keys_.begin() + static_cast<std::ptrdiff_t>(k),
                             keys_.begin() + static_cast<std::ptrdiff_t>(high));
            selected_.insert(next, k);
        }
        return from_order_key(keys_[k]);
    }

private:
    std::vector<std::uint64_t> keys_;
    std::vector<std::size_t> selected_;  // ascending positions already holding their order statistic
};

std::vector<double> quantile_cuts(const MatrixView<double>& first, const MatrixView<double>& second,
                                  Span<double> levels) {
    PresentValues present(first, second);
    return linear_quantiles(present.size(), levels, [&](std::size_t k) { return present.kth(k); });
}

std::vector<std::int64_t> bins_of(const MatrixView<double>& values, const std::vector<double>& cuts) {
    std::vector<std::int64_t> bins(values.rows);
    for (std::size_t r = 0; r < values.rows; ++r) {
        const double value = values.at(r, 0);
        bins[r] = std::isnan(value) ? kMissing : std::upper_bound(cuts.begin(), cuts.end(), value) - cuts.begin();
    }
    return bins;
}

// Keys 0 .. key_count-1 of both sides renumbered densely in ascending order,
// missing keys as one class after the others; returns the number of classes.
std::size_t densify(std::vector<std::int64_t>& first, std::vector<std::int64_t>& second, std::size_t key_count) {
    std::vector<std::int64_t> rank(key_count, 0);
    bool missing = false;
    for (const auto* side : {&first, &second})
        for (const auto key : *side) {
            if (key < 0)
                missing = true;
            else
                rank[static_cast<std::size_t>(key)] = 1;
        }
    std::int64_t present = 0;
    for (auto& slot : rank) {
        const std::int64_t seen = slot;
        slot = present;
        present += seen;
    }
    for (auto* side : {&first, &second})
        for (auto& key : *side) key = key < 0 ? present : rank[static_cast<std::size_t>(key)];
    return static_cast<std::size_t>(present) + (missing ? 1 : 0);
}

std::size_t value_classes(const ConceptFeature& feature, std::vector<std::int64_t>& first,
                          std::vector<std::int64_t>& second) {
    std::vector<double> both;
    both.reserve(feature.base_values.rows + feature.comparison_values.rows);
    for (std::size_t r = 0; r < feature.base_values.rows; ++r) both.push_back(feature.base_values.at(r, 0));
    for (std::size_t r = 0; r < feature.comparison_values.rows; ++r) both.push_back(feature.comparison_values.at(r, 0));
    MatrixView<double> view;
    view.data = both.data();
    view.rows = both.size();
    view.cols = 1;
    view.row_stride = 1;
    std::size_t classes = 0;
    auto numbered = dense_classes(view, classes);
    const auto split = numbered.begin() + static_cast<std::ptrdiff_t>(feature.base_values.rows);
    first.assign(numbered.begin(), split);
    second.assign(split, numbered.end());
    return classes;
}

std::size_t feature_classes(const ConceptFeature& feature, Span<double> levels, std::vector<std::int64_t>& first,
                            std::vector<std::int64_t>& second) {
    switch (feature.kind) {
        case ConceptInput::Values:
            return value_classes(feature, first, second);
        case ConceptInput::Continuous: {
            const auto cuts = quantile_cuts(feature.base_values, feature.comparison_values, levels);
            first = bins_of(feature.base_values, cuts);
            second = bins_of(feature.comparison_values, cuts);
            return densify(first, second, cuts.size() + 1);
        }
        case ConceptInput::Codes: {
            const PairedCodes& codes = feature.codes;
            first = union_keys(codes.base, codes.base_union, codes.union_count);
            second = union_keys(codes.comparison, codes.comparison_union, codes.union_count);
            return densify(first, second, codes.union_count);
        }
    }
    throw std::invalid_argument("unknown feature input");
}

std::vector<double> conditional(const TargetClasses& target, const std::vector<std::int64_t>& classes,
                                std::size_t class_count) {
    if (target.classes.size != classes.size()) throw std::invalid_argument("class arrays differ in length");
    std::vector<std::int64_t> counts(target.count * class_count, 0), totals(class_count, 0);
    for (std::size_t i = 0; i < classes.size(); ++i) {
        const auto t = target.classes[i];
        if (t < 0 || static_cast<std::size_t>(t) >= target.count) throw std::invalid_argument("class number out of range");
        const auto c = static_cast<std::size_t>(classes[i]);
        ++counts[static_cast<std::size_t>(t) * class_count + c];
        ++totals[c];
    }
    std::vector<double> probs(counts.size());
    for (std::size_t cell = 0; cell < counts.size(); ++cell)
        probs[cell] = static_cast<double>(counts[cell]) / static_cast<double>(totals[cell % class_count]);
    return probs;
}

}  // namespace

std::vector<ConditionalProbs> conditional_probs(const TargetClasses& base_target,
                                                const TargetClasses& comparison_target,
                                                const std::vector<ConceptFeature>& features, Span<double> levels) {
    for (const double level : levels)
        if (!(level >= 0.0 && level <= 1.0)) throw std::invalid_argument("levels must lie in [0, 1]");
    std::vector<ConditionalProbs> result(features.size());
    parallel_for(features.size(), [&](std::size_t f) {
        std::vector<std::int64_t> first, second;
        ConditionalProbs& probs = result[f];
        probs.classes = feature_classes(features[f], levels, first, second);
        probs.base = conditional(base_target, first, probs.classes);
        probs.comparison = conditional(comparison_target, second, probs.classes);
    });
    return result;
}

std::vector<CodeShares> code_shares(const std::vector<PairedCodes>& columns) {
    std::vector<CodeShares> result(columns.size());
    parallel_for(columns.size(), [&](std::size_t c) {
        const PairedCodes& codes = columns[c];
        // slot union_count holds the missing values
        std::vector<std::int64_t> position(codes.union_count + 1, -1);
        std::vector<std::int64_t> base_counts, comparison_counts;
        auto count = [&](std::vector<std::int64_t>& counts, std::int64_t key) {
            auto& slot = position[key < 0 ? codes.union_count : static_cast<std::size_t>(key)];
            if (slot < 0) {
                slot = static_cast<std::int64_t>(base_counts.size());
                base_counts.push_back(0);
                comparison_counts.push_back(0);
            }
            ++counts[static_cast<std::size_t>(slot)];
        };
        for (const auto key : union_keys(codes.base, codes.base_union, codes.union_count)) count(base_counts, key);
        for (const auto key : union_keys(codes.comparison, codes.comparison_union, codes.union_count))
            count(comparison_counts, key);
        auto shares = [](const std::vector<std::int64_t>& counts, std::size_t size) {
            std::vector<double> out;
            if (size == 0) return out;
            out.reserve(counts.size());
            for (const auto n : counts) out.push_back(static_cast<double>(n) / static_cast<double>(size));
            return out;
        };
        result[c].base = shares(base_counts, codes.base.size);
        result[c].comparison = shares(comparison_counts, codes.comparison.size);
    });
    return result;
}

}  // namespace kavo
