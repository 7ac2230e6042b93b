"""Concept drift: how far the distribution of the target given each feature moved between two datasets."""
import dataclasses
import math
from typing import Callable, List, Tuple

import numpy as np

from kavo.datasets import AbstractDataset, calculate_conditional_probs
from kavo import _engine
from kavo.drift_measures import CONCEPT_DRIFT_MEASURES as REGISTERED_DRIFT_MEASURES
from kavo.drift_measures import DriftMeasure, earth_mover_distance, jensen_shannon_distance, kl_divergence
from kavo.pipeline import Pipeline, Step
from kavo.pipeline_output import IssueAggregate
from kavo.pipelines.identify_drift_pipeline import (
    ThresholdScanPipeline,
    ThresholdTest,
    ensure_global_segment,
    pipeline_store,
    shared_and_missing,
    warn_missing_features,
)
from kavo.store import Store


class TestConceptDriftMeasureIssue(ThresholdTest):
    __test__ = False  # not a pytest test class despite its name

    ISSUE_PREFIX = "concept_drift"
    START_MESSAGE = "Identifying concept drift issues."

    def __init__(
        self,
        threshold_interval: Tuple[float, float] = (0.5, 1.0),
        threshold_lookup: dict = None,
        concept_drift_measures: List[Callable[[List[float], List[float]], DriftMeasure]] = None,
        ignore_upper_threshold: bool = False,
        ignore_lower_threshold: bool = False,
    ):
        super().__init__(threshold_interval, threshold_lookup, ignore_upper_threshold, ignore_lower_threshold)
        self.concept_drift_measures = concept_drift_measures

    def _measures(self):
        return self.concept_drift_measures

    def _values(self, store):
        for feature, values in store.concept_drift_measure_values.items():
            for measure_name, value in values.items():
                yield feature, measure_name, value

    def _aggregate_name(self, issue_name, side):
        return f"concept_drift_{side}_threshold"

    def _record_found(self, aggregate: IssueAggregate, issue) -> None:
        # The aggregates of all measures share one name per side, unlike their issues.
        aggregate.add_issue_found(dataclasses.replace(issue, name=aggregate.name))


def _largest(values) -> float:
    """The largest value, undefined ones left out; NaN when none is defined."""
    if isinstance(values, np.ndarray):
        defined = values[~np.isnan(values)]
        if len(defined) and defined.max() != 0:  # between zeros, the first one decides the sign
            return float(defined.max())
        values = defined.tolist()
    defined = [value for value in values if value is not None and not math.isnan(value)]
    return max(defined) if defined else math.nan


# Built-in measures the engine computes for every class column in one call, with the
# functions that measure one column at a time, so both give the same values.
NATIVE_MEASURES = {
    earth_mover_distance: "wasserstein",
    jensen_shannon_distance: "jensen_shannon",
    kl_divergence: "kl_divergence",
}


def _column_values(measure, base_probs, comparison_probs):
    """The measure's value for each class column, and its name."""
    if measure in NATIVE_MEASURES:
        return _engine.column_distances(base_probs, comparison_probs, NATIVE_MEASURES[measure]), measure.__name__
    results = [measure(base_probs[:, i], comparison_probs[:, i]) for i in range(base_probs.shape[1])]
    return [result.value for result in results], results[0].name if results else measure.__name__


class CalculateConceptDriftMetricsStep(Step):
    def __init__(
        self,
        datasets: Tuple[AbstractDataset, AbstractDataset] = None,
        concept_drift_measures: List[Callable[[List[float], List[float]], DriftMeasure]] = None,
        threshold_on_significance=False,
        number_of_bins: int = 10,
        **kwargs,
    ):
        self.datasets = datasets
        self.concept_drift_measures = concept_drift_measures
        self.number_of_bins = number_of_bins

    def execute(self, log, pipeline):
        base, comparison = self.datasets[0], self.datasets[1]
        n = base.number_of_samples
        ensure_global_segment(pipeline.store, np.ones(n, dtype=bool), None)
        features, missing = shared_and_missing(base.feature_names, comparison)
        warn_missing_features(log, missing)
        conditional = calculate_conditional_probs(base, comparison, number_of_bins=self.number_of_bins,
                                                  features=features)
        values = {}
        for feature, (base_probs, comparison_probs) in conditional.items():
            values[feature] = {}
            if base_probs.shape[1] < 2:
                # One class (all missing, or constant): the matrices hold the target's own
                # shares, so their drift is the target's, not a concept drift.
                values[feature] = {measure.__name__: None for measure in self.concept_drift_measures}
                continue
            for measure in self.concept_drift_measures:
                column_values, name = _column_values(measure, base_probs, comparison_probs)
                values[feature][name] = _largest(column_values)
        pipeline.store.concept_drift_measure_values = values
        log.info("Calculated concept drift measures")


class IdentifyConceptDriftPipeline(ThresholdScanPipeline):
    TYPE = "identify-concept-drift"

    def __init__(
        self,
        pipeline: Pipeline = None,
        datasets: Tuple[AbstractDataset, AbstractDataset] = None,
        concept_drift_measures: List[Callable] = None,
        threshold_lower: float = 0.05,
        threshold_upper: float = 1.0,
        threshold_lookup: dict = None,
        store: Store = None,
        number_of_bins: int = 10,
        ignore_lower: bool = True,
        ignore_upper: bool = False,
        **kwargs,
    ):
        self._keep_pair_and_interval(datasets, threshold_lower, threshold_upper, threshold_lookup, ignore_lower,
                                     ignore_upper)
        self.concept_drift_measures = concept_drift_measures if concept_drift_measures else REGISTERED_DRIFT_MEASURES
        self.kwargs = kwargs
        self.number_of_bins = number_of_bins
        super().__init__(steps=[], store=pipeline_store(store, pipeline), parent_pipeline=pipeline, **kwargs)

    def init_steps(self):
        if self.steps:
            return
        self.steps = [
            CalculateConceptDriftMetricsStep(
                datasets=self.datasets,
                concept_drift_measures=self.concept_drift_measures,
                number_of_bins=self.number_of_bins,
                **self.kwargs,
            ),
            TestConceptDriftMeasureIssue(concept_drift_measures=self.concept_drift_measures, **self._test_options()),
        ]
