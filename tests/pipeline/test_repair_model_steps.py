import logging

import numpy as np
import pytest
from sklearn.tree import DecisionTreeClassifier

from kavo.metrics import accuracy, equal_opportunity, individual_fairness_cf, predictions_changed, true_pos_rate
from kavo.model import Model
from kavo.pipelines.steps import (
    CalculatePipelineChangeStatsStep,
    CalculateRepairedMetricsStep,
    FitRepairedModelStep,
)
from kavo.store import Store

from repair_fixtures import LOG, PARAMS, HostPipeline, bias_dataset

BASELINE = bias_dataset(["m", "m", "f", "f"], [1, 0, 1, 0], protected_valid=["m", "f", "f"], y_valid=[1, 1, 0])
# rows 0 and 1 of the repaired training split carry the labels the other way round
REPAIRED = bias_dataset(["m", "m", "f", "f"], [0, 1, 1, 0], protected_valid=["m", "f", "f"], y_valid=[1, 1, 0])


def user_model():
    return Model(DecisionTreeClassifier(random_state=0))


def debias_host(*repaired, model=None, metrics=None):
    store = Store()
    store.repaired_datasets, store.bias_params, store.dataset = list(repaired), PARAMS, BASELINE
    for field in ("computed_metrics", "protected_metrics", "diff_metrics"):
        setattr(store, field, {})
    return HostPipeline(store, model=model or user_model(), name="debias", metrics=metrics)


def fitted(model, dataset):
    model.fit(dataset.features_training, dataset.target_training)
    return model


def test_the_repair_fits_a_copy_on_the_newest_repaired_dataset(caplog):
    model = fitted(user_model(), BASELINE)
    before = model.model_fitted
    pipeline = debias_host(BASELINE, REPAIRED, model=model)
    with caplog.at_level(logging.INFO):
        FitRepairedModelStep().execute(LOG, pipeline)
    repaired = pipeline.store.repaired_model
    assert model.model_fitted is before and repaired is not model
    np.testing.assert_array_equal(repaired.predict(REPAIRED.features_training), REPAIRED.target_training)
    assert "Refitting model" in caplog.text


@pytest.mark.parametrize("refit, fits", [(True, True), (False, False)])
def test_refit_decides_whether_a_fitted_repaired_model_is_fitted_again(refit, fits):
    pipeline = debias_host(REPAIRED)
    FitRepairedModelStep().execute(LOG, pipeline)
    first = pipeline.store.repaired_model
    FitRepairedModelStep(refit=refit).execute(LOG, pipeline)
    assert (pipeline.store.repaired_model is not first) == fits


@pytest.mark.parametrize(
    "store, message",
    [
        (Store(), "No repaired datasets are available in the                pipeline store for the FitRepairedModelStep"),
        ("empty", "There were no repaired datasets available"),
    ],
)
def test_fit_repaired_model_without_repaired_datasets_logs(caplog, store, message):
    pipeline = debias_host() if store == "empty" else HostPipeline(store, model=user_model())
    FitRepairedModelStep().execute(LOG, pipeline)
    assert caplog.records[-1].getMessage() == message and pipeline.store.get("repaired_model", None) is None
    assert pipeline.model.model_fitted is None


@pytest.mark.parametrize("step", [FitRepairedModelStep, CalculateRepairedMetricsStep])
@pytest.mark.parametrize("selector", [{"repaired_dataset_index": 1}, {"repaired_dataset_id": "abc"}])
def test_a_repaired_dataset_selector_is_refused(step, selector):
    with pytest.raises(NotImplementedError, match="newest repaired dataset"):
        step(**selector)
    step(repaired_dataset_index=0)  # 0 counts as unset


def test_repaired_metrics_are_stored_under_the_pipeline_name_and_rescored_after_a_new_repair():
    pipeline = debias_host(REPAIRED, metrics=[accuracy, equal_opportunity, individual_fairness_cf])
    pipeline.store.computed_metrics["data"] = ["kept"]
    FitRepairedModelStep().execute(LOG, pipeline)
    step = CalculateRepairedMetricsStep(step_metrics=[accuracy, true_pos_rate])
    step.execute(LOG, pipeline)
    store = pipeline.store
    assert [list(m) for m in store.computed_metrics["debias"]] == [["accuracy"], ["individual_fairness_cf"],
                                                                   ["true_pos_rate"]]
    assert [list(m) for m in store.diff_metrics["debias"]] == [["equal_opportunity"]]
    assert [list(m) for m in store.protected_metrics["debias"]] == [["accuracy"], ["equal_opportunity"],
                                                                    ["true_pos_rate"]]
    assert store.computed_metrics["data"] == ["kept"] and step.pred is None
    first = store.repaired_validation_predictions
    store.repaired_datasets.append(BASELINE)
    FitRepairedModelStep().execute(LOG, pipeline)
    step.execute(LOG, pipeline)
    assert store.repaired_validation_predictions is not first


def test_repaired_metrics_score_given_predictions_without_a_model():
    pipeline = debias_host(REPAIRED, metrics=[true_pos_rate])
    pipeline.model = None
    CalculateRepairedMetricsStep(pred=np.array([1, 0, 0])).execute(LOG, pipeline)
    assert pipeline.store.computed_metrics["debias"] == [{"true_pos_rate": 0.5}]


def test_change_statistics_compare_the_baseline_model_with_the_repaired_one():
    model = fitted(user_model(), BASELINE)
    pipeline = debias_host(REPAIRED, model=model)
    baseline = HostPipeline(pipeline.store, model=model)
    FitRepairedModelStep().execute(LOG, pipeline)
    CalculatePipelineChangeStatsStep(baseline_pipeline=baseline).execute(LOG, pipeline)
    predi = model.predict(BASELINE.features_validation)
    predf = pipeline.store.repaired_model.predict(REPAIRED.features_validation)
    assert pipeline.store.compared_pred_metrics == predictions_changed(predi, predf, 1, 0)
    assert pipeline.store.compared_pred_metrics["all_outcome_changed"] > 0


def test_change_statistics_of_the_worked_example_and_the_last_of_several_metrics(caplog):
    assert predictions_changed([1, 1, 0, 0], [1, 0, 1, 1], 1, 0) == {
        "pos_outcome_changed": 1, "neg_outcome_changed": 2, "all_outcome_changed": 3,
        "count_all_pos_changed": 1, "count_all_neg_changed": -1}
    pipeline = debias_host(REPAIRED, model=fitted(user_model(), BASELINE))
    step = CalculatePipelineChangeStatsStep(
        baseline_pipeline=pipeline, metrics=[predictions_changed, lambda **kw: len(kw["predi"])])
    with caplog.at_level(logging.INFO):
        step.execute(LOG, pipeline)
    assert pipeline.store.compared_pred_metrics == 3
    assert caplog.text.count("Compare pipeline predictions") == 2


def test_change_statistics_failures(caplog):
    pipeline = debias_host(model=fitted(user_model(), BASELINE))
    CalculatePipelineChangeStatsStep(baseline_pipeline=pipeline).execute(LOG, pipeline)
    assert caplog.records[-1].getMessage() == "There are no repaired datasets to compare to the initial dataset"
    pipeline.store.repaired_datasets.append(REPAIRED)
    CalculatePipelineChangeStatsStep().execute(LOG, pipeline)
    assert caplog.records[-1].getMessage() == "There is no dataset available for the baseline pipeline"
    shorter = HostPipeline(Store(), model=pipeline.model)
    shorter.store.dataset = bias_dataset(["m", "f"], [1, 0])
    with pytest.raises(IndexError, match="cannot be compared"):
        CalculatePipelineChangeStatsStep(baseline_pipeline=shorter).execute(LOG, pipeline)
    assert "compared_pred_metrics" not in pipeline.store._db
