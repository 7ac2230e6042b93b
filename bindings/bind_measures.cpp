// Metrics and measures: binning, drift distances, association, confusion counts.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common.hpp"
#include "kavo/association.hpp"
#include "kavo/confusion.hpp"
#include "kavo/drift.hpp"
#include "kavo/histogram.hpp"
#include "kavo/ks.hpp"
#include "kavo/small_integers.hpp"
#include "number_column_view.hpp"
#include "registry.hpp"

namespace kavo_bind {

namespace {

// Values below this are coded through a lookup table of this size.
constexpr std::size_t kSmallCodeBound = std::size_t{1} << 16;

// Copies the values into a newly allocated array, so the result does not depend on the vector's
// lifetime. An empty vector gives an array of length 0.
py::array_t<double> to_array(const std::vector<double>& values) {
    py::array_t<double> out(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

// Names are matched exactly, case included. The callers run this before the engine call, so an
// unknown name raises ValueError before any binning is done.
kavo::EdgeKind edge_kind(const std::string& name) {
    if (name == "bins") return kavo::EdgeKind::EqualWidth;
    if (name == "quantiles") return kavo::EdgeKind::Quantiles;
    throw py::value_error("unknown bucket type: " + name);
}

using DistanceFn = double (*)(kavo::Span<double>, kavo::Span<double>);

// Registers one function of two float64 arrays under the given name. The lambda captures the
// function pointer by value, because the binding lives on after this helper has returned.
void def_distance(py::module_& m, const char* name, DistanceFn fn, const char* doc) {
    m.def(
        name,
        [fn](const py::array& a, const py::array& b) {
            auto sa = as_span<double>(a, "first");
            auto sb = as_span<double>(b, "second");
            return released([&] { return fn(sa, sb); });
        },
        py::arg("a"), py::arg("b"), doc);
}

// A 1-D contiguous array of exactly dtype T, which the engine reads as it is.
template <typename T>
bool is_exactly(const py::array& array) {
    // The stride is ignored for arrays of at most one element, where there is no step from one
    // element to the next. Otherwise it must equal the element size: an int64 slice such as a[::2]
    // steps 16 bytes instead of 8 and is turned down.
    return has_dtype<T>(array) && array.ndim() == 1 &&
           (array.shape(0) <= 1 || array.strides(0) == static_cast<py::ssize_t>(sizeof(T)));
}

// The order of the fields is part of the Python interface, as callers unpack the tuple by
// position. It must stay in step with the docstring of confusion_counts, which the member variants
// refer to as well.
py::tuple counts_tuple(const kavo::ConfusionCounts& k) {
    return py::make_tuple(k.rows, k.correct, k.actual_positive, k.true_positive, k.actual_negative, k.true_negative,
                          k.predicted_positive);
}

// Counts of pred against label, or of pred alone where label is None.
template <typename T>
py::tuple count_labels(const py::array& pred, const py::handle& label, double positive, double negative) {
    auto sp = as_span<T>(pred, "pred");
    // A default Span stands for the missing label. The borrow does not check the type, so callers
    // must already know that a label other than None is an array; confusion_counts gets this from
    // its py::array parameter and plain_confusion_counts from an isinstance test.
    auto sl = label.is_none() ? kavo::Span<T>() : as_span<T>(py::reinterpret_borrow<py::array>(label), "label");
    return counts_tuple(released([&] { return kavo::confusion_counts(sp, sl, positive, negative); }));
}

// Element 0 belongs to the first group and element 1 to the second, and the Python tuple keeps
// that order.
py::tuple groups_tuple(const kavo::MemberCounts& groups) {
    return py::make_tuple(counts_tuple(groups[0]), counts_tuple(groups[1]));
}

template <typename T>
py::tuple count_coded_members(const py::array& pred, const py::array& label, const py::array& members,
                              double positive, double negative) {
    // The label is read with the same element type as pred, while the member codes are uint8 for
    // either type.
    auto sp = as_span<T>(pred, "pred");
    auto sl = as_span<T>(label, "label");
    auto sm = as_span<std::uint8_t>(members, "members");
    return groups_tuple(released([&] { return kavo::member_confusion_counts(sp, sl, sm, positive, negative); }));
}

template <typename T>
py::array_t<std::uint8_t> member_codes(const py::array& values, const py::array& first, const py::array& second) {
    // Both candidate lists are read with the element type of the values, so that like is compared
    // with like.
    auto sv = as_span<T>(values, "values");
    auto sf = as_span<T>(first, "first");
    auto ss = as_span<T>(second, "second");
    return to_numpy(released([&] { return kavo::membership_codes(sv, sf, ss); }));
}

// None (no label, so NaN), or exactly an int or a float; other kinds go the long way in Python.
bool plain_outcome(const py::handle& value, double& out) {
    if (value.is_none()) {
        // NaN compares unequal to every number and to itself, so an outcome without a label can
        // equal no row's value.
        out = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    // The exact checks keep subclasses out: True is an int subclass and numpy.float64 a float
    // subclass, and both end at the false below.
    if (PyFloat_CheckExact(value.ptr())) {
        out = PyFloat_AS_DOUBLE(value.ptr());
        return true;
    }
    if (PyLong_CheckExact(value.ptr())) {
        out = PyLong_AsDouble(value.ptr());
        // PyLong_AsDouble returns -1.0 both for the integer -1 and on failure, so the error flag
        // has to tell them apart. An integer too large for a double, such as 10**400, raises its
        // OverflowError here instead of returning false.
        if (out == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return true;
    }
    return false;
}

// Exactly a Python int that fits int64, or for float values also exactly a float; false for anything else,
// which the caller compares the long way.
bool plain_candidate(const py::handle& value, std::int64_t& out) {
    // A bool is not an exact int, so True and False are turned down here.
    if (!PyLong_CheckExact(value.ptr())) return false;
    int overflow = 0;
    // An integer outside int64 sets overflow and raises no Python error, so 2**63 makes this
    // function return false. The value -1 itself passes: it leaves overflow at 0 and no error set.
    out = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (out == -1 && PyErr_Occurred()) throw py::error_already_set();
    return overflow == 0;
}

// The overload for float64 values takes an exact float as it is and sends the rest through the
// int64 overload. The int 3 becomes 3.0, while 2**63 is refused although a double could hold it.
bool plain_candidate(const py::handle& value, double& out) {
    if (PyFloat_CheckExact(value.ptr())) {
        out = PyFloat_AS_DOUBLE(value.ptr());
        return true;
    }
    std::int64_t whole = 0;
    // The type of whole selects the int64 overload, so this is not a recursive call.
    if (!plain_candidate(value, whole)) return false;
    out = static_cast<double>(whole);
    return true;
}

// Counts of the rows whose value equals `first` and of those equal to `second`, in one engine call.
template <typename T, typename V>
py::object count_members(const py::array& pred, const py::array& label, const py::array& values,
                         const py::handle& first, const py::handle& second, double positive, double negative) {
    V candidates[2];
    // The type V picks the overload of plain_candidate. For int64 values a float candidate such as
    // 2.0 therefore yields None, while for float64 values both 2 and 2.0 are taken. One unsuitable
    // candidate is enough to give up, before any view is made.
    if (!plain_candidate(first, candidates[0]) || !plain_candidate(second, candidates[1])) return py::none();
    auto sp = as_span<T>(pred, "pred");
    auto sl = as_span<T>(label, "label");
    auto sv = as_span<V>(values, "protected");
    return groups_tuple(released([&] {
        return kavo::value_confusion_counts(sp, sl, sv, candidates[0], candidates[1], positive, negative);
    }));
}

template <typename T>
py::object count_members_of(const py::array& pred, const py::array& label, const py::array& values,
                            const py::handle& first, const py::handle& second, double positive, double negative) {
    // T was settled by pred and label; here the protected values choose V on their own, so float64
    // predictions can be combined with int64 values. The check must be exact, because any other
    // dtype or a strided array has to end in None rather than in a conversion or an exception.
    if (is_exactly<std::int64_t>(values))
        return count_members<T, std::int64_t>(pred, label, values, first, second, positive, negative);
    if (is_exactly<double>(values))
        return count_members<T, double>(pred, label, values, first, second, positive, negative);
    return py::none();
}

}  // namespace

// The bindings below treat unsuitable input in two ways. Some raise, as with an unknown bucket
// type, while the plain_ variants, cramers_v_small_integers and small_integer_codes return None
// for input they do not cover, so a caller can take another route. A change that turns such a None
// into an exception would break that route.
void register_measures(py::module_& m) {
    m.def(
        "derive_edges",
        [](const py::array& expected, const py::array& actual, std::size_t bin_count, const std::string& kind) {
            auto e = as_span<double>(expected, "expected");
            auto a = as_span<double>(actual, "actual");
            // The name is resolved before the engine call because a failure here creates a Python
            // exception.
            const kavo::EdgeKind k = edge_kind(kind);
            return to_array(released([&] { return kavo::derive_edges(e, a, bin_count, k); }));
        },
        py::arg("expected"), py::arg("actual"), py::arg("bin_count"), py::arg("kind"),
        "Bin edges over the finite values of both samples; empty when none is finite");
    m.def(
        "bin_shares",
        [](const py::array& expected, const py::array& actual, const py::array& edges) {
            auto e = as_span<double>(expected, "expected");
            auto a = as_span<double>(actual, "actual");
            auto s = as_span<double>(edges, "edges");
            // The engine takes the edges as a vector, so they are copied once and that copy serves
            // both samples. Using the same edges is what lets the two share arrays be compared bin
            // by bin.
            std::vector<double> edge_values(s.begin(), s.end());
            auto shares = released([&] {
                return std::make_pair(kavo::bin_shares(e, edge_values), kavo::bin_shares(a, edge_values));
            });
            return py::make_tuple(to_array(shares.first), to_array(shares.second));
        },
        py::arg("expected"), py::arg("actual"), py::arg("edges"), "Per-bin shares of both samples");
    m.def(
        "histogram_shares",
        [](const py::array& expected, const py::array& actual, std::size_t bin_count, const std::string& kind) {
            auto e = as_span<double>(expected, "expected");
            auto a = as_span<double>(actual, "actual");
            const kavo::EdgeKind k = edge_kind(kind);
            // Edges and shares are worked out in one engine call, so the edges never travel
            // through Python as they do with derive_edges followed by bin_shares.
            auto shares = released([&] { return kavo::histogram_shares(e, a, bin_count, k); });
            return py::make_tuple(to_array(shares.first), to_array(shares.second));
        },
        py::arg("expected"), py::arg("actual"), py::arg("bin_count"), py::arg("kind"),
        "Per-bin shares of both samples over bins derived from both");
    m.def(
        "category_shares",
        [](const py::array& codes, std::size_t split, std::size_t category_count) {
            auto all = as_span<std::int64_t>(codes, "codes");
            // Without this check the unsigned subtraction below would wrap round to a huge length.
            // A split equal to the size is allowed and leaves the second part empty.
            if (split > all.size) throw py::value_error("split beyond the codes");
            // Both parts are windows into the same codes, without a copy. For codes [0, 1, 1, 0,
            // 2] and split 3, expected covers [0, 1, 1] and actual covers [0, 2].
            kavo::Span<std::int64_t> expected(all.data, split);
            kavo::Span<std::int64_t> actual(all.data + split, all.size - split);
            auto shares = released([&] {
                // Both parts get the same category_count, so position c stands for the same
                // category in either result, even where one part lacks that category.
                return std::make_pair(kavo::category_shares(expected, category_count),
                                      kavo::category_shares(actual, category_count));
            });
            return py::make_tuple(shares.first, shares.second);
        },
        py::arg("codes"), py::arg("split"), py::arg("category_count"),
        "Per-category shares of codes[:split] and codes[split:], as lists");

    // These six functions share the signature of DistanceFn, so a further measure of two float64
    // arrays needs just one more line here.
    def_distance(m, "psi", &kavo::population_stability, "Population stability index of two share arrays");
    def_distance(m, "jensen_shannon", &kavo::jensen_shannon, "Jensen-Shannon distance, natural log");
    def_distance(m, "kl_divergence", &kavo::kullback_leibler, "Kullback-Leibler divergence of b from a");
    def_distance(m, "wasserstein", &kavo::wasserstein, "First Wasserstein distance of two samples");
    def_distance(m, "pearson", &kavo::pearson, "Pearson's correlation coefficient");
    def_distance(m, "spearman", &kavo::spearman, "Spearman's rank correlation coefficient");

    m.def(
        "cramers_v_table",
        [](const py::array& table) {
            auto view = as_matrix<double>(table, "table");
            return released([&] { return kavo::cramers_v_table(view); });
        },
        py::arg("table"), "Cramer's V of a table of counts");
    m.def(
        "cramers_v_codes",
        [](const py::array& x, std::size_t x_count, const py::array& y, std::size_t y_count) {
            auto sx = as_span<std::int64_t>(x, "x");
            auto sy = as_span<std::int64_t>(y, "y");
            return released([&] { return kavo::cramers_v_codes(sx, x_count, sy, y_count); });
        },
        py::arg("x"), py::arg("x_count"), py::arg("y"), py::arg("y_count"), "Cramer's V of two coded columns");
    m.def(
        "cramers_v_small_integers",
        [](const py::array& x, const py::array& y) -> py::object {
            const kavo::NumberColumn cx = number_column(x, "x");
            const kavo::NumberColumn cy = number_column(y, "y");
            const auto value = released([&] { return kavo::cramers_v_small_integers(cx, cy); });
            // An empty result means that the engine declined the columns, which is not the same as
            // a measure of 0. Both branches are wrapped in py::object because the conditional
            // operator needs a common type.
            return value ? py::object(py::float_(*value)) : py::object(py::none());
        },
        py::arg("x"), py::arg("y"),
        "Cramer's V of two 1-D integer or bool columns of small non-negative values, the table in order of first"
        " occurrence; None where a value is negative, the table too large or a column holds floats");
    m.def(
        "small_integer_codes",
        [](const py::array& values) -> py::object {
            const kavo::NumberColumn column = number_column(values, "values");
            // The engine fills count through a reference inside the lambda, so it has a meaning
            // only once codes were produced.
            std::size_t count = 0;
            auto codes = released([&] {
                // The bound is found first, and without one no coding is attempted. For the column
                // [7, 3, 7, 0] the codes come out as [0, 1, 0, 2] with a count of 3, since 7 is
                // seen first, then 3, then 0.
                const auto bound = kavo::small_integer_bound(column, kSmallCodeBound);
                return bound ? std::optional(kavo::first_occurrence_codes(column, *bound, count)) : std::nullopt;
            });
            if (!codes) return py::none();
            return py::make_tuple(to_numpy(std::move(*codes)), count);
        },
        py::arg("values"),
        "(int64 codes in order of first occurrence, their count) of a 1-D integer or bool column of values in"
        " [0, 65536); None for any other column");
    m.def(
        "rank_biserial",
        [](const py::array& x, std::size_t x_count, const py::array& y) {
            auto sx = as_span<std::int64_t>(x, "x");
            auto sy = as_span<double>(y, "y");
            return released([&] { return kavo::rank_biserial(sx, x_count, sy); });
        },
        py::arg("x"), py::arg("x_count"), py::arg("y"), "Largest rank-biserial r over category pairs");
    m.def(
        "epsilon_square",
        [](const py::array& x, std::size_t x_count, const py::array& y) {
            auto sx = as_span<std::int64_t>(x, "x");
            auto sy = as_span<double>(y, "y");
            return released([&] { return kavo::epsilon_square(sx, x_count, sy); });
        },
        py::arg("x"), py::arg("x_count"), py::arg("y"), "Epsilon-squared of the Kruskal-Wallis test");
    m.def(
        "confusion_counts",
        [](const py::array& pred, const py::array& label, double positive, double negative) {
            // The dtype of pred alone selects the element type, and whatever is not int64 is read
            // as float64. The label is then read with that same type.
            if (has_dtype<std::int64_t>(pred))
                return count_labels<std::int64_t>(pred, label, positive, negative);
            return count_labels<double>(pred, label, positive, negative);
        },
        py::arg("pred"), py::arg("label"), py::arg("positive"), py::arg("negative"),
        "(rows, correct, actual positive, true positive, actual negative, true negative, predicted positive)"
        " of float64 or int64 labels");
    m.def(
        "member_confusion_counts",
        [](const py::array& pred, const py::array& label, const py::array& members, double positive,
           double negative) {
            // The member codes play no part in choosing the element type. A row with code 3 has
            // both bits set and is counted in both groups; a row with code 0 is counted in
            // neither.
            if (has_dtype<std::int64_t>(pred))
                return count_coded_members<std::int64_t>(pred, label, members, positive, negative);
            return count_coded_members<double>(pred, label, members, positive, negative);
        },
        py::arg("pred"), py::arg("label"), py::arg("members"), py::arg("positive"), py::arg("negative"),
        "(first group's, second group's) confusion_counts in one pass: bit 0 of a row's uint8 member code puts it"
        " in the first group, bit 1 in the second");
    m.def(
        "membership_codes",
        [](const py::array& values, const py::array& first, const py::array& second) {
            // The dtype of values decides how all three arrays are read. With values [5, 7, 9],
            // first [5, 7] and second [7], the codes are 1, 3 and 0, in the form that
            // member_confusion_counts takes as members.
            if (has_dtype<std::int64_t>(values))
                return member_codes<std::int64_t>(values, first, second);
            return member_codes<double>(values, first, second);
        },
        py::arg("values"), py::arg("first"), py::arg("second"),
        "uint8 code per value of int64 or float64 values: 1 where it is in first, 2 in second, 3 in both");
    m.def(
        "plain_confusion_counts",
        [](const py::handle& pred, const py::handle& label, const py::handle& positive,
           const py::handle& negative) -> py::object {
            double pos = 0.0;
            double neg = 0.0;
            // An outcome that is not None, an int or a float, such as a string or a bool, ends the
            // attempt before the arrays are looked at.
            if (!plain_outcome(positive, pos) || !plain_outcome(negative, neg)) return py::none();
            // The parameters are plain handles so that any object gets this far; typed py::array
            // parameters would raise TypeError in the argument conversion instead of giving None.
            if (!py::isinstance<py::array>(pred) || !(label.is_none() || py::isinstance<py::array>(label)))
                return py::none();
            const auto pred_array = py::reinterpret_borrow<py::array>(pred);
            // Without a label both int_label and float_label are true, so pred alone decides. With
            // a label both must have the same dtype: int64 predictions with a float64 label match
            // neither branch and give None.
            const bool int_label = label.is_none() || is_exactly<std::int64_t>(py::reinterpret_borrow<py::array>(label));
            // The element type is spelled out to match the exact check, so count_labels reads
            // arrays whose dtype and layout are already known to fit.
            if (is_exactly<std::int64_t>(pred_array) && int_label)
                return count_labels<std::int64_t>(pred_array, label, pos, neg);
            const bool float_label = label.is_none() || is_exactly<double>(py::reinterpret_borrow<py::array>(label));
            if (is_exactly<double>(pred_array) && float_label)
                return count_labels<double>(pred_array, label, pos, neg);
            return py::none();
        },
        py::arg("pred"), py::arg("label"), py::arg("positive"), py::arg("negative"),
        "confusion_counts of 1-D contiguous int64 or float64 arrays (label may be None) and outcome labels"
        " that are None, int or float; None for anything else");
    m.def(
        "plain_member_confusion_counts",
        [](const py::handle& pred, const py::handle& label, const py::handle& values, const py::handle& first,
           const py::handle& second, const py::handle& positive, const py::handle& negative) -> py::object {
            double pos = 0.0;
            double neg = 0.0;
            if (!plain_outcome(positive, pos) || !plain_outcome(negative, neg)) return py::none();
            // All three must be arrays before the borrows below, which do not check the type.
            if (!py::isinstance<py::array>(pred) || !py::isinstance<py::array>(label) ||
                !py::isinstance<py::array>(values))
                return py::none();
            const auto p = py::reinterpret_borrow<py::array>(pred);
            const auto l = py::reinterpret_borrow<py::array>(label);
            const auto v = py::reinterpret_borrow<py::array>(values);
            // A length mismatch gives None here, ahead of the engine call. The test compares total
            // element counts, so the check for one dimension is still left to is_exactly.
            if (p.size() != l.size() || p.size() != v.size()) return py::none();
            // Only pred and label are settled here; count_members_of goes on to check values and
            // the two candidates, and may still return None.
            if (is_exactly<std::int64_t>(p) && is_exactly<std::int64_t>(l))
                return count_members_of<std::int64_t>(p, l, v, first, second, pos, neg);
            if (is_exactly<double>(p) && is_exactly<double>(l))
                return count_members_of<double>(p, l, v, first, second, pos, neg);
            return py::none();
        },
        py::arg("pred"), py::arg("label"), py::arg("values"), py::arg("first"), py::arg("second"),
        py::arg("positive"), py::arg("negative"),
        "(counts of the rows whose value equals first, counts of those equal to second) as confusion_counts"
        " tuples, for 1-D contiguous int64 or float64 pred and label, int64 values with int candidates or"
        " float64 values with int or float candidates, and outcome labels that are None, int or float;"
        " None for anything else");
    m.def(
        "ks_2samp",
        [](const py::array& a, const py::array& b) {
            auto sa = as_span<double>(a, "first");
            auto sb = as_span<double>(b, "second");
            // The two samples may differ in length, so each is passed as its own view and neither
            // is measured against the other here.
            const kavo::KsResult r = released([&] { return kavo::ks_two_sample(sa, sb); });
            return py::make_tuple(r.statistic, r.pvalue);
        },
        py::arg("a"), py::arg("b"),
        "(statistic, p-value) of the two-sided two-sample Kolmogorov-Smirnov test, missing values left out; NaN for a sample without"
        " values");
    // This one works on n and x without any array view, so the function is bound directly instead
    // of through a lambda and released.
    m.def("kolmogorov_sf", &kavo::kolmogorov_sf, py::arg("n"), py::arg("x"),
          "Survival function of the two-sided one-sample Kolmogorov-Smirnov statistic");
}

}  // namespace kavo_bind
