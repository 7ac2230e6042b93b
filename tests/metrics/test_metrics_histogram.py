import numpy as np
import pytest

from kavo import calculation_handlers as ch


def reference_shares(expected, new, number_of_bins=None, bucket_type="bins", breakpoints=None):
    """The binning written out with numpy: edges over both samples, numpy's histogram."""
    combined = np.concatenate([expected, new])
    present = combined[~np.isnan(combined)]
    if breakpoints is not None:
        edges = np.asarray(breakpoints, dtype=float)
    else:
        if number_of_bins is None:
            number_of_bins = max(10, round(1 + 3.322 * np.log10(len(combined))))
        grid = np.arange(number_of_bins + 1) / number_of_bins * 100
        if bucket_type == "bins":
            lo, hi = present.min(), present.max()
            edges = grid * ((hi - lo) / 100) + lo
            edges[-1] = hi
        else:
            edges = np.percentile(present, grid)
    return tuple(np.histogram(s, bins=edges)[0] / len(s) for s in (expected, new))


rng = np.random.default_rng(7)
RANDOM_SAMPLES = {
    "normal": (rng.normal(size=900), rng.normal(0.3, 1.2, size=700)),
    "integers": (rng.integers(0, 5, 300).astype(float), rng.integers(0, 7, 200).astype(float)),
    "with_nan": (np.where(rng.random(500) < 0.1, np.nan, rng.random(500)), rng.random(400)),
    "constant": (np.full(5, 3.0), np.full(4, 3.0)),
    "one_each": (np.array([1.0]), np.array([2.0])),
}


@pytest.mark.parametrize("name", RANDOM_SAMPLES)
@pytest.mark.parametrize(
    "options",
    [
        {},
        {"number_of_bins": 7},
        {"bucket_type": "quantiles"},
        {"number_of_bins": 4, "bucket_type": "quantiles"},
        {"breakpoints": [-3, -2.9, -2.8, 0, 0, 0.1, 0.5, 0.5, 1, 4]},
    ],
)
def test_shares_match_numpy_histogram(name, options):
    expected, new = RANDOM_SAMPLES[name]
    got = ch.default_histogram_handler(expected, new, **options)
    want = reference_shares(expected, new, **options)
    for g, w in zip(got, want):
        np.testing.assert_allclose(g, w, rtol=0, atol=1e-12)


@pytest.mark.parametrize(
    "expected, new, options, want_expected, want_new",
    [
        ([0, 1, 2, 5], [1], {"breakpoints": [0, 1, 2]}, [0.25, 0.5], [0.0, 1.0]),
        ([0, 4, 10], [5, 10], {"number_of_bins": 5}, [1 / 3, 0, 1 / 3, 0, 1 / 3], [0, 0, 0.5, 0, 0.5]),
        ([3, 3], [3], {}, [0] * 9 + [1.0], [0] * 9 + [1.0]),
        # the largest values always land in the closed last bin
        ([0, 29], [29], {}, [0.5] + [0] * 8 + [0.5], [0] * 9 + [1.0]),
        ([1, 2, 3, 4, 5], [6, 7, 8, 9, 10], {"number_of_bins": 4, "bucket_type": "quantiles"},
         [0.6, 0.4, 0, 0], [0, 0, 0.4, 0.6]),
        ([], [1, 2], {}, [], [0.5] + [0] * 8 + [0.5]),
        ([], [], {}, [], []),
        ([np.nan, np.nan], [np.nan], {"number_of_bins": 2}, [0, 0], [0, 0]),
        # edges over the finite values; an infinite value counts in the outermost bin on its side
        ([0, np.inf, 10], [-np.inf, 5], {"number_of_bins": 2}, [1 / 3, 2 / 3], [0.5, 0.5]),
        ([1, 2, 3, 4, np.inf], [-np.inf, 5, np.nan], {"number_of_bins": 2, "bucket_type": "quantiles"},
         [0.4, 0.6], [1 / 3, 1 / 3]),
        ([np.inf, np.nan], [-np.inf], {"number_of_bins": 2}, [0, 0.5], [1.0, 0]),
    ],
)
def test_numeric_edge_cases(expected, new, options, want_expected, want_new):
    got_expected, got_new = ch.default_histogram_handler(np.array(expected, float), np.array(new, float), **options)
    np.testing.assert_allclose(got_expected, want_expected, atol=1e-12)
    np.testing.assert_allclose(got_new, want_new, atol=1e-12)


@pytest.mark.parametrize(
    "expected, new, want_expected, want_new",
    [
        (["a", "b", "a"], ["c", "a"], [2 / 3, 1 / 3, 0.0], [0.5, 0.0, 0.5]),
        ([], [7, 8], [], [0.5, 0.5]),
        ([1, "1"], ["1"], [0.5, 0.5], [0.0, 1.0]),
        ([np.nan, 1.0, np.nan], [1.0], [2 / 3, 1 / 3], [0.0, 1.0]),
        (["x"], [], [1.0], []),
    ],
)
def test_categorical_shares_follow_first_occurrence(expected, new, want_expected, want_new):
    got = ch.default_histogram_handler(expected, new, is_categorical=True, breakpoints=[0, 1])
    assert got == (pytest.approx(want_expected), pytest.approx(want_new))
    assert all(isinstance(side, list) for side in got)


def test_bin_count_grows_with_the_combined_size():
    def bins(size):
        return len(ch.default_histogram_handler(np.arange(size, dtype=float), np.array([]))[0]) if size else None

    assert (bins(723), bins(724)) == (10, 11)


@pytest.mark.parametrize(
    "options, error",
    [
        ({"breakpoints": [2, 1, 3]}, "monotonically"),
        ({"breakpoints": [1, np.nan]}, "NaN"),
        ({"bucket_type": "deciles"}, "bucket_type"),
        ({"number_of_bins": 0}, "at least 1"),
    ],
)
def test_bad_options_are_refused(options, error):
    with pytest.raises(ValueError, match=error):
        ch.default_histogram_handler(np.array([1.0, 2.0]), np.array([3.0]), **options)


def test_scale_range_rescales_in_place():
    values = np.array([0.0, 50.0, 100.0])
    assert ch.scale_range(values, 10, 20) is values
    np.testing.assert_allclose(values, [10, 15, 20])
    np.testing.assert_allclose(ch.scale_range(np.array([2.0, 4.0, 6.0]), 0, 1), [0, 0.5, 1])


class ArrayChild(np.ndarray):
    pass


def test_handlers_are_chosen_by_exact_type(monkeypatch):
    monkeypatch.setattr(ch, "HISTOGRAM_CALCULATION_HANDLERS", {})
    monkeypatch.setattr(ch, "GENERIC_CALCULATION_HANDLERS", {})
    assert ch.get_histogram_calculator(np.ndarray) is ch.default_histogram_handler

    def handler(expected, new, **kwargs):
        return [1.0], [1.0]

    ch.register_histogram_handler(np.ndarray, handler)
    assert ch.get_histogram_calculator(np.ndarray) is handler
    assert ch.get_histogram_calculator(ArrayChild) is ch.default_histogram_handler

    assert ch.get_calculation_handler("ks_2samp", list) is None
    assert ch.GENERIC_CALCULATION_HANDLERS == {"ks_2samp": {}}
    ch.register_calculation_handler("ks_2samp", list, handler)
    ch.register_calculation_handler("ks_2samp", list, print)
    assert ch.get_calculation_handler("ks_2samp", list) is print
    assert ch.get_calculation_handler("ks_2samp", tuple) is None
