"""Automatic pipelines: issue-tree segments, then the bias sources, or the target and demographic leakage, in each."""
import numpy as np

from kavo.measures import cramersv, pearsons, pointbiserial, rankbiserial
from kavo.model import Model
from kavo.pipeline import Pipeline
from kavo.pipelines.identify_pipeline import BiasSourcesPipeline
from kavo.pipelines.leakage_pipelines import LeakageResults, leakage_store
from kavo.pipelines.steps import DemographicLeakageStep, GetTreeSegmentLabelStep, TargetLeakageStep


class IdentifyBiasSourcesAuto(BiasSourcesPipeline):
    """Pipeline automatically segments the training dataset and evaluates each segment for bias"""

    def __init__(
        self,
        pipeline: Pipeline = None,
        identify_model: Model = None,
        train_model_segment=False,
        steps=None,
        store=None,
        fit_metrics=None,
        bias_metric=None,
        cutoff=0.4,
        name=None,
        random_seed=4,
        min_cluster_size=1000,
        continuous_continuous_measure=pearsons,
        categorical_categorical_measure=cramersv,
        binary_continuous_measure=pointbiserial,
        categorical_continuous_measure=rankbiserial,
        **kwargs,
    ):
        self._set_identify_attributes(
            identify_model,
            fit_metrics,
            bias_metric,
            random_seed,
            dict(
                continuous_continuous_measure=continuous_continuous_measure,
                categorical_continuous_measure=categorical_continuous_measure,
                binary_continuous_measure=binary_continuous_measure,
                categorical_categorical_measure=categorical_categorical_measure,
            ),
        )
        if not steps:
            steps = [
                GetTreeSegmentLabelStep(
                    proxy_threshold=0.5,
                    skew_threshold=0.2,
                    correlation_threshold=0.2,
                    group_threshold=min_cluster_size,
                    max_tree_depth=5,
                    continuous_continuous_measure=self.continuous_continuous_measure,
                    categorical_categorical_measure=self.categorical_categorical_measure,
                    categorical_continuous_measure=self.categorical_continuous_measure,
                    binary_continuous_measure=self.binary_continuous_measure,
                ),
                *self._evaluation_steps(train_model_segment, cutoff, min_cluster_size),
            ]
        super().__init__(pipeline, steps, store, name=name, **kwargs)


class IdentifyFeatureLeakPipelineAuto(LeakageResults, Pipeline):
    """Pipeline evaluates the training dataset for feature leakage:
          - target leaking into a feature used by the model
          - demographics leaked into a feature used by the model
          - The data is segmented automatically using tree search
    """

    TYPE = "identify-feature-leak-auto"

    def __init__(self, pipeline: Pipeline = None, steps=None, store=None, issue_metric=None, random_seed=4,
                 **kwargs):
        """
            :param pipeline: A pipeline with a dataset in the store
            :type pipeline: Pipeline object
            :param issue_metric: The metric used to define the issue
            :type issue_metric: string, Default = np.corrcoeff
        """
        self.issue_metric = issue_metric if issue_metric else np.corrcoef
        self.random_seed = random_seed
        if not steps:
            steps = [
                GetTreeSegmentLabelStep(proxy_threshold=0.6, skew_threshold=0.2, correlation_threshold=0.2,
                                        group_threshold=1000, max_tree_depth=5),
                TargetLeakageStep(issue_metric=self.issue_metric, issue_threshold=0.9, group_threshold=1000),
                DemographicLeakageStep(issue_metric=self.issue_metric, issue_threshold=0.9, group_threshold=1000),
            ]
        super().__init__(steps=steps, parent_pipeline=pipeline, store=leakage_store(pipeline, store), **kwargs)
        self.add_tag("IdentifyDataLeakageAuto")
