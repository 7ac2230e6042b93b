"""Leakage steps that choose one of four association measures per feature by the kinds of the feature and
of the variable it is compared with."""
from abc import abstractmethod
from collections import Counter, namedtuple
from typing import Tuple

import numpy as np

from kavo.datasets import AbstractDataset, BiasDataset
from kavo.measures import MeasureCallback, cramersv, engine_measure_kind, pearsons, pointbiserial, rankbiserial
from kavo.pipeline_output import IssueAggregate, IssueBuilder
from kavo.pipelines.leakage import SegmentPairs, judge_pair, record_thresholds, working_split
from kavo.pipelines.steps import Step

LeakageIssueParams = namedtuple(
    "LeakageIssueParams",
    ["segment_label", "feature_name", "issue_measure_value", "issue_name", "group_volume", "group_volume_issue"],
)


def _distinct_count(values) -> int:
    return len(Counter(values.tolist() if isinstance(values, np.ndarray) else values))


class AbstractCustomMetricLeakageStep(Step):
    def __init__(self, cont_cont_measure: MeasureCallback = pearsons, cat_cat_measure: MeasureCallback = cramersv,
                 cat_cont_measure: MeasureCallback = rankbiserial, binary_cont_measure: MeasureCallback = pointbiserial,
                 issue_threshold: float = 0.9, group_threshold: int = 1000):
        self.group_threshold = group_threshold
        self.issue_threshold = issue_threshold
        self.cont_cont_measure = cont_cont_measure
        self.cat_cat_measure = cat_cat_measure
        self.cat_cont_measure = cat_cont_measure
        self.binary_cont_measure = binary_cont_measure
        self.issue_measure_used = None
        # segment label -> the measures used in it, in order of first use
        self.measures_used_by_segment = {}

    @abstractmethod
    def get_step_name(self) -> str:
        return "CustomMetricStep"

    @abstractmethod
    def get_step_tag(self) -> str:
        return "Identify Data Leakage - Unknown leakage"

    @abstractmethod
    def verify_dataset(self, pipeline) -> bool:
        try:
            pipeline.store.dataset
        except AttributeError:
            return False
        return True

    @abstractmethod
    def get_issue_name(self) -> str:
        return "leakage"

    @abstractmethod
    def get_data(self, adataset: AbstractDataset) -> Tuple[np.ndarray, np.ndarray]:
        pass

    @abstractmethod
    def is_target_binary(self, dataset: AbstractDataset) -> bool:
        return False

    def is_reference_categorical(self, dataset: AbstractDataset) -> bool:
        """Whether the variable the features are compared with is categorical."""
        return dataset.target_categorical

    def execute(self, log, pipeline):
        store = pipeline.store
        step_name = self.get_step_name()
        record_thresholds(store, step_name, self.group_threshold, self.issue_threshold,
                          [self.cat_cat_measure, self.cat_cont_measure, self.binary_cont_measure,
                           self.cont_cont_measure])
        leakage_issue_name = self.get_issue_name() + "_issue"
        pipeline.add_tag(self.get_step_tag())
        issue_aggregate = {}
        ib = IssueBuilder()
        if not self.verify_dataset(pipeline):
            raise ValueError('Unable to run "{}" analysis on pipeline dataset.'.format(self.get_step_name()))
        segment_data, segment_target = self.get_data(adataset=store.dataset)
        target_binary = self.is_target_binary(dataset=store.dataset)
        dataset = store.dataset
        names = dataset.feature_names
        pairs = SegmentPairs(store, segment_data, segment_target)
        measures = [self.measure_of(dataset, name, target_binary) for name in names]
        for position, (name, measure) in enumerate(zip(names, measures)):
            pairs.add_feature(position, lambda first, second, measure=measure: tuple(measure(first, second)),
                              engine_measure_kind(measure), feature_first=name in dataset.categorical_features)
        pairs.measure()
        leakage_data = []
        self.measures_used_by_segment = {}
        for s, label in enumerate(pairs.labels):
            volume = len(pairs.rows[s])
            used = self.measures_used_by_segment.setdefault(label, [])
            for position, (name, measure) in enumerate(zip(names, measures)):
                self.issue_measure_used = measure
                if not any(measure is known for known in used):
                    used.append(measure)
                result = pairs.value(s, position)
                measure_name, value = (measure.__name__, result) if pairs.native(position) else result
                if measure_name not in issue_aggregate:
                    issue_aggregate[measure_name] = IssueAggregate(
                        name=leakage_issue_name, threshold=(0, self.issue_threshold), measure=measure)
                    pipeline.add_aggregate_issue(issue_aggregate[measure_name])
                issue_name, marker = judge_pair(pipeline, ib, issue_aggregate[measure_name], measure,
                                                leakage_issue_name, label, name, value, volume, self.issue_threshold,
                                                self.group_threshold, set_measure=False)
                leakage_data.append(LeakageIssueParams(
                    segment_label=label, feature_name=name, issue_measure_value=value, issue_name=issue_name,
                    group_volume=volume, group_volume_issue=marker))
        leakage_issues = [row for row in leakage_data if row[3] == leakage_issue_name]
        issues_key = self.get_issue_name() + "_issues"
        earlier = {id(row) for row in store.get(issues_key, [])}
        setattr(store, self.get_issue_name() + "_data", leakage_data)
        setattr(store, issues_key, leakage_issues)
        # A new list in this pipeline's own store: a parent's summary is not grown, and the rows of this
        # step's earlier run give way to the new ones.
        kept = [row for row in store.get("issues_summary", []) if id(row) not in earlier]
        store.issues_summary = kept + leakage_issues

    def measure_of(self, dataset, name: str, target_binary: bool):
        """The measure the step takes for the feature ``name``."""
        categorical = name in dataset.categorical_features
        if self.is_reference_categorical(dataset):
            if categorical:
                return self.cat_cat_measure
            return self.binary_cont_measure if target_binary else self.cat_cont_measure
        if not categorical:
            return self.cont_cont_measure
        # two values over every split of the dataset, whether or not a segment holds both
        return self.binary_cont_measure if _distinct_count(dataset.feature(name)) == 2 else self.cat_cont_measure


class TargetCustomMetricLeakageStep(AbstractCustomMetricLeakageStep):
    def get_step_name(self) -> str:
        return "TargetLeakageStep"

    def get_step_tag(self) -> str:
        return "Identify Data Leakage - Target leakage"

    def verify_dataset(self, pipeline) -> bool:
        return isinstance(pipeline.store.dataset, AbstractDataset)

    def get_issue_name(self) -> str:
        return "target_leakage"

    def get_data(self, adataset: AbstractDataset) -> Tuple[np.ndarray, np.ndarray]:
        return working_split(adataset, "target")

    def is_target_binary(self, dataset: AbstractDataset) -> bool:
        if not dataset.target_categorical:
            return False
        return _distinct_count(dataset.target) == 2


class DemographicCustomMetricLeakageStep(AbstractCustomMetricLeakageStep):
    """Assesses demographic data leakage: features used by the model that are highly correlated with the
    demographic feature. Default issue_metric numpy corrcoef, default issue_threshold 0.9."""

    def get_step_name(self) -> str:
        return "DemographicLeakageStep"

    def get_step_tag(self) -> str:
        return "Identify Data Leakage - Demographic leakage"

    def verify_dataset(self, pipeline) -> bool:
        return isinstance(pipeline.store.dataset, BiasDataset)

    def get_issue_name(self) -> str:
        return "demographic_leakage"

    def get_data(self, adataset: AbstractDataset) -> Tuple[np.ndarray, np.ndarray]:
        return working_split(adataset, "protected")

    def is_target_binary(self, dataset: AbstractDataset) -> bool:
        if dataset.number_of_training_samples > 0:
            return _distinct_count(dataset.protected_training) == 2
        return _distinct_count(dataset.protected_validation) == 2

    def is_reference_categorical(self, dataset: AbstractDataset) -> bool:
        # The protected attribute is a set of groups, whatever kind the target is.
        return True
