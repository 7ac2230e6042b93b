// 1-D numpy columns of any numeric dtype and stride as engine number columns, without a copy.
#pragma once
#include <pybind11/numpy.h>

#include <cstdint>
#include <string>

#include "common.hpp"
#include "kavo/number_column.hpp"

namespace kavo_bind {

namespace detail {

// Writes to `out` only when the dtype matches, so a failed attempt leaves it as it was and the
// next type can be tried. The column must already be known to be 1-D, as only axis 0 is read.
template <typename T>
bool try_number_column(const py::array& column, kavo::NumberColumn::Type type, kavo::NumberColumn& out) {
    if (!has_dtype<T>(column)) return false;
    out.type = type;
    // Borrowed pointer: the array must outlive the view.
    out.data = static_cast<const unsigned char*>(column.data());
    // Numpy strides are in bytes and may be negative: a float64 column sliced [::2] gives 16,
    // [::-1] gives -8 with data at its last stored element.
    out.stride = column.strides(0);
    out.rows = static_cast<std::size_t>(column.shape(0));
    return true;
}

}  // namespace detail

inline kavo::NumberColumn number_column(const py::array& column, const char* what) {
    using Type = kavo::NumberColumn::Type;
    using detail::try_number_column;
    // Without this check a 2-D array would pass as its first column alone.
    if (column.ndim() != 1) throw py::value_error(std::string(what) + ": expected 1-D arrays");
    kavo::NumberColumn out;
    // The || chain stops at the first match; each template type must agree with its tag, which
    // tells readers how to decode the bytes.
    const bool done = try_number_column<double>(column, Type::Float64, out) ||
                      try_number_column<float>(column, Type::Float32, out) ||
                      try_number_column<std::int64_t>(column, Type::Int64, out) ||
                      try_number_column<std::int32_t>(column, Type::Int32, out) ||
                      try_number_column<std::int16_t>(column, Type::Int16, out) ||
                      try_number_column<std::int8_t>(column, Type::Int8, out) ||
                      try_number_column<std::uint64_t>(column, Type::UInt64, out) ||
                      try_number_column<std::uint32_t>(column, Type::UInt32, out) ||
                      try_number_column<std::uint16_t>(column, Type::UInt16, out) ||
                      try_number_column<std::uint8_t>(column, Type::UInt8, out) ||
                      try_number_column<bool>(column, Type::Bool, out);
    if (!done) throw py::value_error(std::string(what) + ": unsupported dtype " + std::string(py::str(column.dtype())));
    return out;
}

// The addresses of a 1-D object column's cells, read as 8-byte numbers (the objects are not touched).
inline kavo::NumberColumn object_addresses(const py::array& column, const char* what) {
    static_assert(sizeof(PyObject*) == sizeof(std::uint64_t), "object addresses are read as 8-byte numbers");
    if (column.ndim() != 1) throw py::value_error(std::string(what) + ": expected 1-D arrays");
    // Any other 8-byte dtype would have its values taken for addresses.
    if (column.dtype().kind() != 'O') throw py::value_error(std::string(what) + ": expected an object array");
    kavo::NumberColumn out;
    // Equal numbers mean the same object, so equal texts held in two objects stay distinct here.
    out.type = kavo::NumberColumn::Type::UInt64;
    // No reference counts are taken, so the addresses stay meaningful only while the array keeps
    // its objects.
    out.data = static_cast<const unsigned char*>(column.data());
    out.stride = column.strides(0);
    out.rows = static_cast<std::size_t>(column.shape(0));
    return out;
}

}  // namespace kavo_bind
