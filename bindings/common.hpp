// Shared helpers of the binding layer: dtype/shape checks and numpy -> view.
#pragma once
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kavo/span.hpp"
#include "kavo/text_view.hpp"

namespace kavo_bind {

namespace py = pybind11;

// Whether the characters of a ready str fit a text view.
inline bool fits_text_view(PyObject* str) {
    return static_cast<std::size_t>(PyUnicode_GET_LENGTH(str)) * PyUnicode_KIND(str) <=
           std::numeric_limits<std::uint32_t>::max();
}

// The characters of a ready str that fits a text view, where they lie: readable without the
// interpreter, as a str is immutable and the array that holds it keeps it alive.
inline kavo::TextView str_view(PyObject* str) {
    const auto width = static_cast<std::size_t>(PyUnicode_KIND(str));
    return {static_cast<const char*>(PyUnicode_DATA(str)),
            static_cast<std::uint32_t>(static_cast<std::size_t>(PyUnicode_GET_LENGTH(str)) * width),
            static_cast<std::uint8_t>(width)};
}

// Whether an array's dtype is T: equivalent descriptors count (an unpickled
// array carries its own copy of the descriptor).
template <typename T>
bool has_dtype(const py::array& array) {
    return py::detail::npy_api::get().PyArray_EquivTypes_(array.dtype().ptr(), py::dtype::of<T>().ptr());
}

// A 1-D numpy array of exactly dtype T, read without copying.
template <typename T>
kavo::Span<T> as_span(const py::array& array, const char* what) {
    if (!py::isinstance<py::array_t<T>>(array) || !has_dtype<T>(array))
        throw py::value_error(std::string(what) + ": unexpected dtype " +
                              std::string(py::str(array.dtype())));
    if (array.ndim() != 1) throw py::value_error(std::string(what) + ": expected a 1-D array");
    if (array.shape(0) > 1 && array.strides(0) != static_cast<py::ssize_t>(sizeof(T)))
        throw py::value_error(std::string(what) + ": expected a contiguous array");
    return kavo::Span<T>(static_cast<const T*>(array.data()), static_cast<std::size_t>(array.shape(0)));
}

// A 2-D numpy array of exactly dtype T, any strides, read without copying.
template <typename T>
kavo::MatrixView<T> as_matrix(const py::array& array, const char* what) {
    if (!has_dtype<T>(array))
        throw py::value_error(std::string(what) + ": unexpected dtype " +
                              std::string(py::str(array.dtype())));
    if (array.ndim() != 2) throw py::value_error(std::string(what) + ": expected a 2-D array");
    kavo::MatrixView<T> view;
    view.data = static_cast<const T*>(array.data());
    view.rows = static_cast<std::size_t>(array.shape(0));
    view.cols = static_cast<std::size_t>(array.shape(1));
    view.row_stride = array.strides(0) / static_cast<py::ssize_t>(sizeof(T));
    view.col_stride = array.strides(1) / static_cast<py::ssize_t>(sizeof(T));
    if (array.strides(0) % static_cast<py::ssize_t>(sizeof(T)) != 0 ||
        array.strides(1) % static_cast<py::ssize_t>(sizeof(T)) != 0)
        throw py::value_error(std::string(what) + ": misaligned strides");
    return view;
}

// Runs an engine call without the GIL; engine argument errors become ValueError.
template <typename F>
auto released(F&& f) -> decltype(f()) {
    try {
        py::gil_scoped_release release;
        return f();
    } catch (const std::invalid_argument& error) {
        throw py::value_error(error.what());
    }
}

// Hands a vector to numpy without copying; the array owns it from then on.
template <typename T, typename Allocator>
py::array_t<T> to_numpy(std::vector<T, Allocator>&& values) {
    auto* owned = new std::vector<T, Allocator>(std::move(values));
    py::capsule release(owned, [](void* p) { delete static_cast<std::vector<T, Allocator>*>(p); });
    return py::array_t<T>(static_cast<py::ssize_t>(owned->size()), owned->data(), release);
}

}  // namespace kavo_bind
