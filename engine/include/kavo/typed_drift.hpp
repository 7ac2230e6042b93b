// Drift-scan inputs read from the typed columns of two datasets: the
// conditional probabilities of the target given each feature's classes (the
// concept-drift scan) and category shares from codes (the feature-drift scan),
// both in parallel over features.
#pragma once
#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "kavo/span.hpp"

namespace kavo {

// One side's category codes (-1 for missing) in the integer type they are kept in: no widened copy.
using Codes = std::variant<Span<std::int8_t>, Span<std::int16_t>, Span<std::int32_t>, Span<std::int64_t>>;

inline std::size_t code_count(const Codes& codes) {
    return std::visit([](const auto& span) { return span.size; }, codes);
}

// One column's codes in both datasets, each numbering its own categories
// (-1 for missing); `*_union` gives the number of a dataset's category among
// the `union_count` categories of both.
struct PairedCodes {
    Codes base, comparison;
    Span<std::int64_t> base_union, comparison_union;
    std::size_t union_count = 0;
};

enum class ConceptInput {
    Continuous,  // float64 values cut at the quantiles of both sides
    Values,      // float64 values, each distinct value a class
    Codes,       // paired codes, each category a class
};

struct ConceptFeature {
    ConceptInput kind = ConceptInput::Values;
    MatrixView<double> base_values, comparison_values;  // Continuous and Values
    Span<std::int64_t> base_integers, comparison_integers;  // Continuous given as int64 (read as double)
    PairedCodes codes;                                  // Codes
};

struct TargetClasses {
    Span<std::int64_t> classes;  // the class of every row, 0 .. count-1
    std::size_t count = 0;
};

struct ConditionalProbs {
    std::size_t classes = 0;  // feature classes: ascending values, missing values last
    std::vector<double> base, comparison;  // row-major target class x feature class; 0/0 gives NaN
};

// Per feature: its classes over both datasets (a continuous feature binned at
// the linear quantiles `levels` of its present values on both sides), then
// each side's joint counts of target class and feature class, divided by the
// feature class's count on that side.
std::vector<ConditionalProbs> conditional_probs(const TargetClasses& base_target,
                                                const TargetClasses& comparison_target,
                                                const std::vector<ConceptFeature>& features, Span<double> levels);

// Per column c of the row-major matrices `a` and `b` (columns alike): distance(a[:, c], b[:, c]),
// in parallel over columns.
std::vector<double> column_distances(const MatrixView<double>& a, const MatrixView<double>& b,
                                     double (*distance)(Span<double>, Span<double>));

struct CodeShares {
    std::vector<double> base, comparison;  // empty for a side without rows
};

// Per column: the share of each category (missing values one category) on
// each side, categories in order of first appearance, base rows first.
std::vector<CodeShares> code_shares(const std::vector<PairedCodes>& columns);

}  // namespace kavo
