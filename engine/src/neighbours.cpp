#include "kavo/neighbours.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "kavo/parallel.hpp"

namespace kavo {

namespace {

// Large leaves: in a handful of dimensions a query reaches most leaves anyway,
// and a leaf is scanned with vector instructions while a node costs a branch.
constexpr std::size_t kLeafRows = 256;
constexpr std::size_t kQueriesPerUnit = 256;

// |p|^2 - 2 q.p of `count` rows whose column c starts at columns + c * stride.
// Only a screen: the rows that pass are measured exactly, so the rounding of
// this sum (with or without fused multiply-add) never reaches a result.
template <int Variant>
inline void screen_rows_body(const double* columns, std::size_t stride, std::size_t dims, std::size_t count,
                             const double* norms, const double* query, double* screen) {
    // Blocks of rows whose sums stay in registers across all columns.
    constexpr std::size_t block = 16;
    std::size_t j0 = 0;
    for (; j0 + block <= count; j0 += block) {
        double sum[block] = {};
        for (std::size_t c = 0; c < dims; ++c) {
            const double* column = columns + c * stride + j0;
            const double q = query[c];
            for (std::size_t j = 0; j < block; ++j) sum[j] += q * column[j];
        }
        for (std::size_t j = 0; j < block; ++j) screen[j0 + j] = norms[j0 + j] - 2.0 * sum[j];
    }
    for (std::size_t j = j0; j < count; ++j) {
        double sum = 0.0;
        for (std::size_t c = 0; c < dims; ++c) sum += query[c] * columns[c * stride + j];
        screen[j] = norms[j] - 2.0 * sum;
    }
}

using ScreenFn = void (*)(const double*, std::size_t, std::size_t, std::size_t, const double*, const double*, double*);

void screen_rows_plain(const double* columns, std::size_t stride, std::size_t dims, std::size_t count,
                       const double* norms, const double* query, double* screen) {
    screen_rows_body<0>(columns, stride, dims, count, norms, query, screen);
}

#if defined(__GNUC__) && defined(__x86_64__)
// Picked at run time where the processor has AVX2 and fused multiply-add.
__attribute__((target("avx2,fma"))) void screen_rows_fma(const double* columns, std::size_t stride, std::size_t dims,
                                                         std::size_t count, const double* norms,
                                                         const double* query, double* screen) {
    screen_rows_body<1>(columns, stride, dims, count, norms, query, screen);
}

ScreenFn pick_screen() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? screen_rows_fma : screen_rows_plain;
}
#else
ScreenFn pick_screen() { return screen_rows_plain; }
#endif

const ScreenFn screen_rows = pick_screen();

// The exact squared distance: differences summed in column order, the same for every pair.
double squared_distance(const double* a, const double* b, std::size_t dims) {
    double total = 0.0;
    for (std::size_t c = 0; c < dims; ++c) {
        const double diff = a[c] - b[c];
        total += diff * diff;
    }
    return total;
}

struct Node {
    std::size_t begin = 0, end = 0;   // rows [begin, end) of the tree order
    std::size_t left = 0, right = 0;  // children; 0 for a leaf (the root is never a child)
    bool identical = false;           // every row of the node has the same values
};

// The k best (squared distance, position) pairs of one query, nearest first.
class Best {
public:
    Best(std::size_t k, double query_norm, double screen_slack) : k_(k), query_norm_(query_norm), slack_(screen_slack) {
        pairs_.reserve(k + 1);
    }

    bool full() const { return pairs_.size() == k_; }
    double worst() const { return pairs_.back().first; }
    const std::vector<std::pair<double, std::int64_t>>& pairs() const { return pairs_; }

    // Rows whose screen value exceeds this cannot enter, rounding included.
    double screen_limit() const { return screen_limit_; }

    // False when the pair does not enter.
    bool offer(double distance, std::int64_t position) {
        const std::pair<double, std::int64_t> candidate(distance, position);
        if (full()) {
            if (!(candidate < pairs_.back())) return false;
            pairs_.pop_back();
        }
        pairs_.insert(std::upper_bound(pairs_.begin(), pairs_.end(), candidate), candidate);
        if (full()) screen_limit_ = worst() - query_norm_ + slack_ * (1.0 + worst());
        return true;
    }

private:
    std::size_t k_;
    double query_norm_, slack_;
    double screen_limit_ = std::numeric_limits<double>::infinity();
    std::vector<std::pair<double, std::int64_t>> pairs_;
};

// A k-d tree over the points in tree order, kept both by column (for the
// screen) and by row (for exact distances). Every node keeps its bounding
// box, whose distance to a query bounds the search.
class KdTree {
public:
    explicit KdTree(const MatrixView<double>& points) : rows_(points.rows), dims_(points.cols), order_(points.rows) {
        std::iota(order_.begin(), order_.end(), std::int64_t{0});
        nodes_.reserve(2 * (rows_ / kLeafRows + 1));
        build(points, 0, rows_);
        columns_.resize(rows_ * dims_);
        by_row_.resize(rows_ * dims_);
        norms_.resize(rows_);
        for (std::size_t r = 0; r < rows_; ++r) {
            double norm = 0.0;
            for (std::size_t c = 0; c < dims_; ++c) {
                const double v = points.at(static_cast<std::size_t>(order_[r]), c);
                columns_[c * rows_ + r] = v;
                by_row_[r * dims_ + c] = v;
                norm += v * v;
            }
            norms_[r] = norm;
            largest_norm_ = std::max(largest_norm_, norm);
        }
        // Bounds the rounding of the screen and of the exact sums, with room to spare.
        epsilon_ = static_cast<double>(dims_ + 8) * std::ldexp(1.0, -48);
    }

    std::size_t rows() const { return rows_; }
    std::int64_t position(std::size_t row) const { return order_[row]; }
    const double* row(std::size_t r) const { return by_row_.data() + r * dims_; }

    // The k nearest rows of tree row `r`, nearest first.
    void search(std::size_t r, Best& best, std::vector<std::pair<double, std::size_t>>& stack,
                std::vector<double>& screen) const {
        const double* query = row(r);
        stack.clear();
        stack.emplace_back(box_distance(0, query), 0);
        while (!stack.empty()) {
            const auto [bound, id] = stack.back();
            stack.pop_back();
            // Equal bounds are searched: a row at the same distance may have a lower position.
            if (best.full() && bound > best.worst()) continue;
            const Node& node = nodes_[id];
            if (node.left == 0) {
                scan_leaf(node, query, best, screen);
                continue;
            }
            const double to_left = box_distance(node.left, query);
            const double to_right = box_distance(node.right, query);
            // The nearer child is searched first: it is pushed last.
            if (to_left <= to_right) {
                stack.emplace_back(to_right, node.right);
                stack.emplace_back(to_left, node.left);
            } else {
                stack.emplace_back(to_left, node.left);
                stack.emplace_back(to_right, node.right);
            }
        }
    }

    Best empty_best(std::size_t r, std::size_t k) const {
        return Best(k, norms_[r], epsilon_ * 4.0 * (norms_[r] + largest_norm_ + 1.0));
    }

private:
    std::size_t build(const MatrixView<double>& points, std::size_t begin, std::size_t end) {
        const std::size_t id = nodes_.size();
        nodes_.push_back(Node{begin, end, 0, 0, false});
        lower_.resize(lower_.size() + dims_);
        upper_.resize(upper_.size() + dims_);
        std::size_t widest = 0;
        double widest_spread = 0.0;
        for (std::size_t c = 0; c < dims_; ++c) {
            double lo = std::numeric_limits<double>::infinity(), hi = -lo;
            for (std::size_t r = begin; r < end; ++r) {
                const double v = points.at(static_cast<std::size_t>(order_[r]), c);
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
            lower_[id * dims_ + c] = lo;
            upper_[id * dims_ + c] = hi;
            if (hi - lo > widest_spread) {
                widest_spread = hi - lo;
                widest = c;
            }
        }
        const auto first = order_.begin() + static_cast<std::ptrdiff_t>(begin);
        const auto last = order_.begin() + static_cast<std::ptrdiff_t>(end);
        if (widest_spread == 0.0) {
            // Equal rows tie on every query: kept in position order, a search stops at the first that misses.
            nodes_[id].identical = true;
            std::sort(first, last);
            return id;
        }
        if (end - begin <= kLeafRows) return id;
        const std::size_t middle = begin + (end - begin) / 2;
        std::nth_element(first, order_.begin() + static_cast<std::ptrdiff_t>(middle), last,
                         [&](std::int64_t a, std::int64_t b) {
                             return points.at(static_cast<std::size_t>(a), widest) <
                                    points.at(static_cast<std::size_t>(b), widest);
                         });
        const std::size_t left = build(points, begin, middle);
        const std::size_t right = build(points, middle, end);
        nodes_[id].left = left;
        nodes_[id].right = right;
        return id;
    }

    double box_distance(std::size_t id, const double* query) const {
        const double* lo = lower_.data() + id * dims_;
        const double* hi = upper_.data() + id * dims_;
        double total = 0.0;
        for (std::size_t c = 0; c < dims_; ++c) {
            const double below = lo[c] - query[c];
            const double above = query[c] - hi[c];
            const double gap = below > 0.0 ? below : (above > 0.0 ? above : 0.0);
            total += gap * gap;
        }
        return total;
    }

    void scan_leaf(const Node& node, const double* query, Best& best, std::vector<double>& screen) const {
        if (node.identical) {
            const double distance = squared_distance(row(node.begin), query, dims_);
            for (std::size_t r = node.begin; r < node.end && best.offer(distance, order_[r]); ++r) {
            }
            return;
        }
        const std::size_t count = node.end - node.begin;
        screen_rows(columns_.data() + node.begin, rows_, dims_, count, norms_.data() + node.begin, query,
                    screen.data());
        for (std::size_t j = 0; j < count; ++j)
            if (screen[j] <= best.screen_limit())
                best.offer(squared_distance(row(node.begin + j), query, dims_), order_[node.begin + j]);
    }

    std::size_t rows_, dims_;
    std::vector<std::int64_t> order_;
    std::vector<Node> nodes_;
    std::vector<double> lower_, upper_;
    std::vector<double> columns_, by_row_, norms_;
    double largest_norm_ = 0.0, epsilon_ = 0.0;
};

}  // namespace

std::vector<std::int64_t> nearest_neighbours(const MatrixView<double>& points, std::size_t k) {
    if (k > points.rows) throw std::invalid_argument("more neighbours asked for than there are rows");
    for (std::size_t r = 0; r < points.rows; ++r)
        for (std::size_t c = 0; c < points.cols; ++c)
            if (!std::isfinite(points.at(r, c))) throw std::invalid_argument("points: expected finite values");
    std::vector<std::int64_t> result(points.rows * k);
    if (k == 0 || points.rows == 0) return result;
    const KdTree tree(points);
    const std::size_t units = (points.rows + kQueriesPerUnit - 1) / kQueriesPerUnit;
    // Queries run in tree order, so neighbouring queries walk the same nodes.
    parallel_for(units, [&](std::size_t unit) {
        std::vector<std::pair<double, std::size_t>> stack;
        std::vector<double> screen(kLeafRows);
        const std::size_t last = std::min(tree.rows(), (unit + 1) * kQueriesPerUnit);
        for (std::size_t r = unit * kQueriesPerUnit; r < last; ++r) {
            Best best = tree.empty_best(r, k);
            tree.search(r, best, stack, screen);
            std::int64_t* out = result.data() + static_cast<std::size_t>(tree.position(r)) * k;
            for (std::size_t j = 0; j < k; ++j) out[j] = best.pairs()[j].second;
        }
    });
    return result;
}

}  // namespace kavo
