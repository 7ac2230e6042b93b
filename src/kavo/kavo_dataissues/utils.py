"""The rules of the table-based data-issue detection: one question about two tables each."""
from typing import Any, Iterable, List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

from kavo import _engine, utils as kavo_utils
from kavo.datasets.encoding import number_by_value, value_key


def _objects(values: Iterable) -> np.ndarray:
    values = list(values)
    array = np.empty(len(values), dtype=object)
    array[:] = values
    return array


def is_missing(value: Any) -> bool:
    return bool(pd.api.types.is_scalar(value) and pd.isna(value))


def sorted_values(values: Iterable) -> list:
    """Ascending; values that cannot be ordered against each other (numbers beside texts) keep a
    stable order instead: by type name, then value, or then text where the values of a type cannot be
    ordered (dicts)."""
    values = list(values)
    try:
        return sorted(values)
    except TypeError:
        pass
    try:
        return sorted(values, key=lambda value: (type(value).__name__, value))
    except TypeError:
        return sorted(values, key=lambda value: (type(value).__name__, repr(value)))


def _distinct(values: Iterable):
    """The present values as a set, or where some are unhashable (lists, dicts) by their ``value_key`` in a
    dict, each the first of its equals; and the first missing value (None, NaN, NaT, NA) in a list."""
    values = _objects(values)
    missing = pd.isna(values)
    first_missing = list(values[missing][:1])
    present = values[~missing]
    try:
        return set(present), first_missing
    except TypeError:
        return _by_key(present), first_missing


def _by_key(values) -> dict:
    """The values by their ``value_key``, each the first of its equals (the last write of a key)."""
    values = list(values)
    return {value_key(value): value for value in reversed(values)}


def value_difference(first: Iterable, second: Iterable) -> list:
    """The distinct values of ``first`` that ``second`` does not hold, ascending.

    Equality decides, so 1 and 1.0 are one value, and lists or dicts of equal items are one. Every missing value
    counts as the same value: it is listed, last, only when ``first`` holds one and ``second`` none.
    """
    first_present, first_missing = _distinct(first)
    second_present, second_missing = _distinct(second)
    if isinstance(first_present, set) and isinstance(second_present, set):
        difference = sorted_values(first_present - second_present)
    else:
        first_keyed = first_present if isinstance(first_present, dict) else _by_key(first_present)
        second_keyed = second_present if isinstance(second_present, dict) else _by_key(second_present)
        difference = sorted_values(first_keyed[key] for key in first_keyed.keys() - second_keyed.keys())
    if first_missing and not second_missing:
        difference += first_missing
    return difference


def exceeds(value: Any, limit: Any, below: bool) -> bool:
    """Whether ``value`` lies strictly below (or above) ``limit``; never when either is missing."""
    if is_missing(value) or is_missing(limit):
        return False
    return bool(value < limit) if below else bool(value > limit)


def _text_cells(column: pd.Series) -> Optional[np.ndarray]:
    """The cells of an object or NaN-missing text column as Python objects, without a copy; None for other
    columns. The engine reads their text without the GIL while the table keeps them alive: like any call
    that reads a table, this one expects no other thread to change it meanwhile."""
    dtype = column.dtype
    if dtype == object:
        return column.to_numpy()
    if isinstance(dtype, pd.StringDtype) and dtype.storage == "python" and dtype.na_value is np.nan:
        return column.array.to_numpy(dtype=object)
    return None


def distinct_values_of(columns: Sequence[pd.Series]) -> List[list]:
    """The values ``pd.unique`` gives for each column, as a list; text and boolean object columns are
    numbered by the engine together, in parallel. Only the set of present values and the first missing
    one count."""
    cells = [_text_cells(column) for column in columns]
    texts = [values for values in cells if values is not None]
    numbered = iter(_engine.number_texts(texts))
    distinct = []
    for column, values in zip(columns, cells):
        found = next(numbered) if values is not None else None
        if found is None:
            try:
                distinct.append(list(pd.unique(column)))
                continue
            except TypeError:  # unhashable cells (lists, dicts): distinct as values
                values = column.to_numpy(dtype=object)
                found = number_by_value(values)
        codes, first_rows = found
        present = list(values[first_rows])
        missing = codes < 0
        distinct.append(present + [values[np.argmax(missing)]] if missing.any() else present)
    return distinct


def categorical_feature_missing(base_dataset: pd.DataFrame, comparison_dataset: pd.DataFrame, afeature: str) -> List[Any]:
    base_values, comparison_values = distinct_values_of([base_dataset[afeature], comparison_dataset[afeature]])
    return value_difference(base_values, comparison_values)


def categorical_feature_unrecognized(
    base_dataset: pd.DataFrame, comparison_dataset: pd.DataFrame, afeature: str
) -> List[Any]:
    base_values, comparison_values = distinct_values_of([base_dataset[afeature], comparison_dataset[afeature]])
    return value_difference(comparison_values, base_values)


def column_extremes_of(columns: Sequence[pd.Series]) -> List[Tuple[Any, Any]]:
    """``(Series.min(), Series.max())`` of each column; the float64 columns are scanned by the engine
    together, in parallel."""
    floats = [k for k, column in enumerate(columns) if column.dtype == np.float64 and len(column)]
    ranges = {}
    if floats:
        minima, maxima = _engine.column_ranges([columns[k].to_numpy() for k in floats])
        ranges = {k: (minimum, maximum) for k, minimum, maximum in zip(floats, minima, maxima)}
    extremes = []
    for k, column in enumerate(columns):
        found = ranges.get(k, (np.nan, np.nan))
        # pandas decides where the engine has no value or a zero (which may be -0.0 or 0.0)
        extremes.append(tuple(
            extreme if extreme != 0 and not np.isnan(extreme) else reduce(column)
            for extreme, reduce in zip(found, (pd.Series.min, pd.Series.max))
        ))
    return extremes


def beyond_base(base_extremes, comparison_extremes, below: bool):
    """The comparison's extreme where it lies beyond the base's, else None."""
    which = 0 if below else 1
    comparison_value = comparison_extremes[which]
    return comparison_value if exceeds(comparison_value, base_extremes[which], below) else None


def _beyond_base(base_dataset: pd.DataFrame, comparison_dataset: pd.DataFrame, afeature: str, below: bool):
    base_extremes, comparison_extremes = column_extremes_of([base_dataset[afeature], comparison_dataset[afeature]])
    return beyond_base(base_extremes, comparison_extremes, below)


def continuous_feature_below_base_min(
    base_dataset: pd.DataFrame, comparison_dataset: pd.DataFrame, afeature: str
) -> Optional[float]:
    return _beyond_base(base_dataset, comparison_dataset, afeature, below=True)


def continuous_feature_above_base_max(
    base_dataset: pd.DataFrame, comparison_dataset: pd.DataFrame, afeature: str
) -> Optional[float]:
    return _beyond_base(base_dataset, comparison_dataset, afeature, below=False)


_CHUNK = 1 << 16


def _by_position(table: pd.DataFrame, afeature: str) -> pd.Series:
    column = table[afeature].reset_index(drop=True)
    # categorical columns with different category lists compare by value, not refuse
    return column.astype(object) if isinstance(column.dtype, pd.CategoricalDtype) else column


def identical_values(base_dataset: pd.DataFrame, comparison_dataset: pd.DataFrame, afeature: str) -> bool:
    """Equal row by row, compared by position whatever the row labels; a missing value equals nothing."""
    if afeature not in base_dataset.columns or afeature not in comparison_dataset.columns:
        return False
    if len(base_dataset) != len(comparison_dataset):
        return False
    base, comparison = _by_position(base_dataset, afeature), _by_position(comparison_dataset, afeature)
    # chunk by chunk, so that columns that differ early stop early
    for start in range(0, len(base), _CHUNK):
        base_part, comparison_part = base.iloc[start:start + _CHUNK], comparison.iloc[start:start + _CHUNK]
        if base_part.isna().any() or comparison_part.isna().any() or not base_part.eq(comparison_part).all():
            return False
    return True


def missing_features(base_dataset: pd.DataFrame, comparison_dataset: pd.DataFrame) -> List[str]:
    return value_difference(base_dataset.columns, comparison_dataset.columns)


def unknown_features(base_dataset: pd.DataFrame, comparison_dataset: pd.DataFrame) -> List[str]:
    return value_difference(comparison_dataset.columns, base_dataset.columns)


def guess_cont_cat_col(data=None, names_col=None):
    """The (categorical, continuous) column names of ``data`` as ``kavo.utils.guess_cont_cat_col`` guesses them."""
    return kavo_utils.guess_cont_cat_col(data, names_col)
