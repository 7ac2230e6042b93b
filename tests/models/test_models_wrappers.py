import datetime
import decimal
import os
import re
import subprocess
import sys
import threading
import warnings
from pathlib import Path

import numpy as np
import pandas as pd
import pyarrow
import pytest
from sklearn.ensemble import RandomForestClassifier
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from xgboost import XGBClassifier

from kavo.datasets.pandas.simple_pandas_dataset import SimplePandasDataset
from kavo.model import (
    BaseModel,
    DefaultLogisticRegression,
    DefaultRandomForestClassifier,
    DefaultXGBoostClassifier,
    Model,
    PrecalculatedModel,
    is_fitted,
    wrapped_estimator,
)

UUID_TEXT = r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"


class Predictor:
    """Fitted estimator without a score member: predicts a fixed sequence."""

    def __init__(self, predictions):
        self.predictions = predictions

    def predict(self, x):
        return np.asarray(self.predictions)


class Architecture:
    """Unfitted estimator whose fit returns a new fitted object, so the two can be told apart."""

    def __init__(self, fail=False):
        self.fail = fail
        self.calls = 0

    def fit(self, x, y):
        self.calls += 1
        if self.fail:
            raise RuntimeError("fit failed")
        return Predictor(list(y))


class Scored(Predictor):
    def score(self, x, y):
        return "own score"


@pytest.fixture
def xy():
    return np.arange(8.0).reshape(4, 2), np.array([1, 1, 1, 1])


@pytest.mark.parametrize(
    "make, prefix",
    [
        (lambda: BaseModel(), "BaseModel"),
        (lambda: Model(model_fitted=Predictor([1])), "UserModel"),
        (lambda: DefaultRandomForestClassifier(), "RandomForest"),
        (lambda: DefaultXGBoostClassifier(), "XGBoost"),
        (lambda: DefaultLogisticRegression(), "LogisticRegression"),
        (lambda: PrecalculatedModel(pd.DataFrame({"a": [1], "p": [0]}), "p"), "Precalculated"),
    ],
)
def test_default_labels_are_class_name_and_fresh_uuid(make, prefix):
    first, second = make(), make()
    assert re.fullmatch(prefix + "_" + UUID_TEXT, first.model_label)
    assert first.model_label != second.model_label


def test_user_subclass_inherits_name_and_given_labels_are_kept():
    class Mine(Model):
        pass

    assert Mine(model_fitted=Predictor([1])).model_label.startswith("UserModel_")
    assert Model(model_fitted=Predictor([1]), model_label="").model_label == ""
    assert DefaultLogisticRegression(model_label="lr").model_label == "lr"


def test_bare_base_model(xy):
    x, y = xy
    model = BaseModel()
    assert (model.model_architecture, model.model_fitted) == (None, None)
    assert not model.isfitted and not model.has_model_fit_run
    assert model.predict(x) is None
    assert model.fit(x, y) is model and model.model_fitted is None
    with pytest.raises(ValueError, match=r"^Fit model before calculating the score\.$"):
        model.score(x, y)
    with pytest.raises(TypeError):
        BaseModel(Predictor([1]))


@pytest.mark.parametrize("kwargs", [{}, {"model_label": "only a label"}])
def test_model_needs_an_estimator(kwargs):
    with pytest.raises(ValueError, match="^model_architecture or model_fitted must be provided$"):
        Model(**kwargs)


WRAPPED = {
    "fitted forest": (lambda x, y: RandomForestClassifier(n_estimators=3, random_state=0).fit(x, y), True),
    "fitted xgboost": (lambda x, y: XGBClassifier(n_estimators=3, n_jobs=1).fit(x, y), True),
    "fitted pipeline": (lambda x, y: make_pipeline(StandardScaler(), LogisticRegression()).fit(x, y), True),
    "unfitted forest": (lambda x, y: RandomForestClassifier(n_estimators=3, random_state=0), False),
    "unfitted pipeline": (lambda x, y: make_pipeline(StandardScaler(), LogisticRegression()), False),
    # an object of no library's conventions is fitted where it holds a learned attribute; else deep-copied
    "own kind": (lambda x, y: Architecture(), False),
    "own kind, learned": (lambda x, y: Learned(), True),
}


def _dataset(x, y):
    return SimplePandasDataset(x_train=x, y_train=y, feature_names=["a", "b"], continuous_features=["a", "b"])


class Learned(Architecture):
    def __init__(self):
        super().__init__()
        self.weights_ = [1.0]


@pytest.mark.parametrize("make, fitted", WRAPPED.values(), ids=WRAPPED)
def test_a_plain_estimator_is_wrapped_as_handed_and_never_shared_unfitted(make, fitted):
    xy = np.arange(8.0).reshape(4, 2), np.array([0, 1, 0, 1])
    estimator = make(*xy)
    wrapper = wrapped_estimator(estimator, _dataset(*xy))
    assert isinstance(wrapper, Model) and is_fitted(estimator) is fitted
    if fitted:
        assert wrapper.model_fitted is estimator and wrapper.model_architecture is None
    else:
        assert wrapper.model_fitted is None and type(wrapper.model_architecture) is type(estimator)
        assert wrapper.model_architecture is not estimator
        wrapper.fit(*xy)
        assert not is_fitted(estimator) and getattr(estimator, "calls", 0) == 0


class Uncopyable(Architecture):
    def __init__(self):
        super().__init__()
        self.lock = threading.Lock()


def test_an_unfitted_estimator_that_cannot_be_copied_is_fitted_itself_with_a_warning(xy):
    # before copies were made such an object was fitted in place; refusing it now would break a call that ran
    estimator = Uncopyable()
    with pytest.warns(UserWarning, match="Uncopyable cannot be copied"):
        wrapper = wrapped_estimator(estimator, _dataset(*xy))
    assert wrapper.model_architecture is estimator and wrapper.model_fitted is None


def test_unfitted_forest_is_accepted_without_truth_test():
    # An unfitted forest raises on len(); the presence test must not ask for it.
    forest = RandomForestClassifier()
    assert Model(model_architecture=forest).model_architecture is forest


def test_given_fitted_model_is_kept_by_fit(xy):
    x, y = xy
    fitted = Predictor([0, 1, 0, 1])
    model = Model(model_fitted=fitted, extra=1)
    assert model.isfitted and not model.has_model_fit_run
    assert model.fit(x, y) is model
    assert model.model_fitted is fitted and not model.has_model_fit_run
    assert list(model.predict(x)) == [0, 1, 0, 1]


@pytest.mark.parametrize("given_fitted", [None, Predictor([0, 0, 0, 0])])
def test_fit_replaces_fitted_model_with_fitted_architecture(xy, given_fitted):
    x, y = xy
    arch = Architecture()
    model = Model(arch, given_fitted)
    assert model.fit(x, y) is model
    assert model.model_fitted is not given_fitted
    assert list(model.predict(x)) == [1, 1, 1, 1]
    assert model.isfitted and model.has_model_fit_run
    model.fit(x, y)
    assert arch.calls == 2


def test_failing_fit_leaves_state_unchanged(xy):
    x, y = xy
    fitted = Predictor([0, 0, 0, 0])
    model = Model(model_architecture=Architecture(fail=True), model_fitted=fitted)
    with pytest.raises(RuntimeError, match="fit failed"):
        model.fit(x, y)
    assert model.model_fitted is fitted and not model.has_model_fit_run


@pytest.mark.parametrize(
    "fitted, expected",
    [(Predictor([1, 0, 1, 1]), 0.75), (Scored([0, 0, 0, 0]), "own score")],
)
def test_score_delegates_or_falls_back_to_accuracy(xy, fitted, expected):
    x, y = xy
    assert Model(model_fitted=fitted).score(x, y) == expected


@pytest.mark.parametrize(
    "cls, estimator_type, settings",
    [
        (
            DefaultRandomForestClassifier,
            RandomForestClassifier,
            dict(n_estimators=100, min_samples_leaf=3, max_features=0.5, max_depth=30,
                 n_jobs=-1, oob_score=False, random_state=4),
        ),
        (
            DefaultXGBoostClassifier,
            XGBClassifier,
            dict(use_label_encoder=False, eval_metric="logloss", random_state=4, verbosity=0, silent=True),
        ),
        (DefaultLogisticRegression, LogisticRegression, dict(random_state=4, max_iter=1000)),
    ],
)
def test_default_models_build_their_seeded_estimator(cls, estimator_type, settings):
    model = cls(n_estimators=5)  # further keywords never reach the estimator
    estimator = model.model_architecture
    assert type(estimator) is estimator_type
    params = estimator.get_params()
    for key, value in settings.items():
        assert params[key] == value and type(params[key]) is type(value), key
    assert model.model_fitted is None and not model.isfitted
    assert cls().model_architecture is not estimator


@pytest.mark.parametrize("cls", [DefaultRandomForestClassifier, DefaultXGBoostClassifier, DefaultLogisticRegression])
def test_default_models_fit_reproducibly(cls):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(200, 4))
    y = (x[:, 0] + 0.5 * rng.normal(size=200) > 0).astype(int)
    first, second = cls(), cls()
    for model in (first, second):
        # One thread: the fit does not depend on it, and on a loaded machine OpenMP spins for ages.
        if not isinstance(model.model_architecture, LogisticRegression):
            model.model_architecture.set_params(n_jobs=1)
        model.fit(x, y)
    assert first.has_model_fit_run
    assert np.array_equal(first.predict(x), second.predict(x))
    assert first.score(x, y) > 0.7


def default_xgboost():
    model = DefaultXGBoostClassifier()
    model.model_architecture.set_params(n_jobs=1)
    return model


# (the wrapper, a plain copy of its estimator, whether the estimator takes any classes as they are)
ESTIMATORS = {
    "default XGBoost": (default_xgboost, lambda: default_xgboost().model_architecture, False),
    "plain XGBoost": (lambda: Model(model_architecture=XGBClassifier(n_estimators=20, n_jobs=1)),
                      lambda: XGBClassifier(n_estimators=20, n_jobs=1), False),
    "pipeline ending in XGBoost": (
        lambda: Model(model_architecture=make_pipeline(StandardScaler(), XGBClassifier(n_estimators=20, n_jobs=1))),
        lambda: make_pipeline(StandardScaler(), XGBClassifier(n_estimators=20, n_jobs=1)), False),
    "forest": (lambda: Model(model_architecture=RandomForestClassifier(n_estimators=10, random_state=0)),
               lambda: RandomForestClassifier(n_estimators=10, random_state=0), True),
}


@pytest.mark.parametrize("coded", [
    lambda codes: codes,
    lambda codes: np.where(codes == 1, "Yes", "No").astype(object),
    lambda codes: np.where(codes == 1, "yes", "no"),
    lambda codes: codes + 1,
    lambda codes: codes * 5.0 - 2,
], ids=["0/1", "Yes/No", "numpy text", "1/2", "-2.0/3.0"])
@pytest.mark.parametrize("estimator", ESTIMATORS)
def test_a_wrapped_classifier_takes_any_classes_and_predicts_them_as_the_target_holds_them(coded, estimator):
    make_model, make_plain, takes_classes_as_they_are = ESTIMATORS[estimator]
    rng = np.random.default_rng(0)
    x = rng.normal(size=(200, 4))
    codes = (x[:, 0] + 0.5 * rng.normal(size=200) > 0).astype(int)
    y = coded(codes)
    model, plain = make_model(), make_plain()
    model.fit(x, y)
    if takes_classes_as_they_are:
        # given the target as it is, bit for bit
        plain.fit(x, y)
        expected, plain_score = plain.predict(x), plain.score(x, y)
    else:
        # the estimator's own fit on the classes coded 0, 1 in their sorted order, read back in the target's values
        plain.fit(x, codes)
        expected, plain_score = coded(plain.predict(x)), plain.score(x, codes)
    predicted = model.predict(x)
    assert predicted.dtype == expected.dtype and np.array_equal(predicted, expected)
    assert model.score(x, y) == plain_score > 0.7


@pytest.fixture
def stored():
    return pd.DataFrame({"a": [1, 2, 1, 3], "b": [2, 3, 2, 4], "pred": [0, 1, 1, 0]})


def test_precalculated_model_state(stored, xy):
    x, y = xy
    model = PrecalculatedModel(stored, "pred")
    assert model.isfitted and not model.has_model_fit_run
    assert model.model_architecture is None and model.model_fitted is model
    assert model.fit(x, y) is None
    assert model.model_fitted is model and not model.has_model_fit_run and model.features is stored


@pytest.mark.parametrize(
    "x, expected",
    [
        # array rows map onto the stored columns in order; (1, 2) is stored twice, the last row wins
        (np.array([[2, 3], [1, 2], [3, 4], [1, 2]]), [1, 1, 0, 1]),
        (pd.DataFrame({"a": [3, 1], "b": [4, 2]}, index=[10, 11]), [0, 1]),
        # column order of a table does not matter, only the names
        (pd.DataFrame({"b": [3], "a": [2]}), [1]),
        (pd.DataFrame({"a": pd.Series([], dtype=int), "b": pd.Series([], dtype=int)}), []),
    ],
)
def test_precalculated_predict_looks_up_batches(stored, x, expected):
    result = PrecalculatedModel(stored, "pred").predict(x)
    assert isinstance(result, pd.Series) and result.name == "pred"
    assert result.tolist() == expected
    assert list(result.index) == list(range(len(expected)))



@pytest.mark.parametrize(
    "table, expected",
    [
        # distinct rows, a missing key value among them
        (pd.DataFrame({"a": [1, 2, 3], "b": [2.0, np.nan, 4.0], "pred": [0, 1, 1]}), [0, 1, 1]),
        # repeated rows: each gets the prediction of the last one
        (pd.DataFrame({"a": [1, 2, 1, 3], "b": [2, 3, 2, 4], "pred": [0, 1, 1, 0]}), [1, 1, 1, 0]),
        # 0.0 and -0.0 are one key, and so are missing values
        (pd.DataFrame({"a": [0.0, -0.0, np.nan, np.nan, 1.0], "pred": [0, 1, 0, 1, 0]}), [1, 1, 1, 1, 0]),
        # the predictions keep their kind
        (pd.DataFrame({"a": [1, 2], "b": [3, 4], "pred": pd.Categorical(["no", "yes"])}, index=[5, 6]),
         ["no", "yes"]),
    ],
)
def test_precalculated_predict_on_its_own_rows(table, expected):
    keys = [column for column in table.columns if column != "pred"]
    # The rows as the scans hand them in: floats, columns in another order.
    x = table[keys[::-1]].astype(float)
    before = table.copy()
    result = PrecalculatedModel(table, "pred").predict(x)
    assert result.tolist() == expected and result.name == "pred" and result.dtype == table["pred"].dtype
    assert list(result.index) == list(range(len(expected)))
    # the answer is the caller's own: changing it leaves the stored table as it was
    result.iloc[0] = result.iloc[-1]
    pd.testing.assert_frame_equal(table, before)


def _awkward_stored(text_dtype):
    rng = np.random.default_rng(7)
    rows = 60
    floats = np.round(rng.normal(size=rows), 1)
    floats[::9], floats[1::11] = np.nan, -0.0
    words = np.array(["a", "b b", 'q"uote', "\u65e5", "", None], dtype=object)
    flags = (rng.random(rows) < 0.5).astype(object)
    flags[::7] = np.nan
    mixed = np.array([True, 1, 1.0, "1", None, 2.5], dtype=object)[rng.integers(0, 6, rows)]
    table = pd.DataFrame({"f": floats, "n": rng.integers(0, 3, rows),
                          "t": pd.Series(words[rng.integers(0, 6, rows)], dtype=text_dtype), "b": flags,
                          "m": mixed, "pred": rng.integers(0, 2, rows)})
    # later copies of a row answer for it
    return pd.concat([table, table.iloc[:15].assign(pred=lambda copy: 1 - copy["pred"])], ignore_index=True)


def _joined(stored, x):
    keys = [column for column in stored.columns if column != "pred"]
    return x.merge(stored.drop_duplicates(subset=keys, keep="last"), on=keys, how="left")["pred"]


@pytest.mark.parametrize("text_dtype", [object, "str"])
def test_precalculated_lookup_answers_as_the_join(text_dtype):
    stored = _awkward_stored(text_dtype)
    rows = np.random.default_rng(3).integers(0, len(stored), 40)
    keys = list(stored.columns[:-1])
    typed = stored.iloc[rows][keys].reset_index(drop=True)
    as_matrix = pd.DataFrame(typed.to_numpy(), columns=keys)
    model = PrecalculatedModel(stored, "pred")
    for x in (typed, as_matrix, as_matrix.to_numpy()):
        expected = _joined(stored, x if isinstance(x, pd.DataFrame) else as_matrix)
        pd.testing.assert_series_equal(model.predict(x), expected)
    # typed columns standing for the object cells of the matrix, flags as the datasets keep them
    columns = typed.assign(b=typed["b"].astype(float))
    cells = pd.DataFrame(columns.to_numpy(), columns=keys).to_numpy()
    pd.testing.assert_series_equal(model.predict_columns(columns, True, lambda: cells), model.predict(cells))


DAYS = [datetime.date(2024, 1, 1) + datetime.timedelta(days=day) for day in range(4)]
CENTS = [decimal.Decimal(text) for text in ("1.10", "2.25", "3.30", "4.45")]


def arrow(values, kind):
    return pd.Series(pd.array(values, dtype=pd.ArrowDtype(kind)))


@pytest.mark.parametrize("given, stored", [
    (pd.Series(pd.to_datetime(pd.Series(DAYS, dtype=object))), pd.Series(DAYS, dtype=object)),
    (pd.Series([float(cents) for cents in CENTS]), arrow(CENTS, pyarrow.decimal128(5, 2))),
    # the cells of a boxed matrix
    (pd.Series([float(cents) for cents in CENTS], dtype=object), arrow(CENTS, pyarrow.decimal128(5, 2))),
    # pandas' own Timestamps as objects, as a list of a date column's values gives them
    (pd.Series(pd.to_datetime(pd.Series(DAYS, dtype=object))), pd.Series(list(pd.to_datetime(DAYS)), dtype=object)),
], ids=["dates as datetime64", "decimals as floats", "decimals as float cells", "dates as timestamp objects"])
def test_precalculated_lookup_finds_the_users_cells_as_a_dataset_holds_them(given, stored):
    table = pd.DataFrame({"k": stored, "n": [1, 2, 3, 4], "pred": [0, 1, 0, 1]})
    before = table.copy()
    x = pd.DataFrame({"k": given, "n": [1, 2, 3, 4]}).iloc[::-1].reset_index(drop=True)
    model = PrecalculatedModel(table, "pred")
    assert model.predict(x).tolist() == [1, 0, 1, 0]
    assert model.predict_columns(x, given.dtype == object, x.to_numpy).tolist() == [1, 0, 1, 0]
    assert model.features is table
    pd.testing.assert_frame_equal(table, before)


def _timestamp_objects(days):
    return pd.Series(list(pd.to_datetime(days)), dtype=object)


def _replace_a_cell(table):
    table.loc[0, "k"] = pd.Timestamp(DAYS[3])


def _replace_the_column(table):
    table["k"] = _timestamp_objects(DAYS[::-1])


@pytest.mark.parametrize("change", [_replace_a_cell, _replace_the_column])
def test_precalculated_timestamp_keys_find_the_rows_of_the_table_as_it_stands(change):
    """Timestamp objects, converted once for a table, find the rows a datetime64 key finds, again after the user
    changed the table."""
    table = pd.DataFrame({"k": _timestamp_objects(DAYS), "n": [1, 2, 3, 4], "pred": [0, 1, 0, 1]})
    model = PrecalculatedModel(table, "pred")

    def looked_up():
        x = table[["k", "n"]].astype({"k": "datetime64[ns]"}).iloc[::-1].reset_index(drop=True)
        found = [model.predict(x), model.predict_columns(x, True, x.to_numpy)]
        for predictions in found:
            pd.testing.assert_series_equal(predictions, _joined(table.astype({"k": "datetime64[ns]"}), x))
        return [predictions.tolist() for predictions in found]

    assert looked_up() == looked_up() == [[1, 0, 1, 0]] * 2
    change(table)
    assert looked_up() == [[1, 0, 1, 0]] * 2


@pytest.mark.parametrize("unit", ["s", "us", "ns"])
def test_precalculated_date_keys_are_looked_up_from_the_typed_columns_as_the_join_finds_them(unit):
    """Dates of any unit, NaT among them, find the rows the join finds without the object matrix being made."""
    rng = np.random.default_rng(2)
    days = pd.Timestamp("2024-01-01") + pd.to_timedelta(rng.integers(0, 5, 40), unit="D")
    stored = pd.DataFrame({"d": pd.Series(days).where(rng.random(40) > 0.2).astype(f"datetime64[{unit}]"),
                           "n": rng.integers(0, 2, 40).astype(float), "pred": rng.integers(0, 2, 40)})
    keys = ["d", "n"]
    # as a dataset holds the rows asked for: dates in seconds, in another order, some asked twice
    x = stored[keys].iloc[rng.integers(0, 40, 30)].reset_index(drop=True).astype({"d": "datetime64[s]"})

    def no_matrix():
        raise AssertionError("the object matrix was made")

    pd.testing.assert_series_equal(PrecalculatedModel(stored, "pred").predict_columns(x, True, no_matrix),
                                   _joined(stored, x))


def test_precalculated_lookup_refuses_rows_it_does_not_hold():
    stored = _awkward_stored(object)
    unknown = stored.iloc[:3].drop(columns="pred").assign(f=[9.0, 9.0, 9.0])
    for predict in (lambda model: model.predict(unknown),
                    lambda model: model.predict_columns(unknown, True, unknown.to_numpy)):
        with pytest.raises(Exception, match="non-precalculated"):
            predict(PrecalculatedModel(stored, "pred"))


def test_precalculated_subclass_predicting_its_own_way_is_asked_through_its_predict():
    stored = _awkward_stored(object)
    keys = list(stored.columns[:-1])

    class Inverted(PrecalculatedModel):
        def predict(self, x):
            return 1 - super().predict(x)

    x = stored[keys].iloc[:5].reset_index(drop=True)
    expected = 1 - PrecalculatedModel(stored, "pred").predict(x)
    pd.testing.assert_series_equal(Inverted(stored, "pred").predict_columns(x, False, x.to_numpy), expected)


def test_precalculated_predict_on_its_own_rows_refuses_missing_prediction():
    table = pd.DataFrame({"a": [1, 2], "pred": [np.nan, 1.0]})
    with pytest.raises(Exception, match="non-precalculated"):
        PrecalculatedModel(table, "pred").predict(table[["a"]])


@pytest.mark.parametrize(
    "x",
    [
        np.array([[1, 2], [9, 9]]),
        pd.DataFrame({"a": [1], "b": [4]}),
    ],
)
def test_precalculated_predict_refuses_unknown_rows(stored, x):
    with pytest.raises(Exception, match=r"^Attempt to predict for non-precalculated value\(s\)\.$"):
        PrecalculatedModel(stored, "pred").predict(x)


def test_stored_missing_prediction_counts_as_none():
    stored = pd.DataFrame({"a": [1, 2], "pred": [np.nan, 1.0]})
    with pytest.raises(Exception, match="non-precalculated"):
        PrecalculatedModel(stored, "pred").predict(pd.DataFrame({"a": [1]}))


@pytest.mark.parametrize(
    "x, label, message",
    [
        (pd.DataFrame({"a": [1]}), "pred", "not the precalculated feature columns"),
        (pd.DataFrame({"a": [1], "b": [2], "pred": [0]}), "pred", "not the precalculated feature columns"),
        (pd.DataFrame({"a": [1], "c": [2]}), "pred", "not the precalculated feature columns"),
        (np.array([[1, 2, 0]]), "pred", "does not hold the precalculated feature columns"),
        (np.array([[1, 2]]), "missing", "'missing' is not a column"),
        (pd.DataFrame({"a": [1], "b": [2]}), "missing", "'missing' is not a column"),
    ],
)
def test_precalculated_predict_refuses_other_columns(stored, x, label, message):
    with pytest.raises(ValueError, match=message):
        PrecalculatedModel(stored, label).predict(x)


@pytest.mark.parametrize("features, label, error, message", [
    (pd.DataFrame({"a": [1], "pred": [0]}), "prediction", ValueError,
     "prediction_label 'prediction' is not a column of features; its columns are 'a', 'pred'."),
    (pd.DataFrame({"a": [1], "pred": [0]}), ["pred"], ValueError, "prediction_label ['pred'] is not a column"),
    (np.array([[1, 0]]), "pred", TypeError,
     "features must be a pandas DataFrame of the feature columns and the prediction column, not ndarray."),
])
def test_precalculated_predictions_are_checked_when_the_model_is_made(features, label, error, message):
    with pytest.raises(error) as caught:
        PrecalculatedModel(features, label)
    assert message in str(caught.value)


def test_precalculated_score_is_accuracy_of_lookup(stored):
    x = pd.DataFrame({"a": [1, 2, 3], "b": [2, 3, 4]})
    assert PrecalculatedModel(stored, "pred").score(x, [1, 1, 1]) == pytest.approx(2 / 3)


def test_xgboost_is_imported_only_by_its_model_and_its_absence_says_how_to_install():
    # A subprocess: the package must load with xgboost blocked, and load it only on demand.
    script = (
        "import sys\n"
        "import kavo, kavo.snapshots, kavo.model\n"
        "assert 'xgboost' not in sys.modules, 'xgboost imported with the package'\n"
        "sys.modules['xgboost'] = None\n"
        "try:\n"
        "    kavo.model.DefaultXGBoostClassifier()\n"
        "except ImportError as error:\n"
        "    print(error)\n"
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    # the command the README gives
    readme = (Path(__file__).parents[2] / "README.md").read_text(encoding="utf-8")
    command = re.search(r"`DefaultXGBoostClassifier` needs the optional extra: `([^`]+)`", readme).group(1)
    assert f"`{command}`" in result.stdout


class FilterEmptyingEstimator:
    """Leaves the process's warning filters empty, as racing scikit-learn thread workers can."""

    def fit(self, x, y):
        warnings.resetwarnings()
        return self

    def predict(self, x):
        warnings.resetwarnings()
        return np.zeros(len(x))

    def score(self, x, y):
        warnings.resetwarnings()
        return 1.0


def test_estimator_calls_leave_the_warning_filters_as_they_were():
    model = Model(model_architecture=FilterEmptyingEstimator())
    x, y = np.zeros((4, 2)), np.array([0, 1, 0, 1])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        filters = list(warnings.filters)
        for call in (lambda: model.fit(x, y), lambda: model.predict(x), lambda: model.score(x, y)):
            call()
            assert warnings.filters == filters


# Run in an interpreter of its own: a reload in the test process would leave the other tests of its worker holding
# classes of two runs of the module.
RELOADED_MODEL_SCRIPT = """
import importlib
import numpy as np, pandas as pd
import kavo.model
from kavo.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
from kavo.projects import Project
from sklearn.linear_model import LogisticRegression

made_before = kavo.model.DefaultLogisticRegression()
importlib.reload(kavo.model)
rng = np.random.default_rng(0)
frame = pd.DataFrame({"a": rng.normal(size=200), "b": rng.normal(size=200)})
frame["y"] = (frame["a"] > 0).astype(int)
dataset = SimpleDatasetBuilder.dataset(frame, label="y")
fitted = LogisticRegression().fit(frame[["a", "b"]].to_numpy(), frame["y"])

class Own(kavo.model.Model):
    def predict(self, x):
        return super().predict(x)

class BaseModel:  # a stranger of the same name
    model_fitted = model_architecture = None
    def predict(self, x):
        return np.zeros(len(x), int)

project = Project("reloaded")
models = (kavo.model.DefaultRandomForestClassifier(), kavo.model.Model(model_fitted=fitted), Own(model_fitted=fitted),
          kavo.model.Model(model_architecture=LogisticRegression()), made_before, LogisticRegression())
for model in models:
    snapshot = project.snapshots.create(name="s", dataset=dataset, model=model)
    print("scanned", type(model).__name__, len(snapshot.scan_accuracy_metrics({"accuracy": (0.99, 1.0)})[1]))
try:
    project.snapshots.create(name="s", dataset=dataset, model=BaseModel())
except TypeError as error:
    print("refused", error)
"""


def test_kavos_own_models_are_known_after_a_reload_of_their_module_and_a_stranger_of_their_name_is_not(tmp_path):
    env = {**os.environ, "KAVO_DSN": "sqlite:///" + str(tmp_path / "kavo.db"), "HOME": str(tmp_path)}
    result = subprocess.run([sys.executable, "-c", RELOADED_MODEL_SCRIPT], capture_output=True, text=True, env=env,
                            timeout=300)
    assert result.returncode == 0, result.stderr
    lines = [line.split(" ", 1) for line in result.stdout.splitlines() if line.startswith(("scanned", "refused"))]
    scanned = [said.split() for word, said in lines if word == "scanned"]
    assert [name for name, _ in scanned] == ["DefaultRandomForestClassifier", "Model", "Own", "Model",
                                             "DefaultLogisticRegression", "LogisticRegression"]
    assert all(issues.isdigit() for _, issues in scanned)
    refused = [said for word, said in lines if word == "refused"]
    assert len(refused) == 1 and refused[0].startswith("model must be a kavo model") and refused[0].endswith(
        "not BaseModel.")
