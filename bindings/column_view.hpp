// Views of numpy columns for the dataset kernels: 1-D arrays of any stride
// (columns of a row-major matrix) seen as n x 1 matrices, without a copy.
#pragma once
#include <pybind11/numpy.h>

#include <string>

#include "common.hpp"

namespace kavo_bind {

template <typename T>
kavo::MatrixView<T> as_column(const py::array& array, const char* what) {
    if (!has_dtype<T>(array))
        throw py::value_error(std::string(what) + ": unexpected dtype " + std::string(py::str(array.dtype())));
    if (array.ndim() != 1) throw py::value_error(std::string(what) + ": expected a 1-D array");
    if (array.strides(0) % static_cast<py::ssize_t>(sizeof(T)) != 0)
        throw py::value_error(std::string(what) + ": misaligned strides");
    kavo::MatrixView<T> view;
    view.data = static_cast<const T*>(array.data());
    view.rows = static_cast<std::size_t>(array.shape(0));
    view.cols = 1;
    view.row_stride = array.strides(0) / static_cast<py::ssize_t>(sizeof(T));
    return view;
}

// A 1-D or 2-D array as a matrix view (1-D arrays as one column).
template <typename T>
kavo::MatrixView<T> as_rows(const py::array& array, const char* what) {
    return array.ndim() == 1 ? as_column<T>(array, what) : as_matrix<T>(array, what);
}

}  // namespace kavo_bind
