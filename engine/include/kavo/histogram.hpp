// Shared binning of two samples: edges, per-bin shares, per-category shares.
#pragma once
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "kavo/span.hpp"

namespace kavo {

enum class EdgeKind { EqualWidth, Quantiles };

// Edges over both samples together; missing values (NaN) are left out.
// Equal-width edges end exactly at the combined maximum. An all-missing
// combination gives an empty vector.
std::vector<double> derive_edges(Span<double> expected, Span<double> actual, std::size_t bin_count,
                                 EdgeKind kind);

// Count of each bin divided by the sample size (missing and finite out-of-range
// values count in the size only; -inf counts in the first bin, inf in the last).
// Bins are half open except the last.
std::vector<double> bin_shares(Span<double> sample, const std::vector<double>& edges);

// bin_shares of both samples over derive_edges of both; an all-missing
// combination gives bin_count zero shares on each side.
std::pair<std::vector<double>, std::vector<double>> histogram_shares(Span<double> expected, Span<double> actual,
                                                                     std::size_t bin_count, EdgeKind kind);

// Shares of codes [0, category_count) in a sample of integer codes.
std::vector<double> category_shares(Span<std::int64_t> codes, std::size_t category_count);

}  // namespace kavo
