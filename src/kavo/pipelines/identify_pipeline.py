"""Manual leakage pipelines: group-label segments, then target and demographic leakage in each."""
import numpy as np

from kavo.measures import cramersv, pearsons, pointbiserial, rankbiserial
from kavo.pipelines.leakage_pipelines import ManualLeakagePipeline, label_group_def
from kavo.pipelines.pipeline_steps import DemographicCustomMetricLeakageStep, TargetCustomMetricLeakageStep
from kavo.pipelines.steps import DemographicLeakageStep, GetGroupLabelStep, TargetLeakageStep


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
