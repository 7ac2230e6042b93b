"""What the steps of one scan share: each split's predictions by one fitted model, the typed table of a
dataset's validation rows, and a feature matrix handed on to its next reader.

The shared objects live only while the scan runs, so every scan starts afresh and a model or dataset the user
changes between scans is never answered from an earlier one.
"""
import contextlib
import contextvars
import datetime
from typing import Tuple

import numpy as np
import pandas as pd

from kavo.datasets.storage import storage_of

_shared = contextvars.ContextVar("scan_predictions", default=None)


class _Shared:
    def __init__(self):
        # (model, fitted estimator, dataset, split) by their ids: the objects themselves and the predictions
        self.predictions = {}
        # dataset id: the dataset and its validation table
        self.validation_tables = {}
        # (dataset, split) by their ids: the dataset and the feature matrix kept for the next reader
        self.features = {}


@contextlib.contextmanager
def predictions_shared_in_scan():
    """Within it, one prediction of a split by one fitted model serves every request; dropped at its end."""
    if _shared.get() is not None:  # an enclosing scan already shares them
        yield
        return
    token = _shared.set(_Shared())
    try:
        yield
    finally:
        _shared.reset(token)


def shared_in_scan():
    """What the running scan shares, or None outside a scan."""
    return _shared.get()


def validation_columns(dataset) -> Tuple[pd.DataFrame, bool]:
    """The table the validation rows of the feature matrix make, with its columns in their own dtypes where
    the dataset keeps them (the matrix's cells unboxed), and whether the matrix holds the cells as objects.

    Within a scan, one table of a dataset serves every request; its readers only read it."""
    shared = shared_in_scan()
    if shared is not None and id(dataset) in shared.validation_tables:
        return shared.validation_tables[id(dataset)][-1]
    table = _validation_table(dataset)
    if shared is not None:
        shared.validation_tables[id(dataset)] = (dataset, table)
    return table


def _validation_table(dataset) -> Tuple[pd.DataFrame, bool]:
    storage = storage_of(dataset)
    names = list(dataset.feature_names)
    if storage is None or len(set(names)) < len(names):
        # The accessor hands out its own array: wrapping it as it is saves a copy of the whole table.
        return pd.DataFrame(dataset.features_validation, columns=dataset.feature_names, copy=False), False
    start = dataset.number_of_training_samples
    stop = start + dataset.number_of_validation_samples
    columns, boxed = {}, False
    for position, name in enumerate(names):
        values, column_boxed = storage.typed_feature(name, slice(start, stop))
        columns[position] = _dates_typed(values)
        boxed = boxed or column_boxed or values.dtype == object
    # pandas reads the object columns as it reads those of the matrix (text as its string dtype, if it has one)
    features = pd.DataFrame(columns, copy=False)
    features.columns = names
    return features, boxed


def validation_dtype(dataset, name) -> np.dtype:
    """The dtype of a feature's column in the table of ``validation_columns`` of a dataset that keeps its columns
    (a pandas one, of distinct feature names), told without making the table: numbers keep their dtype, other
    objects take the dtype pandas infers for them, and held text, strings alone, reads as objects (the table's text
    dtype, neither numbers nor dates)."""
    storage = storage_of(dataset)
    if storage.held_text(name) is not None:
        return np.dtype(object)
    stored, _ = storage.stored_feature(name)
    if stored.dtype != object:
        return stored.dtype
    start = dataset.number_of_training_samples
    values, _ = storage.typed_feature(name, slice(start, start + dataset.number_of_validation_samples))
    return pd.DataFrame({0: _dates_typed(values)}, copy=False).dtypes.iloc[0]


def _dates_typed(values: np.ndarray) -> np.ndarray:
    """An object column of dates in the dtype pandas infers for it, inferred from its distinct objects alone: a
    dataset boxes each date once, and pandas' inference reads every cell. Any other column as it is."""
    if values.dtype != object or not len(values) or not isinstance(values[0], datetime.datetime):
        return values
    # by identity: equal dates of two units or time zones stay apart, as the inference sees them
    codes, distinct = pd.factorize(np.fromiter(map(id, values), dtype=np.uint64, count=len(values)))
    first_rows = np.empty(len(distinct), dtype=np.intp)
    first_rows[codes[::-1]] = np.arange(len(codes) - 1, -1, -1)
    inferred = pd.Series(values[first_rows], copy=False).array
    return inferred.take(codes) if inferred.dtype.kind == "M" else values
