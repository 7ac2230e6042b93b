import logging

import numpy as np
import pytest

from kavo.biasparams import BiasParams
from kavo.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
from kavo.pipeline import Pipeline, PipelineState
from kavo.pipelines import (
    DemographicLeakageStep,
    IdentifyDemographicLeakagePipeline,
    IdentifyFeatureLeakPipelineAuto,
    IdentifyLeakagePipeline,
    IdentifyTargetLeakagePipeline,
    TargetLeakageStep,
)
from kavo.pipelines.pipeline_steps import DemographicCustomMetricLeakageStep, TargetCustomMetricLeakageStep
from kavo.pipelines.steps import GetGroupLabelStep, GetTreeSegmentLabelStep
from kavo.store import Store

from sample_tables import ID_AND_DATE, coded_sample

PARAMS = BiasParams("gender", "male", "female", 1, 0)


@pytest.fixture(scope="module")
def loans():
    return BiasDatasetBuilder.dataset(coded_sample(drop=ID_AND_DATE), label="approved", bias_params=PARAMS)


def test_default_construction():
    combined = IdentifyLeakagePipeline()
    assert [type(step) for step in combined.steps] == [GetGroupLabelStep, TargetLeakageStep, DemographicLeakageStep]
    assert combined.steps[1].issue_metric is np.corrcoef and combined.steps[2].issue_threshold == 0.9
    # "cluster_level" asks for the clustering, so data without categorical features still has a segment
    assert combined.steps[0].group_def == ["unsupervised", "feature_level"]
    assert combined.TYPE == "identify-feature-leak" and combined.store.tags == ["IdentifyDataLeakage"]
    assert combined.store.computed_metrics == {} and combined.store.diff_metrics is not combined.store.computed_metrics
    target = IdentifyTargetLeakagePipeline(leak_threshold=0.75)
    assert target.steps == [target.label_step, target.leakage_step]
    assert (target.issue_threshold, target.leakage_step.issue_threshold) == (0.75, 0.75)
    assert not hasattr(target, "leak_threshold")
    auto = IdentifyFeatureLeakPipelineAuto()
    assert [type(step) for step in auto.steps] == [GetTreeSegmentLabelStep, TargetLeakageStep, DemographicLeakageStep]
    assert auto.steps[0].proxy_threshold == 0.6 and auto.store.tags == ["IdentifyDataLeakageAuto"]
    parent = Pipeline(name="parent", steps=[])
    parent.store.computed_metrics = {"kept": 1}
    child = IdentifyDemographicLeakagePipeline(parent)
    assert child.store.computed_metrics == {"kept": 1} and child.parent is parent


def test_nested_run_takes_the_parent_model_and_saves_a_segment_per_label(loans, caplog):
    outer = Pipeline(name="outer", steps=[])
    outer.model = "the parent's model"
    outer.store.dataset = loans
    inner = IdentifyLeakagePipeline(nr_groups=1, group_def=["unsupervised"], issue_threshold=0.75,
                                    group_threshold=100)
    outer.steps = [inner]
    with caplog.at_level(logging.INFO):
        outer.run()
    assert inner.model == "the parent's model" and "Using parent model" in caplog.messages
    assert [(s.name, s.tags) for s in inner.get_segments()] == [(0, {"corrcoef"})]
    target_data, demographic_data = inner.get_issues_all()
    assert target_data is outer.store.target_leakage_data and len(demographic_data) == len(loans.feature_names)
    assert inner.get_issues() is outer.store.issues_summary


def test_segments_are_tagged_with_the_measures_used_in_them(loans):
    pipeline = IdentifyTargetLeakagePipeline(group_def=["feature_level"], leak_threshold=0.75, group_threshold=100)
    pipeline.store.dataset = loans
    pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE
    assert {frozenset(s.tags) for s in pipeline.get_segments()} == {frozenset({"pointbiserial", "cramersv"})}
    assert pipeline.get_issues_all() is pipeline.store.target_leakage_data
    # a caller's own steps: no leakage step of the pipeline's own to name the measures
    steps = [GetGroupLabelStep(group_def=["feature_level"]), TargetCustomMetricLeakageStep()]
    own = IdentifyTargetLeakagePipeline(steps=steps)
    own.store.dataset = loans
    own.run()
    assert {frozenset(s.tags) for s in own.get_segments()} == {frozenset()}


def test_a_run_whose_segments_cannot_be_saved_ends_failed(loans):
    class Forgets(GetGroupLabelStep):
        def execute(self, log, pipeline):
            super().execute(log, pipeline)
            pipeline.store.segment_business_rules = {}

    pipeline = IdentifyDemographicLeakagePipeline(steps=[Forgets(nr_groups=1, group_def=["unsupervised"]),
                                                         DemographicCustomMetricLeakageStep(issue_threshold=0.75)])
    pipeline.store.dataset = loans
    with pytest.raises(KeyError):
        pipeline.run()
    assert pipeline.state is PipelineState.FAILED


def test_automatic_pipeline_runs_the_tree_segments_through_both_steps(loans):
    store = Store()
    store.dataset, store.bias_params, store.encoder = loans, PARAMS, None
    pipeline = IdentifyFeatureLeakPipelineAuto(store=store)
    pipeline.run()
    assert pipeline.get_segments() == []
    assert store.tags == ["IdentifyDataLeakageAuto", "IdentifyBiasSources - group by tree segmentation",
                          "Identify Data Leakage - Target leakage", "Identify Data Leakage - Demographic leakage"]
    target_data, demographic_data = pipeline.get_issues_all()
    assert len(target_data) == len(store.segment_masks) * len(loans.feature_names) == len(demographic_data)
    assert pipeline.get_debias_params_by_key("protected") == "gender"
    assert pipeline.get_debias_params_by_key("nothing") is None
    assert [a.name for a in pipeline.get_aggregate_issues()] == ["target_leakage_issue", "demographic_leakage_issue"]
