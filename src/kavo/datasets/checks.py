"""The row checks of the pandas datasets: column ordering, duplicate rows, missing ids.

Each check selects its rows on whole columns and returns them as ``RowFindings``: their count
and positions among all rows. The table of the selected rows (row position as label) is built
only for the slice a caller asks for, so a caller that keeps a few of a million findings never
builds the others.

The checks read columns through readers: ``reader()`` gives ``(column, boxed)``, the column in its
own dtype and whether it stands for the Python objects of an object matrix (a float column of a
mixed table). The selection reads the typed column; the tables show the cells as stored.
"""
from typing import Callable, Iterator, Optional

import numpy as np
import pandas as pd

from kavo import _engine
from kavo.datasets.columns import engine_reads
from kavo.datasets.encoding import encoded_column, float_view, prefetch_texts


def cells_at(reader, positions) -> np.ndarray:
    """The stored cells of a column at ``positions``, without boxing the rest of it."""
    column, boxed = reader()
    part = column[positions]
    return part.astype(object) if boxed else part


def record_ids(columns, ids, positions):
    """``name=value|name=value`` of the id columns for each selected row, or its position."""
    if not ids:
        return list(positions)
    values = [cells_at(columns[aid], positions) for aid in ids]
    return ["|".join("{}={}".format(aid, column[k]) for aid, column in zip(ids, values))
            for k in range(len(positions))]


class RowFindings:
    """The rows one check selected: ``len`` counts them, ``positions`` holds them (int64, ascending)."""

    def __init__(self, positions: np.ndarray, make_table: Callable[[np.ndarray], pd.DataFrame]):
        self.positions = positions
        self._make_table = make_table

    def __len__(self) -> int:
        return len(self.positions)

    def table(self, start: int = 0, stop: Optional[int] = None) -> pd.DataFrame:
        """The selected rows from ``start`` to ``stop`` (in selection order), labelled by position."""
        return self._make_table(self.positions[start:stop])

    def rows(self, start: int = 0, stop: Optional[int] = None) -> Iterator:
        """(row position, row) pairs of the selected rows from ``start`` to ``stop``."""
        return self.table(start, stop).iterrows()


def _greater(lesser, greater):
    # a missing value on either side is never a violation
    left, left_boxed = lesser()
    right, right_boxed = greater()
    left_floats, right_floats = float_view(left), float_view(right)
    if left_floats is not None and right_floats is not None:
        return _engine.greater_positions(left_floats, right_floats)
    # other columns compare as the cells they stand for
    left = left.astype(object) if left_boxed else np.asarray(left)
    right = right.astype(object) if right_boxed else np.asarray(right)
    # dtypes given, or pandas 3 reads text as its own text dtype
    greater = pd.Series(left, dtype=left.dtype) > pd.Series(right, dtype=right.dtype)
    return np.flatnonzero(greater.to_numpy(dtype=bool))


def ordering_violations(columns, gt_feature, lt_feature, ids):
    def make_table(selected):
        return pd.DataFrame(
            {
                "order_violation_id": record_ids(columns, ids, selected),
                lt_feature: cells_at(columns[lt_feature], selected),
                gt_feature: cells_at(columns[gt_feature], selected),
            },
            index=selected,
        )

    return RowFindings(_greater(columns[lt_feature], columns[gt_feature]), make_table)


def _selected_rows(dataset, positions, with_target):
    rows = dataset._feature_rows(positions)
    # Object cells stay as stored: pandas would turn None into NaN or NaT by the dtype it guesses.
    table = pd.DataFrame(rows, columns=list(dataset.all_feature_names), index=positions,
                         dtype=object if rows.dtype == object else None)
    if with_target:
        table[dataset.target_name] = dataset.target[positions]
    return table


def _engine_key(values) -> bool:
    """Whether the duplicate check hashes the column's numbers as they are (else it goes through codes)."""
    return values.ndim == 1 and values.dtype != object and engine_reads(values.dtype)


def duplicate_rows(dataset, subset, ids):
    if not subset:
        raise ValueError("No columns to compare for duplicate rows.")
    columns = dataset._row_columns()
    for aname in subset:
        if aname not in columns:
            raise KeyError(aname)
    # rows that equal another do not depend on the rows' order: the columns are read in the order they are kept in
    storage = dataset.storage
    order = storage.order
    values, coded = [], []
    for aname in subset:
        if storage.held_text(aname) is not None:  # compared by its codes, never made into its cells
            coded.append(aname)
            continue
        column = np.asarray(columns[aname]()[0] if order is None else storage.stored_rows(aname))
        if _engine_key(column):
            values.append(column)
        else:
            coded.append(aname)
    prefetch_texts(storage.text_requests(coded))  # the text columns in parallel
    # equal codes are equal values: the engine reads the codes in place, in the rows' order, and the numbers
    # through the order they are kept in
    codes = [encoded_column(dataset, aname, widened=False).codes for aname in coded]
    duplicated = _engine.duplicated_rows(values, codes, dataset.number_of_samples, order)

    def make_table(selected):
        table = _selected_rows(dataset, selected, with_target=True)
        table["duplicate_record_id"] = record_ids(columns, ids, selected)
        return table

    return RowFindings(np.flatnonzero(duplicated), make_table)


def missing_ids(dataset, id_feature, primary_ids):
    columns = dataset._feature_columns()
    if id_feature not in columns:
        raise KeyError(id_feature)
    id_values = columns[id_feature]()[0]  # a boxed column is numeric: its cells are missing where it is
    floats = float_view(id_values)
    if floats is not None:
        positions = _engine.missing_positions(floats)
    else:
        positions = np.flatnonzero(pd.isnull(id_values))
    if len(positions):
        for aid in primary_ids:
            if aid not in columns:
                raise KeyError(aid)

    def make_table(selected):
        table = _selected_rows(dataset, selected, with_target=False)
        table["missing_record_id"] = record_ids(columns, primary_ids, selected)
        return table

    return RowFindings(positions, make_table)
