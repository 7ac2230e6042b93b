// Distances between two distributions given as share sequences or samples.
#pragma once
#include "kavo/span.hpp"

namespace kavo {

// Population stability index over the bins of `expected`; a share of
// exactly zero is replaced by 0.0001. `actual` must have as many bins.
double population_stability(Span<double> expected, Span<double> actual);

// Jensen-Shannon distance (natural log) after normalising each side to sum 1.
double jensen_shannon(Span<double> p, Span<double> q);

// Kullback-Leibler divergence of q from p after normalising both to sum 1.
double kullback_leibler(Span<double> p, Span<double> q);

// First Wasserstein distance between the empirical distributions of u and v.
double wasserstein(Span<double> u, Span<double> v);

}  // namespace kavo
