"""The two bias-source pipelines: construction, runs under a parent, accessors, scans of repaired data."""
import logging
from types import SimpleNamespace

import numpy as np
import pytest

from kavo.biasparams import BiasParams
from kavo.measures import cramersv, pearsons, pointbiserial, rankbiserial, spearmans
from kavo.metrics import accuracy, equal_opportunity, true_pos_rate
from kavo.model import DefaultRandomForestClassifier
from kavo.pipeline import Pipeline, PipelineState, Step
from kavo.pipelines import IdentifyBiasSources, IdentifyBiasSourcesAuto
from kavo.pipelines.identify_metric_issues_pipeline import DATA_LEAK_WARNING
from kavo.pipelines.identify_pipeline import BIAS_SOURCE_THRESHOLDS, DEFAULT_GROUP_DEF, SEGMENT_FIELDS
from kavo.pipelines.steps import (
    FitSegmentStep,
    GetGroupLabelStep,
    GetTreeSegmentLabelStep,
    ProfilerStep,
    ProtectedStatsStep,
    RankBiasedSegmentsStep,
)
from kavo.store import Store

BOTH = [IdentifyBiasSources, IdentifyBiasSourcesAuto]
FIRST_STEP = {IdentifyBiasSources: GetGroupLabelStep, IdentifyBiasSourcesAuto: GetTreeSegmentLabelStep}
MEASURES = ("continuous_continuous_measure", "categorical_categorical_measure", "binary_continuous_measure",
            "categorical_continuous_measure")
PARAMS = BiasParams("gender", "male", "female", 1, 0)


class HoldsModel(Step):
    def __init__(self, model=None):
        self.model = model
        self.runs = 0

    def execute(self, log, pipeline, **kwargs):
        self.runs += 1


class Plain(Step):
    def execute(self, log, pipeline, **kwargs):
        pipeline.add_issue("issue")


def fitted_model():
    model = DefaultRandomForestClassifier()
    model.fit(np.arange(20).reshape(10, 2), np.arange(10) % 2)
    return model


def warnings_logged(caplog):
    return [record.getMessage() for record in caplog.records if record.levelno == logging.WARNING]


@pytest.mark.parametrize("cls", BOTH)
def test_defaults(caplog, cls):
    first, second = cls(), cls()
    assert first.TYPE == "identify" and first.name.startswith("IdentifyPipeline")
    assert isinstance(first.model, DefaultRandomForestClassifier) and first.model.model_fitted is None
    assert first.model is not second.model and first.steps is not second.steps
    assert first.fit_metrics == [accuracy] and first.bias_metric is true_pos_rate and first.random_seed == 4
    assert [getattr(first, name) for name in MEASURES] == [pearsons, cramersv, pointbiserial, rankbiserial]
    assert first.thresholds == BIAS_SOURCE_THRESHOLDS and first.thresholds is not second.thresholds
    assert list(first.thresholds) == ["proxy_issue", "correlation_issue", "skew_threshold",
                                      "limited_features_threshold", "sampling_threshold"]
    assert [type(step) for step in first.steps] == [
        FIRST_STEP[cls], FitSegmentStep, RankBiasedSegmentsStep, ProfilerStep, ProtectedStatsStep]
    labelling, fitting, ranking, profiler, stats = first.steps
    assert fitting.model is first.model and fitting.fit_metrics is first.fit_metrics
    assert fitting.bias_metric is true_pos_rate and fitting.train_model_segment is False
    assert ranking.cutoff == 0.4
    assert (profiler.descriptive_metric, profiler.index_threshold, profiler.limited_features_threshold) == (
        np.mean, 20, 0.2)
    assert profiler.group_threshold == stats.group_threshold == 1000
    assert (stats.low_priv_sample_threshold, stats.low_unpriv_sample_threshold, stats.priv_skew_threshold,
            stats.unpriv_skew_threshold, stats.limited_features_threshold, stats.correlation_threshold,
            stats.proxy_threshold) == (0.8, 0.8, 0.2, 0.2, 0.2, 0.2, 0.5)
    assert first.store._parent_store is None
    assert [first.store._db[key] for key in ("computed_metrics", "protected_metrics", "diff_metrics")] == [{}, {}, {}]
    assert first.store.computed_metrics is not second.store.computed_metrics
    assert warnings_logged(caplog) == []
    first.thresholds["proxy_issue"] = (0.0, 0.9)
    assert second.thresholds == BIAS_SOURCE_THRESHOLDS
    assert first.auto_debias() is None


def test_labelling_steps_get_their_settings():
    manual = IdentifyBiasSources(nr_groups=7, cluster_labels=[1, 0], random_seed=9)
    labelling = manual.steps[0]
    assert labelling.group_def is DEFAULT_GROUP_DEF and IdentifyBiasSources().steps[0].group_def is DEFAULT_GROUP_DEF
    assert (labelling.nr_groups, labelling.cluster_labels, manual.random_seed) == (7, [1, 0], 9)
    tree = IdentifyBiasSourcesAuto(min_cluster_size=50, continuous_continuous_measure=spearmans).steps[0]
    assert (tree.proxy_threshold, tree.skew_threshold, tree.correlation_threshold, tree.max_tree_depth) == (
        0.5, 0.2, 0.2, 5)
    assert tree.group_threshold == 50
    assert [getattr(tree, name) for name in MEASURES] == [spearmans, cramersv, pointbiserial, rankbiserial]


@pytest.mark.parametrize("cls", BOTH)
def test_segment_size_and_measures_reach_the_evaluation_steps(cls):
    pipeline = cls(min_cluster_size=50, continuous_continuous_measure=spearmans, binary_continuous_measure=pearsons)
    profiler, stats = pipeline.steps[3:]
    assert profiler.group_threshold == stats.group_threshold == 50
    assert [getattr(stats, name) for name in MEASURES] == [spearmans, cramersv, pearsons, rankbiserial]
    assert [getattr(pipeline, name) for name in MEASURES] == [spearmans, cramersv, pearsons, rankbiserial]


@pytest.mark.parametrize("cls", BOTH)
def test_absent_arguments_take_the_defaults_and_given_ones_are_kept(cls):
    empty = cls(steps=[], fit_metrics=[], bias_metric=None, identify_model=None)
    assert len(empty.steps) == 5 and empty.fit_metrics == [accuracy] and empty.bias_metric is true_pos_rate
    steps, metrics, model = [Plain()], [accuracy, equal_opportunity], DefaultRandomForestClassifier()
    given = cls(steps=steps, fit_metrics=metrics, bias_metric=accuracy, identify_model=model,
                name="scan", issue_storage_limit=3)
    assert given.steps is steps and given.fit_metrics is metrics and given.bias_metric is accuracy
    assert given.model is model and given.name == "scan" and given.issue_storage_limit == 3


@pytest.mark.parametrize("cls", BOTH)
def test_store_follows_the_parent_pipeline_unless_one_is_given(cls):
    parent = Pipeline(name="data", steps=[Plain()])
    parent.store.computed_metrics = {"data": []}
    child = cls(pipeline=parent)
    assert child.store._parent_store is parent.store and child.parent is parent
    assert "computed_metrics" not in child.store._db and child.store.computed_metrics is parent.store.computed_metrics
    assert child.store._db["diff_metrics"] == {}
    own = Store()
    own.diff_metrics = {"kept": []}
    given = cls(pipeline=parent, store=own)
    assert given.store is own and own._parent_store is None and given.parent is parent
    assert own.diff_metrics == {"kept": []}


@pytest.mark.parametrize("cls", BOTH)
def test_fitted_identify_model_warns_once_of_a_data_leak(caplog, cls):
    cls(identify_model=fitted_model())
    assert warnings_logged(caplog) == [DATA_LEAK_WARNING]


@pytest.mark.parametrize("cls", BOTH)
def test_run_without_parent_keeps_the_models_as_built(caplog, cls):
    holder = HoldsModel("own")
    pipeline = cls(steps=[holder, Plain()])
    identify_model = pipeline.model
    with caplog.at_level(logging.INFO):
        assert pipeline.run() is None
    assert "Using parent model" not in caplog.messages
    assert pipeline.model is identify_model and holder.model == "own" and pipeline.state == PipelineState.COMPLETE
    expected = None if cls is IdentifyBiasSources else "RandomForest"
    assert pipeline.get_algorithm_class_name() == expected


@pytest.mark.parametrize("cls", BOTH)
@pytest.mark.parametrize("parent_model", [DefaultRandomForestClassifier(), None], ids=["model", "none"])
def test_run_under_a_parent_hands_its_model_to_every_step_holding_one(caplog, cls, parent_model):
    holder, nested, plain = HoldsModel("own"), Pipeline(name="inner", steps=[Plain()]), Plain()
    nested.model = "inner own"
    identify = cls(steps=[holder, nested, plain])
    parent = Pipeline(name="outer", steps=[identify])
    parent.model = parent_model
    with caplog.at_level(logging.INFO):
        parent.run()
        parent.run()
    assert caplog.messages.count("Using parent model") == 2
    assert identify.model is parent_model and identify.store is parent.store
    assert holder.model is parent_model and nested.model is parent_model
    assert holder.runs == 2 and not hasattr(plain, "model")
    # results of the second run replace those of the first
    assert identify.issues == ["issue"] and parent.issues == []


def test_algorithm_name_is_the_parents():
    parent = Pipeline(name="outer", steps=[Plain()])
    parent.model = fitted_model()
    assert IdentifyBiasSources(pipeline=parent).get_algorithm_class_name() == "RandomForest"
    parent.model = SimpleNamespace()
    assert IdentifyBiasSources(pipeline=parent).get_algorithm_class_name() == "Unknown"
    assert IdentifyBiasSourcesAuto(pipeline=parent).get_algorithm_class_name() == "RandomForest"


@pytest.mark.parametrize("cls", BOTH)
def test_emptied_steps_fail_before_the_run_starts(cls):
    pipeline = cls()
    pipeline.steps = []
    with pytest.raises(NotImplementedError, match="Pipeline must define steps"):
        pipeline.run()
    assert pipeline.state == PipelineState.IDLE


@pytest.mark.parametrize("cls", BOTH)
def test_accessors_read_the_store_chain(cls):
    parent = Pipeline(name="data", steps=[Plain()])
    parent.store.bias_params, parent.store.dataset = PARAMS, "dataset"
    pipeline = cls(pipeline=parent)
    with pytest.raises(AttributeError, match="^issues_summary$"):
        pipeline.get_issues()
    with pytest.raises(AttributeError, match="^profiler_dataframe_top5$"):
        pipeline.get_profile()
    pipeline.store.issues_summary, pipeline.store.profiler_dataframe_top5 = [], {}
    assert pipeline.get_issues() is pipeline.store.issues_summary
    assert pipeline.get_profile() is pipeline.store.profiler_dataframe_top5
    assert pipeline.get_dataset() == "dataset" and pipeline.get_debias_params_all() is PARAMS
    assert pipeline.get_debias_params_by_key("protected") == "gender"
    assert pipeline.get_debias_params_by_key("privileged") == "male"
    assert pipeline.get_debias_params_by_key("nothing") is None
    with pytest.raises(AttributeError, match="^bias_params$"):
        cls().get_debias_params_by_key("protected")


def debias_stand_in(repaired):
    """The two things a debias pipeline offers to a scan of its repaired data: its store and data pipeline."""
    data_pipeline = Pipeline(name="data", steps=[Plain()])
    data_pipeline.store.bias_params, data_pipeline.store.repaired_datasets = PARAMS, repaired
    store = Store(parent_store=data_pipeline.store)
    store.segment_masks, store.all_segment_labels = {0: np.ones(3, dtype=bool)}, [0]
    return SimpleNamespace(store=store, data_pipeline=data_pipeline)


@pytest.mark.parametrize("cls", BOTH)
def test_scan_of_repaired_data_starts_from_the_newest_with_segments_of_its_own(cls):
    debias = debias_stand_in(["older", "newer"])
    first = cls.from_debias_pipeline(debias, name="repaired")
    second = cls.from_debias_pipeline(debias)
    assert isinstance(first, cls) and first.name == "repaired"
    assert first.get_dataset() == "newer" and first.get_debias_params_all() is PARAMS
    assert first.store._parent_store is debias.store and first.parent is debias.data_pipeline
    assert first.store.repaired_datasets is debias.data_pipeline.store.repaired_datasets
    assert {field: first.store._db[field] for field in SEGMENT_FIELDS} == {
        field: empty() for field, empty in SEGMENT_FIELDS.items()}
    assert debias.store.all_segment_labels == [0]
    # the default identify model is made anew for each call
    assert first.model is not second.model and first.model.model_fitted is None
    model = DefaultRandomForestClassifier()
    assert cls.from_debias_pipeline(debias, model).model is model


def test_scan_of_repaired_data_needs_a_repaired_dataset():
    with pytest.raises(IndexError):
        IdentifyBiasSources.from_debias_pipeline(debias_stand_in([]))
    with pytest.raises(TypeError):
        IdentifyBiasSources.from_debias_pipeline(debias_stand_in(["one"]), store=Store())
