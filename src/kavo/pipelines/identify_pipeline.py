"""Manual pipelines: group-label segments, then the bias sources, or the target and demographic leakage, in each."""
from typing import TYPE_CHECKING, Callable, Dict, List, Optional, Union

import numpy as np

from kavo.measures import MeasureCallback, cramersv, pearsons, pointbiserial, rankbiserial
from kavo.metrics import accuracy, true_pos_rate
from kavo.model import DefaultRandomForestClassifier, Model
from kavo.pipeline import Pipeline, Step, _first_visit
from kavo.pipelines.identify_metric_issues_pipeline import DATA_LEAK_WARNING
from kavo.pipelines.leakage_pipelines import ManualLeakagePipeline, label_group_def
from kavo.pipelines.pipeline_steps import DemographicCustomMetricLeakageStep, TargetCustomMetricLeakageStep
from kavo.pipelines.scan_predictions import came_fitted
from kavo.scan_checks import check_metric_functions, check_model_given
from kavo.pipelines.steps import (
    DemographicLeakageStep,
    FitSegmentStep,
    GetGroupLabelStep,
    ProfilerStep,
    ProtectedStatsStep,
    RankBiasedSegmentsStep,
    TargetLeakageStep,
)
from kavo.store import Store

if TYPE_CHECKING:
    from kavo.pipelines.debias_pipeline import DebiasPipeline

# Informational (lower, upper) bounds of the issue families; the steps take their own arguments.
BIAS_SOURCE_THRESHOLDS = {
    "proxy_issue": (0.0, 0.5),
    "correlation_issue": (0.0, 0.2),
    "skew_threshold": (0.0, 0.2),
    "limited_features_threshold": (0.0, 0.2),
    "sampling_threshold": (0.8, 1.0),
}

DEFAULT_GROUP_DEF = ["unsupervised", "feature_level"]

# What the segment steps of a scan write. A scan of repaired rows starts with empty ones of its own,
# since the steps merge with what the store chain already holds and the masks found there are over
# the original rows.
SEGMENT_FIELDS = {
    "segment_masks": dict,
    "segment_business_rules": dict,
    "all_segment_labels": list,
    "biased_segment_labels": list,
    "segment_bias_metrics": dict,
    "measure_dict": lambda: {"proxy": {}, "correlation": {}},
}


class BiasSourcesPipeline(Pipeline):
    """What the bias-source pipelines share: identify model and metrics, store, evaluation steps, accessors."""

    TYPE = "identify"

    def _set_identify_attributes(
        self,
        identify_model: Optional[Model],
        fit_metrics: Optional[List[Callable]],
        bias_metric: Optional[Callable],
        random_seed: int,
        measures: Dict[str, MeasureCallback],
    ) -> None:
        check_model_given(identify_model, "identify_model")
        check_metric_functions(fit_metrics, "fit_metrics")
        self.model = identify_model if identify_model else DefaultRandomForestClassifier()
        self.fit_metrics = fit_metrics if fit_metrics else [accuracy]
        self.bias_metric = bias_metric if bias_metric else true_pos_rate
        self.random_seed = random_seed
        for name, measure in measures.items():
            setattr(self, name, measure)
        self.thresholds = dict(BIAS_SOURCE_THRESHOLDS)

    def _evaluation_steps(self, train_model_segment: bool, cutoff: float, min_cluster_size) -> List[Step]:
        """The steps after the segment labelling: per-segment fits, ranking, profile, protected statistics."""
        return [
            FitSegmentStep(
                model=self.model,
                fit_metrics=self.fit_metrics,
                bias_metric=self.bias_metric,
                train_model_segment=train_model_segment,
            ),
            RankBiasedSegmentsStep(cutoff=cutoff),
            ProfilerStep(
                descriptive_metric=np.mean,
                index_threshold=20,
                limited_features_threshold=0.2,
                group_threshold=min_cluster_size,
            ),
            ProtectedStatsStep(
                low_priv_sample_threshold=0.8,
                low_unpriv_sample_threshold=0.8,
                priv_skew_threshold=0.2,
                unpriv_skew_threshold=0.2,
                limited_features_threshold=0.2,
                correlation_threshold=0.2,
                proxy_threshold=0.5,
                group_threshold=min_cluster_size,
                continuous_continuous_measure=self.continuous_continuous_measure,
                categorical_categorical_measure=self.categorical_categorical_measure,
                binary_continuous_measure=self.binary_continuous_measure,
                categorical_continuous_measure=self.categorical_continuous_measure,
            ),
        ]

    def __init__(self, pipeline: Optional[Pipeline], steps, store: Optional[Store], **kwargs):
        if not store:
            store = Store(parent_store=pipeline.store) if pipeline else Store()
        for field in ("computed_metrics", "protected_metrics", "diff_metrics"):
            store.set_default(field, {})
        super().__init__(steps=steps, store=store, parent_pipeline=pipeline, **kwargs)
        if came_fitted(self.model):
            self.log.warning(DATA_LEAK_WARNING)

    def run(self):
        self._adopt_parent_model()
        super().run()

    def _adopt_parent_model(self) -> None:
        """Takes over the parent pipeline's model, the model under test, and hands it to every step holding a
        model, so that the segments are measured with it."""
        parent = self.parent
        if parent is None or not hasattr(parent, "model"):
            return
        self.log.info("Using parent model")
        self.model = parent.model
        for step in self.steps or []:
            if hasattr(step, "model"):
                step.model = self.model

    @classmethod
    def from_debias_pipeline(cls, debias_pipeline: "DebiasPipeline", identify_model: Model = None, **kwargs):
        """Create a new identify pipeline from a debias pipeline, over its newest repaired dataset.

        Args:
            debias_pipeline: a debias pipeline whose repair has run.
            identify_model: the model fitted per segment; by default a new one for this pipeline.
            kwargs: Additional keyword arguments for creating the Identify pipeline.
        """
        repaired_dataset_store = Store(parent_store=debias_pipeline.store)
        repaired_dataset_store.dataset = debias_pipeline.store.repaired_datasets[-1]
        for field, empty in SEGMENT_FIELDS.items():
            setattr(repaired_dataset_store, field, empty())
        return cls(
            pipeline=debias_pipeline.data_pipeline,
            identify_model=identify_model,
            store=repaired_dataset_store,
            **kwargs,
        )

    def get_debias_params_by_key(self, key: str):
        """used to return bias params artefacts logged by Name"""
        return getattr(self.store.bias_params, key, None)

    def get_debias_params_all(self):
        """used to return all bias params artefacts in project"""
        return self.store.bias_params

    def get_issues(self):
        return self.store.issues_summary

    def get_profile(self):
        return self.store.profiler_dataframe_top5

    def get_dataset(self):
        return self.store.dataset

    def auto_debias(self):
        pass


class IdentifyBiasSources(BiasSourcesPipeline):
    """Pipeline segments the training dataset
    and evaluates each segment for bias"""

    def __init__(
        self,
        pipeline: Pipeline = None,
        identify_model: Model = None,
        train_model_segment=False,
        nr_groups=None,
        cluster_labels=None,
        group_def=DEFAULT_GROUP_DEF,
        steps: List[Union[Pipeline, Step]] = None,
        store=None,
        fit_metrics=None,
        bias_metric=None,
        cutoff=0.4,
        random_seed=4,
        continuous_continuous_measure=pearsons,
        categorical_categorical_measure=cramersv,
        binary_continuous_measure=pointbiserial,
        categorical_continuous_measure=rankbiserial,
        min_cluster_size: int = 1000,
        **kwargs,
    ):
        self._set_identify_attributes(
            identify_model,
            fit_metrics,
            bias_metric,
            random_seed,
            dict(
                continuous_continuous_measure=continuous_continuous_measure,
                categorical_categorical_measure=categorical_categorical_measure,
                binary_continuous_measure=binary_continuous_measure,
                categorical_continuous_measure=categorical_continuous_measure,
            ),
        )
        if not steps:
            steps = [
                GetGroupLabelStep(group_def=group_def, nr_groups=nr_groups, cluster_labels=cluster_labels),
                *self._evaluation_steps(train_model_segment, cutoff, min_cluster_size),
            ]
        super().__init__(pipeline, steps, store, **kwargs)

    def get_algorithm_class_name(self) -> Optional[str]:
        # The own model is the identify model; the algorithm under test is the parent's.
        with _first_visit("algorithm", self) as first:
            parent = self.parent
            if not first or parent is None:
                return None
            return parent.get_algorithm_class_name()


class IdentifyLeakagePipeline(ManualLeakagePipeline):
    """Pipeline evaluates the training dataset for target and demographic leakage with one issue metric."""

    def __init__(self, pipeline=None, nr_groups=None, cluster_labels=None, group_def=None, steps=None, store=None,
                 issue_metric=None, random_seed=4, issue_threshold=0.9, group_threshold=1000, **kwargs):
        self.issue_metric = issue_metric if issue_metric else np.corrcoef
        self._labelling = dict(group_def=label_group_def(group_def), nr_groups=nr_groups,
                               cluster_labels=cluster_labels)
        super().__init__(pipeline, steps, store, random_seed, issue_threshold, group_threshold, **kwargs)

    def default_steps(self) -> list:
        thresholds = dict(issue_metric=self.issue_metric, issue_threshold=self.issue_threshold,
                          group_threshold=self.group_threshold)
        return [GetGroupLabelStep(**self._labelling), TargetLeakageStep(**thresholds),
                DemographicLeakageStep(**thresholds)]

    def segment_tags(self, label) -> set:
        return {self.issue_metric.__name__}


class _CustomMeasureLeakagePipeline(ManualLeakagePipeline):
    """A leakage pipeline whose one leakage step chooses a measure per kind of column pair."""

    LEAKAGE_STEP = None

    def __init__(self, pipeline, nr_groups, cluster_labels, group_def, steps, store, measures, random_seed,
                 issue_threshold, group_threshold, **kwargs):
        self._labelling = dict(group_def=label_group_def(group_def), nr_groups=nr_groups,
                               cluster_labels=cluster_labels)
        self._measures = measures
        super().__init__(pipeline, steps, store, random_seed, issue_threshold, group_threshold, **kwargs)

    def default_steps(self) -> list:
        self.label_step = GetGroupLabelStep(**self._labelling)
        self.leakage_step = self.LEAKAGE_STEP(**self._measures, issue_threshold=self.issue_threshold,
                                              group_threshold=self.group_threshold)
        return [self.label_step, self.leakage_step]

    def segment_tags(self, label) -> set:
        # the measures used in this segment; none are known of a caller's own steps
        step = getattr(self, "leakage_step", None)
        if step is None:
            return set()
        return {measure.__name__ for measure in step.measures_used_by_segment.get(label, [])}


class IdentifyTargetLeakagePipeline(_CustomMeasureLeakagePipeline):
    """Pipeline evaluates the training dataset for target leakage, with a measure per kind of column pair."""

    DATA_KEYS = ("target_leakage_data",)
    LEAKAGE_STEP = TargetCustomMetricLeakageStep

    def __init__(self, pipeline=None, nr_groups=None, cluster_labels=None, group_def=None, steps=None, store=None,
                 cont_cont_measure=pearsons, cat_cat_measure=cramersv, cat_cont_measure=rankbiserial,
                 binary_cont_measure=pointbiserial, random_seed=4, leak_threshold=0.9, group_threshold=1000,
                 **kwargs):
        measures = dict(cont_cont_measure=cont_cont_measure, cat_cat_measure=cat_cat_measure,
                        cat_cont_measure=cat_cont_measure, binary_cont_measure=binary_cont_measure)
        super().__init__(pipeline, nr_groups, cluster_labels, group_def, steps, store, measures, random_seed,
                         leak_threshold, group_threshold, **kwargs)


class IdentifyDemographicLeakagePipeline(_CustomMeasureLeakagePipeline):
    """Pipeline evaluates the training dataset for demographic leakage, with a measure per kind of column pair."""

    DATA_KEYS = ("demographic_leakage_data",)
    LEAKAGE_STEP = DemographicCustomMetricLeakageStep

    def __init__(self, pipeline=None, nr_groups=None, cluster_labels=None, group_def=None, steps=None, store=None,
                 cont_cont_measure=pearsons, cat_cat_measure=cramersv, cat_cont_measure=rankbiserial,
                 binary_cont_measure=pointbiserial, random_seed=4, issue_threshold=0.9, group_threshold=1000,
                 **kwargs):
        measures = dict(cont_cont_measure=cont_cont_measure, cat_cat_measure=cat_cat_measure,
                        cat_cont_measure=cat_cont_measure, binary_cont_measure=binary_cont_measure)
        super().__init__(pipeline, nr_groups, cluster_labels, group_def, steps, store, measures, random_seed,
                         issue_threshold, group_threshold, **kwargs)
