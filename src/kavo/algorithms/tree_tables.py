"""The tables the segmentation trees read: a dataset's features in their own dtypes, the numbers that an object
matrix (dates or text beside them) would box read as the numbers they are, and dates as their times."""
from typing import Tuple

import numpy as np
import pandas as pd

from kavo.datasets.utils import typed_values
from kavo.times import date_zones, frame_with_times


def feature_table(dataset, rows: slice = slice(None)) -> pd.DataFrame:
    """The dataset's ordinary features in ``rows`` of all its rows (training, validation, test), each in its own
    dtype where the dataset keeps one."""
    names = list(dataset.feature_names)
    if len(set(names)) < len(names):
        return pd.DataFrame(dataset.features[rows], columns=names)
    table = pd.DataFrame({position: typed_values(dataset, name)[rows] for position, name in enumerate(names)},
                         copy=False)
    table.columns = names
    return table


def tree_table(table: pd.DataFrame, features=None) -> Tuple[pd.DataFrame, dict]:
    """The table with its dates as their times and its columns ``features`` (default all) in the dtype of the
    matrix they make then (see ``as_cells``), made once for every tree that reads it; and the {label: time zone}
    of its dates."""
    zones = date_zones(table)
    cells, _ = as_cells(frame_with_times(table, zones), set(table.columns if features is None else features))
    return cells, zones


def as_cells(frame: pd.DataFrame, labels, dates=()) -> Tuple[pd.DataFrame, bool]:
    """The table with its columns ``labels`` in the dtype of the matrix they make, and whether that matrix holds
    numbers; the table itself where it holds other values (text: each column keeps its own numbers). The columns
    ``dates`` count as the float times they stand for and keep their values."""
    positions = [position for position, label in enumerate(frame.columns) if label in labels]
    if not positions:
        return frame, False
    probe = frame.iloc[:0, positions].copy()
    for position, label in enumerate(probe.columns):
        if label in dates:
            probe.isetitem(position, np.empty(0))
    dtype = probe.to_numpy().dtype
    if is_number_dtype(dtype):
        return _in_dtype(frame, positions, dtype, dates), True
    # the numbers as a table of them alone holds them, so a rule writes a category alike whatever else it holds
    numbers = [position for position in positions if is_number_dtype(probe.dtypes.iloc[positions.index(position)])]
    if not numbers:
        return frame, False
    return _in_dtype(frame, numbers, probe.iloc[:, [positions.index(p) for p in numbers]].to_numpy().dtype,
                     dates), False


def _in_dtype(frame: pd.DataFrame, positions, dtype, dates) -> pd.DataFrame:
    cells = frame
    for position in positions:
        column = frame.iloc[:, position]
        if column.dtype != dtype and frame.columns[position] not in dates:
            cells = frame.copy(deep=False) if cells is frame else cells
            cells.isetitem(position, column.to_numpy().astype(dtype))
    return cells


def is_number_dtype(dtype) -> bool:
    return isinstance(dtype, np.dtype) and np.issubdtype(dtype, np.number)
