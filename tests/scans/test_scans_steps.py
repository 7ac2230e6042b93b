import logging

import numpy as np
import pytest

from kavo.biasparams import BiasParams
from kavo.metrics import accuracy, equal_opportunity
from kavo.model import Model, PrecalculatedModel
from kavo.pipelines.steps import CalculateMetricsStep, FitModelStep
from kavo.store import Store
from sklearn.tree import DecisionTreeClassifier

X = np.array([[0.0], [1.0], [2.0], [3.0], [4.0], [5.0]])
Y = np.array([0, 0, 0, 1, 1, 1])
PROTECTED = np.array(["m", "m", "f", "m", "f", "f"])
PARAMS = BiasParams("sex", "m", "f", 1, 0)


class RecordingModel:
    """A model wrapper that records its fits."""

    def __init__(self, fitted):
        self.model_fitted = fitted
        self.fits = []

    def fit(self, x, y):
        self.fits.append((x, y))
        self.model_fitted = "fitted"

    def predict(self, x):
        self.predicted = getattr(self, "predicted", 0) + 1
        return np.array([0, 0, 1, 1, 1, 0])


class FakePipeline:
    def __init__(self, model=None, name="data", store=None):
        self.model = model
        self.name = name
        self.store = store or Store()
        for field in ("computed_metrics", "protected_metrics", "diff_metrics"):
            self.store.set_default(field, {})

    def get_model(self):
        return self.model


@pytest.mark.parametrize(
    "fitted, refit, expected_log, fits",
    [
        (None, False, ["Fitting model"], 1),
        (None, True, ["Fitting model"], 1),
        ("est", False, [], 0),
        ("est", True, ["Refitting model"], 1),
    ],
)
def test_fit_model_step_fits_only_what_needs_it(caplog, fitted, refit, expected_log, fits):
    model = RecordingModel(fitted)
    with caplog.at_level(logging.INFO):
        FitModelStep(X, Y, refit=refit).execute(logging.getLogger("t"), FakePipeline(model), extra=1)
    assert [r.getMessage() for r in caplog.records] == expected_log
    assert len(model.fits) == fits


def test_fit_model_step_second_run_without_refit_does_not_fit_again():
    model = RecordingModel(None)
    step = FitModelStep(X, Y, refit=False)
    step.execute(logging.getLogger("t"), FakePipeline(model))
    step.execute(logging.getLogger("t"), FakePipeline(model))
    assert len(model.fits) == 1


@pytest.mark.parametrize(
    "wrapper",
    [
        lambda: Model(model_fitted=DecisionTreeClassifier().fit(X, Y)),
        lambda: PrecalculatedModel(
            __import__("pandas").DataFrame({"a": X[:, 0], "p": Y}), prediction_label="p"
        ),
    ],
    ids=["fitted-estimator-only", "precalculated"],
)
def test_fit_model_step_refit_of_wrapper_without_architecture_keeps_model(caplog, wrapper):
    model = wrapper()
    before = model.model_fitted
    with caplog.at_level(logging.INFO):
        FitModelStep(X, Y).execute(logging.getLogger("t"), FakePipeline(model))
    assert "Refitting model" in caplog.text
    assert model.model_fitted is before


def test_calculate_metrics_default_metric_fills_three_lists():
    pipeline = FakePipeline(RecordingModel("est"))
    CalculateMetricsStep(x=X, label=Y, protected=PROTECTED, bias_params=PARAMS).execute(
        logging.getLogger("t"), pipeline
    )
    # predictions 0 0 1 1 1 0: positives rows 3,4,5; m has row 3 (hit), f rows 4 (hit), 5 (miss)
    assert pipeline.store.computed_metrics["data"] == [{"true_pos_rate": pytest.approx(2 / 3)}]
    assert pipeline.store.protected_metrics["data"] == [
        {"true_pos_rate": ("privileged", 1.0, "unprivileged", 0.5)}
    ]
    assert pipeline.store.diff_metrics["data"] == []


def test_calculate_metrics_decides_lists_by_metric_name():
    pipeline = FakePipeline(RecordingModel("est"))
    CalculateMetricsStep(
        x=X, label=Y, protected=PROTECTED, bias_params=PARAMS, metrics=[accuracy, equal_opportunity]
    ).execute(logging.getLogger("t"), pipeline)
    assert [list(m) for m in pipeline.store.computed_metrics["data"]] == [["accuracy"]]
    assert [list(m) for m in pipeline.store.protected_metrics["data"]] == [["accuracy"], ["equal_opportunity"]]
    assert pipeline.store.diff_metrics["data"] == [{"equal_opportunity": pytest.approx(0.5)}]


def test_calculate_metrics_keeps_other_pipelines_entries_and_predicts_in_every_run(caplog):
    store = Store()
    model = RecordingModel("est")
    step = CalculateMetricsStep(x=X, label=Y, protected=PROTECTED, bias_params=PARAMS, metrics=[])
    first, second = FakePipeline(model, "first", store), FakePipeline(model, "second", store)
    with caplog.at_level(logging.INFO):
        step.execute(logging.getLogger("t"), first)
        step.execute(logging.getLogger("t"), second)
    assert set(store.computed_metrics) == {"first", "second"}
    assert store.diff_metrics == {"first": [], "second": []}
    # the predictions belong to the run, so a re-run after a refit never scores stale ones
    assert model.predicted == 2 and step.pred is None
    np.testing.assert_array_equal(store.validation_predictions, [0, 0, 1, 1, 1, 0])
    assert "Computed metrics for the initial dataset" in caplog.text


def test_calculate_metrics_with_predictions_needs_no_model():
    pipeline = FakePipeline(model=None)
    CalculateMetricsStep(x=X, pred=Y, label=Y, protected=PROTECTED, bias_params=PARAMS).execute(
        logging.getLogger("t"), pipeline
    )
    assert pipeline.store.computed_metrics["data"] == [{"true_pos_rate": 1.0}]


def test_calculate_metrics_without_bias_params_fails_before_any_metric():
    pipeline = FakePipeline(RecordingModel("est"))
    with pytest.raises(AttributeError):
        CalculateMetricsStep(x=X, label=Y, protected=PROTECTED).execute(logging.getLogger("t"), pipeline)
    assert pipeline.store.computed_metrics == {}
