"""The row checks of the pandas datasets: column ordering, duplicate rows, missing ids.

Each check selects its rows on whole columns, then builds a small table of the selected rows
only and returns its ``iterrows()`` iterator: (row position among all rows, row).
"""
import numpy as np
import pandas as pd

from kavo import _engine
from kavo.datasets.encoding import encoded_column, float_view


def record_ids(columns, ids, positions):
    """``name=value|name=value`` of the id columns for each selected row, or its position."""
    if not ids:
        return list(positions)
    values = [columns[aid]()[positions] for aid in ids]
    return ["|".join("{}={}".format(aid, column[k]) for aid, column in zip(ids, values))
            for k in range(len(positions))]


def _greater(left, right):
    # a missing value on either side is never a violation
    left_floats, right_floats = float_view(left), float_view(right)
    if left_floats is not None and right_floats is not None:
        return _engine.greater_positions(left_floats, right_floats)
    left, right = pd.Series(np.asarray(left)), pd.Series(np.asarray(right))
    return np.flatnonzero((left > right).to_numpy(dtype=bool))


def ordering_violations(columns, gt_feature, lt_feature, ids):
    positions = _greater(columns[lt_feature](), columns[gt_feature]())
    table = pd.DataFrame(
        {
            "order_violation_id": record_ids(columns, ids, positions),
            lt_feature: columns[lt_feature]()[positions],
            gt_feature: columns[gt_feature]()[positions],
        },
        index=positions,
    )
    return table.iterrows()


def _selected_rows(dataset, positions, with_target):
    rows = dataset.all_features[positions]
    # Object cells stay as stored: pandas would turn None into NaN or NaT by the dtype it guesses.
    table = pd.DataFrame(rows, columns=list(dataset.all_feature_names), index=positions,
                         dtype=object if rows.dtype == object else None)
    if with_target:
        table[dataset.target_name] = dataset.target[positions]
    return table


def duplicate_rows(dataset, subset, ids):
    if not subset:
        raise ValueError("No columns to compare for duplicate rows.")
    columns = dataset._row_columns()
    for aname in subset:
        if aname not in columns:
            raise KeyError(aname)
    values, codes = [], []
    for aname in subset:
        floats = float_view(columns[aname]())
        if floats is not None:
            values.append(floats)
        else:
            codes.append(encoded_column(dataset, aname).codes)
    positions = np.flatnonzero(_engine.duplicated_rows(values, codes, dataset.number_of_samples))
    table = _selected_rows(dataset, positions, with_target=True)
    table["duplicate_record_id"] = record_ids(columns, ids, positions)
    return table.iterrows()


def missing_ids(dataset, id_feature, primary_ids):
    columns = dataset._feature_columns()
    if id_feature not in columns:
        raise KeyError(id_feature)
    id_values = columns[id_feature]()
    floats = float_view(id_values)
    if floats is not None:
        positions = _engine.missing_positions(floats)
    else:
        positions = np.flatnonzero(pd.isnull(id_values))
    if len(positions):
        for aid in primary_ids:
            if aid not in columns:
                raise KeyError(aid)
    table = _selected_rows(dataset, positions, with_target=False)
    table["missing_record_id"] = record_ids(columns, primary_ids, positions)
    return table.iterrows()
