import importlib

import kavo.pipelines

STEPS = (
    "CalculateMetricsStep FitModelStep FitSegmentStep GetGroupLabelStep RankBiasedSegmentsStep "
    "CalculateRepairedMetricsStep FitRepairedModelStep ResampleBiasedSegmentsStep ResampleCustomSegmentsStep "
    "ResampleUnbiasedSegmentsStep make_repaired_dataset resample_group CalculatePipelineChangeStatsStep BinningStep "
    "make_binned_dataset NearestNeighborsStep DebiasPipelineKPIsStep DataPipelineKPIsStep ProfilerStep "
    "ProtectedStatsStep TargetLeakageStep DemographicLeakageStep"
)

# Defining module of every exported name.
SOURCES = {
    "data_pipeline": "DataPipeline",
    "debias_pipeline": "DebiasPipeline EvaluateSourcesBiasStep",
    "identify_pipeline": "IdentifyBiasSources IdentifyLeakagePipeline IdentifyTargetLeakagePipeline "
    "IdentifyDemographicLeakagePipeline",
    "identify_pipeline_auto": "IdentifyBiasSourcesAuto IdentifyFeatureLeakPipelineAuto",
    "identify_metric_issues_pipeline": "AccuracyMetricsScanPipeline BiasMetricsScanPipeline",
    "identify_drift_pipeline": "IdentifyFeatureDriftPipeline IdentifyTargetDriftPipeline",
    "identify_concept_drift_pipeline": "IdentifyConceptDriftPipeline",
    "identify_rca_drift_pipeline": "IdentifyFeatureDriftIssuesRCA IdentifyTargetDriftIssuesRCA",
    "identify_metric_issues_rca_pipeline": "IdentifyAccuracyMetricIssuesRCA IdentifyBiasMetricIssuesRCA",
    "identify_rca_concept_drift_pipeline": "IdentifyConceptDriftIssuesRCA",
    "repair_pipeline": "RepairResamplePipeline",
    "evaluate_debias_pipeline": "EvaluateDebiasPipeline",
    "eda_pipeline": "BiasEDAPipeline",
    "infer_protected_pipeline": "InferProtectedDataPipeline",
    "data_issues_pipeline": "IdentifyDataIssuesPipeline IdentifySoloDatasetIssuesPipeline",
    "steps": STEPS,
}

ALL_ORDER = (
    "DataPipeline DebiasPipeline IdentifyBiasSources IdentifyBiasSourcesAuto RepairResamplePipeline FitModelStep "
    "CalculateMetricsStep GetGroupLabelStep FitSegmentStep RankBiasedSegmentsStep ResampleBiasedSegmentsStep "
    "resample_group make_repaired_dataset ResampleUnbiasedSegmentsStep ResampleCustomSegmentsStep "
    "FitRepairedModelStep CalculateRepairedMetricsStep CalculatePipelineChangeStatsStep BinningStep "
    "make_binned_dataset NearestNeighborsStep ProfilerStep ProtectedStatsStep EvaluateSourcesBiasStep "
    "EvaluateDebiasPipeline DebiasPipelineKPIsStep DataPipelineKPIsStep TargetLeakageStep DemographicLeakageStep "
    "IdentifyLeakagePipeline IdentifyFeatureLeakPipelineAuto InferProtectedDataPipeline BiasEDAPipeline "
    "AccuracyMetricsScanPipeline BiasMetricsScanPipeline IdentifyFeatureDriftPipeline IdentifyTargetDriftPipeline "
    "IdentifyConceptDriftPipeline IdentifyAccuracyMetricIssuesRCA IdentifyBiasMetricIssuesRCA "
    "IdentifyFeatureDriftIssuesRCA IdentifyTargetDriftIssuesRCA IdentifyTargetLeakagePipeline "
    "IdentifyDemographicLeakagePipeline IdentifyDataIssuesPipeline IdentifySoloDatasetIssuesPipeline "
    "IdentifyConceptDriftIssuesRCA"
).split()

MODULE_OF = {name: module for module, names in SOURCES.items() for name in names.split()}


def test_exports_are_the_47_names_in_order_and_the_defining_objects():
    expected = ALL_ORDER
    assert kavo.pipelines.__all__ == expected
    namespace = {}
    exec("from kavo.pipelines import *", namespace)
    assert sorted(set(namespace) - {"__builtins__"}) == sorted(expected)
    for name in expected:
        module = importlib.import_module(f"kavo.pipelines.{MODULE_OF[name]}")
        assert getattr(kavo.pipelines, name) is getattr(module, name)


def test_unlisted_names_stay_in_their_modules():
    for hidden in ("GetTreeSegmentLabelStep", "GetEDASegmentsStep", "ProtectedInferenceStep", "Pipeline", "Step"):
        assert not hasattr(kavo.pipelines, hidden)
