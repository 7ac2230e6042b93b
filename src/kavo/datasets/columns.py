"""Feature columns kept in their own dtypes, with the 2-D matrix a table's ``to_numpy()`` gives made on demand.

A mixed table as one object matrix boxes every number; kept per column, floats stay float64 and only
text is held as Python objects. The matrix is written column by column into the table's common dtype,
which gives the same cells as ``DataFrame.to_numpy()``: numpy casts each column as pandas does.
"""
from typing import List, Optional, Sequence

import numpy as np
import pandas as pd
from pandas.api.types import is_datetime64_any_dtype

from kavo import _engine

_NUMPY_KINDS = "biufO"


def engine_reads(dtype: np.dtype) -> bool:
    """Whether the engine reads cells of this dtype in place: objects, or native numbers it knows."""
    return dtype == object or (dtype.isnative and (dtype.kind in "iub" or dtype in (np.float64, np.float32)))


def _column_values(series: pd.Series) -> Optional[np.ndarray]:
    """The column as the table's matrix holds it before the common cast, or None for other dtypes."""
    dtype = series.dtype
    if isinstance(dtype, np.dtype):
        return series.to_numpy() if dtype.kind in _NUMPY_KINDS else None
    if isinstance(dtype, pd.StringDtype):
        return series.array.to_numpy(dtype=object)  # as pandas interleaves it: text, missing values as stored
    return None


def dates_boxed_once(frame: pd.DataFrame) -> pd.DataFrame:
    """The table with its date columns as the objects its matrix holds for them, one object per distinct date
    shared by its cells: ``to_numpy()`` boxes each cell anew, and each object is then written on its own."""
    positions = [position for position, (_, series) in enumerate(frame.items())
                 if is_datetime64_any_dtype(series.dtype)]
    if not positions or frame.iloc[:0].to_numpy().dtype != object:  # a table of dates alone has a date matrix
        return frame
    frame = frame.copy(deep=False)
    for position in positions:
        series = frame.iloc[:, position]
        frame.isetitem(position, pd.Series(_boxed_once(series), index=series.index, dtype=object, copy=False))
    return frame


def _boxed_once(series: pd.Series) -> np.ndarray:
    codes, uniques = pd.factorize(series)
    if not len(codes):
        return series.to_numpy(dtype=object)
    # a row of each date, boxed as the matrix boxes it; the missing cells' code, -1, reads the last box
    rows = np.zeros(len(uniques) + 1, dtype=np.intp)
    rows[codes] = np.arange(len(codes))
    return series.iloc[rows].to_numpy(dtype=object)[codes]


class TypedColumns:
    """Equal-length 1-D columns and the dtype of the matrix they stand for."""

    def __init__(self, columns: Sequence[np.ndarray], dtype: np.dtype, rows: int, sliced_from=None):
        self.columns: List[np.ndarray] = list(columns)
        self.dtype = np.dtype(dtype)
        self._rows = rows
        self._sliced_from = sliced_from  # (columns, start) of a row slice, so consecutive slices join for free
        for column in self.columns:
            column.flags.writeable = False

    @classmethod
    def from_frame(cls, frame: pd.DataFrame) -> Optional["TypedColumns"]:
        """The table's columns, or None where a column's dtype (dates, other extension types) needs pandas."""
        columns = [_column_values(series) for _, series in frame.items()]  # by position, quicker than iloc
        if any(column is None for column in columns):
            return None
        # views, so that marking them read-only leaves the table's own arrays as they are
        return cls([column.view() for column in columns], frame.iloc[:0].to_numpy().dtype, len(frame))

    def copy(self) -> "TypedColumns":
        return TypedColumns([column.copy() for column in self.columns], self.dtype, self._rows)

    @property
    def shape(self):
        return (self._rows, len(self.columns))

    def __len__(self) -> int:
        return self._rows

    def __getitem__(self, rows) -> "TypedColumns":
        """The rows at ``rows`` (positions or a slice) of every column."""
        columns = [column[rows] for column in self.columns]
        if isinstance(rows, slice):
            span = range(self._rows)[rows]
            sliced_from = (self, span.start) if span.step == 1 else None
            return TypedColumns(columns, self.dtype, len(span), sliced_from)
        return TypedColumns(columns, self.dtype, len(rows))

    def take(self, positions: np.ndarray) -> "TypedColumns":
        """The rows at integer ``positions`` of every column, as ``self[positions]`` gives them."""
        if not all(engine_reads(column.dtype) for column in self.columns):
            return self[positions]
        taken = _engine.take_columns(self.columns, np.asarray(positions, dtype=np.int64))
        return TypedColumns(taken, self.dtype, len(positions))

    def take_releasing(self, positions: np.ndarray) -> "TypedColumns":
        """``take(positions)``, column by column, each column let go of once taken: a column no one else
        holds (one converted at the build) is freed before the next is taken. The columns are gone after."""
        positions = np.asarray(positions, dtype=np.int64)
        taken = []
        for position, column in enumerate(self.columns):
            self.columns[position] = None
            taken.append(TypedColumns([column], self.dtype, self._rows).take(positions).columns[0])
            del column
        return TypedColumns(taken, self.dtype, len(positions))

    @classmethod
    def joined(cls, parts: Sequence["TypedColumns"]) -> "TypedColumns":
        """The rows of all parts one after another."""
        first = parts[0]
        if len(parts) == 1:
            return first
        whole = _whole_of_slices(parts)
        if whole is not None:
            return whole
        columns = [np.concatenate([part.columns[position] for part in parts]) for position in range(len(first.columns))]
        return cls(columns, first.dtype, sum(len(part) for part in parts))

    def matrix(self, rows: slice = slice(None), positions: Optional[Sequence[int]] = None) -> np.ndarray:
        """A new matrix of the columns at ``positions`` (default all) in ``rows``, column-major as
        ``DataFrame.to_numpy()`` gives it: each column is written in one contiguous pass."""
        positions = range(len(self.columns)) if positions is None else positions
        transposed = np.empty((len(positions), len(range(self._rows)[rows])), dtype=self.dtype)
        for cells, position in zip(transposed, positions):
            cells[:] = _cells(self.columns[position][rows], self.dtype)
        return transposed.T


def _cells(column: np.ndarray, dtype: np.dtype) -> np.ndarray:
    """What a matrix of ``dtype`` holds for the column: an integer column of fewer distinct values than
    cells gives one Python int per value, shared by its cells, instead of one per cell."""
    if dtype == object and column.dtype.kind == "i" and len(column):
        low, high = int(column.min()), int(column.max())
        if high - low < len(column):
            offsets = np.subtract(column, low, dtype=np.int64)  # in the column's own dtype it could wrap
            return np.arange(low, high + 1, dtype=np.int64).astype(object)[offsets]
    return column


def _whole_of_slices(parts) -> Optional[TypedColumns]:
    """The columns that ``parts`` are consecutive row slices of, covering all their rows; else None."""
    if any(part._sliced_from is None for part in parts):
        return None
    whole = parts[0]._sliced_from[0]
    expected = 0
    for part in parts:
        source, start = part._sliced_from
        if source is not whole or start != expected:
            return None
        expected += len(part)
    return whole if expected == len(whole) else None
