"""Predictions shared by the steps of one scan: a fitted model predicts each split of a dataset once.

The shared predictions live only while the scan runs, so every scan predicts afresh and a model the user
changes between scans is never answered from an earlier one. Outside a scan every request is a prediction.
A feature matrix made for the first prediction is handed on to the next step that reads it.
"""
import logging
import weakref
from typing import Callable

import numpy as np
import pandas as pd

from kavo.estimator_inputs import matrix_handed, matrix_layout, selects_by_position
from kavo.model import BaseModel, PrecalculatedModel, model_name
from kavo.predicted_values import check_one_answer_per_row, check_predicted_values
from kavo.scan_sharing import (  # noqa: F401 - the scans' sharing is offered here too
    predictions_shared_in_scan,
    shared_in_scan,
    validation_columns,
)

# The models the scans have fitted, by their ids: their fits are the scans' own, not ones the user made.
_fitted_in_scans = weakref.WeakValueDictionary()
_log = logging.getLogger(__name__)


def _shared_prediction(model, dataset, split: str, predict: Callable):
    """The model's predictions of the dataset's split, made by ``predict()`` unless the scan holds them already."""
    shared = shared_in_scan()
    fitted = getattr(model, "model_fitted", None)
    key = (id(model), id(fitted), id(dataset), split)
    if shared is not None and key in shared.predictions:
        return shared.predictions[key][-1]
    predictions = prediction_array(predict())
    check_one_answer_per_row(predictions, model_name(model), dataset, split)
    if getattr(model, "has_model_fit_run", False):
        # a model the scans fitted, of a kind not known as a regressor, shows by its answers whether it is one
        check_predicted_values(predictions, dataset)
    _warn_of_missing(predictions, split)
    if shared is not None:
        # the objects themselves are kept, so that no other object can take their ids during the scan
        shared.predictions[key] = (model, fitted, dataset, predictions)
    return predictions


def prediction_array(predictions):
    """A model's predictions as the scans take them: a numpy array or a Series as it is, and the same values of a
    list or tuple, a one-column array, matrix or table, or a pandas array as one 1-D numpy array (missing values
    as NaN).

    Anything else, such as one value or two columns, is handed on as it is."""
    if isinstance(predictions, pd.DataFrame) and predictions.shape[1] == 1:
        return prediction_array(predictions.iloc[:, 0].array)
    if isinstance(predictions, np.ndarray) and predictions.ndim == 2 and predictions.shape[1] == 1:
        # a matrix stays 2-D through its own ravel()
        return np.asarray(predictions).ravel()
    if isinstance(predictions, (list, tuple)):
        return np.asarray(predictions)
    if isinstance(predictions, pd.api.extensions.ExtensionArray):
        return _numpy_values(predictions)
    return predictions


def _numpy_values(values) -> np.ndarray:
    """A pandas array's values as numpy holds them: in the dtype they stand for, missing ones as NaN (and numbers
    then as floats). pandas' own missing value would neither equal nor differ from a value of the target."""
    dtype = values.dtype
    if isinstance(values, pd.Categorical):
        return np.asarray(values)
    if not values.isna().any():
        return values.to_numpy(dtype=getattr(dtype, "numpy_dtype", None))
    if pd.api.types.is_numeric_dtype(dtype) and not pd.api.types.is_bool_dtype(dtype):
        return values.to_numpy(dtype=np.float64, na_value=np.nan)
    return values.to_numpy(dtype=object, na_value=np.nan)


def _warn_of_missing(predictions, split: str) -> None:
    if not isinstance(predictions, (np.ndarray, pd.Series)) or predictions.ndim != 1:
        return
    missing = int(pd.isna(predictions).sum())
    if missing:
        # as the confusion counts take them: a missing prediction equals no label and no outcome
        _log.warning(
            "%d of the %d predictions of the %s rows are missing: accuracy, true_pos_rate, true_neg_rate, "
            "equal_opportunity, equal_odds_tpr and equal_odds_tnr count each as a wrong answer, and "
            "demographic_parity and individual_fairness as a prediction of an outcome other than the positive one.",
            missing, len(predictions), split,
        )


def predict_split(model, dataset, split: str, features=None):
    """The model's predictions of the rows of the dataset's split ("training", "validation" or "testing").

    ``features``: the split's feature matrix where the caller holds it already, so it is not read again.
    """
    def predict():
        rows = getattr(dataset, "features_" + split) if features is None else features
        return reading_in_order(model, dataset).predict(rows)

    return _shared_prediction(model, dataset, split, predict)


def reading_in_order(model, dataset):
    """The model as it reads a matrix of the dataset's features: a precalculated table that holds them in another
    order reads it by name, through a copy of the wrapper whose table holds them in the dataset's order."""
    return model.in_order(dataset.feature_names) if isinstance(model, PrecalculatedModel) else model


def features_kept_for_scan(dataset, split: str):
    """The split's feature matrix, made afresh and, within a scan, kept for its next reader (``split_features``)."""
    features = getattr(dataset, "features_" + split)
    shared = shared_in_scan()
    if shared is not None:
        shared.features[(id(dataset), split)] = (dataset, features)
    return features


def split_features(dataset, split: str):
    """The split's feature matrix: within a scan the one kept for it, if any, handed on once (its reader holds it
    as long as it needs it); else made afresh."""
    shared = shared_in_scan()
    kept = None if shared is None else shared.features.pop((id(dataset), split), None)
    return getattr(dataset, "features_" + split) if kept is None else kept[-1]


def reads_typed_columns(model) -> bool:
    """The model answers from the typed columns of the rows (its own ``predict_columns``), not only from the
    feature matrix."""
    predict_columns = getattr(type(model), "predict_columns", None)
    return predict_columns is not None and predict_columns is not BaseModel.predict_columns


def predict_validation(model, dataset, matrix: Callable):
    """The model's predictions of the dataset's validation rows as the metric scans ask for them: a model that
    reads the typed columns is given them, with ``matrix`` (which makes the rows' feature matrix) for where it
    needs the matrix; any other is given ``matrix()``."""
    def predict():
        if not reads_typed_columns(model):
            return model.predict(matrix())
        features, boxed = validation_columns(dataset)
        return model.predict_columns(features, boxed, matrix)

    return _shared_prediction(model, dataset, "validation", predict)


def fit_model(model, x, y, dataset=None) -> None:
    """Fits the model in place; predictions of its earlier fit are no longer served, even when the fit fails
    half-way. ``dataset``: the dataset whose feature matrix ``x`` is, named in the error of a fit that fails where
    the model selects columns by position."""
    try:
        model.fit(x, y)
        _fitted_in_scans[id(model)] = model
    except Exception as error:
        trial = getattr(model, "_failed_trial", None)
        if dataset is not None and trial is not None:
            raise ValueError(
                f"{model_name(model)} holds no learned attribute (one ending in \"_\") that tells whether it is "
                f"fitted, and it can be neither measured as it is nor fitted: on the dataset's first rows {trial}, "
                f"and its fit on the training rows raises {type(error).__name__}: {str(error).rstrip('.')}. "
                f"{matrix_handed(dataset)} Have its fit and predict read that matrix (select its columns by "
                "position)."
            ) from error
        if dataset is None or not selects_by_position(getattr(model, "model_architecture", None)):
            raise
        raise ValueError(
            f"The model's fit failed: {str(error).rstrip('.')}. The model selects columns by position, and the "
            f"scan's feature matrix {matrix_layout(dataset)}: count the positions in that order."
        ) from error
    finally:
        shared = shared_in_scan()
        if shared is not None:
            for key in [key for key, entry in shared.predictions.items() if entry[0] is model]:
                del shared.predictions[key]


def came_fitted(model) -> bool:
    """The model holds a fit the scans did not make: the user handed it fitted, or fitted it."""
    return model.model_fitted is not None and _fitted_in_scans.get(id(model)) is not model


def fit_on_training_rows(model, dataset) -> None:
    """Fits the model on the dataset's training rows, as ``fit_model``."""
    fit_model(model, dataset.features_training, dataset.target_training, dataset)

