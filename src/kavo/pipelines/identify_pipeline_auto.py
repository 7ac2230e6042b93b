"""Automatic leakage pipeline: issue-tree segments, then target and demographic leakage in each."""
import numpy as np

from kavo.pipeline import Pipeline
from kavo.pipelines.leakage_pipelines import LeakageResults, leakage_store
from kavo.pipelines.steps import DemographicLeakageStep, GetTreeSegmentLabelStep, TargetLeakageStep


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
