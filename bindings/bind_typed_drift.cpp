// Drift-scan inputs from typed columns: conditional probabilities and category shares from codes.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "column_view.hpp"
#include "kavo/drift.hpp"
#include "kavo/typed_drift.hpp"
#include "registry.hpp"

namespace kavo_bind {

namespace {

// A side's codes as int8, int16, int32 or int64, read in place.
kavo::Codes codes_of(const py::array& array, const char* what) {
    // The dtype is tested before as_span because as_span raises on a mismatch instead of letting
    // the next width be tried. Whatever is left falls through to int64, so uint8 or float64 codes
    // end in its ValueError.
    if (has_dtype<std::int8_t>(array)) return as_span<std::int8_t>(array, what);
    if (has_dtype<std::int16_t>(array)) return as_span<std::int16_t>(array, what);
    if (has_dtype<std::int32_t>(array)) return as_span<std::int32_t>(array, what);
    return as_span<std::int64_t>(array, what);
}

// (base codes, comparison codes, base to union, comparison to union, union count)
kavo::PairedCodes paired_codes(const py::tuple& item) {
    if (item.size() != 5) throw py::value_error("codes: expected five items");
    kavo::PairedCodes codes;
    codes.base = codes_of(item[0].cast<py::array>(), "base codes");
    codes.comparison = codes_of(item[1].cast<py::array>(), "comparison codes");
    // Each side numbers its categories on its own, and these tables map its codes to shared ones.
    // With base categories a, b and comparison categories b, c, the union a, b, c gives base [0,
    // 1], comparison [1, 2] and a count of 3. The tables must be int64 even when the codes are
    // narrower.
    codes.base_union = as_span<std::int64_t>(item[2].cast<py::array>(), "base categories");
    codes.comparison_union = as_span<std::int64_t>(item[3].cast<py::array>(), "comparison categories");
    codes.union_count = item[4].cast<std::size_t>();
    return codes;
}

// ("continuous" | "values", base float64, comparison float64) or ("codes", <paired codes>);
// continuous columns may also come as two contiguous int64 arrays
kavo::ConceptFeature concept_feature(const py::tuple& item) {
    // Two items are enough for "codes"; the other kinds need three, which is checked once the kind
    // is known.
    if (item.size() < 2) throw py::value_error("features: expected (kind, ...)");
    const auto kind = item[0].cast<std::string>();
    kavo::ConceptFeature feature;
    if (kind == "codes") {
        feature.kind = kavo::ConceptInput::Codes;
        feature.codes = paired_codes(item[1].cast<py::tuple>());
        return feature;
    }
    if (kind != "continuous" && kind != "values") throw py::value_error("features: unknown kind " + kind);
    if (item.size() != 3) throw py::value_error("features: expected (kind, base, comparison)");
    feature.kind = kind == "continuous" ? kavo::ConceptInput::Continuous : kavo::ConceptInput::Values;
    const auto base = item[1].cast<py::array>(), comparison = item[2].cast<py::array>();
    // The dtype of base alone picks the integer path, and as_span then requires int64 of the
    // comparison too, so mixed dtypes raise ValueError. Under "values", int64 data reaches
    // as_column<double> and is rejected.
    if (feature.kind == kavo::ConceptInput::Continuous && base.dtype().is(py::dtype::of<std::int64_t>())) {
        feature.base_integers = as_span<std::int64_t>(base, "base values");
        feature.comparison_integers = as_span<std::int64_t>(comparison, "comparison values");
        return feature;
    }
    // as_column allows gaps between values, unlike as_span: one column of a row-major float64
    // matrix with 4 columns has a byte stride of 32 and is read with a row stride of 4.
    feature.base_values = as_column<double>(base, "base values");
    feature.comparison_values = as_column<double>(comparison, "comparison values");
    return feature;
}

// Reads the flat vector in row-major order: in a 2 x 3 result, cell (1, 2) is element 5. The
// vector must hold rows * cols values, or numpy refuses the reshape.
py::array_t<double> as_matrix_array(std::vector<double>&& values, std::size_t rows, std::size_t cols) {
    return to_numpy(std::move(values)).reshape({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
}

py::list conditional_probs(const py::array& base_target, std::size_t base_count, const py::array& comparison_target,
                           std::size_t comparison_count, const py::list& features, const py::array& levels) {
    const kavo::TargetClasses base{as_span<std::int64_t>(base_target, "base_target"), base_count};
    const kavo::TargetClasses comparison{as_span<std::int64_t>(comparison_target, "comparison_target"),
                                         comparison_count};
    std::vector<kavo::ConceptFeature> inputs;
    // All Python tuples are unpacked before the engine starts, since it runs without the GIL and
    // may touch only the views.
    for (const auto& item : features) inputs.push_back(concept_feature(item.cast<py::tuple>()));
    const auto wanted = as_span<double>(levels, "levels");
    auto probs = released([&] { return kavo::conditional_probs(base, comparison, inputs, wanted); });
    py::list result;
    // Rows are target classes and columns are feature classes. The sides may differ in rows but
    // share the columns: 2 base classes, 3 comparison classes and 4 feature classes give a 2 x 4
    // and a 3 x 4 matrix.
    for (auto& feature : probs)
        result.append(py::make_tuple(as_matrix_array(std::move(feature.base), base_count, feature.classes),
                                     as_matrix_array(std::move(feature.comparison), comparison_count, feature.classes)));
    return result;
}

py::array_t<double> column_distances(const py::array& a, const py::array& b, const std::string& measure) {
    // Stays null unless a name matches exactly, which is how an unknown measure is noticed before
    // the matrices are looked at.
    double (*distance)(kavo::Span<double>, kavo::Span<double>) = nullptr;
    if (measure == "wasserstein") distance = &kavo::wasserstein;
    if (measure == "jensen_shannon") distance = &kavo::jensen_shannon;
    if (measure == "kl_divergence") distance = &kavo::kullback_leibler;
    if (distance == nullptr) throw py::value_error("unknown measure: " + measure);
    const auto first = as_matrix<double>(a, "a");
    const auto second = as_matrix<double>(b, "b");
    // The engine's vector is wrapped only after released() returns, because creating a numpy array
    // needs the GIL.
    return to_numpy(released([&] { return kavo::column_distances(first, second, distance); }));
}

py::list code_shares(const py::list& columns) {
    std::vector<kavo::PairedCodes> inputs;
    for (const auto& item : columns) inputs.push_back(paired_codes(item.cast<py::tuple>()));
    auto shares = released([&] { return kavo::code_shares(inputs); });
    py::list result;
    // Each column's vectors are moved into arrays that own them, so shares must not be read again
    // after this loop.
    for (auto& column : shares)
        result.append(py::make_tuple(to_numpy(std::move(column.base)), to_numpy(std::move(column.comparison))));
    return result;
}

}  // namespace

void register_typed_drift(pybind11::module_& m) {
    // The keywords base_classes and comparison_classes fill the parameters base_count and
    // comparison_count, which set the row counts of the returned matrices.
    m.def("conditional_probs", &conditional_probs, py::arg("base_target"), py::arg("base_classes"),
          py::arg("comparison_target"), py::arg("comparison_classes"), py::arg("features"), py::arg("levels"),
          "Per feature, P(target class | feature class) on both sides, in parallel over features");
    m.def("column_distances", &column_distances, py::arg("a"), py::arg("b"), py::arg("measure"),
          "Per column, the distance (\"wasserstein\", \"jensen_shannon\", \"kl_divergence\") of a[:, c] and b[:, c]");
    m.def("code_shares", &code_shares, py::arg("columns"),
          "Per column of paired codes, the category shares of both sides in order of first appearance");
}

}  // namespace kavo_bind
