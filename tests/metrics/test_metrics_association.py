import math
import warnings
from collections import Counter
from itertools import combinations

import numpy as np
import pandas as pd
import pytest
from scipy import stats

from kavo import measures


def reference_cramersv(x, y):
    if len(x) < 2:
        return np.nan
    table = pd.crosstab(pd.Series(list(x), name="x"), pd.Series(list(y), name="y"))
    if table.shape[1] < 2 or table.shape[0] < 2:
        return np.nan
    c = table.to_numpy(dtype=float)
    expected = np.outer(c.sum(axis=1), c.sum(axis=0)) / c.sum()
    chi2 = ((c - expected) ** 2 / expected).sum()
    return math.sqrt(chi2 / c.sum() / (min(c.shape) - 1))


def reference_rankbiserial(x, y):
    if len(x) < 2 or len(Counter(x)) == 1:
        return np.nan
    counts, xs, ys = Counter(x), np.asarray(x, dtype=object), np.asarray(y, dtype=float)
    best = None
    for a, b in combinations(counts, 2):
        ranks = stats.rankdata(np.concatenate([ys[xs == a], ys[xs == b]]))
        u = ranks[: counts[a]].sum() - counts[a] * (counts[a] + 1) / 2  # U of the first sample
        r = 2 * u / (counts[a] * counts[b]) - 1
        if best is None or abs(r) > abs(best):
            best = r
    return best


def reference_epsilon(x, y):
    if len(x) < 2 or len(Counter(x)) == 1:
        return np.nan
    xs, ys = np.asarray(x, dtype=object), np.asarray(y, dtype=float)
    groups = [ys[xs == c] for c in Counter(x)]
    try:
        with np.errstate(all="ignore"):
            h = stats.kruskal(*groups).statistic
    except ValueError:  # all values identical, in SciPy versions that refuse them
        return np.nan
    return h * (len(ys) + 1) / (len(ys) ** 2 - 1)


def reference_pearson(x, y):
    if len(x) < 2 or len(y) < 2:
        return np.nan
    return np.corrcoef(x, y)[0, 1]


def reference_spearman(x, y):
    if len(x) < 2 or np.isnan(np.asarray(x, float)).any() or np.isnan(np.asarray(y, float)).any():
        return np.nan
    return stats.spearmanr(x, y)[0]


rng = np.random.default_rng(11)
n = 400
CONTINUOUS = {
    "random": (rng.normal(size=n), rng.normal(size=n)),
    "related": (np.arange(n, dtype=float), np.arange(n) * 2.0 + rng.normal(size=n)),
    "ties": (rng.integers(0, 4, n).astype(float), rng.integers(0, 3, n).astype(float)),
    "constant": (np.ones(10), np.arange(10.0)),
    "nan": (np.array([1.0, np.nan, 3.0, 4.0]), np.array([1.0, 2.0, 3.0, 5.0])),
    "decreasing": (np.arange(5.0), -np.arange(5.0)),
    "two": (np.array([1.0, 2.0]), np.array([5.0, 3.0])),
    "one": (np.array([1.0]), np.array([2.0])),
    "empty": (np.array([]), np.array([])),
}


@pytest.mark.parametrize("name", CONTINUOUS)
@pytest.mark.parametrize(
    "measure, reference",
    [(measures.pearsons, reference_pearson), (measures.pointbiserial, reference_pearson),
     (measures.spearmans, reference_spearman)],
    ids=["pearsons", "pointbiserial", "spearmans"],
)
def test_continuous_measures_match_references(name, measure, reference):
    x, y = CONTINUOUS[name]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        want = reference(x, y)
    got = measure(x, y)
    assert got.name == measure.__name__
    np.testing.assert_allclose(got.value, want, rtol=1e-10, atol=1e-12, equal_nan=True)


CATEGORICAL_X = {
    "letters": list(rng.choice(list("abcd"), n)),
    "numbers": list(rng.integers(0, 3, n)),
    "mixed": [1, "1", 2, "2"] * 10,
    "with_none": [None, "a", "b", None, "a", "b", "b"] * 3,
    "one_category": ["a"] * 12,
    "two": ["b", "a"],
    "single": ["a"],
    "empty": [],
}


@pytest.mark.parametrize("name", CATEGORICAL_X)
@pytest.mark.parametrize(
    "measure, reference",
    [(measures.rankbiserial, reference_rankbiserial), (measures.epsilonSquare, reference_epsilon)],
    ids=["rankbiserial", "epsilonSquare"],
)
@pytest.mark.parametrize("y_kind", ["continuous", "ties"])
def test_rank_measures_match_scipy(name, measure, reference, y_kind):
    x = CATEGORICAL_X[name]
    y = rng.normal(size=len(x)) if y_kind == "continuous" else rng.integers(0, 3, len(x)).astype(float)
    got = measure(x, y)
    assert got.name == measure.__name__
    np.testing.assert_allclose(got.value, reference(x, y), rtol=1e-10, atol=1e-12, equal_nan=True)


@pytest.mark.parametrize("name", ["letters", "numbers", "mixed", "with_none", "one_category", "two", "single"])
@pytest.mark.parametrize("y_name", ["letters", "numbers", "mixed", "one_category"])
def test_cramersv_matches_crosstab(name, y_name):
    x = CATEGORICAL_X[name]
    y = (CATEGORICAL_X[y_name] * 100)[: len(x)]
    np.testing.assert_allclose(measures.cramersv(x, y).value, reference_cramersv(x, y), rtol=1e-12, equal_nan=True)


@pytest.mark.parametrize(
    "x, y, want",
    [
        (["a", "b", "a", "b"], ["u", "v", "u", "v"], 1.0),
        (["a", "b", "a", "b"], ["u", "u", "v", "v"], 0.0),
        (["a", "a", "a"], ["u", "v", "u"], np.nan),
        (["a"], ["u"], np.nan),
        # the length guard counts pairs with a missing value, the table does not
        (["a", "b", "a"], ["u", None, np.nan], np.nan),
        (["a", None, "b", "a", "b"], ["u", "v", "v", "u", "v"], 1.0),
    ],
)
def test_cramersv_known_values(x, y, want):
    np.testing.assert_allclose(measures.cramersv(x, y).value, want, equal_nan=True)


def test_cramersv_refuses_unequal_lengths():
    with pytest.raises(ValueError):
        measures.cramersv(["a", "b"], ["u"])


@pytest.mark.parametrize(
    "table, want",
    [
        ([[10, 0], [0, 10]], 1.0),
        ([[5, 5], [5, 5]], 0.0),
        ([[3, 1, 0], [0, 1, 3]], math.sqrt(0.75)),
        (np.eye(3) * 5, 1.0),
        ([[1, 2, 3]], np.nan),
        ([[1], [2]], np.nan),
    ],
)
def test_association_of_tables(table, want):
    with np.errstate(all="ignore"):
        got = measures.association(pd.DataFrame(table))
    np.testing.assert_allclose(got, want, equal_nan=True)


@pytest.mark.parametrize(
    "x, y, want",
    [
        # pairs (a, b), (a, c), (b, c) give r = -0.5, 0.5 and 0.2: the first largest wins with its sign
        (["a", "a", "b", "b", "c", "c"], [1, 4, 2, 5, 0, 4.5], None),
        (["a", "a", "b", "b"], [3, 4, 1, 2], 1.0),
        (["a", "a", "b", "b"], [1, 2, 3, 4], -1.0),
        (["b", "a", "b", "a"], [1, 2, 3, 4], -0.5),
        (["a", "b"], [np.nan, 1.0], np.nan),
    ],
)
def test_rankbiserial_known_values(x, y, want):
    got = measures.rankbiserial(x, y).value
    np.testing.assert_allclose(got, reference_rankbiserial(x, y) if want is None else want, equal_nan=True)


def test_epsilon_square_of_two_groups_of_two():
    h = stats.kruskal([1.0, 3.0], [2.0, 4.0]).statistic
    assert measures.epsilonSquare(["a", "b", "a", "b"], [1, 2, 3, 4]).value == pytest.approx(h * 5 / 15)


def test_registry_order_and_user_measures(monkeypatch):
    assert [m.__name__ for m in measures.CORRELATION_MEASURES[:6]] == [
        "pearsons", "spearmans", "cramersv", "pointbiserial", "rankbiserial", "epsilonSquare",
    ]
    monkeypatch.setattr(measures, "CORRELATION_MEASURES", list(measures.CORRELATION_MEASURES))

    def pearsons(x, y, scale=1):
        """user docs"""
        if scale is None:
            raise RuntimeError("boom")
        return None if scale == 0 else scale * len(x)

    first = measures.correlation_measure(pearsons)
    second = measures.correlation_measure(pearsons)
    assert measures.CORRELATION_MEASURES[-2:] == [first, second] and first is not second
    assert next(m for m in measures.CORRELATION_MEASURES if m.__name__ == "pearsons") is measures.pearsons
    assert first([1, 2], [3, 4], scale=3) == measures.Measure("pearsons", 6)
    assert first([1], [2], scale=0).value is None
    assert first.__doc__ == "user docs" and first.__wrapped__ is pearsons
    with pytest.raises(RuntimeError, match="boom"):
        first([1], [2], scale=None)
    with pytest.raises(TypeError):
        measures.pearsons(x=[1, 2], y=[1, 2], z=1)
    assert measures.pearsons(x=[1, 2, 3], y=[2, 4, 7]) == measures.pearsons([1, 2, 3], [2, 4, 7])
    assert measures.pearsons.__wrapped__([1, 2], [2, 1]) == pytest.approx(-1.0)


@pytest.mark.parametrize("measure", [measures.pearsons, measures.spearmans])
def test_results_do_not_depend_on_the_thread_count(monkeypatch, measure):
    x, y = rng.normal(size=300_000), rng.normal(size=300_000)
    values = []
    for threads in ("1", "3", "8"):
        monkeypatch.setenv("KAVO_NUM_THREADS", threads)
        values.append(measure(x, y).value)
    assert values[0] == values[1] == values[2]


def test_pointbiserial_counts_two_text_values_as_0_and_1_in_sorted_order():
    y = [1.0, 2.0, 3.0, 5.0, 4.0]
    assert measures.pointbiserial(["m", "f", "m", "f", "f"], y).value == pytest.approx(
        np.corrcoef([1, 0, 1, 0, 0], y)[0, 1])
    assert np.isnan(measures.pointbiserial(["m", None, "f"], [1.0, 2.0, 3.0]).value)
    with pytest.raises(ValueError, match="two values"):
        measures.pointbiserial(["a", "b", "c"], [1.0, 2.0, 3.0])


def late_value(n):
    """Small integers of which one appears for the first time in the last row."""
    values = rng.integers(0, 3, n).astype(np.uint16)
    values[-1] = 7
    return values


m = 70_000  # beyond one chunk of rows
INTEGER_COLUMNS = {
    "int64": rng.integers(0, 6, m),
    "int8_sparse_values": (rng.integers(0, 5, m) ** 2).astype(np.int8),
    "uint16_late_value": late_value(m),
    "bool": rng.random(m) > 0.4,
    "strided": rng.integers(0, 4, 2 * m)[::2],
    "uint8_series": pd.Series(rng.integers(0, 3, m).astype(np.uint8), index=np.arange(m) * 3),
    "constant": np.zeros(m, dtype=np.int32),
    "negative": rng.integers(-2, 3, m),
    "wide": rng.integers(0, 2_000, m),
    "beyond_a_lookup": rng.integers(0, 3, m) * 2**40,
}


def hashed_codes(values):
    codes, categories = pd.factorize(np.asarray(values))
    return codes.astype(np.int64), len(categories)


@pytest.mark.parametrize("x_name", INTEGER_COLUMNS)
@pytest.mark.parametrize("y_name", ["int64", "bool", "negative", "wide"])
def test_integers_counted_by_value_give_the_hashed_codes_values_bit_for_bit(x_name, y_name):
    x, y = INTEGER_COLUMNS[x_name], INTEGER_COLUMNS[y_name]
    np.testing.assert_equal(measures.cramersv(x, y).value,
                            measures._engine.cramers_v_codes(*hashed_codes(x), *hashed_codes(y)))


@pytest.mark.parametrize("x_name", [name for name in INTEGER_COLUMNS if name != "wide"])
@pytest.mark.parametrize("measure, kernel", [(measures.rankbiserial, measures._engine.rank_biserial),
                                             (measures.epsilonSquare, measures._engine.epsilon_square)])
def test_rank_measures_of_integers_counted_by_value_are_those_of_hashed_codes(x_name, measure, kernel):
    x = INTEGER_COLUMNS[x_name]
    scores = rng.normal(size=m) + np.asarray(x, dtype=float) % 3
    codes, count = hashed_codes(x)
    np.testing.assert_equal(measure(x, scores).value, np.nan if count == 1 else kernel(codes, count, scores))


@pytest.mark.parametrize("values", [np.array([], dtype=np.int64), np.array([3], dtype=np.int8),
                                    np.array([True, False, True]), np.array([5, 0, 5, 65_535, 0], dtype=np.uint32),
                                    *INTEGER_COLUMNS.values()], ids=lambda values: str(values.dtype))
def test_small_integer_codes_are_those_of_a_hash_pass(values):
    coded = measures._engine.small_integer_codes(np.asarray(values))
    if np.asarray(values).min(initial=0) < 0 or np.asarray(values).max(initial=0) >= 2**16:
        assert coded is None
    else:
        codes, count = coded
        want_codes, want_count = hashed_codes(values)
        np.testing.assert_array_equal(codes, want_codes)
        assert count == want_count


@pytest.mark.parametrize("values", [np.array([0.0, 1.0]), np.array([-1, 0]), np.array([0, 2**16])])
def test_small_integer_codes_refuse_other_columns(values):
    assert measures._engine.small_integer_codes(values) is None
    assert measures._engine.cramers_v_small_integers(values, np.zeros(2, dtype=np.int64)) is None


@pytest.mark.parametrize("first_row", [1024, 1500, 2047, 2048, 5000])
@pytest.mark.parametrize("side", ["x", "y"])
def test_small_integers_of_a_value_first_met_past_the_first_rows_count_as_hashed_codes(first_row, side):
    # the table orders its values by first occurrence, read in short runs of rows: a value met only in a later run
    # is counted all the same
    rows = 6000
    late = np.random.default_rng(first_row).integers(0, 3, rows).astype(np.int64)
    late[first_row:first_row + 40:2] = 9
    other = (np.arange(rows) % 4).astype(np.int64)
    x, y = (late, other) if side == "x" else (other, late)
    want = measures._engine.cramers_v_codes(*hashed_codes(x), *hashed_codes(y))
    np.testing.assert_equal(measures.cramersv(x, y).value, want)
    assert measures._engine.cramers_v_small_integers(x, y) == want
