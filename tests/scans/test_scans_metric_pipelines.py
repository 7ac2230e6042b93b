import logging

import numpy as np
import pandas as pd
import pytest

from kavo.biasparams import BiasParams
from kavo.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
from kavo.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
from kavo.metrics import ACCURACY_METRICS, BIAS_METRICS
from kavo.model import DefaultRandomForestClassifier, Model
from kavo.pipeline import PipelineState
from kavo.pipelines.identify_metric_issues_pipeline import (
    DATA_LEAK_WARNING,
    PROTECTED_COLUMN_WARNING,
    AccuracyMetricsScanPipeline,
    BiasMetricsScanPipeline,
    CalculateAccuracyMetrics,
    CalculateBiasMetrics,
    TestMetricIssue,
)
from kavo.pipelines.steps import FitModelStep
from kavo.store import Store
from sklearn.linear_model import LogisticRegression

PARAMS = BiasParams("group", "a", "b", 1, 0)


def biased_frame(rows=400, seed=3):
    rng = np.random.default_rng(seed)
    group = rng.choice(["a", "b"], rows)
    score = rng.normal(size=rows)
    approved = ((score + np.where(group == "a", 1.0, -1.0)) > 0).astype(int)
    approved[rng.random(rows) < 0.1] ^= 1  # label noise keeps any model below perfect accuracy
    return pd.DataFrame({"score": score, "proxy": np.where(group == "a", 1.0, -1.0) + rng.normal(scale=0.3, size=rows), "group": group, "approved": approved})


@pytest.fixture(scope="module")
def bias_dataset():
    return BiasDatasetBuilder.dataset(biased_frame(), label="approved", bias_params=PARAMS)


@pytest.fixture(scope="module")
def simple_dataset():
    return SimpleDatasetBuilder.dataset(biased_frame().drop(columns="group"), label="approved")


PIPELINES = [AccuracyMetricsScanPipeline, BiasMetricsScanPipeline]


@pytest.mark.parametrize(
    "pipeline_class, arguments, message",
    [
        (AccuracyMetricsScanPipeline, {}, "A AccuracyMetricsScanPipeline object needs a Dataset object to read data from."),
        (BiasMetricsScanPipeline, {}, "A BiasMetricsScanPipeline object needs a Dataset object to read data from."),
        (AccuracyMetricsScanPipeline, {"ignore_lower_threshold": True, "ignore_upper_threshold": True},
         "Both the upper and lower threshold cannot be ignored."),
        (BiasMetricsScanPipeline, {"ignore_lower_threshold": True, "ignore_upper_threshold": True},
         "A BiasMetricsScanPipeline object needs a Dataset object to read data from."),
    ],
)
def test_pipeline_argument_checks_and_their_order(pipeline_class, arguments, message):
    with pytest.raises(ValueError) as error:
        pipeline_class(**arguments)
    assert str(error.value) == message


@pytest.mark.parametrize("pipeline_class", PIPELINES)
def test_pipeline_refuses_both_sides_ignored_with_dataset(pipeline_class, bias_dataset):
    with pytest.raises(ValueError, match="Both the upper and lower threshold cannot be ignored."):
        pipeline_class(dataset=bias_dataset, bias_params=PARAMS, ignore_lower_threshold=True, ignore_upper_threshold=True)


@pytest.mark.parametrize(
    "pipeline_class, tag, type_, calculation, registry",
    [
        (AccuracyMetricsScanPipeline, "scan accuracy metrics pipeline", "accuracy-metrics-issue",
         CalculateAccuracyMetrics, ACCURACY_METRICS),
        (BiasMetricsScanPipeline, "scan bias metrics pipeline", "bias-metrics-issue",
         CalculateBiasMetrics, BIAS_METRICS),
    ],
)
def test_pipeline_defaults_and_steps(pipeline_class, tag, type_, calculation, registry, bias_dataset):
    pipeline = pipeline_class(dataset=bias_dataset, bias_params=PARAMS)
    assert (pipeline.threshold_interval, pipeline.ignore_lower_threshold, pipeline.ignore_upper_threshold) == (
        (0.5, 1.0), True, False)
    assert pipeline.refit is False and isinstance(pipeline.model, DefaultRandomForestClassifier)
    assert pipeline.store.model is None and pipeline.store.tags == [tag]
    assert pipeline.TYPE == type_ and pipeline.name.startswith(type_.title().replace("-", "") + "Pipeline")
    assert pipeline_class.__doc__ == "The Data Pipeline"
    pipeline.init_steps()
    steps = pipeline.steps
    assert [type(step) for step in steps] == [FitModelStep, calculation, TestMetricIssue]
    assert steps[2].metrics_list is registry
    pipeline.init_steps()
    assert pipeline.steps is steps
    assert pipeline.get_model() is pipeline.model and pipeline.get_model_fit() is None


@pytest.fixture(scope="module")
def retained_dataset():
    return BiasDatasetBuilder.dataset(biased_frame(), label="approved", bias_params=PARAMS,
                                      remove_protected_from_features=False)


@pytest.mark.parametrize("pipeline_class", PIPELINES)
@pytest.mark.parametrize(
    "fitted, protected, retained, warnings",
    [
        (False, "group", True, []),
        (False, "group", False, [PROTECTED_COLUMN_WARNING]),  # the builder removed it from the features
        (False, "score", False, []),
        (True, "score", False, [DATA_LEAK_WARNING]),
        (True, "group", False, [DATA_LEAK_WARNING, PROTECTED_COLUMN_WARNING]),
        (False, None, False, [PROTECTED_COLUMN_WARNING]),
    ],
)
def test_pipeline_construction_warnings(caplog, pipeline_class, bias_dataset, retained_dataset, fitted, protected,
                                        retained, warnings):
    model = Model(model_fitted=LogisticRegression()) if fitted else None
    params = PARAMS._replace(protected=protected)
    dataset = retained_dataset if retained else bias_dataset
    with caplog.at_level(logging.WARNING):
        pipeline_class(dataset=dataset, model=model, bias_params=params)
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING] == warnings


def test_pipeline_rejects_an_outside_store(bias_dataset):
    with pytest.raises(TypeError):
        AccuracyMetricsScanPipeline(dataset=bias_dataset, bias_params=PARAMS, store=Store())


def test_accuracy_scan_reports_low_accuracy_when_the_lower_side_is_tested(simple_dataset):
    pipeline = AccuracyMetricsScanPipeline(
        dataset=simple_dataset, bias_params=PARAMS, ignore_lower_threshold=False, ignore_upper_threshold=True,
        threshold_lookup={"accuracy": (0.99, 1.0)},
    )
    pipeline.run()
    assert pipeline.state == PipelineState.COMPLETE
    assert list(pipeline.store.metrics) == ["accuracy", "true_pos_rate", "true_neg_rate"]
    assert pipeline.get_model_fit() is not None
    names = [issue.name for issue in pipeline.get_issues_output()]
    assert "accuracy_below_threshold" in names
    assert pipeline.get_issues_summary()["issue"].tolist() == names


def test_bias_scan_reports_group_difference_above_its_interval(bias_dataset):
    pipeline = BiasMetricsScanPipeline(
        dataset=bias_dataset, bias_params=PARAMS, threshold_lookup={"demographic_parity": (0.0, 0.1)}
    )
    pipeline.run()
    parity = pipeline.store.metrics["demographic_parity"]
    assert parity > 0.1
    assert [issue.name for issue in pipeline.get_issues_output()] == ["demographic_parity_above_threshold"]
    assert all(value != value or value >= 0 for value in pipeline.store.metrics.values())


def test_bias_scan_of_a_dataset_without_protected_attribute_fails_in_the_run(simple_dataset):
    pipeline = BiasMetricsScanPipeline(dataset=simple_dataset, bias_params=PARAMS)
    with pytest.raises(AttributeError):
        pipeline.run()
    assert pipeline.state == PipelineState.FAILED


class StepPipeline:
    """Just enough of a pipeline for one calculation step."""

    def __init__(self, dataset, predictions):
        self.store = Store()
        self.store.dataset = dataset
        self.calls = 0
        self.model = self
        self.predictions = predictions

    def predict(self, x):
        self.calls += 1
        return self.predictions


@pytest.mark.parametrize(
    "step_class, kind",
    [(CalculateAccuracyMetrics, "accuracy"), (CalculateBiasMetrics, "bias")],
)
@pytest.mark.parametrize(
    "arguments, message",
    [
        ({}, "Input feature(s) need to be specified in order to calculate {} metrics."),
        ({"x": np.zeros((0, 1))}, "Output labels/values need to be specified in order to calculate {} metrics."),
    ],
)
def test_calculation_step_requires_features_then_labels(step_class, kind, arguments, message):
    with pytest.raises(ValueError) as error:
        step_class(**arguments)
    assert str(error.value) == message.format(kind)


def test_calculation_step_accepts_empty_data_and_binds_positionally():
    step = CalculateAccuracyMetrics(["accuracy"], pd.DataFrame(), None, np.array([]))
    assert step.metric_filter == ["accuracy"] and step.pred is None and step.bias_params is None


@pytest.mark.parametrize(
    "metric_filter, keys",
    [
        (None, ["accuracy", "true_pos_rate", "true_neg_rate"]),
        (["true_neg_rate", "accuracy"], ["accuracy", "true_neg_rate"]),
        ([], []),
        (["nothing"], []),
    ],
)
def test_accuracy_step_selects_metrics_in_registry_order(caplog, bias_dataset, metric_filter, keys):
    x, y = bias_dataset.features_validation, bias_dataset.target_validation
    pipeline = StepPipeline(bias_dataset, y)
    step = CalculateAccuracyMetrics(metric_filter=metric_filter, x=x, label=y, bias_params=PARAMS)
    with caplog.at_level(logging.INFO):
        step.execute(logging.getLogger("t"), pipeline)
        step.execute(logging.getLogger("t"), pipeline)
    assert list(pipeline.store.metrics) == keys
    assert pipeline.calls == 1
    assert "Computed acurracy metrics for the dataset " + str(pipeline.store.metrics) in caplog.text


def test_metric_registered_later_counts_and_a_broken_metric_leaves_the_store(bias_dataset):
    x, y = bias_dataset.features_validation, bias_dataset.target_validation
    pipeline = StepPipeline(bias_dataset, y)
    step = CalculateAccuracyMetrics(x=x, label=y, bias_params=PARAMS)
    step.execute(logging.getLogger("t"), pipeline)
    before = pipeline.store.metrics

    def broken(**kwargs):
        return {"other_name": 1.0}

    ACCURACY_METRICS.append(broken)
    try:
        with pytest.raises(KeyError):
            step.execute(logging.getLogger("t"), pipeline)
    finally:
        ACCURACY_METRICS.remove(broken)
    assert pipeline.store.metrics is before


def test_bias_step_stores_absolute_differences_symmetric_in_the_groups(bias_dataset):
    x, y = bias_dataset.features_validation, bias_dataset.target_validation
    protected = np.asarray(bias_dataset.protected_validation)
    predictions = ((protected == "a") | (np.arange(len(y)) % 4 == 0)).astype(int)
    share_a = predictions[protected == "a"].mean()
    share_b = predictions[protected == "b"].mean()
    for params in (PARAMS, PARAMS._replace(privileged="b", unprivileged="a")):
        pipeline = StepPipeline(bias_dataset, predictions)
        CalculateBiasMetrics(metric_filter=["demographic_parity"], x=x, label=y, bias_params=params).execute(
            logging.getLogger("t"), pipeline
        )
        assert pipeline.store.metrics == {"demographic_parity": pytest.approx(abs(share_a - share_b))}
