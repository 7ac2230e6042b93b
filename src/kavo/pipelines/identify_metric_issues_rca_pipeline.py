from typing import Callable, Dict, List, Tuple

import numpy as np
import pandas as pd

from kavo import metrics
from kavo.algorithms import KavoMetricDecisionTree
from kavo.column_labels import sorted_labels
from kavo.algorithms.tree_tables import tree_table
from kavo.biasparams import BiasParams
from kavo.datasets import AbstractDataset, BiasDataset
from kavo.datasets.columns import dates_boxed_once
from kavo.metrics import ACCURACY_METRICS, BIAS_METRICS
from kavo.model import Model
from kavo.pipeline import Pipeline, Step
from kavo.pipeline_output import IssueAggregate, IssueBuilder, SegmentBuilder
from kavo.pipelines.scan_predictions import fit_on_training_rows, predict_validation, validation_columns
from kavo.store import Store

_SIDES = {False: ("below", "below_threshold", 0), True: ("above", "above_threshold", 1)}


def _warn_if_never_crossed(log, metric, difference: bool, maximize: bool, bound) -> None:
    """One WARNING where no value of a built-in metric can pass the bound tested."""
    span = metrics.value_range(metric, difference)
    if span is None or not isinstance(bound, (int, float, np.number)):
        return
    what = "a difference of two rates" if difference else "a rate"
    limit = span[1] if maximize else span[0]
    if (bound < limit) if maximize else (bound > limit):
        return
    word, side = ("exceeds", "upper") if maximize else ("falls below", "lower")
    name = metric.__name__
    log.warning('{}: {} never {} {}, so no segment can be found {} the threshold {}; set its {} bound with '
                'thresholds={{"{}": (lower, upper)}}'.format(name, what, word, limit, _SIDES[maximize][0], bound,
                                                            side, name))


def metric_tree_predictions(model, dataset):
    """The model's predictions of the validation rows as the metric trees are given them: from the typed table
    the trees read, once per scan."""
    features, _ = validation_columns(dataset)
    # the matrix of the table's cells, each date boxed once rather than once per cell
    return predict_validation(model, dataset, lambda: dates_boxed_once(features).to_numpy())


class AbstractMetricsSegmentsStep(Step):
    def __init__(
        self,
        model: Model,
        dataset: AbstractDataset,
        bias_params: BiasParams = None,
        min_segment_size: int = None,
        max_tree_depth: int = 5,
        threshold_lower: float = 0.5,
        threshold_upper: float = 1.0,
        threshold_lookup: Dict[str, Tuple[float, float]] = None,
        ignore_upper=False,
        ignore_lower=False,
        encoders: dict = None,
        metric_filter: List[str] = None,
        metrics_list: List[Callable] = None,
        use_metric_diff: bool = False,
        find_most_granular: bool = False,
        **kwargs,
    ):
        if dataset is None:
            raise ValueError("A " + type(self).__name__ + " object needs a Dataset object to read data from.")
        if ignore_upper and ignore_lower:
            raise ValueError("Both thresholds cannot be ignored.")
        self.dataset = dataset
        self.threshold_interval = (threshold_lower, threshold_upper)
        self.group_threshold = min_segment_size
        self.model = model
        self.bias_params = bias_params
        self.max_tree_depth = max_tree_depth
        self.threshold_lookup = threshold_lookup
        self.ignore_lower = ignore_lower
        self.ignore_upper = ignore_upper
        self.encoders = encoders
        self.metric_filter = metric_filter
        self.metrics_list = metrics_list
        self.use_metric_diff = use_metric_diff
        self.find_most_granular = find_most_granular

    def execute(self, log, pipeline: Pipeline):
        dataset = self.dataset
        pipeline.add_tag("MetricsSegmentsStep - find metrics below or below a threshold")
        features, _ = validation_columns(dataset)
        features, zones = tree_table(features)  # once for every tree
        labels = pd.DataFrame(dataset.target_validation, columns=[dataset.target_name])
        continuous = sorted_labels(dataset.continuous_features)
        categorical = sorted_labels(set(dataset.feature_names) & set(dataset.categorical_features))
        threshold_set = set()
        if not self.ignore_lower:
            threshold_set.add(False)
        if not self.ignore_upper:
            threshold_set.add(True)
        if self.model is not None and not self.model.isfitted:
            # As the threshold scans do: an unfitted model learns the training split first.
            fit_on_training_rows(self.model, dataset)
        predictions = None  # one answer of the model serves every tree
        segment_builder, issue_builder = SegmentBuilder(), IssueBuilder()
        seg_index = 0
        existing_segments = {}
        for metric in self.metrics_list:
            name = metric.__name__
            if self.metric_filter is not None and name not in self.metric_filter:
                continue
            log.info("Metric = " + name)
            if self.threshold_lookup is not None and name in self.threshold_lookup:
                interval = self.threshold_lookup[name]
            else:
                interval = self.threshold_interval
            for maximize in sorted(threshold_set):
                word, suffix, bound = _SIDES[maximize]
                metric_config = self._tree_config(dataset, categorical, continuous, metric, maximize, interval[bound])
                _warn_if_never_crossed(log, metric, self.use_metric_diff, maximize, interval[bound])
                log.info("Searching for segments " + word + " the threshold " + str(metric_config["threshold"]))
                if predictions is None and self.model is not None:
                    # the matrix of the validation rows is made only for a model that needs it
                    predictions = metric_tree_predictions(self.model, dataset)
                tree = KavoMetricDecisionTree(x=features, y=labels, predictions=predictions, as_matrix=True,
                                              date_zones=zones, **metric_config)
                tree.build_decision_tree()
                valid_segments = tree.get_segments()
                all_segments = tree.get_all_segments(include_segments_below_min=True)
                segment_masks, segment_business_rules = {}, {}
                for rule, mask_and_score in all_segments.items():
                    if rule not in existing_segments:
                        existing_segments[rule] = seg_index
                        seg_index += 1
                    label = existing_segments[rule]
                    segment_masks[label] = mask_and_score
                    segment_business_rules[label] = rule
                issue_name = name + "_RCA_" + suffix
                aggregate = IssueAggregate(name=issue_name, metric=metric)
                aggregate.threshold = interval
                pipeline.add_aggregate_issue(aggregate)
                for label, (mask, _) in segment_masks.items():
                    rule = segment_business_rules[label]
                    segment = (
                        segment_builder.reset().add_name(label).add_tag({name}).add_business_rule(rule)
                        .add_mask(mask).build()
                    )
                    segment_name = pipeline.add_segment(segment)
                    if rule in valid_segments:
                        issue = (
                            issue_builder.reset().add_issue_name(issue_name)
                            .add_metric(metric, valid_segments[rule][1]).add_segment(segment_name)
                            .add_threshold(interval).build()
                        )
                        pipeline.add_issue(issue)
                        aggregate.add_issue_found(issue)
                    else:
                        aggregate.add_issue_tested()

    def _tree_config(self, dataset, categorical, continuous, metric, maximize, threshold):
        params = self.bias_params
        metric_config = {
            "categorical": categorical,
            "continuous": continuous,
            "threshold": threshold,
            "min_samples": self.group_threshold,
            "model": self.model,
            "metric": metric,
            "maximize": maximize,
            "max_depth": self.max_tree_depth,
            "protected": dataset.protected_validation if isinstance(dataset, BiasDataset) else None,
            "positive_outcome_label": None if params is None else params.positive_outcome_label,
            "negative_outcome_label": None if params is None else params.negative_outcome_label,
            "privileged": None if params is None else params.privileged,
            "find_most_granular": self.find_most_granular,
            "use_metric_diff": self.use_metric_diff,
            "unprivileged": None if params is None else params.unprivileged,
        }
        if self.encoders is not None:
            metric_config["encoders"] = self.encoders
        return metric_config


class _MetricsSegmentsStep(AbstractMetricsSegmentsStep):
    """Fixes the metric registry and the scoring mode of the segments step."""

    USE_METRIC_DIFF = False

    @staticmethod
    def registry() -> List[Callable]:
        raise NotImplementedError

    def __init__(
        self,
        model: Model,
        dataset: AbstractDataset,
        bias_params: BiasParams = None,
        min_segment_size: int = None,
        max_tree_depth: int = 5,
        threshold_lower: float = 0.5,
        threshold_upper: float = 1.0,
        threshold_lookup: Dict[str, Tuple[float, float]] = None,
        ignore_upper=False,
        ignore_lower=False,
        encoders: dict = None,
        metric_filter: List[str] = None,
        find_most_granular: bool = False,
        **kwargs,
    ):
        super().__init__(
            model=model,
            dataset=dataset,
            bias_params=bias_params,
            min_segment_size=min_segment_size,
            max_tree_depth=max_tree_depth,
            threshold_lower=threshold_lower,
            threshold_upper=threshold_upper,
            threshold_lookup=threshold_lookup,
            ignore_upper=ignore_upper,
            ignore_lower=ignore_lower,
            encoders=encoders,
            metric_filter=metric_filter,
            metrics_list=self.registry(),
            use_metric_diff=self.USE_METRIC_DIFF,
            find_most_granular=find_most_granular,
        )


class AccuracyMetricsSegmentsStep(_MetricsSegmentsStep):
    """Step for finding segments with low accuracy metric values"""

    USE_METRIC_DIFF = False

    @staticmethod
    def registry() -> List[Callable]:
        return ACCURACY_METRICS


class BiasMetricsSegmentsStep(_MetricsSegmentsStep):
    """Step for finding segments with low bias metric values"""

    USE_METRIC_DIFF = True

    @staticmethod
    def registry() -> List[Callable]:
        return BIAS_METRICS


class _MetricIssuesRCA(Pipeline):
    """Grows one metric tree per metric and threshold side over the validation split."""

    STEP = None

    def __init__(
        self,
        pipeline: Pipeline = None,
        model: Model = None,
        store=None,
        dataset: BiasDataset = None,
        bias_params: BiasParams = None,
        threshold_lower: float = 0.5,
        threshold_upper: float = 1.0,
        ignore_lower_threshold: bool = False,
        ignore_upper_threshold: bool = True,
        threshold_lookup: Dict[str, Tuple[float, float]] = None,
        min_segment_size: int = None,
        encoders: dict = None,
        metric_filter: List[str] = None,
        find_most_granular: bool = False,
        **kwargs,
    ):
        self.model = model
        self.dataset = dataset
        self.bias_params = bias_params
        if min_segment_size is None:
            if dataset is None:
                raise ValueError("A " + self.STEP.__name__ + " object needs a Dataset object to read data from.")
            min_segment_size = np.ceil(dataset.number_of_validation_samples * 0.02)
        self.min_segment_size = min_segment_size
        step = self.STEP(
            model=self.model,
            dataset=self.dataset,
            bias_params=self.bias_params,
            min_segment_size=self.min_segment_size,
            threshold_lower=threshold_lower,
            threshold_upper=threshold_upper,
            threshold_lookup=threshold_lookup,
            ignore_upper=ignore_upper_threshold,
            ignore_lower=ignore_lower_threshold,
            encoders=encoders,
            metric_filter=metric_filter,
            find_most_granular=find_most_granular,
        )
        if store:
            chosen = store
        elif pipeline:
            chosen = Store(parent_store=pipeline.store)
        else:
            chosen = Store()
        if dataset:
            chosen.dataset = dataset
            chosen.bias_params = bias_params
        chosen.model = model
        super().__init__(steps=[step], store=chosen, parent_pipeline=pipeline, **kwargs)


class IdentifyAccuracyMetricIssuesRCA(_MetricIssuesRCA):
    """Pipeline automatically finds segments in the data with accuracy metric values under a given threshold.
    """

    TYPE = "accuracy-metrics-issue"
    STEP = AccuracyMetricsSegmentsStep


class IdentifyBiasMetricIssuesRCA(_MetricIssuesRCA):
    """Pipeline automatically finds segments in the data with bias metric values under a given threshold.
    """

    TYPE = "bias-metrics-issue"
    STEP = BiasMetricsSegmentsStep
