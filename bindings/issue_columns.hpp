// Columns of the issue-tree measures as Python hands them over.
#pragma once
#include <pybind11/numpy.h>

#include <cstdint>
#include <string>

#include "common.hpp"
#include "kavo/issue_tree_score.hpp"

namespace kavo_bind {

// A column given as (codes, count) or (values,): codes make it categorical.
inline kavo::issue_tree::Column issue_tree_column(const py::tuple& column, const char* what) {
    kavo::issue_tree::Column c;
    if (column.size() == 2) {
        c.categorical = true;
        c.codes = as_span<std::int64_t>(column[0].cast<py::array>(), what);
        c.count = column[1].cast<std::size_t>();
    } else if (column.size() == 1) {
        c.values = as_span<double>(column[0].cast<py::array>(), what);
    } else {
        throw py::value_error(std::string(what) + ": expected (codes, count) or (values,)");
    }
    return c;
}

}  // namespace kavo_bind
