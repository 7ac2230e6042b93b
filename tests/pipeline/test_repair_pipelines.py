import logging

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

from kavo.biasparams import BiasParams
from kavo.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
from kavo.metrics import equal_opportunity, true_pos_rate
from kavo.model import DefaultRandomForestClassifier, Model
from kavo.pipeline import Pipeline, PipelineState, Step
from kavo.pipelines import (
    CalculateMetricsStep,
    DataPipeline,
    DebiasPipeline,
    DebiasPipelineKPIsStep,
    FitModelStep,
    RepairResamplePipeline,
    ResampleUnbiasedSegmentsStep,
)
from kavo.pipelines.data_pipeline import FITTED_MODEL_WARNING
from kavo.store import Store

from sample_tables import ID_DATE_AND_OFFER, coded_sample

PARAMS = BiasParams("gender", "male", "female", 1, 0)
PURPOSE_BUSINESS = 0  # category codes in alphabetical order: business, car, education, home, personal


@pytest.fixture(scope="module")
def loans():
    return BiasDatasetBuilder.dataset(coded_sample(drop=ID_DATE_AND_OFFER), label="approved", bias_params=PARAMS)


def logistic():
    return Model(make_pipeline(StandardScaler(), LogisticRegression()))


class PurposeSegmentsStep(Step):
    """Stands in for a bias-source scan: one segment per loan purpose, none of them flagged as biased."""

    def execute(self, log, pipeline, **kwargs):
        store = pipeline.store
        purpose = store.dataset.features_training[:, store.dataset.feature_names.index("purpose")]
        store.segment_masks = {int(code): purpose == code for code in np.unique(purpose)}
        store.all_segment_labels = list(store.segment_masks)
        store.biased_segment_labels = []
        store.issues_summary = pd.DataFrame({"issue": ["skew"], "features": ["N/A"], "segments": [[0, 3]]})
        store.nr_issues_tested = 6


def identify():
    return Pipeline(name="identify", steps=[PurposeSegmentsStep()])


def data_pipeline(loans, **kwargs):
    pipeline = DataPipeline(dataset=loans, bias_params=PARAMS, **kwargs)
    pipeline.run()
    return pipeline


# ---- DataPipeline ------------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "arguments, message",
    [({}, "needs a Dataset object"), ({"dataset": "loans"}, "needs bias parameters")],
)
def test_data_pipeline_needs_a_dataset_and_bias_params(loans, arguments, message):
    arguments = {key: loans if value == "loans" else value for key, value in arguments.items()}
    with pytest.raises(ValueError, match=message):
        DataPipeline(**arguments)


def test_data_pipeline_run_fits_measures_and_fills_the_baseline_kpis(loans, caplog):
    metrics = [true_pos_rate, equal_opportunity]
    with caplog.at_level(logging.WARNING):
        pipeline = data_pipeline(loans, metrics=metrics, name="baseline")
    assert "removed the column encoding the protected attribute" in caplog.text
    assert FITTED_MODEL_WARNING not in caplog.text
    store = pipeline.store
    assert pipeline.metrics is metrics and store.model is None and store.tags == ["data pipeline"]
    assert isinstance(pipeline.get_model(), DefaultRandomForestClassifier)
    assert pipeline.get_model_fit() is pipeline.get_model().model_fitted is not None
    assert [list(m) for m in store.diff_metrics["baseline"]] == [["equal_opportunity"]]
    kpis = store.kpis
    assert kpis["nr_pipelines_run"] == 1 and len(kpis) == 10
    # the planted label bias: women with a good record are turned down far more often
    assert kpis["percentage_fn_unprivileged"] > kpis["percentage_fn_privileged"]
    assert kpis["diff_priv_unpriv_due_mislabel"] > 10
    assert pipeline.get_dataset() is loans and pipeline.get_debias_params_all() is PARAMS


@pytest.mark.parametrize("refit", [False, True])
def test_data_pipeline_of_a_fitted_model_warns_and_keeps_the_fit_unless_refit(loans, caplog, refit):
    model = logistic()
    model.fit(loans.features_training[:200], loans.target_training[:200])
    fit = model.model_fitted[-1].coef_.copy()
    with caplog.at_level(logging.WARNING):
        data_pipeline(loans, model=model, refit=refit)
    assert FITTED_MODEL_WARNING in caplog.text
    assert np.array_equal(model.model_fitted[-1].coef_, fit) != refit


def test_data_pipeline_given_steps_and_store(loans):
    parent = Store()
    parent.kpis, parent.tags = {"kept": 1}, ["data pipeline"]
    store = Store(parent_store=parent)
    step = FitModelStep(loans.features_training, loans.target_training)
    pipeline = DataPipeline(dataset=loans, bias_params=PARAMS, store=store, steps=[step], inherit_store=Store())
    pipeline.run()
    assert pipeline.steps == [step] and pipeline.store is store
    assert "kpis" not in store._db and parent.tags == ["data pipeline", "data pipeline"]


# ---- RepairResamplePipeline ------------------------------------------------------------------------------------

def test_repair_pipeline_store_and_steps(loans):
    data = DataPipeline(dataset=loans, bias_params=PARAMS)
    linked = RepairResamplePipeline(pipeline=data)
    assert linked.get_dataset() is loans and linked.parent_id == data.id and "computed_metrics" not in linked.store._db
    own = Store()
    given = RepairResamplePipeline(pipeline=data, store=own, steps=[])
    assert given.store is own and own.computed_metrics == {} and given.random_seed == 4
    (step,) = given.steps
    assert isinstance(step, ResampleUnbiasedSegmentsStep) and step.ratio_resample == 1
    with pytest.raises(AttributeError):
        RepairResamplePipeline().get_dataset()
    assert RepairResamplePipeline().get_debias_params_all() == []


# ---- DebiasPipeline ------------------------------------------------------------------------------------------

def test_debias_pipeline_construction(loans):
    data = DataPipeline(dataset=loans, bias_params=PARAMS, model=logistic())
    with pytest.raises(ValueError, match="needs a DataPipeline"):
        DebiasPipeline()
    with pytest.raises(ValueError, match="an identify pipeline, a repair pipeline or a list of steps"):
        DebiasPipeline(data_pipeline=data)
    scan, repair = identify(), RepairResamplePipeline()
    both = DebiasPipeline(data_pipeline=data, identify_pipeline=scan, repair_pipeline=repair, steps=["ignored"])
    assert [type(s).__name__ for s in both.steps] == [
        "Pipeline", "RepairResamplePipeline", "FitRepairedModelStep", "CalculateRepairedMetricsStep",
        "CalculatePipelineChangeStatsStep", "DebiasPipelineKPIsStep"]
    assert both.steps[4].baseline_pipeline is data and scan.parent_id == repair.parent_id == both.id
    only_scan = DebiasPipeline(data, identify_pipeline=identify(), refit=True)
    assert [type(s) for s in only_scan.steps[1:]] == [FitModelStep, CalculateMetricsStep, DebiasPipelineKPIsStep]
    assert only_scan.steps[1].refit and only_scan.steps[2].metrics is only_scan.metrics
    assert len(DebiasPipeline(data, repair_pipeline=RepairResamplePipeline()).steps) == 4
    assert DebiasPipeline(data, steps=[]).steps == []
    assert both.get_model() is data.get_model() and both.store.dataset is loans
    assert both.store.repaired_datasets is data.store.repaired_datasets and "thresholds" in both.store._db
    assert data.store.tags == ["data pipeline", "debias pipeline", "debias pipeline", "debias pipeline",
                               "debias pipeline"]
    with pytest.raises(IndexError):
        both.get_repaired_dataset()
    with pytest.raises(AttributeError, match="there is no mask available"):
        both.get_identify_segment_all_labels()
    with pytest.raises(AttributeError, match="issues_summary"):
        both.get_issues_summary()


def repaired_run(loans, model=None):
    data = data_pipeline(loans, model=model or logistic(), metrics=[true_pos_rate, equal_opportunity])
    baseline_kpis = dict(data.store.kpis)
    debias = DebiasPipeline(data_pipeline=data, metrics=data.metrics, identify_pipeline=identify(),
                            repair_pipeline=RepairResamplePipeline(), name="debias")
    debias.run()
    return data, debias, baseline_kpis


def test_debias_run_repairs_the_planted_bias_and_leaves_the_baseline_alone(loans):
    data, debias, baseline_kpis = repaired_run(loans)
    assert debias.state == PipelineState.COMPLETE
    store = debias.store
    repaired = debias.get_repaired_dataset()
    # every purpose segment is balanced: as many women as men of each outcome
    purpose = repaired.features_training[:, loans.feature_names.index("purpose")]
    business = purpose == PURPOSE_BUSINESS
    for outcome in (0, 1):
        rows = business & (repaired.target_training == outcome)
        counts = pd.Series(repaired.protected_training[rows]).value_counts()
        assert counts["female"] == counts["male"] > 0
    # the user's model and the baseline stay as they were; the repaired copy is another model
    assert store.repaired_model is not data.get_model()
    assert data.store.kpis == baseline_kpis
    # on the validation rows the repaired model's bias is lower
    before = data.store.diff_metrics[data.name][0]["equal_opportunity"]
    after = data.store.diff_metrics["debias"][0]["equal_opportunity"]
    assert abs(after) < abs(before)
    kpis = debias.get_kpis()
    assert kpis is not data.store.kpis
    assert kpis["diff_priv_unpriv_due_mislabel"] < baseline_kpis["diff_priv_unpriv_due_mislabel"]
    assert kpis["decrease_in_diff_priv_unpriv_due_mislabel"] > 0
    assert (kpis["nr_issues_found"], kpis["nr_issues_tested"]) == (2, 30)
    assert store.compared_pred_metrics["neg_outcome_changed"] > 0
    assert ("ResampleUnbiasedSegmentsStep", "ratio_resample", 1) in store.thresholds


def test_a_rerun_of_the_same_pipelines_gives_the_same_tables(loans):
    _, first, _ = repaired_run(loans)
    _, second, _ = repaired_run(loans)
    np.testing.assert_array_equal(first.get_repaired_dataset().features_training,
                                  second.get_repaired_dataset().features_training)
    assert first.get_kpis() == second.get_kpis()
    assert first.store.compared_pred_metrics == second.store.compared_pred_metrics
    first.run()
    assert len(first.store.repaired_datasets) == 2
    assert first.get_kpis() == second.get_kpis()


def test_identify_only_debias_run_measures_the_baseline_again(loans):
    data = data_pipeline(loans, model=logistic())
    baseline = dict(data.store.kpis)
    debias = DebiasPipeline(data_pipeline=data, identify_pipeline=identify())
    debias.run()
    kpis = debias.get_kpis()
    for key in ("percentage_fn_privileged", "diff_priv_unpriv_due_mislabel"):
        assert kpis[key] == baseline[key]
    assert kpis["decrease_in_diff_priv_unpriv_due_mislabel"] == 0.0
    assert debias.get_identify_segment_all_labels() == [0, 1, 2, 3, 4]
