// Scores of the multi-way issue trees over row subsets: the association measures
// of a feature and a target (proxy, correlation) and the skew of positive rates
// between two groups.
#pragma once
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "kavo/span.hpp"
#include "kavo/tree_rows.hpp"

namespace kavo::issue_tree {

// Row positions, ascending (table order).
using Rows = Span<RowIndex>;
using RowList = std::vector<RowIndex>;

// A column as float values (NaN missing) or as codes in [0, count), -1 missing.
struct Column {
    bool categorical = false;
    Span<double> values;
    Span<std::int64_t> codes;
    std::size_t count = 0;
};

enum class TreeKind { Proxy = 0, Correlation = 1, Skew = 2 };

// The built-in measures, each read as its Python wrapper reads it: Pearson on
// two float columns; Cramer's V on two coded columns (missing left out);
// rank-biserial and epsilon squared on a coded first column (missing as a
// category of its own) and a float second one.
enum class MeasureKind { Pearson = 0, CramersV = 1, RankBiserial = 2, EpsilonSquare = 3 };

// The two arguments of the measure, in call order.
struct Measure {
    MeasureKind kind = MeasureKind::Pearson;
    Column first;
    Column second;
};

// Per-row flags over the whole table.
struct Groups {
    Span<std::uint8_t> privileged;
    Span<std::uint8_t> unprivileged;
    Span<std::uint8_t> positive;
};

// Codes of a column in order of first appearance within some rows.
struct LocalCodes {
    std::vector<std::int64_t> codes;
    std::size_t count = 0;
};

// Buffers one scoring thread reuses across the parts it scores: fresh buffers
// of a large node's size would cost a page fault every few rows.
struct Scratch {
    std::vector<double> first_values, second_values;
    LocalCodes first_codes, second_codes;
    RowList privileged, unprivileged, lhs, rhs;
};

// The measure over the given rows, as the Python wrapper computes it from the
// same values: the categories are coded in order of first appearance within
// the rows, so tables and pair orders match exactly.
double measure_rows(const Measure& measure, const Rows& rows, Scratch& scratch);

// The skew-count kernel: group sizes and positives of a set of rows.
struct GroupCounts {
    std::int64_t privileged = 0;
    std::int64_t privileged_positive = 0;
    std::int64_t unprivileged = 0;
    std::int64_t unprivileged_positive = 0;

    void add(const Groups& groups, RowIndex row);
};

// |unprivileged rate - privileged rate|; NaN unless both groups have rows.
double skew(const GroupCounts& counts);

// The scores one tree kind gives a node and the parts of a split.
class Scorer {
public:
    Scorer(TreeKind kind, const Measure& measure, const Groups& groups, double min_samples);

    double node(const Rows& rows, Scratch& scratch) const;
    // A multi-way split: the best score of its parts (one per item), from 0.0.
    double categorical(const std::vector<RowList>& parts, Scratch& scratch) const;
    // A two-way split into the rows at or below a threshold and those above.
    double continuous(const Rows& lhs, const Rows& rhs, Scratch& scratch) const;
    // The skew tree scores every threshold of a column in one sweep over its sorted values.
    bool sweeps_thresholds() const { return kind_ == TreeKind::Skew; }
    std::vector<double> skew_sweep(const Column& split, const Rows& rows, const std::vector<double>& cuts) const;
    // categorical() of the skew tree from each part's group counts alone.
    double skew_of_parts(const std::vector<GroupCounts>& parts) const;
    // The association trees on Pearson screen the thresholds of a column in one pass: bounds
    // [low, high] on each threshold's exact score, from sums over the rows of each side.
    bool screens_thresholds() const { return kind_ != TreeKind::Skew && measure_.kind == MeasureKind::Pearson; }
    void screen(const Column& split, const Rows& rows, const std::vector<double>& cuts, std::vector<double>& low,
                std::vector<double>& high) const;
    // Bounds on categorical() of the parts the rows fall in (part_of: per row, parts for none).
    std::pair<double, double> screen_parts(const Rows& rows, const std::vector<std::uint32_t>& part_of,
                                           std::size_t parts) const;

private:
    // correlation: the measure of the privileged against the unprivileged rows
    double difference(const Rows& rows, Scratch& scratch) const;
    double skew_of(const Rows& rows) const;
    // The score of one part of a split, NaN when it does not count.
    double part(const Rows& rows, Scratch& scratch) const;
    // The screens' sums of a part: its rows, then per group n, non-finite rows and the
    // centred sums of x, y, x^2, y^2 and xy.
    std::size_t screen_width() const;
    std::pair<double, double> centre(const Rows& rows) const;
    void add_sums(RowIndex row, std::pair<double, double> centre, double* part) const;
    std::pair<double, double> part_bounds(const double* part, double rows_summed) const;

    TreeKind kind_;
    Measure measure_;
    Groups groups_;
    double min_samples_;
};

}  // namespace kavo::issue_tree
