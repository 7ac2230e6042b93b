import logging
import math
import weakref

import numpy as np
import pandas as pd
import pytest

from kavo import _engine
from kavo.calculation_handlers import (
    GENERIC_CALCULATION_HANDLERS,
    HISTOGRAM_CALCULATION_HANDLERS,
    default_histogram_handler,
)
from kavo.datasets import calculate_conditional_probs
from kavo.datasets.builders import SimpleDatasetBuilder
from kavo.datasets.pandas.simple_pandas_dataset import SimplePandasDataset
from kavo.drift_measures import (
    CONCEPT_DRIFT_MEASURES,
    DRIFT_MEASURES,
    DriftMeasure,
    jensen_shannon,
    jensen_shannon_distance,
    kl_divergence,
    kolmogorov_smirnov,
    psi,
)
from kavo.pipeline import Pipeline, PipelineState
from kavo.pipelines.identify_concept_drift_pipeline import (
    CalculateConceptDriftMetricsStep,
    IdentifyConceptDriftPipeline,
    TestConceptDriftMeasureIssue,
)
from kavo.pipelines.identify_drift_pipeline import (
    CalculateDriftMetricsStep,
    IdentifyFeatureDriftPipeline,
    IdentifyTargetDriftPipeline,
    TestDriftMeasureIssue,
    TestTargetDriftMeasureIssue,
    _Column,
)
from kavo.store import Store

NAN = math.nan
LOG = logging.getLogger("drift-test")
UNDRIFTED = ("gender", "credit_score", "employment_years", "purpose", "occupation")


@pytest.fixture
def loans(drift_samples):
    return drift_samples


def numeric_pair(rows=3000, seed=3):
    """A base and a comparison dataset of float columns; the comparison shifts c0 and k0."""
    names = ["c0", "c1", "k0", "k1"]

    def make(rng, shift):
        x = np.column_stack([
            rng.normal(shift, size=rows),
            rng.lognormal(size=rows),
            rng.integers(0, 4 + int(shift), rows).astype(float),
            rng.integers(0, 3, rows).astype(float),
        ])
        x[::97, 1] = NAN
        y = (x[:, 0] + rng.normal(size=rows) > 0).astype(float)
        return SimplePandasDataset(x_train=x, y_train=y, feature_names=names, continuous_features=names[:2],
                                   categorical_features=names[2:])

    rng = np.random.default_rng(seed)
    return make(rng, 0.0), make(rng, 1.0)


def flagged(pipeline):
    return {(issue.feature, issue.measure.__name__) for issue in pipeline.get_issues_output()}


def scan_interval(pipeline_class, datasets, **arguments):
    pipeline = pipeline_class(datasets=list(datasets), threshold_lower=0.0, threshold_upper=0.2, ignore_lower=True,
                              **arguments)
    pipeline.run()
    assert pipeline.state == PipelineState.COMPLETE
    return pipeline


def test_feature_drift_of_the_sample_flags_what_was_planted(loans):
    pipeline = scan_interval(IdentifyFeatureDriftPipeline, loans)
    found = flagged(pipeline)
    assert {("income", "psi"), ("income", "jensen_shannon"), ("region", "psi")} <= found
    # a p-value flags drift when low; age drifts in one region only, which moves its distribution a little
    assert {("income", "kolmogorov_smirnov"), ("age", "kolmogorov_smirnov")} <= found
    # text categories have no order for the KS test: not computed, so not flagged
    assert pipeline.store.drift_measures["region"]["kolmogorov_smirnov"] is None
    assert not {feature for feature, _ in found} & set(UNDRIFTED)
    ks_issue = next(i for i in pipeline.get_issues_output() if i.measure is kolmogorov_smirnov)
    assert ks_issue.name == "feature_drift_(kolmogorov_smirnov)_below_threshold" and ks_issue.threshold == (0.05, 1.0)
    assert ks_issue.measure_value < 0.05 and ks_issue.segment == "all"
    [segment] = pipeline.get_segments()
    assert (segment.name, segment.business_rule, segment.is_global) == ("all", "all", True)
    assert segment.number_of_samples == loans[0].number_of_samples and len(segment.mask) == 0
    assert segment.tags == {"psi", "jensen_shannon", "kolmogorov_smirnov"}
    counts = {a.name: (a.total_issues_tested, a.issues_found) for a in pipeline.get_aggregate_issues()}
    values = pipeline.store.drift_measures.values()
    for name in ("psi", "jensen_shannon", "kolmogorov_smirnov"):
        side = "below" if name == "kolmogorov_smirnov" else "above"
        tested = sum(measures[name] is not None for measures in values)
        assert counts.pop(f"feature_drift_({name})_{side}_threshold") == (tested, sum(m == name for _, m in found))
    assert counts == {}


def test_target_drift_of_the_sample_is_flagged(loans):
    pipeline = scan_interval(IdentifyTargetDriftPipeline, loans)
    names = [issue.name for issue in pipeline.get_issues_output()]
    assert names == ["target_drift_(psi)_above_threshold", "target_drift_(kolmogorov_smirnov)_below_threshold"]
    assert all(issue.feature is None for issue in pipeline.get_issues_output())
    values = pipeline.store.target_drift_measure_values
    assert list(values) == ["psi", "jensen_shannon", "kolmogorov_smirnov"] and values["psi"] > 0.2


def test_concept_drift_of_the_sample_is_largest_for_credit_score(loans):
    pipeline = scan_interval(IdentifyConceptDriftPipeline, loans, threshold_lookup={"kl_divergence": (0.0, 0.7)})
    values = pipeline.store.concept_drift_measure_values
    assert max(values, key=lambda feature: values[feature]["kl_divergence"]) == "credit_score"
    kl_issues = [issue for issue in pipeline.get_issues_output() if issue.measure is kl_divergence]
    assert [(issue.name, issue.feature) for issue in kl_issues] == [
        ("concept_drift_(kl_divergence)_above_threshold", "credit_score")
    ]
    aggregates = {a.measure.__name__: a for a in pipeline.get_aggregate_issues()}
    assert all(a.name == "concept_drift_above_threshold" for a in aggregates.values())
    kl = aggregates["kl_divergence"]
    # the aggregates count the issues they find, though their name is not the issues' name
    assert (kl.total_issues_tested, kl.issues_found, kl.features, kl.threshold) == (
        len(values), 1, {"credit_score"}, (0.0, 0.7))
    [segment] = pipeline.get_segments()
    assert segment.mask.all() and len(segment.mask) == loans[0].number_of_samples and not segment.is_global


def shifted_with_missing(rows=4000, seed=5):
    """c shifts 0.8 SD in the comparison and misses 1 % of its values on both sides; k does not drift."""
    rng = np.random.default_rng(seed)

    def make(shift):
        x = np.column_stack([rng.normal(shift, size=rows), rng.integers(0, 3, rows).astype(float)])
        x[rng.random(rows) < 0.01, 0] = NAN
        return SimplePandasDataset(x_train=x, y_train=(rng.random(rows) < 0.5).astype(float), feature_names=["c", "k"],
                                   continuous_features=["c"], categorical_features=["k"])

    return make(0.0), make(0.8)


def test_a_few_missing_values_do_not_switch_the_ks_test_off():
    pipeline = scan_interval(IdentifyFeatureDriftPipeline, shifted_with_missing(), drift_measures=[kolmogorov_smirnov])
    assert flagged(pipeline) == {("c", "kolmogorov_smirnov")}
    assert pipeline.store.drift_measures["c"]["kolmogorov_smirnov"] < 1e-10


@pytest.mark.parametrize("lookup, warned", [({"kolmogorov_smirnov": (0.0, 0.2)}, True), (None, False)])
def test_a_p_value_interval_that_can_never_flag_is_warned_of_once(caplog, lookup, warned):
    with caplog.at_level(logging.WARNING):
        scan_interval(IdentifyFeatureDriftPipeline, shifted_with_missing(400), drift_measures=[kolmogorov_smirnov],
                      threshold_lookup=lookup)
    warnings = [record.getMessage() for record in caplog.records
                if record.levelno == logging.WARNING and "can never flag" in record.getMessage()]
    assert warnings == (["kolmogorov_smirnov is a p-value and flags drift below the lower bound: the interval "
                         "(0.0, 0.2) can never flag (no p-value is below 0.0); give a lower bound such as 0.05, as in "
                         "(0.05, 1.0)."] if warned else [])


def test_native_binning_gives_the_values_of_the_measures_own_path(monkeypatch):
    datasets = numeric_pair()
    native = scan_interval(IdentifyFeatureDriftPipeline, datasets).store.drift_measures

    def same_handler(*args, **kwargs):
        return default_histogram_handler(*args, **kwargs)

    def same_ks(expected, new):
        return _engine.ks_2samp(np.ascontiguousarray(expected), np.ascontiguousarray(new))

    monkeypatch.setitem(HISTOGRAM_CALCULATION_HANDLERS, np.ndarray, same_handler)
    monkeypatch.setitem(GENERIC_CALCULATION_HANDLERS, "ks_2samp", {np.ndarray: same_ks})
    callback = scan_interval(IdentifyFeatureDriftPipeline, datasets).store.drift_measures
    np.testing.assert_equal(native, callback)  # NaN: the KS of a column with missing values
    assert native["c0"]["psi"] > 0.2 and native["k0"]["psi"] > 0.2 and native["c1"]["psi"] < 0.2
    assert native["c0"]["kolmogorov_smirnov"] < 1e-10 and native["k1"]["kolmogorov_smirnov"] > 0.05


def recording_measure(calls, name="recorded", value=0.1):
    def measure(expected, new, **options):
        calls.append(options)
        return DriftMeasure(name, value)

    measure.__name__ = name
    return measure


def test_calculation_hands_every_measure_shared_edges_or_categories(caplog):
    base, comparison = numeric_pair()
    calls = []
    step = CalculateDriftMetricsStep(datasets=[base, comparison], drift_measures=[recording_measure(calls)],
                                     features=["k0", "c0", "missing"], number_of_bins=25)
    assert step.features == ["c0", "k0"]
    pipeline = Pipeline(name="p", store=Store())
    with caplog.at_level(logging.INFO):
        step.execute(LOG, pipeline)
    continuous, categorical = calls
    assert continuous["is_categorical"] is False and continuous["number_of_bins"] == 25
    pooled = np.concatenate([base.feature("c0"), comparison.feature("c0")])
    edges = continuous["breakpoints"]
    assert edges[0] == pooled.min() and edges[-1] == pytest.approx(pooled.max(), rel=1e-15)
    assert np.allclose(np.diff(edges), np.diff(edges)[0])
    assert categorical == {"is_categorical": True, "breakpoints": None, "number_of_bins": 25}
    assert [r.message for r in caplog.records if "breakpoints" in r.message] == ["Calculated breakpoints for c0"]
    store = pipeline.store
    assert store.drift_measures == {"c0": {"recorded": 0.1}, "k0": {"recorded": 0.1}}
    assert store.segment_business_rules == {"all": "all"} and len(store.segment_masks["all"]) == 0
    assert store.global_segment_size == base.number_of_samples


def test_calculation_keeps_a_global_segment_already_there():
    base, comparison = numeric_pair(rows=50)
    store = Store()
    store.segment_masks, store.segment_business_rules, store.global_segment_size = {"all": "mask"}, {"all": "r"}, 7
    CalculateDriftMetricsStep(datasets=[base, comparison], drift_measures=[]).execute(LOG, Pipeline(store=store))
    assert (store.segment_masks, store.segment_business_rules, store.global_segment_size) == ({"all": "mask"},
                                                                                              {"all": "r"}, 7)
    assert store.drift_measures == {name: {} for name in base.feature_names}


@pytest.mark.parametrize(
    "features, message",
    [
        (None, "Cannot run feature drift as the datasets have no features in common."),
        (["x"], "Cannot run feature drift as the datasets have no features in common present in specified "
                "feature list."),
    ],
)
def test_calculation_needs_a_common_feature(features, message):
    base, _ = numeric_pair(rows=10)
    other = SimplePandasDataset(x_train=np.ones((3, 1)), y_train=np.ones(3), feature_names=["z"],
                                continuous_features=["z"])
    with pytest.raises(ValueError, match=f"^{message}$".replace("(", r"\(").replace(")", r"\)")):
        CalculateDriftMetricsStep(datasets=[base, other], drift_measures=[], features=features)


def test_unmeasurable_features_are_not_computed_and_never_flagged(caplog):
    rows = 40
    x = np.column_stack([np.full(rows, 3.0), np.full(rows, NAN), np.arange(rows, dtype=float)])
    names = ["constant", "empty", "ramp"]
    base = SimplePandasDataset(x_train=x, y_train=np.ones(rows), feature_names=names, continuous_features=names)
    comparison = SimplePandasDataset(x_train=x + [0.0, 0.0, 100.0], y_train=np.ones(rows), feature_names=names,
                                     continuous_features=names)

    def failing(expected, new, **options):
        raise ValueError("cannot measure")

    with caplog.at_level(logging.INFO):
        pipeline = scan_interval(IdentifyFeatureDriftPipeline, (base, comparison),
                                 drift_measures=[psi, jensen_shannon, failing])
    values = pipeline.store.drift_measures
    assert values["constant"]["psi"] == pytest.approx(0.0) and values["empty"] == {
        "psi": None, "jensen_shannon": None, "failing": None}
    assert values["ramp"]["failing"] is None and values["ramp"]["psi"] > 0.2
    assert flagged(pipeline) == {("ramp", "psi"), ("ramp", "jensen_shannon")}
    counts = {a.name: a.total_issues_tested for a in pipeline.get_aggregate_issues()}
    assert counts == {"feature_drift_(psi)_above_threshold": 2, "feature_drift_(jensen_shannon)_above_threshold": 2,
                      "feature_drift_(failing)_above_threshold": 0}
    messages = " ".join(record.message for record in caplog.records)
    assert "Drift of empty not computed" in messages and "failing not computed for ramp: cannot measure" in messages


def mixed_pair(rows=500):
    """Typed tables of every column kind, the comparison drifted, with columns no measure can read: one all
    missing, text for the KS test."""
    rng = np.random.default_rng(21)
    words = np.array(["a", "b", "c", None], dtype=object)

    def table(shift):
        return pd.DataFrame({
            "f0": rng.normal(shift, size=rows), "t0": words[rng.integers(0, 3 + shift, rows)],
            "empty": np.full(rows, NAN), "n0": rng.integers(0, 5 + shift, rows), "f1": rng.lognormal(shift, size=rows),
            "b0": rng.random(rows) < 0.3 + 0.2 * shift, "t1": words[rng.integers(0, 4, rows)],
            "n1": rng.integers(-50, 50, rows) * (1 + shift), "target": rng.integers(0, 2, rows)})

    return tuple(SimpleDatasetBuilder.dataset(table(shift), label="target", cat_col=["t0", "t1", "b0", "n0"],
                                              cont_col=["f0", "empty", "f1", "n1"],
                                              train_valid_test_splits=(1.0, 0.0, 0.0)) for shift in (0, 1))


@pytest.mark.parametrize("threads", [1, 2, 3])
def test_features_measured_in_batches_give_the_values_and_log_of_one_pass(monkeypatch, caplog, threads):
    def failing_on_counts(expected, new, **options):
        if expected.dtype.kind == "i":
            raise ValueError("no counts")
        return DriftMeasure("failing_on_counts", float(len(expected)))

    def scan():
        caplog.clear()
        step = CalculateDriftMetricsStep(datasets=list(mixed_pair()), drift_measures=[
            psi, jensen_shannon, kolmogorov_smirnov, failing_on_counts])
        pipeline = Pipeline(name="p", store=Store())
        with caplog.at_level(logging.INFO):
            step.execute(LOG, pipeline)
        return repr(pipeline.store.drift_measures), [(r.levelname, r.getMessage()) for r in caplog.records]

    monkeypatch.setenv("KAVO_NUM_THREADS", "64")  # every column in one batch
    whole = scan()
    assert [message for level, message in whole[1] if level == "WARNING"] == [
        "kolmogorov_smirnov not computed for t0: could not convert string to float: 'a'",
        "Drift of empty not computed: it has no finite values to bin.",
        "failing_on_counts not computed for n0: no counts",
        "kolmogorov_smirnov not computed for t1: could not convert string to float: 'b'",
        "failing_on_counts not computed for n1: no counts",
    ]
    live, seen = weakref.WeakSet(), []
    read = _Column.of_feature.__func__

    def counted(cls, *arguments):
        seen.append(len(live))
        column = read(cls, *arguments)
        live.add(column)
        return column

    monkeypatch.setattr(_Column, "of_feature", classmethod(counted))
    monkeypatch.setenv("KAVO_NUM_THREADS", str(threads))
    assert scan() == whole
    # a batch (four columns per thread) is let go before the next batch is read
    assert len(seen) == 8 and max(seen) == min(4 * threads, 8) - 1


def run_test_step(step, values, key="drift_measures", labels=("all",), limit=10000):
    pipeline = Pipeline(name="scan", store=Store(), issue_storage_limit=limit)
    store = pipeline.store
    store.segment_masks = {label: np.array([]) for label in labels}
    store.segment_business_rules = {label: f"rule {label}" for label in labels}
    store.global_segment_size = 11
    setattr(store, key, values)
    step.execute(LOG, pipeline)
    return pipeline


def counts(pipeline):
    return {a.name: (a.total_issues_tested, a.issues_found) for a in pipeline.get_aggregate_issues()}


PSI_BELOW, PSI_ABOVE = "feature_drift_(psi)_below_threshold", "feature_drift_(psi)_above_threshold"
KS_BELOW, KS_ABOVE = "feature_drift_(kolmogorov_smirnov)_below_threshold", "feature_drift_(kolmogorov_smirnov)_above_threshold"


@pytest.mark.parametrize(
    "measure, value, ignore_lower, ignore_upper, lookup, issue, expected_counts",
    [
        (psi, 0.1, False, False, None, None, {PSI_BELOW: (1, 0), PSI_ABOVE: (1, 0)}),
        (psi, 0.2, False, False, None, None, {PSI_BELOW: (1, 0), PSI_ABOVE: (1, 0)}),
        (psi, 0.25, True, False, None, PSI_ABOVE, {PSI_ABOVE: (1, 1)}),
        (psi, -1.0, True, False, None, None, {PSI_ABOVE: (1, 0)}),
        (psi, -1.0, False, False, None, PSI_BELOW, {PSI_BELOW: (1, 1), PSI_ABOVE: (1, 0)}),
        (psi, 5.0, False, True, None, None, {PSI_BELOW: (1, 0)}),
        (psi, 0.15, True, False, {"psi": (0.0, 0.1)}, PSI_ABOVE, {PSI_ABOVE: (1, 1)}),
        (psi, math.inf, True, False, None, PSI_ABOVE, {PSI_ABOVE: (1, 1)}),
        # values no threshold can judge are not tested at all
        (psi, NAN, True, False, None, None, {PSI_ABOVE: (0, 0)}),
        (psi, None, False, False, None, None, {PSI_BELOW: (0, 0), PSI_ABOVE: (0, 0)}),
        # a p-value drifts when low: the scan's default flags mirror onto it, with 0.05 as its threshold
        (kolmogorov_smirnov, 0.01, True, False, None, KS_BELOW, {KS_BELOW: (1, 1)}),
        (kolmogorov_smirnov, 0.5, True, False, None, None, {KS_BELOW: (1, 0)}),
        (kolmogorov_smirnov, 0.04, True, False, {"kolmogorov_smirnov": (0.01, 1.0)}, None, {KS_BELOW: (1, 0)}),
        (kolmogorov_smirnov, 0.01, False, False, None, KS_BELOW, {KS_BELOW: (1, 1), KS_ABOVE: (1, 0)}),
    ],
)
def test_threshold_test_cases(measure, value, ignore_lower, ignore_upper, lookup, issue, expected_counts):
    step = TestDriftMeasureIssue(threshold_interval=(0.0, 0.2), threshold_lookup=lookup,
                                 ignore_lower_threshold=ignore_lower, ignore_upper_threshold=ignore_upper,
                                 drift_measures=[measure])
    pipeline = run_test_step(step, {"f": {measure.__name__: value}})
    issues = pipeline.get_issues_output()
    assert [i.name for i in issues] == ([issue] if issue else [])
    assert counts(pipeline) == expected_counts
    for found in issues:
        assert (found.feature, found.segment, found.measure, found.measure_value) == ("f", "all", measure, value)
        assert found.threshold == step._interval(measure.__name__)


def test_threshold_test_counts_per_feature_and_keeps_every_issue_past_the_limit():
    step = TestDriftMeasureIssue(threshold_interval=(0.0, 0.2), drift_measures=[psi, jensen_shannon])
    values = {f: {"psi": 0.5, "jensen_shannon": 0.1} for f in ("a", "b", "c")}
    pipeline = run_test_step(step, values, labels=("all", "north"), limit=2)
    assert len(pipeline.get_issues_output()) == 2
    assert counts(pipeline) == {
        PSI_BELOW: (3, 0), PSI_ABOVE: (3, 3),
        "feature_drift_(jensen_shannon)_below_threshold": (3, 0),
        "feature_drift_(jensen_shannon)_above_threshold": (3, 0),
    }
    segments = pipeline.get_segments()
    assert [(s.name, s.is_global, s.number_of_samples) for s in segments] == [("all", True, 11), ("north", False, 0)]
    assert all(s.tags == {"psi", "jensen_shannon"} for s in segments)


def test_target_and_concept_tests_name_their_issues_and_aggregates():
    target = run_test_step(TestTargetDriftMeasureIssue(threshold_interval=(0.0, 0.2), ignore_lower_threshold=True,
                                                       drift_measures=[psi]),
                           {"psi": 0.3}, key="target_drift_measure_values")
    [issue] = target.get_issues_output()
    assert (issue.name, issue.feature) == ("target_drift_(psi)_above_threshold", None)
    assert counts(target) == {"target_drift_(psi)_above_threshold": (1, 1)}
    concept = run_test_step(TestConceptDriftMeasureIssue(threshold_interval=(0.05, 1.0), ignore_lower_threshold=True,
                                                         concept_drift_measures=[kl_divergence]),
                            {"f": {"kl_divergence": 1.5}, "g": {"kl_divergence": 0.01}},
                            key="concept_drift_measure_values")
    [issue] = concept.get_issues_output()
    assert (issue.name, issue.feature, issue.threshold) == ("concept_drift_(kl_divergence)_above_threshold", "f",
                                                            (0.05, 1.0))
    assert counts(concept) == {"concept_drift_above_threshold": (2, 1)}
    assert not concept.get_segments()[0].is_global


@pytest.mark.parametrize("pipeline_class", [IdentifyFeatureDriftPipeline, IdentifyTargetDriftPipeline,
                                            IdentifyConceptDriftPipeline])
@pytest.mark.parametrize(
    "arguments, message",
    [
        ({"datasets": None, "ignore_lower": True, "ignore_upper": True}, "needs a pair of Dataset objects"),
        ({"datasets": ["d", None]}, "needs a pair of Dataset objects"),
        ({"datasets": ["d", "e"], "ignore_lower": True, "ignore_upper": True}, "Both thresholds cannot be ignored."),
        ({"datasets": ["d", "e", "f"]}, "too many values"),
    ],
)
def test_pipelines_refuse_bad_arguments(pipeline_class, arguments, message):
    with pytest.raises(ValueError, match=message):
        pipeline_class(**arguments)


def test_pipelines_hold_the_registries_and_pass_options_on():
    base, comparison = numeric_pair(rows=30)
    feature = IdentifyFeatureDriftPipeline(datasets=(base, comparison), drift_measures=[], name="x",
                                           issue_storage_limit=3)
    assert feature.drift_measures is DRIFT_MEASURES and feature.features == base.feature_names
    assert (feature.name, feature.issue_storage_limit, feature.store.drift_measures) == ("x", 3, {})
    calls = []
    target = IdentifyTargetDriftPipeline(datasets=[base, comparison], drift_measures=[recording_measure(calls)],
                                         name="t", issue_storage_limit=4, number_of_bins=7)
    target.run()
    assert (target.name, target.issue_storage_limit) == ("t", 4)
    assert calls == [{"is_categorical": True, "breakpoints": None, "number_of_bins": 7}]
    concept = IdentifyConceptDriftPipeline(datasets=[base, comparison], issue_storage_limit=5)
    assert concept.concept_drift_measures is CONCEPT_DRIFT_MEASURES and concept.issue_storage_limit == 5
    assert (concept.threshold_interval, concept.ignore_lower, concept.ignore_upper) == ((0.05, 1.0), True, False)
    with pytest.raises(TypeError):
        IdentifyFeatureDriftPipeline(datasets=[base, comparison], unknown=1)


def test_concept_value_is_the_largest_defined_class_distance():
    rows = 60
    base_x = np.column_stack([np.repeat([0.0, 1.0, 2.0], rows // 3)])
    comparison_x = np.column_stack([np.repeat([0.0, 1.0, 3.0], rows // 3)])  # class 2 absent, class 3 new
    y = np.tile([0.0, 1.0, 1.0], rows // 3)
    make = lambda x: SimplePandasDataset(x_train=x, y_train=y, feature_names=["k"], categorical_features=["k"])  # noqa
    pipeline = Pipeline(store=Store())
    CalculateConceptDriftMetricsStep(datasets=[make(base_x), make(comparison_x)],
                                     concept_drift_measures=[kl_divergence]).execute(LOG, pipeline)
    # classes 0 and 1 keep their target shares; classes 2 and 3 exist on one side only and are undefined
    assert pipeline.store.concept_drift_measure_values == {"k": {"kl_divergence": pytest.approx(0.0)}}
    assert pipeline.store.segment_masks["all"].dtype == bool


def test_concept_value_is_the_maximum_over_classes_not_the_last_class():
    # class 0 flips its target, class 1 moves a little, class 2 stays, class 5 exists in the base only
    base_k = np.repeat([0.0, 1.0, 2.0, 5.0], 30)
    base_y = np.concatenate([np.tile([1.0, 0.0, 0.0], 10), np.tile([1.0, 0.0], 15), np.tile([1.0, 0.0], 15),
                             np.ones(30)])
    comparison_k = np.repeat([0.0, 1.0, 2.0], 30)
    comparison_y = np.concatenate([np.tile([0.0, 1.0, 1.0], 10), np.tile([1.0, 1.0, 0.0], 10),
                                   np.tile([1.0, 0.0], 15)])
    base, comparison = (SimplePandasDataset(x_train=k[:, None], y_train=y, feature_names=["k"],
                                            categorical_features=["k"])
                        for k, y in ((base_k, base_y), (comparison_k, comparison_y)))
    pipeline = Pipeline(store=Store())
    CalculateConceptDriftMetricsStep(datasets=[base, comparison], concept_drift_measures=[jensen_shannon_distance]
                                     ).execute(LOG, pipeline)
    value = pipeline.store.concept_drift_measure_values["k"]["jensen_shannon_distance"]
    base_probs, comparison_probs = next(iter(calculate_conditional_probs(base, comparison).values()))
    by_class = [jensen_shannon_distance(base_probs[:, i], comparison_probs[:, i]).value
                for i in range(base_probs.shape[1])]
    assert np.isnan(by_class[-1]) and value == np.nanmax(by_class) == by_class[0] > by_class[1] > 0


def test_concept_drift_of_a_feature_with_one_class_is_not_computed(one_class_features):
    # a feature without two classes would only show the target's drift
    pipeline = scan_interval(IdentifyConceptDriftPipeline, one_class_features, concept_drift_measures=[kl_divergence])
    values = pipeline.store.concept_drift_measure_values
    assert values["missing"] == values["constant"] == {"kl_divergence": None}
    assert values["k"]["kl_divergence"] > 0.2 and flagged(pipeline) == {("k", "kl_divergence")}


@pytest.mark.parametrize("pipeline_class, values", [
    (IdentifyFeatureDriftPipeline, "drift_measures"),
    (IdentifyConceptDriftPipeline, "concept_drift_measure_values"),
])
def test_every_drift_value_not_computed_is_warned_naming_its_feature_and_measure(caplog, one_class_features,
                                                                                pipeline_class, values):
    with caplog.at_level(logging.WARNING):
        pipeline = scan_interval(pipeline_class, one_class_features)
    warned = " ".join(record.getMessage() for record in caplog.records if record.levelno == logging.WARNING)
    not_computed = [(feature, measure) for feature, measured in getattr(pipeline.store, values).items()
                    for measure, value in measured.items() if value is None or math.isnan(value)]
    assert not_computed
    for feature, measure in not_computed:
        assert f"{measure} of {feature} not computed" in warned
