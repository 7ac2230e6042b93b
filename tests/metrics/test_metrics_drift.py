import math

import numpy as np
import pytest
from scipy.spatial.distance import jensenshannon
from scipy.stats import entropy, ks_2samp, wasserstein_distance

from kavo import calculation_handlers as ch
from kavo import drift_measures as dm

bare_psi = dm.psi.__wrapped__.__wrapped__
bare_js = dm.jensen_shannon.__wrapped__.__wrapped__


def reference_psi(expected, new):
    e = np.where(np.asarray(expected) == 0, 0.0001, expected)
    a = np.where(np.asarray(new) == 0, 0.0001, new)
    return float(np.sum((e - a) * np.log(e / a)))


rng = np.random.default_rng(3)
SHARE_PAIRS = {
    "random": (rng.dirichlet(np.ones(12)), rng.dirichlet(np.ones(12))),
    "with_zeros": (np.array([0.5, 0.0, 0.5, 0.0]), np.array([0.0, 0.2, 0.3, 0.5])),
    "equal": (np.full(4, 0.25), np.full(4, 0.25)),
    "unnormalised": (np.array([0.2, 0.4]), np.array([0.3, 0.5])),
    "nan": (np.array([0.5, np.nan]), np.array([0.5, 0.5])),
    "zero_sum": (np.zeros(3), np.array([0.2, 0.3, 0.5])),
    "one_bin": (np.array([1.0]), np.array([1.0])),
}


@pytest.mark.parametrize("name", SHARE_PAIRS)
@pytest.mark.parametrize(
    "measure, reference",
    [
        (bare_psi, reference_psi),
        (bare_js, jensenshannon),
        (dm.jensen_shannon_distance.__wrapped__, jensenshannon),
        (dm.kl_divergence.__wrapped__, entropy),
        (dm.earth_mover_distance.__wrapped__, wasserstein_distance),
    ],
    ids=["psi", "jensen_shannon", "jensen_shannon_distance", "kl_divergence", "earth_mover_distance"],
)
def test_share_measures_match_references(name, measure, reference):
    p, q = SHARE_PAIRS[name]
    with np.errstate(all="ignore"):
        want = float(reference(p, q))
    np.testing.assert_allclose(measure(p, q), want, rtol=1e-12, atol=1e-12, equal_nan=True)


@pytest.mark.parametrize(
    "measure, p, q, want",
    [
        (dm.sub_psi, 0.5, 0.0, 4.257745),
        (dm.sub_psi, 0.0, 0.0, 0.0),
        (dm.sub_psi, 0.00005, 0.5, (0.00005 - 0.5) * math.log(0.00005 / 0.5)),
        (bare_psi, [0.5, 0.5], [1.0, 0.0], 4.604318),
        (bare_psi, [0.25, 0.75], [0.5, 0.5], 0.274653),
        (bare_js, [0.5, 0.5], [1.0, 0.0], 0.464501),
        (bare_js, [1.0, 0.0], [0.0, 1.0], 0.832555),
        (dm.earth_mover_distance, [0.2, 0.4], [0.3, 0.5], 0.1),
        (dm.earth_mover_distance, [0.1, 0.5], [0.5, 0.1], 0.0),
        (dm.earth_mover_distance, [0.1, 0.2, 0.6], [0.4], 0.233333),
        (dm.jensen_shannon_distance, [0.1, 0.3], [0.2, 0.6], 0.0),
        (dm.kl_divergence, [0.25, 0.75], [0.5, 0.5], 0.130812),
        (dm.kl_divergence, [1.0, 0.0], [0.5, 0.5], 0.693147),
        (dm.kl_divergence, [0.5, 0.5], [1.0, 0.0], math.inf),
    ],
)
def test_known_values(measure, p, q, want):
    got = measure(p, q)
    value = got.value if isinstance(got, dm.DriftMeasure) else got
    assert value == pytest.approx(want, abs=1e-6)


@pytest.mark.parametrize("measure", [bare_psi, bare_js])
@pytest.mark.parametrize("p, q", [([], [0.5, 0.5]), ([1.0], [])])
def test_empty_shares_give_none(measure, p, q):
    assert measure(p, q) is None


def test_psi_needs_a_share_per_expected_bin():
    with pytest.raises(IndexError):
        bare_psi([0.5, 0.5], [1.0])


@pytest.mark.parametrize(
    "measure, p, q",
    [(dm.earth_mover_distance, [], [0.5]), (dm.kl_divergence, [0.5, 0.5], [1.0]), (dm.jensen_shannon_distance, [1.0], [])],
)
def test_concept_measures_refuse_unusable_input(measure, p, q):
    with pytest.raises(ValueError):
        measure(p, q)


@pytest.mark.parametrize("measure", [dm.psi, dm.jensen_shannon])
def test_registered_drift_measures_bin_raw_samples(measure):
    base, comparison = rng.normal(size=800), rng.normal(0.5, 1, size=600)
    shares = ch.default_histogram_handler(base, comparison, bucket_type="quantiles", number_of_bins=8)
    want = measure.__wrapped__.__wrapped__(*shares)
    calls = [
        measure(base, comparison, bucket_type="quantiles", number_of_bins=8, is_categorical=False),
        measure(base, new_dist=comparison, number_of_bins=8, bucket_type="quantiles"),
        measure(number_of_bins=8, new_dist=comparison, expected_dist=base, bucket_type="quantiles"),
    ]
    assert all(call == (measure.__name__, pytest.approx(want, rel=1e-12)) for call in calls)


def test_psi_of_categories_and_breakpoints():
    assert dm.psi(["a", "b"], ["a", "a"], is_categorical=True).value == pytest.approx(
        reference_psi([0.5, 0.5], [1.0, 0.0])
    )
    assert dm.psi(np.array([0.5, 1.5]), np.array([0.5, 0.7]), breakpoints=[0, 1, 2]).value == pytest.approx(
        reference_psi([0.5, 0.5], [1.0, 0.0])
    )
    assert dm.psi(np.array([]), np.array([1.0])) == ("psi", None)


@pytest.mark.parametrize(
    "args, kwargs, error",
    [
        ((np.array([1.0]),), {}, "missing the sample 'new_dist'"),
        ((), {"new_dist": np.array([1.0])}, "missing the sample 'expected_dist'"),
        ((np.array([1.0]), np.array([2.0])), {"new_dist": np.array([3.0])}, "multiple values"),
    ],
)
def test_binning_adapter_binds_samples_by_name(args, kwargs, error):
    with pytest.raises(TypeError, match=error):
        dm.psi(*args, **kwargs)


def test_kolmogorov_smirnov_uses_a_registered_handler(monkeypatch):
    base, comparison = rng.normal(size=50), rng.normal(1, 1, size=60)
    assert dm.kolmogorov_smirnov(base, comparison) == ("kolmogorov_smirnov", ks_2samp(base, comparison)[1])
    assert dm.kolmogorov_smirnov([1, 2, 3], [1, 2, 3]).value == 1.0
    monkeypatch.setattr(ch, "GENERIC_CALCULATION_HANDLERS", {})
    ch.register_calculation_handler("ks_2samp", np.ndarray, lambda a, b: ("statistic", 0.125))
    assert dm.kolmogorov_smirnov(base, comparison).value == 0.125
    assert dm.kolmogorov_smirnov(list(base), list(comparison)).value == ks_2samp(base, comparison)[1]


def test_histogram_handler_is_looked_up_per_call(monkeypatch):
    monkeypatch.setattr(ch, "HISTOGRAM_CALCULATION_HANDLERS", {})
    seen = {}

    def handler(expected, new, **kwargs):
        seen.update(kwargs)
        return [0.5, 0.5], [1.0, 0.0]

    ch.register_histogram_handler(tuple, handler)
    assert dm.psi((1, 2), (3, 4), breakpoints=[0, 1]).value == pytest.approx(4.604318, abs=1e-6)
    assert seen == {"breakpoints": [0, 1]}


def test_registries_hold_the_builtin_measures_in_order():
    assert [m.__name__ for m in dm.DRIFT_MEASURES[:3]] == ["psi", "jensen_shannon", "kolmogorov_smirnov"]
    assert [m.__name__ for m in dm.CONCEPT_DRIFT_MEASURES[:3]] == [
        "earth_mover_distance", "jensen_shannon_distance", "kl_divergence",
    ]
    assert dm.DRIFT_MEASURES[0] is dm.psi and dm.CONCEPT_DRIFT_MEASURES[2] is dm.kl_divergence
    assert dm.kolmogorov_smirnov.__wrapped__.__name__ == "kolmogorov_smirnov"
    assert "Args:" in dm.psi.__doc__ and dm.psi.__name__ == "psi"


@pytest.fixture
def drift_registries(monkeypatch):
    monkeypatch.setattr(dm, "DRIFT_MEASURES", list(dm.DRIFT_MEASURES))
    monkeypatch.setattr(dm, "CONCEPT_DRIFT_MEASURES", list(dm.CONCEPT_DRIFT_MEASURES))
    return dm


def test_drift_measure_forms_register_one_entry_each(drift_registries):
    def gap(expected_dist, new_dist):
        return float(np.mean(new_dist) - np.mean(expected_dist))

    size = len(dm.DRIFT_MEASURES)
    forms = [dm.drift_measure(gap), dm.drift_measure()(gap), dm.drift_measure(autobin=False)(gap)]
    assert dm.DRIFT_MEASURES[size:] == forms
    assert {f(np.array([1.0]), np.array([3.0]), is_categorical=True, other=1) for f in forms} == {("gap", 2.0)}
    binned = dm.drift_measure(autobin=True)(gap)
    assert binned.__wrapped__.__wrapped__ is gap
    assert binned([1, 1], [2, 2], is_categorical=True) == ("gap", pytest.approx(0.0))
    with pytest.raises(TypeError):
        dm.drift_measure(gap, True)


@pytest.mark.parametrize(
    "signature, args, kwargs, want",
    [
        ("expected_dist, new_dist", (1, 2, 3), {"is_categorical": True}, {"expected_dist": 1, "new_dist": 2}),
        ("expected_dist, new_dist", (1, 2), {"new_dist": 5}, {"expected_dist": 1, "new_dist": 5}),
        ("expected_dist, new_dist, number_of_bins=None", (1, 2), {"number_of_bins": 4},
         {"expected_dist": 1, "new_dist": 2, "number_of_bins": 4}),
        ("expected_dist, new_dist, **rest", (1, 2), {"is_categorical": True},
         {"expected_dist": 1, "new_dist": 2, "rest": {}}),
        ("*args, **rest", (1, 2), {"is_categorical": True}, {"args": (1, 2), "rest": {"is_categorical": True}}),
    ],
)
def test_signature_matching_passes_declared_arguments(drift_registries, signature, args, kwargs, want):
    namespace = {}
    exec(f"def seen({signature}):\n    return dict(locals())", namespace)
    assert dm.drift_measure(namespace["seen"])(*args, **kwargs) == ("seen", want)


def test_concept_drift_measure_passes_everything(drift_registries):
    @dm.concept_drift_measure
    def first(expected_dist, new_dist):
        return expected_dist[0]

    assert dm.CONCEPT_DRIFT_MEASURES[-1] is first and first([4], [5]) == ("first", 4)
    with pytest.raises(TypeError):
        first([4], [5], is_categorical=True)
    with pytest.raises(TypeError):
        dm.kl_divergence([0.5, 0.5], [0.5, 0.5], is_categorical=True)
