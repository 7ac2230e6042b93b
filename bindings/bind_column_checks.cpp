#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <variant>
#include <vector>

#include "column_view.hpp"
#include "kavo/column_ranges.hpp"
#include "kavo/text_codes.hpp"
#include "registry.hpp"

namespace kavo_bind {

namespace {

// True and False stand beside texts as one byte of a width no text has.
constexpr std::uint8_t kFlagWidth = 8;
constexpr char kFlags[2] = {0, 1};

// Cells are checked under the GIL first (str, None or a float NaN alone, and
// True or False where allowed), so the reader only looks at immutable objects
// that the array keeps alive.
kavo::TextView read_text(const void* cell) {
    auto* value = static_cast<PyObject*>(const_cast<void*>(cell));
    if (value == Py_True || value == Py_False) return {kFlags + (value == Py_True ? 1 : 0), 1, kFlagWidth};
    if (!PyUnicode_CheckExact(value)) return {};
    return str_view(value);
}

bool text_cells(const kavo::MatrixView<PyObject*>& column, bool with_flags) {
    for (std::size_t r = 0; r < column.rows; ++r) {
        PyObject* value = column.at(r, 0);
        if (value == nullptr) return false;
        if (with_flags && (value == Py_True || value == Py_False)) continue;
        if (PyUnicode_CheckExact(value)) {
#if PY_VERSION_HEX < 0x030C0000
            if (PyUnicode_READY(value) < 0) throw py::error_already_set();
#endif
            if (!fits_text_view(value)) return false;
        } else if (value != Py_None && !(PyFloat_Check(value) && std::isnan(PyFloat_AS_DOUBLE(value)))) {
            return false;
        }
    }
    return true;
}

// Per column: (codes with -1 for None and NaN, in first-seen order or in
// ascending order of the values, as int64 or, `narrow`, in the smallest
// integer type their count needs; int64 rows where each code first appears),
// or None for a column holding anything but str, None and NaN (and, in
// first-seen order, True and False: they cannot be ordered beside text).
py::list number_texts(const std::vector<py::array>& arrays, bool ascending, bool narrow) {
    std::vector<kavo::TextColumn> columns;
    std::vector<std::size_t> positions;
    for (std::size_t k = 0; k < arrays.size(); ++k) {
        const auto column = as_column<PyObject*>(arrays[k], "values");
        if (!text_cells(column, !ascending)) continue;
        columns.push_back({reinterpret_cast<const void* const*>(column.data), column.rows, column.row_stride});
        positions.push_back(k);
    }
    std::vector<kavo::TextCodes> numbered;
    {
        py::gil_scoped_release release;
        numbered = kavo::number_texts(columns, &read_text, ascending, narrow);
    }
    py::list results;
    for (std::size_t k = 0; k < arrays.size(); ++k) results.append(py::none());
    for (std::size_t j = 0; j < positions.size(); ++j) {
        py::object codes = std::visit([](auto& values) -> py::object { return to_numpy(std::move(values)); },
                                      numbered[j].codes);
        results[positions[j]] = py::make_tuple(codes, to_numpy(std::move(numbered[j].first_rows)));
    }
    return results;
}

// (minimum, maximum) float64 arrays of float64 columns, NaN where a column has no value.
py::tuple column_ranges(const std::vector<py::array>& arrays) {
    std::vector<kavo::MatrixView<double>> columns;
    for (const auto& array : arrays) columns.push_back(as_column<double>(array, "values"));
    std::vector<kavo::ColumnProfile> profiles;
    {
        py::gil_scoped_release release;
        profiles = kavo::column_ranges(columns);
    }
    std::vector<double> minimum, maximum;
    for (const auto& profile : profiles) {
        minimum.push_back(profile.minimum);
        maximum.push_back(profile.maximum);
    }
    return py::make_tuple(to_numpy(std::move(minimum)), to_numpy(std::move(maximum)));
}

}  // namespace

void register_column_checks(pybind11::module_& m) {
    m.def("number_texts", &number_texts, py::arg("values"), py::arg("ascending") = false, py::arg("narrow") = false,
          "Per object column of text (and, in first-seen order, booleans): (codes in first-seen order, or ascending "
          "by value, -1 for None and NaN, int64 or with narrow in the smallest integer type their count needs; first "
          "row of each code), or None where a column holds other objects; columns in parallel");
    m.def("column_ranges", &column_ranges, py::arg("values"),
          "NaN-skipping minimum and maximum of each float64 column (NaN where none is present); columns in parallel");
}

}  // namespace kavo_bind
