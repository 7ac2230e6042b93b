# The public pipelines and steps, gathered from the modules of this package as each one lands.
from kavo.pipelines.steps import (
    FitModelStep,
    CalculateMetricsStep,
    GetGroupLabelStep,
    FitSegmentStep,
    RankBiasedSegmentsStep,
    ResampleBiasedSegmentsStep,
    resample_group,
    make_repaired_dataset,
    ResampleUnbiasedSegmentsStep,
    ResampleCustomSegmentsStep,
    FitRepairedModelStep,
    CalculateRepairedMetricsStep,
    CalculatePipelineChangeStatsStep,
    BinningStep,
    make_binned_dataset,
    NearestNeighborsStep,
    ProfilerStep,
    ProtectedStatsStep,
    DebiasPipelineKPIsStep,
    DataPipelineKPIsStep,
    TargetLeakageStep,
    DemographicLeakageStep,
)
from kavo.pipelines.data_pipeline import DataPipeline
from kavo.pipelines.debias_pipeline import DebiasPipeline, EvaluateSourcesBiasStep
from kavo.pipelines.identify_pipeline import IdentifyBiasSources
from kavo.pipelines.identify_pipeline_auto import IdentifyBiasSourcesAuto
from kavo.pipelines.evaluate_debias_pipeline import EvaluateDebiasPipeline
from kavo.pipelines.repair_pipeline import RepairResamplePipeline
from kavo.pipelines.infer_protected_pipeline import InferProtectedDataPipeline
from kavo.pipelines.eda_pipeline import BiasEDAPipeline
from kavo.pipelines.identify_pipeline import (
    IdentifyLeakagePipeline,
    IdentifyTargetLeakagePipeline,
    IdentifyDemographicLeakagePipeline,
)
from kavo.pipelines.identify_pipeline_auto import IdentifyFeatureLeakPipelineAuto
from kavo.pipelines.identify_metric_issues_pipeline import (
    AccuracyMetricsScanPipeline,
    BiasMetricsScanPipeline,
)
from kavo.pipelines.identify_drift_pipeline import IdentifyFeatureDriftPipeline, IdentifyTargetDriftPipeline
from kavo.pipelines.identify_concept_drift_pipeline import IdentifyConceptDriftPipeline
from kavo.pipelines.identify_rca_drift_pipeline import IdentifyFeatureDriftIssuesRCA, IdentifyTargetDriftIssuesRCA
from kavo.pipelines.identify_rca_concept_drift_pipeline import IdentifyConceptDriftIssuesRCA
from kavo.pipelines.data_issues_pipeline import IdentifyDataIssuesPipeline, IdentifySoloDatasetIssuesPipeline
from kavo.pipelines.identify_metric_issues_rca_pipeline import (
    IdentifyAccuracyMetricIssuesRCA,
    IdentifyBiasMetricIssuesRCA,
)

__all__ = [
    "DataPipeline",
    "DebiasPipeline",
    "IdentifyBiasSources",
    "IdentifyBiasSourcesAuto",
    "RepairResamplePipeline",
    "FitModelStep",
    "CalculateMetricsStep",
    "GetGroupLabelStep",
    "FitSegmentStep",
    "RankBiasedSegmentsStep",
    "ResampleBiasedSegmentsStep",
    "resample_group",
    "make_repaired_dataset",
    "ResampleUnbiasedSegmentsStep",
    "ResampleCustomSegmentsStep",
    "FitRepairedModelStep",
    "CalculateRepairedMetricsStep",
    "CalculatePipelineChangeStatsStep",
    "BinningStep",
    "make_binned_dataset",
    "NearestNeighborsStep",
    "ProfilerStep",
    "ProtectedStatsStep",
    "EvaluateSourcesBiasStep",
    "EvaluateDebiasPipeline",
    "DebiasPipelineKPIsStep",
    "DataPipelineKPIsStep",
    "TargetLeakageStep",
    "DemographicLeakageStep",
    "IdentifyLeakagePipeline",
    "IdentifyFeatureLeakPipelineAuto",
    "InferProtectedDataPipeline",
    "BiasEDAPipeline",
    "AccuracyMetricsScanPipeline",
    "BiasMetricsScanPipeline",
    "IdentifyFeatureDriftPipeline",
    "IdentifyTargetDriftPipeline",
    "IdentifyConceptDriftPipeline",
    "IdentifyAccuracyMetricIssuesRCA",
    "IdentifyBiasMetricIssuesRCA",
    "IdentifyFeatureDriftIssuesRCA",
    "IdentifyTargetDriftIssuesRCA",
    "IdentifyTargetLeakagePipeline",
    "IdentifyDemographicLeakagePipeline",
    "IdentifyDataIssuesPipeline",
    "IdentifySoloDatasetIssuesPipeline",
    "IdentifyConceptDriftIssuesRCA",
]
