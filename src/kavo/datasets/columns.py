"""Feature columns kept in their own dtypes, with the 2-D matrix a table's ``to_numpy()`` gives made on demand.

A mixed table as one object matrix boxes every number; kept per column, floats stay float64 and text is
held as Python objects, or as codes into its distinct strings. The matrix is written column by column into
the table's common dtype, which gives the same cells as ``DataFrame.to_numpy()``: numpy casts each column
as pandas does.

Columns may be kept in another row order than the table's (the caller's own arrays, borrowed unpermuted):
``order`` then gives, for each row of the table, its row in them.
"""
import weakref
from typing import List, Optional, Sequence

import numpy as np
import pandas as pd
from pandas.api.types import is_datetime64_any_dtype

from kavo import _engine
from kavo.datasets.encoding import code_dtype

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


_NONE_ID = np.array([id(None)], dtype=np.uint64)


def text_column(series: pd.Series) -> Optional["TextColumn"]:
    """The column as a ``TextColumn`` where its cells, as a dataset converts them, are text, None and NaN with
    some text among them, and the text does not all read as numbers (which a build makes of it); else None.
    Arrow text is numbered by pandas without a Python object per cell."""
    dtype = series.dtype
    arrow_text = isinstance(dtype, pd.ArrowDtype) and dtype.kind == "U"
    if arrow_text or (isinstance(dtype, pd.StringDtype) and dtype.storage == "pyarrow"):
        # Arrow sorts by the bytes of UTF-8, the order of the code points str compares by
        codes, uniques = pd.factorize(series, sort=True)
        categories = np.asarray(uniques, dtype=object)
        if _numbers_all(categories):
            return None
        return TextColumn(codes.astype(code_dtype(len(categories))), categories, np.nan)  # NaN once converted
    if isinstance(dtype, pd.StringDtype):
        values = np.asarray(series.array)
    elif dtype == object:
        values = series.to_numpy()
    else:
        return None
    numbered = _engine.number_texts([values], ascending=True, narrow=True)[0]
    if numbered is None:
        return None
    codes, first_rows = numbered
    missing = _missing_marker(values[codes < 0])
    if missing is _MIXED or _numbers_all(values[first_rows]):
        return None
    return TextColumn(codes, values[first_rows], missing)


_MIXED = object()


def _missing_marker(missing: np.ndarray):
    """None or NaN, the one marker of the missing cells, or ``_MIXED`` where they hold both."""
    if not len(missing):
        return None
    is_none = _engine.known_object_codes(missing, _NONE_ID) == 0
    if is_none.all():
        return None
    return np.nan if not is_none.any() else _MIXED


def _numbers_all(categories: np.ndarray) -> bool:
    """Whether the column would be read as numbers: no text, or text that all parses as numbers."""
    if not len(categories):
        return True
    try:
        pd.to_numeric(categories)
    except (ValueError, TypeError):
        return False
    return True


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


class TextColumn:
    """A text column held as codes in the smallest integer type their count needs and its distinct strings
    once, ascending; its cells are the strings, and a missing value the column's own marker of one (None or
    NaN)."""

    dtype = np.dtype(object)
    ndim = 1

    def __init__(self, codes: np.ndarray, categories: np.ndarray, missing):
        codes.flags.writeable = False
        self.codes = codes
        self.categories = categories
        self.missing = missing
        self._cells = np.empty(len(categories) + 1, dtype=object)  # code -1 reads the last
        self._cells[:-1] = categories
        self._cells[-1] = missing
        self._cells.flags.writeable = False

    def __len__(self) -> int:
        return len(self.codes)

    def __getitem__(self, rows) -> np.ndarray:
        """The cells at ``rows`` (a slice or positions) as objects."""
        positions = self.codes[rows].astype(np.int64)
        positions[positions < 0] = len(self._cells) - 1
        return _engine.take_columns([self._cells], positions)[0]  # a parallel gather

    def index_and_cells(self):
        """(codes, cells): the column's rows as indices into its cells, for readers that take both."""
        return self.codes, self._cells

    def taken(self, positions: np.ndarray) -> "TextColumn":
        return TextColumn(self.codes[positions], self.categories, self.missing)


class TypedColumns:
    """Equal-length 1-D columns and the dtype of the matrix they stand for.

    With ``order``, row i of the table is row ``order[i]`` of each array column (text columns are in the
    table's order); ``lenders`` are the caller's Series the arrays are views of, held so that copy-on-write
    copies the caller's block, never these, when the caller writes to its table.
    """

    def __init__(self, columns: Sequence, dtype: np.dtype, rows: int, sliced_from=None, order=None, lenders=()):
        self.columns: List = list(columns)
        self.dtype = np.dtype(dtype)
        self._rows = rows
        self._sliced_from = sliced_from  # (columns, start) of a row slice, so consecutive slices join for free
        self.order = order
        self._lenders = tuple(lenders)
        self._same_orders = {}  # id of another order: (a weak reference to it, whether it equals this one)
        for column in self.columns:
            if isinstance(column, np.ndarray):
                column.flags.writeable = False
        if order is not None:
            order.flags.writeable = False

    @classmethod
    def from_frame(cls, frame: pd.DataFrame, texts=None) -> Optional["TypedColumns"]:
        """The table's columns, or None where a column's dtype (dates, other extension types) needs pandas;
        ``texts``: ``TextColumn``s by position, which the table's columns at those positions stand for."""
        texts = {} if texts is None else texts
        # by position, quicker than iloc
        columns = [texts[position] if position in texts else _column_values(series)
                   for position, (_, series) in enumerate(frame.items())]
        if any(column is None for column in columns):
            return None
        # views, so that marking them read-only leaves the table's own arrays as they are
        return cls([column if isinstance(column, TextColumn) else column.view() for column in columns],
                   frame.iloc[:0].to_numpy().dtype, len(frame))

    def copy(self) -> "TypedColumns":
        if self.order is not None:
            return self.take(np.arange(self._rows))
        return TypedColumns([column if isinstance(column, TextColumn) else column.copy() for column in self.columns],
                            self.dtype, self._rows)

    def column(self, position: int, rows=slice(None)):
        """The column at ``position`` in the table's rows ``rows`` (a slice or positions): a view where the
        column is kept in the table's order and ``rows`` is a slice, else a new array."""
        column = self.columns[position]
        if self.order is None or isinstance(column, TextColumn):
            return column[rows]
        positions = self.order[rows]
        if engine_reads(column.dtype):  # a parallel gather
            return _engine.take_columns([column], np.ascontiguousarray(positions, dtype=np.int64))[0]
        return column[positions]

    def stored(self, position: int):
        """The column at ``position`` in the order it is kept in, for reads that do not depend on the order:
        an array, or a ``TextColumn``."""
        return self.columns[position]

    def rows_index(self, position: int):
        """(values, index) where row i of the table's column is ``values[index[i]]`` (index None: row i)."""
        column = self.columns[position]
        if isinstance(column, TextColumn):
            return column.index_and_cells()[::-1]
        return column, self.order

    def same_order(self, other: "TypedColumns") -> bool:
        """Whether both keep their array columns in one order other than the rows'. Orders are read-only: the
        answer is kept for each other order while it lives, so a pair of datasets compares them once."""
        if self.order is None or other.order is None:
            return False
        if self.order is other.order:
            return True
        known = self._same_orders.get(id(other.order))
        if known is None or known[0]() is not other.order:
            known = (weakref.ref(other.order), orders_equal(self.order, other.order))
            self._same_orders[id(other.order)] = known
        return known[1]

    def ordered(self, order: np.ndarray) -> "TypedColumns":
        """The rows at ``order`` of every column, without taking the array columns: they are read through
        ``order`` (text codes are taken, a narrow copy)."""
        order = np.asarray(order, dtype=np.int64)
        columns = [column.taken(order) if isinstance(column, TextColumn) else column for column in self.columns]
        stored = order if self.order is None else self.order[order]
        return TypedColumns(columns, self.dtype, len(order), order=stored, lenders=self._lenders)

    def lend(self, lenders) -> None:
        """Holds the caller's Series that array columns are views of."""
        self._lenders = tuple(lenders)

    @property
    def shape(self):
        return (self._rows, len(self.columns))

    def __len__(self) -> int:
        return self._rows

    def __getitem__(self, rows) -> "TypedColumns":
        """The rows at ``rows`` (positions or a slice) of every column."""
        if isinstance(rows, slice):
            span = range(self._rows)[rows]
            sliced_from = (self, span.start) if span.step == 1 else None
            if self.order is not None:
                columns = [column.taken(rows) if isinstance(column, TextColumn) else column for column in self.columns]
                return TypedColumns(columns, self.dtype, len(span), sliced_from, self.order[rows], self._lenders)
            return TypedColumns([column.taken(rows) if isinstance(column, TextColumn) else column[rows]
                                 for column in self.columns], self.dtype, len(span), sliced_from)
        return TypedColumns([column.taken(rows) if isinstance(column, TextColumn) else self.column(position, rows)
                             for position, column in enumerate(self.columns)], self.dtype, len(rows))

    def take(self, positions: np.ndarray) -> "TypedColumns":
        """The rows at integer ``positions`` of every column, as ``self[positions]`` gives them."""
        if self.order is not None or not all(engine_reads(column.dtype) for column in self.columns):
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
            if isinstance(column, TextColumn):
                taken.append(column.taken(positions))
            else:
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
        ``DataFrame.to_numpy()`` gives it: each column is written into its row of the transposed matrix, by the
        engine through the order (numbers a block of rows at a time, converted, or boxed beside the gathering of the
        next block), text from its codes."""
        positions = range(len(self.columns)) if positions is None else positions
        transposed = np.empty((len(positions), len(range(self._rows)[rows])), dtype=self.dtype)
        order = None if self.order is None else self.order[rows]
        targets, values, indices = [], [], []  # the columns the engine writes, through the order, in one pass
        boxed_targets, boxed, shared_ints = [], [], []  # the numbers the engine boxes, through the order
        for at, position in enumerate(positions):
            column = self.columns[position]
            if isinstance(column, TextColumn):  # the cells' own str objects, through the codes
                codes, cells = column.index_and_cells()
                targets.append(at), values.append(cells), indices.append(codes[rows])
                continue
            stored = column if order is not None else column[rows]
            if self._gathered(column):
                targets.append(at), values.append(stored), indices.append(order)
                continue
            shared = self._shared_ints(stored, transposed.shape[1])
            if shared is None:
                transposed[at] = _cells(self.column(position, rows), self.dtype)
            else:
                boxed_targets.append(at), boxed.append(stored)
                shared_ints.append(None if shared is _UNSHARED else shared)
        _engine.gather_matrix(transposed, targets, values, indices)
        if boxed:
            _engine.box_columns(transposed, boxed_targets, boxed, order, shared_ints)
        return transposed.T

    def _gathered(self, column: np.ndarray) -> bool:
        """Whether the engine writes the column into the matrix as it is: numbers it reads into a matrix of
        numbers, or objects into objects."""
        if not engine_reads(column.dtype) or not engine_reads(self.dtype):
            return False
        return (column.dtype == object) == (self.dtype == object)

    def _shared_ints(self, stored: np.ndarray, rows: int):
        """For a number column the engine boxes into an object matrix, the (low, ints) its cells share where
        ``_cells`` shares them, ``_UNSHARED`` where they get an object each; None where the column is not boxed by
        the engine, or where only its rows in the matrix tell whether they share: it is then written as ``_cells``
        writes it."""
        if self.dtype != object or stored.dtype == object or not engine_reads(stored.dtype):
            return None
        if stored.dtype.kind != "i" or not rows:
            return _UNSHARED
        low, high = int(stored.min()), int(stored.max())
        if high - low < rows:  # the matrix's rows lie within, their range narrower still
            return low, np.arange(low, high + 1, dtype=np.int64).astype(object)
        return _UNSHARED if self.order is None else None


_UNSHARED = object()


def orders_equal(first: np.ndarray, second: np.ndarray) -> bool:
    return bool(np.array_equal(first, second))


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
