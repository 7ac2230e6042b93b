"""Columns of pandas' nullable and Arrow dtypes as the numpy columns that hold the same values.

These dtypes mark a missing cell with pd.NA, which numpy columns hold as NaN (numbers, text) or in an
object column (booleans). Read once as their numpy twin, such columns take the numpy columns' paths and
give their results: numbers with a missing value as float64 with NaN, text as objects with NaN, booleans
with a missing value as objects True, False and NaN.
"""
from typing import Optional

import numpy as np
import pandas as pd

from kavo import _engine

_NA_ID = np.array([id(pd.NA)], dtype=np.uint64)
_BOOLEAN_CELLS = np.array([False, True, np.nan], dtype=object)  # by code: 0, 1 and 2 for a missing value
# Every whole number up to 2**53 and every power of ten up to 10**22 is a double exactly.
_EXACT_WHOLE = 2 ** 53
_EXACT_POWER_OF_TEN = 22


def numeric_counterpart(dtype):
    """The numpy dtype a nullable or Arrow number dtype stands for; any other dtype as it is."""
    if not isinstance(dtype, np.dtype) and dtype.kind in "iuf" and isinstance(getattr(dtype, "numpy_dtype", None),
                                                                                np.dtype):
        return dtype.numpy_dtype
    return dtype


def numpy_twin(column: pd.Series) -> pd.Series:
    """The column in the numpy dtype that holds its values, or the column itself where it needs no change
    (numpy dtypes without pd.NA, categories, datetimes and dtypes numpy has no twin of).

    The twin holds new arrays, or is made by pandas from the column's own (``astype``), so that pandas knows
    they are shared and copies them before either table is written to: a caller's table must never change
    with the table its twin is put in.
    """
    dtype = column.dtype
    if isinstance(dtype, np.dtype):
        values = _without_na(column.to_numpy()) if dtype == object else None
        return column if values is None else _series_of(values, column)
    return _twin(column, dtype)


def decimals_as_floats(column: pd.Series) -> pd.Series:
    """An Arrow decimal column as float64, each value rounded correctly as ``float(Decimal)`` rounds it and NaN
    where missing, without a Python object per cell."""
    import pyarrow  # present wherever a column is of an Arrow dtype
    import pyarrow.compute

    cells = pyarrow.array(column.array)
    if isinstance(cells, pyarrow.ChunkedArray):
        cells = cells.combine_chunks()
    missing = cells.is_null().to_numpy(zero_copy_only=False)
    scale = cells.type.scale
    if len(cells) and abs(scale) <= _EXACT_POWER_OF_TEN:
        # An unscaled value and a power of ten that are both doubles exactly: one IEEE division (a product
        # for a negative scale) rounds the exact value correctly.
        unscaled, exact = _unscaled_values(cells)
        power = float(10 ** abs(scale))
        floats = unscaled / power if scale >= 0 else unscaled * power
    else:
        floats, exact = np.empty(len(cells)), np.zeros(len(cells), dtype=bool)
    floats[missing] = np.nan
    rest = ~(missing | exact)
    if rest.any():
        # Arrow parses the decimal text into the correctly rounded double, too
        text = pyarrow.compute.cast(cells.filter(pyarrow.array(rest)), pyarrow.string())
        floats[rest] = pyarrow.compute.cast(text, pyarrow.float64()).to_numpy(zero_copy_only=False)
    return _series_of(floats, column)


def _unscaled_values(cells):
    """Each cell's unscaled integer as float64, where it is a whole number a double holds exactly, and
    whether it is."""
    word_bytes = min(cells.type.bit_width // 8, 8)
    words = cells.type.bit_width // 8 // word_bytes
    stored = np.frombuffer(cells.buffers()[1], dtype="<i{}".format(word_bytes),
                           count=(cells.offset + len(cells)) * words).reshape(-1, words)[cells.offset:]
    low = stored[:, 0].astype(np.int64)
    # little-endian two's complement: the higher words of a value that fits in 64 bits only repeat its sign
    whole = (stored[:, 1:] == (low >> 63)[:, None]).all(axis=1) & (-_EXACT_WHOLE <= low) & (low <= _EXACT_WHOLE)
    return low.astype(np.float64), whole


def as_objects_kept(values):
    """A numpy column as a Series where it holds objects, which pandas 3 would read as its text dtype."""
    values = np.asarray(values)
    return pd.Series(values, dtype=object, copy=False) if values.dtype == object else values


def _series_of(values: np.ndarray, column: pd.Series) -> pd.Series:
    """New ``values`` as a Series like ``column``."""
    # the dtype given, or pandas 3 reads an object column of text as its own text dtype again
    return pd.Series(values, index=column.index, name=column.name, dtype=values.dtype, copy=False)


def _twin(column: pd.Series, dtype) -> pd.Series:
    if isinstance(dtype, pd.StringDtype) or (isinstance(dtype, pd.ArrowDtype) and dtype.kind == "U"):
        return _texts(column, dtype)
    if dtype.kind == "b":
        return _booleans(column)
    counterpart = numeric_counterpart(dtype)
    if not isinstance(counterpart, np.dtype):
        return column
    if not column.hasnans:
        return column.astype(counterpart)
    return _series_of(
        column.to_numpy(dtype=counterpart if counterpart.kind == "f" else np.float64, na_value=np.nan), column)


def _texts(column: pd.Series, dtype) -> pd.Series:
    if getattr(dtype, "storage", None) == "python":
        # Python strs already: only a pd.NA marker changes; without one, pandas' own view of them as objects
        without_na = _without_na(np.asarray(column.array))
        return column.astype(object) if without_na is None else _series_of(without_na, column)
    # Arrow holds no Python objects: each distinct text is made once and shared by its cells, as a table
    # read by pandas' default engine shares them
    codes, uniques = pd.factorize(column)
    return _series_of(np.append(np.asarray(uniques, dtype=object), np.nan)[codes], column)  # code -1 takes NaN


def _booleans(column: pd.Series) -> pd.Series:
    missing = column.isna().to_numpy()
    if not missing.any():
        return column.astype(bool)
    codes = column.to_numpy(dtype=bool, na_value=False).astype(np.int8)
    codes[missing] = 2
    return _series_of(_BOOLEAN_CELLS[codes], column)


def _without_na(values: np.ndarray) -> Optional[np.ndarray]:
    """An object column with NaN where it holds pd.NA, or None where it holds none (found by address in the
    engine)."""
    if not len(values):
        return None
    at_na = _engine.known_object_codes(values, _NA_ID) == 0
    if not at_na.any():
        return None
    values = values.copy()
    values[at_na] = np.nan
    return values
