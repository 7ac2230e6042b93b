/*
 * Exposes two searches over segments stored as rows of 64-bit mask words: one finds a parent for
 * each queried segment, the other lists pairs where one mask lies inside another. Both follow the
 * same path: view the numpy arguments, run the search on the views alone, then copy the C++ result
 * into a new array. Making the views and the result needs the interpreter, so those steps stay
 * outside the part that runs without its lock.
 */
#include <algorithm>
#include <vector>

#include "common.hpp"
#include "kavo/bitmask.hpp"
#include "registry.hpp"

namespace kavo_bind {

namespace {

py::array_t<std::int64_t> segment_parents(const py::array& words, const py::array& lengths,
                                          const py::array& tag_offsets, const py::array& tag_ids,
                                          const py::array& queries) {
    const auto words_view = as_matrix<std::uint64_t>(words, "words");
    const auto lengths_view = as_span<std::int64_t>(lengths, "lengths");
    const auto offsets_view = as_span<std::int64_t>(tag_offsets, "tag_offsets");
    const auto tags_view = as_span<std::int64_t>(tag_ids, "tag_ids");
    const auto queries_view = as_span<std::int64_t>(queries, "queries");
    // Declared outside the block so that the result outlives it: the lock is taken back at the
    // closing brace, and only then may the numpy array be allocated.
    std::vector<std::int64_t> parents;
    {
        py::gil_scoped_release release;
        parents = kavo::segment_parents(words_view, lengths_view, offsets_view, tags_view, queries_view);
    }
    py::array_t<std::int64_t> result(static_cast<py::ssize_t>(parents.size()));
    std::copy(parents.begin(), parents.end(), result.mutable_data());
    return result;
}

py::array_t<std::int64_t> containing_pairs(const py::array& words, const py::array& order) {
    const auto words_view = as_matrix<std::uint64_t>(words, "words");
    const auto order_view = as_span<std::int64_t>(order, "order");
    const auto pairs = released([&] { return kavo::containing_pairs(words_view, order_view); });
    // One row per pair and two columns; without any pair the result still has two columns, with
    // shape (0, 2).
    py::array_t<std::int64_t> result({static_cast<py::ssize_t>(pairs.size()), static_cast<py::ssize_t>(2)});
    // This accessor skips bounds checks, which holds because i stays below pairs.size() and the
    // column is 0 or 1.
    auto out = result.mutable_unchecked<2>();
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        out(static_cast<py::ssize_t>(i), 0) = pairs[i].first;
        out(static_cast<py::ssize_t>(i), 1) = pairs[i].second;
    }
    return result;
}

}  // namespace

void register_segments(py::module_& m) {
    m.def("segment_parents", &segment_parents, py::arg("words"), py::arg("lengths"), py::arg("tag_offsets"),
          py::arg("tag_ids"), py::arg("queries"),
          "Index of the smallest tag-sharing segment that strictly contains each queried segment, -1 for none");
    m.def("containing_pairs", &containing_pairs, py::arg("words"), py::arg("order"),
          "(outer, inner) rows of every pair of distinct segments, visited in order, whose inner mask lies in the"
          " outer one");
}

}  // namespace kavo_bind
