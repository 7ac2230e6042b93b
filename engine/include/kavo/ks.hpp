// Two-sample Kolmogorov-Smirnov test, two-sided, choosing its p-value method
// as SciPy's ks_2samp does by default: exact when neither sample exceeds
// 10,000 values, else the Kolmogorov distribution at the effective size.
#pragma once
#include <cstdint>
#include <optional>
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

// The gap of samples already sorted ascending (NaN-free) as ks_reported_statistic gives it; NaN when a
// sample is empty.
double ks_gap_sorted(Span<double> a, Span<double> b);

// A largest CDF gap d of samples of n1 and n2 values as SciPy reports it: in
// its exact mode (neither sample above 10,000 values) the nearest multiple of
// 1/lcm(n1, n2), so that equal gaps reached through different roundings tie.
double ks_reported_statistic(double d, std::int64_t n1, std::int64_t n2);

// The p-value of a gap d as ks_reported_statistic gives it, of samples of n1 and n2 values.
double ks_pvalue(std::int64_t n1, std::int64_t n2, double d);

// Where ks_pvalue(n1, n2, d) is a long computation, a value it is certainly above (0 where none is
// known); none where the p-value itself is cheap. A search that needs only the smallest p-value of many
// gaps computes the others only where their floor does not rule them out.
std::optional<double> ks_pvalue_floor(std::int64_t n1, std::int64_t n2, double d);

// Survival function of the two-sided one-sample statistic D_n at x.
double kolmogorov_sf(long n, double x);

}  // namespace kavo
