/*
 * Sorts a 1-D object column into float, bool, int or text and returns the name of the kind with a
 * typed array. The first present value alone selects one converter, which then runs over the whole
 * column and gives None at the first value that does not fit; the column is then reported as
 * other, and no second converter is tried. Missing values become NaN for floats and bools and -1
 * for text, but rule out an int column. The work reads Python objects throughout, so it must run
 * with the GIL held.
 */
#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "column_view.hpp"
#include "registry.hpp"

namespace kavo_bind {

namespace {

bool is_missing(PyObject* value) {
    // PyFloat_Check accepts subclasses too, so a NaN held as numpy.float64 also counts as missing.
    return value == Py_None || (PyFloat_Check(value) && std::isnan(PyFloat_AS_DOUBLE(value)));
}

// The kind of a 1-D object column decided by its first present value; the
// whole column must then hold that kind (or None and NaN) alone.
enum class Kind { Float, Integer, Boolean, Text, Other };

Kind first_kind(const kavo::MatrixView<PyObject*>& column) {
    for (std::size_t r = 0; r < column.rows; ++r) {
        PyObject* value = column.at(r, 0);
        if (is_missing(value)) continue;
        // Booleans must be tested before integers, because bool is a subclass of int and True
        // would pass PyLong_Check.
        if (value == Py_True || value == Py_False) return Kind::Boolean;
        if (PyFloat_Check(value)) return Kind::Float;
        if (PyLong_Check(value)) return Kind::Integer;
        if (PyUnicode_CheckExact(value)) return Kind::Text;
        return Kind::Other;
    }
    return Kind::Other;
}

// The flag selects the one kind accepted next to missing values. With booleans set, [True, None,
// False] gives [1.0, NaN, 0.0]; without it, [1.5, 2] gives None because 2 is an int.
py::object floats(const kavo::MatrixView<PyObject*>& column, bool booleans) {
    std::vector<double> values(column.rows);
    for (std::size_t r = 0; r < column.rows; ++r) {
        PyObject* value = column.at(r, 0);
        if (is_missing(value)) {
            values[r] = std::numeric_limits<double>::quiet_NaN();
        } else if (booleans && (value == Py_True || value == Py_False)) {
            values[r] = value == Py_True ? 1.0 : 0.0;
        } else if (!booleans && PyFloat_Check(value)) {
            values[r] = PyFloat_AS_DOUBLE(value);
        } else {
            return py::none();
        }
    }
    return to_numpy(std::move(values));
}

// Integers without missing values, each within int64.
py::object integers(const kavo::MatrixView<PyObject*>& column) {
    std::vector<std::int64_t> values(column.rows);
    for (std::size_t r = 0; r < column.rows; ++r) {
        PyObject* value = column.at(r, 0);
        // None and NaN are no ints and so end the conversion here, as int64 has no value to spare
        // for them; [1, None] is therefore not an int column. Bools need their own test because
        // they pass PyLong_Check.
        if (!PyLong_Check(value) || PyBool_Check(value)) return py::none();
        int overflow = 0;
        const long long integer = PyLong_AsLongLongAndOverflow(value, &overflow);
        // A result of -1 is ambiguous, so the error flag is asked before the value is trusted; an
        // integer beyond int64 shows up in overflow instead.
        if (integer == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow) return py::none();
        values[r] = integer;
    }
    return to_numpy(std::move(values));
}

// Codes of str values in first-seen order, -1 for None and NaN.
py::object text_codes(const kavo::MatrixView<PyObject*>& column) {
    std::vector<std::int64_t> codes(column.rows);
    py::dict index;
    for (std::size_t r = 0; r < column.rows; ++r) {
        PyObject* value = column.at(r, 0);
        if (is_missing(value)) {
            codes[r] = -1;
            continue;
        }
        if (!PyUnicode_CheckExact(value)) return py::none();
        // The lookup returns a borrowed reference, or null both for an absent key and for a failed
        // lookup; the PyErr_Occurred check below separates the two.
        if (PyObject* known = PyDict_GetItemWithError(index.ptr(), value)) {
            codes[r] = PyLong_AsLongLong(known);
            continue;
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        // The size of the dictionary before the insertion is the next free code, so it must be
        // read first. The column ["b", "a", None, "b"] gives [0, 1, -1, 0].
        const auto code = static_cast<std::int64_t>(PyDict_GET_SIZE(index.ptr()));
        index[py::reinterpret_borrow<py::object>(value)] = code;
        codes[r] = code;
    }
    return to_numpy(std::move(codes));
}

// ("float", float64 with NaN), ("bool", float64 of 0/1 with NaN), ("int", int64)
// or ("text", int64 codes with -1 for missing); ("other", None) for any other
// column, a column without present values included.
py::tuple classify_objects(const py::array& array) {
    if (array.dtype().kind() != 'O') throw py::value_error("values: expected an object array");
    const auto column = as_column<PyObject*>(array, "values");
    py::object typed = py::none();
    const char* name = "other";
    switch (first_kind(column)) {
        case Kind::Float: typed = floats(column, false), name = "float"; break;
        case Kind::Boolean: typed = floats(column, true), name = "bool"; break;
        case Kind::Integer: typed = integers(column), name = "int"; break;
        case Kind::Text: typed = text_codes(column), name = "text"; break;
        case Kind::Other: break;
    }
    // The switch sets the name before it is known whether the whole column fits, so a failed
    // conversion has to take it back here.
    if (typed.is_none()) name = "other";
    return py::make_tuple(name, typed);
}

}  // namespace

void register_objects(pybind11::module_& m) {
    m.def("classify_objects", &classify_objects, py::arg("values"),
          "Kind of a 1-D object column (float, bool, int, text or other) with its typed values or text codes");
}

}  // namespace kavo_bind
