import numpy as np
import pytest
import scipy.stats

from kavo import _engine
from kavo.calculation_handlers import default_histogram_handler, scale_range

NAN = np.nan


def reference_edges(first, second, max_bins):
    """Scott's rule on the non-missing values, as plain numpy."""
    pooled = np.concatenate([first, second])
    present = pooled[~np.isnan(pooled)]
    low, high = present.min(), present.max()
    width = 3.49 * present.std() / len(pooled) ** 0.3333333333333333
    bins = (high - low) / width if width > 0 else 1.0
    bins = min(bins, max_bins)
    return scale_range(np.arange(0, bins + 1) / bins * 100, low, high)


def strided(values):
    """The values as a column of a row-major matrix, as datasets hand them out."""
    matrix = np.zeros((len(values), 3))
    matrix[:, 1] = values
    return matrix[:, 1]


@pytest.mark.parametrize("missing", [0, 1, 40])
def test_spread_leaves_out_missing_values(missing):
    rng = np.random.default_rng(missing)
    first, second = rng.normal(3, 2, 500), rng.lognormal(size=300)
    first[:missing] = NAN
    pooled = np.concatenate([first, second])
    count, std, low, high = _engine.present_spread(strided(first), second)
    assert count == 800 - missing
    assert std == pytest.approx(np.nanstd(pooled), rel=1e-13)
    assert (low, high) == (np.nanmin(pooled), np.nanmax(pooled))


def test_spread_of_nothing_present_is_undefined():
    count, std, low, high = _engine.present_spread(np.full(3, NAN), np.array([]))
    assert count == 0 and np.isnan([std, low, high]).all()


@pytest.mark.parametrize(
    "first, second, max_bins",
    [
        (np.random.default_rng(1).normal(size=400), np.random.default_rng(2).normal(1, 2, size=300), 1000),
        (np.random.default_rng(3).lognormal(0, 2, size=5000), np.array([NAN, 4.0, NAN]), 1000),
        (np.random.default_rng(4).lognormal(0, 3, size=5000), np.random.default_rng(5).normal(size=10), 50),
        (np.array([0.0, 10.0]), np.array([5.0]), 1000),
    ],
)
def test_edges_follow_scotts_rule_bit_for_bit(first, second, max_bins):
    edges = _engine.drift_edges(strided(first), second, max_bins)
    np.testing.assert_array_equal(edges, reference_edges(first, second, max_bins))
    assert len(edges) <= max_bins + 1


@pytest.mark.parametrize(
    "first, second, expected",
    [
        (np.full(4, 7.0), np.array([7.0, NAN]), [7.0, 7.0]),  # constant: one bin
        (np.full(4, NAN), np.array([]), []),  # nothing to measure
        (np.array([1.0, np.inf]), np.array([2.0]), []),
    ],
)
def test_edges_of_degenerate_columns(first, second, expected):
    np.testing.assert_array_equal(_engine.drift_edges(first, second, 1000), expected)


def handler_shares(first, second, categorical, edges):
    shares = default_histogram_handler(first, second, is_categorical=categorical, breakpoints=edges)
    return [np.asarray(side, dtype=float) for side in shares]


def test_shares_equal_the_histogram_handler_for_every_kind_of_column():
    rng = np.random.default_rng(7)
    continuous = rng.normal(size=2000), rng.normal(0.3, size=1500)
    continuous[0][::50] = NAN
    categories = rng.integers(0, 6, 2000).astype(float), rng.integers(2, 9, 1500).astype(float)
    categories[1][::30] = NAN
    categories[0][:5] = -0.0
    one_sided = rng.integers(0, 3, 10).astype(float), np.array([])
    columns = [continuous, categories, one_sided, (np.full(5, 2.0), np.full(3, 2.0))]
    flags = np.array([0, 1, 1, 0], dtype=np.uint8)
    results = _engine.feature_drift(
        [strided(first) for first, _ in columns], [second for _, second in columns], flags, 1000, False
    )
    for (first, second), flag, (edges, base_shares, comparison_shares, ks) in zip(columns, flags, results):
        assert ks is None
        assert (edges is None) == bool(flag)
        expected = handler_shares(first, second, bool(flag), edges)
        np.testing.assert_array_equal(base_shares, expected[0])
        np.testing.assert_array_equal(comparison_shares, expected[1])
    np.testing.assert_array_equal(results[3][1], [1.0])


def test_shares_do_not_depend_on_the_thread_count(monkeypatch):
    rng = np.random.default_rng(9)
    base = [rng.normal(size=70_000) for _ in range(6)]
    comparison = [rng.normal(0.1, size=80_000) for _ in range(6)]
    flags = np.array([0, 1, 0, 1, 0, 0], dtype=np.uint8)
    base[1], comparison[1] = np.round(base[1]), np.round(comparison[1])
    base[3], comparison[3] = np.round(base[3] * 3), np.round(comparison[3] * 3)
    parallel = _engine.feature_drift(base, comparison, flags, 1000, True)
    monkeypatch.setenv("KAVO_NUM_THREADS", "1")
    serial = _engine.feature_drift(base, comparison, flags, 1000, True)
    assert [result[3] for result in parallel] == [_engine.ks_2samp(b, c)[1] for b, c in zip(base, comparison)]
    for one, other in zip(parallel, serial):
        for left, right in zip(one, other):
            np.testing.assert_array_equal(left, right)


def test_unmeasurable_columns_and_bad_arguments():
    assert _engine.feature_drift([np.full(3, NAN)], [np.array([])], np.zeros(1, dtype=np.uint8), 10, True) == [None]
    with pytest.raises(ValueError):
        _engine.feature_drift([np.ones(3)], [], np.zeros(1, dtype=np.uint8), 10, False)
    with pytest.raises(ValueError):
        _engine.drift_edges(np.ones(3), np.ones(3), 0)
    with pytest.raises(ValueError):
        _engine.present_spread(np.ones(3, dtype=np.int64), np.ones(3))


def test_a_long_tailed_column_gets_every_bin_scotts_rule_asks_for_beyond_100():
    rng = np.random.default_rng(8)
    first, second = rng.lognormal(0, 1.5, 20000), rng.lognormal(0.2, 1.5, 15000)
    expected = reference_edges(first, second, 1000)
    assert len(expected) > 101
    np.testing.assert_array_equal(_engine.drift_edges(strided(first), second, 1000), expected)
    [(edges, base_shares, comparison_shares, _)] = _engine.feature_drift([first], [second], np.zeros(1, np.uint8),
                                                                         1000, False)
    np.testing.assert_array_equal(edges, expected)
    shares = handler_shares(first, second, False, edges)
    np.testing.assert_array_equal(base_shares, shares[0])
    np.testing.assert_array_equal(comparison_shares, shares[1])


def test_infinite_values_count_in_the_outermost_bins_beside_the_edges_of_the_finite_ones():
    rng = np.random.default_rng(11)
    base, comparison = rng.normal(size=1000), rng.normal(0.2, 1, 1000)
    comparison[::50] = -np.inf  # 2 % of the rows
    comparison[7] = np.inf
    [(edges, base_shares, comparison_shares, ks)] = _engine.feature_drift(
        [strided(base)], [comparison], np.zeros(1, np.uint8), 1000, True)
    # the edges are those of the finite values, over every row
    finite = np.where(np.isinf(comparison), NAN, comparison)
    np.testing.assert_array_equal(edges, reference_edges(base, finite, 1000))
    expected = handler_shares(base, finite, False, edges)[1]
    expected[0] += 20 / 1000
    expected[-1] += 1 / 1000
    np.testing.assert_allclose(comparison_shares, expected, rtol=0, atol=1e-15)
    assert comparison_shares.sum() == pytest.approx(1.0)
    np.testing.assert_array_equal(base_shares, handler_shares(base, finite, False, edges)[0])
    # the shares a measure's own histogram reads agree
    np.testing.assert_allclose(handler_shares(base, comparison, False, edges)[1], comparison_shares, rtol=0,
                               atol=1e-15)
    assert ks == pytest.approx(scipy.stats.ks_2samp(base, comparison).pvalue, rel=1e-9)


@pytest.mark.parametrize("dtype", [np.int8, np.int16, np.int32])
def test_codes_kept_narrow_give_what_their_int64_give(dtype):
    rng = np.random.default_rng(5)
    base, comparison = rng.integers(-1, 4, 3000), rng.integers(-1, 6, 2000)
    to_shared = np.array([2, 0, 3, 1], dtype=np.int64), np.array([4, 3, 1, 0, 5, 2], dtype=np.int64)
    wide, narrow = (base, comparison, *to_shared, 6), (base.astype(dtype), comparison.astype(dtype), *to_shared, 6)
    for one, other in zip(_engine.code_shares([wide]), _engine.code_shares([narrow])):
        np.testing.assert_array_equal(one, other)
    targets = rng.integers(0, 2, 3000), rng.integers(0, 2, 2000)
    levels = np.arange(10) / 10
    for one, other in zip(
            _engine.conditional_probs(targets[0], 2, targets[1], 2, [("codes", wide)], levels)[0],
            _engine.conditional_probs(targets[0], 2, targets[1], 2, [("codes", narrow)], levels)[0]):
        np.testing.assert_array_equal(one, other)
    beyond = (np.array([0, 4], dtype=dtype), comparison.astype(dtype), *to_shared, 6)
    with pytest.raises(ValueError):
        _engine.code_shares([beyond])


@pytest.mark.parametrize("count", [200, 40_000])  # codes past int8, and past int16
def test_a_text_column_of_many_categories_drifts_as_its_shares_say(count):
    import logging

    import pandas as pd

    from kavo.datasets.builders import SimpleDatasetBuilder
    from kavo.drift_measures import jensen_shannon, psi
    from kavo.pipelines.identify_drift_pipeline import _Column, measure_drift

    rng = np.random.default_rng(11)
    words = np.array(["w{:05d}".format(k) for k in range(count)], dtype=object)
    tables = []
    for skew in (1.0, 1.5):
        rows = 3 * count
        table = pd.DataFrame({"word": words[(rng.random(rows) ** skew * count).astype(int)]}).astype("str")
        table["target"] = rng.integers(0, 2, rows)
        tables.append(table)
    base, comparison = (SimpleDatasetBuilder.dataset(table, label="target", cat_col=["word"]) for table in tables)
    found = measure_drift(logging.getLogger(__name__), [_Column.of_feature(base, comparison, "word", True)],
                          [psi, jensen_shannon], {})["word"]
    shares = pd.DataFrame({side: pd.Series(dataset.feature("word")).value_counts(normalize=True)
                           for side, dataset in (("base", base), ("comparison", comparison))}).fillna(0.0)
    assert shares.shape[0] > count // 2
    expected = [np.ascontiguousarray(shares[side].to_numpy()) for side in ("base", "comparison")]
    assert found["psi"] == pytest.approx(_engine.psi(*expected), rel=1e-9)
    assert found["jensen_shannon"] == pytest.approx(_engine.jensen_shannon(*expected), rel=1e-9)
