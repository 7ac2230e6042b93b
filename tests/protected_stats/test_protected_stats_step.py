import json

import numpy as np
import pandas as pd
import pytest

from kavo.metrics import equal_opportunity
from kavo.measures import Measure, cramersv, epsilonSquare, pearsons, pointbiserial, rankbiserial
from kavo.pipelines import ProtectedStatsStep
from kavo.pipelines import protected_stats

FIXED = ["missing_sample", "low_unpriv_sample", "low_priv_sample", "skewed_priv_sample", "skewed_unpriv_sample",
         "low_volume_group", "limited_features_issue"]
TABLE_KEYS = ["sampling_dataframe_clean", "proxy_dataframe_clean", "corr_dataframe_clean", "issues_dataframe_final",
              "issues_summary"]
FEATURES = ["region", "occupation", "effort", "age"]  # the planted dataset's, in column order
JSON_KEYS = ["sampling_json", "proxy_json", "corr_json", "issues_json", "issues__summary_json"]


def run(pipeline, **settings):
    ProtectedStatsStep(**settings).execute(pipeline.log, pipeline)
    return pipeline.store


def issue_rows(store, segment):
    table = store.issues_dataframe_final
    rows = table.loc[table["segment"] == segment]
    return sorted((issue, tuple(features) if isinstance(features, list) else None)
                  for issue, features in zip(rows["issue"].dropna(), rows.loc[rows["issue"].notna(), "features"]))


def constant(value, name="fixed"):
    def measure(x, y):
        return Measure(name, value)
    measure.__name__ = name
    return measure


def test_planted_segments_each_appear_once_under_their_family(planted_pipeline):
    pipeline = planted_pipeline()
    store = run(pipeline, group_threshold=500)
    assert issue_rows(store, 0) == [("no_volume_issue", None)]
    clean = store.issues_dataframe_final.loc[store.issues_dataframe_final["segment"] == 0]
    assert clean["issue"].isna().tolist() == [False, True]  # the segment's row of no balance issue comes last
    assert issue_rows(store, 1) == [("correlation_issue", ("effort",)), ("no_volume_issue", None)]
    assert issue_rows(store, 2) == [("no_volume_issue", None), ("proxy_issue", ("occupation",))]
    # the small, nearly all privileged segment: its volume, balance and bias difference
    small = dict(issue_rows(store, 3))
    assert {"low_volume_group", "low_unpriv_sample", "limited_features_issue"} <= set(small)
    summary = store.issues_summary
    assert summary[["issue", "features", "segments"]].values.tolist() == [
        ["correlation_issue", "effort", [1]], ["proxy_issue", "occupation", [2]], ["low_volume_group", np.nan, [3]]]
    proxies = [i for i in pipeline.issues if i.name == "proxy_issue"]
    assert [(i.segment, i.feature, i.measure) for i in proxies] == [(2, "occupation", cramersv)]
    assert proxies[0].measure_value > 0.8 and proxies[0].threshold == (0.0, 0.5)
    correlations = [i for i in pipeline.issues if i.name == "correlation_issue" and i.segment != 3]
    assert [(i.segment, i.feature, i.measure) for i in correlations] == [(1, "effort", pointbiserial)]
    assert store.sampling_dataframe_clean["segment"].tolist() == [0, 1, 2]
    assert set(store.proxy_dataframe_clean["segment"]) == {0, 1, 2}
    assert store.nr_issues_tested == 6


def test_records_thresholds_and_registers_aggregates_in_order(planted_pipeline):
    pipeline = planted_pipeline()
    pipeline.store.thresholds = [("OtherStep", "cutoff", 1)]
    step = ProtectedStatsStep(group_threshold=500, proxy_threshold=0.6)
    step.execute(pipeline.log, pipeline)
    records = pipeline.store.thresholds
    assert records[0] == ("OtherStep", "cutoff", 1)
    assert [name for _, name, _ in records[1:]] == list(protected_stats.RECORDED_THRESHOLDS)
    assert records[1] == ("ProtectedStatsStep", "group_threshold", 500)
    aggregates = pipeline.aggregate_issues
    assert [(a.name, getattr(a.measure, "__name__", None)) for a in aggregates] == (
        [(name, None) for name in FIXED]
        + [("proxy_issue", "cramersv"), ("proxy_issue", "pointbiserial"),
           ("correlation_issue", "cramersv"), ("correlation_issue", "pointbiserial")])
    assert aggregates[FIXED.index("low_volume_group")].threshold == (500, np.inf)
    assert all(a.threshold == (0.0, 1.0) for a in aggregates[len(FIXED):])
    # every segment and feature is tested once per family
    assert [a.total_issues_tested for a in aggregates[len(FIXED):]] == [8, 8, 8, 8]
    step.execute(pipeline.log, pipeline)
    assert len(pipeline.store.thresholds) == 17


def with_missing_values(x, groups):
    x = np.array(x)
    x[::7, 1], x[::5, 2] = None, np.nan
    return x, groups


def with_text_groups(x, groups):
    return x, np.where(groups == 1, "b", "a").astype(object)


@pytest.mark.parametrize("variant", [None, with_missing_values, with_text_groups],
                         ids=["plain", "missing-values", "text-groups"])
def test_engine_and_python_paths_give_identical_results(planted_pipeline, monkeypatch, variant):
    engine_calls = []
    engine_run = protected_stats.MeasureBatch.run
    monkeypatch.setattr(protected_stats.MeasureBatch, "run",
                        lambda self: engine_calls.append(len(self._requests)) or engine_run(self))

    dataset = planted_pipeline().store.dataset
    if variant is not None:
        x, groups = variant(dataset.features_training, dataset.protected_training)
        monkeypatch.setattr(type(dataset), "features_training", property(lambda self: x))
        monkeypatch.setattr(type(dataset), "protected_training", property(lambda self: groups))
    privileged, unprivileged = ([1], [0]) if variant is not with_text_groups else (["b"], ["a"])

    def results(python):
        pipeline = planted_pipeline()
        store = pipeline.store
        store.bias_params = store.bias_params._replace(privileged=privileged, unprivileged=unprivileged)
        store.measure_dict = {"proxy": {"age": rankbiserial}, "correlation": {"region": epsilonSquare}}
        with monkeypatch.context() as patched:
            if python:
                patched.setattr(protected_stats, "engine_measure_kind", lambda measure: -1)
            run(pipeline, group_threshold=500)
        return pipeline

    engine, python = results(python=False), results(python=True)
    assert engine_calls[0] > 0 and engine_calls[2:] == [0, 0]  # the engine measured, the Python path did not
    for key in TABLE_KEYS + JSON_KEYS:
        left, right = getattr(engine.store, key), getattr(python.store, key)
        if isinstance(left, pd.DataFrame):
            pd.testing.assert_frame_equal(left, right)
        else:
            assert left == right
    assert engine.issues == python.issues
    assert engine.aggregate_issues == python.aggregate_issues
    assert [i for i in engine.issues if i.name == "proxy_issue"] == [
        i for i in engine.issues if i.name == "proxy_issue" and (i.segment, i.feature) == (2, "occupation")]


def test_segments_of_one_kind_of_rows_only(planted_pipeline):
    pipeline = planted_pipeline()
    store = pipeline.store
    target = store.dataset.target_training
    group = store.dataset.protected_training
    store.segment_masks = {
        "balanced": np.ones(len(target), dtype=bool),
        "no_unprivileged_negative": ~((group == 0) & (target == 0)),
        "empty": np.zeros(len(target), dtype=bool),
    }
    store.segment_business_rules = {label: label for label in store.segment_masks}
    store.segment_bias_metrics = {"balanced": 0.2, "no_unprivileged_negative": np.nan, "empty": -0.9}
    run(pipeline, group_threshold=len(target), low_priv_sample_threshold=0.4, low_unpriv_sample_threshold=0.4)
    issues = [(i.name, i.segment) for i in pipeline.issues if i.name not in ("proxy_issue", "correlation_issue")]
    assert issues == [
        ("low_volume_group", "no_unprivileged_negative"), ("low_volume_group", "empty"),
        ("low_unpriv_sample", "balanced"),  # the first balance test wins when both shares are too large
        ("missing_sample", "no_unprivileged_negative"), ("missing_sample", "empty"),
    ]  # 0.2 is not above the limited-features threshold; NaN and negative differences are no issue
    sampling = store.sampling_dataframe_clean
    assert sampling["segment"].tolist() == ["balanced"]  # exactly group_threshold rows stay
    by_name = {a.name: a for a in pipeline.aggregate_issues}
    assert by_name["low_priv_sample"].total_issues_tested == 1
    assert by_name["skewed_priv_sample"].total_issues_tested == 1
    assert by_name["limited_features_issue"].total_issues_tested == 3
    assert by_name["limited_features_issue"].metric is equal_opportunity
    # an empty segment: NaN measures, so no proxy and (NaN difference) no correlation issue
    assert not [i for i in pipeline.issues if i.segment == "empty" and i.feature is not None]


@pytest.mark.parametrize("settings, proxies, correlations", [
    (dict(categorical_categorical_measure=constant(0.5), binary_continuous_measure=constant(0.5)), 0, None),
    (dict(categorical_categorical_measure=constant(-0.6), binary_continuous_measure=constant(0.1)), 8, None),
    (dict(categorical_categorical_measure=constant(np.nan), binary_continuous_measure=constant(np.nan)), 0, 0),
    (dict(categorical_categorical_measure=constant(0.3), binary_continuous_measure=constant(0.3),
          correlation_threshold=0.0), 0, 16),
    (dict(categorical_categorical_measure=constant(0.3), binary_continuous_measure=constant(0.3),
          correlation_threshold=1e-9), 0, 0),
], ids=["proxy-at-threshold", "negative-proxy", "nan", "difference-at-threshold", "difference-below"])
def test_thresholds_of_proxy_and_correlation(planted_pipeline, settings, proxies, correlations):
    pipeline = planted_pipeline()
    run(pipeline, **settings)
    found = [i for i in pipeline.issues if i.name == "proxy_issue"]
    assert len(found) == proxies
    if proxies:
        assert {i.measure_value for i in found} == {-0.6}
    if correlations is not None:
        assert len([i for i in pipeline.issues if i.name == "correlation_issue"]) == correlations
    aggregates = [a for a in pipeline.aggregate_issues if a.name == "proxy_issue"]
    assert [a.measure.__name__ for a in aggregates] == ["fixed"]  # one aggregate per measure name


def test_no_segments_leaves_empty_tables_with_their_columns(planted_pipeline):
    pipeline = planted_pipeline(segment_bias_metrics={})
    pipeline.store.segment_masks, pipeline.store.segment_business_rules = {}, {}
    pipeline.store.sampling_json = "stale"
    store = run(pipeline)
    assert [(a.name, a.total_issues_tested) for a in pipeline.aggregate_issues] == [(name, 0) for name in FIXED]
    assert not pipeline.segments and not pipeline.issues
    assert list(store.sampling_dataframe_clean.columns) == protected_stats.SAMPLING_COLUMNS
    assert list(store.proxy_dataframe_clean.columns) == protected_stats.PROXY_COLUMNS + ["rank_proxy"]
    assert list(store.corr_dataframe_clean.columns) == protected_stats.CORR_COLUMNS + ["rank_corr_diff"]
    assert list(store.issues_dataframe_final.columns) == ["segment", "issue", "features"]
    assert store.issues_dataframe_final.empty and store.issues_summary.empty
    assert json.loads(store.sampling_json) == {"columns": protected_stats.SAMPLING_COLUMNS, "index": [], "data": []}
    assert json.loads(store.issues__summary_json) == []


def test_validation_split_when_there_are_no_training_rows(planted_pipeline, monkeypatch):
    pipeline = planted_pipeline()
    dataset = pipeline.store.dataset
    monkeypatch.setattr(type(dataset), "number_of_training_samples", property(lambda self: 0))
    pipeline.store.segment_masks = {0: np.ones(10, dtype=bool)}
    pipeline.store.segment_business_rules = {0: "all"}
    pipeline.store.segment_bias_metrics = {0: 0.0}
    store = run(pipeline, group_threshold=10)
    assert store.sampling_dataframe_clean["group_volume"].tolist() == [10]


def test_missing_inputs_fail_after_the_thresholds_are_recorded(planted_pipeline):
    pipeline = planted_pipeline()
    del pipeline.store.segment_bias_metrics
    with pytest.raises(AttributeError, match="segment_bias_metrics"):
        run(pipeline)
    assert len(pipeline.store.thresholds) == 8 and len(pipeline.segments) == 1
    pipeline = planted_pipeline()
    pipeline.store.segment_masks = {0: np.ones(3, dtype=bool)}
    pipeline.store.segment_business_rules = {0: "short"}
    with pytest.raises(IndexError):
        run(pipeline)
    with pytest.raises(ValueError, match="lower threshold cannot be greater"):
        run(planted_pipeline(), group_threshold=500, proxy_threshold=-0.1)


class _Dataset:
    def __init__(self, protected, target, categorical_target=True):
        self.continuous_features, self.categorical_features = ("c",), ("k",)
        self.protected_training, self.target, self.target_categorical = protected, target, categorical_target


class _Store:
    def __init__(self, dataset, measure_dict=None):
        self.dataset = dataset
        if measure_dict is not None:
            self.measure_dict = measure_dict


@pytest.mark.parametrize("protected, target, categorical_target, measure_dict, want", [
    ([0, 1, 1], [0, 1], True, None, {"c": (pointbiserial, pointbiserial), "k": (cramersv, cramersv),
                                      "other": (cramersv, pointbiserial)}),
    ([], [0, 1, 2], True, None, {"c": (pointbiserial, rankbiserial), "k": (cramersv, cramersv)}),
    (["a", "b", "c"], [1], True, None, {"c": (rankbiserial, rankbiserial)}),
    ([0, 1], [0.5, 1.5], False, None, {"c": (pointbiserial, pearsons), "k": (cramersv, rankbiserial),
                                        "other": (cramersv, rankbiserial)}),
    ([0, 1], [0, 1], True, {"proxy": {"c": epsilonSquare}, "correlation": {}},
     {"c": (epsilonSquare, pointbiserial), "k": (cramersv, cramersv)}),
], ids=["binary", "three-classes", "three-groups", "continuous-target", "measure-dict"])
def test_measure_choice(protected, target, categorical_target, measure_dict, want):
    step = ProtectedStatsStep()
    proxy, correlation = protected_stats.measure_choosers(
        step, _Store(_Dataset(protected, target, categorical_target), measure_dict))
    assert {name: (proxy(name), correlation(name)) for name in want} == want


def _stored_order(table, json_text):
    """The stored rows as (row label, segment, feature), checking that the JSON text holds them in that order."""
    rows = list(zip(table.index, table["segment"], table["feature_name"]))
    split = json.loads(json_text)
    assert [(label, row[0], row[1]) for label, row in zip(split["index"], split["data"])] == rows
    return rows


def test_proxy_and_correlation_tables_are_stored_in_their_sorted_order(planted_pipeline):
    pipeline = planted_pipeline()
    tie, missing = constant(0.3, "tie"), constant(np.nan, "missing")
    chosen = {"region": tie, "effort": tie, "age": missing}  # occupation keeps its own measure
    pipeline.store.measure_dict = {"proxy": dict(chosen), "correlation": dict(chosen)}
    store = run(pipeline, group_threshold=100)  # segment 3 ("west", 60 rows) is left out of both
    produced = [(s, f) for s in range(4) for f in FEATURES]  # the order the rows are made in, as row labels

    proxy = store.proxy_dataframe_clean.set_index("feature_name", drop=False)
    value = {(s, f): proxy.loc[proxy["segment"] == s, "correlation"][f] for s in range(3) for f in FEATURES}
    # by segment ascending, then the largest correlation first, ties in the order made, NaN last
    expected = sorted(((produced.index((s, f)), s, f) for s in range(3) for f in FEATURES),
                      key=lambda row: (row[1], np.isnan(value[row[1:]]), -np.nan_to_num(value[row[1:]]), row[0]))
    assert _stored_order(store.proxy_dataframe_clean, store.proxy_json) == expected
    assert [f for _, s, f in expected if s == 0][-1] == "age" and value[(0, "region")] == value[(0, "effort")]

    corr = store.corr_dataframe_clean.set_index("feature_name", drop=False)
    difference = {(s, f): corr.loc[corr["segment"] == s, "correlation_difference"][f]
                  for s in range(3) for f in FEATURES}
    # by segment descending, then the smallest difference first, ties in the order made, NaN last
    expected = sorted(((produced.index((s, f)), s, f) for s in range(3) for f in FEATURES),
                      key=lambda row: (-row[1], np.isnan(difference[row[1:]]),
                                       np.nan_to_num(difference[row[1:]]), row[0]))
    rows = _stored_order(store.corr_dataframe_clean, store.corr_json)
    assert rows == expected
    assert difference[(2, "region")] == difference[(2, "effort")] == 0 and rows[0][1:] == (2, "region")


def test_of_the_two_skews_only_the_privileged_groups_advantage_enters_the_issue_table(planted_pipeline):
    pipeline = planted_pipeline()
    store = pipeline.store
    target, group = store.dataset.target_training, store.dataset.protected_training
    few = np.arange(len(target)) % 10 == 0

    def favouring(favoured):
        # every row of the favoured group, and of the other its negatives and a tenth of its positives
        return (group == favoured) | (target == 0) | few

    store.segment_masks = {"privileged favoured": favouring(1), "unprivileged favoured": favouring(0)}
    store.segment_business_rules = {label: label for label in store.segment_masks}
    store.segment_bias_metrics = {label: 0.0 for label in store.segment_masks}
    run(pipeline, group_threshold=0)
    skews = [(i.name, i.segment) for i in pipeline.issues if i.name.startswith("skewed")]
    assert skews == [("skewed_unpriv_sample", "privileged favoured"), ("skewed_priv_sample", "unprivileged favoured")]
    assert store.sampling_dataframe_clean["sample_issue3"].tolist() == ["skewed_unpriv_sample", "skewed_priv_sample"]
    table = store.issues_dataframe_final
    skewed = table.loc[table["issue"].isin(["skewed_priv_sample", "skewed_unpriv_sample"])]
    assert skewed[["segment", "issue"]].values.tolist() == [["privileged favoured", "skewed_unpriv_sample"]]
    assert "skewed_priv_sample" not in set(store.issues_summary["issue"])
