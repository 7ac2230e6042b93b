// Shared binning of two samples: edges, per-bin shares, per-category shares.
#pragma once
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "kavo/span.hpp"

namespace kavo {

enum class EdgeKind { EqualWidth, Quantiles };

// Edges over the finite values of both samples together: missing values (NaN)
// are left out, and infinite ones fall in the outermost bins of bin_shares.
// Equal-width edges end exactly at the combined finite maximum. A combination
// without a finite value gives an empty vector.
std::vector<double> derive_edges(Span<double> expected, Span<double> actual, std::size_t bin_count,
                                 EdgeKind kind);

// Count of each bin divided by the sample size (missing and finite out-of-range
// values count in the size only; -inf counts in the first bin, inf in the last).
// Bins are half open except the last.
std::vector<double> bin_shares(Span<double> sample, const std::vector<double>& edges);

// bin_shares of both samples over derive_edges of both; a combination without a
// finite value gives bin_count shares of zero edges on each side (an infinite
// value still counts in the first or last bin).
std::pair<std::vector<double>, std::vector<double>> histogram_shares(Span<double> expected, Span<double> actual,
                                                                     std::size_t bin_count, EdgeKind kind);

// Shares of codes [0, category_count) in a sample of integer codes.
std::vector<double> category_shares(Span<std::int64_t> codes, std::size_t category_count);

}  // namespace kavo
