"""A date feature beside a classifier that takes numbers only is refused before the scan is recorded, named as a
date in every form a date comes in, on every road the model takes."""
import numpy as np
import pandas as pd
import pyarrow as pa
import pytest
from sklearn.compose import ColumnTransformer
from sklearn.ensemble import RandomForestClassifier
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import OrdinalEncoder

from kavo.biasparams import BiasParams
from kavo.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
from kavo.db.events import Events
from kavo.model import DefaultLogisticRegression, Model, PrecalculatedModel
from kavo.projects import Project

PARAMS = BiasParams("gender", "M", "F", 1, 0)
ROWS = 200
REMEDY = ("'opened' holds dates. Drop them, convert them to numbers (for example days since a fixed date), or name "
          "them in date_col, where date features stay out of the model's input.")
OPENED = pd.Series(pd.Timestamp("2024-01-01") + pd.to_timedelta(np.random.default_rng(8).integers(0, 90, ROWS),
                                                                   unit="D"))
DAYS = ((OPENED - pd.Timestamp("2024-01-01")) / pd.Timedelta(days=1)).to_numpy()

FORMS = {
    "datetime64[ns]": lambda: OPENED,
    "datetime64[s]": lambda: OPENED.astype("datetime64[s]"),
    "one zone": lambda: OPENED.dt.tz_localize("Europe/Paris"),
    "Timestamps of two zones": lambda: pd.Series(
        [day.tz_localize("Europe/Paris" if position % 2 else "UTC") for position, day in enumerate(OPENED)],
        dtype=object),
    "Python datetimes": lambda: pd.Series([day.to_pydatetime() for day in OPENED], dtype=object),
    "Python dates": lambda: pd.Series([day.date() for day in OPENED], dtype=object),
    "a Categorical of dates": lambda: pd.Series(pd.Categorical(OPENED.dt.date)),
    "pyarrow timestamps": lambda: pd.Series(pd.array(OPENED, dtype=pd.ArrowDtype(pa.timestamp("us")))),
}
TYPED = {"left to the guess": {}, "in cat_col": {"cat_col": ["opened"]}, "in cont_col": {"cont_col": ["opened"]}}


def _table(opened):
    rng = np.random.default_rng(9)
    frame = pd.DataFrame({"income": rng.normal(50, 10, ROWS), "years": rng.integers(0, 30, ROWS).astype(float),
                          "gender": rng.choice(["F", "M"], ROWS)})
    frame["approved"] = (frame["income"] + rng.normal(0, 5, ROWS) > 50).astype(int)
    return frame.assign(opened=opened)


def _fitted(estimator):
    """Fitted by the user on the features with the date as its day numbers."""
    frame = _table(DAYS)
    return estimator.fit(frame[["income", "years", "opened"]].to_numpy(), frame["approved"])


def _passing_through():
    return make_pipeline(ColumnTransformer([("kept", "passthrough", [0, 1, 2])]), LogisticRegression())


TAKES_NUMBERS = "LogisticRegression takes numbers only, and the scan's matrix gives it dates: "
# the model as handed, and the start of its refusal
MODELS = {
    "bare unfitted": (LogisticRegression, TAKES_NUMBERS),
    "in Model(model_architecture=...)": (lambda: Model(model_architecture=LogisticRegression()), TAKES_NUMBERS),
    "bare pipeline passing it through": (_passing_through, TAKES_NUMBERS),
    "bare fitted": (lambda: _fitted(LogisticRegression()), TAKES_NUMBERS),
    "in Model(model_fitted=...)": (lambda: Model(model_fitted=_fitted(LogisticRegression())), TAKES_NUMBERS),
    "default, unfitted": (DefaultLogisticRegression, "DefaultLogisticRegression needs numeric features: "),
    "default, fitted": (lambda: _fitted(DefaultLogisticRegression()), TAKES_NUMBERS),
    "none, the scans' default": (lambda: None, "DefaultRandomForestClassifier needs numeric features: "),
}


@pytest.fixture(scope="module")
def project():
    return Project("dates for numbers-only models")


def _dataset(opened, **typed):
    return BiasDatasetBuilder.dataset(_table(opened), label="approved", bias_params=PARAMS, **typed)


def _refusal(events, project, dataset, model, road):
    with pytest.raises(ValueError) as caught:
        if road == "significance ranking":
            project.snapshots.create(name="s", dataset=dataset, model=model, bias_params=PARAMS,
                                     enable_significance_calculation=True)
        else:
            snapshot = project.snapshots.create(name="s", dataset=dataset, model=model, bias_params=PARAMS)
            getattr(snapshot, road)(**({"thresholds": {}} if road == "scan_accuracy_metrics" else {}))
    assert not [event for event, _ in events if event == Events.SCAN_STARTED]
    return str(caught.value)


@pytest.mark.parametrize("typed", TYPED)
@pytest.mark.parametrize("form", FORMS)
def test_every_form_of_a_date_is_refused_as_a_date(events, project, form, typed):
    message = _refusal(events, project, _dataset(FORMS[form](), **TYPED[typed]),
                       Model(model_architecture=LogisticRegression()), "scan_accuracy_metrics")
    assert message == TAKES_NUMBERS + REMEDY


# a snapshot without a model ranks no feature
ROADS = [(model, road) for model in MODELS for road in ("scan_accuracy_metrics", "scan_bias_sources",
                                                        "significance ranking")
         if not (model == "none, the scans' default" and road == "significance ranking")]


@pytest.mark.parametrize("form", ["datetime64[ns]", "Timestamps of two zones"])
@pytest.mark.parametrize("model, road", ROADS)
def test_every_model_that_takes_numbers_only_is_refused_a_date(events, project, model, road, form):
    make, start = MODELS[model]
    message = _refusal(events, project, _dataset(FORMS[form]()), make(), road)
    assert message == start + REMEDY


def _encoding(frame, columns, positions):
    """A LogisticRegression fitted by the user on the ``columns`` of ``frame``, the text at ``positions`` numbered."""
    numbered = OrdinalEncoder(handle_unknown="use_encoded_value", unknown_value=-1, encoded_missing_value=-1)
    pipeline = make_pipeline(ColumnTransformer([("text", numbered, positions)], remainder="passthrough"),
                             LogisticRegression())
    return pipeline.fit(frame[columns].to_numpy(), frame["approved"])


REGIONS = np.random.default_rng(10).choice(["north", "south"], ROWS)


@pytest.mark.parametrize("wrapped", [False, True])
@pytest.mark.parametrize("typed", TYPED)
@pytest.mark.parametrize("form", FORMS)
def test_a_date_passed_on_beside_encoded_text_is_refused_as_a_date(events, project, form, typed, wrapped):
    # the text is held as codes, which hold no date: the date is found all the same
    table = _table(FORMS[form]())
    table.insert(2, "region", REGIONS)
    dataset = BiasDatasetBuilder.dataset(table, label="approved", bias_params=PARAMS, **TYPED[typed])
    fitted = _encoding(_table(DAYS).assign(region=REGIONS), ["income", "years", "region", "opened"], [2])
    message = _refusal(events, project, dataset, Model(model_fitted=fitted) if wrapped else fitted,
                       "scan_accuracy_metrics")
    assert message == TAKES_NUMBERS + REMEDY


def test_dates_in_the_validation_rows_alone_are_refused_as_dates(events, project):
    # the rows the scans predict hold dates, though the training rows hold text
    table = _table(pd.Series([day if position >= ROWS // 2 else "unknown" for position, day in enumerate(OPENED)],
                             dtype=object))
    features, target = table.drop(columns="approved"), table[["approved"]]
    dataset = BiasDatasetBuilder.datasets(features.iloc[:ROWS // 2], target.iloc[:ROWS // 2],
                                          features.iloc[ROWS // 2:], target.iloc[ROWS // 2:], label="approved",
                                          bias_params=PARAMS)
    message = _refusal(events, project, dataset, _fitted(LogisticRegression()), "scan_accuracy_metrics")
    assert message == TAKES_NUMBERS + REMEDY


DATE_TEXTS = {
    "strings": lambda: OPENED.dt.strftime("%Y-%m-%d"),
    "strings, some missing": lambda: OPENED.dt.strftime("%Y-%m-%d").where(np.arange(ROWS) % 5 != 0),
    "Python str objects": lambda: pd.Series(list(OPENED.dt.strftime("%d/%m/%Y")), dtype=object),
}


@pytest.mark.parametrize("texts", DATE_TEXTS)
def test_dates_held_as_text_are_text(events, project, texts):
    # text is encoded by the model or refused as text, whatever it spells
    message = _refusal(events, project, _dataset(DATE_TEXTS[texts]()), LogisticRegression(), "scan_accuracy_metrics")
    assert message.startswith("LogisticRegression takes numbers only, and the scan's matrix gives it text: 'opened' is "
                              "text. Encode them first")
    table = _table(DATE_TEXTS[texts]())
    snapshot = project.snapshots.create(name="s", dataset=_dataset(DATE_TEXTS[texts]()), bias_params=PARAMS,
                                        model=_encoding(table, ["income", "years", "opened"], [2]))
    _measured(events, snapshot)


@pytest.mark.parametrize("form", ["datetime64[ns]", "Timestamps of two zones", "Python dates"])
def test_precalculated_predictions_beside_a_date_are_measured(events, project, form):
    # the predictions are looked up by the features' values, a date among them, and no model reads the matrix
    table = _table(FORMS[form]())
    wrong = np.random.default_rng(11).random(ROWS) < 0.2
    predictions = table[["income", "years", "opened"]].assign(predicted=np.where(wrong, 1 - table["approved"],
                                                                                 table["approved"]))
    snapshot = project.snapshots.create(name="s", dataset=_dataset(FORMS[form]()), bias_params=PARAMS,
                                        model=PrecalculatedModel(predictions, "predicted"))
    _measured(events, snapshot)


@pytest.mark.parametrize("converted", [False, True])
@pytest.mark.parametrize("form", FORMS)
def test_as_a_date_column_it_stays_out_of_the_input_and_the_scan_runs(events, project, form, converted):
    dataset = _dataset(FORMS[form](), date_col=["opened"], convert_date_cols=converted)
    snapshot = project.snapshots.create(name="s", dataset=dataset, model=LogisticRegression(), bias_params=PARAMS)
    _measured(events, snapshot)


def test_a_date_beside_text_is_not_called_text(events, project):
    regions = np.random.default_rng(10).choice(["north", "south"], ROWS)
    table = _table(FORMS["Timestamps of two zones"]()).assign(region=regions)
    dataset = BiasDatasetBuilder.dataset(table, label="approved", bias_params=PARAMS)
    message = _refusal(events, project, dataset, LogisticRegression(), "scan_accuracy_metrics")
    assert message.startswith("LogisticRegression takes numbers only, and the scan's matrix gives it text: 'region' is "
                              "text. Encode them first")


def test_a_matrix_of_dates_alone_still_reaches_a_forest_that_takes_it(events, project):
    # a numpy matrix of datetime64 reads as numbers in a random forest, so the scan has always run
    table = _table(OPENED).drop(columns=["income", "years"])
    dataset = BiasDatasetBuilder.dataset(table, label="approved", bias_params=PARAMS)
    snapshot = project.snapshots.create(name="s", dataset=dataset, bias_params=PARAMS,
                                        model=RandomForestClassifier(n_estimators=5, random_state=0))
    _measured(events, snapshot)


def _measured(events, snapshot):
    # an accuracy no model reaches here, so that the scan reports the one it measured
    _, issues, _ = snapshot.scan_accuracy_metrics({"accuracy": (0.999, 1.0)}, metric_filter=["accuracy"])
    assert issues["name"].tolist() == ["accuracy_below_threshold"] and 0 < issues["metric_value"][0] < 1
    assert [event for event, _ in events if event == Events.SCAN_FINISHED]
