"""Objects of the user's own that bend scikit-learn's conventions: a fit that returns nothing, a predict that gives
no prediction per row, and an object fitted on named columns that the scan's matrix cannot reach."""
import numpy as np
import pandas as pd
import pytest

from kavo.biasparams import BiasParams
from kavo.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
from kavo.db.events import Events
from kavo.model import BaseModel, Model, PrecalculatedModel
from kavo.projects import Project

PARAMS = BiasParams("gender", "M", "F", 1, 0)
SCANS = {"scan_accuracy_metrics": {"thresholds": {}}, "scan_bias_metrics_rca": {}, "scan_bias_sources": {},
         "scan_leakage": {}}


@pytest.fixture(scope="module")
def project():
    return Project("own model answers")


def _table(rows=300):
    rng = np.random.default_rng(11)
    frame = pd.DataFrame({"income": rng.normal(50, 10, rows), "years": rng.integers(0, 30, rows).astype(float),
                          "gender": rng.choice(["F", "M"], rows)})
    frame["approved"] = (frame["income"] + rng.normal(0, 5, rows) > 50).astype(int)
    return frame


@pytest.fixture(scope="module")
def dataset():
    return BiasDatasetBuilder.dataset(_table(), label="approved", bias_params=PARAMS)


def _approves(rows):
    return (rows[:, 0] > 50).astype(int)


class Own:
    """Answers ``answer(rows)`` once fitted; its fit returns nothing, and no attribute ends in "_"."""

    def __init__(self, answer=_approves, fitted=False):
        self.answer = answer
        self.fitted = fitted

    def fit(self, x, y):
        self.fitted = True

    def predict(self, x):
        if not self.fitted:
            raise RuntimeError("not fitted yet")
        return self.answer(np.asarray(x, dtype=float))


class Returning(Own):
    def fit(self, x, y):
        super().fit(x, y)
        return self


# the roads an object of one's own takes to a scan
ROADS = {
    "bare unfitted": lambda answer: Own(answer),
    "bare fitted": lambda answer: Own(answer, fitted=True),
    "in Model(model_fitted=...)": lambda answer: Model(model_fitted=Own(answer, fitted=True)),
    "in Model(model_architecture=...)": lambda answer: Model(model_architecture=Own(answer)),
}


def _snapshot(project, dataset, model, **options):
    return project.snapshots.create(name="s", dataset=dataset, model=model, bias_params=PARAMS, **options)


def _recorded(events):
    return [event for event, _ in events if event in (Events.SCAN_STARTED, Events.SCAN_FINISHED)]


def _tables(snapshot, scan):
    return [table.drop(columns="id", errors="ignore") for table in getattr(snapshot, scan)(**SCANS[scan])]


@pytest.mark.parametrize("scan", SCANS)
@pytest.mark.parametrize("road", ["bare unfitted", "in Model(model_architecture=...)"])
def test_a_fit_that_returns_nothing_fits_the_object_it_was_called_on(events, project, dataset, road, scan):
    given = _tables(_snapshot(project, dataset, ROADS[road](_approves)), scan)
    expected = _tables(_snapshot(project, dataset, Model(model_architecture=Returning())), scan)
    for table, expected_table in zip(given, expected):
        pd.testing.assert_frame_equal(table, expected_table)
    assert _recorded(events) == [Events.SCAN_STARTED, Events.SCAN_FINISHED] * 2


@pytest.mark.parametrize("scan", SCANS)
def test_a_fitted_object_answering_a_column_is_measured_as_it_is_bare_and_wrapped(events, project, dataset, scan):
    class Column(Own):
        """A copy fitted in its place would approve every row."""

        def fit(self, x, y):
            super().fit(x, y)
            self.answer = lambda rows: np.ones((len(rows), 1), int)

    column = lambda rows: _approves(rows)[:, None]  # noqa: E731
    bare, wrapped = (_tables(_snapshot(project, dataset, model), scan)
                     for model in (Column(column, fitted=True), Model(model_fitted=Column(column, fitted=True))))
    for table, expected in zip(bare, wrapped):
        pd.testing.assert_frame_equal(table, expected)
    assert _recorded(events) == [Events.SCAN_STARTED, Events.SCAN_FINISHED] * 2


class Predictor:
    def predict(self, x):
        return np.zeros(len(x), int)


@pytest.mark.parametrize("returned, fitted_is", [
    (None, "architecture"),
    (0.25, "architecture"),  # a loss
    ({"loss": [0.5, 0.25]}, "architecture"),  # a history
    ("self", "architecture"),
    (Predictor(), "returned"),  # another object that predicts is measured, as ever
])
def test_the_wrapper_holds_what_fit_returns_only_where_it_predicts(returned, fitted_is):
    class Fits:
        def fit(self, x, y):
            return self if isinstance(returned, str) else returned

    architecture = Fits()
    wrapper = BaseModel(model_architecture=architecture).fit(np.zeros((4, 1)), np.zeros(4))
    assert wrapper.model_fitted is (architecture if fitted_is == "architecture" else returned)
    assert wrapper.has_model_fit_run


# what the object's predict returns, and the words that name it
ANSWERS = {
    "None": (lambda rows: None, "predicts nothing for the 60 validation rows: its predict returned None"),
    "one value": (lambda rows: 1, "predicts one value, 1, for the 60 validation rows"),
    "a row short": (lambda rows: _approves(rows)[:-1], "predicts an array of shape (59,) for the 60 validation rows"),
    "a list a row long": (lambda rows: [*_approves(rows), 1],
                          "predicts an array of shape (61,) for the 60 validation rows"),
    "every one missing": (lambda rows: np.full(len(rows), np.nan),
                          "predicts no value for the validation rows: all 60 of its predictions are missing"),
    "two columns": (lambda rows: np.column_stack([_approves(rows)] * 2),
                    "predicts an array of shape (60, 2) for the 60 validation rows"),
}


@pytest.mark.parametrize("scan", SCANS)
@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("answer", ANSWERS)
def test_a_predict_that_gives_no_prediction_per_row_is_refused_before_the_record(events, project, dataset, answer,
                                                                               road, scan):
    predict, words = ANSWERS[answer]
    snapshot = _snapshot(project, dataset, ROADS[road](predict))
    with pytest.raises(ValueError) as caught:
        getattr(snapshot, scan)(**SCANS[scan])
    assert str(caught.value).startswith(f"The model Own {words}")
    assert _recorded(events) == []


class Answering(Model):
    """A wrapper of its own predict, handing on its estimator's answer as it is."""

    def predict(self, x):
        return self.model_fitted.predict(x)


class AnsweringTable(PrecalculatedModel):
    """A table of predictions whose own predict answers ``answer(rows)`` instead."""

    def __init__(self, answer):
        super().__init__(_table().assign(p=0)[["income", "years", "p"]], "p")
        self.answer = answer

    def predict(self, x):
        return self.answer(np.asarray(x, dtype=float))


# the roads of a wrapper whose class answers by a predict of its own, named as the message names the model
OWN_PREDICT_ROADS = {
    "Model subclass, fitted": ("Answering", lambda answer: Answering(model_fitted=Own(answer, fitted=True))),
    "PrecalculatedModel subclass": ("AnsweringTable", AnsweringTable),
}


@pytest.mark.parametrize("scan", SCANS)
@pytest.mark.parametrize("road", OWN_PREDICT_ROADS)
@pytest.mark.parametrize("answer", ANSWERS)
def test_a_wrapper_of_its_own_predict_is_refused_before_the_record_as_a_bare_object_is(events, project, dataset,
                                                                                       answer, road, scan):
    predict, words = ANSWERS[answer]
    name, wrapper = OWN_PREDICT_ROADS[road]
    snapshot = _snapshot(project, dataset, wrapper(predict))
    with pytest.raises(ValueError) as caught:
        getattr(snapshot, scan)(**SCANS[scan])
    assert str(caught.value).startswith(f"The model {name} {words}")
    assert _recorded(events) == []


@pytest.mark.parametrize("scan", SCANS)
@pytest.mark.parametrize("own, plain", [
    (lambda: Answering(model_fitted=Own(_approves, fitted=True)), lambda: Model(model_fitted=Own(_approves, True))),
    # fitted by the scan, as the plain wrapper of the same architecture is
    (lambda: Answering(model_architecture=Returning()), lambda: Model(model_architecture=Returning())),
], ids=["fitted", "unfitted"])
def test_a_wrapper_of_its_own_predict_that_answers_each_row_is_measured_as_the_plain_wrapper(events, project, dataset,
                                                                                             own, plain, scan):
    given, expected = (_tables(_snapshot(project, dataset, model()), scan) for model in (own, plain))
    for table, expected_table in zip(given, expected):
        pd.testing.assert_frame_equal(table, expected_table)
    assert _recorded(events) == [Events.SCAN_STARTED, Events.SCAN_FINISHED] * 2


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("answer", ["None", "one value", "every one missing"])
def test_the_significance_ranking_refuses_it_too(events, project, dataset, road, answer):
    predict, words = ANSWERS[answer]
    with pytest.raises(ValueError) as caught:
        _snapshot(project, dataset, ROADS[road](predict), enable_significance_calculation=True)
    assert str(caught.value).startswith(f"The model Own {words}")
    assert not [event for event, _ in events if event == Events.SNAPSHOT_CREATED]


class ByName:
    """Fitted on a DataFrame, it selects its column by name, and keeps its threshold where no rule reads it."""

    def fit(self, x, y):
        self.threshold = float(x["income"].median())
        return self

    def predict(self, x):
        return (x["income"] > self.threshold).astype(int).to_numpy()


@pytest.mark.parametrize("significance", [False, True], ids=["scan", "significance ranking"])
def test_an_object_neither_fitted_for_the_matrix_nor_fittable_on_it_is_refused_naming_both_errors(
        events, project, dataset, significance):
    handed = ByName().fit(_table(), None)
    with pytest.raises(ValueError) as caught:
        snapshot = _snapshot(project, dataset, handed, enable_significance_calculation=significance)
        snapshot.scan_accuracy_metrics({})
    message = str(caught.value)
    index_error = "IndexError: only integers, slices"
    assert message.startswith("ByName holds no learned attribute (one ending in \"_\") that tells whether it is "
                              "fitted, and it can be neither measured as it is nor fitted: on the dataset's first rows "
                              f"its predict raises {index_error}")
    assert f"and its fit on the training rows raises {index_error}" in message
    assert ("Scans give a model the features as a 2-D numpy array, one column per feature in the dataset's order "
            "('income', 'years'), without column names.") in message
    assert _recorded(events) == []
    assert bool([event for event, _ in events if event == Events.SNAPSHOT_CREATED]) is not significance
