import logging
import math

import numpy as np
import pytest

from kavo import metrics as kavo_metrics
from kavo.pipeline import Pipeline
from kavo.pipelines.identify_metric_issues_pipeline import TestMetricIssue
from kavo.store import Store

NAN = math.nan


def accuracy(**kwargs):
    return {}


def recall(**kwargs):
    return {}


class FakeDataset:
    number_of_validation_samples = 4


def run_step(metrics, issue_storage_limit=10000, store=None, **step_arguments):
    pipeline = Pipeline(name="scan", store=store or Store(), issue_storage_limit=issue_storage_limit)
    pipeline.store.dataset = FakeDataset()
    pipeline.store.metrics = metrics
    step_arguments.setdefault("threshold_interval", (0.5, 1.0))
    step_arguments.setdefault("metrics_list", [accuracy, recall])
    TestMetricIssue(**step_arguments).execute(logging.getLogger("t"), pipeline)
    return pipeline


def counts(pipeline):
    return {a.name: (a.total_issues_tested, a.issues_found) for a in pipeline.get_aggregate_issues()}


@pytest.mark.parametrize(
    "value, ignore_lower, ignore_upper, issue, expected_counts",
    [
        (0.5, False, False, None, {"accuracy_below_threshold": (1, 0), "accuracy_above_threshold": (1, 0)}),
        (1.0, False, False, None, {"accuracy_below_threshold": (1, 0), "accuracy_above_threshold": (1, 0)}),
        (0.42, False, False, "accuracy_below_threshold",
         {"accuracy_below_threshold": (1, 1), "accuracy_above_threshold": (1, 0)}),
        (1.2, False, False, "accuracy_above_threshold",
         {"accuracy_below_threshold": (1, 0), "accuracy_above_threshold": (1, 1)}),
        (0.42, True, False, None, {"accuracy_above_threshold": (1, 0)}),
        (1.2, False, True, None, {"accuracy_below_threshold": (1, 0)}),
        (0.42, False, True, "accuracy_below_threshold", {"accuracy_below_threshold": (1, 1)}),
        # A metric that cannot be computed fails on the side that is tested, above when both are.
        (NAN, False, False, "accuracy_above_threshold",
         {"accuracy_below_threshold": (1, 0), "accuracy_above_threshold": (1, 1)}),
        (NAN, True, False, "accuracy_above_threshold", {"accuracy_above_threshold": (1, 1)}),
        (NAN, False, True, "accuracy_below_threshold", {"accuracy_below_threshold": (1, 1)}),
        # Both sides ignored: nothing is tested, so nothing can fail.
        (0.1, True, True, None, {}),
    ],
)
def test_threshold_classification(value, ignore_lower, ignore_upper, issue, expected_counts):
    pipeline = run_step({"accuracy": value}, ignore_lower_threshold=ignore_lower, ignore_upper_threshold=ignore_upper)
    issues = pipeline.get_issues_output()
    assert [i.name for i in issues] == ([issue] if issue else [])
    assert counts(pipeline) == expected_counts
    if issue:
        assert issues[0].metric is accuracy and issues[0].segment == "all"
        assert issues[0].threshold == (0.5, 1.0)
        assert issues[0].metric_value == value or math.isnan(value) and math.isnan(issues[0].metric_value)
        assert pipeline.store.issues_summary.to_dict("records") == [
            {"issue": issue, "feature": None, "metric": "accuracy", "segment": ["all"]}
        ]


@pytest.mark.parametrize(
    "value, ignored, tested, bounds",
    [
        (0.42, "lower", "accuracy_above_threshold", "Min threshold = 0.42, Max threshold = 1.0"),
        (NAN, "lower", "accuracy_above_threshold", "Min threshold = nan, Max threshold = 1.0"),
        (1.2, "upper", "accuracy_below_threshold", "Min threshold = 0.5, Max threshold = 1.2"),
    ],
)
def test_widened_bounds_are_logged_but_never_stored(caplog, value, ignored, tested, bounds):
    with caplog.at_level(logging.INFO):
        pipeline = run_step({"accuracy": value}, **{f"ignore_{ignored}_threshold": True})
    assert f"Threshold issues ['{tested}']" in caplog.text
    assert bounds in caplog.text
    assert pipeline.get_aggregate_issues()[0].threshold == (0.5, 1.0)


def test_threshold_lookup_only_changes_its_own_metric():
    pipeline = run_step({"accuracy": 0.3, "recall": 0.3}, threshold_lookup={"accuracy": (0.0, 1.0), "other": (0.9, 1.0)})
    assert [i.name for i in pipeline.get_issues_output()] == ["recall_below_threshold"]
    assert [a.threshold for a in pipeline.get_aggregate_issues()] == [(0.0, 1.0), (0.0, 1.0), (0.5, 1.0), (0.5, 1.0)]


def test_no_metrics_still_adds_the_global_segment_and_an_empty_summary():
    pipeline = run_step({})
    assert pipeline.get_issues_output() == [] and pipeline.get_aggregate_issues() == []
    assert list(pipeline.store.issues_summary.columns) == ["issue", "feature", "metric", "segment"]
    assert pipeline.store.issues_summary.empty
    (segment,) = pipeline.get_segments()
    assert (segment.name, segment.business_rule, segment.tags) == ("all", "all", {"accuracy", "recall"})
    assert (segment.is_global, segment.number_of_samples) == (False, 0)
    np.testing.assert_array_equal(pipeline.store.segment_masks["all"], np.ones(4, dtype=bool))
    assert pipeline.store.segment_masks["all"].dtype == bool
    assert pipeline.store.segment_business_rules == {"all": "all"}


def test_store_segments_are_kept_and_merged_by_rule():
    store = Store()
    store.segment_masks = {"all": np.array([True, False, True, True]), "a": np.ones(4, bool), "b": np.ones(4, bool)}
    store.segment_business_rules = {"all": "mine", "a": "x > 1", "b": "x > 1"}
    pipeline = run_step({"accuracy": 0.1}, store=store)
    assert [(s.name, s.business_rule) for s in pipeline.get_segments()] == [("all", "mine"), ("a", "x > 1")]
    assert store.segment_masks["all"].tolist() == [True, False, True, True]
    assert [i.segment for i in pipeline.get_issues_output()] == ["all"]


def test_issue_limit_drops_issues_but_every_failure_is_counted():
    pipeline = run_step({"accuracy": 0.1, "recall": 0.2}, issue_storage_limit=1)
    assert len(pipeline.get_issues_output()) == 1
    assert len(pipeline.store.issues_summary) == 2
    assert counts(pipeline)["recall_below_threshold"] == (1, 1)


def _hint(name, side):
    return f'; set its {side} bound with thresholds={{"{name}": (lower, upper)}}'


@pytest.mark.parametrize(
    "metric, interval, ignored, warnings, issues",
    [
        (kavo_metrics.demographic_parity, (0, 10), "lower",
         ["demographic_parity: its value lies between 0.0 and 1.0, so it is never above the threshold 10"
          + _hint("demographic_parity", "upper")], []),
        (kavo_metrics.accuracy, (80, 100), "upper",
         ["accuracy: its value lies between 0.0 and 1.0, so it is always below the threshold 80"
          + _hint("accuracy", "lower")], ["accuracy_below_threshold"]),
        (kavo_metrics.true_pos_rate, (-0.5, -0.2), None,
         ["true_pos_rate: its value lies between 0.0 and 1.0, so it is never below the threshold -0.5"
          + _hint("true_pos_rate", "lower"),
          "true_pos_rate: its value lies between 0.0 and 1.0, so it is always above the threshold -0.2"
          + _hint("true_pos_rate", "upper")], ["true_pos_rate_above_threshold"]),
        (kavo_metrics.equal_opportunity, (0.0, 1.0), None, [], []),  # the ends of the range itself
        (kavo_metrics.accuracy, (0.8, 100), "upper", [], ["accuracy_below_threshold"]),  # on the untested side
        (kavo_metrics.accuracy, (-np.inf, np.inf), None, [], []),  # no bound
        (accuracy, (80, 100), None, [], ["accuracy_below_threshold"]),  # a metric of the user's: its values unknown
    ],
)
def test_bounds_outside_a_built_in_metric_range_are_warned(caplog, metric, interval, ignored, warnings, issues):
    arguments = {f"ignore_{ignored}_threshold": True} if ignored else {}
    with caplog.at_level(logging.WARNING):
        pipeline = run_step({metric.__name__: 0.5}, metrics_list=[metric], threshold_lookup={metric.__name__: interval},
                            **arguments)
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING] == warnings
    assert [issue.name for issue in pipeline.get_issues_output()] == issues


@pytest.mark.parametrize(
    "metrics, arguments, error",
    [
        ({"unknown": 0.1}, {}, KeyError),
        ({"accuracy": 0.1}, {"threshold_interval": (0.9, 0.1)}, ValueError),
        ({"accuracy": None}, {}, TypeError),
    ],
)
def test_threshold_failures(metrics, arguments, error):
    with pytest.raises(error):
        run_step(metrics, **arguments)
