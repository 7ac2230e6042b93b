# The public pipelines and steps, gathered from the modules of this package as each one lands.
from kavo.pipelines.steps import FitModelStep, CalculateMetricsStep
from kavo.pipelines.identify_metric_issues_pipeline import (
    AccuracyMetricsScanPipeline,
    BiasMetricsScanPipeline,
)
from kavo.pipelines.data_issues_pipeline import IdentifyDataIssuesPipeline, IdentifySoloDatasetIssuesPipeline

__all__ = [
    "FitModelStep",
    "CalculateMetricsStep",
    "AccuracyMetricsScanPipeline",
    "BiasMetricsScanPipeline",
    "IdentifyDataIssuesPipeline",
    "IdentifySoloDatasetIssuesPipeline",
]
