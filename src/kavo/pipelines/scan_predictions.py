"""Predictions shared by the steps of one scan: a fitted model predicts each split of a dataset once.

The shared predictions live only while the scan runs, so every scan predicts afresh and a model the user
changes between scans is never answered from an earlier one. Outside a scan every request is a prediction.
"""
import contextlib
import contextvars
from typing import Tuple

import pandas as pd

_shared = contextvars.ContextVar("scan_predictions", default=None)


@contextlib.contextmanager
def predictions_shared_in_scan():
    """Within it, one prediction of a split by one fitted model serves every request; dropped at its end."""
    if _shared.get() is not None:  # an enclosing scan already shares them
        yield
        return
    token = _shared.set({})
    try:
        yield
    finally:
        _shared.reset(token)


def predict_split(model, dataset, split: str, features=None):
    """The model's predictions of the rows of the dataset's split ("training", "validation" or "testing").

    ``features``: the split's feature matrix where the caller holds it already, so it is not read again.
    """
    shared = _shared.get()
    fitted = getattr(model, "model_fitted", None)
    key = (id(model), id(fitted), id(dataset), split)
    if shared is not None and key in shared:
        return shared[key][-1]
    if features is None:
        features = getattr(dataset, "features_" + split)
    predictions = model.predict(features)
    if shared is not None:
        # the objects themselves are kept, so that no other object can take their ids during the scan
        shared[key] = (model, fitted, dataset, predictions)
    return predictions


def fit_model(model, x, y) -> None:
    """Fits the model in place; predictions of its earlier fit are no longer served, even when the fit fails
    half-way."""
    try:
        model.fit(x, y)
    finally:
        shared = _shared.get()
        if shared is not None:
            for key in [key for key, entry in shared.items() if entry[0] is model]:
                del shared[key]


def validation_columns(dataset) -> Tuple[pd.DataFrame, bool]:
    """The table the validation rows of the feature matrix make, with its columns in their own dtypes where
    the dataset keeps them (the matrix's cells unboxed), and whether the matrix holds the cells as objects."""
    typed_feature = getattr(dataset, "_typed_feature", None)
    names = list(dataset.feature_names)
    if typed_feature is None or len(set(names)) < len(names):
        # The accessor hands out its own array: wrapping it as it is saves a copy of the whole table.
        return pd.DataFrame(dataset.features_validation, columns=dataset.feature_names, copy=False), False
    start = dataset.number_of_training_samples
    stop = start + dataset.number_of_validation_samples
    columns, boxed = {}, False
    for position, name in enumerate(names):
        values, column_boxed = typed_feature(name)
        columns[position] = values[start:stop]
        boxed = boxed or column_boxed or values.dtype == object
    # pandas reads the object columns as it reads those of the matrix (text as its string dtype, if it has one)
    features = pd.DataFrame(columns, copy=False)
    features.columns = names
    return features, boxed
