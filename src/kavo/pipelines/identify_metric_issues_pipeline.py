import functools
import math
from typing import Callable, List, Tuple

import numpy as np
import pandas as pd

from kavo.biasparams import BiasParams
from kavo.datasets import AbstractDataset
from kavo.metrics import (
    ACCURACY_METRICS,
    BIAS_METRICS,
    GroupComparison,
    feature_rows_named,
    reads_feature_rows,
    value_range,
)
from kavo.model import DefaultRandomForestClassifier, Model
from kavo.pipeline import Pipeline, Step
from kavo.pipeline_output import IssueAggregate, IssueBuilder, SegmentBuilder
from kavo.pipelines.scan_predictions import (
    came_fitted, features_kept_for_scan, predict_validation, prediction_array, split_features)
from kavo.pipelines.steps import FitModelStep
from kavo.store import Store
from kavo.times import matrix_with_times
from kavo.utils import quoted_names

GLOBAL_SEGMENT = "all"
NO_ISSUE = "no issue"
SUMMARY_COLUMNS = ["issue", "feature", "metric", "segment"]

DATA_LEAK_WARNING = (
    "Warning: potential data leak. You are evaluating a fitted model. If you use the same dataset that you "
    "used to train the model and you pass on just the training/validation/test split without passing on "
    "which was your validation dataset when you fitted the model, some observations that were previously "
    "in train can now be in test - which can skew your results"
)
PROTECTED_COLUMN_WARNING = (
    "Kavo removed the column encoding the protected attribute values from the dataset. The models are "
    "fitted and metrics are computed on a dataset without the protected attribute column. The protected "
    "attribute values can be found in the protected_train or protected_valid fields of each dataset"
)
BOTH_SIDES_IGNORED = "Both the upper and lower threshold cannot be ignored."


def _is_nan(value) -> bool:
    return value != value


def _warn_if_outside_range(log, metric, interval, upper: bool) -> None:
    """One WARNING where the tested bound lies outside the values of a built-in metric: its test then never fails,
    or always does. An infinite bound is no bound."""
    bound = interval[1] if upper else interval[0]
    span = value_range(metric)
    if span is None or not isinstance(bound, (int, float, np.number)) or not math.isfinite(bound):
        return
    lowest, highest = span
    if lowest <= bound <= highest:
        return
    never = bound > highest if upper else bound < lowest
    side, word = ("upper", "above") if upper else ("lower", "below")
    name = metric.__name__
    log.warning(f"{name}: its value lies between {lowest} and {highest}, so it is {'never' if never else 'always'} "
                f'{word} the threshold {bound}; set its {side} bound with thresholds={{"{name}": (lower, upper)}}')


class TestMetricIssue(Step):
    __test__ = False  # not a pytest test class despite its name

    def __init__(
        self,
        threshold_interval: Tuple[float, float],
        threshold_lookup: dict = None,
        metrics_list: List[Callable] = None,
        ignore_lower_threshold: bool = False,
        ignore_upper_threshold: bool = False,
    ):
        self.threshold_interval = threshold_interval
        self.metrics_list = metrics_list
        self.threshold_lookup = threshold_lookup if threshold_lookup else {}
        self.ignore_lower_threshold = ignore_lower_threshold
        self.ignore_upper_threshold = ignore_upper_threshold

    def execute(self, log, pipeline, **kwargs):
        issues = []
        issue_builder = IssueBuilder()
        store = pipeline.store
        dataset = store.dataset
        metrics_lookup = {metric.__name__: metric for metric in self.metrics_list}
        self._add_segments(pipeline, dataset, metrics_lookup)

        issue_aggregate = {}
        for metric_name, value in store.metrics.items():
            interval = self.threshold_lookup.get(metric_name, self.threshold_interval)
            min_threshold, max_threshold = interval
            below = f"{metric_name}_below_threshold"
            above = f"{metric_name}_above_threshold"
            tested = []
            if not self.ignore_lower_threshold:
                tested.append(below)
            if not self.ignore_upper_threshold:
                tested.append(above)
            log.info("Threshold issues " + str(tested))
            for upper, issue_name in ((False, below), (True, above)):
                if issue_name in tested:
                    _warn_if_outside_range(log, metrics_lookup[metric_name], interval, upper)
            for issue_name in tested:
                issue_aggregate[issue_name] = IssueAggregate(
                    name=issue_name, metric=metrics_lookup[metric_name], threshold=interval
                )
            # An ignored side is widened to the value itself, so it can never fail.
            if self.ignore_lower_threshold:
                min_threshold, max_threshold = min(value, interval[0]), interval[1]
            if self.ignore_upper_threshold:
                min_threshold, max_threshold = interval[0], max(value, interval[1])
            log.info(f"Min threshold = {min_threshold}, Max threshold = {max_threshold}")

            issue = self._classify(value, min_threshold, max_threshold, below, above, tested)
            if issue == NO_ISSUE:
                for issue_name in tested:
                    issue_aggregate[issue_name].add_issue_tested()
                continue
            issues.append({"issue": issue, "feature": None, "metric": metric_name, "segment": [GLOBAL_SEGMENT]})
            found = (
                issue_builder.reset()
                .add_issue_name(issue)
                .add_metric(metrics_lookup[metric_name], value)
                .add_segment(GLOBAL_SEGMENT)
                .add_threshold(issue_aggregate[issue].threshold)
                .build()
            )
            pipeline.add_issue(found)
            for issue_name in tested:
                if issue_name == issue:
                    issue_aggregate[issue_name].add_issue_found(found)
                else:
                    issue_aggregate[issue_name].add_issue_tested()

        for aggregate in issue_aggregate.values():
            pipeline.add_aggregate_issue(aggregate)
        store.issues_summary = pd.DataFrame(issues) if issues else pd.DataFrame(columns=SUMMARY_COLUMNS)

    @staticmethod
    def _classify(value, min_threshold, max_threshold, below, above, tested):
        if _is_nan(value):
            # A metric that cannot be computed fails its test: above the interval, or below it
            # when only the lower side is tested.
            return above if above in tested else below if below in tested else NO_ISSUE
        if min_threshold <= value <= max_threshold:
            return NO_ISSUE
        issue = below if min_threshold > value else above
        return issue if issue in tested else NO_ISSUE

    @staticmethod
    def _add_segments(pipeline, dataset, metrics_lookup):
        store = pipeline.store
        if not hasattr(store, "segment_masks"):
            store.segment_masks = {}
            store.segment_business_rules = {}
        if GLOBAL_SEGMENT not in store.segment_masks:
            store.segment_masks[GLOBAL_SEGMENT] = np.ones(dataset.number_of_validation_samples, dtype=bool)
            store.segment_business_rules[GLOBAL_SEGMENT] = GLOBAL_SEGMENT
        segment_builder = SegmentBuilder()
        for label, mask in store.segment_masks.items():
            segment = (
                segment_builder.reset()
                .add_name(label)
                .add_tag(set(metrics_lookup))
                .add_business_rule(store.segment_business_rules[label])
                .add_mask(mask)
                .build()
            )
            pipeline.add_segment(segment)


def _select_metrics(registry: List[Callable], metric_filter) -> List[Callable]:
    if metric_filter is None:
        return registry
    return [metric for metric in registry if metric.__name__ in metric_filter]


def threshold_scan_predictions(model, dataset):
    """The model's predictions of the validation rows as the threshold scans make them, once per scan; a feature
    matrix made for them is kept for the metrics that read it."""
    return predict_validation(model, dataset, functools.partial(features_kept_for_scan, dataset, "validation"))


class _CalculateMetrics(Step):
    """Computes one registry's metrics of `x` into the store's `metrics`, one value per metric name."""

    KIND = ""
    REGISTRY = None

    def __init__(self, metric_filter: List[str] = None, x=None, pred=None, label=None, bias_params: BiasParams = None,
                 validation_of: AbstractDataset = None):
        self.x = x
        self.pred = pred
        self.label = label
        self.bias_params = bias_params
        self.metric_filter = metric_filter
        # the dataset whose validation rows x holds: the model may then read them from their typed columns, and
        # without x their feature matrix is made only where it is read
        self.validation_of = validation_of
        if x is None and validation_of is None:
            raise ValueError(f"Input feature(s) need to be specified in order to calculate {self.KIND} metrics.")
        if label is None:
            raise ValueError(f"Output labels/values need to be specified in order to calculate {self.KIND} metrics.")

    def execute(self, log, pipeline, **kwargs):
        rows = functools.cache(self._feature_rows)
        if self.pred is None:
            self.pred = self._predictions(pipeline.model, rows)
        self.metrics = _select_metrics(self.REGISTRY, self.metric_filter)
        # the metrics read a date as its time, as the segment trees do
        data = matrix_with_times(rows()) if self.x is not None or any(map(reads_feature_rows, self.metrics)) else None
        values = {}
        for metric in self.metrics:
            values[metric.__name__] = self._value(metric, pipeline, data)
        # Published only once every metric is computed, so a failing metric leaves the store as it was.
        pipeline.store.metrics = values
        self._log_result(log, pipeline.store.metrics)
        self._warn_undefined(log, values)

    def _warn_undefined(self, log, values) -> None:
        """One WARNING naming the metrics the rows leave undefined (NaN), which then fail their tests."""
        undefined = [name for name, value in values.items() if _is_nan(value)]
        if not undefined:
            return
        rows = len(self.label)
        where = "the validation split" if self.x is None else "the rows given"
        log.warning(
            f"{quoted_names(undefined)} {'is' if len(undefined) == 1 else 'are'} not defined (NaN) on {where} of "
            f"{rows} row{'' if rows == 1 else 's'}: too few rows of the outcome classes or groups "
            f"{'it counts' if len(undefined) == 1 else 'they count'}, so the scan reports "
            f"{'it' if len(undefined) == 1 else 'them'} as failing. Give the dataset more validation rows "
            "(train_valid_test_splits).")

    def _feature_rows(self):
        return split_features(self.validation_of, "validation") if self.x is None else self.x

    def _predictions(self, model, rows):
        """The model's predictions of x; of a dataset's validation rows as the metric scans predict them (from
        their typed columns, where the model reads those), once per scan."""
        if self.validation_of is None:
            return prediction_array(model.predict(rows()))
        return predict_validation(model, self.validation_of, rows)


class CalculateAccuracyMetrics(_CalculateMetrics):
    KIND = "accuracy"
    REGISTRY = ACCURACY_METRICS

    def _value(self, metric, pipeline, data):
        result = metric(
            data=data,
            pred=self.pred,
            label=self.label,
            positive_outcome_label=self.bias_params.positive_outcome_label,
            negative_outcome_label=self.bias_params.negative_outcome_label,
            protected=None,
            privileged=None,
            unprivileged=None,
        )
        return result[metric.__name__]

    @staticmethod
    def _log_result(log, metrics):
        log.info("Computed acurracy metrics for the dataset " + str(metrics))


class CalculateBiasMetrics(_CalculateMetrics):
    KIND = "bias"
    REGISTRY = BIAS_METRICS

    def execute(self, log, pipeline, **kwargs):
        self._groups = None
        # The rows are the validation split's features: messages about them name its columns.
        with feature_rows_named(pipeline.store.dataset.feature_names):
            super().execute(log, pipeline, **kwargs)

    def _value(self, metric, pipeline, data):
        # One comparison per run: the built-in metrics share a single count of both groups.
        if self._groups is None:
            self._groups = GroupComparison(
                pred=self.pred,
                label=self.label,
                protected=pipeline.store.dataset.protected_validation,
                data=data,
                privileged=self.bias_params.privileged,
                unprivileged=self.bias_params.unprivileged,
                positive_outcome_label=self.bias_params.positive_outcome_label,
                negative_outcome_label=self.bias_params.negative_outcome_label,
            )
        return abs(self._groups.diff(metric)[metric.__name__])

    @staticmethod
    def _log_result(log, metrics):
        log.info("Computed bias metrics for the dataset")


class _MetricsScanPipeline(Pipeline):
    """Fits the model, computes one registry's metrics on the validation split and tests them."""

    TAG = ""
    CALCULATION_STEP = None
    REGISTRY = None

    def __init__(
        self,
        dataset: AbstractDataset = None,
        model: Model = None,
        refit: bool = False,
        bias_params: BiasParams = None,
        threshold_lower: float = 0.5,
        threshold_upper: float = 1.0,
        ignore_lower_threshold: bool = True,
        ignore_upper_threshold: bool = False,
        metric_filter: List[str] = None,
        threshold_lookup: dict = None,
        **kwargs,
    ):
        self._check_arguments(dataset, ignore_lower_threshold, ignore_upper_threshold)
        self.model = model if model else DefaultRandomForestClassifier()
        self.metric_filter = metric_filter
        store = Store()
        self.threshold_lookup = threshold_lookup
        store.dataset = dataset
        store.bias_params = bias_params
        self.refit = refit
        self.threshold_interval = (threshold_lower, threshold_upper)
        self.ignore_lower_threshold = ignore_lower_threshold
        self.ignore_upper_threshold = ignore_upper_threshold
        store.model = model
        super().__init__(store=store, **kwargs)
        self.add_tag(self.TAG)
        if came_fitted(self.model):
            self.log.warning(DATA_LEAK_WARNING)
        if bias_params.protected not in dataset.feature_names:
            self.log.warning(PROTECTED_COLUMN_WARNING)

    def _check_arguments(self, dataset, ignore_lower_threshold, ignore_upper_threshold):
        raise NotImplementedError

    def _check_dataset(self, dataset):
        if not dataset:
            raise ValueError(f"A {type(self).__name__} object needs a Dataset object to read data from.")

    @staticmethod
    def _check_sides(ignore_lower_threshold, ignore_upper_threshold):
        if ignore_lower_threshold and ignore_upper_threshold:
            raise ValueError(BOTH_SIDES_IGNORED)

    def init_steps(self):
        if self.steps:
            return
        dataset = self.store.dataset
        self.steps = [
            # the training rows are read only when a fit is due: a fitted model needs no copy of them
            FitModelStep(refit=self.refit),
            self.CALCULATION_STEP(
                metric_filter=self.metric_filter,
                pred=None,
                label=dataset.target_validation,
                bias_params=self.store.bias_params,
                validation_of=dataset,
            ),
            TestMetricIssue(
                threshold_interval=self.threshold_interval,
                threshold_lookup=self.threshold_lookup,
                ignore_lower_threshold=self.ignore_lower_threshold,
                ignore_upper_threshold=self.ignore_upper_threshold,
                metrics_list=self.REGISTRY,
            ),
        ]

    def get_model_architecture(self):
        """Return the model's architecture"""
        return self.model.model_architecture

    def get_model_fit(self):
        """Return the model's fit"""
        return self.model.model_fitted

    def get_model(self) -> Model:
        """Get the model from the pipeline"""
        return self.model

    def get_issues_summary(self):
        return self.store.issues_summary


class AccuracyMetricsScanPipeline(_MetricsScanPipeline):
    """The Data Pipeline"""

    TYPE = "accuracy-metrics-issue"
    TAG = "scan accuracy metrics pipeline"
    CALCULATION_STEP = CalculateAccuracyMetrics
    REGISTRY = ACCURACY_METRICS

    def _check_arguments(self, dataset, ignore_lower_threshold, ignore_upper_threshold):
        self._check_sides(ignore_lower_threshold, ignore_upper_threshold)
        self._check_dataset(dataset)


class BiasMetricsScanPipeline(_MetricsScanPipeline):
    """The Data Pipeline"""

    TYPE = "bias-metrics-issue"
    TAG = "scan bias metrics pipeline"
    CALCULATION_STEP = CalculateBiasMetrics
    REGISTRY = BIAS_METRICS

    def _check_arguments(self, dataset, ignore_lower_threshold, ignore_upper_threshold):
        self._check_dataset(dataset)
        self._check_sides(ignore_lower_threshold, ignore_upper_threshold)
