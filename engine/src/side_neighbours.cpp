#include "kavo/side_neighbours.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "kavo/neighbours.hpp"
#include "kavo/parallel.hpp"

namespace kavo {

namespace {

constexpr std::size_t kLeafRows = 32;

using Pair = std::pair<double, std::int32_t>;  // squared distance in the subset, position in the set

MatrixView<double> matrix_of(const std::vector<double>& values, std::size_t rows, std::size_t cols) {
    MatrixView<double> points;
    points.data = values.data();
    points.rows = rows;
    points.cols = cols;
    points.row_stride = static_cast<std::ptrdiff_t>(cols);
    return points;
}

double largest_row_norm(const std::vector<double>& values, std::size_t rows, std::size_t cols) {
    double largest = 0.0;
    for (std::size_t r = 0; r < rows; ++r) {
        double norm = 0.0;
        for (std::size_t c = 0; c < cols; ++c) norm += values[r * cols + c] * values[r * cols + c];
        largest = std::max(largest, norm);
    }
    return std::sqrt(largest);
}

// The five smallest pairs, ascending.
class Five {
public:
    bool full() const { return size_ == kConsistencyNeighbours; }
    double worst() const { return pairs_[size_ - 1].first; }
    const Pair& operator[](std::size_t i) const { return pairs_[i]; }

    void offer(const Pair& candidate) {
        if (full() && !(candidate < pairs_[size_ - 1])) return;
        std::size_t i = full() ? size_ - 1 : size_++;
        for (; i > 0 && candidate < pairs_[i - 1]; --i) pairs_[i] = pairs_[i - 1];
        pairs_[i] = candidate;
    }

private:
    Pair pairs_[kConsistencyNeighbours];
    std::size_t size_ = 0;
};

}  // namespace

// A k-d tree of the set's rows in the set's own space.
struct SetNeighbours::Tree {
    struct Node {
        std::size_t begin = 0, end = 0;
        std::size_t left = 0, right = 0;  // 0 for a leaf
    };

    Tree(const std::vector<double>& values, std::size_t rows, std::size_t dims)
        : values_(values), dims_(dims), order_(rows) {
        for (std::size_t r = 0; r < rows; ++r) order_[r] = static_cast<std::int32_t>(r);
        if (rows > 0) build(0, rows);
    }

    // Visits the leaves nearer than what `far(box squared distance)` rejects, nearest first;
    // leaf(positions, count) reads a leaf's rows.
    template <typename Far, typename Leaf>
    void search(const double* query, Far far, Leaf leaf, std::vector<std::pair<double, std::size_t>>& stack) const {
        stack.clear();
        stack.emplace_back(0.0, 0);
        while (!stack.empty()) {
            const auto [bound, id] = stack.back();
            stack.pop_back();
            if (far(bound)) continue;
            const Node& node = nodes_[id];
            if (node.left == 0) {
                leaf(order_.data() + node.begin, node.end - node.begin);
                continue;
            }
            const double to_left = box_distance(node.left, query);
            const double to_right = box_distance(node.right, query);
            if (to_left <= to_right) {
                stack.emplace_back(to_right, node.right);
                stack.emplace_back(to_left, node.left);
            } else {
                stack.emplace_back(to_left, node.left);
                stack.emplace_back(to_right, node.right);
            }
        }
    }

private:
    std::size_t build(std::size_t begin, std::size_t end) {
        const std::size_t id = nodes_.size();
        nodes_.push_back(Node{begin, end, 0, 0});
        lower_.resize(lower_.size() + dims_, std::numeric_limits<double>::infinity());
        upper_.resize(upper_.size() + dims_, -std::numeric_limits<double>::infinity());
        for (std::size_t r = begin; r < end; ++r)
            for (std::size_t c = 0; c < dims_; ++c) {
                const double v = value(order_[r], c);
                lower_[id * dims_ + c] = std::min(lower_[id * dims_ + c], v);
                upper_[id * dims_ + c] = std::max(upper_[id * dims_ + c], v);
            }
        std::size_t widest = 0;
        double spread = 0.0;
        for (std::size_t c = 0; c < dims_; ++c)
            if (upper_[id * dims_ + c] - lower_[id * dims_ + c] > spread) {
                spread = upper_[id * dims_ + c] - lower_[id * dims_ + c];
                widest = c;
            }
        if (end - begin <= kLeafRows || spread == 0.0) return id;
        const std::size_t middle = begin + (end - begin) / 2;
        std::nth_element(order_.begin() + static_cast<std::ptrdiff_t>(begin),
                         order_.begin() + static_cast<std::ptrdiff_t>(middle),
                         order_.begin() + static_cast<std::ptrdiff_t>(end),
                         [&](std::int32_t a, std::int32_t b) { return value(a, widest) < value(b, widest); });
        const std::size_t left = build(begin, middle);
        const std::size_t right = build(middle, end);
        nodes_[id].left = left;
        nodes_[id].right = right;
        return id;
    }

    double value(std::int32_t row, std::size_t c) const { return values_[static_cast<std::size_t>(row) * dims_ + c]; }

    // Never above the computed squared distance to a row of the box: each gap
    // rounds to at most that row's difference, and sums keep their order.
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

    const std::vector<double>& values_;
    std::size_t dims_;
    std::vector<std::int32_t> order_;
    std::vector<Node> nodes_;
    std::vector<double> lower_, upper_;
};

// The least distance in the subset's space, as computed there, of two rows
// whose distance computed in the set's space is at least d. Exact arithmetic
// gives a * d; the margins cover the rounding of both scalings (at most an
// epsilon of the larger row norm per difference) and of the sums.
struct SetNeighbours::Bound {
    double ratio, set_norm, subset_norm, relative;

    double operator()(double d) const {
        const double shrink = 1.0 - relative;
        const double absolute = 4.0 * std::numeric_limits<double>::epsilon();
        return (ratio * shrink * (d * shrink - absolute * set_norm) - absolute * subset_norm) * shrink;
    }

    // Whether every row at computed squared distance at least d2 in the set's
    // space lies strictly farther than `worst` (a squared distance) in the subset's.
    bool beyond(double d2, double worst) const {
        const double least = (*this)(std::sqrt(d2));
        return least > 0.0 && least * least * (1.0 - relative) > worst;
    }
};

SetNeighbours::SetNeighbours(const MatrixView<double>& features, std::vector<RowIndex> rows)
    : features_(features), rows_(std::move(rows)) {
    const std::size_t n = rows_.size(), dims = features.cols;
    if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw std::invalid_argument("too many rows for a neighbour list");
    scaled_ = standardise(features, rows_);
    listed_ = std::min(kListNeighbours, n);
    largest_norm_ = largest_row_norm(scaled_.values, n, dims);
    const std::vector<std::int64_t> nearest = nearest_neighbours(matrix_of(scaled_.values, n, dims), listed_);
    lists_.assign(nearest.begin(), nearest.end());
    last_distance_.resize(n);
    for (std::size_t r = 0; r < n && listed_ > 0; ++r) {
        const auto last = static_cast<std::size_t>(nearest[r * listed_ + listed_ - 1]);
        last_distance_[r] = std::sqrt(squared_distance(&scaled_.values[r * dims], &scaled_.values[last * dims], dims));
    }
    tree_ = std::make_unique<Tree>(scaled_.values, n, dims);
}

SetNeighbours::~SetNeighbours() = default;

std::vector<std::int64_t> SetNeighbours::nearest_in(const std::vector<RowIndex>& subset, const Standardised& scaled) const {
    const std::size_t m = subset.size(), n = rows_.size(), dims = features_.cols;
    const std::size_t k = kConsistencyNeighbours;
    auto full_search = [&] { return nearest_neighbours(matrix_of(scaled.values, m, dims), k); };
    if (m < k) return full_search();
    // position in the subset of each row of the set, -1 outside it
    std::vector<std::int32_t> in_subset(n, -1);
    std::vector<std::int32_t> in_set(m);
    for (std::size_t i = 0, p = 0; i < m; ++i, ++p) {
        while (p < n && rows_[p] < subset[i]) ++p;
        if (p == n || rows_[p] != subset[i]) throw std::invalid_argument("a subset row outside the set");
        in_subset[p] = static_cast<std::int32_t>(i);
        in_set[i] = static_cast<std::int32_t>(p);
    }
    // Columns constant in the subset add nothing to its distances, in either space.
    double ratio = std::numeric_limits<double>::infinity();
    for (std::size_t c = 0; c < dims; ++c) {
        bool varies = false;
        for (std::size_t i = 1; i < m && !varies; ++i) varies = scaled.values[i * dims + c] != scaled.values[c];
        if (!varies) continue;
        const double r = scaled_.scales[c] / scaled.scales[c];
        if (std::isnan(r)) return full_search();
        ratio = std::min(ratio, r);
    }
    if (std::isinf(ratio)) return full_search();
    const double eps = std::numeric_limits<double>::epsilon();
    const Bound bound{ratio, largest_norm_, largest_row_norm(scaled.values, m, dims),
                      4.0 * static_cast<double>(dims + 4) * eps};
    const bool whole = listed_ == n;
    auto subset_distance = [&](std::size_t i, std::int32_t p) {
        return squared_distance(&scaled.values[i * dims],
                                &scaled.values[static_cast<std::size_t>(in_subset[static_cast<std::size_t>(p)]) * dims],
                                dims);
    };
    std::vector<std::int64_t> result(m * k);
    auto write = [&](std::size_t i, const Five& five) {
        for (std::size_t j = 0; j < k; ++j) result[i * k + j] = in_subset[static_cast<std::size_t>(five[j].second)];
    };
    std::vector<std::size_t> uncertified;
    for (std::size_t i = 0; i < m; ++i) {
        const auto p = static_cast<std::size_t>(in_set[i]);
        Five five;
        for (std::size_t j = 0; j < listed_; ++j) {
            const std::int32_t q = lists_[p * listed_ + j];
            if (in_subset[static_cast<std::size_t>(q)] >= 0) five.offer(Pair(subset_distance(i, q), q));
        }
        const double d = last_distance_[p];
        if (five.full() && (whole || bound.beyond(d * d, five.worst())))
            write(i, five);
        else
            uncertified.push_back(i);
    }
    // Past this share a search of the subset's own costs less than the pruned walks.
    if (uncertified.size() * 8 > m) return full_search();
    std::vector<std::pair<double, std::size_t>> stack;
    for (const std::size_t i : uncertified) {
        Five five;
        tree_->search(
            &scaled_.values[static_cast<std::size_t>(in_set[i]) * dims],
            [&](double box) { return five.full() && bound.beyond(box, five.worst()); },
            [&](const std::int32_t* positions, std::size_t count) {
                for (std::size_t j = 0; j < count; ++j)
                    if (in_subset[static_cast<std::size_t>(positions[j])] >= 0)
                        five.offer(Pair(subset_distance(i, positions[j]), positions[j]));
            },
            stack);
        write(i, five);
    }
    return result;
}

}  // namespace kavo
