// Follows the algorithms SciPy uses for ks_2samp (method "auto", two-sided):
// the exact lattice-path probabilities of Hodges / Viehmann for samples of at
// most 10,000 values, else the two-sided Kolmogorov distribution at the
// effective sample size (Simard and L'Ecuyer's choice of method, with the
// Durbin matrix, Pomeranz, Pelz-Good and Birnbaum-Tingey computations).
#include "kavo/ks.hpp"
#include "kavo/parallel_sort.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace kavo {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::size_t kMaxExactSize = 10000;
constexpr int kScaleExponent = 128;

double clip_probability(double p) { return std::min(1.0, std::max(0.0, p)); }

// Largest positive and negative differences of the two empirical CDFs.
double ks_statistic(Span<double> a, Span<double> b) {
    const double na = static_cast<double>(a.size);
    const double nb = static_cast<double>(b.size);
    double largest = -std::numeric_limits<double>::infinity();
    double smallest = std::numeric_limits<double>::infinity();
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size || j < b.size) {
        const double v = (j >= b.size || (i < a.size && a[i] <= b[j])) ? a[i] : b[j];
        while (i < a.size && a[i] <= v) ++i;
        while (j < b.size && b[j] <= v) ++j;
        const double diff = static_cast<double>(i) / na - static_cast<double>(j) / nb;
        largest = std::max(largest, diff);
        smallest = std::min(smallest, diff);
    }
    const double below = std::min(1.0, std::max(0.0, -smallest));
    return below > largest ? below : largest;
}

// P(D_{n,n} >= h/n) for two samples of the same size.
double prob_outside_square(std::int64_t n, std::int64_t h) {
    double p = 0.0;
    auto k = static_cast<std::int64_t>(std::floor(static_cast<double>(n) / static_cast<double>(h)));
    for (; k >= 0; --k) {
        double p1 = 1.0;
        for (std::int64_t j = 0; j < h; ++j)
            p1 = static_cast<double>(n - k * h - j) * p1 / static_cast<double>(n + k * h + j + 1);
        p = p1 * (1.0 - p);
    }
    return 2 * p;
}

// Share of lattice paths from (0,0) to (m,n) that leave the band |x/m - y/n| < h/lcm.
//
// Column i holds, for each j of the band, the share of paths to (i, j) that left it. Each value waits on
// the one below it, so one column is a chain of divisions; several columns are computed in step, each
// a few values behind the one before it, so that their chains overlap. Every value is the same division
// of the same operands as in a column-by-column walk.
double prob_outside_band(std::int64_t m, std::int64_t n, std::int64_t g, std::int64_t h) {
    if (m < n) std::swap(m, n);
    const double mg = static_cast<double>(m / g);
    const std::int64_t ng = n / g;
    // the band's rows [low[i], high[i]) of every column
    std::vector<std::int64_t> low(static_cast<std::size_t>(m + 1)), high(static_cast<std::size_t>(m + 1));
    low[0] = 0;
    high[0] = std::min(static_cast<std::int64_t>(std::ceil(static_cast<double>(h) / mg)), n + 1);
    for (std::int64_t i = 1; i <= m; ++i) {
        std::int64_t minj = std::max(static_cast<std::int64_t>(std::floor(static_cast<double>(ng * i - h) / mg)) + 1,
                                     std::int64_t{0});
        minj = std::min(minj, n);
        const std::int64_t maxj =
            std::min(static_cast<std::int64_t>(std::ceil(static_cast<double>(ng * i + h) / mg)), n + 1);
        if (maxj <= minj) return 1.0;
        low[static_cast<std::size_t>(i)] = minj;
        high[static_cast<std::size_t>(i)] = maxj;
    }
    const std::int64_t len = std::min(2 * high[0] + 2, n + 1);
    std::vector<double> col(static_cast<std::size_t>(len), 1.0);
    std::fill(col.begin(), col.begin() + high[0], 0.0);
    constexpr std::int64_t kColumns = 4;
    double* const values = col.data();
    for (std::int64_t first = 1; first <= m; first += kColumns) {
        const std::int64_t columns = std::min(kColumns, m - first + 1);
        // column w of the group starts lag[w] steps after the group; a column reads the one before it at
        // its own row plus shift, so it starts after that value is written, and it ends after the column
        // before it, whose leftover rows it then overwrites with 1
        std::int64_t lag[kColumns], length[kColumns], shift[kColumns], start[kColumns], fill_end[kColumns];
        double val[kColumns], column_i[kColumns];
        std::int64_t finish = 0;
        for (std::int64_t w = 0; w < columns; ++w) {
            const auto i = static_cast<std::size_t>(first + w);
            length[w] = high[i] - low[i];
            shift[w] = low[i] - low[i - 1];
            start[w] = low[i];
            const std::int64_t previous_length = high[i - 1] - low[i - 1];
            fill_end[w] = previous_length > length[w] ? std::min(length[w] + (previous_length - length[w]), len)
                                                      : length[w];
            lag[w] = w == 0 ? 0 : lag[w - 1] + std::max(shift[w] + 1, length[w - 1] - length[w] + 1);
            val[w] = low[i] == 0 ? 0.0 : 1.0;
            column_i[w] = static_cast<double>(first + w);
            finish = std::max(finish, lag[w] + length[w]);
        }
        for (std::int64_t t = 0; t < finish; ++t) {
            for (std::int64_t w = 0; w < columns; ++w) {
                const std::int64_t jj = t - lag[w];
                if (jj < 0 || jj >= length[w]) continue;
                const std::int64_t j = jj + start[w];
                val[w] = (values[jj + shift[w]] * column_i[w] + val[w] * static_cast<double>(j)) /
                         (column_i[w] + static_cast<double>(j));
                values[jj] = val[w];
                if (jj + 1 == length[w]) std::fill(values + length[w], values + fill_end[w], 1.0);
            }
        }
    }
    return col[static_cast<std::size_t>(high[static_cast<std::size_t>(m)] - low[static_cast<std::size_t>(m)] - 1)];
}

// ---- One-sided Smirnov survival function, Birnbaum-Tingey sums ----------

// y^m as mantissa * 2^exponent, so huge powers neither overflow nor underflow.
long double scaled_pow(long double y, std::int64_t m, long long& exponent) {
    exponent = 0;
    if (m == 0) return 1.0L;
    if (y == 0.0L) return 0.0L;
    const bool negative = y < 0 && (m % 2 != 0);
    int e = 0;
    long double base = std::frexp(std::fabs(y), &e);
    long long base_exponent = e;
    long double result = 1.0L;
    for (std::int64_t k = m; k > 0; k >>= 1) {
        if (k & 1) {
            result = std::frexp(result * base, &e);
            exponent += e + base_exponent;
        }
        base = std::frexp(base * base, &e);
        base_exponent = 2 * base_exponent + e;
    }
    return negative ? -result : result;
}

double smirnov_sf(std::int64_t n, double x) {
    if (!(n > 0 && x >= 0.0 && x <= 1.0)) return kNaN;
    if (n == 1) return 1 - x;
    if (x == 0.0) return 1.0;
    if (x == 1.0) return 0.0;
    // floor(n x) and its remainder, from the exact product n x = hi + lo.
    const double nd = static_cast<double>(n);
    const double hi = nd * x;
    const double lo = std::fma(nd, x, -hi);
    double floor_hi = std::floor(hi);
    long double alpha = static_cast<long double>(hi - floor_hi) + lo;
    if (alpha < 0) {
        floor_hi -= 1;
        alpha += 1;
    }
    auto nxfl = static_cast<std::int64_t>(floor_hi);
    if (alpha >= 1) {
        nxfl += 1;
        alpha = 0;
    }
    std::int64_t n1mxfl = n - nxfl - (alpha == 0 ? 0 : 1);
    std::int64_t n1mxceil = n - nxfl;
    if (alpha == 0) {
        n1mxfl -= 1;
        n1mxceil += 1;
    }
    if (nxfl == 0 || (nxfl == 1 && alpha == 0)) {
        long long e = 0;
        const long double t = scaled_pow(1.0L + x, n - 1, e);
        return static_cast<double>(1.0L - std::ldexp(x * t, static_cast<int>(e)));
    }
    constexpr double kMinLog = -7.451332191019412076235E2;
    if (-2 * nd * x * x < kMinLog) return 0.0;
    if (nxfl >= n - 1) {
        long long e = 0;
        const long double t = scaled_pow(1.0L - x, n, e);
        return clip_probability(static_cast<double>(std::ldexp(t, static_cast<int>(e))));
    }
    if (n > 1000000) {
        const double logp = -std::pow(6.0 * nd * x + 1, 2) / 18.0 / nd;
        return logp < -M_LN2 ? std::exp(logp) : 1 + std::expm1(logp);
    }
    const std::int64_t upper_terms = n - n1mxceil + 1;
    const bool use_upper = (upper_terms <= 1 && x < 0.5) ||
                           (n >= 10 && upper_terms <= 3 && x <= 0.5 / std::sqrt(nd));
    const std::int64_t start = use_upper ? n : 0;
    const std::int64_t step = use_upper ? -1 : 1;
    const std::int64_t terms = use_upper ? upper_terms : n1mxfl + 1;
    long double sum = 0.0L;
    {
        long long e = 0;
        long double first = use_upper ? scaled_pow(1.0L + x, n - 1, e) : scaled_pow(1.0L - x, n, e) / x;
        sum += std::ldexp(first, static_cast<int>(e));
    }
    // C(n, j) as mantissa * 2^exponent.
    long double c_man = 1.0L;
    long long c_exp = 0;
    auto update_binomial = [&](std::int64_t j) {
        int e = 0;
        c_man = std::frexp(c_man * (static_cast<long double>(n - j) / (j + 1.0L)), &e);
        c_exp += e;
    };
    update_binomial(0);
    const std::int64_t vmid = n / 2;
    for (std::int64_t j = 1; j < terms; ++j) {
        const std::int64_t v = start + j * step;
        long long e2 = 0;
        long long e1 = 0;
        const long double t2 = scaled_pow(static_cast<long double>(n - v) / n - x, n - v, e2);
        const long double t1 = scaled_pow(static_cast<long double>(v) / n + x, v - 1, e1);
        const long long e = c_exp + e1 + e2;
        const long double term = e < -20000 ? 0.0L : std::ldexp(t1 * t2 * c_man, static_cast<int>(e));
        if (std::isfinite(term) && term != 0.0L) sum += term;
        if (term != 0.0L) {
            if (4.0L * static_cast<long double>(terms - j) * std::fabs(term) <
                    std::numeric_limits<double>::epsilon() * sum &&
                j != terms - 1)
                break;
        } else if (j > vmid) {
            break;
        }
        update_binomial(j);
    }
    const double prob = static_cast<double>(x * sum);
    return clip_probability(use_upper ? 1 - prob : prob);
}

// ---- Two-sided Kolmogorov distribution D_n --------------------------------

double log_nfactorial_div_n_pow_n(double n) {
    static const double coeffs[] = {-2.955065359477124183e-2, 6.4102564102564102564e-3,
                                    -1.9175269175269175269e-3, 8.4175084175084175084e-4,
                                    -5.952380952380952381e-4,  7.9365079365079365079e-4,
                                    -2.7777777777777777778e-3, 8.3333333333333333333e-2};
    const double rn = 1.0 / n;
    double poly = 0.0;
    for (double c : coeffs) poly = poly * (rn / n) + c;
    return std::log(n) / 2 - n + std::log(2 * M_PI) / 2 + rn * poly;
}

using Matrix = std::vector<long double>;

Matrix multiply(const Matrix& a, const Matrix& b, std::size_t m) {
    Matrix out(m * m, 0.0L);
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t k = 0; k < m; ++k) {
            const long double aik = a[i * m + k];
            if (aik == 0.0L) continue;
            for (std::size_t j = 0; j < m; ++j) out[i * m + j] += aik * b[k * m + j];
        }
    return out;
}

// P(D_n <= d) by the Durbin matrix (Marsaglia, Tsang and Wang).
double kolmogorov_cdf_durbin(std::int64_t n, double d) {
    if (d >= 1.0) return 1.0;
    const double nd = static_cast<double>(n) * d;
    if (nd <= 0.5) return 0.0;
    const auto k = static_cast<std::size_t>(std::ceil(nd));
    const double h = static_cast<double>(k) - nd;
    const std::size_t m = 2 * k - 1;
    std::vector<double> v(m);
    std::vector<double> w(m);
    double fac = 1.0;
    for (std::size_t j = 1; j <= m; ++j) {
        v[j - 1] = 1.0 - std::pow(h, static_cast<double>(j));
        w[j - 1] = fac;
        fac /= static_cast<double>(j);
        v[j - 1] *= fac;
    }
    const double tt = std::pow(std::max(2 * h - 1.0, 0.0), static_cast<double>(m)) -
                      2 * std::pow(h, static_cast<double>(m));
    v[m - 1] = (1.0 + tt) * fac;
    Matrix H(m * m, 0.0L);
    for (std::size_t i = 1; i < m; ++i)
        for (std::size_t r = i - 1; r < m; ++r) H[r * m + i] = w[r - (i - 1)];
    for (std::size_t r = 0; r < m; ++r) H[r * m] = v[r];
    for (std::size_t c = 0; c < m; ++c) H[(m - 1) * m + c] = v[m - 1 - c];
    Matrix power(m * m, 0.0L);
    for (std::size_t i = 0; i < m; ++i) power[i * m + i] = 1.0L;
    const long double scale_up = std::ldexp(1.0L, kScaleExponent);
    const long double scale_down = std::ldexp(1.0L, -kScaleExponent);
    long long exponent = 0;
    long long h_exponent = 0;
    for (std::int64_t nn = n; nn > 0; nn /= 2) {
        if (nn % 2) {
            power = multiply(power, H, m);
            exponent += h_exponent;
        }
        H = multiply(H, H, m);
        h_exponent *= 2;
        if (std::fabs(H[(k - 1) * m + (k - 1)]) > scale_up) {
            for (auto& x : H) x /= scale_up;
            h_exponent += kScaleExponent;
        }
    }
    long double p = power[(k - 1) * m + (k - 1)];
    for (std::int64_t i = 1; i <= n; ++i) {
        p = static_cast<long double>(i) * p / static_cast<long double>(n);
        if (std::fabs(p) < scale_down) {
            p *= scale_up;
            exponent -= kScaleExponent;
        }
    }
    if (exponent != 0) p = std::ldexp(p, static_cast<int>(exponent));
    return clip_probability(static_cast<double>(p));
}

// P(D_n <= x) by Pomeranz's recursion.
double kolmogorov_cdf_pomeranz(std::int64_t n, double x) {
    const double t = static_cast<double>(n) * x;
    const auto ll = static_cast<std::int64_t>(std::floor(t));
    const double f = t - static_cast<double>(ll);
    const double g = std::min(f, 1.0 - f);
    const std::int64_t ceilf = f > 0 ? 1 : 0;
    const std::int64_t roundf = f > 0.5 ? 1 : 0;
    const auto npwrs = static_cast<std::size_t>(2 * (ll + 1));
    std::vector<double> gpower(npwrs), twogpower(npwrs), onem2gpower(npwrs);
    gpower[0] = twogpower[0] = onem2gpower[0] = 1.0;
    const double nd = static_cast<double>(n);
    for (std::size_t m = 1; m < npwrs; ++m) {
        gpower[m] = gpower[m - 1] * (g / nd) / static_cast<double>(m);
        twogpower[m] = twogpower[m - 1] * (2 * g / nd) / static_cast<double>(m);
        onem2gpower[m] = onem2gpower[m - 1] * ((1 - 2 * g) / nd) / static_cast<double>(m);
    }
    auto bounds = [&](std::int64_t i) {
        std::int64_t j1 = 0;
        std::int64_t j2 = 0;
        if (i == 0) {
            j1 = -ll - ceilf - 1;
            j2 = ll + ceilf - 1;
        } else {
            const std::int64_t half = (i + 1) / 2;
            if ((i + 1) % 2 == 0) {
                if (half == n + 1) {
                    j1 = n - ll - ceilf - 1;
                    j2 = n + ll + ceilf - 1;
                } else {
                    j1 = half - 1 - ll - roundf - 1;
                    j2 = half + ll - 1 + ceilf - 1;
                }
            } else {
                j1 = half - 1 - ll - 1;
                j2 = half + ll + roundf - 1;
            }
        }
        return std::make_pair(std::max(j1 + 2, std::int64_t{0}), std::min(j2, n));
    };
    std::vector<double> v0(npwrs, 0.0), v1(npwrs, 0.0);
    v1[0] = 1;
    std::int64_t v0s = 0;
    std::int64_t v1s = 0;
    long long exponent = 0;
    auto [j1, j2] = bounds(0);
    const double scale_up = std::ldexp(1.0, kScaleExponent);
    const double scale_down = std::ldexp(1.0, -kScaleExponent);
    for (std::int64_t i = 1; i < 2 * n + 2; ++i) {
        const std::int64_t k1 = j1;
        std::swap(v0, v1);
        std::swap(v0s, v1s);
        std::fill(v1.begin(), v1.end(), 0.0);
        std::tie(j1, j2) = bounds(i);
        const std::vector<double>& pwrs =
            (i == 1 || i == 2 * n + 1) ? gpower : (i % 2 ? twogpower : onem2gpower);
        const std::int64_t ln2 = j2 - k1 + 1;
        if (ln2 > 0) {
            const std::int64_t conv_start = j1 - k1;
            const std::int64_t conv_len = j2 - j1 + 1;
            // The full convolution of the two (end-clipped) slices, read from conv_start.
            const std::int64_t offset = k1 - v0s;
            const std::int64_t la = std::min(ln2, static_cast<std::int64_t>(npwrs) - offset);
            const std::int64_t lb = std::min(ln2, static_cast<std::int64_t>(npwrs));
            const double* src = v0.data() + offset;
            for (std::int64_t c = 0; c < conv_len && c < static_cast<std::int64_t>(npwrs); ++c) {
                const std::int64_t out = conv_start + c;
                double sum = 0.0;
                for (std::int64_t q = std::max(std::int64_t{0}, out - lb + 1); q <= std::min(out, la - 1); ++q)
                    sum += src[q] * pwrs[static_cast<std::size_t>(out - q)];
                v1[static_cast<std::size_t>(c)] = sum;
            }
            const double top = *std::max_element(v1.begin(), v1.end());
            if (0 < top && top < scale_down) {
                for (auto& x : v1) x *= scale_up;
                exponent -= kScaleExponent;
            }
            v1s = v0s + j1 - k1;
        }
    }
    double ans = v1[static_cast<std::size_t>(n - v1s)];
    for (std::int64_t m = 1; m <= n; ++m) {
        if (std::fabs(ans) > scale_up) {
            ans *= scale_down;
            exponent += kScaleExponent;
        }
        ans *= static_cast<double>(m);
    }
    if (exponent != 0) ans = std::ldexp(ans, static_cast<int>(exponent));
    return clip_probability(ans);
}

// P(D_n <= x) by the Pelz-Good approximation.
double kolmogorov_cdf_pelz_good(std::int64_t n, double x) {
    if (x <= 0.0) return 0.0;
    if (x >= 1.0) return 1.0;
    const double pi2 = M_PI * M_PI;
    const double pi4 = pi2 * pi2;
    const double pi6 = pi4 * pi2;
    const double sqrt2pi = std::sqrt(2 * M_PI);
    const double z = std::sqrt(static_cast<double>(n)) * x;
    const double z2 = z * z, z3 = z2 * z, z4 = z2 * z2, z6 = z4 * z2;
    const double qlog = -pi2 / 8 / z2;
    if (qlog < -708) return 0.0;
    double q = std::exp(qlog);
    const double k1a = -z2;
    const double k1b = pi2 / 4;
    const double k2a = 6 * z6 + 2 * z4;
    const double k2b = (2 * z4 - 5 * z2) * pi2 / 4;
    const double k2c = pi4 * (1 - 2 * z2) / 16;
    const double k3d = pi6 * (5 - 30 * z2) / 64;
    const double k3c = pi4 * (-60 * z2 + 212 * z4) / 16;
    const double k3b = pi2 * (135 * z4 - 96 * z6) / 4;
    const double k3a = -30 * z6 - 90 * std::pow(z, 8);
    double K[4] = {0, 0, 0, 0};
    const auto maxk = static_cast<std::int64_t>(std::ceil(16 * z / M_PI));
    for (std::int64_t k = maxk; k > 0; --k) {
        const double m = static_cast<double>(2 * k - 1);
        const double m2 = m * m, m4 = m2 * m2, m6 = m4 * m2;
        const double qpower = std::pow(q, static_cast<double>(8 * k));
        const double coeffs[4] = {1.0, k1a + k1b * m2, k2a + k2b * m2 + k2c * m4,
                                  k3a + k3b * m2 + k3c * m4 + k3d * m6};
        for (int i = 0; i < 4; ++i) K[i] = K[i] * qpower + coeffs[i];
    }
    const double divisors[4] = {z, 6 * z4, 72 * std::pow(z, 7), 6480 * std::pow(z, 10)};
    for (int i = 0; i < 4; ++i) K[i] = K[i] * q * sqrt2pi / divisors[i];
    q = std::exp(-pi2 / 2 / z2);
    double k2extra = 0.0;
    double k3extra = 0.0;
    const double sqrt3z = std::sqrt(3.0) * z;
    for (std::int64_t k = maxk; k > 0; --k) {
        const double ks = static_cast<double>(k * k);
        const double qp = std::pow(q, ks);
        const double kspi = M_PI * static_cast<double>(k);
        k2extra += ks * qp;
        k3extra += (sqrt3z + kspi) * (sqrt3z - kspi) * ks * qp;
    }
    K[2] += k2extra * (pi2 * sqrt2pi / (-36 * z3));
    K[3] += k3extra * (pi2 * sqrt2pi / (216 * z6));
    double total = 0.0;
    for (int i = 0; i < 4; ++i) total += K[i] / std::pow(static_cast<double>(n), i / 2.0);
    return total;
}

}  // namespace

double kolmogorov_sf(long n, double x) {
    if (n <= 0) return kNaN;
    if (x >= 1.0) return 0.0;
    if (x <= 0.0) return 1.0;
    const double nd = static_cast<double>(n);
    const double t = nd * x;
    if (t <= 1.0) {
        if (t <= 0.5) return 1.0;
        double prob = 0.0;
        if (n <= 140) {
            prob = 1.0;
            for (long i = 1; i <= n; ++i) prob *= static_cast<double>(i) * (1.0 / nd) * (2 * t - 1);
        } else {
            prob = std::exp(log_nfactorial_div_n_pow_n(nd) + nd * std::log(2 * t - 1));
        }
        return clip_probability(1.0 - prob);
    }
    if (t >= nd - 1) return clip_probability(2 * std::pow(1.0 - x, nd));
    if (x >= 0.5) return clip_probability(2 * smirnov_sf(n, x));
    const double nxsquared = t * x;
    if (n <= 140) {
        if (nxsquared <= 0.754693) return clip_probability(1.0 - kolmogorov_cdf_durbin(n, x));
        if (nxsquared <= 4) return clip_probability(1.0 - kolmogorov_cdf_pomeranz(n, x));
        return clip_probability(2 * smirnov_sf(n, x));
    }
    if (nxsquared >= 370.0) return 0.0;
    if (nxsquared >= 2.2) return clip_probability(2 * smirnov_sf(n, x));
    const double cdf = (n <= 100000 && nd * std::pow(x, 1.5) <= 1.4) ? kolmogorov_cdf_durbin(n, x)
                                                                      : kolmogorov_cdf_pelz_good(n, x);
    return clip_probability(1.0 - cdf);
}

double ks_reported_statistic(double d, std::int64_t n1, std::int64_t n2) {
    if (static_cast<std::size_t>(std::max(n1, n2)) > kMaxExactSize) return d;
    const std::int64_t lcm = (n1 / std::gcd(n1, n2)) * n2;
    return std::nearbyint(d * static_cast<double>(lcm)) / static_cast<double>(lcm);
}

double ks_pvalue(std::int64_t n1, std::int64_t n2, double d) {
    if (n1 <= 0 || n2 <= 0 || std::isnan(d)) return kNaN;
    if (static_cast<std::size_t>(std::max(n1, n2)) <= kMaxExactSize) {
        const std::int64_t g = std::gcd(n1, n2);
        const std::int64_t lcm = (n1 / g) * n2;
        const auto h = static_cast<std::int64_t>(std::nearbyint(d * static_cast<double>(lcm)));
        if (h == 0) return 1.0;
        const double prob = n1 == n2 ? prob_outside_square(n1, h) : prob_outside_band(n1, n2, g, h);
        if (0 <= prob && prob <= 1) return prob;
    }
    const double m = static_cast<double>(std::max(n1, n2));
    const double n = static_cast<double>(std::min(n1, n2));
    const double effective = std::nearbyint(m * n / (m + n));
    // The distribution's support starts at 1/(2n): at or below it the survival is 1.
    const double prob = d <= 0.5 / effective ? 1.0 : kolmogorov_sf(static_cast<long>(effective), d);
    return clip_probability(prob);
}

namespace {

// Below this a floor is not trusted: the p-value's own sums may lose terms to underflow.
constexpr double kSmallestFloor = 1e-250;

// log C(n, k)
double log_choose(double n, double k) { return std::lgamma(n + 1) - std::lgamma(k + 1) - std::lgamma(n - k + 1); }

// Sum of a tail of positive terms, the first exp(log_first), each next one the last times ratio(k, k + 1):
// a part of the tail, so never above it.
template <typename Ratio>
double tail_part(double log_first, std::int64_t first, std::int64_t last, Ratio ratio) {
    double term = std::exp(log_first);
    double sum = term;
    for (std::int64_t k = first; k < last && k < first + 256 && term > sum * 1e-3; ++k) {
        term *= ratio(k);
        sum += term;
    }
    return sum;
}

// P(D >= h / lcm) of two samples of m and n values is the share of lattice paths to (m, n) that reach a
// point (i, j) with |i n - j m| >= h g; those through such a point at the middle step are a part of them.
double band_floor(std::int64_t m, std::int64_t n, std::int64_t g, std::int64_t h) {
    const std::int64_t total = m + n;
    const std::int64_t k = total / 2;
    const std::int64_t low = std::max<std::int64_t>(0, k - n), high = std::min(k, m);
    // paths through (i, k - i) among all: C(k, i) C(total - k, m - i) / C(total, m)
    auto log_share = [&](std::int64_t i) {
        return log_choose(static_cast<double>(k), static_cast<double>(i)) +
               log_choose(static_cast<double>(total - k), static_cast<double>(m - i)) -
               log_choose(static_cast<double>(total), static_cast<double>(m));
    };
    auto up = [&](std::int64_t i) {
        return static_cast<double>(k - i) * static_cast<double>(m - i) /
               (static_cast<double>(i + 1) * static_cast<double>(total - k - m + i + 1));
    };
    auto down = [&](std::int64_t i) { return 1.0 / up(i - 1); };
    const std::int64_t reach = h * g;
    double floor = 0.0;
    // i n - (k - i) m >= reach, and (k - i) m - i n >= reach
    const std::int64_t above = (reach + k * m + total - 1) / total;
    if (above >= low && above <= high) floor += tail_part(log_share(above), above, high, up);
    const std::int64_t below_numerator = k * m - reach;
    if (below_numerator >= 0) {
        const std::int64_t below = below_numerator / total;
        if (below >= low && below <= high)
            floor += tail_part(log_share(below), -below, -low, [&](std::int64_t i) { return down(-i); });
    }
    return floor;
}

// P(D_n >= x) >= P(D_n+ >= x) >= P(the count of n uniform values at or below t reaches n (t + x)), a
// binomial tail, at the t where the two meet in the middle.
double kolmogorov_floor(std::int64_t n, double x) {
    const double t = (1.0 - x) / 2;
    const auto first = static_cast<std::int64_t>(std::ceil(static_cast<double>(n) * (t + x)));
    if (first > n) return 0.0;
    const double nd = static_cast<double>(n);
    const double log_first = log_choose(nd, static_cast<double>(first)) + static_cast<double>(first) * std::log(t) +
                             (nd - static_cast<double>(first)) * std::log1p(-t);
    const double odds = t / (1.0 - t);
    return tail_part(log_first, first, n,
                     [&](std::int64_t k) { return (nd - static_cast<double>(k)) / static_cast<double>(k + 1) * odds; });
}

// Work of the lattice count below which it is not worth a floor.
constexpr double kCheapBand = 20000.0;

}  // namespace

std::optional<double> ks_pvalue_floor(std::int64_t n1, std::int64_t n2, double d) {
    if (n1 <= 0 || n2 <= 0 || std::isnan(d)) return std::nullopt;
    double floor = 0.0;
    if (static_cast<std::size_t>(std::max(n1, n2)) <= kMaxExactSize) {
        const std::int64_t g = std::gcd(n1, n2);
        const std::int64_t lcm = (n1 / g) * n2;
        const auto h = static_cast<std::int64_t>(std::nearbyint(d * static_cast<double>(lcm)));
        const double work = static_cast<double>(std::max(n1, n2)) * (2 * d * static_cast<double>(std::min(n1, n2)) + 2);
        if (h == 0 || n1 == n2 || work < kCheapBand) return std::nullopt;
        floor = band_floor(std::max(n1, n2), std::min(n1, n2), g, h);
    } else {
        const double m = static_cast<double>(std::max(n1, n2));
        const double n = static_cast<double>(std::min(n1, n2));
        const double effective = std::nearbyint(m * n / (m + n));
        const double nxx = effective * d * d;
        // the one-sided sums and the Durbin matrix are the long computations of kolmogorov_sf
        const bool sums = nxx >= 2.2 && nxx < 370.0 && effective <= 1000000;
        const bool matrix = nxx < 2.2 && effective <= 100000 && effective * std::pow(d, 1.5) <= 1.4;
        if (effective <= 140 || d <= 0.5 / effective || d >= 1.0 || effective * d <= 1.0 || !(sums || matrix))
            return std::nullopt;
        // the sums give twice the one-sided survival, which the binomial tail is part of
        floor = sums ? std::min(1.0, 2 * kolmogorov_floor(static_cast<std::int64_t>(effective), d))
                     : kolmogorov_floor(static_cast<std::int64_t>(effective), d);
    }
    // lgamma's and the p-value's own roundings are far inside a millionth
    return floor >= kSmallestFloor ? floor * (1 - 1e-6) : 0.0;
}

double ks_gap_sorted(Span<double> a, Span<double> b) {
    if (a.empty() || b.empty()) return kNaN;
    return ks_reported_statistic(ks_statistic(a, b), static_cast<std::int64_t>(a.size), static_cast<std::int64_t>(b.size));
}

KsResult ks_two_sample_sorted(Span<double> a, Span<double> b) {
    const double d = ks_gap_sorted(a, b);
    return {d, ks_pvalue(static_cast<std::int64_t>(a.size), static_cast<std::int64_t>(b.size), d)};
}

KsResult ks_two_sample(Span<double> a, Span<double> b) {
    // missing values take no part, as in the spread and the shares
    std::vector<double> sa, sb;
    sa.reserve(a.size);
    sb.reserve(b.size);
    for (const double v : a)
        if (!std::isnan(v)) sa.push_back(v);
    for (const double v : b)
        if (!std::isnan(v)) sb.push_back(v);
    parallel_sort(sa);
    parallel_sort(sb);
    return ks_two_sample_sorted(Span<double>(sa.data(), sa.size()), Span<double>(sb.data(), sb.size()));
}

}  // namespace kavo
