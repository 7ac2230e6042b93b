import warnings

import numpy as np
import pytest
from scipy.stats import ks_2samp, kstwo

from kavo import _engine
from kavo.calculation_handlers import GENERIC_CALCULATION_HANDLERS, register_calculation_handler
from kavo.drift_measures import kolmogorov_smirnov


def _scipy(a, b):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        result = ks_2samp(a, b)
    return result.statistic, result.pvalue


def _assert_matches(a, b):
    expected = _scipy(a, b)
    got = _engine.ks_2samp(np.ascontiguousarray(a, dtype=np.float64), np.ascontiguousarray(b, dtype=np.float64))
    assert got[0] == expected[0]
    np.testing.assert_allclose(got[1], expected[1], rtol=1e-9, atol=1e-300)


# Sizes cover the equal-size and unequal-size exact paths and every branch of the
# asymptotic one (small and large effective sizes, Durbin, Pomeranz, Pelz-Good, Smirnov).
@pytest.mark.parametrize(
    "n1, n2",
    [(1, 1), (5, 7), (10, 10), (100, 37), (1000, 999), (10000, 10000), (10001, 5), (12000, 130),
     (20000, 30000), (50000, 3), (200, 150000)],
)
@pytest.mark.parametrize("shift", [0.0, 0.08, 0.3, 1.5])
def test_random_samples_match_scipy(n1, n2, shift):
    rng = np.random.default_rng(n1 * 7 + n2)
    _assert_matches(rng.normal(size=n1), rng.normal(shift, size=n2))


@pytest.mark.parametrize(
    "a, b",
    [
        ([1.0, 1.0, 1.0], [1.0, 1.0]),  # constant, same value
        ([0.0, 0.0], [1.0, 1.0, 1.0]),  # constant, disjoint
        ([1.0, 2.0, 2.0, 3.0], [2.0, 2.0, 2.0, 4.0, 5.0]),  # ties across samples
        ([np.inf, 1.0], [1.0, -np.inf]),
        (np.arange(20.0), np.arange(20.0)[::-1]),  # same values, other order
        (np.round(np.linspace(0, 1, 15000), 2), np.round(np.linspace(0.2, 1, 9000), 2)),
    ],
)
def test_edge_samples_match_scipy(a, b):
    _assert_matches(a, b)


@pytest.mark.parametrize("a, b", [([], [1.0, 2.0]), ([1.0], []), ([np.nan, np.nan], [1.0, 2.0]), ([1.0], [np.nan])])
def test_a_sample_without_values_gives_nan(a, b):
    assert np.isnan(_engine.ks_2samp(np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64))).all()
    assert np.isnan(kolmogorov_smirnov(np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)).value)


@pytest.mark.parametrize("n1, n2", [(300, 200), (20000, 15000)])
def test_missing_values_are_left_out_of_the_test(n1, n2):
    rng = np.random.default_rng(n1)
    a, b = rng.normal(size=n1), rng.normal(0.8, size=n2)
    a[::100], b[3::77] = np.nan, np.nan
    expected = _scipy(a[~np.isnan(a)], b[~np.isnan(b)])
    _assert_matches(a[~np.isnan(a)], b[~np.isnan(b)])
    assert _engine.ks_2samp(a, b) == _engine.ks_2samp(a[~np.isnan(a)], b[~np.isnan(b)])
    assert kolmogorov_smirnov(a, b).value == _engine.ks_2samp(a, b)[1]
    [(_, _, _, pvalue)] = _engine.feature_drift([a], [b], np.zeros(1, dtype=np.uint8), 1000, True)
    np.testing.assert_allclose(pvalue, expected[1], rtol=1e-9, atol=1e-300)
    assert pvalue < 1e-6


@pytest.mark.parametrize("n", [3, 100, 141, 5000, 120000, 2000000])
def test_kolmogorov_survival_matches_scipy(n):
    for x in np.linspace(0.0005, 0.999, 60):
        np.testing.assert_allclose(_engine.kolmogorov_sf(n, x), kstwo.sf(x, n), rtol=1e-9, atol=1e-300)


def test_measure_uses_a_registered_handler_first():
    calls = []

    def handler(a, b):
        calls.append(len(a))
        return (0.0, 0.25)

    a, b = np.arange(10.0), np.arange(5.0)
    assert kolmogorov_smirnov(a, b).value == pytest.approx(_scipy(a, b)[1], rel=1e-9)
    register_calculation_handler("ks_2samp", np.ndarray, handler)
    try:
        assert kolmogorov_smirnov(a, b).value == 0.25 and calls == [10]
    finally:
        GENERIC_CALCULATION_HANDLERS["ks_2samp"].pop(np.ndarray)
