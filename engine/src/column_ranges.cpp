/*
 * Profiles column 0 of each matrix in parallel, without distinct counts; each task fills its own
 * slot, keeping input order.
 */
#include "kavo/column_ranges.hpp"

#include "kavo/parallel.hpp"

namespace kavo {

std::vector<ColumnProfile> column_ranges(const std::vector<MatrixView<double>>& columns) {
    std::vector<ColumnProfile> profiles(columns.size());
    parallel_for(columns.size(), [&](std::size_t k) { profiles[k] = profile_column(columns[k], 0, false); });
    return profiles;
}

}  // namespace kavo
