/*
 * Evaluates a list of tasks, each pairing one measure with one row set, and returns one value per
 * task in task order. All codes, row positions and task indices are checked on the calling thread
 * first, so a bad input throws before any task is measured. The tasks then run in parallel in
 * fixed groups.
 */
#include "kavo/measure_batch.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "kavo/parallel.hpp"

namespace kavo::issue_tree {

namespace {

std::size_t column_length(const Column& column) { return column.categorical ? column.codes.size : column.values.size; }

// One past the largest row of a set; throws for a negative row.
std::size_t row_limit(const Rows& rows) {
    std::size_t limit = 0;
    for (const RowIndex row : rows) {
        // Must come before the cast below, which would turn a negative row into a huge unsigned
        // one.
        if (row < 0) throw std::invalid_argument("measure_batch: negative row position");
        limit = std::max(limit, static_cast<std::size_t>(row) + 1);
    }
    // An empty set gives 0, which fits a column of any length.
    return limit;
}

// Checks the whole column, including codes that no row set points at; -1 is accepted.
void check_codes(const Column& column) {
    if (!column.categorical) return;
    for (const std::int64_t code : column.codes)
        if (code < -1 || code >= static_cast<std::int64_t>(column.count))
            throw std::invalid_argument("measure_batch: category code out of range");
}

// Tasks per pool unit: a unit reuses one scratch, whose buffers would cost
// page faults if made afresh for every small task.
constexpr std::size_t kTasksPerUnit = 8;

}  // namespace

std::vector<double> measure_batch(const std::vector<Measure>& measures, const std::vector<Rows>& row_sets,
                                  const std::vector<MeasureTask>& tasks) {
    for (const Measure& m : measures) {
        check_codes(m.first);
        check_codes(m.second);
    }
    std::vector<std::size_t> limits(row_sets.size());
    // Scanned once per set, however many tasks share it.
    for (std::size_t r = 0; r < row_sets.size(); ++r) limits[r] = row_limit(row_sets[r]);
    for (const MeasureTask& task : tasks) {
        if (task.measure >= measures.size() || task.rows >= row_sets.size())
            throw std::invalid_argument("measure_batch: task index out of range");
        const Measure& m = measures[task.measure];
        if (limits[task.rows] > column_length(m.first) || limits[task.rows] > column_length(m.second))
            throw std::invalid_argument("measure_batch: row position beyond a measure column");
    }
    // Sized up front, so units write to separate elements without a lock.
    std::vector<double> values(tasks.size());
    // Rounds up: 17 tasks make 3 units, the last holding only task 16.
    const std::size_t units = (tasks.size() + kTasksPerUnit - 1) / kTasksPerUnit;
    parallel_for(units, [&](std::size_t unit) {
        Scratch scratch;
        const std::size_t last = std::min(tasks.size(), (unit + 1) * kTasksPerUnit);
        for (std::size_t t = unit * kTasksPerUnit; t < last; ++t)
            values[t] = measure_rows(measures[tasks[t].measure], row_sets[tasks[t].rows], scratch);
    });
    return values;
}

}  // namespace kavo::issue_tree
