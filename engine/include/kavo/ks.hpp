// Two-sample Kolmogorov-Smirnov test, two-sided, choosing its p-value method
// as SciPy's ks_2samp does by default: exact when neither sample exceeds
// 10,000 values, else the Kolmogorov distribution at the effective size.
#pragma once
#include <vector>

#include "kavo/span.hpp"

namespace kavo {

struct KsResult {
    double statistic;
    double pvalue;
};

// Missing values (NaN) are left out; NaN for both when a sample has no other value.
KsResult ks_two_sample(Span<double> a, Span<double> b);

// The same on samples already sorted ascending (NaN-free), as the tree scorers keep them.
KsResult ks_two_sample_sorted(Span<double> a, Span<double> b);

// Survival function of the two-sided one-sample statistic D_n at x.
double kolmogorov_sf(long n, double x);

}  // namespace kavo
