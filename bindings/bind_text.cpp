#include <pybind11/numpy.h>

#include <cstdint>
#include <cstring>
#include <vector>
#include <string>

#include "column_view.hpp"
#include "kavo/json_text.hpp"
#include "registry.hpp"

namespace kavo_bind {

namespace {

template <typename T>
bool try_json_rows(const py::array& array, std::size_t start, std::size_t stop, std::string& text) {
    if (!array.dtype().is(py::dtype::of<T>())) return false;
    const auto view = as_rows<T>(array, "array");
    const bool rows_as_lists = array.ndim() == 2;
    py::gil_scoped_release release;
    text = kavo::json_rows(view, start, stop, rows_as_lists);
    return true;
}

py::bytes json_text(const py::array& array, std::size_t start, std::size_t stop) {
    if (array.ndim() != 1 && array.ndim() != 2) throw py::value_error("array: expected 1 or 2 dimensions");
    std::string text;
    const bool done = try_json_rows<double>(array, start, stop, text) ||
                      try_json_rows<float>(array, start, stop, text) ||
                      try_json_rows<bool>(array, start, stop, text) ||
                      try_json_rows<std::int64_t>(array, start, stop, text) ||
                      try_json_rows<std::int32_t>(array, start, stop, text) ||
                      try_json_rows<std::int16_t>(array, start, stop, text) ||
                      try_json_rows<std::int8_t>(array, start, stop, text) ||
                      try_json_rows<std::uint64_t>(array, start, stop, text) ||
                      try_json_rows<std::uint32_t>(array, start, stop, text) ||
                      try_json_rows<std::uint16_t>(array, start, stop, text) ||
                      try_json_rows<std::uint8_t>(array, start, stop, text);
    if (!done) throw py::value_error("array: unsupported dtype " + std::string(py::str(array.dtype())));
    return py::bytes(text);
}

// Reads rows [start, stop) of an object array into kinds and payloads for the
// engine, in the order json's encoder tests a value: None, True, False, str,
// int, float. Text (and anything else) is written by the given Python
// functions, each distinct str once.
py::bytes json_text_objects(const py::array& array, std::size_t start, std::size_t stop, const py::function& quote,
                            const py::function& dumps) {
    if (array.dtype().kind() != 'O') throw py::value_error("array: expected an object array");
    if (array.ndim() != 1 && array.ndim() != 2) throw py::value_error("array: expected 1 or 2 dimensions");
    const std::size_t rows = static_cast<std::size_t>(array.shape(0));
    const std::size_t cols = array.ndim() == 2 ? static_cast<std::size_t>(array.shape(1)) : 1;
    if (start > stop || stop > rows) throw py::value_error("row range outside the array");
    const auto view = as_rows<PyObject*>(array, "array");
    const std::size_t cells = (stop - start) * cols;
    std::vector<std::uint8_t> kinds(cells);
    std::vector<std::uint64_t> payloads(cells);
    std::vector<std::string> texts{"null"};
    py::dict text_index;
    auto text_of = [&](const py::object& json) {
        texts.push_back(json.cast<std::string>());
        return static_cast<std::uint64_t>(texts.size() - 1);
    };
    for (std::size_t r = start; r < stop; ++r)
        for (std::size_t c = 0; c < cols; ++c) {
            PyObject* value = view.at(r, c);
            const std::size_t cell = (r - start) * cols + c;
            auto kind = kavo::JsonKind::Text;
            std::uint64_t payload = 0;  // "null"
            if (value == Py_None) {
                // the ready-made "null"
            } else if (value == Py_True) {
                kind = kavo::JsonKind::True;
            } else if (value == Py_False) {
                kind = kavo::JsonKind::False;
            } else if (PyUnicode_CheckExact(value)) {
                const auto key = py::reinterpret_borrow<py::object>(value);
                if (PyObject* known = PyDict_GetItemWithError(text_index.ptr(), value)) {
                    payload = PyLong_AsUnsignedLongLong(known);
                } else {
                    if (PyErr_Occurred()) throw py::error_already_set();
                    payload = text_of(quote(key));
                    text_index[key] = payload;
                }
            } else if (PyLong_Check(value)) {
                int overflow = 0;
                const long long integer = PyLong_AsLongLongAndOverflow(value, &overflow);
                if (integer == -1 && PyErr_Occurred()) throw py::error_already_set();
                if (overflow) {
                    payload = text_of(dumps(py::reinterpret_borrow<py::object>(value)));
                } else {
                    kind = kavo::JsonKind::Integer;
                    payload = static_cast<std::uint64_t>(integer);
                }
            } else if (PyFloat_Check(value)) {
                kind = kavo::JsonKind::Float;
                const double number = PyFloat_AS_DOUBLE(value);
                std::memcpy(&payload, &number, sizeof number);
            } else {
                payload = text_of(dumps(py::reinterpret_borrow<py::object>(value)));
            }
            kinds[cell] = static_cast<std::uint8_t>(kind);
            payloads[cell] = payload;
        }
    std::string text;
    {
        py::gil_scoped_release release;
        text = kavo::json_cells(kavo::Span<std::uint8_t>(kinds.data(), cells),
                                kavo::Span<std::uint64_t>(payloads.data(), cells), stop - start, cols,
                                array.ndim() == 2, texts);
    }
    return py::bytes(text);
}

}  // namespace

void register_text(pybind11::module_& m) {
    m.def("json_text", &json_text, py::arg("array"), py::arg("start"), py::arg("stop"),
          "JSON text of rows [start, stop) of a numeric array, joined by ', ', as json.dumps writes tolist()");
    m.def("json_text_objects", &json_text_objects, py::arg("array"), py::arg("start"), py::arg("stop"),
          py::arg("quote"), py::arg("dumps"),
          "json_text of an object array; quote(str) and dumps(value) give the text of strings and of other objects");
}

}  // namespace kavo_bind
