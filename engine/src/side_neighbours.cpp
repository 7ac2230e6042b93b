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
// Rows measured together in the subset.
constexpr std::size_t kBatch = 4;
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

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

    // Visits the leaves nearest first, skipping those `far(gap)` rejects, gap(box) a lower bound of the
    // distance of `query` to any row of a box; leaf(positions, count) reads a leaf's rows.
    template <typename Gap, typename Far, typename Leaf>
    void search(Gap gap, Far far, Leaf leaf, std::vector<std::pair<double, std::size_t>>& stack) const {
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
            push_nearer_last(stack, gap(lower(node.left), upper(node.left)), node.left,
                             gap(lower(node.right), upper(node.right)), node.right);
        }
    }

private:
    const double* lower(std::size_t id) const { return lower_.data() + id * dims_; }
    const double* upper(std::size_t id) const { return upper_.data() + id * dims_; }
    double value(std::int32_t row, std::size_t c) const { return values_[static_cast<std::size_t>(row) * dims_ + c]; }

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

    const std::vector<double>& values_;
    std::size_t dims_;
    std::vector<std::int32_t> order_;
    std::vector<Node> nodes_;
    std::vector<double> lower_, upper_;
};

// Lower bounds of distances computed in the subset's space. Exact arithmetic
// relates the two spaces by each column's ratio of scales; the margins cover
// the rounding of both scalings (within an epsilon of each value, so of a row
// norm, per difference) and of the sums.
struct SetNeighbours::Bound {
    double ratio;        // least ratio of scales over the columns that vary in the subset
    double set_norm, subset_norm;
    double relative;     // a relative margin, well above the rounding of a sum of the columns

    double shrink() const { return 1.0 - relative; }

    // Every row whose distance computed in the subset is at least `least`, where only that much is
    // known, lies strictly farther than `worst` (a squared distance).
    bool beyond(double least, double worst) const {
        least = (least * shrink() - 4.0 * kEpsilon * subset_norm) * shrink();
        return least > 0.0 && least * least * shrink() > worst;
    }

    // ... where its distance computed in the set's space is at least sqrt(d2).
    bool beyond_set(double d2, double worst) const {
        return beyond(ratio * shrink() * (std::sqrt(d2) * shrink() - 4.0 * kEpsilon * set_norm), worst);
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
    largest_values_.assign(dims, 0.0);
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t c = 0; c < dims; ++c)
            largest_values_[c] = std::max(largest_values_[c], std::fabs(scaled_.values[r * dims + c]));
    const std::vector<std::int64_t> nearest = nearest_neighbours(matrix_of(scaled_.values, n, dims), listed_);
    lists_.assign(nearest.begin(), nearest.end());
    list_distances_.resize(nearest.size());
    parallel_for(
        n,
        [&](std::size_t r) {
            for (std::size_t j = 0; j < listed_; ++j) {
                const auto q = static_cast<std::size_t>(nearest[r * listed_ + j]);
                list_distances_[r * listed_ + j] =
                    squared_distance(&scaled_.values[r * dims], &scaled_.values[q * dims], dims);
            }
        },
        4096);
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
    const double relative = 4.0 * static_cast<double>(dims + 4) * kEpsilon;
    // Per column, the ratio of scales, less its rounding; 0 for a column constant in the subset, which adds
    // nothing to its distances in either space.
    std::vector<double> ratios(dims, 0.0);
    double ratio = std::numeric_limits<double>::infinity();
    for (std::size_t c = 0; c < dims; ++c) {
        bool varies = false;
        for (std::size_t i = 1; i < m && !varies; ++i) varies = scaled.values[i * dims + c] != scaled.values[c];
        if (!varies) continue;
        ratios[c] = scaled_.scales[c] / scaled.scales[c] * (1.0 - relative);
        if (std::isnan(ratios[c])) return full_search();
        ratio = std::min(ratio, ratios[c]);
    }
    if (std::isinf(ratio)) return full_search();
    const Bound bound{ratio, largest_norm_, largest_row_norm(scaled.values, m, dims), relative};
    const bool whole = listed_ == n;

    // Several rows at once, each summed in column order as squared_distance does.
    auto measure = [&](const double* query, const std::int32_t* batch, std::size_t count, Five& five) {
        const double* rows[kBatch];
        double distances[kBatch];
        for (std::size_t b = 0; b < count; ++b) {
            rows[b] = &scaled.values[static_cast<std::size_t>(in_subset[static_cast<std::size_t>(batch[b])]) * dims];
            distances[b] = 0.0;
        }
        for (std::size_t c = 0; c < dims; ++c)
            for (std::size_t b = 0; b < count; ++b) {
                const double diff = rows[b][c] - query[c];
                distances[b] += diff * diff;
            }
        for (std::size_t b = 0; b < count; ++b) five.offer(Pair(distances[b], batch[b]));
    };
    // Reads positions[from, count) in batches of subset rows until done(position read up to) holds.
    auto read = [&](const double* query, const std::int32_t* positions, std::size_t count, Five& five, auto done) {
        std::int32_t batch[kBatch];
        for (std::size_t j = 0; j < count;) {
            std::size_t size = 0;
            for (; j < count && size < kBatch; ++j)
                if (in_subset[static_cast<std::size_t>(positions[j])] >= 0) batch[size++] = positions[j];
            measure(query, batch, size, five);
            if (done(j)) return true;
        }
        return false;
    };
    std::vector<std::int64_t> result(m * k);
    auto write = [&](std::size_t i, const Five& five) {
        for (std::size_t j = 0; j < k; ++j) result[i * k + j] = in_subset[static_cast<std::size_t>(five[j].second)];
    };

    std::vector<std::size_t> uncertified;
    for (std::size_t i = 0; i < m; ++i) {
        const auto p = static_cast<std::size_t>(in_set[i]);
        const double* list_distance = &list_distances_[p * listed_];
        Five five;
        // The members past j, and every row outside the list, are at least as far in the set.
        const bool certified = read(&scaled.values[i * dims], &lists_[p * listed_], listed_, five, [&](std::size_t j) {
            if (!five.full()) return false;
            if (j < listed_) return bound.beyond_set(list_distance[j], five.worst());
            return whole || bound.beyond_set(list_distance[listed_ - 1], five.worst());
        });
        if (certified)
            write(i, five);
        else
            uncertified.push_back(i);
    }
    // Past this share a search of the subset's own costs less than the pruned walks.
    if (uncertified.size() * 8 > m) return full_search();

    // A box's gap to the query in the subset's scaling, column by column: each computed gap is at most the
    // computed difference to any row of the box, which is within the rounding of the scaling of the exact one.
    std::vector<double> slack(dims);
    for (std::size_t c = 0; c < dims; ++c) slack[c] = 4.0 * kEpsilon * largest_values_[c];
    std::vector<std::pair<double, std::size_t>> stack;
    for (const std::size_t i : uncertified) {
        const double* query = &scaled_.values[static_cast<std::size_t>(in_set[i]) * dims];
        const double* subset_query = &scaled.values[i * dims];
        Five five;
        tree_->search(
            [&](const double* lo, const double* hi) {
                double total = 0.0;
                for (std::size_t c = 0; c < dims; ++c) {
                    const double below = lo[c] - query[c];
                    const double above = query[c] - hi[c];
                    const double gap = std::max(0.0, std::max(below, above) * (1.0 - kEpsilon) - slack[c]) * ratios[c];
                    total += gap * gap;
                }
                return std::sqrt(total);
            },
            [&](double least) { return five.full() && bound.beyond(least, five.worst()); },
            [&](const std::int32_t* positions, std::size_t count) {
                read(subset_query, positions, count, five, [](std::size_t) { return false; });
            },
            stack);
        write(i, five);
    }
    return result;
}

}  // namespace kavo
