"""Integer codes for text and mixed columns, made once per dataset and reused by every kernel.

The engine reads continuous columns as float64 (NaN for missing) and every other column as
int64 codes (-1 for missing) with the list of categories the codes point into.
"""
from typing import Callable, Dict, Hashable, List, NamedTuple, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

from kavo import _engine
from kavo.datasets.storage import storage_of


class EncodedColumn(NamedTuple):
    codes: np.ndarray  # int64 (or a narrower integer type where asked for), -1 marks a missing value
    categories: np.ndarray  # the distinct non-missing values; ascending when they can be ordered


def encode_values(values, boxed: bool = False, narrow: bool = False) -> EncodedColumn:
    """Codes and categories of one column (pandas' factorize; None, NaN and NaT are missing).

    ``boxed``: the typed column stands for its values as Python objects, and so do the categories.
    ``narrow``: text codes may come in the smallest integer type their count needs.
    """
    values = np.asarray(values)
    if values.dtype == object and values.ndim == 1:
        encoded = encode_texts([values], narrow)[0]
        if encoded is not None:
            return encoded
    try:
        codes, categories = pd.factorize(values, sort=True)
    except TypeError:  # values that cannot be ordered against each other, or hashed (lists), keep first-seen order
        codes, categories = factorize_values(values, sort=False)
    categories = np.asarray(categories)
    return EncodedColumn(np.asarray(codes, dtype=np.int64), categories.astype(object) if boxed else categories)


def factorize_values(values: np.ndarray, sort: bool = False):
    """``pd.factorize`` of a column whose cells need not be hashable: lists, dicts and other unhashable cells are
    numbered as values (``value_key``). With ``sort``, a TypeError where the values cannot be ordered, as pandas
    raises it."""
    try:
        return pd.factorize(values, sort=sort)
    except TypeError as error:
        if "unhashable" not in str(error):
            raise
    codes, first_rows = number_by_value(values)
    uniques = values[first_rows]
    if not sort:
        return codes, uniques
    order = np.array(sorted(range(len(uniques)), key=uniques.__getitem__), dtype=np.int64)
    renumbered = np.empty(len(order) + 1, dtype=np.int64)
    renumbered[order] = np.arange(len(order))
    renumbered[-1] = -1  # code -1 reads the last: missing stays missing
    return renumbered[codes], uniques[order]


_PLAIN = frozenset((str, int, float, bool, type(None)))  # the common items: no further look


def value_key(value):
    """A hashable stand-in for a cell, equal for cells equal as values: lists, tuples, dicts and sets by their
    items, arrays by their elements, other unhashable objects by their text; hashable cells stand for
    themselves."""
    if type(value) in _PLAIN:
        return value
    if isinstance(value, list):
        return list, tuple(map(value_key, value))
    if isinstance(value, tuple):
        return tuple(map(value_key, value))
    if isinstance(value, dict):
        return dict, frozenset((key, value_key(item)) for key, item in value.items())
    if isinstance(value, (set, frozenset)):
        return frozenset(value)
    if isinstance(value, np.ndarray):
        return np.ndarray, value_key(value.tolist())
    try:
        hash(value)
    except TypeError:
        return type(value), repr(value)
    return value


def number_by_value(values: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
    """Codes (-1 for None, NaN and NaT) and the first row of each distinct value in first-seen order, for object
    cells that need not be hashable."""
    keys = np.fromiter(map(value_key, values), dtype=object, count=len(values))
    codes, _ = pd.factorize(keys, sort=False)
    present = codes >= 0
    _, first = np.unique(codes[present], return_index=True)
    return codes, np.flatnonzero(present)[first]


def encode_texts(columns: Sequence[np.ndarray], narrow: bool = False) -> List[Optional[EncodedColumn]]:
    """Codes and categories of 1-D object columns as ``encode_values`` gives them, numbered by the engine
    (columns in parallel); None for a column holding anything but text, None and NaN. ``narrow``: the codes
    are written in the smallest integer type their count needs, never as int64 first."""
    encoded = []
    for values, numbered in zip(columns, _engine.number_texts(list(columns), ascending=True, narrow=narrow)):
        encoded.append(None if numbered is None else EncodedColumn(numbered[0], values[numbered[1]]))
    return encoded


def float_view(values) -> Optional[np.ndarray]:
    """The column as float64 without copying when it already is; None for non-numeric columns.

    Integers wider than 2^53 would lose digits as floats, so only floating and boolean columns
    qualify; integer columns go through codes.
    """
    values = np.asarray(values)
    if values.dtype.kind == "f":
        return values if values.dtype == np.float64 else values.astype(np.float64)
    if values.dtype.kind == "b":
        return values.astype(np.float64)
    return None


def code_dtype(count: int) -> np.dtype:
    """The smallest integer type that holds codes -1 to ``count`` - 1."""
    for dtype in (np.int8, np.int16, np.int32):
        if count <= np.iinfo(dtype).max:
            return np.dtype(dtype)
    return np.dtype(np.int64)


def _narrowest(codes: np.ndarray, count: int) -> np.ndarray:
    """The codes (-1 to ``count`` - 1) in the smallest integer type that holds them."""
    return codes.astype(code_dtype(count), copy=False)


class ColumnEncodings:
    """Per-dataset cache of encoded columns, keyed by column name.

    Only columns whose values cannot change belong here (feature and target columns of a
    dataset, which are read-only after construction). The codes are kept in the smallest integer
    type their categories need, a fraction of int64, which each reader that needs int64 gets anew:
    kept as int64 they would hold several times the memory for the dataset's life.
    """

    def __init__(self):
        self._columns: Dict[Hashable, EncodedColumn] = {}

    def get(self, key: Hashable, values: Callable[[], np.ndarray], boxed: bool = False,
            widened: bool = True) -> EncodedColumn:
        """The column's codes as int64, or without ``widened`` as they are kept (read-only, for readers that
        need no int64)."""
        kept = self._columns.get(key)
        if kept is None:
            encoded = encode_values(values(), boxed, narrow=True)
            self.keep(key, encoded)
            if widened and encoded.codes.dtype == np.int64:
                return encoded  # codes hashed as int64 already: no second int64 copy of the narrowed ones
            kept = self._columns[key]
        return EncodedColumn(kept.codes.astype(np.int64), kept.categories) if widened else kept

    def keep(self, key: Hashable, encoded: EncodedColumn) -> None:
        codes = _narrowest(encoded.codes, len(encoded.categories))
        codes.flags.writeable = False
        self._columns[key] = EncodedColumn(codes, encoded.categories)

    def __contains__(self, key: Hashable) -> bool:
        return key in self._columns


def prefetch_texts(requests: Sequence[Tuple[ColumnEncodings, Hashable, np.ndarray]],
                   columns_per_call: int = 8) -> None:
    """Encodes the text columns of ``(cache, key, object column)`` requests not cached yet, and caches each where it
    belongs. A few columns go to each engine call (in parallel there), so that only their codes are in the making at
    once, not those of every column."""
    missing = [(cache, key, values) for cache, key, values in requests if key not in cache]
    for start in range(0, len(missing), columns_per_call):
        batch = missing[start:start + columns_per_call]
        for (cache, key, _), encoded in zip(batch, encode_texts([values for _, _, values in batch], narrow=True)):
            if encoded is not None:
                cache.keep(key, encoded)


def prefetch_dataset_texts(datasets, names) -> None:
    """Encodes the text columns among the features ``names`` of every dataset that keeps codes of its
    columns, a few columns per engine call."""
    requests = []
    for dataset in datasets:
        storage = storage_of(dataset)
        if storage is not None:
            requests += storage.text_requests(names)
    prefetch_texts(requests)


def encoded_column(dataset, name, widened: bool = True) -> EncodedColumn:
    """Codes of a feature or target column of a pandas dataset, made once per dataset and reused; as int64, or
    without ``widened`` in the integer type they are kept in."""
    return dataset.storage.encoded(name, widened)
