#include <pybind11/numpy.h>

#include <cstdint>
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

}  // namespace

void register_text(pybind11::module_& m) {
    m.def("json_text", &json_text, py::arg("array"), py::arg("start"), py::arg("stop"),
          "JSON text of rows [start, stop) of a numeric array, joined by ', ', as json.dumps writes tolist()");
}

}  // namespace kavo_bind
