"""What the steps of one scan share: each split's predictions by one fitted model, the typed table of a
dataset's validation rows, and a feature matrix handed on to its next reader.

The shared objects live only while the scan runs, so every scan starts afresh and a model or dataset the user
changes between scans is never answered from an earlier one.
"""
import contextlib
import contextvars
from typing import Tuple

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
        columns[position] = values
        boxed = boxed or column_boxed or values.dtype == object
    # pandas reads the object columns as it reads those of the matrix (text as its string dtype, if it has one)
    features = pd.DataFrame(columns, copy=False)
    features.columns = names
    return features, boxed
