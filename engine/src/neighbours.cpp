#include "kavo/neighbours.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "kavo/parallel.hpp"

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kavo {

namespace {

// Large leaves: in a handful of dimensions a query reaches most leaves anyway,
// and a leaf is scanned with vector instructions while a node costs a branch.
constexpr std::size_t kLeafRows = 256;
constexpr std::size_t kQueriesPerUnit = 256;
// Above this many dimensions the blocked search beats the tree (measured at 50,000 rows).
constexpr std::size_t kTreeDimensions = 6;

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

bool has_avx2_fma() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

const ScreenFn screen_rows = has_avx2_fma() ? screen_rows_fma : screen_rows_plain;
#else
const ScreenFn screen_rows = screen_rows_plain;
#endif

// Candidates packed kPanel at a time, column by column, so a tile of queries
// reads each candidate value once per column.
constexpr std::size_t kPanel = 8;
// Rows per block of the blocked search, queries and candidates alike.
constexpr std::size_t kBlockRows = 256;
constexpr std::size_t kQueryTile = 4;

// |p|^2 - 2 q.p of kQueryTile queries (rows of `queries`, `dims` apart) against
// `panels` packed panels: hits holds one byte per query and panel, bit j set
// where candidate j is within the query's limit. A screen like screen_rows: only its rounding bound matters.
void screen_tile_plain(const double* queries, std::size_t dims, const double* packed, std::size_t panels,
                       const double* norms, const double* limits, unsigned char* hits) {
    for (std::size_t p = 0; p < panels; ++p) {
        const double* panel = packed + p * dims * kPanel;
        double sum[kQueryTile][kPanel] = {};
        for (std::size_t c = 0; c < dims; ++c) {
            const double* values = panel + c * kPanel;
            for (std::size_t i = 0; i < kQueryTile; ++i) {
                const double q = queries[i * dims + c];
                for (std::size_t j = 0; j < kPanel; ++j) sum[i][j] += q * values[j];
            }
        }
        for (std::size_t i = 0; i < kQueryTile; ++i) {
            unsigned bits = 0;
            for (std::size_t j = 0; j < kPanel; ++j) {
                const double value = norms[p * kPanel + j] - 2.0 * sum[i][j];
                bits |= static_cast<unsigned>(value <= limits[i]) << j;
            }
            hits[i * panels + p] = static_cast<unsigned char>(bits);
        }
    }
}

using TileFn = void (*)(const double*, std::size_t, const double*, std::size_t, const double*, const double*,
                        unsigned char*);

#if defined(__GNUC__) && defined(__x86_64__)
// The same screen with the tile's sums held in eight vector registers.
__attribute__((target("avx2,fma"))) void screen_tile_fma(const double* queries, std::size_t dims,
                                                         const double* packed, std::size_t panels,
                                                         const double* norms, const double* limits,
                                                         unsigned char* hits) {
    static_assert(kQueryTile == 4 && kPanel == 8, "the vector tile is 4 queries by 8 candidates");
    const __m256d two = _mm256_set1_pd(2.0);
    for (std::size_t p = 0; p < panels; ++p) {
        const double* values = packed + p * dims * kPanel;
        __m256d sum[kQueryTile][2];
        for (auto& pair : sum) pair[0] = pair[1] = _mm256_setzero_pd();
        for (std::size_t c = 0; c < dims; ++c, values += kPanel) {
            const __m256d low = _mm256_loadu_pd(values), high = _mm256_loadu_pd(values + 4);
            for (std::size_t i = 0; i < kQueryTile; ++i) {
                const __m256d q = _mm256_broadcast_sd(queries + i * dims + c);
                sum[i][0] = _mm256_fmadd_pd(q, low, sum[i][0]);
                sum[i][1] = _mm256_fmadd_pd(q, high, sum[i][1]);
            }
        }
        const __m256d norm_low = _mm256_loadu_pd(norms + p * kPanel), norm_high = _mm256_loadu_pd(norms + p * kPanel + 4);
        for (std::size_t i = 0; i < kQueryTile; ++i) {
            const __m256d low_value = _mm256_fnmadd_pd(two, sum[i][0], norm_low);
            const __m256d high_value = _mm256_fnmadd_pd(two, sum[i][1], norm_high);
            const __m256d limit = _mm256_broadcast_sd(limits + i);
            hits[i * panels + p] = static_cast<unsigned char>(
                _mm256_movemask_pd(_mm256_cmp_pd(low_value, limit, _CMP_LE_OQ)) |
                (_mm256_movemask_pd(_mm256_cmp_pd(high_value, limit, _CMP_LE_OQ)) << 4));
        }
    }
}

const TileFn screen_tile = has_avx2_fma() ? screen_tile_fma : screen_tile_plain;
#else
const TileFn screen_tile = screen_tile_plain;
#endif

// Bounds the rounding of a screen value and of the exact sums, with room to spare.
double screen_slack(std::size_t dims, double query_norm, double largest_norm) {
    return static_cast<double>(dims + 8) * std::ldexp(1.0, -48) * 4.0 * (query_norm + largest_norm + 1.0);
}

// The smallest and largest value of column c over the rows order[begin, end).
std::pair<double, double> column_range(const MatrixView<double>& points, const std::vector<std::int64_t>& order,
                                       std::size_t begin, std::size_t end, std::size_t c) {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (std::size_t r = begin; r < end; ++r) {
        const double v = points.at(static_cast<std::size_t>(order[r]), c);
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    return {lo, hi};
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
            push_nearer_last(stack, box_distance(node.left, query), node.left, box_distance(node.right, query),
                             node.right);
        }
    }

    Best empty_best(std::size_t r, std::size_t k) const {
        return Best(k, norms_[r], screen_slack(dims_, norms_[r], largest_norm_));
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
            const auto [lo, hi] = column_range(points, order_, begin, end, c);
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
    double largest_norm_ = 0.0;
};

// Queries against candidates in tiles: rows are put in compact blocks, a block
// of queries walks the candidate blocks nearest first, skips those beyond its
// k-th neighbours, screens the rest by the norm form and measures exactly only
// those that may enter. Beyond a handful of dimensions a box prunes little,
// and the tiles' vector arithmetic beats the tree's per-query leaf scans.
class BlockedSearch {
public:
    explicit BlockedSearch(const MatrixView<double>& points)
        : rows_(points.rows), dims_(points.cols), blocks_((points.rows + kBlockRows - 1) / kBlockRows),
          order_(points.rows), by_row_(rows_ * dims_), packed_(blocks_ * kBlockRows * dims_, 0.0),
          norms_(blocks_ * kBlockRows, 0.0), lower_(blocks_ * dims_), upper_(blocks_ * dims_) {
        std::iota(order_.begin(), order_.end(), std::int64_t{0});
        split(points, 0, rows_);
        for (std::size_t r = 0; r < rows_; ++r) {
            double norm = 0.0;
            for (std::size_t c = 0; c < dims_; ++c) {
                const double v = points.at(static_cast<std::size_t>(order_[r]), c);
                by_row_[r * dims_ + c] = v;
                packed_[(r / kPanel) * dims_ * kPanel + c * kPanel + r % kPanel] = v;
                norm += v * v;
            }
            norms_[r] = norm;
            largest_norm_ = std::max(largest_norm_, norm);
        }
        for (std::size_t b = 0; b < blocks_; ++b) {
            for (std::size_t c = 0; c < dims_; ++c) {
                double lo = std::numeric_limits<double>::infinity(), hi = -lo;
                for (std::size_t r = b * kBlockRows; r < block_end(b); ++r) {
                    lo = std::min(lo, by_row_[r * dims_ + c]);
                    hi = std::max(hi, by_row_[r * dims_ + c]);
                }
                lower_[b * dims_ + c] = lo;
                upper_[b * dims_ + c] = hi;
            }
        }
    }

    std::size_t blocks() const { return blocks_; }

    // The k nearest rows of the queries of block `query_block`, written to out (rows x k, by position).
    void search(std::size_t query_block, std::size_t k, std::int64_t* out) const {
        const std::size_t first = query_block * kBlockRows, last = block_end(query_block);
        std::vector<Best> best;
        best.reserve(last - first);
        for (std::size_t r = first; r < last; ++r)
            best.emplace_back(k, norms_[r], screen_slack(dims_, norms_[r], largest_norm_));
        // Candidate blocks nearest first; a block farther than every query's k-th neighbour is skipped.
        std::vector<std::pair<double, std::size_t>> candidates(blocks_);
        for (std::size_t b = 0; b < blocks_; ++b) candidates[b] = {box_distance(query_block, b), b};
        std::sort(candidates.begin(), candidates.end());
        std::vector<double> tile(kQueryTile * dims_);
        std::vector<unsigned char> hits(kQueryTile * kBlockRows / kPanel);
        double limits[kQueryTile];
        double farthest = std::numeric_limits<double>::infinity();
        for (const auto& [bound, block] : candidates) {
            // The margins keep a block whose bound rounds above an equal exact distance.
            if (bound > farthest * (1.0 + 1e-9)) break;
            const std::size_t begin = block * kBlockRows, end = block_end(block);
            const std::size_t panels = (end - begin + kPanel - 1) / kPanel;
            for (std::size_t q = first; q < last; q += kQueryTile) {
                const std::size_t queries = std::min(kQueryTile, last - q);
                bool reachable = false;
                for (std::size_t i = 0; i < queries && !reachable; ++i)
                    reachable = !best[q + i - first].full() ||
                                point_box_distance(row(q + i), block) <= best[q + i - first].worst() * (1.0 + 1e-9);
                if (!reachable) continue;
                // A short last tile repeats its last query; the repeats are ignored.
                for (std::size_t i = 0; i < kQueryTile; ++i) {
                    const std::size_t query = q + std::min(i, queries - 1);
                    std::copy_n(row(query), dims_, tile.data() + i * dims_);
                    limits[i] = best[query - first].screen_limit();
                }
                screen_tile(tile.data(), dims_, packed_.data() + begin * dims_, panels, norms_.data() + begin, limits,
                            hits.data());
                // The limits only shrink while the tile is read: a hit is a candidate, offered by its exact distance.
                for (std::size_t i = 0; i < queries; ++i) {
                    Best& nearest = best[q + i - first];
                    for (std::size_t p = 0; p < panels; ++p)
                        for (unsigned bits = hits[i * panels + p]; bits != 0; bits &= bits - 1) {
                            const std::size_t j = begin + p * kPanel + static_cast<std::size_t>(__builtin_ctz(bits));
                            if (j < end) nearest.offer(squared_distance(row(j), row(q + i), dims_), order_[j]);
                        }
                }
            }
            farthest = 0.0;
            for (const Best& nearest : best)
                farthest = std::max(farthest, nearest.full() ? nearest.worst() : std::numeric_limits<double>::infinity());
        }
        for (std::size_t r = first; r < last; ++r) {
            std::int64_t* slot = out + static_cast<std::size_t>(order_[r]) * k;
            for (std::size_t j = 0; j < k; ++j) slot[j] = best[r - first].pairs()[j].second;
        }
    }

private:
    std::size_t block_end(std::size_t block) const { return std::min(rows_, (block + 1) * kBlockRows); }
    const double* row(std::size_t r) const { return by_row_.data() + r * dims_; }

    // Orders rows [begin, end) so that every block of kBlockRows is a compact
    // region: halves split at a whole block on the widest column.
    void split(const MatrixView<double>& points, std::size_t begin, std::size_t end) {
        if (end - begin <= kBlockRows) return;
        std::size_t widest = 0;
        double widest_spread = -1.0;
        for (std::size_t c = 0; c < dims_; ++c) {
            const auto [lo, hi] = column_range(points, order_, begin, end, c);
            if (hi - lo > widest_spread) {
                widest_spread = hi - lo;
                widest = c;
            }
        }
        const std::size_t blocks = (end - begin + kBlockRows - 1) / kBlockRows;
        const std::size_t middle = begin + (blocks + 1) / 2 * kBlockRows;
        std::nth_element(order_.begin() + static_cast<std::ptrdiff_t>(begin),
                         order_.begin() + static_cast<std::ptrdiff_t>(middle),
                         order_.begin() + static_cast<std::ptrdiff_t>(end), [&](std::int64_t a, std::int64_t b) {
                             return points.at(static_cast<std::size_t>(a), widest) <
                                    points.at(static_cast<std::size_t>(b), widest);
                         });
        split(points, begin, middle);
        split(points, middle, end);
    }

    // Squared gap between the boxes of two blocks, a lower bound of any distance between their rows.
    double box_distance(std::size_t a, std::size_t b) const {
        double total = 0.0;
        for (std::size_t c = 0; c < dims_; ++c) {
            const double gap = std::max({0.0, lower_[a * dims_ + c] - upper_[b * dims_ + c],
                                         lower_[b * dims_ + c] - upper_[a * dims_ + c]});
            total += gap * gap;
        }
        return total;
    }

    double point_box_distance(const double* query, std::size_t block) const {
        double total = 0.0;
        for (std::size_t c = 0; c < dims_; ++c) {
            const double gap = std::max({0.0, lower_[block * dims_ + c] - query[c], query[c] - upper_[block * dims_ + c]});
            total += gap * gap;
        }
        return total;
    }

    std::size_t rows_, dims_, blocks_;
    std::vector<std::int64_t> order_;
    std::vector<double> by_row_, packed_, norms_, lower_, upper_;
    double largest_norm_ = 0.0;
};

}  // namespace

std::vector<std::int64_t> nearest_neighbours(const MatrixView<double>& points, std::size_t k) {
    if (k > points.rows) throw std::invalid_argument("more neighbours asked for than there are rows");
    for (std::size_t r = 0; r < points.rows; ++r)
        for (std::size_t c = 0; c < points.cols; ++c)
            if (!std::isfinite(points.at(r, c))) throw std::invalid_argument("points: expected finite values");
    std::vector<std::int64_t> result(points.rows * k);
    if (k == 0 || points.rows == 0) return result;
    if (points.cols > kTreeDimensions) {
        const BlockedSearch search(points);
        parallel_for(search.blocks(), [&](std::size_t block) { search.search(block, k, result.data()); });
        return result;
    }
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
