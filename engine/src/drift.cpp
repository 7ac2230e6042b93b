/*
 * Measures how far two distributions lie apart. Three functions compare binned shares position by
 * position, two of them normalising their inputs to sum to 1 first and sharing relative_entropy;
 * the fourth works on raw samples, which it copies and sorts.
 */
#include "kavo/drift.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "kavo/parallel_sort.hpp"

namespace kavo {

namespace {

// Stands in for a share of exactly 0, which would make the logarithm or the division infinite.
constexpr double kShareFloor = 0.0001;

void require_same_length(Span<double> p, Span<double> q) {
    if (p.size != q.size) throw std::invalid_argument("distributions must have the same length");
}

double total(Span<double> values) {
    double sum = 0.0;
    for (double v : values) sum += v;
    return sum;
}

// x * ln(x / y) with the conventions 0 * ln(0 / y) = 0 and +inf where y <= 0 < x.
double relative_entropy(double x, double y) {
    // Tested first, since a NaN fails the comparisons below and would end up as infinity.
    if (std::isnan(x) || std::isnan(y)) return std::numeric_limits<double>::quiet_NaN();
    if (x > 0 && y > 0) return x * std::log(x / y);
    if (x == 0 && y >= 0) return 0.0;
    return std::numeric_limits<double>::infinity();
}

}  // namespace

double population_stability(Span<double> expected, Span<double> actual) {
    // Surplus bins in actual are accepted but not read.
    if (actual.size < expected.size) throw std::invalid_argument("new_dist has fewer bins than expected_dist");
    double sum = 0.0;
    for (std::size_t i = 0; i < expected.size; ++i) {
        double e = expected[i];
        double a = actual[i];
        if (a == 0) a = kShareFloor;
        if (e == 0) e = kShareFloor;
        // Both factors share a sign, so no term with positive shares is negative: 0.5 against 0.25
        // adds 0.25 * ln 2, about 0.173.
        sum += (e - a) * std::log(e / a);
    }
    return sum;
}

double jensen_shannon(Span<double> p, Span<double> q) {
    require_same_length(p, q);
    const double p_total = total(p);
    const double q_total = total(q);
    double left = 0.0;
    double right = 0.0;
    for (std::size_t i = 0; i < p.size; ++i) {
        const double pi = p[i] / p_total;
        const double qi = q[i] / q_total;
        // The midpoint is positive wherever either share is, so non-negative shares never reach
        // the infinite case.
        const double m = (pi + qi) / 2.0;
        left += relative_entropy(pi, m);
        right += relative_entropy(qi, m);
    }
    return std::sqrt((left + right) / 2.0);
}

double kullback_leibler(Span<double> p, Span<double> q) {
    require_same_length(p, q);
    const double p_total = total(p);
    const double q_total = total(q);
    double sum = 0.0;
    for (std::size_t i = 0; i < p.size; ++i) sum += relative_entropy(p[i] / p_total, q[i] / q_total);
    return sum;
}

double wasserstein(Span<double> u, Span<double> v) {
    if (u.empty() || v.empty()) throw std::invalid_argument("distribution can't be empty");
    // NaN has to be ruled out before sorting, as it has no place in the order.
    for (const Span<double>& side : {u, v})
        for (double x : side)
            if (std::isnan(x)) return std::numeric_limits<double>::quiet_NaN();
    std::vector<double> us(u.begin(), u.end());
    std::vector<double> vs(v.begin(), v.end());
    parallel_sort(us);
    parallel_sort(vs);
    // Walk the merged values; between two neighbours both empirical CDFs are constant.
    std::size_t iu = 0;
    std::size_t iv = 0;
    double sum = 0.0;
    // Starting at the smallest value gives the first step zero width.
    double previous = std::min(us.front(), vs.front());
    const double nu = static_cast<double>(us.size());
    const double nv = static_cast<double>(vs.size());
    while (iu < us.size() || iv < vs.size()) {
        const double next = (iv >= vs.size() || (iu < us.size() && us[iu] <= vs[iv])) ? us[iu] : vs[iv];
        // Adds CDF gap times width. For u = {0, 2} and v = {1}, the steps add 0, then 0.5 * 1,
        // then 0.5 * 1, giving 1.
        sum += std::fabs(static_cast<double>(iu) / nu - static_cast<double>(iv) / nv) * (next - previous);
        while (iu < us.size() && us[iu] == next) ++iu;
        while (iv < vs.size() && vs[iv] == next) ++iv;
        previous = next;
    }
    return sum;
}

}  // namespace kavo
