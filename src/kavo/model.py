"""
KAVO Core data model representations
"""
import copy
import logging
import operator
import sys
import uuid
import warnings
from typing import List, Optional, Tuple

import numpy as np
import pandas as pd
from pandas.api.types import infer_dtype

from kavo._lazy import DeferredNames, imported
from kavo.datasets.cells import plain_key_column
from kavo.datasets.errors import DatasetError
from kavo.datasets.encoding import encode_texts
from kavo.predicted_values import check_predicted_values

log = logging.getLogger(__name__)

# A reload (a notebook's autoreload) runs this module again in its own namespace; the classes it made before are put
# back at its end, as the other modules, and the objects made before, hold those.
_CLASSES_BEFORE = {name: value for name, value in globals().items()
                   if isinstance(value, type) and value.__module__ == __name__}

# scikit-learn is imported where first needed
deferred = DeferredNames(globals(), {
    "BaseEstimator": "sklearn.base.BaseEstimator",
    "clone_estimator": "sklearn.base.clone",
    "RandomForestClassifier": "sklearn.ensemble.RandomForestClassifier",
    "NotFittedError": "sklearn.exceptions.NotFittedError",
    "LogisticRegression": "sklearn.linear_model.LogisticRegression",
    "accuracy_score": "sklearn.metrics.accuracy_score",
    "Pipeline": "sklearn.pipeline.Pipeline",
    "check_is_fitted": "sklearn.utils.validation.check_is_fitted",
})
__getattr__ = deferred.module_attribute

XGBOOST_MISSING = (
    "DefaultXGBoostClassifier needs the optional package xgboost: install it with "
    "`python -m pip install '.[xgboost]'` in kavo's source directory (or `python -m pip install xgboost`)."
)


def _default_label(wrapper) -> str:
    # Named after the most derived class, so subclasses label themselves.
    return "{}_{}".format(type(wrapper).NAME, uuid.uuid1())


def _keeping_warning_filters(method, *args):
    """Calls an estimator's method and puts the process's warning filters back as they were.

    scikit-learn's thread workers each reset and rebuild the process-wide filter list without a lock; two of
    them interleaving can leave it empty, and then every task of every later call warns that
    ``sklearn.utils.parallel.delayed`` should be used with ``sklearn.utils.parallel.Parallel``.
    """
    with warnings.catch_warnings():
        return method(*args)


class BaseModel:
    NAME = "BaseModel"
    # the target's classes in the order of the codes 0, 1, ... the estimator was fitted on; None while it is fitted
    # on the target as given
    _classes = None
    # why a bare object that does not tell whether it is fitted was taken as unfitted: what its trial found
    _failed_trial: Optional[str] = None

    def __init__(self, *, model_fitted=None, model_architecture=None, model_label=None) -> None:
        self.model_architecture = model_architecture
        self.model_fitted = model_fitted
        self._model_fit_run = False
        self.model_label = model_label if model_label is not None else _default_label(self)

    def fit(self, x, y):
        """Run the model fit"""
        if self.model_architecture is not None:
            coding = _class_coding(y) if _needs_coded_classes(self.model_architecture) else None
            target = y if coding is None else coding[1]
            # Assigned only after fit returns: a failing fit leaves the wrapper as it was.
            returned = _keeping_warning_filters(self.model_architecture.fit, x, target)
            # a fit that returns no predictor (None, a loss, a history) fitted the object it was called on
            self.model_fitted = returned if callable(getattr(returned, "predict", None)) else self.model_architecture
            self._classes = None if coding is None else coding[0]
            self._model_fit_run = True
        return self

    def predict(self, x):
        """Predict"""
        if self.model_fitted is None:
            return None
        predictions = _keeping_warning_filters(self.model_fitted.predict, x)
        if self._classes is None or predictions is None:
            return predictions
        return self._classes[np.asarray(predictions, dtype=np.intp)]

    def predict_columns(self, columns: pd.DataFrame, boxed: bool, matrix):
        """Predictions for the rows of the 2-D feature matrix ``matrix()`` (made only when needed), also
        given as ``columns`` in their own dtypes; ``boxed``: the matrix holds the cells as Python objects."""
        return self.predict(matrix())

    def score(self, x, y):
        if self.model_fitted is None:
            raise ValueError("Fit model before calculating the score.")
        # an estimator fitted on the target's codes would score its codes against the target's values
        if self._classes is None and self.model_fitted is not self and hasattr(self.model_fitted, "score"):
            return _keeping_warning_filters(self.model_fitted.score, x, y)
        return deferred.accuracy_score(y, self.predict(x))

    def clone(self) -> "BaseModel":
        """A fresh copy of the wrapper, same class and label, for fitting apart from this one.

        The copy holds an unfitted copy of the architecture (scikit-learn's ``clone``; an object
        scikit-learn does not know as an estimator is deep-copied). A wrapper without an
        architecture cannot be refitted, so its copy shares the fitted estimator; a wrapper that
        answers predictions itself (precalculated ones) gives a copy that shares its table.
        """
        duplicate = copy.copy(self)
        if self.model_architecture is not None:
            duplicate.model_architecture = deferred.clone_estimator(self.model_architecture, safe=False)
            duplicate.model_fitted = None
            duplicate._classes = None
        elif self.model_fitted is self:
            duplicate.model_fitted = duplicate
        duplicate._model_fit_run = False
        return duplicate

    @property
    def has_model_fit_run(self):
        return self._model_fit_run

    @property
    def isfitted(self):
        return self.model_fitted is not None


class Model(BaseModel):
    """User supplied dataset model"""

    NAME = "UserModel"

    def __init__(self, model_architecture=None, model_fitted=None, model_label=None, **kwargs) -> None:
        # Identity tests only: estimators may define __len__ and be falsy before fitting.
        if model_architecture is None and model_fitted is None:
            raise ValueError("model_architecture or model_fitted must be provided")
        super().__init__(
            model_architecture=model_architecture, model_fitted=model_fitted, model_label=model_label
        )


def is_fitted(estimator) -> bool:
    """scikit-learn's fitted check, which XGBoost and LightGBM answer too; a pipeline of scikit-learn before 1.3,
    which cannot tell, is judged by its last step. An object of no library's conventions, which scikit-learn's
    check refuses to judge, is judged by that check's own rule: it holds a learned attribute, one ending in "_"."""
    return bool(_fitted_by_its_state(estimator))


def _fitted_by_its_state(estimator) -> Optional[bool]:
    """``is_fitted``'s answer, or None for an object of no library's conventions without a learned attribute:
    its state, if any, is kept under names no rule reads, so the object itself does not tell."""
    if hasattr(estimator, "steps") and not hasattr(estimator, "__sklearn_is_fitted__"):
        estimator = estimator.steps[-1][1]
    if follows_no_library(estimator):
        learned = any(name.endswith("_") and not name.startswith("__") for name in getattr(estimator, "__dict__", ()))
        return True if learned else None
    try:
        deferred.check_is_fitted(estimator)
    except deferred.NotFittedError:
        return False
    return True


def follows_no_library(estimator) -> bool:
    """An object of the user's own that follows no library's conventions: no scikit-learn estimator, and no
    fitted check of its own."""
    return not (isinstance(estimator, deferred.BaseEstimator) or hasattr(estimator, "__sklearn_is_fitted__"))


# As many rows as tell a fitted model from an unfitted one that fails on any row.
_TRIAL_ROWS = 5


def wrapped_estimator(estimator, dataset=None) -> Model:
    """A plain estimator as the scans measure it: a fitted one as it is, as ``Model(model_fitted=...)``, an
    unfitted one by a copy the scans fit, so that the caller's object is never changed. An object that does not
    tell which it is counts as fitted where it predicts values of the target for a few of the dataset's rows
    (without a dataset, as unfitted)."""
    told = _fitted_by_its_state(estimator)
    if told:
        return Model(model_fitted=estimator)
    try:
        copied = deferred.clone_estimator(estimator, safe=False)
    except Exception as error:  # an object that cannot be copied was fitted in place before, and still is
        warnings.warn(f"{type(estimator).__name__} cannot be copied ({error}): the scans fit the object itself.")
        copied = None
    if told is None and dataset is not None:
        # tried on the copy, so that a predict that keeps state leaves the caller's object as it was
        failure = _trial_failure(estimator if copied is None else copied, dataset)
        name = type(estimator).__name__
        if failure is None:
            log.warning(
                f"{name} holds no learned attribute (one ending in \"_\") that tells whether it is fitted, and it "
                f"predicts values of the target for the dataset's first rows: the scans measure it as fitted, as it "
                f"is. To have the scans fit it, pass Model(model_architecture=estimator).")
            return Model(model_fitted=estimator)
        log.warning(
            f"{name} holds no learned attribute (one ending in \"_\") that tells whether it is fitted, and it does "
            f"not predict values of the target for the dataset's first rows ({failure}): the scans fit "
            f"{'it' if copied is None else 'a copy of it'} on the training rows. If it is fitted, pass "
            f"Model(model_fitted=estimator) to have it measured as it is.")
        wrapper = Model(model_architecture=estimator if copied is None else copied)
        wrapper._failed_trial = failure  # named where that fit fails too
        return wrapper
    return Model(model_architecture=estimator if copied is None else copied)


def answers_by_its_own_predict(model) -> bool:
    """A wrapper whose class answers by a predict (or predict_columns) of its own, neither the user's estimator's
    nor a precalculated table's."""
    if not isinstance(model, BaseModel):
        return False
    answering = (type(model).predict, type(model).predict_columns)
    return answering not in ((BaseModel.predict, BaseModel.predict_columns),
                             (PrecalculatedModel.predict, PrecalculatedModel.predict_columns))


def model_name(model) -> str:
    """The model as a message names it: a user's estimator by its class, any other wrapper by its own."""
    if type(model) is not Model:
        return type(model).__name__
    estimator = model.model_fitted if model.model_fitted is not None else model.model_architecture
    return type(estimator).__name__


def _trial_failure(estimator, dataset) -> Optional[str]:
    """None where the estimator predicts values of the target for the first rows of the dataset's training split
    (of its validation split where it has no training rows), else what went wrong."""
    split = "training" if dataset.number_of_training_samples > 0 else "validation"
    first_features = getattr(dataset, "first_features", None)
    rows = (first_features(split, _TRIAL_ROWS) if first_features is not None
            else getattr(dataset, "features_" + split)[:_TRIAL_ROWS])
    try:
        predictions = np.asarray(_keeping_warning_filters(estimator.predict, rows))
    except Exception as error:
        return f"its predict raises {type(error).__name__}: {str(error).rstrip('.')}"
    if predictions.shape == (len(rows), 1):
        predictions = predictions[:, 0]  # a column of one prediction per row, as the scans read it
    if predictions.shape != (len(rows),):
        return f"its predict gives an array of shape {predictions.shape} for {len(rows)} rows"
    try:
        check_predicted_values(predictions, dataset)
    except ValueError:
        return "its predict gives values the target never takes"
    return None


class DefaultRandomForestClassifier(BaseModel):
    """ Wrapper for sklearn Random Forest Classifier"""

    NAME = "RandomForest"

    def __init__(self, model_label=None, **kwargs) -> None:
        estimator = deferred.RandomForestClassifier(
            n_estimators=100,
            min_samples_leaf=3,
            max_features=0.5,
            max_depth=30,
            n_jobs=-1,
            oob_score=False,
            random_state=4,
        )
        super().__init__(model_architecture=estimator, model_label=model_label)


class DefaultXGBoostClassifier(BaseModel):
    """ Wrapper for XGBoost Classifier"""

    NAME = "XGBoost"

    def __init__(self, model_label=None, **kwargs) -> None:
        # Imported at first use: xgboost is an optional extra, and a large one.
        try:
            xgb_classifier = imported("xgboost.XGBClassifier")
        except ImportError as error:
            raise ImportError(XGBOOST_MISSING) from error
        estimator = xgb_classifier(
            use_label_encoder=False,
            eval_metric="logloss",
            random_state=4,
            verbosity=0,
            silent=True,
        )
        super().__init__(model_architecture=estimator, model_label=model_label)


def _needs_coded_classes(estimator) -> bool:
    """Whether the estimator takes only classes coded 0, 1, ...: XGBoost's classifier, or a pipeline ending in it."""
    if isinstance(estimator, deferred.Pipeline) and estimator.steps:
        return _needs_coded_classes(estimator.steps[-1][1])
    # an XGBoost estimator is one only where xgboost is loaded already
    xgboost = sys.modules.get("xgboost")
    return xgboost is not None and isinstance(estimator, xgboost.XGBClassifier)


def _class_coding(y) -> Optional[Tuple[np.ndarray, np.ndarray]]:
    """The sorted classes of a target that is not coded 0, 1, ... and its codes; None for one that is, which is
    fitted on as it is, and for one that cannot be coded (missing or unorderable values), which the estimator then
    refuses."""
    try:
        codes, classes = pd.factorize(np.asarray(y), sort=True)
        if classes.dtype == object:
            np.sort(classes)  # texts beside numbers do not order: left to the estimator, as ever
    except TypeError:
        return None
    if (codes < 0).any():
        return None
    # rows of a 0/1 target holding one class only are fitted as given too, so XGBoost answers them as ever
    if classes.dtype.kind in "biuf" and (np.isin(classes, (0, 1)).all()
                                         or np.array_equal(classes, np.arange(len(classes)))):
        return None
    return classes, codes


class DefaultLogisticRegression(BaseModel):
    """ Wrapper for sklearn Logistic Regression model"""

    NAME = "LogisticRegression"

    def __init__(self, model_label=None, **kwargs) -> None:
        estimator = deferred.LogisticRegression(random_state=4, max_iter=1000)
        super().__init__(model_architecture=estimator, model_label=model_label)


class NotPrecalculatedError(Exception):
    """Rows a PrecalculatedModel holds no prediction for: their positions among the rows asked for, and the
    first of them as {feature column: value}."""

    def __init__(self, positions: np.ndarray, first_row: dict) -> None:
        super().__init__("Attempt to predict for non-precalculated value(s).")
        self.positions = positions
        self.first_row = first_row


class PrecalculatedModel(BaseModel):
    NAME = "Precalculated"

    def __init__(self, features: pd.DataFrame, prediction_label: str, model_label: Optional[str] = None) -> None:
        if not isinstance(features, pd.DataFrame):
            raise TypeError(
                "features must be a pandas DataFrame of the feature columns and the prediction column, "
                "not {}.".format(type(features).__name__)
            )
        if not _is_column(prediction_label, features):
            raise ValueError(
                "prediction_label {!r} is not a column of features; its columns are {}.".format(
                    prediction_label, ", ".join(repr(name) for name in features.columns)
                )
            )
        self.features = features
        self.prediction_label = prediction_label
        # The wrapper answers predictions itself, so it always counts as fitted.
        self.model_fitted = self
        self.model_architecture = None
        self._model_fit_run = False
        self.model_label = model_label if model_label is not None else _default_label(self)

    def fit(self, x, y):
        return None

    def predict(self, x):
        keys = self.feature_columns()
        if isinstance(x, pd.DataFrame):
            if len(x.columns) != len(keys) or set(x.columns) != set(keys):
                raise ValueError(
                    "Input columns {} are not the precalculated feature columns {}.".format(
                        list(x.columns), keys
                    )
                )
        else:
            try:
                # Only read here, so the table may share the caller's buffer.
                x = pd.DataFrame(x, columns=keys, copy=False)
            except ValueError as error:
                raise ValueError(
                    "Input does not hold the precalculated feature columns {}: {}".format(keys, error)
                ) from error
        stored = self.lookup_table(x)
        predictions = self._own_rows_predictions(x, keys, stored)
        if predictions is None and _joined_by_values(x, keys, False, stored):
            predictions = self._value_matched_predictions(x, keys, stored)
        if predictions is None:
            lookup = stored.drop_duplicates(subset=keys, keep="last")
            joined = x.merge(lookup, on=keys, how="left")
            predictions = joined[self.prediction_label]
        missing = predictions.isnull().to_numpy()
        if missing.any():
            positions = np.flatnonzero(missing)
            raise NotPrecalculatedError(positions, x.iloc[positions[0]].to_dict())
        return predictions

    def predict_columns(self, columns: pd.DataFrame, boxed: bool, matrix) -> pd.Series:
        """The predictions ``predict(matrix())`` gives, found from the typed columns where the join would
        compare every key by value; the matrix is made only where it would not."""
        keys = self.feature_columns()
        names = list(columns.columns)
        # a subclass that answers in its own way is asked through its own predict
        if type(self).predict is not PrecalculatedModel.predict or not _same_names(names, keys):
            return self.predict(matrix())
        stored, predictions = self.lookup_table(columns), None
        if _joined_by_values(columns, keys, boxed, stored):
            # the rows of the table the model was made from need no codes of their values
            predictions = self._own_rows_predictions(columns, keys, stored)
            if predictions is None:
                predictions = self._value_matched_predictions(columns, keys, stored)
        if predictions is not None and not predictions.isnull().any():
            return predictions
        # the matrix holds the columns in the dataset's order, which the table may hold in another
        return self.predict(pd.DataFrame(matrix(), columns=names, copy=False))

    def in_order(self, names) -> "PrecalculatedModel":
        """The wrapper, or, where ``names`` are its key columns in another order, a copy whose table holds them in
        that order, so that it reads a matrix of those columns by name. The copy's table is one of its own;
        ``features`` is not changed."""
        keys, names = self.feature_columns(), list(names)
        if type(self).predict is not PrecalculatedModel.predict or names == keys or not _same_names(names, keys):
            return self
        duplicate = self.clone()
        duplicate.features = self.features[names + [self.prediction_label]]
        return duplicate

    def lookup_table(self, x: pd.DataFrame) -> pd.DataFrame:
        """The stored table as the rows of x are looked up in it. A key column that the table holds in another
        dtype than x is converted as a dataset's build converts its cells (dates, Arrow dates and decimals) where
        x holds values of the converted kind, so that a table made from the DataFrame a dataset was built from
        finds its rows. The stored table itself where no column changes; ``features`` is never changed."""
        stored = self.features
        if not (x.columns.is_unique and stored.columns.is_unique):
            return stored
        converted = {}
        for key in self.feature_columns():
            if not _is_column(key, x):
                continue
            ours, theirs = x[key], stored[key]
            if ours.dtype == theirs.dtype:
                continue
            column = self._built_key(key, theirs)
            if column is not theirs and _holds_as(ours, column):
                converted[stored.columns.get_loc(key)] = column
        if not converted:
            return stored
        table = stored.copy(deep=False)
        for position, column in converted.items():
            table.isetitem(position, column)
        return table

    def _built_key(self, key, theirs: pd.Series) -> pd.Series:
        """The stored key column as ``_as_built`` converts it. A column of objects (date or Timestamp objects),
        whose conversion reads every cell, is converted once and kept while the table holds the same cells."""
        if theirs.dtype != object:
            return _as_built(theirs)
        cells = theirs.to_numpy()
        # a model made without this class's own set-up keeps its conversions all the same
        kept = self.__dict__.setdefault("_built_keys", {})
        found = kept.get(key)
        if found is not None and _same_objects(found[0], cells):
            return pd.Series(found[1], index=theirs.index, name=theirs.name, copy=False)
        column = _as_built(theirs)
        if column is theirs:  # text, say, which a look at its first cells tells
            kept.pop(key, None)
        else:
            kept[key] = (cells.copy(), column.array)
        return column

    def _value_matched_predictions(self, x: pd.DataFrame, keys, stored: pd.DataFrame) -> Optional[pd.Series]:
        """The join's answer, found by codes of the key values where the join compares every key pair by value
        (``_joined_by_values``): None unless every row of x equals a stored row (then the last of them answers,
        as in the join of the stored rows without their earlier copies)."""
        positions = _last_equal_rows(x, stored, keys)
        if positions is None:
            return None
        return stored[self.prediction_label].take(positions).reset_index(drop=True)

    def feature_columns(self) -> List:
        """The columns of the table the rows are looked up by: every one but the prediction column."""
        columns = list(self.features.columns)
        if self.prediction_label not in columns:
            raise ValueError(
                "'{}' is not a column of the precalculated predictions.".format(self.prediction_label)
            )
        columns.remove(self.prediction_label)
        return columns

    def _own_rows_predictions(self, x, keys, stored: pd.DataFrame) -> Optional[pd.Series]:
        """The stored predictions as they stand when x holds, row for row, the stored
        key rows and no two stored rows share their keys (then the join matches
        every row to itself); None when that cannot be shown cheaply."""
        if not keys or len(x) != len(stored) or not (x.columns.is_unique and stored.columns.is_unique):
            return None
        for key in keys:
            ours, theirs = x[key].dtype, stored[key].dtype
            if _number_kind(ours) is None or _number_kind(ours) != _number_kind(theirs):
                return None
        if not all(np.array_equal(*_comparable_values(x[key], stored[key]), equal_nan=True) for key in keys):
            return None
        if not _rows_distinct(stored, keys):
            return None
        return stored[self.prediction_label].copy().reset_index(drop=True)


def _is_column(name, table: pd.DataFrame) -> bool:
    try:
        return name in table.columns
    except TypeError:  # unhashable, so no column's name
        return False


def _same_names(names: List, keys: List) -> bool:
    return len(names) == len(keys) == len(set(keys)) and set(names) == set(keys)


def _as_built(column: pd.Series) -> pd.Series:
    """The column as a dataset's build converts its cells; as it is where that fails, for the lookup to try."""
    try:
        return plain_key_column(column)
    except (DatasetError, ValueError, TypeError):
        return column


def _same_objects(first: np.ndarray, second: np.ndarray) -> bool:
    """Whether two arrays of objects hold the very same objects, cell for cell (a copy of the cells kept aside
    sees a cell replaced in the table afterwards)."""
    return len(first) == len(second) and all(map(operator.is_, first, second))


# What pandas infers of the cells of a boxed matrix that hold the values of a numpy dtype's kind.
_BOXED_AS = {"f": ("floating", "integer", "mixed-integer-float"), "M": ("datetime64", "datetime")}


def _holds_as(ours: pd.Series, column: pd.Series) -> bool:
    """Whether ``ours`` holds values of the numpy column's kind, in a numpy dtype or as the cells of a boxed
    matrix: where it holds the user's own (Decimal or date objects, Arrow types) it is matched as it is."""
    dtype = ours.dtype
    if not (isinstance(dtype, np.dtype) and isinstance(column.dtype, np.dtype)):
        return False
    if dtype.kind == column.dtype.kind:
        return True
    return dtype == object and infer_dtype(ours, skipna=True) in _BOXED_AS.get(column.dtype.kind, ())


def _number_kind(dtype) -> Optional[str]:
    # Plain numpy numbers and dates only: other kinds join by rules a value comparison does not follow.
    if not isinstance(dtype, np.dtype) or dtype.kind not in "biufM":
        return None
    return {"b": "bool", "M": "date"}.get(dtype.kind, "number")


def _comparable_values(ours: pd.Series, theirs: pd.Series) -> Tuple[np.ndarray, np.ndarray]:
    """The two key columns as arrays that are equal where the keys are: dates as the numbers of their instants
    in the finer unit of the two (every missing date one number)."""
    x_values, stored_values = ours.to_numpy(), theirs.to_numpy()
    if x_values.dtype.kind != "M":
        return x_values, stored_values
    unit = np.promote_types(x_values.dtype, stored_values.dtype)
    return (x_values.astype(unit, copy=False).view(np.int64),
            stored_values.astype(unit, copy=False).view(np.int64))


def _rows_distinct(table: pd.DataFrame, keys: List) -> bool:
    """True when no two rows are equal in every key column (missing values equal each
    other, as in the join). Equal rows hash alike, so distinct hashes prove it; a
    hash collision only answers False."""
    columns = {}
    for key in keys:
        values = table[key].to_numpy()
        if values.dtype.kind == "f":
            # One hash for 0.0 and -0.0 and for every missing value.
            values = np.where(np.isnan(values), np.nan, values + 0.0)
        columns[key] = values
    hashes = pd.util.hash_pandas_object(pd.DataFrame(columns, copy=False), index=False)
    return pd.Index(hashes.to_numpy()).is_unique


# Types of the left key for which the join coerces an object key and a numeric one to objects.
_NUMBER_INFERENCES = ("floating", "integer", "mixed-integer-float", "boolean")


def _joined_by_values(x: pd.DataFrame, keys, boxed: bool, stored: pd.DataFrame) -> bool:
    """Whether pandas' join of x to the stored rows compares every key pair by value (``_joined_by_value``)."""
    if not keys or not (x.columns.is_unique and stored.columns.is_unique):
        return False
    return all(_joined_by_value(x[key], boxed, stored[key].dtype) for key in keys)


def _joined_by_value(ours: pd.Series, boxed: bool, theirs) -> bool:
    """Whether pandas' join compares this key pair as Python values with every missing value equal:
    equal numpy dtypes, or a left key of objects (``boxed``: numbers standing for objects) against
    objects, text or numbers it would not refuse."""
    dtype = ours.dtype
    if isinstance(dtype, pd.StringDtype):
        # text against text; the cells of a boxed matrix hold it as objects
        return isinstance(theirs, pd.StringDtype) or (boxed and theirs == object)
    if isinstance(dtype, np.dtype) and dtype.kind == "M":
        # dates against dates, of any unit: pandas reads the boxed matrix's dates as dates again
        return isinstance(theirs, np.dtype) and theirs.kind == "M"
    if not isinstance(dtype, np.dtype) or dtype.kind not in "biufO":
        return False
    if not boxed and dtype == theirs:
        return True
    if not boxed and dtype != object:
        return False
    if theirs == object or isinstance(theirs, pd.StringDtype):
        return True
    if not (isinstance(theirs, np.dtype) and theirs.kind in "iuf"):
        return False
    return dtype != object or pd.api.types.infer_dtype(ours, skipna=False) in _NUMBER_INFERENCES


def _value_codes(ours: pd.Series, theirs: pd.Series):
    """Codes of one key in x and in the stored rows, equal where the values are (all missing values
    one code), and the number of codes."""
    x_values, stored_values = _plain_values(ours), _plain_values(theirs)
    rows = len(x_values)
    if x_values.dtype.kind == stored_values.dtype.kind == "M":
        # dates of two units compare as the same instants in the finer one
        unit = np.promote_types(x_values.dtype, stored_values.dtype)
        x_values, stored_values = x_values.astype(unit, copy=False), stored_values.astype(unit, copy=False)
    if x_values.dtype == stored_values.dtype and x_values.dtype.kind in "biufM":
        # numbers (or dates) of one dtype compare as the join compares them: hashing them together is enough
        codes, distinct = pd.factorize(np.concatenate([x_values, stored_values]))
        codes[codes < 0] = len(distinct)
        return codes[:rows], codes[rows:], len(distinct) + 1
    (x_codes, x_distinct), (stored_codes, stored_distinct) = _distinct_values([x_values, stored_values])
    shared, distinct = pd.factorize(np.concatenate([x_distinct, stored_distinct]))
    missing = len(distinct)
    # code -1 picks the last entry of each side: the missing values' own code
    x_shared = np.append(shared[:len(x_distinct)], missing)
    stored_shared = np.append(shared[len(x_distinct):], missing)
    return x_shared[x_codes], stored_shared[stored_codes], missing + 1


def _plain_values(column: pd.Series) -> np.ndarray:
    if isinstance(column.dtype, pd.StringDtype):
        return column.to_numpy(dtype=object)
    return column.to_numpy()


def _distinct_values(columns):
    """Per column: codes (-1 missing) and its distinct values as objects; text numbered by the engine."""
    objects = [column for column in columns if column.dtype == object]
    texts = iter(encode_texts(objects) if objects else [])
    found = []
    for column in columns:
        encoded = next(texts) if column.dtype == object else None
        if encoded is None:
            codes, distinct = pd.factorize(column)
            encoded = (codes, np.asarray(distinct))
        found.append((encoded[0], np.asarray(encoded[1], dtype=object)))
    return found


def _last_equal_rows(x: pd.DataFrame, stored: pd.DataFrame, keys) -> Optional[np.ndarray]:
    """Per row of x, the position of the last stored row equal to it in every key; None where one has none."""
    rows = len(x)
    ids, bound = np.zeros(rows + len(stored), dtype=np.int64), 1
    for key in keys:
        x_codes, stored_codes, count = _value_codes(x[key], stored[key])
        if bound * count >= 2**62:  # renumber the rows' ids densely before they could overflow
            ids, uniques = pd.factorize(ids)
            bound = len(uniques)
        ids = ids * count + np.concatenate([x_codes, stored_codes])
        bound *= count
    # numbered by a hash in order of first appearance, the stored rows from the last: the stored ids take the
    # first codes, and each code first appears at the last stored row of its id
    codes, _ = pd.factorize(np.concatenate([ids[rows:][::-1], ids[:rows]]))
    stored_codes, x_codes = codes[:len(stored)], codes[len(stored):]
    if len(stored_codes) == 0 or x_codes.max(initial=-1) > stored_codes.max():
        return None
    seen_before = np.maximum.accumulate(stored_codes)
    first_from_end = np.flatnonzero(np.concatenate([[True], stored_codes[1:] > seen_before[:-1]]))
    return len(stored) - 1 - first_from_end[x_codes]


globals().update(_CLASSES_BEFORE)
del _CLASSES_BEFORE
