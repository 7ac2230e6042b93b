#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "column_view.hpp"
#include "number_column_view.hpp"
#include "kavo/json_text.hpp"
#include "kavo/text_table.hpp"
#include "registry.hpp"

namespace kavo_bind {

namespace {

// The joined text as bytes, written straight into the new object.
py::bytes as_bytes(const kavo::JoinedText& text) {
    py::bytes out(nullptr, text.size());
    char* data = PyBytes_AS_STRING(out.ptr());
    released([&] { text.write(data); });
    return out;
}

template <typename T>
bool try_json_rows(const py::array& array, std::size_t start, std::size_t stop, std::optional<kavo::JoinedText>& text) {
    if (!has_dtype<T>(array)) return false;
    const auto view = as_rows<T>(array, "array");
    const bool rows_as_lists = array.ndim() == 2;
    text = released([&] { return kavo::json_rows(view, start, stop, rows_as_lists); });
    return true;
}

py::bytes json_text(const py::array& array, std::size_t start, std::size_t stop) {
    if (array.ndim() != 1 && array.ndim() != 2) throw py::value_error("array: expected 1 or 2 dimensions");
    std::optional<kavo::JoinedText> text;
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
    return as_bytes(*text);
}

// Whether a str's characters fit a text view; makes it ready (older interpreters), so that it can be read
// without the interpreter.
bool viewable(PyObject* value) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(value) < 0) throw py::error_already_set();
#endif
    return fits_text_view(value);
}

// The characters of a str, read without the interpreter. A str not yet made ready (older
// interpreters) is left to the interpreter.
bool text_in_place(std::uint64_t address, kavo::TextView& text) {
    auto* value = reinterpret_cast<PyObject*>(address);
    if (!PyUnicode_CheckExact(value)) return false;
#if PY_VERSION_HEX < 0x030C0000
    if (!PyUnicode_IS_READY(value)) return false;
#endif
    if (!fits_text_view(value)) return false;
    text = str_view(value);
    return true;
}

// The texts of objects other than str and numbers, by address, kept from one
// range of rows to the next: many cells share such an object (a date column's
// cells share one per date). Each kept object is held, so that its address
// names it throughout; at most kMost are kept, so that a matrix whose objects
// each fill one cell keeps no text per cell.
class KnownTexts {
public:
    static constexpr std::size_t kMost = 1 << 16;

    const std::string* find(PyObject* value) const {
        const auto known = texts_.find(value);
        return known == texts_.end() ? nullptr : &known->second.second;
    }
    void keep(PyObject* value, const std::string& text) {
        if (texts_.size() < kMost) texts_.emplace(value, std::make_pair(py::reinterpret_borrow<py::object>(value), text));
    }

private:
    std::unordered_map<PyObject*, std::pair<py::object, std::string>> texts_;
};

// Reads Python objects into kinds and payloads for the engine, in the order
// json's encoder tests a value: None, True, False, str, int, float. Text (and
// anything else) is written by the given Python functions, each distinct str and
// each other object once (once for all readers that share `known`).
class CellReader {
public:
    CellReader(const py::function& quote, const py::function& dumps, KnownTexts* known = nullptr)
        : quote_(quote), dumps_(dumps), known_(known) {}
    CellReader(const CellReader&) = delete;  // the table views keys_ in place
    CellReader& operator=(const CellReader&) = delete;

    void read(PyObject* value, std::uint8_t& kind_out, std::uint64_t& payload_out) {
        auto kind = kavo::JsonKind::Text;
        std::uint64_t payload = 0;  // "null"
        if (value == Py_None) {
            // the ready-made "null"
        } else if (value == Py_True) {
            kind = kavo::JsonKind::True;
        } else if (value == Py_False) {
            kind = kavo::JsonKind::False;
        } else if (PyUnicode_CheckExact(value)) {
            payload = text(value);
        } else if (PyLong_Check(value)) {
            int overflow = 0;
            const long long integer = PyLong_AsLongLongAndOverflow(value, &overflow);
            if (integer == -1 && PyErr_Occurred()) throw py::error_already_set();
            if (overflow) {
                payload = text_of(dumps_(py::reinterpret_borrow<py::object>(value)));
            } else {
                kind = kavo::JsonKind::Integer;
                payload = static_cast<std::uint64_t>(integer);
            }
        } else if (PyFloat_Check(value)) {
            kind = kavo::JsonKind::Float;
            const double number = PyFloat_AS_DOUBLE(value);
            std::memcpy(&payload, &number, sizeof number);
        } else {
            payload = dumped(value);
        }
        kind_out = static_cast<std::uint8_t>(kind);
        payload_out = payload;
    }

    const std::vector<std::string>& texts() const { return texts_; }

    // The payload of a str: the index of its written text, quoted once per distinct value. The objects stay
    // alive for the whole call (their arrays hold them), so their text is read where it lies.
    std::uint64_t text(PyObject* value) {
        const auto quoted = [&] { return text_of(quote_(py::reinterpret_borrow<py::object>(value))); };
        if (!viewable(value)) return quoted();
        const auto code = static_cast<std::size_t>(distinct_.code_of(str_view(value)));
        if (code == indices_.size()) indices_.push_back(quoted());
        return indices_[code];
    }

private:
    // Cells may share an object: each is encoded once (the objects stay alive for the whole call, so their
    // addresses name them), or found among the known texts.
    std::uint64_t dumped(PyObject* value) {
        const auto seen = dumped_.find(value);
        if (seen != dumped_.end()) return seen->second;
        const std::string* known = known_ != nullptr ? known_->find(value) : nullptr;
        std::uint64_t payload;
        if (known != nullptr) {
            texts_.push_back(*known);
            payload = static_cast<std::uint64_t>(texts_.size() - 1);
        } else {
            payload = text_of(dumps_(py::reinterpret_borrow<py::object>(value)));
            if (known_ != nullptr) known_->keep(value, texts_.back());
        }
        dumped_.emplace(value, payload);
        return payload;
    }

    std::uint64_t text_of(const py::object& json) {
        texts_.push_back(json.cast<std::string>());
        return static_cast<std::uint64_t>(texts_.size() - 1);
    }

    const py::function& quote_;
    const py::function& dumps_;
    KnownTexts* known_;
    std::vector<std::string> texts_{"null"};
    kavo::ScratchVector<kavo::TextView> keys_;
    kavo::TextTable distinct_{keys_};
    std::vector<std::uint64_t> indices_;  // the written text of each distinct string
    std::unordered_map<PyObject*, std::uint64_t> dumped_;  // the written text of each other object
};

// json_text of rows of an object array, range by range; the objects that the
// ranges share are encoded once for all of them.
class JsonObjectsWriter {
public:
    JsonObjectsWriter(py::array array, py::function quote, py::function dumps)
        : array_(std::move(array)), quote_(std::move(quote)), dumps_(std::move(dumps)) {
        if (array_.dtype().kind() != 'O') throw py::value_error("array: expected an object array");
        if (array_.ndim() != 1 && array_.ndim() != 2) throw py::value_error("array: expected 1 or 2 dimensions");
    }

    py::bytes rows(std::size_t start, std::size_t stop) {
        const std::size_t rows = static_cast<std::size_t>(array_.shape(0));
        const std::size_t cols = array_.ndim() == 2 ? static_cast<std::size_t>(array_.shape(1)) : 1;
        if (start > stop || stop > rows) throw py::value_error("row range outside the array");
        const auto view = as_rows<PyObject*>(array_, "array");
        const std::size_t cells = (stop - start) * cols;
        std::vector<std::uint8_t> kinds(cells);
        std::vector<std::uint64_t> payloads(cells);
        CellReader reader(quote_, dumps_, &known_);
        for (std::size_t r = start; r < stop; ++r)
            for (std::size_t c = 0; c < cols; ++c) {
                const std::size_t cell = (r - start) * cols + c;
                reader.read(view.at(r, c), kinds[cell], payloads[cell]);
            }
        const auto text = released([&] {
            return kavo::json_cells(kavo::Span<std::uint8_t>(kinds.data(), cells),
                                    kavo::Span<std::uint64_t>(payloads.data(), cells), stop - start, cols,
                                    array_.ndim() == 2, reader.texts());
        });
        return as_bytes(text);
    }

private:
    py::array array_;  // holds the objects whose addresses are read
    py::function quote_;
    py::function dumps_;
    KnownTexts known_;
};

// Rows of equal-length 1-D columns, as json_text writes the matrix they make
// (`numbers_as_floats` for a floating matrix). Each distinct object of the
// object columns other than a str is read once, with the interpreter; rows,
// with their str cells, are written without it.
class JsonColumnsWriter {
public:
    JsonColumnsWriter(std::vector<py::array> columns, std::size_t start, std::size_t stop, bool numbers_as_floats,
                      const py::function& quote, const py::function& dumps, std::vector<py::object> indices)
        : columns_(std::move(columns)), numbers_as_floats_(numbers_as_floats) {
        if (start > stop) throw py::value_error("row range outside the columns");
        if (!indices.empty() && indices.size() != columns_.size())
            throw py::value_error("indices: expected one entry (an index or None) per column");
        indices_.resize(columns_.size());
        rows_ = stop - start;
        views_.resize(columns_.size());
        std::vector<kavo::NumberColumn> addresses;
        std::vector<std::size_t> holding_objects;
        for (std::size_t c = 0; c < columns_.size(); ++c) {
            const py::array& column = columns_[c];
            const bool objects = column.ndim() == 1 && column.dtype().kind() == 'O';
            auto values = objects ? object_addresses(column, "columns") : number_column(column, "columns");
            if (!indices.empty() && !indices[c].is_none()) {
                indices_[c] = indices[c].cast<py::array>();
                views_[c].index = row_index(indices_[c], values.rows, start, stop);
                views_[c].indexed = true;
            } else {
                if (stop > values.rows) throw py::value_error("row range outside the columns");
                values.data += static_cast<std::ptrdiff_t>(start) * values.stride;
                values.rows = rows_;
            }
            views_[c].values = values;
            if (objects) {
                addresses.push_back(values);
                holding_objects.push_back(c);
            }
        }
        // str cells are quoted as the rows are written; the other distinct objects are read once here
        objects_ = released([&] { return kavo::distinct_objects(addresses, &text_in_place); });
        CellReader reader(quote, dumps);
        for (std::size_t k = 0; k < objects_.size(); ++k) {
            const auto& distinct = objects_[k].addresses();
            for (std::size_t index = 0; index < distinct.size(); ++index) {
                std::uint8_t kind;
                std::uint64_t payload;
                reader.read(reinterpret_cast<PyObject*>(distinct[index]), kind, payload);
                objects_[k].set_cell(index, kind, payload);
            }
            views_[holding_objects[k]].objects = &objects_[k];
        }
        texts_ = reader.texts();
        value_texts_ = released([&] { return kavo::repeated_value_texts(views_, texts_); });
        for (std::size_t c = 0; c < views_.size(); ++c)
            if (!value_texts_[c].starts.empty()) views_[c].value_texts = &value_texts_[c];
    }

    // Blocks of text that write() keeps: a block's pieces are overwritten by the block kKeptBlocks after it.
    static constexpr std::size_t kKeptBlocks = 4;

    // Rows [first, last) of the given range, joined by ", ", as the pieces of the next kept block.
    const std::vector<kavo::TextRoom>& write(std::size_t first, std::size_t last, std::size_t& count) {
        if (first > last || last > rows_) throw py::value_error("row range outside the columns");
        auto& pieces = kept_[next_++ % kKeptBlocks];
        count = released(
            [&] { return kavo::write_column_rows(views_, first, last, numbers_as_floats_, texts_, pieces); });
        return pieces;
    }

private:
    // Rows [start, stop) of an integer index into `rows` values, each checked to point into them.
    static kavo::NumberColumn row_index(const py::array& index, std::size_t rows, std::size_t start, std::size_t stop) {
        auto view = number_column(index, "indices");
        using Type = kavo::NumberColumn::Type;
        if (view.type == Type::Float64 || view.type == Type::Float32 || view.type == Type::Bool)
            throw py::value_error("indices: expected integer arrays");
        if (stop > view.rows) throw py::value_error("row range outside the indices");
        view.data += static_cast<std::ptrdiff_t>(start) * view.stride;
        view.rows = stop - start;
        const auto count = static_cast<std::int64_t>(rows);
        const bool inside = released([&] {
            bool all = true;
            kavo::with_number_type(view.type, [&](auto tag) {
                for (std::size_t r = 0; r < view.rows && all; ++r) {
                    const auto at = static_cast<std::int64_t>(view.at<decltype(tag)>(r));
                    all = at >= -count && at < count;
                }
            });
            return all;
        });
        if (!inside) throw py::value_error("indices: a row index outside its column");
        return view;
    }

    std::vector<py::array> columns_;  // holds the objects whose addresses are read
    std::vector<py::array> indices_;  // holds the indices read
    bool numbers_as_floats_;
    std::size_t rows_ = 0;
    std::vector<kavo::JsonColumn> views_;
    std::vector<kavo::ObjectCells> objects_;
    std::vector<std::string> texts_;
    std::vector<kavo::ValueTexts> value_texts_;
    std::vector<kavo::TextRoom> kept_[kKeptBlocks];
    std::size_t next_ = 0;
};

// The pieces of rows [first, last) as arrays over the writer's room, each holding the writer.
py::list column_pieces(py::object self, std::size_t first, std::size_t last) {
    std::size_t count = 0;
    const auto& pieces = self.cast<JsonColumnsWriter&>().write(first, last, count);
    py::list out;
    for (std::size_t k = 0; k < count; ++k)
        out.append(py::array_t<std::uint8_t>(static_cast<py::ssize_t>(pieces[k].size()),
                                             reinterpret_cast<const std::uint8_t*>(pieces[k].data()), self));
    return out;
}

// Rows [first, last) joined by ", " as bytes.
py::bytes column_rows(JsonColumnsWriter& writer, std::size_t first, std::size_t last) {
    std::size_t count = 0;
    const auto& pieces = writer.write(first, last, count);
    std::size_t size = 0;
    for (std::size_t k = 0; k < count; ++k) size += pieces[k].size();
    py::bytes out(nullptr, static_cast<py::ssize_t>(size));
    char* at = PyBytes_AS_STRING(out.ptr());
    for (std::size_t k = 0; k < count; ++k) at = std::copy_n(pieces[k].data(), pieces[k].size(), at);
    return out;
}

}  // namespace

void register_text(pybind11::module_& m) {
    m.def("json_text", &json_text, py::arg("array"), py::arg("start"), py::arg("stop"),
          "JSON text of rows [start, stop) of a numeric array, joined by ', ', as json.dumps writes tolist()");
    py::class_<JsonObjectsWriter>(m, "JsonObjectsWriter",
                                  "json_text of an object array; quote(str) and dumps(value) give the text of strings "
                                  "and of other objects")
        .def(py::init<py::array, py::function, py::function>(), py::arg("array"), py::arg("quote"), py::arg("dumps"))
        .def("rows", &JsonObjectsWriter::rows, py::arg("start"), py::arg("stop"),
             "Text of rows [start, stop), joined by ', '");
    py::class_<JsonColumnsWriter>(m, "JsonColumnsWriter",
                                  "json_text of the matrix whose columns are the given 1-D arrays, rows [start, stop)")
        .def(py::init<std::vector<py::array>, std::size_t, std::size_t, bool, const py::function&,
                      const py::function&, std::vector<py::object>>(),
             py::arg("columns"), py::arg("start"), py::arg("stop"), py::arg("numbers_as_floats"), py::arg("quote"),
             py::arg("dumps"), py::arg("indices") = std::vector<py::object>(),
             "indices: per column None or an integer array whose rows index the column's values (negative ones "
             "from the end)")
        .def("rows", &column_rows, py::arg("first"), py::arg("last"),
             "Text of rows [first, last) of the range, joined by ', '")
        .def("pieces", &column_pieces, py::arg("first"), py::arg("last"),
             "rows(first, last) in consecutive uint8 arrays over the writer's room, valid until the writer has "
             "written kept_blocks more ranges")
        .def_property_readonly_static("kept_blocks", [](py::object) { return JsonColumnsWriter::kKeptBlocks; });
}

}  // namespace kavo_bind
