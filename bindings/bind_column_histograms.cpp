/*
 * Summarises number columns and counts the texts of object columns. Numbers take one pass: the
 * arrays become views, the engine measures them without the GIL, and the summaries are turned into
 * one array per statistic. Texts alternate between engine and interpreter for each batch of
 * columns: the engine finds the distinct object addresses, the strings behind them are read under
 * the GIL, and the engine then counts by text. Views point into the callers' arrays, so those must
 * outlive the call's work.
 */
#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "column_view.hpp"
#include "kavo/column_histograms.hpp"
#include "kavo/parallel.hpp"
#include "registry.hpp"

namespace kavo_bind {

namespace {

// Refuses a plain list instead of converting it: a converted array would be a temporary, gone
// while a view still pointed into its memory. The borrowed reference is to the caller's own array.
py::array as_array(const py::handle& item, const char* what) {
    if (!py::isinstance<py::array>(item)) throw py::value_error(std::string(what) + ": expected numpy arrays");
    return py::reinterpret_borrow<py::array>(item);
}

kavo::NumberColumn number_column(const py::array& array) {
    if (has_dtype<double>(array)) return as_column<double>(array, "columns");
    if (has_dtype<std::int64_t>(array)) return as_column<std::int64_t>(array, "columns");
    // numpy keeps a bool in one byte, so a bool column is viewed as uint8 without a copy. Other
    // dtypes, float32 and int32 among them, raise ValueError.
    if (array.dtype().kind() != 'b' || array.itemsize() != 1)
        throw py::value_error("columns: expected float64, int64 or bool arrays, not " +
                              std::string(py::str(array.dtype())));
    if (array.ndim() != 1) throw py::value_error("columns: expected 1-D arrays");
    kavo::MatrixView<std::uint8_t> view;
    view.data = static_cast<const std::uint8_t*>(array.data());
    view.rows = static_cast<std::size_t>(array.shape(0));
    view.cols = 1;
    // numpy strides are in bytes, so a slice such as flags[::2] is read in place with a stride of
    // 2.
    view.row_stride = array.strides(0);
    return view;
}

py::tuple number_summaries(const py::list& columns, std::size_t most_distinct) {
    std::vector<kavo::NumberColumn> views;
    for (const auto& item : columns) views.push_back(number_column(as_array(item, "columns")));
    const auto summaries = released([&] { return kavo::number_summaries(views, most_distinct); });
    const std::size_t n = summaries.size();
    // Entry c of each array belongs to column c of the list. The counts are signed, which lets
    // distinct hold -1.
    std::vector<std::int64_t> missing(n), below(n), above(n), finite(n), distinct(n);
    std::vector<double> minimum(n), maximum(n);
    for (std::size_t c = 0; c < n; ++c) {
        const auto& s = summaries[c];
        missing[c] = s.missing, below[c] = s.below, above[c] = s.above, finite[c] = s.finite;
        minimum[c] = s.minimum, maximum[c] = s.maximum, distinct[c] = s.distinct;
    }
    return py::make_tuple(to_numpy(std::move(missing)), to_numpy(std::move(below)), to_numpy(std::move(above)),
                          to_numpy(std::move(finite)), to_numpy(std::move(minimum)), to_numpy(std::move(maximum)),
                          to_numpy(std::move(distinct)));
}

// PyFloat_Check accepts subclasses of float, so a numpy.float64 NaN is missing as well, while a
// numpy.float32 NaN is not.
bool is_missing(PyObject* value) {
    return value == Py_None || (PyFloat_Check(value) && std::isnan(PyFloat_AS_DOUBLE(value)));
}

// The texts of the distinct objects of a column; false where one is neither str nor None nor NaN.
bool read_texts(const kavo::ScratchVector<std::uint64_t>& objects, kavo::ScratchVector<kavo::TextView>& texts) {
    // texts[k] stays parallel to objects[k]: a missing object keeps the empty view put here
    // instead of being dropped, which would shift the texts after it.
    texts.assign(objects.size(), kavo::TextView{});
    for (std::size_t k = 0; k < objects.size(); ++k) {
        auto* value = reinterpret_cast<PyObject*>(static_cast<std::uintptr_t>(objects[k]));
        if (is_missing(value)) continue;
        // The exact check turns away subclasses of str too, so one numpy.str_ cell makes the whole
        // column count as not text.
        if (!PyUnicode_CheckExact(value)) return false;
#if PY_VERSION_HEX < 0x030C0000
        // Before Python 3.12 a str could exist without its final storage, which must be made
        // before its characters are viewed; making it can fail with a Python error.
        if (PyUnicode_READY(value) < 0) throw py::error_already_set();
#endif
        if (!fits_text_view(value)) return false;
        texts[k] = str_view(value);
    }
    return true;
}

// Without the GIL the engine sees the object columns as identities only; the
// objects themselves are read under it, each distinct one once. The arrays keep
// them, and so their texts, alive. A few columns at a time bound the memory.
py::list text_counts(const py::list& columns) {
    static_assert(sizeof(PyObject*) == sizeof(std::uint64_t), "object identities are 64-bit");
    std::vector<kavo::MatrixView<std::uint64_t>> views;
    for (const auto& item : columns) {
        const auto array = as_array(item, "columns");
        if (array.dtype().kind() != 'O') throw py::value_error("columns: expected object arrays");
        const auto objects = as_column<PyObject*>(array, "columns");
        kavo::MatrixView<std::uint64_t> view;
        // The array's cells are object pointers; the same memory is read as 64-bit integers, so
        // the engine compares addresses and touches no reference count.
        view.data = reinterpret_cast<const std::uint64_t*>(objects.data);
        view.rows = objects.rows;
        view.cols = 1;
        view.row_stride = objects.row_stride;
        views.push_back(view);
    }
    py::list results;
    // With 8 threads, 20 columns go through in batches of 8, 8 and 4, and the scratch data of a
    // batch is released before the next starts.
    const std::size_t batch = kavo::thread_count();
    for (std::size_t start = 0; start < views.size(); start += batch) {
        const std::vector<kavo::MatrixView<std::uint64_t>> part(
            views.begin() + static_cast<std::ptrdiff_t>(start),
            views.begin() + static_cast<std::ptrdiff_t>(std::min(views.size(), start + batch)));
        // Equal strings held in different objects are separate keys at this stage; they come
        // together when text_counts compares the texts.
        auto seen = released([&] { return kavo::first_seen(part); });
        std::vector<kavo::FirstSeen> text_seen;
        std::vector<kavo::ScratchVector<kavo::TextView>> texts;
        std::vector<bool> is_text;
        for (auto& column : seen) {
            kavo::ScratchVector<kavo::TextView> own;
            is_text.push_back(read_texts(column.keys, own));
            if (!is_text.back()) continue;
            // Both vectors grow together, so text_seen[i] and texts[i] describe the same column.
            // The move has to follow read_texts, which reads column.keys.
            text_seen.push_back(std::move(column));
            texts.push_back(std::move(own));
        }
        auto counted = released([&] { return kavo::text_counts(text_seen, texts); });
        std::size_t next = 0;
        for (const bool text : is_text) {
            if (!text) {
                results.append(py::none());
                continue;
            }
            // counted has entries for the text columns alone, so it is walked with its own index:
            // with is_text {true, false, true}, the third column takes counted[1].
            auto& found = counted[next++];
            results.append(py::make_tuple(to_numpy(std::move(found.counts)), to_numpy(std::move(found.first_rows))));
        }
    }
    return results;
}

}  // namespace

void register_column_histograms(pybind11::module_& m) {
    m.def("number_summaries", &number_summaries, py::arg("columns"), py::arg("most_distinct"),
          "Per float64, int64 or bool column: (missing, -inf, +inf and finite counts, finite min and max, distinct "
          "finite values when all are whole and at most most_distinct, else -1), as seven arrays");
    m.def("text_counts", &text_counts, py::arg("columns"),
          "Per object column: (counts, first rows) of its distinct str values in first-seen order, None and NaN "
          "left out; None for a column holding other objects");
}

}  // namespace kavo_bind
