/*
 * Measures how strongly two columns go together: correlation of numbers or of their ranks,
 * Cramer's V from tables of category pairs, and rank effect sizes for categories against numbers.
 * The entry points that take two columns check lengths and codes first, then reduce the data to
 * ranks, a sorted list of pairs or a table of counts, which shared helpers turn into one number. A
 * code of -1 marks a missing category. NaN is the answer where a measure is undefined, while bad
 * arguments throw. Work on chunks is merged in a fixed order, so thread timing does not alter the
 * rounding.
 */
#include "kavo/association.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <utility>
#include <vector>

#include "kavo/chunks.hpp"
#include "kavo/parallel.hpp"
#include "kavo/parallel_sort.hpp"
#include "kavo/small_integers.hpp"

namespace kavo {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// At eight bytes a cell, a table of this many doubles takes 512 MiB.
constexpr std::size_t kMaxTableCells = std::size_t{1} << 26;
// Tables of values counted per chunk stay small enough to be kept for every chunk.
constexpr std::size_t kSmallTableCells = std::size_t{1} << 10;

void require_same_length(std::size_t a, std::size_t b) {
    if (a != b) throw std::invalid_argument("x and y must have the same length");
}

// Accepts -1 as the missing mark, so callers must still test for it before using a code as an
// index. The count is cast to signed because an unsigned comparison would turn -1 into a huge
// number. With a count of 0, only -1 passes.
void check_codes(Span<std::int64_t> codes, std::size_t count) {
    for (std::int64_t c : codes)
        if (c < -1 || c >= static_cast<std::int64_t>(count)) throw std::invalid_argument("category code out of range");
}

// Sums over fixed-size chunks, combined in chunk order: independent of threads.
template <typename Body>
double chunked_sum(std::size_t n, Body body) {
    // One slot per chunk lets the tasks write without a lock.
    std::vector<double> partial(chunk_count(n), 0.0);
    for_each_chunk(n, [&](std::size_t c, std::size_t begin, std::size_t end) {
        double s = 0.0;
        for (std::size_t i = begin; i < end; ++i) s += body(i);
        partial[c] = s;
    });
    double total = 0.0;
    // Floating addition is not associative, so the slots are added by chunk index and not in order
    // of completion.
    for (double s : partial) total += s;
    return total;
}

// Takes the means in a first pass and sums centred products in a second, which loses less
// precision than subtracting large raw sums. Needs n above 0, because the means divide by it.
double pearson_of(const double* x, const double* y, std::size_t n) {
    const double mx = chunked_sum(n, [&](std::size_t i) { return x[i]; }) / static_cast<double>(n);
    const double my = chunked_sum(n, [&](std::size_t i) { return y[i]; }) / static_cast<double>(n);
    const double sxy = chunked_sum(n, [&](std::size_t i) { return (x[i] - mx) * (y[i] - my); });
    const double sxx = chunked_sum(n, [&](std::size_t i) { return (x[i] - mx) * (x[i] - mx); });
    const double syy = chunked_sum(n, [&](std::size_t i) { return (y[i] - my) * (y[i] - my); });
    // Dividing by the two roots in turn avoids the product sxx * syy, which could overflow: 1e200
    // times 1e200 is infinite although each root is only 1e100. If a column has no spread, 0 / 0
    // makes the result NaN.
    const double r = sxy / std::sqrt(sxx) / std::sqrt(syy);
    // NaN leaves before the clamp, which needs a value that can be ordered.
    if (std::isnan(r)) return r;
    // Rounding can push a perfect correlation slightly past 1 in magnitude.
    return std::clamp(r, -1.0, 1.0);
}

std::vector<double> average_ranks(Span<double> values) {
    // Values sorted next to their positions: the sort and the rank pass read memory in order.
    std::vector<std::pair<double, std::size_t>> order(values.size);
    for (std::size_t i = 0; i < values.size; ++i) order[i] = {values[i], i};
    // The values must hold no NaN, for which this comparison is not a valid ordering. The order
    // among equal values does not matter, since they share one rank below.
    parallel_sort(order, [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<double> ranks(values.size);
    for (std::size_t start = 0; start < order.size();) {
        std::size_t end = start + 1;
        while (end < order.size() && order[end].first == order[start].first) ++end;
        // Ranks count from 1, and a run of equal values gets the mean of the ranks it covers. For
        // 10, 20, 20, 30 the run has start 1 and end 3, so both 20s get (2 + 3) / 2 = 2.5.
        const double rank = (static_cast<double>(start + 1) + static_cast<double>(end)) / 2.0;
        for (std::size_t i = start; i < end; ++i) ranks[order[i].second] = rank;
        start = end;
    }
    return ranks;
}

bool has_nan(Span<double> values) {
    return std::any_of(values.begin(), values.end(), [](double v) { return std::isnan(v); });
}

// The present values of y with a category, sorted, each with its code.
std::vector<std::pair<double, std::int64_t>> sorted_by_value(Span<std::int64_t> x, Span<double> y) {
    std::vector<std::pair<double, std::int64_t>> pairs;
    pairs.reserve(y.size);
    // Dropping NaN here also keeps the comparison in the sort valid.
    for (std::size_t i = 0; i < y.size; ++i)
        if (x[i] >= 0 && !std::isnan(y[i])) pairs.emplace_back(y[i], x[i]);
    // Equal values may come out in either order, so callers must treat a run of them as a whole.
    parallel_sort(pairs, [](const auto& a, const auto& b) { return a.first < b.first; });
    return pairs;
}

// Cramer's V of a table of counts (x_count x y_count) over its occupied rows and columns.
double cramers_v_counts(const std::vector<double>& counts, std::size_t x_count, std::size_t y_count) {
    // Only categories that occur in a complete pair make a row or a column.
    std::vector<std::size_t> rows;
    std::vector<std::size_t> cols;
    std::vector<bool> col_used(y_count, false);
    for (std::size_t i = 0; i < x_count; ++i) {
        bool used = false;
        for (std::size_t j = 0; j < y_count; ++j)
            if (counts[i * y_count + j] > 0) used = col_used[j] = true;
        // A row is kept once, however many of its cells are filled; columns are collected in
        // col_used because they are met again in each row.
        if (used) rows.push_back(i);
    }
    for (std::size_t j = 0; j < y_count; ++j)
        if (col_used[j]) cols.push_back(j);
    // With a single row or column the divisor min(r, k) - 1 would be 0.
    if (cols.size() < 2 || rows.size() < 2) return kNaN;
    // The compact copy leaves out empty rows and columns, whose expected counts of 0 would turn
    // the chi-square sum into NaN.
    std::vector<double> table(rows.size() * cols.size());
    for (std::size_t a = 0; a < rows.size(); ++a)
        for (std::size_t b = 0; b < cols.size(); ++b) table[a * cols.size() + b] = counts[rows[a] * y_count + cols[b]];
    MatrixView<double> view;
    // The view borrows the storage of table, which must live until the call returns.
    view.data = table.data();
    view.rows = rows.size();
    view.cols = cols.size();
    view.row_stride = static_cast<std::ptrdiff_t>(cols.size());
    view.col_stride = 1;
    return cramers_v_table(view);
}

}  // namespace

double pearson(Span<double> x, Span<double> y) {
    require_same_length(x.size, y.size);
    if (x.size == 0) return kNaN;
    return pearson_of(x.data, y.data, x.size);
}

double spearman(Span<double> x, Span<double> y) {
    require_same_length(x.size, y.size);
    // NaN has no place in a ranking, and fewer than two values have no spread to correlate.
    if (x.size < 2 || has_nan(x) || has_nan(y)) return kNaN;
    std::vector<double> ranks[2];
    auto rank_side = [&](std::size_t side) { ranks[side] = average_ranks(side == 0 ? x : y); };
    // Short columns are ranked on the calling thread. Otherwise each side is a task that writes
    // just its own element of ranks.
    if (x.size < kChunkRows) {
        rank_side(0);
        rank_side(1);
    } else {
        parallel_for(2, rank_side);
    }
    return pearson_of(ranks[0].data(), ranks[1].data(), x.size);
}

// Compares each cell with the count expected from its row and column sums. For the table 10, 0 /
// 0, 10 each expected count is 5, each cell adds 25 / 5 = 5, chi2 is 20, phi is 20 / 20 = 1 and V
// is 1. Needs at least two rows and two columns, each with a sum above 0.
double cramers_v_table(MatrixView<double> table) {
    const std::size_t r = table.rows;
    const std::size_t k = table.cols;
    std::vector<double> row_sum(r, 0.0);
    std::vector<double> col_sum(k, 0.0);
    for (std::size_t i = 0; i < r; ++i)
        for (std::size_t j = 0; j < k; ++j) {
            row_sum[i] += table.at(i, j);
            col_sum[j] += table.at(i, j);
        }
    double n = 0.0;
    for (double c : col_sum) n += c;
    double chi2 = 0.0;
    for (std::size_t i = 0; i < r; ++i)
        for (std::size_t j = 0; j < k; ++j) {
            const double expected = row_sum[i] * col_sum[j] / n;
            const double d = table.at(i, j) - expected;
            chi2 += d * d / expected;
        }
    const double phi = chi2 / n;
    const double dof = static_cast<double>(std::min(r, k)) - 1.0;
    return std::sqrt(phi / dof);
}

double cramers_v_codes(Span<std::int64_t> x, std::size_t x_count, Span<std::int64_t> y, std::size_t y_count) {
    require_same_length(x.size, y.size);
    check_codes(x, x_count);
    check_codes(y, y_count);
    // Leaving here also keeps y_count from being a zero divisor in the next check.
    if (x_count == 0 || y_count == 0) return kNaN;
    // Dividing the limit, instead of multiplying the counts, cannot overflow.
    if (x_count > kMaxTableCells / y_count) throw std::invalid_argument("too many category pairs for a table");
    std::vector<double> counts(x_count * y_count, 0.0);
    // A pair counts when both codes are present. With y_count 4, codes 2 and 1 land in cell 2 * 4
    // + 1 = 9.
    for (std::size_t i = 0; i < x.size; ++i)
        if (x[i] >= 0 && y[i] >= 0) counts[static_cast<std::size_t>(x[i]) * y_count + static_cast<std::size_t>(y[i])] += 1.0;
    return cramers_v_counts(counts, x_count, y_count);
}

// An empty optional tells the caller that this method does not apply, because a column has no
// small bound or the table would be too large. NaN inside the optional means the method applied
// but the measure is undefined.
std::optional<double> cramers_v_small_integers(const NumberColumn& x, const NumberColumn& y) {
    require_same_length(x.rows, y.rows);
    const auto x_bound = small_integer_bound(x, kSmallTableCells);
    const auto y_bound = small_integer_bound(y, kSmallTableCells);
    if (!x_bound || !y_bound || *x_bound * *y_bound > kSmallTableCells) return std::nullopt;
    const std::size_t kx = *x_bound;
    const std::size_t ky = *y_bound;
    const std::size_t cells = kx * ky;
    if (cells == 0) return kNaN;
    // Counted by value, a table per chunk; the cells are integers, so their sum is exact in any order.
    std::vector<std::int64_t> partial(chunk_count(x.rows) * cells, 0);
    for_each_chunk(x.rows, [&](std::size_t c, std::size_t begin, std::size_t end) {
        // The columns are walked one after the other, so x leaves a row offset for each position
        // and y then adds its column. With ky 4, x = 2 stores 8 and y = 1 counts in cell 9.
        std::vector<std::uint32_t> cell(end - begin);
        for_each_integer(x, begin, end, [&](std::size_t i, std::uint64_t v) {
            cell[i - begin] = static_cast<std::uint32_t>(v * ky);
        });
        // Each chunk has its own slice of partial, so the increments need no lock.
        std::int64_t* table = partial.data() + c * cells;
        for_each_integer(y, begin, end, [&](std::size_t i, std::uint64_t v) { ++table[cell[i - begin] + v]; });
    }, 4);
    std::vector<std::int64_t> total(cells, 0);
    // The remainder folds the slices of the chunks onto one table.
    for (std::size_t i = 0; i < partial.size(); ++i) total[i % cells] += partial[i];
    std::vector<bool> x_present(kx, false);
    std::vector<bool> y_present(ky, false);
    for (std::size_t i = 0; i < cells; ++i)
        if (total[i] > 0) x_present[i / ky] = y_present[i % ky] = true;
    // Rows and columns in order of first occurrence, as codes of the values would put them.
    const auto rows = first_occurrence_order(x, x_present);
    // The order of rows and columns sets the order of the floating sums in cramers_v_table, and
    // with it the last bits of the result.
    const auto cols = first_occurrence_order(y, y_present);
    std::vector<double> counts(rows.size() * cols.size());
    for (std::size_t a = 0; a < rows.size(); ++a)
        for (std::size_t b = 0; b < cols.size(); ++b)
            counts[a * cols.size() + b] = static_cast<double>(total[rows[a] * ky + cols[b]]);
    return cramers_v_counts(counts, rows.size(), cols.size());
}

// Computes r for each pair of categories and returns the one largest in magnitude. It is positive
// when the category with the lower code tends to have the larger values. With fewer than two
// categories the result is NaN.
double rank_biserial(Span<std::int64_t> x, std::size_t x_count, Span<double> y) {
    require_same_length(x.size, y.size);
    check_codes(x, x_count);
    std::vector<double> counts(x_count, 0.0);
    std::vector<bool> nan_in(x_count, false);
    for (std::size_t i = 0; i < x.size; ++i)
        if (x[i] >= 0) {
            counts[static_cast<std::size_t>(x[i])] += 1.0;
            // A NaN still enters counts, which does no harm because pairs with a flagged category
            // skip the formula.
            if (std::isnan(y[i])) nan_in[static_cast<std::size_t>(x[i])] = true;
        }
    const auto pairs = sorted_by_value(x, y);
    double best = kNaN;
    bool first = true;
    for (std::size_t a = 0; a < x_count; ++a)
        for (std::size_t b = a + 1; b < x_count; ++b) {
            double r = kNaN;
            if (!nan_in[a] && !nan_in[b]) {
                // Sum of the average ranks of a within the values of a and b.
                double rank_sum = 0.0;
                double position = 0.0;
                // The one sorted list serves each pair of categories: values of other categories
                // are passed over and do not advance position.
                for (std::size_t i = 0; i < pairs.size();) {
                    std::size_t j = i;
                    double in_run = 0.0;
                    double of_a = 0.0;
                    for (; j < pairs.size() && pairs[j].first == pairs[i].first; ++j) {
                        const auto code = static_cast<std::size_t>(pairs[j].second);
                        if (code == a || code == b) in_run += 1.0;
                        if (code == a) of_a += 1.0;
                    }
                    // With position 3 and a run of two, the shared rank is 3 + (2 + 1) / 2 = 4.5,
                    // the mean of ranks 4 and 5.
                    rank_sum += of_a * (position + (in_run + 1.0) / 2.0);
                    position += in_run;
                    i = j;
                }
                // Subtracting the smallest rank sum a could have leaves the number of (a, b) pairs
                // in which a is larger, ties counting half.
                const double u = rank_sum - counts[a] * (counts[a] + 1.0) / 2.0;
                // Maps u from 0..na*nb to -1..1. For a = {3, 4} and b = {1, 2} the rank sum is 7,
                // u is 4 and r is 1. A category without rows gives 0 / 0, hence NaN.
                r = 2.0 * u / (counts[a] * counts[b]) - 1.0;
            }
            // The first r is taken as it is, since no comparison with the initial NaN would hold.
            // On equal magnitudes the earlier pair stays.
            if (first || std::fabs(r) > std::fabs(best)) best = r;
            first = false;
        }
    return best;
}

// Computes the Kruskal-Wallis H with its correction for ties and scales it to an effect size. For
// groups {1, 2} and {3, 4} the rank sums are 3 and 7, between is 29, h is 2.4 and the result is
// 2.4 * 5 / 15 = 0.8.
double epsilon_square(Span<std::int64_t> x, std::size_t x_count, Span<double> y) {
    require_same_length(x.size, y.size);
    check_codes(x, x_count);
    std::vector<double> counts(x_count, 0.0);
    for (std::size_t i = 0; i < x.size; ++i)
        if (x[i] >= 0) {
            // A NaN matters only in a row that has a category.
            if (std::isnan(y[i])) return kNaN;
            counts[static_cast<std::size_t>(x[i])] += 1.0;
        }
    const auto pairs = sorted_by_value(x, y);
    const double n = static_cast<double>(pairs.size());
    std::vector<double> rank_sums(x_count, 0.0);
    double tie_sum = 0.0;
    for (std::size_t i = 0; i < pairs.size();) {
        std::size_t j = i;
        while (j < pairs.size() && pairs[j].first == pairs[i].first) ++j;
        const double run = static_cast<double>(j - i);
        // A run of three starting at i = 2 covers ranks 3, 4 and 5, and 2 + (3 + 1) / 2 gives
        // their mean, 4.
        const double rank = static_cast<double>(i) + (run + 1.0) / 2.0;
        for (std::size_t t = i; t < j; ++t) rank_sums[static_cast<std::size_t>(pairs[t].second)] += rank;
        // A value without ties adds 0, a run of three adds 27 - 3 = 24.
        tie_sum += run * run * run - run;
        i = j;
    }
    double between = 0.0;
    for (std::size_t c = 0; c < x_count; ++c)
        if (counts[c] > 0) between += rank_sums[c] * rank_sums[c] / counts[c];
    const double ties = 1.0 - tie_sum / (n * n * n - n);
    // Written as a negation to catch NaN too: ties is 0 when the values are all equal and NaN when
    // there are fewer than two of them.
    if (!(ties > 0)) return kNaN;
    const double h = (12.0 / (n * (n + 1.0)) * between - 3.0 * (n + 1.0)) / ties;
    const double total = static_cast<double>(y.size);
    return h * (total + 1.0) / (total * total - 1.0);
}

}  // namespace kavo
